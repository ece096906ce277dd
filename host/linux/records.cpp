#include "host/linux/records.h"

#include <dirent.h>

namespace oldsweep::linux_host {
namespace {

constexpr size_t kRoomForAnotherRead = 2048;

}  // namespace

// Some file systems (FUSE, shares through it) give a page at a time: the rest of the folder, up to
// the buffer, and its end are read now, before the lookups of its files are under way, as there a
// listing waits for every lookup in its folder.
ssize_t ReadRecords(int fd, char* buffer, bool& reachedEnd) {
  const ssize_t first = getdents64(fd, buffer, kListingBufferSize);
  if (first <= 0) {
    reachedEnd = first == 0;
    return first;
  }
  size_t filled = static_cast<size_t>(first);
  while (kListingBufferSize - filled >= kRoomForAnotherRead) {
    const ssize_t more = getdents64(fd, buffer + filled, kListingBufferSize - filled);
    if (more == 0) reachedEnd = true;
    if (more <= 0) break;
    filled += static_cast<size_t>(more);
  }
  return static_cast<ssize_t>(filled);
}

}  // namespace oldsweep::linux_host
