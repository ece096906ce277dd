#include <deque>

#include "purge/purge.h"

namespace oldsweep {
namespace {

// One folder on the path being walked. The walk keeps these on a stack of its own rather than
// on the call stack, so that a tree thousands of folders deep costs a few bytes a level and
// cannot overflow the stack.
struct Level {
  Level(std::unique_ptr<FolderSearch> listing, size_t folderLength)
      : Listing(std::move(listing)), FolderLength(folderLength) {}

  std::unique_ptr<FolderSearch> Listing;
  size_t FolderLength;  // of the folder's path in Sweep::Folder
  bool Purged = false;
  std::vector<std::string> LaterFolders;  // met by the file pass, walked after it
  size_t NextLater = 0;
};

// One listing serves the walk and the file pass alike. Sub-folders listed before the first plain
// entry are walked at once; the file pass starts at that entry and takes the rest of the
// listing, and the sub-folders it met are walked after it. That is the order two separate
// listings would give, with half the reading.
std::optional<std::string_view> NextSubFolder(Sweep& sweep, bool recurse, Level& level) {
  SearchEntry entry{};
  while (!level.Purged && level.Listing->Next(entry)) {
    if (IsDotName(entry.Name)) continue;
    if (!entry.IsFolder) {
      level.LaterFolders = PurgeFolder(sweep, *level.Listing, entry, recurse);
      level.Purged = true;
    } else if (recurse) {
      return entry.Name;
    }
  }
  level.Purged = true;
  if (level.NextLater == level.LaterFolders.size()) return std::nullopt;
  return level.LaterFolders[level.NextLater++];
}

}  // namespace

void WalkFolder(Sweep& sweep, bool Recurse, const std::string& Folder) {
  Host& host = sweep.Services;
  sweep.Folder = Folder;
  std::deque<Level> path;  // grows without moving its levels
  if (std::unique_ptr<FolderSearch> listing = host.SearchFolder(Folder)) {
    path.emplace_back(std::move(listing), Folder.size());
  }
  while (!path.empty()) {
    Level& level = path.back();
    const std::optional<std::string_view> name = NextSubFolder(sweep, Recurse, level);
    if (!name) {
      path.pop_back();
      if (!path.empty()) sweep.Folder.resize(path.back().FolderLength);
      continue;
    }
    sweep.Folder.append(*name);
    sweep.Folder += host.Separator();
    if (std::unique_ptr<FolderSearch> listing =
            host.SearchSubFolder(*level.Listing, *name, sweep.Folder)) {
      path.emplace_back(std::move(listing), sweep.Folder.size());
    } else {
      sweep.Folder.resize(level.FolderLength);
    }
  }
}

}  // namespace oldsweep
