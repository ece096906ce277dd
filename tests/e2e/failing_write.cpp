// Preloaded into the tool: write() on standard output fails with EIO once as many bytes as
// OLDSWEEP_E2E_WRITE_FAILS_AFTER says have gone out, the write that reaches that count cut short.
// No static with a guard and nothing from the C++ runtime, which the tool may carry linked in.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

namespace {

using WriteCall = ssize_t (*)(int, const void*, size_t);

std::atomic<size_t> written{0};

size_t Limit() {
  const char* text = getenv("OLDSWEEP_E2E_WRITE_FAILS_AFTER");
  return text ? static_cast<size_t>(strtoull(text, nullptr, 10)) : static_cast<size_t>(-1);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, size_t count) {
  const auto real = reinterpret_cast<WriteCall>(dlsym(RTLD_NEXT, "write"));
  if (fd != STDOUT_FILENO) return real(fd, bytes, count);
  const size_t limit = Limit();
  const size_t before = written.load();
  if (before >= limit) {
    errno = EIO;
    return -1;
  }
  const ssize_t wrote = real(fd, bytes, limit - before < count ? limit - before : count);
  if (wrote > 0) written += static_cast<size_t>(wrote);
  return wrote;
}
