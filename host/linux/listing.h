// One folder's listing on the walk's path. Its records come a buffer at a time; its folder is
// held open by descriptor, or parked and opened again, as the stack of listings decides.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"
#include "host/linux/folder.h"
#include "host/linux/listing_ahead.h"
#include "host/linux/listing_stack.h"

namespace oldsweep::linux_host {

class PosixFolderFiles;

class PosixSearch : public FolderSearch {
 public:
  PosixSearch(int fd, std::string name, dev_t device, ListingStack& stack);
  /// Takes over a folder opened and read ahead of the walk.
  PosixSearch(FolderReadAhead ahead, std::string name, dev_t device, ListingStack& stack);
  ~PosixSearch() override;
  PosixSearch(const PosixSearch&) = delete;
  PosixSearch& operator=(const PosixSearch&) = delete;

  // The stack's calls, as the walk goes deeper and climbs back.
  void ReleaseBuffer();
  void CloseFolder();
  /// The walk climbed back to this folder after parking it. It is opened again only when it
  /// is used, from `descendant` (`levels` folders below it, -1 for none) or by names: a folder
  /// whose work is done ends unopened and hands the descendant on to its parent.
  void ReturnTo(int descendant, int levels);

  /// Has the sub-folders in the records at hand read ahead, as far as the bound allows.
  void ReadAhead();
  std::shared_ptr<ListingAhead> TakeAhead(std::string_view name);
  void DiscardAhead();

  int Fd() {
    if (folder_ == FolderState::ToReopen) Reopen();
    return fd_;
  }
  dev_t Device() const { return device_; }
  bool HoldsFolderOpen() const { return fd_ >= 0; }

  FolderFiles& Files() override;
  std::shared_ptr<FolderFiles> Hold() override;
  bool Next(SearchEntry& entry) override;
  uint64_t Tell() const override { return static_cast<uint64_t>(entryStart_); }
  bool Seek(uint64_t place) override;

 private:
  // What reading on takes, once the records buffered are used up. A read leads to On or
  // LastRecords, a failure or the end to Ended. Records let go unread and a folder opened again
  // lead to SeekFirst unless the listing has ended; Seek leads there from any state.
  enum class Reading : uint8_t {
    On,           // the descriptor stands just past the records buffered
    LastRecords,  // the system told the end of the listing after the records buffered
    SeekFirst,    // the descriptor must be set to `position_` first
    Ended,        // nothing: the listing is over, until a Seek
  };
  enum class FolderState : uint8_t {
    Open,      // `fd_` holds it
    Parked,    // closed while the walk is below, its identity recorded; or not found again
    ToReopen,  // parked, and the walk is back: opened again when next used
  };
  // Where the buffer came from, and so where it goes.
  enum class BufferFrom : uint8_t {
    Stack,      // of kListingBufferSize bytes, going round between the listings
    ReadAhead,  // records taken over, of their own size: let go, never read into
  };

  const dirent64* NextRecord();
  bool Refill();
  bool End();
  void DropBuffer();
  void SeekBeforeReading();
  void Reopen();
  void DropReopenFrom();
  void TakeIfSame(int fd);
  int OpenByNames() const;

  int fd_;
  std::string name_;  // in its parent folder
  dev_t device_;
  ListingStack& stack_;
  ListingStack::Buffer buffer_;
  FoldersAhead ahead_;
  std::shared_ptr<PosixFolderFiles> files_;  // made when first asked for
  std::optional<Identity> identity_;         // recorded when parked
  size_t used_ = 0;
  size_t filled_ = 0;
  off_t position_ = 0;    // just past the last record taken
  off_t entryStart_ = 0;  // where the last record taken starts
  Reading reading_ = Reading::On;
  FolderState folder_ = FolderState::Open;
  BufferFrom bufferFrom_ = BufferFrom::Stack;
  int reopenFrom_ = -1;  // a folder below, held until this one is opened again
  int reopenLevels_ = 0;
};

}  // namespace oldsweep::linux_host
