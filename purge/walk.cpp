#include "purge/purge.h"

namespace oldsweep {
namespace {

void WalkListing(Sweep& sweep, bool recurse, FolderSearch& listing);

void WalkSubFolder(Sweep& sweep, bool recurse, FolderSearch& parent, std::string_view name) {
  const size_t parentLength = sweep.Folder.size();
  sweep.Folder.append(name);
  sweep.Folder += sweep.Services.Separator();
  if (std::unique_ptr<FolderSearch> listing =
          sweep.Services.SearchSubFolder(parent, name, sweep.Folder)) {
    WalkListing(sweep, recurse, *listing);
  }
  sweep.Folder.resize(parentLength);
}

// One listing serves the walk and the file pass alike. Sub-folders listed before the first plain
// entry are walked at once; the file pass starts at that entry and takes the rest of the
// listing, and the sub-folders it met are walked after it. That is the order two separate
// listings would give, with half the reading.
void WalkListing(Sweep& sweep, bool recurse, FolderSearch& listing) {
  SearchEntry entry{};
  while (listing.Next(entry)) {
    if (IsDotName(entry.Name)) continue;
    if (!entry.IsFolder) {
      for (const std::string& name : PurgeFolder(sweep, listing, entry, recurse)) {
        WalkSubFolder(sweep, recurse, listing, name);
      }
      return;
    }
    if (recurse) WalkSubFolder(sweep, recurse, listing, entry.Name);
  }
}

}  // namespace

void WalkFolder(Sweep& sweep, bool Recurse, const std::string& Folder) {
  sweep.Folder = Folder;
  if (std::unique_ptr<FolderSearch> listing = sweep.Services.SearchFolder(Folder)) {
    WalkListing(sweep, Recurse, *listing);
  }
}

}  // namespace oldsweep
