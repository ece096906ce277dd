// Reading ahead on this host: where listing a folder is a round trip, the workers open the
// sub-folders of the records at hand and read their first records before the walk comes to them,
// and the walk, entering a sub-folder, takes over the listing read ahead of it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>

#include "host/folders_ahead.h"
#include "host/windows/handle.h"
#include "host/windows/open_folder.h"
#include "host/windows/records.h"

namespace oldsweep::windows_host {

class NtSearch;
class Win32ListingAhead;

// A listing's records at hand, for reading their sub-folders ahead relative to a handle of
// their own on `folder` (whose name `named` may know). `hasIds`: the records give file ids;
// `listsIds`: how the system is known to list, for the reads ahead.
class RecordsOf final : public RecordsAtHand {
 public:
  RecordsOf(FolderReader& reader, HANDLE folder, const OpenFolder* named, const char* records,
            size_t filled, bool hasIds, bool listsIds);
  size_t End() const override { return filled_; }
  size_t Next(size_t at, bool& isSubFolder) const override;
  std::shared_ptr<ListingAhead> OpenAhead(size_t at) override;

 private:
  FolderReader& reader_;
  const HANDLE folder_;
  const OpenFolder* const named_;
  const char* const records_;
  const size_t filled_;
  const bool hasIds_;
  const bool listsIds_;
  std::shared_ptr<OpenFolder> shared_;  // a handle of its own, made for the first one
};

// A folder opened and its first records read ahead, as the walk's listing takes it over.
struct FolderReadAhead {
  Handle Folder;
  BufferPool::Buffer Records;
  size_t Filled = 0;
  bool HasIds = false;
  bool Ended = false;  // the first read ended the listing, as the end or a failure does
  FoldersAhead Below;
};

// Sub-folder `name` of the folder `parent` lists, for the walk to enter: the listing read ahead
// of it where that is still the folder the walk opens now. Null when it cannot be listed.
// `name` is the walk's, `wide` the system's.
std::unique_ptr<NtSearch> EnterSubFolder(NtSearch& parent, std::string_view name,
                                         std::wstring_view wide);

}  // namespace oldsweep::windows_host
