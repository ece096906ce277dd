// Reading ahead on this host: what its records say of sub-folders, and a sub-folder opened as the
// walk would open it, with its first records read, on a worker. Which sub-folders are read ahead,
// within what bounds, and the hand-over by name are FoldersAhead's; whether the walk may take a
// folder over is the rule of this host's sub_folder.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "host/folders_ahead.h"

namespace oldsweep::linux_host {

class ListingStack;
class PosixSearch;
class SharedFolder;

/// A listing's records at hand, getdents64's, for reading their sub-folders ahead relative to
/// the folder `fd` on `device`.
class RecordsOf final : public RecordsAtHand {
 public:
  RecordsOf(FolderReader& reader, int fd, dev_t device, const char* records, size_t filled);
  ~RecordsOf();
  size_t End() const override { return filled_; }
  size_t Next(size_t at, bool& isSubFolder) const override;
  std::shared_ptr<ListingAhead> OpenAhead(size_t at) override;

 private:
  FolderReader& reader_;
  const int fd_;
  const dev_t device_;
  const char* const records_;
  const size_t filled_;
  std::shared_ptr<SharedFolder> shared_;  // a descriptor of its own, made for the first one
};

/// A folder opened and its first records read ahead, as the walk's listing takes it over.
struct FolderReadAhead {
  int Fd;
  std::unique_ptr<char[]> Records;  // of their own size
  size_t Filled;
  bool ReachedEnd;  // the system told the end after the records
  FoldersAhead Below;
};

/// The listing of sub-folder `name` of `parent` as read ahead, taken over by the walk, where it
/// was read ahead and its name still leads to it; else null. Either way, reading ahead goes on
/// in `parent`.
std::unique_ptr<PosixSearch> TakeOverReadAhead(PosixSearch& parent, std::string_view name,
                                               ListingStack& stack);

/// No more reading ahead: the listings on the walk's path let go of what they read ahead.
void StopReadingAhead(ListingStack& stack);

}  // namespace oldsweep::linux_host
