// A scoped temporary folder in which a test lays out the tree the tool will walk.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace oldsweep::e2e {

namespace fs = std::filesystem;

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const fs::path& Root() const { return root_; }

  // Each maker takes a path relative to Root(), creates missing parent folders and returns the
  // full path. `written` becomes the entry's own last-write time (a link's, not its target's).
  fs::path Folder(const fs::path& relative) const;
  fs::path File(const fs::path& relative, time_t written) const;
  fs::path Symlink(const fs::path& relative, const fs::path& target, time_t written) const;
  fs::path Fifo(const fs::path& relative, time_t written) const;
  fs::path Socket(const fs::path& relative, time_t written) const;
  fs::path CharacterDevice(const fs::path& relative, time_t written) const;

 private:
  fs::path Prepare(const fs::path& relative) const;

  fs::path root_;
};

/// Sets the last-write and last-access time of `path` itself, never through a link.
void SetWriteTime(const fs::path& path, time_t written);

/// True when `path` names an entry of any kind, a dangling link included.
bool Exists(const fs::path& path);

struct ListedEntry {
  std::string Name;
  bool IsFolder;
};

/// The plain files and folders of `folder` in the order the file system lists them.
std::vector<ListedEntry> ReadListing(const fs::path& folder);

}  // namespace oldsweep::e2e
