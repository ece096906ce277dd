#include "delayed_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "setup_error.h"
#include "spawn.h"
#include "unix_fixture.h"

namespace oldsweep::e2e {
namespace {

using std::chrono::steady_clock;

// Built from bench/delayfs.c where pkg-config finds fuse3.
#ifdef OLDSWEEP_DELAYFS
constexpr const char* kDelayfs = OLDSWEEP_DELAYFS;
#else
constexpr const char* kDelayfs = nullptr;
#endif

// How long delayfs may take to mount, and to end once unmounted.
constexpr auto kMountLimit = std::chrono::seconds(10);
constexpr auto kPollEvery = std::chrono::milliseconds(5);

std::optional<dev_t> DeviceOf(const fs::path& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_dev;
}

std::string ReadBack(int fd) {
  std::string text;
  if (lseek(fd, 0, SEEK_SET) != 0) return text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

// The exit status of `child` once it has ended, waiting up to `limit`; empty if it runs on.
std::optional<int> EndOf(pid_t child, steady_clock::duration limit) {
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if (done < 0 && errno != EINTR) return -1;
    if (steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollEvery);
  }
}

}  // namespace

DelayedMount::DelayedMount(unsigned delayMicroseconds) {
  if (kDelayfs == nullptr) {
    throw DelayedMountUnavailable(
        "delayfs was not built: pkg-config found no fuse3 (Debian packages libfuse3-dev, fuse3, "
        "pkg-config)");
  }
  if (geteuid() != 0) throw DelayedMountUnavailable("a FUSE mount for the tests takes root");
  if (access("/dev/fuse", R_OK | W_OK) != 0) throw DelayedMountUnavailable("no /dev/fuse");
  if (!FindProgram("fusermount3")) {
    throw DelayedMountUnavailable("no fusermount3 (Debian package fuse3)");
  }
  backing_ = tree_.Folder("backing");
  mounted_ = tree_.Folder("mounted");
  const std::optional<dev_t> before = DeviceOf(mounted_);
  RequireCall(before.has_value(), "stat " + mounted_.string());

  // In the foreground, so that the test owns the process and can wait for its end; its messages
  // go to a file of their own, to tell why a mount was refused.
  std::string pattern = (fs::temp_directory_path() / "oldsweep-e2e-delayfs-XXXXXX").string();
  const Fd messages(mkostemp(pattern.data(), O_CLOEXEC));
  RequireCall(messages.Get() >= 0, "create " + pattern);
  unlink(pattern.c_str());
  std::vector<std::string> argvTexts{kDelayfs,
                                     backing_.string(),
                                     mounted_.string(),
                                     "-f",
                                     "-o",
                                     "delay_us=" + std::to_string(delayMicroseconds)};
  std::vector<char*> argv;
  for (std::string& text : argvTexts) argv.push_back(text.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  const Fd input(open("/dev/null", O_RDONLY | O_CLOEXEC));
  RequireCall(input.Get() >= 0, "open /dev/null");
  daemon_ = fork();
  RequireCall(daemon_ >= 0, "fork");
  if (daemon_ == 0) {
    if (dup2(input.Get(), STDIN_FILENO) >= 0 && dup2(messages.Get(), STDOUT_FILENO) >= 0 &&
        dup2(messages.Get(), STDERR_FILENO) >= 0) {
      execve(argv[0], argv.data(), envp);
    }
    _exit(127);
  }

  // Mounted once the folder shows another device; refused when delayfs ends first.
  const auto deadline = steady_clock::now() + kMountLimit;
  for (;;) {
    if (const std::optional<int> ended = EndOf(daemon_, steady_clock::duration::zero())) {
      daemon_ = -1;
      throw DelayedMountUnavailable("delayfs could not mount (status " + std::to_string(*ended) +
                                    "): " + ReadBack(messages.Get()));
    }
    const std::optional<dev_t> now = DeviceOf(mounted_);
    if (now && *now != *before) break;
    if (steady_clock::now() > deadline) {
      Unmount();
      throw SetupError("delayfs did not mount " + mounted_.string() + " within " +
                       std::to_string(kMountLimit.count()) + " s: " + ReadBack(messages.Get()));
    }
    std::this_thread::sleep_for(kPollEvery);
  }
}

DelayedMount::~DelayedMount() {
  Unmount();
}

// fusermount3 unmounts it and delayfs ends; a mount still busy (another mounted below it) is
// detached, and a delayfs that does not end is killed.
void DelayedMount::Unmount() noexcept {
  if (daemon_ < 0) return;
  try {
    if (const std::optional<std::string> fusermount = FindProgram("fusermount3")) {
      Spawn({.Argv = {*fusermount, "-u", "-q", mounted_.string()}, .Environment = {}});
    }
  } catch (...) {
    // Detached below.
  }
  std::optional<int> ended = EndOf(daemon_, std::chrono::milliseconds(100));
  if (!ended) {
    umount2(mounted_.c_str(), MNT_DETACH);
    ended = EndOf(daemon_, kMountLimit);
  }
  if (!ended) {
    kill(daemon_, SIGKILL);
    EndOf(daemon_, kMountLimit);
    umount2(mounted_.c_str(), MNT_DETACH);
  }
  daemon_ = -1;
}

}  // namespace oldsweep::e2e
