// Folders held open by handle, and what lies in them. Everything below the start folder is opened
// relative to its parent's handle, by the exact name listed, and kept only where it turns out to
// lie in that parent: no reparse point leads the walk or a removal out of the start tree.
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/windows/handle.h"

namespace oldsweep::windows_host {

// Where a handle opened relative to a folder turned out to lead.
enum class Placement {
  Inside,
  Elsewhere,  // past a link the file system followed
  Unknown,    // the system gives no name for it (too long, say), and may follow links
};

// A folder held by handle. Its own name is learned once and asked again only when it no longer
// fits, as after the folder was moved; where the system names the folder otherwise than its files
// show it (Wine), it is the name they show, once that led to this very folder. The workers may
// ask at once.
class OpenFolder {
 public:
  explicit OpenFolder(Handle handle, std::wstring knownName = {})
      : handle_(std::move(handle)), name_(std::move(knownName)) {}

  HANDLE Get() const { return handle_.Get(); }

  std::wstring KnownName() const {
    std::lock_guard lock(mutex_);
    return name_;
  }

  // Where `opened`, opened relative to this folder, lies.
  Placement PlaceOf(HANDLE opened);

 private:
  bool NamesThis(std::wstring_view folderPart);
  bool FollowsNoLinks();

  Handle handle_;
  mutable std::mutex mutex_;
  std::wstring name_;  // empty until learned: no folder's name is empty
  std::optional<bool> followsNoLinks_;
};

// How a sub-folder is opened, by the walk and ahead of it alike: by its exact name relative to
// the handle on its parent, and kept only where it is a plain folder, the one listed, inside
// that parent. `id` gets its file id, 0 where the file system keeps none.
Handle OpenSubFolder(OpenFolder& parent, std::wstring_view name, uint64_t listedId, uint64_t& id);

}  // namespace oldsweep::windows_host
