#include <deque>

#include "purge/purge.h"

namespace oldsweep {
namespace {

// One folder on the path being walked. The walk keeps these on a stack of its own rather than
// on the call stack, so that a tree thousands of folders deep costs a few bytes a level and
// cannot overflow the stack.
struct Level {
  Level(std::unique_ptr<FolderSearch> listing, size_t folderLength, size_t& budget)
      : Listing(std::move(listing)), FolderLength(folderLength), Later(budget) {}

  std::unique_ptr<FolderSearch> Listing;
  size_t FolderLength;  // of the folder's path in Sweep::Folder
  bool Purged = false;
  bool ReadingAgain = false;
  LaterFolders Later;
};

// The levels from the start folder down. The host's listings nest, one that ends handing what it
// holds to its parent: they go innermost first, also when the walk ends on an error.
struct Path {
  Path() = default;
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;
  ~Path() {
    while (!Levels.empty()) Levels.pop_back();
  }
  std::deque<Level> Levels;  // grows without moving its levels
};

// One listing serves the walk and the file pass alike. Sub-folders listed before the first plain
// entry are walked at once; the file pass starts at that entry and takes the rest of the
// listing, and the sub-folders after that entry are walked after it: remembered, or read again
// from where the pass began. That is the order two separate listings would give.
std::optional<std::string_view> NextSubFolder(Sweep& sweep, bool recurse, Level& level) {
  if (level.Purged && !level.ReadingAgain) return level.Later.Next();
  SearchEntry entry{};
  while (level.Listing->Next(entry)) {
    if (IsDotName(entry.Name)) continue;
    if (entry.IsFolder) {
      if (recurse) return entry.Name;
    } else if (!level.Purged) {
      const uint64_t passBegan = level.Listing->Tell();
      PurgeFolder(sweep, *level.Listing, entry, recurse ? &level.Later : nullptr);
      level.Purged = true;
      if (!level.Later.Overflowed()) return level.Later.Next();
      level.Later.Forget();
      level.ReadingAgain = true;
      if (!level.Listing->Seek(passBegan)) return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

void LaterFolders::Note(std::string_view name) {
  if (overflowed_) return;
  const size_t cost = sizeof(std::string) + name.size();
  if (cost > budget_) {
    overflowed_ = true;
    return;
  }
  names_.emplace_back(name);
  bytes_ += cost;
  budget_ -= cost;
}

std::optional<std::string_view> LaterFolders::Next() {
  if (next_ == names_.size()) return std::nullopt;
  return names_[next_++];
}

void LaterFolders::Forget() {
  budget_ += bytes_;
  bytes_ = 0;
  names_ = {};
  next_ = 0;
}

namespace {

void WalkTree(Sweep& sweep, bool Recurse, const std::string& Folder) {
  Host& host = sweep.Services;
  sweep.Folder = Folder;
  Path path;
  std::deque<Level>& levels = path.Levels;
  if (std::unique_ptr<FolderSearch> listing = host.SearchFolder(Folder)) {
    levels.emplace_back(std::move(listing), Folder.size(), sweep.LaterFoldersBudget);
  }
  while (!levels.empty()) {
    Level& level = levels.back();
    const std::optional<std::string_view> name = NextSubFolder(sweep, Recurse, level);
    if (!name) {
      levels.pop_back();
      if (!levels.empty()) sweep.Folder.resize(levels.back().FolderLength);
      continue;
    }
    sweep.Folder.append(*name);
    sweep.Folder += host.Separator();
    if (std::unique_ptr<FolderSearch> listing = host.SearchSubFolder(*level.Listing, *name)) {
      levels.emplace_back(std::move(listing), sweep.Folder.size(), sweep.LaterFoldersBudget);
    } else {
      sweep.Folder.resize(level.FolderLength);
    }
  }
}

}  // namespace

void WalkFolder(Sweep& sweep, bool Recurse, const std::string& Folder) {
  if (!sweep.Workers) {
    WalkTree(sweep, Recurse, Folder);
    return;
  }
  // In a run that removes nothing, two lookups on the workers pay even where the server answers
  // one request at a time: the walk lists and reports while they are out. A removal after a lookup
  // on a worker reads the date again: there the law starts from one, and the file queue keeps two
  // only where that read proves to take no round trip.
  if (!sweep.Settings.DeleteFiles) sweep.FileCalls.KeepAtLeast(2);
  FileQueue queue(sweep);
  sweep.Queue = &queue;
  try {
    WalkTree(sweep, Recurse, Folder);
    queue.Finish();
  } catch (const OutputFailed&) {
    sweep.Queue = nullptr;
    throw;
  } catch (...) {
    // Files removed before the failure still get their lines.
    queue.Abandon();
    sweep.Queue = nullptr;
    throw;
  }
  sweep.Queue = nullptr;
}

}  // namespace oldsweep
