// Runs the system holds back: standard output failing deep in a tree, memory running out, no
// thread to be had. Each must end as the tool says it ends, never with a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "setup_error.h"
#include "spawn.h"
#include "temp_tree.h"
#include "tool_runner.h"
#include "unix_fixture.h"

namespace oldsweep::e2e {
namespace {

// The binary that ships, for runs that preload nothing.
constexpr const char* kBinary = OLDSWEEP_BINARY;
constexpr int kOld = 100;
// A sanitizer's runtime reserves far more address space than any limit tried here.
#if defined(OLDSWEEP_TOOL_ADDRESS_SANITIZER) || defined(OLDSWEEP_TOOL_THREAD_SANITIZER)
constexpr bool kAddressSpaceLimitsWork = false;
#else
constexpr bool kAddressSpaceLimitsWork = true;
#endif
const std::string kDays = "30";
constexpr std::string_view kTestModeTail = "  ** TESTMODE - nothing deleted **";

std::string StatusText(int status) {
  return status < 0 ? std::string("killed by ") + strsignal(-status)
                    : "status " + std::to_string(status);
}

// The report of a test run as a removal run writes it.
std::string WithoutTestModeTails(std::string report) {
  for (size_t at = report.find(kTestModeTail); at != std::string::npos;
       at = report.find(kTestModeTail, at)) {
    report.erase(at, kTestModeTail.size());
  }
  return report;
}

void MakeOldFilesAt(int folder, const std::vector<std::string>& names, time_t written) {
  const timespec times[2] = {{written, 0}, {written, 0}};
  for (const std::string& name : names) {
    const Fd file(openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    RequireCall(file.Get() >= 0 && futimens(file.Get(), times) == 0, "create " + name);
  }
}

Fd SubFolder(int parent, const char* name) {
  RequireCall(mkdirat(parent, name, 0755) == 0, std::string("create folder ") + name);
  Fd folder(openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  RequireCall(folder.Get() >= 0, std::string("open folder ") + name);
  return folder;
}

// A chain of `depth` folders "d" below `root`, three leaf folders of four old files on every
// level. Made relative to each level: paths that deep would cost a lookup a component a file.
void MakeDeepChain(const fs::path& root, int depth, time_t written) {
  Fd level(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  RequireCall(level.Get() >= 0, "open " + root.string());
  for (int i = 0;; ++i) {
    for (const char* leaf : {"l0", "l1", "l2"}) {
      MakeOldFilesAt(SubFolder(level.Get(), leaf).Get(), {"f0.log", "f1.log", "f2.log", "f3.log"},
                     written);
    }
    if (i == depth) return;
    level = SubFolder(level.Get(), "d");
  }
}

// 20 folders of 250 old files whose names take 200 bytes: what a run holds for each file it has
// listed and not yet reported shows in its memory.
void MakeFoldersOfLongNames(const fs::path& root, time_t written) {
  const Fd top(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  RequireCall(top.Get() >= 0, "open " + root.string());
  std::vector<std::string> names;
  for (int file = 0; file < 250; ++file) {
    std::string name = std::to_string(1000 + file);
    name.resize(196, 'x');
    names.push_back(name.append(".log"));
  }
  for (int folder = 10; folder < 30; ++folder) {
    std::string name = "d";
    name += std::to_string(folder);
    MakeOldFilesAt(SubFolder(top.Get(), name.c_str()).Get(), names, written);
  }
}

std::vector<std::string> Joined(std::vector<std::string> first,
                                const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

std::string Bytes(size_t kib) {
  return std::to_string(kib * 1024);
}

// Where in `report` the first line stands of a file at least `levels` folders below `root`.
size_t OffsetOfDepth(const std::string& report, const std::string& root, size_t levels) {
  for (size_t line = 0; line < report.size(); line = report.find('\n', line) + 1) {
    const size_t end = report.find('\r', line);
    const std::string_view path = std::string_view(report).substr(line, end - line);
    const std::string_view below = path.substr(path.find(root) + root.size());
    if (static_cast<size_t>(std::count(below.begin(), below.end(), '/')) >= levels) return line;
  }
  throw SetupError("no file " + std::to_string(levels) + " levels down in the report");
}

// The walk holds at most 256 folders open and lets outer ones go; standard output failing while
// it is deeper than that must end the run as anywhere else.
TEST(LinuxHostOutputFailsDeepInATree, EndsWithStatusOneAfterWhatWasWritten) {
  SKIP_UNLESS_NATIVE_LINUX("a library preloaded into the tool");
  TempTree tree;
  MakeDeepChain(tree.Root(), 300, RealDaysAgo(kOld));
  const std::vector<std::string> args{OLDSWEEP_DYNAMIC_BINARY, ToolPath(tree.Root()), "*.log",
                                      kDays, "/s"};
  std::vector<std::string> testArgs = args;
  testArgs.push_back("/nodel");
  const RunResult full = Spawn({.Argv = testArgs, .Environment = {"TZ=UTC"}});
  Require(full.Status == 0 && full.Err.empty(), "the test run failed: " + full.Err);
  const std::string report = WithoutTestModeTails(full.Out);
  const size_t failsAfter = OffsetOfDepth(report, ToolPath(tree.Root()), 280) + 1;

  const RunResult failed =
      Spawn({.Argv = args,
             .Environment = {"TZ=UTC", "LD_PRELOAD=" + Preloadable(OLDSWEEP_FAILING_WRITE_LIBRARY),
                             "OLDSWEEP_E2E_WRITE_FAILS_AFTER=" + std::to_string(failsAfter)}});

  EXPECT_EQ(failed.Status, 1) << StatusText(failed.Status);
  EXPECT_EQ(failed.Err, "");
  EXPECT_FALSE(failed.TimedOut);
  EXPECT_EQ(failed.Out, report.substr(0, failsAfter));
}

constexpr std::string_view kOutOfMemory = "Runtime error: out of memory\r\n";

// Where the address space holds one worker's stack (8 MiB) or two but not all the run would
// hold, memory runs out on a worker, on the walk's thread, or as the walk unwinds, where nothing
// may be thrown; where it holds none, the run goes on alone. Limits a quarter MiB apart from 8 to
// 20 MiB meet each of those.
TEST(LinuxHostOutOfMemory, EndsWithItsMessageAfterWhatWasWritten) {
  SKIP_UNLESS_NATIVE_LINUX("limits on address space");
  if (!kAddressSpaceLimitsWork) GTEST_SKIP() << "a sanitizer's runtime reserves more address space";
  const std::optional<std::string> prlimit = FindProgram("prlimit");
  if (!prlimit) GTEST_SKIP() << "prlimit is not installed (Debian package 'util-linux')";
  TempTree tree;
  MakeFoldersOfLongNames(tree.Root(), RealDaysAgo(kOld));
  const std::vector<std::string> args{kBinary, ToolPath(tree.Root()), "*.log", kDays, "/s",
                                      "/nodel"};
  const RunResult full = Spawn({.Argv = args, .Environment = {"TZ=UTC"}});
  Require(full.Status == 0 && full.Err.empty(), "the run without a limit failed: " + full.Err);

  for (size_t kib = 8 * 1024; kib < 20 * 1024; kib += 256) {
    const RunResult run =
        Spawn({.Argv = Joined({*prlimit, "--as=" + Bytes(kib)}, args), .Environment = {"TZ=UTC"}});
    const std::string limit = " under " + std::to_string(kib) + " KiB";
    EXPECT_EQ(run.Err, "") << limit;
    if (run.Status == 0) {
      EXPECT_EQ(run.Out, full.Out) << limit;
      continue;
    }
    EXPECT_EQ(run.Status, 1) << StatusText(run.Status) << limit;
    EXPECT_TRUE(run.Out.ends_with(kOutOfMemory)) << limit;
    EXPECT_TRUE(full.Out.starts_with(run.Out.substr(0, run.Out.size() - kOutOfMemory.size())))
        << limit;
  }
}

void GiveTreeTo(const fs::path& root, Owner owner) {
  SetOwner(root, owner);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    SetOwner(entry.path(), owner);
  }
}

std::string LastLine(std::string out) {
  if (out.ends_with("\r\n")) out.resize(out.size() - 2);
  return out.substr(out.rfind('\n') + 1);  // npos + 1 is 0
}

int CountFiles(const fs::path& root) {
  int count = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    count += entry.is_regular_file() ? 1 : 0;
  }
  return count;
}

struct TimedRun {
  RunResult Result;
  std::chrono::duration<double> Took;
};

// As "nobody" when the tests run as root, whom no limit on processes holds. A sanitizer's leak
// check would need a thread of its own.
TimedRun RunAsUser(std::vector<std::string> argv) {
  const auto start = std::chrono::steady_clock::now();
  RunResult result = Spawn({.Argv = std::move(argv),
                            .Environment = {"TZ=UTC", "ASAN_OPTIONS=detect_leaks=0"},
                            .Unprivileged = true});
  return {std::move(result), std::chrono::steady_clock::now() - start};
}

// The least address space, to a quarter MiB, in which the tool walks a folder of one file with no
// thread to be had.
size_t LeastAddressSpace(const std::vector<std::string>& refusingThreads, const fs::path& binary,
                         const fs::path& folder) {
  const auto fits = [&](size_t kib) {
    return RunAsUser(Joined(refusingThreads, {"--as=" + Bytes(kib), binary.string(),
                                              ToolPath(folder), "*.log", kDays, "/nodel"}))
               .Result.Status == 0;
  };
  size_t tooLittle = 256, enough = 64 * 1024;
  Require(fits(enough), "the tool needs more than 64 MiB for one file");
  while (enough - tooLittle > 256) {
    const size_t middle = (tooLittle + enough) / 2;
    (fits(middle) ? enough : tooLittle) = middle;
  }
  return enough;
}

// No thread to be had (a limit on processes): the run makes its calls one at a time, as a run
// without workers does, in about the time and the memory that takes; the system is not asked
// for a thread again and again, and the files it would have handed over are not kept.
TEST(LinuxHostThreadsRefused, RunAsOneCallAtATimeWould) {
  SKIP_UNLESS_NATIVE_LINUX("limits on processes");
  const std::optional<std::string> prlimit = FindProgram("prlimit");
  if (!prlimit) GTEST_SKIP() << "prlimit is not installed (Debian package 'util-linux')";
  TempTree tree;
  RequireCall(chmod(tree.Root().c_str(), 0755) == 0, "open " + tree.Root().string() + " to all");
  if (geteuid() == 0 && !OthersCanEnter(tree.Root())) {
    GTEST_SKIP() << tree.Root() << " lies where 'nobody' cannot reach: point TMPDIR elsewhere";
  }
  const fs::path binary = tree.Root() / "oldsweep";
  fs::copy_file(OLDSWEEP_DYNAMIC_BINARY, binary);
  const fs::path start = tree.Folder("start");
  MakeFoldersOfLongNames(start, RealDaysAgo(kOld));
  const fs::path single = tree.File("single/x.log", RealDaysAgo(kOld)).parent_path();
  if (geteuid() == 0) GiveTreeTo(tree.Root(), Nobody());
  const std::vector<std::string> args{ToolPath(start), "*.log", kDays, "/s"};
  const std::vector<std::string> testArgs = Joined(args, {"/nodel"});
  std::vector<std::string> refusingThreads{*prlimit, "--nproc=1"};
  if (kAddressSpaceLimitsWork) {
    // Walking 5,000 files takes little more than walking one.
    refusingThreads.push_back("--as=" +
                              Bytes(LeastAddressSpace(refusingThreads, binary, single) + 512));
  }

  const TimedRun normal = RunAsUser(Joined({binary.string()}, testArgs));
  const TimedRun refused = RunAsUser(Joined(Joined(refusingThreads, {binary.string()}), testArgs));

  ASSERT_EQ(normal.Result.Status, 0) << normal.Result.Out << normal.Result.Err;
  EXPECT_EQ(refused.Result.Status, 0)
      << StatusText(refused.Result.Status) << ", ending " << LastLine(refused.Result.Out);
  EXPECT_EQ(refused.Result.Err, "");
  EXPECT_TRUE(refused.Result.Out == normal.Result.Out) << "the reports differ";
  EXPECT_LE(refused.Took.count(), 4 * normal.Took.count() + 0.25)
      << "a run with threads took " << normal.Took.count() << " s";

  const TimedRun removing = RunAsUser(Joined(Joined(refusingThreads, {binary.string()}), args));
  EXPECT_EQ(removing.Result.Status, 0) << StatusText(removing.Result.Status);
  EXPECT_TRUE(removing.Result.Out == WithoutTestModeTails(normal.Result.Out))
      << "the removal report differs from the test run's";
  EXPECT_EQ(CountFiles(start), 0);
}

}  // namespace
}  // namespace oldsweep::e2e
