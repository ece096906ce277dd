// Reading ahead on this host: where listing a folder is a round trip, the workers open the
// sub-folders of the records at hand and read their first records before the walk comes to them,
// and the walk, entering a sub-folder, takes over the listing read ahead of it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>

#include "host/folder_reader.h"
#include "host/windows/handle.h"
#include "host/windows/open_folder.h"
#include "host/windows/records.h"

namespace oldsweep::windows_host {

class NtSearch;
class Win32ListingAhead;

// A folder opened and its first records read ahead, as the walk's listing takes it over.
struct FolderReadAhead {
  Handle Folder;
  BufferPool::Buffer Records;
  size_t Filled = 0;
  bool HasIds = false;
  bool Ended = false;  // the first read ended the listing, as the end or a failure does
  size_t Scanned = 0;  // of the records, those whose sub-folders are being read ahead
  ListingsAhead Below;
};

// The sub-folders of one listing being read ahead, in listing order, and how far through the
// listing's records at hand they were taken from.
class SubFoldersAhead {
 public:
  explicit SubFoldersAhead(FolderReader& reader) : reader_(reader) {}
  ~SubFoldersAhead() { reader_.Discard(listings_); }
  SubFoldersAhead(const SubFoldersAhead&) = delete;
  SubFoldersAhead& operator=(const SubFoldersAhead&) = delete;

  // Goes on where the listing read ahead of this folder left off.
  void TakeOver(FolderReadAhead& ahead);
  // New records at hand; the walk has been through the sub-folders of those before `from`.
  void NewRecords(size_t from) {
    scanned_ = from;
    begun_ = false;
  }
  // The records at hand were let go.
  void Rewind() { scanned_ = 0; }
  // The first `bytes` of the records at hand were let go.
  void Drop(size_t bytes) { scanned_ -= std::min(scanned_, bytes); }

  // Whether records at hand, `filled` bytes of them, wait for their sub-folders to be read ahead.
  bool Waiting(size_t filled) const { return scanned_ < filled && reader_.Wanted(); }
  // Where the records a parked listing keeps begin, when the walk has taken those before `next`:
  // records whose sub-folders wait to be read ahead are kept too.
  size_t KeptFrom(size_t next, size_t filled) const {
    return Waiting(filled) ? std::min(next, scanned_) : next;
  }

  // Has the sub-folders in `records` (`filled` bytes, with ids: `hasIds`) of `folder` read ahead,
  // as far as the bound allows; the walk has taken those before `next`. `listsIds`: how the
  // system is known to list, for their reads.
  void ReadOn(OpenFolder& folder, const char* records, bool hasIds, bool listsIds, size_t next,
              size_t filled);

  // Sub-folder `name` as read ahead, if it was: by exactly the name listed, so that no name
  // differing in case or in a trailing dot or blank stands for another.
  std::shared_ptr<Win32ListingAhead> Take(std::wstring_view name);

 private:
  FolderReader& reader_;
  ListingsAhead listings_;
  size_t scanned_ = 0;  // of the records at hand, those whose sub-folders are being read ahead
  bool begun_ = false;  // in the records at hand
};

// Sub-folder `name` of the folder `parent` lists, for the walk to enter: the listing read ahead
// of it where that is still the folder the walk opens now. Null when it cannot be listed.
std::unique_ptr<NtSearch> EnterSubFolder(NtSearch& parent, std::wstring_view name);

}  // namespace oldsweep::windows_host
