// What the run says and how it ends: many lines, a failing output, a refused removal.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "setup_error.h"
#include "table_case.h"
#include "temp_tree.h"
#include "tool_runner.h"

namespace oldsweep::e2e {
namespace {

constexpr int kManyFiles = 3000;

std::vector<fs::path> ManyOldFiles(const TempTree& tree) {
  std::vector<fs::path> files;
  for (int i = 0; i < kManyFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.log", i);
    files.push_back(tree.File(name, DaysAgo(100)));
  }
  return files;
}

int CountExisting(const std::vector<fs::path>& files) {
  int count = 0;
  for (const fs::path& file : files) count += Exists(file) ? 1 : 0;
  return count;
}

// More files than one listing read returns and more report lines than the tool holds back at
// once: each file still gets exactly one line, whether it is removed or kept.
class ManyFiles : public testing::TestWithParam<bool> {};

TEST_P(ManyFiles, EachReportedOnce) {
  const bool testMode = GetParam();
  TempTree tree;
  const std::vector<fs::path> files = ManyOldFiles(tree);
  std::vector<std::string> args{ToolPath(tree.Root()), "*.log", "30"};
  if (testMode) args.emplace_back("/nodel");
  const RunResult result = RunTool(args);
  std::vector<std::string> expected;
  for (const fs::path& file : files) {
    expected.push_back(testMode ? TestModeLine(ToolPath(file)) : DeletedLine(ToolPath(file)));
  }
  EXPECT_EQ(result.Status, 0);
  EXPECT_GT(result.Out.size(), 64u * 1024u);
  EXPECT_EQ(SortedLines(result.Out), Sorted(expected));
  EXPECT_EQ(CountExisting(files), testMode ? kManyFiles : 0);
}

INSTANTIATE_TEST_SUITE_P(E2e, ManyFiles, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "TestMode" : "Removing");
                         });

struct FullOutputCase {
  const char* Label;
  std::vector<std::string> Switches;
  int MostRemoved;
};

class FullOutput : public testing::TestWithParam<FullOutputCase> {};

// Pending lines go out before each removal, so a failing output stops the run with at most the
// one file removed whose line could not be written.
TEST_P(FullOutput, StopsTheRunWithStatusOne) {
  TempTree tree;
  const std::vector<fs::path> files = ManyOldFiles(tree);
  std::vector<std::string> args{ToolPath(tree.Root()), "*.log", "30"};
  args.insert(args.end(), GetParam().Switches.begin(), GetParam().Switches.end());
  const RunResult result = RunTool(args, {.OutputToFullDevice = true});
  EXPECT_EQ(result.Status, 1);
  EXPECT_GE(CountExisting(files), kManyFiles - GetParam().MostRemoved);
}

INSTANTIATE_TEST_SUITE_P(E2e, FullOutput,
                         testing::Values(FullOutputCase{"Removing", {}, 1},
                                         FullOutputCase{"TestMode", {"/nodel"}, 0}),
                         LabelOf<FullOutputCase>);

// A removal is refused where the running user may not write the folder. As root that takes
// running the tool as another user.
std::optional<std::string> WhyNoUnprivilegedRun() {
  if (!Tool().IsNativeLinux()) return "native Linux only: runs as another user";
  if (geteuid() == 0 && getpwnam("nobody") == nullptr) return "no user 'nobody' to run as";
  try {
    const RunResult probe = Tool().Run({}, {.Unprivileged = true});
    if (probe.Status != 1) {
      return "oldsweep did not run as an unprivileged user (status " +
             std::to_string(probe.Status) + ")";
    }
  } catch (const SetupError& error) {
    return error.what();
  }
  return std::nullopt;
}

class RefusedRemoval : public testing::TestWithParam<bool> {};

TEST_P(RefusedRemoval, IsReportedAndTheWalkGoesOn) {
  if (const std::optional<std::string> why = WhyNoUnprivilegedRun()) GTEST_SKIP() << *why;
  const bool quiet = GetParam();
  TempTree tree;
  const fs::path kept = tree.File("start/locked/kept.log", DaysAgo(100));
  const fs::path removed = tree.File("start/free.log", DaysAgo(100));
  RequireCall(chmod(tree.Root().c_str(), 0755) == 0 &&
                  chmod(removed.parent_path().c_str(), 0777) == 0 &&
                  chmod(kept.parent_path().c_str(), 0555) == 0,
              "set folder rights");
  std::vector<std::string> args{ToolPath(removed.parent_path()), "*.log", "30", "/s"};
  if (quiet) args.emplace_back("/q");

  const RunResult result = RunTool(args, {.Unprivileged = true});

  std::vector<std::string> expected;
  if (!quiet) expected = {RefusedLine(ToolPath(kept)), DeletedLine(ToolPath(removed))};
  EXPECT_EQ(result.Status, 2);
  EXPECT_EQ(SortedLines(result.Out), Sorted(expected));
  EXPECT_TRUE(Exists(kept));
  EXPECT_FALSE(Exists(removed));
}

INSTANTIATE_TEST_SUITE_P(E2e, RefusedRemoval, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Quiet" : "Reporting");
                         });

class ReadOnlyFile : public testing::TestWithParam<bool> {};

// Linux leaves a removal to the folder's rights, so a read-only file goes; Windows refuses it,
// and the walk goes on. Either way the file is a candidate like any other.
TEST_P(ReadOnlyFile, GoesWhereTheHostAllowsIt) {
  const bool quiet = GetParam();
  TempTree tree;
  const fs::path readOnly = tree.File("read-only.log", DaysAgo(100));
  const fs::path writable = tree.File("sub/writable.log", DaysAgo(100));
  RequireCall(chmod(readOnly.c_str(), 0444) == 0, "make " + readOnly.string() + " read-only");
  std::vector<std::string> args{ToolPath(tree.Root()), "*.log", "30", "/s"};
  if (quiet) args.emplace_back("/q");

  const RunResult result = RunTool(args);

  const bool refused = Tool().RefusesReadOnlyFiles();
  std::vector<std::string> expected;
  if (!quiet) {
    expected = {refused ? RefusedLine(ToolPath(readOnly)) : DeletedLine(ToolPath(readOnly)),
                DeletedLine(ToolPath(writable))};
  }
  EXPECT_EQ(result.Status, refused ? 2 : 0);
  EXPECT_EQ(SortedLines(result.Out), Sorted(expected));
  EXPECT_EQ(Exists(readOnly), refused);
  EXPECT_FALSE(Exists(writable));
}

INSTANTIATE_TEST_SUITE_P(E2e, ReadOnlyFile, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Quiet" : "Reporting");
                         });

}  // namespace
}  // namespace oldsweep::e2e
