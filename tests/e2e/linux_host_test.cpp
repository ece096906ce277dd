// What only the Linux host shows: start paths through links, mount points, a run killed midway,
// a standard output that is non-blocking or loses its reader, too few descriptors, and the
// backslash as an ordinary character.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "setup_error.h"
#include "spawn.h"
#include "table_case.h"
#include "temp_tree.h"
#include "tool_runner.h"
#include "unix_fixture.h"

namespace oldsweep::e2e {
namespace {

constexpr const char* kBinary = kRealClockBinary;

constexpr int kOld = 100;
const std::string kDays = "30";

std::string ReadAll(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    RequireCall(got >= 0, "read back a child's output");
    if (got == 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

// An unnamed file for a child's standard error, read once the child has ended.
class ErrorCapture {
 public:
  ErrorCapture() : fd_(UnnamedFile()) {}
  int Get() const { return fd_.Get(); }
  std::string Text() const {
    RequireCall(lseek(fd_.Get(), 0, SEEK_SET) == 0, "rewind the captured standard error");
    return ReadAll(fd_.Get());
  }

 private:
  static int UnnamedFile() {
    std::string pattern = (fs::temp_directory_path() / "oldsweep-e2e-err-XXXXXX").string();
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    RequireCall(fd >= 0, "create " + pattern);
    unlink(pattern.c_str());
    return fd;
  }

  Fd fd_;
};

std::vector<char*> NullTerminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts a program on the real clock, standard output and error on the descriptors given, with
// at most `descriptorLimit` descriptors unless 0. Descriptors the test process inherited (from
// ctest, say) stay behind, or they would eat into the limit; SIGPIPE and SIGTERM start at their
// defaults, as some cases are about what they do.
pid_t Start(std::vector<std::string> argv, int out, int err, unsigned descriptorLimit = 0) {
  std::vector<std::string> environment{
      "TZ=UTC", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  std::vector<char*> args = NullTerminated(argv);
  std::vector<char*> envp = NullTerminated(environment);
  const Fd input(open("/dev/null", O_RDONLY | O_CLOEXEC));
  RequireCall(input.Get() >= 0, "open /dev/null");
  Pipe startReport = MakePipe();
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigset_t none;
  sigemptyset(&none);
  const rlimit limit{descriptorLimit, descriptorLimit};

  const pid_t child = fork();
  RequireCall(child >= 0, "fork");
  if (child == 0) {
    const bool ready = sigaction(SIGPIPE, &byDefault, nullptr) == 0 &&
                       sigaction(SIGTERM, &byDefault, nullptr) == 0 &&
                       sigprocmask(SIG_SETMASK, &none, nullptr) == 0 &&
                       dup2(input.Get(), STDIN_FILENO) >= 0 && dup2(out, STDOUT_FILENO) >= 0 &&
                       dup2(err, STDERR_FILENO) >= 0 &&
                       close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0 &&
                       (descriptorLimit == 0 || setrlimit(RLIMIT_NOFILE, &limit) == 0);
    if (ready) execve(args[0], args.data(), envp.data());
    const int error = errno;
    [[maybe_unused]] const ssize_t ignored = write(startReport.Write.Get(), &error, sizeof error);
    _exit(127);
  }
  startReport.Write.Reset();
  int error = 0;
  if (read(startReport.Read.Get(), &error, sizeof error) > 0) {
    waitpid(child, nullptr, 0);
    errno = error;
    RequireCall(false, "start " + argv[0]);
  }
  return child;
}

// The exit status, or minus the signal that ended the child; one that runs too long is killed.
int WaitFor(pid_t child) {
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    RequireCall(done == 0 || errno == EINTR, "wait for a child process");
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "killed after running " << kRunLimit.count() << " s";
      kill(child, SIGKILL);
      RequireCall(waitpid(child, &status, 0) == child, "wait for a killed child");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Everything the child writes to `fd` until it closes it; killed if that takes too long.
std::string ReadUntilClosed(int fd, pid_t child) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    RequireCall(ready >= 0, "wait for a child's output");
    if (ready == 0) {
      ADD_FAILURE() << "output still open after " << kRunLimit.count() << " s";
      kill(child, SIGKILL);
      return text;
    }
    char buffer[65536];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    RequireCall(got >= 0, "read a child's output");
    if (got == 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

std::string StatusText(int status) {
  return status < 0 ? std::string("killed by ") + strsignal(-status)
                    : "status " + std::to_string(status);
}

std::vector<fs::path> OldFiles(const TempTree& tree, int count, time_t written) {
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.log", i);
    files.push_back(tree.File(name, written));
  }
  return files;
}

int CountExisting(const std::vector<fs::path>& files) {
  int count = 0;
  for (const fs::path& file : files) count += Exists(file) ? 1 : 0;
  return count;
}

// Links are judged by who owns the folders they lie in, so none above the tree may be a user's.
void RequireRootOwnedDownTo(const fs::path& root) {
  for (fs::path folder = root;; folder = folder.parent_path()) {
    struct stat info;
    RequireCall(stat(folder.c_str(), &info) == 0, "stat " + folder.string());
    Require(info.st_uid == 0, folder.string() + " is not root's: point TMPDIR at a folder of root");
    if (folder == folder.root_path()) break;
  }
}

enum class Who { Root, Nobody };

struct StartLinkCase {
  const char* Label;
  Who FolderOwner;  // of home, the folder that holds the link
  mode_t FolderMode;
  Who LinkOwner;
  Who TargetOwner;         // of the folder the link finally leads to
  bool ThroughSecondLink;  // home/reports leads to home/alias, of the same owner, and on
  const char* Below;       // start path components after the link
  bool Followed;
};

class LinuxHostStartLink : public testing::TestWithParam<StartLinkCase> {};

// A refused start path is a folder that cannot be listed: an empty run.
TEST_P(LinuxHostStartLink, IsFollowedOnlyWithoutAnUnsafeChangeOfOwner) {
  SKIP_UNLESS_NATIVE_LINUX("links and file owners");
  if (geteuid() != 0) GTEST_SKIP() << "giving links and folders to another user takes root";
  const StartLinkCase& c = GetParam();
  const Owner nobody = Nobody();
  const auto owner = [&](Who who) { return who == Who::Root ? kRoot : nobody; };
  TempTree tree;
  RequireRootOwnedDownTo(tree.Root());
  const fs::path target = tree.Folder("target");
  const fs::path file = tree.File(target / c.Below / "x.log", DaysAgo(kOld));
  SetOwner(target, owner(c.TargetOwner));
  SetOwner(file.parent_path(), owner(c.TargetOwner));
  const fs::path home = tree.Folder("home");
  fs::path leadsTo = target;
  if (c.ThroughSecondLink) {
    leadsTo = tree.Symlink("home/alias", target, DaysAgo(1));
    SetOwner(leadsTo, owner(c.LinkOwner));
  }
  const fs::path link = tree.Symlink("home/reports", leadsTo, DaysAgo(1));
  SetOwner(link, owner(c.LinkOwner));
  SetOwner(home, owner(c.FolderOwner));
  RequireCall(chmod(home.c_str(), c.FolderMode) == 0, "chmod " + home.string());
  const fs::path start = *c.Below == '\0' ? link : link / c.Below;

  const RunResult result = RunTool({ToolPath(start), "*.log", kDays});

  EXPECT_EQ(result.Status, 0);
  if (c.Followed) {
    EXPECT_EQ(Lines(result.Out), std::vector{DeletedLine(ToolPath(start / "x.log"))});
    EXPECT_FALSE(Exists(file));
  } else {
    EXPECT_EQ(result.Out, "");
    EXPECT_TRUE(Exists(file));
  }
}

INSTANTIATE_TEST_SUITE_P(
    E2e, LinuxHostStartLink,
    testing::Values(
        StartLinkCase{"UsersLinkToRootsFolder", Who::Nobody, 0755, Who::Nobody, Who::Root, false,
                      "", false},
        StartLinkCase{"UsersLinkToRootsFolderWithAPathBelow", Who::Nobody, 0755, Who::Nobody,
                      Who::Root, false, "sub", false},
        StartLinkCase{"UsersLinkToUsersFolder", Who::Nobody, 0755, Who::Nobody, Who::Nobody, false,
                      "", true},
        StartLinkCase{"UsersLinkToUsersFolderWithAPathBelow", Who::Nobody, 0755, Who::Nobody,
                      Who::Nobody, false, "sub", true},
        // Only where the chain ends counts, not the next link on the way.
        StartLinkCase{"UsersLinkThroughUsersLinkToRootsFolder", Who::Nobody, 0755, Who::Nobody,
                      Who::Root, true, "", false},
        StartLinkCase{"UsersLinkThroughUsersLinkToUsersFolder", Who::Nobody, 0755, Who::Nobody,
                      Who::Nobody, true, "", true},
        StartLinkCase{"RootsLinkInUsersFolder", Who::Nobody, 0755, Who::Root, Who::Root, false, "",
                      false},
        // Leading to what the folder's owner owns is not enough: the owner did not make the link.
        StartLinkCase{"RootsLinkInUsersFolderToUsersFolder", Who::Nobody, 0755, Who::Root,
                      Who::Nobody, false, "", false},
        StartLinkCase{"RootsLinkInRootsFolder", Who::Root, 0755, Who::Root, Who::Root, false, "",
                      true},
        StartLinkCase{"UsersLinkInRootsFolder", Who::Root, 0755, Who::Nobody, Who::Root, false, "",
                      true},
        // As /tmp: a link there is followed only when its owner owns the folder or runs the tool.
        StartLinkCase{"UsersLinkInSharedStickyFolder", Who::Root, 01777, Who::Nobody, Who::Nobody,
                      false, "", false},
        StartLinkCase{"RootsLinkInSharedStickyFolder", Who::Root, 01777, Who::Root, Who::Root,
                      false, "", true},
        StartLinkCase{"OwnersLinkInTheirSharedStickyFolder", Who::Nobody, 01777, Who::Nobody,
                      Who::Nobody, false, "", true}),
    LabelOf<StartLinkCase>);

class MountRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Mounts made for one test, detached when it ends however it ends, the latest first.
class Mounts {
 public:
  Mounts() = default;
  Mounts(const Mounts&) = delete;
  Mounts& operator=(const Mounts&) = delete;
  ~Mounts() {
    for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }

  void Tmpfs(const fs::path& target) { Mount("tmpfs", target, "tmpfs", 0); }
  void Bind(const fs::path& source, const fs::path& target) {
    Mount(source.c_str(), target, nullptr, MS_BIND);
  }

 private:
  void Mount(const char* source, const fs::path& target, const char* type, unsigned long flags) {
    if (mount(source, target.c_str(), type, flags, nullptr) == 0) {
      targets_.push_back(target);
      return;
    }
    const std::string what = std::string("mount ") + source + " on " + target.string() + " (" +
                             std::strerror(errno) + ")";
    if (errno == EPERM || errno == EACCES || errno == ENODEV) throw MountRefused(what);
    throw SetupError(what);
  }

  std::vector<fs::path> targets_;
};

dev_t DeviceOf(const fs::path& path) {
  struct stat info;
  RequireCall(stat(path.c_str(), &info) == 0, "stat " + path.string());
  return info.st_dev;
}

struct MountInsideCase {
  const char* Label;
  // Mounts something inside start/ and gives the old file inside that mount.
  std::function<fs::path(const TempTree&, Mounts&)> Make;
};

class LinuxHostMountInside : public testing::TestWithParam<MountInsideCase> {};

TEST_P(LinuxHostMountInside, IsNotEntered) {
  SKIP_UNLESS_NATIVE_LINUX("mounts");
  if (geteuid() != 0) GTEST_SKIP() << "mounting takes root";
  TempTree tree;
  const fs::path plain = tree.File("start/plain/x.log", DaysAgo(kOld));
  Mounts mounts;
  fs::path mounted;
  try {
    mounted = GetParam().Make(tree, mounts);
  } catch (const MountRefused& refused) {
    GTEST_SKIP() << refused.what();
  }

  const RunResult result = RunTool({ToolPath(tree.Root() / "start"), "*.log", kDays, "/s"});

  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(Lines(result.Out), std::vector{DeletedLine(ToolPath(plain))});
  EXPECT_FALSE(Exists(plain));
  EXPECT_TRUE(Exists(mounted));
}

INSTANTIATE_TEST_SUITE_P(
    E2e, LinuxHostMountInside,
    testing::Values(MountInsideCase{"Tmpfs",
                                    [](const TempTree& tree, Mounts& mounts) {
                                      mounts.Tmpfs(tree.Folder("start/mnt"));
                                      return tree.File("start/mnt/x.log", DaysAgo(kOld));
                                    }},
                    MountInsideCase{
                        "BindFromAnotherFileSystem",
                        [](const TempTree& tree, Mounts& mounts) {
                          mounts.Tmpfs(tree.Folder("elsewhere"));
                          const fs::path source =
                              tree.File("elsewhere/shared/x.log", DaysAgo(kOld)).parent_path();
                          Require(DeviceOf(source) != DeviceOf(tree.Root()),
                                  "the tmpfs shares the tree's device");
                          mounts.Bind(source, tree.Folder("start/bound"));
                          return tree.Root() / "start/bound/x.log";
                        }},
                    MountInsideCase{"BindFromTheSameFileSystem",
                                    [](const TempTree& tree, Mounts& mounts) {
                                      const fs::path source =
                                          tree.File("elsewhere/x.log", DaysAgo(kOld)).parent_path();
                                      mounts.Bind(source, tree.Folder("start/bound"));
                                      Require(DeviceOf(tree.Root() / "start/bound") ==
                                                  DeviceOf(tree.Root()),
                                              "the bind mount shows another device");
                                      return tree.Root() / "start/bound/x.log";
                                    }}),
    LabelOf<MountInsideCase>);

TEST(LinuxHostMountedStart, IsWalkedWithItsSubFolders) {
  SKIP_UNLESS_NATIVE_LINUX("mounts");
  if (geteuid() != 0) GTEST_SKIP() << "mounting takes root";
  TempTree tree;
  Mounts mounts;
  try {
    mounts.Tmpfs(tree.Folder("start"));
  } catch (const MountRefused& refused) {
    GTEST_SKIP() << refused.what();
  }
  const fs::path top = tree.File("start/x.log", DaysAgo(kOld));
  const fs::path below = tree.File("start/sub/y.log", DaysAgo(kOld));

  const RunResult result = RunTool({ToolPath(top.parent_path()), "*.log", kDays, "/s"});

  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(SortedLines(result.Out),
            Sorted({DeletedLine(ToolPath(top)), DeletedLine(ToolPath(below))}));
  EXPECT_FALSE(Exists(top));
  EXPECT_FALSE(Exists(below));
}

// Empty when `strace` can trace a program here, else why not.
std::optional<std::string> WhyStraceCannotTrace(const std::string& strace) {
  const Fd discard(open("/dev/null", O_WRONLY | O_CLOEXEC));
  RequireCall(discard.Get() >= 0, "open /dev/null");
  const ErrorCapture err;
  const int status =
      WaitFor(Start({strace, "-f", "-o", "/dev/null", "-e", "trace=none", "/bin/true"},
                    discard.Get(), err.Get()));
  if (status == 0) return std::nullopt;
  return "strace cannot trace here (" + StatusText(status) + "): " + err.Text();
}

// The folder's listing is read once, x.log is removed, and the next read of the listing, which
// would find its end, brings SIGTERM.
TEST(LinuxHostKilledRun, KeepsTheLineOfTheFileItRemoved) {
  SKIP_UNLESS_NATIVE_LINUX("strace");
  const std::optional<std::string> strace = FindProgram("strace");
  if (!strace) GTEST_SKIP() << "strace is not installed (Debian package 'strace')";
  if (const std::optional<std::string> why = WhyStraceCannotTrace(*strace)) GTEST_SKIP() << *why;
  TempTree tree;
  const fs::path first = tree.File("start/x.log", RealDaysAgo(kOld));
  const fs::path second = tree.File("start/y.log", RealDaysAgo(kOld));
  const fs::path logPath = tree.Root() / "report.txt";
  const Fd log(open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  RequireCall(log.Get() >= 0, "create " + logPath.string());
  const ErrorCapture err;

  // Killed as it goes to remove the second file: the first one's line must be out.
  const int status = WaitFor(Start({*strace, "-f", "-o", "/dev/null", "-e", "trace=unlinkat", "-e",
                                    "inject=unlinkat:signal=SIGTERM:when=2", kBinary,
                                    ToolPath(first.parent_path()), "*.log", kDays},
                                   log.Get(), err.Get()));

  // strace ends itself with the signal that ended the program it ran.
  EXPECT_EQ(status, -SIGTERM) << StatusText(status) << "; standard error: " << err.Text();
  const Fd reread(open(logPath.c_str(), O_RDONLY | O_CLOEXEC));
  RequireCall(reread.Get() >= 0, "open " + logPath.string());
  const std::vector<std::string> lines = Lines(ReadAll(reread.Get()));
  ASSERT_EQ(lines.size(), 1u) << "one removal was done and reported before the kill";
  const fs::path reported = lines[0] == DeletedLine(ToolPath(first)) ? first : second;
  EXPECT_EQ(lines[0], DeletedLine(ToolPath(reported)));
  EXPECT_FALSE(Exists(reported));
}

constexpr int kManyFiles = 5000;
constexpr int kRemovalWindow = 64;

std::vector<std::string> Args(const TempTree& tree, bool testMode) {
  std::vector<std::string> args{kBinary, ToolPath(tree.Root()), "*.log", kDays};
  if (testMode) args.emplace_back("/nodel");
  return args;
}

std::string ModeName(const testing::TestParamInfo<bool>& info) {
  return info.param ? "TestMode" : "Removing";
}

class LinuxHostNonBlockingOutput : public testing::TestWithParam<bool> {};

// The reader comes late, so the pipe fills and writes meet EAGAIN before it starts reading.
TEST_P(LinuxHostNonBlockingOutput, IsWaitedForAndLosesNoLine) {
  SKIP_UNLESS_NATIVE_LINUX("standard output on a pipe of the test's own");
  const bool testMode = GetParam();
  TempTree tree;
  const std::vector<fs::path> files = OldFiles(tree, kManyFiles, RealDaysAgo(kOld));
  std::vector<std::string> expected;
  size_t bytes = 0;
  for (const fs::path& file : files) {
    expected.push_back(testMode ? TestModeLine(ToolPath(file)) : DeletedLine(ToolPath(file)));
    bytes += expected.back().size() + 2;
  }
  Pipe output = MakePipe();
  const int flags = fcntl(output.Write.Get(), F_GETFL);
  RequireCall(flags >= 0 && fcntl(output.Write.Get(), F_SETFL, flags | O_NONBLOCK) == 0,
              "make the pipe non-blocking");
  const int capacity = fcntl(output.Read.Get(), F_GETPIPE_SZ);
  RequireCall(capacity > 0, "read the pipe's capacity");
  Require(bytes > static_cast<size_t>(capacity), "the report would fit into the pipe");
  const ErrorCapture err;

  const pid_t child = Start(Args(tree, testMode), output.Write.Get(), err.Get());
  output.Write.Reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string out = ReadUntilClosed(output.Read.Get(), child);
  const int status = WaitFor(child);

  EXPECT_EQ(status, 0) << StatusText(status);
  EXPECT_EQ(err.Text(), "");
  EXPECT_EQ(SortedLines(out), Sorted(expected));
  EXPECT_EQ(CountExisting(files), testMode ? kManyFiles : 0);
}

INSTANTIATE_TEST_SUITE_P(E2e, LinuxHostNonBlockingOutput, testing::Bool(), ModeName);

class LinuxHostReaderQuits : public testing::TestWithParam<bool> {};

// Removals overlap, but no more than the window of 64 can be done without their line out; the
// reader took no line, so at most those go.
TEST_P(LinuxHostReaderQuits, EndsTheRunWithStatusOneNotASignal) {
  SKIP_UNLESS_NATIVE_LINUX("standard output on a pipe of the test's own");
  const bool testMode = GetParam();
  TempTree tree;
  const std::vector<fs::path> files = OldFiles(tree, kManyFiles, RealDaysAgo(kOld));
  Pipe output = MakePipe();
  output.Read.Reset();
  const ErrorCapture err;

  const pid_t child = Start(Args(tree, testMode), output.Write.Get(), err.Get());
  output.Write.Reset();
  const int status = WaitFor(child);

  EXPECT_EQ(status, 1) << StatusText(status);
  EXPECT_EQ(err.Text(), "");
  EXPECT_GE(CountExisting(files), kManyFiles - (testMode ? 0 : kRemovalWindow));
}

INSTANTIATE_TEST_SUITE_P(E2e, LinuxHostReaderQuits, testing::Bool(), ModeName);

struct DescriptorCase {
  const char* Label;
  unsigned Limit;
  const char* Unreached;  // an old file in the folder the walk has no descriptor left for
};

class LinuxHostDescriptors : public testing::TestWithParam<DescriptorCase> {};

// A folder that cannot be opened for want of descriptors must not be passed over as if it could
// not be listed. These runs go without libfaketime, which holds descriptors of its own.
TEST_P(LinuxHostDescriptors, RunningShortStopsTheRunWithAnError) {
  SKIP_UNLESS_NATIVE_LINUX("limits descriptors");
#if defined(OLDSWEEP_TOOL_ADDRESS_SANITIZER)
  // Its checks open files of their own, and with four descriptors they fail and say so.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  const DescriptorCase& c = GetParam();
  TempTree tree;
  const fs::path unreached = tree.File(c.Unreached, RealDaysAgo(kOld));
  Pipe output = MakePipe();
  const ErrorCapture err;

  const pid_t child = Start({kBinary, ToolPath(tree.Root()), "*.log", kDays, "/s"},
                            output.Write.Get(), err.Get(), c.Limit);
  output.Write.Reset();
  const std::string out = ReadUntilClosed(output.Read.Get(), child);
  const int status = WaitFor(child);

  EXPECT_EQ(status, 1) << StatusText(status);
  EXPECT_EQ(err.Text(), "");
  const std::vector<std::string> lines = Lines(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("Runtime error: ")) << out;
  EXPECT_EQ(out.find(ToolPath(unreached)), std::string::npos) << out;
  EXPECT_TRUE(Exists(unreached));
}

// Standard input, output and error take three descriptors.
INSTANTIATE_TEST_SUITE_P(E2e, LinuxHostDescriptors,
                         testing::Values(DescriptorCase{"LimitFourOneLevelDown", 4, "sub/old.log"},
                                         DescriptorCase{"LimitFiveTwoLevelsDown", 5,
                                                        "sub/deeper/old.log"}),
                         LabelOf<DescriptorCase>);

struct BackslashCase {
  const char* Label;
  std::string Pattern;
  std::vector<std::string> Matched;
};

class LinuxHostBackslash : public testing::TestWithParam<BackslashCase> {};

// ab.log and a*.log are what the patterns would take if a backslash escaped the next character;
// a/b.log is what a pattern taken as a path would reach.
TEST_P(LinuxHostBackslash, IsAnOrdinaryCharacterAndASlashMatchesNothing) {
  SKIP_UNLESS_NATIVE_LINUX("names holding a backslash");
  TempTree tree;
  for (const char* name : {"a\\b.log", "ab.log", "a*.log", "a/b.log"}) {
    tree.File(name, DaysAgo(kOld));
  }

  const RunResult result =
      RunTool({ToolPath(tree.Root()), GetParam().Pattern, kDays, "/s", "/nodel"});

  std::vector<std::string> expected;
  for (const std::string& name : GetParam().Matched) {
    expected.push_back(TestModeLine(ToolPath(tree.Root() / name)));
  }
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(SortedLines(result.Out), Sorted(expected));
}

INSTANTIATE_TEST_SUITE_P(
    E2e, LinuxHostBackslash,
    testing::Values(BackslashCase{"NameWithBackslash", "a\\b.log", {"a\\b.log"}},
                    BackslashCase{"StarAfterBackslash", "a\\*.log", {"a\\b.log"}},
                    BackslashCase{"FolderAndName", "a/b.log", {}},
                    BackslashCase{"FolderPartWithStars", "*/*", {}}),
    LabelOf<BackslashCase>);

}  // namespace
}  // namespace oldsweep::e2e
