// One folder's listing on the walk's path. Its records come a buffer at a time; its folder is
// held open by descriptor, or let go and opened again, as the stack of listings decides.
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
  /// The walk climbed back to this folder after letting it go. It is opened again only when it
  /// is used, from `descendant` (`levels` folders below it, -1 for none) or by names: a folder
  /// whose work is done ends unopened and hands the descendant on to its parent.
  void ReturnTo(int descendant, int levels);

  /// Has the sub-folders in the records at hand read ahead, as far as the bound allows.
  void ReadAhead();
  std::shared_ptr<PosixListingAhead> TakeAhead(std::string_view name);
  void DiscardAhead();

  int Fd() {
    if (fd_ < 0 && mustReopen_) Reopen();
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
  const dirent64* NextRecord();
  bool Refill();
  bool End();
  void DropBuffer();
  void Reopen();
  void DropReopenFrom();
  void TakeIfSame(int fd);
  int OpenByNames() const;

  int fd_;
  std::string name_;  // in its parent folder
  dev_t device_;
  ListingStack& stack_;
  ListingStack::Buffer buffer_;
  SubFoldersAhead ahead_;
  std::shared_ptr<PosixFolderFiles> files_;  // made when first asked for
  std::optional<Identity> identity_;         // recorded when let go
  size_t used_ = 0;
  size_t filled_ = 0;
  off_t position_ = 0;      // just past the last record taken
  off_t entryStart_ = 0;    // where the last record taken starts
  bool fullBuffer_ = true;  // of kListingBufferSize bytes, not records taken over as read ahead
  bool mustSeek_ = false;
  bool ended_ = false;
  bool reachedEnd_ = false;  // the system told the end of the listing, after the buffered records
  bool mustReopen_ = false;
  int reopenFrom_ = -1;  // a folder below, held until this one is opened again
  int reopenLevels_ = 0;
};

}  // namespace oldsweep::linux_host
