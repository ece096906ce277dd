/*
 * Writes bytes to standard output with plain write calls, either one portion at a time for the
 * caller to continue, or whole.
 */
#include "host/linux/output.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "host/host.h"

namespace oldsweep {
namespace linux_host {
namespace {

bool WaitUntilWritable() {
  pollfd output{STDOUT_FILENO, POLLOUT, 0};
  for (;;) {
    const int ready = poll(&output, 1, -1);
    // A hang-up alone still counts as ready, leaving the next write to report the error.
    if (ready > 0) return (output.revents & (POLLERR | POLLNVAL)) == 0;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

size_t WriteSomeToStandardOutput(std::string_view bytes) {
  for (;;) {
    const ssize_t wrote = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (wrote > 0) return static_cast<size_t>(wrote);
    if (wrote < 0 && errno == EINTR) continue;
    // An output left non-blocking by whoever started the run is waited for, not given up on.
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntilWritable()) continue;
    return 0;
  }
}

}  // namespace linux_host

// Goes on after short writes until nothing is left. A failure other than an interruption drops the
// rest silently, as there is no result to tell it by.
void WriteToStandardOutput(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t wrote = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
}

}  // namespace oldsweep
