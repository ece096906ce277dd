// One listing of one folder, read through the folder's handle in buffers of the system's records.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/folder_reader.h"
#include "host/host.h"
#include "host/windows/calendar.h"
#include "host/windows/folder_files.h"
#include "host/windows/handle.h"
#include "host/windows/listing_ahead.h"
#include "host/windows/open_folder.h"
#include "host/windows/records.h"

namespace oldsweep::windows_host {

// What every listing of a run shares.
struct ListingServices {
  /// What reads sub-folders ahead of the walk: until the run asks for reading ahead, one that
  /// never does.
  FolderReader& Reader() { return *reader; }
  FolderReader neverAhead;
  FolderReader* reader = &neverAhead;
  BufferPool Pool;
  const std::shared_ptr<LocalCalendar> Calendar = std::make_shared<LocalCalendar>();
};

class NtSearch : public FolderSearch {
 public:
  NtSearch(Handle folder, ListingServices& services);
  // Takes over a folder opened and read ahead of the walk.
  NtSearch(FolderReadAhead ahead, ListingServices& services);
  ~NtSearch() override;
  NtSearch(const NtSearch&) = delete;
  NtSearch& operator=(const NtSearch&) = delete;

  ListingServices& Services() { return services_; }
  OpenFolder& Folder() { return files_->Folder(); }
  FoldersAhead& Ahead() { return ahead_; }
  FolderFiles& Files() override { return *files_; }
  std::shared_ptr<FolderFiles> Hold() override { return files_; }
  uint64_t CurrentIdIfNamed(std::wstring_view name) const {
    return current_.Info && current_.Name() == name ? current_.Id() : 0;
  }

  // Has the sub-folders in the records at hand read ahead, as far as the bound allows.
  void ReadAhead();

  bool Next(SearchEntry& entry) override;
  uint64_t Tell() const override { return taken_ - 1; }
  bool Seek(uint64_t place) override;

  // While the walk is below this folder, only the records not yet taken are kept, in a buffer
  // of their own size: a deep tree holds what is left of each level, not a full buffer per level.
  void Park();

 private:
  // How the system's reading of the folder stands.
  enum class Reading {
    On,         // the next read goes on from the last one
    FromStart,  // the next read starts the listing again, as Seek asks
    Ended,      // the listing came to its end, or failed, which ends it alike
  };

  const char* Bytes() const { return reinterpret_cast<const char*>(buffer_.get()); }
  bool AheadWaiting() const { return buffer_ && ahead_.Waiting(services_.Reader(), filled_); }
  void ReleaseBuffer();
  bool TakeRecord();
  bool Refill();
  void End(BufferPool::Buffer waiting, bool waitingPooled);
  NTSTATUS ReadTimed(size_t& got);
  NTSTATUS Query(size_t& got);
  size_t FirstUnwalked() const;

  ListingServices& services_;
  const std::shared_ptr<Win32FolderFiles> files_;
  BufferPool::Buffer buffer_;
  bool pooled_ = false;  // from the pool, not records kept in a buffer of their own size
  bool hasIds_ = false;  // the records at hand give file ids
  size_t filled_ = 0;
  size_t next_ = 0;
  FoldersAhead ahead_;
  Reading reading_ = Reading::On;
  uint64_t taken_ = 0;  // records taken since the listing began, listed or not
  uint64_t skip_ = 0;   // records a restarted listing passes over
  Record current_{nullptr, false};
  std::string name_;
};

}  // namespace oldsweep::windows_host
