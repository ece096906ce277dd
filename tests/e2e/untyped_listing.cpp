// Preloaded into the tool: the records getdents64 gives lose their entry type, as on XFS without
// ftype and on some FUSE and network file systems. Where OLDSWEEP_E2E_UNTYPED_MARKS names a
// folder, the first listing changed leaves the empty file "listed" there: a test sees from it
// that its run went through this library.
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
  char* records = static_cast<char*>(buffer);
  for (ssize_t at = 0; at < got;) {
    auto* record = reinterpret_cast<dirent64*>(records + at);
    record->d_type = DT_UNKNOWN;
    at += record->d_reclen;
  }
  MarkOnce(listedMarked, "listed");
  return got;
}
