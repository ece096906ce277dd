// The Linux side of the Wine suite's race cases: waits until a run deletes a given file from a
// folder, then at once swaps a folder for a symbolic link to somewhere outside, as someone racing
// the run would. The old folder is kept with ".moved" appended. Prints "ready" once it watches
// and "swapped" once it has swapped. A trigger of "*" is the first file the run deletes there.
// Usage: swap-on-delete <watched folder> <trigger file> <folder to swap> <link target> <seconds>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "swap-on-delete: %s: %s\n", what, std::strerror(errno));
  return 1;
}

bool TriggerDeleted(const char* events, ssize_t length, std::string_view trigger) {
  for (ssize_t at = 0; at < length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
    if (event->len > 0 && (trigger == "*" || trigger == event->name)) return true;
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: swap-on-delete <folder> <trigger> <swapped> <target> <seconds>\n");
    return 2;
  }
  const std::string swapped = argv[3];
  const int timeoutMs = std::atoi(argv[5]) * 1000;
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, argv[1], IN_DELETE) < 0) return Fail("watch");
  std::puts("ready");
  std::fflush(stdout);

  alignas(inotify_event) char events[64 * 1024];
  pollfd waiting{watch, POLLIN, 0};
  while (poll(&waiting, 1, timeoutMs) > 0) {
    const ssize_t length = read(watch, events, sizeof events);
    if (length <= 0) return Fail("read");
    if (!TriggerDeleted(events, length, argv[2])) continue;
    if (rename(swapped.c_str(), (swapped + ".moved").c_str()) != 0) return Fail("rename");
    if (symlink(argv[4], swapped.c_str()) != 0) return Fail("symlink");
    std::puts("swapped");
    return 0;
  }
  std::fprintf(stderr, "swap-on-delete: %s was not deleted in time\n", argv[2]);
  return 1;
}
