#include "host/linux/descriptors.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "host/folder_reader.h"

namespace oldsweep::linux_host {
namespace {

// Folders the walk keeps open at most, whatever the depth of the tree and the descriptor limits:
// enough for the usual tree to be walked without reopening anything.
constexpr size_t kFolderBudget = 256;
constexpr size_t kReservedDescriptors = 32;
// Descriptors the workers may hold beside the walk's: the folders whose files they settle, and
// for each listing read ahead its own and, until it is read, its parent's.
constexpr size_t kWorkerDescriptors = 64 + 2 * FolderReader::kMostListingsAhead;

size_t OpenDescriptors(rlim_t limit) {
  if (DIR* listed = opendir("/proc/self/fd")) {
    size_t count = 0;
    while (const dirent* entry = readdir(listed)) count += entry->d_name[0] != '.';
    closedir(listed);
    return count - std::min<size_t>(count, 1);  // the listing's own
  }
  // Without /proc, each descriptor below the limit is asked after, up to a bound.
  constexpr rlim_t kMostAsked = 65536;
  size_t count = 0;
  for (rlim_t fd = 0; fd < std::min(limit, kMostAsked); ++fd) {
    count += fcntl(static_cast<int>(fd), F_GETFD) != -1;
  }
  return count;
}

}  // namespace

size_t FreeDescriptors() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const size_t open = OpenDescriptors(limit.rlim_cur);
  return limit.rlim_cur > open ? limit.rlim_cur - open : 0;
}

// Leaves some descriptors spare.
size_t OpenFolderBudget(size_t freeDescriptors) {
  if (freeDescriptors == 0) return 1;
  const size_t reserved = std::min(kReservedDescriptors, freeDescriptors / 2);
  return std::clamp<size_t>(freeDescriptors - reserved, 1, kFolderBudget);
}

bool DescriptorsScarce(size_t freeDescriptors) {
  return freeDescriptors < kFolderBudget + kReservedDescriptors + kWorkerDescriptors;
}

bool OutOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

void ThrowOutOfDescriptors(int error) {
  throw std::runtime_error(std::strerror(error));
}

}  // namespace oldsweep::linux_host
