/*
 * Opens a direct sub-folder by name and later rechecks that the name still leads to it.
 * OpenSubFolder tries openat2, where the kernel applies the rules within the one call; once that
 * proves missing, it looks with statx, opens, then compares the two. StillListedAs repeats the
 * same look and test.
 */
#include "host/linux/sub_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>

namespace oldsweep::linux_host {
namespace {

open_how SubFolderHow() {
  open_how how{};
  how.flags = kFolderFlags | O_NOFOLLOW;
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return how;
}

// A look at `name` in `parent` that follows no link and triggers no automount.
bool LookAt(int parent, const char* name, struct statx& info) {
  return statx(parent, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO,
               &info) == 0;
}

bool IsPlainFolderOn(const struct statx& info, dev_t device) {
  // A bind mount of the same file system keeps its device number, so only the mount-root bit tells
  // it apart. A bit counts only where the mask marks it as supported.
  const uint64_t mounted = STATX_ATTR_MOUNT_ROOT | STATX_ATTR_AUTOMOUNT;
  return S_ISDIR(info.stx_mode) && !(info.stx_attributes & info.stx_attributes_mask & mounted) &&
         makedev(info.stx_dev_major, info.stx_dev_minor) == device;
}

}  // namespace

int OpenSubFolderAt(int parent, const char* name) {
  const open_how how = SubFolderHow();
  return static_cast<int>(syscall(SYS_openat2, parent, name, &how, sizeof how));
}

bool Openat2Missing(int error) {
  return error == ENOSYS || error == EPERM || error == E2BIG;
}

int OpenSubFolder(int parent, const char* name, dev_t device, bool& openat2Works) {
  if (openat2Works) {
    const int fd = OpenSubFolderAt(parent, name);
    // Other errors, such as ELOOP for a link or EXDEV for a mount point, are final, with errno
    // left for the caller.
    if (fd >= 0 || !Openat2Missing(errno)) return fd;
    openat2Works = false;
  }
  struct statx info;
  if (!LookAt(parent, name, info)) return -1;
  if (!IsPlainFolderOn(info, device)) {
    errno = EXDEV;
    return -1;
  }
  const int fd = openat(parent, name, kFolderFlags | O_NOFOLLOW);
  struct stat opened;
  // The name may be swapped between look and open.
  if (fd >= 0 &&
      (fstat(fd, &opened) != 0 || opened.st_dev != device || opened.st_ino != info.stx_ino)) {
    close(fd);
    // Set after close, which may change errno.
    errno = EXDEV;
    return -1;
  }
  return fd;
}

bool StillListedAs(int parent, const std::string& name, dev_t device, Identity opened) {
  struct statx info;
  return LookAt(parent, name.c_str(), info) && IsPlainFolderOn(info, device) &&
         Identity(device, info.stx_ino) == opened;
}

}  // namespace oldsweep::linux_host
