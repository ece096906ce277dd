// The age rule: whole local calendar days, and the range of dates a file may carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "table_case.h"
#include "temp_tree.h"
#include "tool_runner.h"

namespace oldsweep::e2e {
namespace {

struct AgeCase {
  const char* Label;
  const char* Zone;
  LocalTime Now;
  LocalTime Written;
  int Age;  // in local calendar days
};

class Age : public testing::TestWithParam<AgeCase> {};

// A file of age N qualifies with days N and not with N + 1.
TEST_P(Age, CountsLocalCalendarDays) {
  const AgeCase& c = GetParam();
  TempTree tree;
  const fs::path file = tree.File("f.log", MomentOf(c.Written, c.Zone));
  const RunOptions options{.Now = c.Now, .Zone = c.Zone};
  const std::string start = ToolPath(tree.Root());

  const RunResult tooYoung = RunTool({start, "*.log", std::to_string(c.Age + 1)}, options);
  EXPECT_EQ(tooYoung.Status, 0) << tooYoung.Err;
  EXPECT_EQ(tooYoung.Out, "");
  ASSERT_TRUE(Exists(file)) << "removed with days " << c.Age + 1;

  const RunResult oldEnough = RunTool({start, "*.log", std::to_string(c.Age)}, options);
  EXPECT_EQ(oldEnough.Status, 0) << oldEnough.Err;
  EXPECT_EQ(Lines(oldEnough.Out), std::vector{DeletedLine(ToolPath(file))});
  EXPECT_FALSE(Exists(file)) << "kept with days " << c.Age;
}

INSTANTIATE_TEST_SUITE_P(
    E2e, Age,
    testing::Values(
        AgeCase{"WrittenLateYesterdaySeenAfterMidnight",
                "UTC",
                {2026, 3, 30, 0, 1, 0},
                {2026, 3, 29, 23, 59, 0},
                1},
        AgeCase{"WrittenAfterMidnightSeenLateToday",
                "UTC",
                {2026, 3, 30, 23, 59, 0},
                {2026, 3, 30, 0, 1, 0},
                0},
        AgeCase{"ThirtyDaysBackLaterInTheDay", "UTC", kToday, {2026, 2, 28, 23, 59, 0}, 30},
        AgeCase{"TwentyNineDaysBackEarlierInTheDay", "UTC", kToday, {2026, 3, 1, 0, 0, 0}, 29},
        AgeCase{"LaterToday", "UTC", kToday, {2026, 3, 30, 23, 59, 0}, 0},
        AgeCase{"TwoDaysAhead", "UTC", kToday, {2026, 4, 1, 23, 59, 0}, -2},
        AgeCase{"LocalMidnightAheadOfUtc",
                "Europe/Berlin",
                {2026, 3, 30, 0, 30, 0},
                {2026, 3, 29, 23, 0, 0},
                1},
        AgeCase{"WinterEveningSeenInSummer",
                "Europe/Berlin",
                {2026, 7, 15, 12, 0, 0},
                {2026, 1, 15, 23, 30, 0},
                181},
        AgeCase{"SummerNightSeenInWinter",
                "Europe/Berlin",
                {2026, 12, 15, 12, 0, 0},
                {2026, 7, 15, 0, 30, 0},
                153}),
    LabelOf<AgeCase>);

class DateRange : public testing::TestWithParam<const char*> {};

// Local dates before 1980 or after 2107 are out of reach whatever the days; the last moments
// inside the range are not.
TEST_P(DateRange, FilesOutsideAreNeverTouched) {
  const std::string zone = GetParam();
  TempTree tree;
  const fs::path before = tree.File("before.log", MomentOf({1979, 12, 31, 23, 59, 59}, zone));
  const fs::path first = tree.File("first.log", MomentOf({1980, 1, 1, 0, 0, 0}, zone));
  const fs::path last = tree.File("last.log", MomentOf({2107, 12, 31, 23, 59, 59}, zone));
  const fs::path after = tree.File("after.log", MomentOf({2108, 1, 1, 0, 0, 0}, zone));
  const RunOptions options{.Zone = zone};
  const std::string start = ToolPath(tree.Root());

  const RunResult dayZero = RunTool({start, "*.log", "0"}, options);
  EXPECT_EQ(dayZero.Status, 0);
  EXPECT_EQ(Lines(dayZero.Out), std::vector{DeletedLine(ToolPath(first))});

  const RunResult farFuture = RunTool({start, "*.log", "-2147483648"}, options);
  EXPECT_EQ(farFuture.Status, 0);
  EXPECT_EQ(Lines(farFuture.Out), std::vector{DeletedLine(ToolPath(last))});

  EXPECT_TRUE(Exists(before));
  EXPECT_TRUE(Exists(after));
  EXPECT_FALSE(Exists(first));
  EXPECT_FALSE(Exists(last));
}

INSTANTIATE_TEST_SUITE_P(E2e, DateRange, testing::Values("UTC", "Europe/Berlin"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param == std::string("UTC") ? "Utc" : "Berlin");
                         });

}  // namespace
}  // namespace oldsweep::e2e
