// A folder as this host holds it: open for listing by descriptor, and known again by identity.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

namespace oldsweep::linux_host {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

using Identity = std::pair<dev_t, ino_t>;

inline Identity IdentityOf(const struct stat& info) {
  return {info.st_dev, info.st_ino};
}

}  // namespace oldsweep::linux_host
