// Reading ahead on this host: the workers open sub-folders as the walk would and read their
// first records, and the walk takes over those it enters. What this host reads ahead and how the
// walk takes it over are here; the bounds, the measure of a listing and the hand-over between
// threads are FolderReader's.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "host/folder_reader.h"

namespace oldsweep::linux_host {

class ListingStack;
class PosixListingAhead;
class PosixSearch;

/// The sub-folders of one listing being read ahead, in listing order, and how far its records
/// have been scanned for them. Kept apart, as most folders of a deep tree never have any.
class SubFoldersAhead {
 public:
  SubFoldersAhead() = default;
  /// Those read ahead of a listing's records scanned up to `scanned`.
  SubFoldersAhead(size_t scanned, ListingsAhead listings);

  /// Has the sub-folders among `records` of the folder `fd` read ahead, as far as the bound
  /// allows: those not scanned yet, or in records new since, from `taken` on, as the walk has
  /// been through those before it.
  void ReadAhead(FolderReader& reader, int fd, dev_t device, const char* records, size_t taken,
                 size_t filled);
  /// New records replace those scanned.
  void NewRecords();
  /// Whether the `filled` bytes of records must stay while sub-folders among them wait to be
  /// read ahead.
  bool AwaitRecords(const FolderReader& reader, size_t filled) const;
  /// Sub-folder `name` as read ahead, if it was.
  std::shared_ptr<PosixListingAhead> Take(FolderReader& reader, std::string_view name);
  void Discard(FolderReader& reader);

 private:
  struct Scan {
    static constexpr size_t kNotBegun = SIZE_MAX;
    size_t Scanned = kNotBegun;
    ListingsAhead Listings;
  };
  std::unique_ptr<Scan> scan_;
};

/// A folder opened and its first records read ahead, as the walk's listing takes it over.
struct FolderReadAhead {
  int Fd;
  std::unique_ptr<char[]> Records;  // of their own size
  size_t Filled;
  bool ReachedEnd;  // the system told the end after the records
  SubFoldersAhead Below;
};

/// The listing of sub-folder `name` of `parent` as read ahead, taken over by the walk, where it
/// was read ahead and its name still leads to it; else null. Either way, reading ahead goes on
/// in `parent`.
std::unique_ptr<PosixSearch> TakeOverReadAhead(PosixSearch& parent, std::string_view name,
                                               ListingStack& stack);

/// No more reading ahead: the listings on the walk's path let go of what they read ahead.
void StopReadingAhead(ListingStack& stack);

}  // namespace oldsweep::linux_host
