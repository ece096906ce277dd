// Preloaded into the tool: the records getdents64 gives lose their entry type, as on XFS without
// ftype and on some FUSE and network file systems. With OLDSWEEP_E2E_KEEP_FOLDER_TYPE set, folders
// keep theirs, so that sub-folders are still read ahead of the walk. Where
// OLDSWEEP_E2E_UNTYPED_MARKS names a folder, the first listing changed leaves the empty file
// "listed" there, and the first one read on a thread other than the walk's "listed-on-a-worker":
// a test sees from them that its runs went where it meant them to.
// No static with a guard and nothing from the C++ runtime, which the tool may carry linked in.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

namespace {

using ListingCall = ssize_t (*)(int, void*, size_t);

std::atomic<bool> listedMarked{false};
std::atomic<bool> workerMarked{false};

void MarkOnce(std::atomic<bool>& marked, const char* name) {
  const char* folder = getenv("OLDSWEEP_E2E_UNTYPED_MARKS");
  if (folder == nullptr || marked.exchange(true)) return;
  char path[4096];
  const int length = snprintf(path, sizeof path, "%s/%s", folder, name);
  if (length < 0 || static_cast<size_t>(length) >= sizeof path) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

}  // namespace

extern "C" ssize_t getdents64(int fd, void* buffer, size_t size) noexcept {
  const auto real = reinterpret_cast<ListingCall>(dlsym(RTLD_NEXT, "getdents64"));
  const ssize_t got = real(fd, buffer, size);
  if (got <= 0) return got;
  const bool keepFolders = getenv("OLDSWEEP_E2E_KEEP_FOLDER_TYPE") != nullptr;
  char* records = static_cast<char*>(buffer);
  for (ssize_t at = 0; at < got;) {
    auto* record = reinterpret_cast<dirent64*>(records + at);
    if (!keepFolders || record->d_type != DT_DIR) record->d_type = DT_UNKNOWN;
    at += record->d_reclen;
  }
  MarkOnce(listedMarked, "listed");
  if (gettid() != getpid()) MarkOnce(workerMarked, "listed-on-a-worker");
  return got;
}
