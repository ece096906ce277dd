// Runs the system holds back: standard output failing deep in a tree, memory running out, no
// thread to be had. Each must end as the tool says it ends, never with a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "setup_error.h"
#include "spawn.h"
#include "temp_tree.h"
#include "tool_runner.h"
#include "unix_fixture.h"

namespace oldsweep::e2e {
namespace {

constexpr int kOld = 100;
const std::string kDays = "30";
constexpr std::string_view kTestModeTail = "  ** TESTMODE - nothing deleted **";

// Runs started here see the real clock, so their files are dated from it.
time_t RealDaysAgo(int days) {
  return time(nullptr) - static_cast<time_t>(days) * 24 * 60 * 60;
}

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
             .Environment = {"TZ=UTC", "LD_PRELOAD=" OLDSWEEP_FAILING_WRITE_LIBRARY,
                             "OLDSWEEP_E2E_WRITE_FAILS_AFTER=" + std::to_string(failsAfter)}});

  EXPECT_EQ(failed.Status, 1) << StatusText(failed.Status);
  EXPECT_EQ(failed.Err, "");
  EXPECT_FALSE(failed.TimedOut);
  EXPECT_EQ(failed.Out, report.substr(0, failsAfter));
}

}  // namespace
}  // namespace oldsweep::e2e
