#include "purge/purge.h"

namespace oldsweep {
namespace {

void WalkListing(Sweep& sweep, bool recurse, FolderSearch& listing, const std::string& folder);

void WalkSubFolder(Sweep& sweep, bool recurse, FolderSearch& parent, std::string_view name,
                   const std::string& folder) {
  std::string path = folder;
  path.append(name);
  path += sweep.Services.Separator();
  std::unique_ptr<FolderSearch> listing = sweep.Services.SearchSubFolder(parent, name, path);
  if (listing) WalkListing(sweep, recurse, *listing, path);
}

void WalkListing(Sweep& sweep, bool recurse, FolderSearch& listing, const std::string& folder) {
  bool purged = false;
  SearchEntry entry{};
  while (listing.Next(entry)) {
    if (entry.Name == "." || entry.Name == "..") continue;
    if (entry.IsFolder) {
      if (recurse) WalkSubFolder(sweep, recurse, listing, entry.Name, folder);
    } else if (!purged) {
      // The first plain entry starts the file pass, whether or not it matches the pattern.
      PurgeFolder(sweep, listing, folder);
      purged = true;
    }
  }
}

}  // namespace

void WalkFolder(Sweep& sweep, bool Recurse, const std::string& Folder) {
  std::unique_ptr<FolderSearch> listing = sweep.Services.SearchFolder(Folder);
  if (listing) WalkListing(sweep, Recurse, *listing, Folder);
}

}  // namespace oldsweep
