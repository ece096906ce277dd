// Only the innermost few listings of the walk keep a buffer of records, and only the start folder
// and the innermost folders up to the budget keep their folder open. An outer listing lets its
// buffer go and later reads on from the position it had reached. One that lets its folder go
// reopens it when the walk climbs back: as the parent of the folder just left, or else by its
// names from the start folder, after checking that it is the same folder.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "host/linux/records.h"

namespace oldsweep {

class FolderReader;

namespace linux_host {

class PosixSearch;

class ListingStack {
 public:
  using Buffer = std::unique_ptr<char[]>;

  // GiveBack runs as listings are destroyed: it must not allocate.
  ListingStack(size_t openFolders, FolderReader& reader)
      : reader_(&reader), openFolders_(std::max<size_t>(openFolders, 1)) {
    spare_.reserve(kSpareBuffers);
  }
  void Push(PosixSearch& listing);
  /// The innermost listing ends; `descendant` is a folder below the next one, `levels` folders
  /// down, for it to be opened again from. True when that listing took the descriptor over.
  bool Pop(int descendant, int levels);
  /// Lets the outermost listing still holding its folder open let it go, the start folder and
  /// the innermost one excepted; false when there is none.
  bool CloseOutermostFolder();
  /// The listings from the start folder down to the innermost, in that order.
  const std::vector<PosixSearch*>& Path() const { return open_; }

  // Buffers go round between the listings rather than back to the allocator each time.
  Buffer TakeBuffer() {
    if (spare_.empty()) return std::make_unique_for_overwrite<char[]>(kListingBufferSize);
    Buffer buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }
  void GiveBack(Buffer buffer) {
    if (buffer && spare_.size() < kSpareBuffers) spare_.push_back(std::move(buffer));
  }

  /// What reads the listings' sub-folders ahead of the walk: until the run asks for reading
  /// ahead, one that never does.
  FolderReader& Reader() const { return *reader_; }
  void ReadThrough(FolderReader& reader) { reader_ = &reader; }
  /// The walk needs every descriptor it can have: no folder is held beside it.
  bool DescriptorsScarce = false;

 private:
  static constexpr size_t kBufferedListings = 8;
  static constexpr size_t kSpareBuffers = 2;

  FolderReader* reader_;
  size_t openFolders_;
  std::vector<PosixSearch*> open_;
  size_t firstOpen_ = 1;  // listings 1 up to this one have let their folder go
  std::vector<Buffer> spare_;
};

}  // namespace linux_host
}  // namespace oldsweep
