// The command line: its checks and the usage screen, the days reader, the switches.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "setup_error.h"
#include "table_case.h"
#include "temp_tree.h"
#include "tool_runner.h"

namespace oldsweep::e2e {
namespace {

constexpr std::string_view kCountMessage = "Parameters not ok !";
constexpr std::string_view kDaysMessage = "Parameter 'days' not ok !";
const std::string kRoot = "{root}";

// Argument lists name the test's tree as {root}.
std::vector<std::string> WithRoot(const std::vector<std::string>& args, const TempTree& tree) {
  std::vector<std::string> expanded;
  for (std::string arg : args) {
    if (const size_t at = arg.find(kRoot); at != std::string::npos) {
      arg.replace(at, kRoot.size(), ToolPath(tree.Root()));
    }
    expanded.push_back(arg);
  }
  return expanded;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

std::vector<std::string> UsageScreen(std::string_view message, const std::string& banner) {
  const std::string indent7(7, ' '), indent10(10, ' '), indent41(41, ' ');
  return {
      std::string(message),
      "",
      "",
      banner,
      "",
      "This program deletes files that are older then a given number of days",
      "No checks are made on validity of parameters. You're on your own there...",
      "",
      "Usage: OLDSWEEP <path> <filespec> <days> [/s] [/q] [/nodel]",
      indent7 + "days > 0",
      indent7 + "/s     = include subdirs",
      indent7 + "/q     = no screen output",
      indent7 + "/nodel = do not delete any files",
      "",
      "Examples: OLDSWEEP I:\\TEMP *.BAK 30      Delete all *.bak files older then 30",
      indent41 + "days in folder TEMP on drive I:",
      indent10 + "OLDSWEEP . QUV*.DMP 7          Delete all QUV*.dmp files older then",
      indent41 + "7 days in the current directory.",
      indent10 + "OLDSWEEP F:\\DATA *.OLD 10 /S   Delete all *.old files older then 10",
      indent41 + "days starting in folder DATA on",
      indent41 + "drive F: and also in all underlying",
      indent41 + "folders.",
      "",
  };
}

// The banner's wording is free but for the tool's name, the year of today's date (right-aligned
// in four places) and the makers, in that order.
void ExpectBanner(const std::string& banner, int year) {
  char yearField[16];
  std::snprintf(yearField, sizeof yearField, "%4d", year);
  const size_t name = banner.find("OLDSWEEP");
  const size_t yearAt = banner.rfind(yearField);
  const size_t makers = banner.find("the oldsweep authors");
  ASSERT_NE(name, std::string::npos) << banner;
  ASSERT_NE(yearAt, std::string::npos) << banner;
  ASSERT_NE(makers, std::string::npos) << banner;
  EXPECT_LT(name, yearAt) << banner;
  EXPECT_LT(yearAt, makers) << banner;
}

void ExpectUsage(const RunResult& result, std::string_view message) {
  EXPECT_EQ(result.Status, 1);
  const std::vector<std::string> lines = Lines(result.Out);
  ASSERT_EQ(lines.size(), 23u) << result.Out;
  ExpectBanner(lines[3], kToday.Year);
  EXPECT_EQ(result.Out, Joined(UsageScreen(message, lines[3])));
}

// A usage run must not touch the tree its arguments name.
class RejectedRun {
 public:
  RejectedRun() : old_(tree_.File("old.log", DaysAgo(100))) {}
  ~RejectedRun() { EXPECT_TRUE(Exists(old_)) << "a rejected command line removed a file"; }
  RunResult Run(const std::vector<std::string>& args) { return RunTool(WithRoot(args, tree_)); }

 private:
  TempTree tree_;
  fs::path old_;
};

struct RejectedCase {
  const char* Label;
  std::vector<std::string> Args;
  std::string_view Message;
};

class RejectedCommandLine : public testing::TestWithParam<RejectedCase> {};

TEST_P(RejectedCommandLine, ShowsMessageAndUsageScreen) {
  RejectedRun run;
  ExpectUsage(run.Run(GetParam().Args), GetParam().Message);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, RejectedCommandLine,
    testing::Values(
        RejectedCase{"NoArguments", {}, kCountMessage},
        RejectedCase{"OnlyQuietSwitch", {"/q"}, kCountMessage},
        RejectedCase{"TwoArguments", {kRoot, "*.log"}, kCountMessage},
        RejectedCase{
            "SevenArguments", {kRoot, "*.log", "30", "/s", "/q", "/nodel", "/x"}, kCountMessage},
        RejectedCase{"FourthNotASwitch", {kRoot, "*.log", "30", "q"}, kCountMessage},
        RejectedCase{"SixthNotASwitch", {kRoot, "*.log", "30", "/s", "/q", "nodel"}, kCountMessage},
        RejectedCase{"SwitchFormCheckedBeforeDays", {kRoot, "*.log", "abc", "q"}, kCountMessage},
        RejectedCase{"CountCheckedBeforeDays",
                     {kRoot, "*.log", "abc", "/s", "/q", "/nodel", "/x"},
                     kCountMessage},
        RejectedCase{"BadDaysWithQuietSwitch", {kRoot, "*.log", "abc", "/q"}, kDaysMessage}),
    LabelOf<RejectedCase>);

TEST(UsageScreen, BannerYearComesFromTheClock) {
  for (const int year : {2031, 2099}) {
    const RunResult result = RunTool({}, {.Now = {year, 6, 1, 12, 0, 0}});
    const std::vector<std::string> lines = Lines(result.Out);
    ASSERT_EQ(lines.size(), 23u) << result.Out;
    ExpectBanner(lines[3], year);
  }
}

struct BadDaysCase {
  const char* Label;
  std::string Days;
};

class BadDays : public testing::TestWithParam<BadDaysCase> {};

TEST_P(BadDays, ShowsDaysMessage) {
  RejectedRun run;
  ExpectUsage(run.Run({kRoot, "*.log", GetParam().Days}), kDaysMessage);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, BadDays,
    testing::Values(
        BadDaysCase{"Letters", "abc"}, BadDaysCase{"TrailingUnit", "10days"},
        BadDaysCase{"Exponent", "1e3"}, BadDaysCase{"LonePlus", "+"}, BadDaysCase{"LoneMinus", "-"},
        BadDaysCase{"LoneDollar", "$"}, BadDaysCase{"LoneX", "x"}, BadDaysCase{"LoneZeroX", "0x"},
        BadDaysCase{"TrailingBlank", "30 "}, BadDaysCase{"BlanksOnly", "   "},
        BadDaysCase{"LeadingTab", "\t30"}, BadDaysCase{"InnerBlank", "3 0"},
        BadDaysCase{"AboveRange", "2147483648"}, BadDaysCase{"BelowRange", "-2147483649"},
        BadDaysCase{"HexWiderThan32Bits", "$100000000"}, BadDaysCase{"MinusBeforeDollar", "-$1E"},
        BadDaysCase{"PlusBeforeX", "+x1E"}, BadDaysCase{"BadHexDigit", "$1G"}),
    LabelOf<BadDaysCase>);

struct GoodDaysCase {
  const char* Label;
  std::string Days;
  int32_t Value;
};

class GoodDays : public testing::TestWithParam<GoodDaysCase> {};

// The value read shows in which files qualify: each file's age in days is in its name.
TEST_P(GoodDays, ReadsTheValue) {
  TempTree tree;
  std::vector<std::string> expected;
  for (const int age : {-6, -5, -4, -1, 0, 1, 6, 7, 8, 29, 30, 31}) {
    const fs::path file = tree.File("age" + std::to_string(age) + ".log", DaysAgo(age));
    if (age >= GetParam().Value) expected.push_back(TestModeLine(ToolPath(file)));
  }
  const RunResult result = RunTool({ToolPath(tree.Root()), "*.log", GetParam().Days, "/nodel"});
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(SortedLines(result.Out), Sorted(expected));
}

INSTANTIATE_TEST_SUITE_P(
    E2e, GoodDays,
    testing::Values(GoodDaysCase{"Decimal", "30", 30}, GoodDaysCase{"LeadingZero", "030", 30},
                    GoodDaysCase{"LeadingBlanks", "  30", 30}, GoodDaysCase{"Plus", "+7", 7},
                    GoodDaysCase{"Minus", "-5", -5}, GoodDaysCase{"Zero", "0", 0},
                    GoodDaysCase{"Dollar", "$1E", 30}, GoodDaysCase{"LowerX", "x1e", 30},
                    GoodDaysCase{"UpperX", "X1E", 30}, GoodDaysCase{"ZeroUpperX", "0X1E", 30},
                    GoodDaysCase{"ZeroLowerX", "0x7", 7},
                    GoodDaysCase{"BlankThenDollar", " $1E", 30},
                    GoodDaysCase{"AllBitsSet", "$FFFFFFFF", -1},
                    GoodDaysCase{"HexSignBitOnly", "$80000000", INT32_MIN},
                    GoodDaysCase{"Largest", "2147483647", INT32_MAX},
                    GoodDaysCase{"Smallest", "-2147483648", INT32_MIN}),
    LabelOf<GoodDaysCase>);

struct SwitchCase {
  const char* Label;
  std::vector<std::string> Switches;
  bool Recurse;
  bool Quiet;
  bool TestMode;
};

class Switches : public testing::TestWithParam<SwitchCase> {};

TEST_P(Switches, ActInAnyCase) {
  const SwitchCase& c = GetParam();
  TempTree tree;
  const fs::path top = tree.File("old.log", DaysAgo(100));
  const fs::path below = tree.File("sub/old.log", DaysAgo(100));
  std::vector<std::string> args{ToolPath(tree.Root()), "*.log", "30"};
  args.insert(args.end(), c.Switches.begin(), c.Switches.end());

  const RunResult result = RunTool(args);

  std::vector<std::string> expected;
  if (c.Quiet && c.TestMode) expected.emplace_back(kDuhLine);
  for (const fs::path& file : {top, below}) {
    const bool considered = file == top || c.Recurse;
    if (considered && !c.Quiet) {
      expected.push_back(c.TestMode ? TestModeLine(ToolPath(file)) : DeletedLine(ToolPath(file)));
    }
    EXPECT_EQ(Exists(file), !considered || c.TestMode) << file;
  }
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(SortedLines(result.Out), Sorted(expected));
}

INSTANTIATE_TEST_SUITE_P(
    E2e, Switches,
    testing::Values(SwitchCase{"None", {}, false, false, false},
                    SwitchCase{"LowerS", {"/s"}, true, false, false},
                    SwitchCase{"UpperS", {"/S"}, true, false, false},
                    SwitchCase{"UpperQ", {"/Q"}, false, true, false},
                    SwitchCase{"UpperNodel", {"/NODEL"}, false, false, true},
                    SwitchCase{"MixedNoDel", {"/NoDel"}, false, false, true},
                    SwitchCase{"UnknownIgnored", {"/x"}, false, false, false},
                    SwitchCase{"QuietRecursive", {"/q", "/S"}, true, true, false},
                    SwitchCase{"QuietTestModeIsDuhMode", {"/S", "/q", "/NODEL"}, true, true, true},
                    SwitchCase{"TwiceAndUnknown", {"/s", "/nodel", "/S"}, true, false, true}),
    LabelOf<SwitchCase>);

struct SwitchPositionCase {
  const char* Label;
  std::vector<std::string> Args;
  bool DuhMode;
};

class SwitchInAnyPosition : public testing::TestWithParam<SwitchPositionCase> {};

// "/q" and "/nodel" as path or pattern (which then names no folder or matches nothing) show
// through the DUH-mode line whether they were looked up.
TEST_P(SwitchInAnyPosition, CountsOnlyWithFourArguments) {
  TempTree tree;
  const fs::path old = tree.File("old.log", DaysAgo(100));
  const RunResult result = RunTool(WithRoot(GetParam().Args, tree));
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(result.Out, GetParam().DuhMode ? std::string(kDuhLine) + "\r\n" : "");
  EXPECT_TRUE(Exists(old));
}

INSTANTIATE_TEST_SUITE_P(
    E2e, SwitchInAnyPosition,
    testing::Values(
        SwitchPositionCase{"ThreeArgumentsLookNothingUp", {"/nodel", "/q", "30"}, false},
        SwitchPositionCase{"PathAndPatternWithFourArguments", {"/nodel", "/q", "30", "/x"}, true},
        SwitchPositionCase{"PatternAndFourthInAnyCase", {kRoot, "/NoDel", "30", "/Q"}, true}),
    LabelOf<SwitchPositionCase>);

// Linux moves a folder's access time on when its listing is read, by the Linux build or by Wine
// (relatime: when the old one is more than a day back), so a walk into a folder shows even when
// nothing in it matches.
bool ListingMovesAccessTime(const TempTree& tree) {
  const fs::path probe = tree.Folder("probe");
  SetWriteTime(probe, DaysAgo(1000));
  ReadListing(probe);
  struct stat info;
  RequireCall(stat(probe.c_str(), &info) == 0, "stat " + probe.string());
  return info.st_atime != DaysAgo(1000);
}

bool WasListed(const fs::path& folder, time_t before) {
  struct stat info;
  RequireCall(stat(folder.c_str(), &info) == 0, "stat " + folder.string());
  return info.st_atime != before;
}

struct RecursePositionCase {
  const char* Label;
  std::vector<std::string> AfterPath;
  bool Recurses;
};

class RecurseSwitchAsPattern : public testing::TestWithParam<RecursePositionCase> {};

TEST_P(RecurseSwitchAsPattern, RecursesOnlyWithFourArguments) {
  TempTree tree;
  if (!ListingMovesAccessTime(tree)) GTEST_SKIP() << "listing a folder keeps its access time here";
  const fs::path old = tree.File("work/sub/old.log", DaysAgo(100));
  const fs::path sub = old.parent_path();
  SetWriteTime(sub, DaysAgo(1000));

  std::vector<std::string> args{ToolPath(sub.parent_path())};
  args.insert(args.end(), GetParam().AfterPath.begin(), GetParam().AfterPath.end());
  const RunResult result = RunTool(args);

  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(result.Out, "");
  EXPECT_EQ(WasListed(sub, DaysAgo(1000)), GetParam().Recurses);
  EXPECT_TRUE(Exists(old));
}

INSTANTIATE_TEST_SUITE_P(
    E2e, RecurseSwitchAsPattern,
    testing::Values(RecursePositionCase{"ThreeArguments", {"/s", "30"}, false},
                    RecursePositionCase{"FourArguments", {"/s", "30", "/x"}, true},
                    RecursePositionCase{"FourArgumentsUpperCase", {"/S", "30", "/X"}, true}),
    LabelOf<RecursePositionCase>);

struct EmptyArgumentCase {
  const char* Label;
  std::vector<std::string> Args;
  bool TestMode;
};

class EmptyArgument : public testing::TestWithParam<EmptyArgumentCase> {};

TEST_P(EmptyArgument, IsSkippedAndNotCounted) {
  SKIP_UNLESS_NATIVE_LINUX("only a ready-made argv can hold an empty argument");
  TempTree tree;
  const fs::path old = tree.File("old.log", DaysAgo(100));
  const RunResult result = RunTool(WithRoot(GetParam().Args, tree));
  const std::string path = ToolPath(old);
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(Lines(result.Out),
            std::vector{GetParam().TestMode ? TestModeLine(path) : DeletedLine(path)});
  EXPECT_EQ(Exists(old), GetParam().TestMode);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, EmptyArgument,
    testing::Values(EmptyArgumentCase{"BeforeDays", {kRoot, "*.log", "", "30"}, false},
                    EmptyArgumentCase{"FirstAndLast", {"", kRoot, "*.log", "30", ""}, false},
                    EmptyArgumentCase{"BeforeSwitch", {kRoot, "*.log", "30", "", "/nodel"}, true},
                    EmptyArgumentCase{"NotCountedTowardsSix",
                                      {kRoot, "*.log", "30", "/x", "", "/nodel", "/x"},
                                      true}),
    LabelOf<EmptyArgumentCase>);

}  // namespace
}  // namespace oldsweep::e2e
