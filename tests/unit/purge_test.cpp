/*
 * Exercises the walk that removes old matching files, and the date arithmetic behind it, against a
 * fake host. A walk test first describes folders and faults on the host and adjusts the settings,
 * then calls Run, and last compares the returned lines, the outcome and the host's own records of
 * what was listed, removed and flushed. The expected values are mostly ordered lists, so they pin
 * down the sequence of the walk as well as its result. The age rule and the day count are called
 * directly, without a host.
 */
#include <gtest/gtest.h>

#include "purge/purge.h"
#include "tests/unit/fake_run.h"

namespace oldsweep {
namespace {

using testing::FakeHost;
using testing::kToday;
using testing::Lines;
using testing::New;
using testing::Old;
using testing::Outcome;
using testing::RunOn;
using testing::StartSettings;
using testing::Sub;

// GoogleTest builds a new fixture for each test, so nothing carries over between tests. Within one
// test the host and settings do persist from one Run to the next, so a test that loops has to
// reset them itself.
class SweepTest : public ::testing::Test {
 protected:
  // Runs the walk the way the driver does and gives the lines that reached the output.
  Lines Run(bool recurse = true, std::optional<size_t> laterFoldersBudget = std::nullopt) {
    // The whole outcome is kept, not just its lines, so that a test can look at RemovalRefused or
    // OutputFailed after Run returns.
    outcome = RunOn(host, settings, {.Recurse = recurse, .LaterFoldersBudget = laterFoldersBudget});
    return outcome.Output;
  }

  FakeHost host;
  RunSettings settings = StartSettings();
  Outcome outcome;
};

// The sub-folders after the first plain entry come after the folder's files, whether their names
// were remembered or, past the budget for them, read from the listing again.
TEST_F(SweepTest, FilePassRunsWhereTheListingFirstYieldsAPlainEntry) {
  // The size of a string object plus one character, matched to the one-letter folder names below.
  // After x.log the start folder still has Z and M to come, so the budgets go from ample, through
  // room for two such names and for one, down to none.
  const size_t oneName = sizeof(std::string) + 1;
  for (const size_t budget : {size_t{64 * 1024}, 2 * oneName, oneName, size_t{0}}) {
    SCOPED_TRACE(::testing::Message() << "budget " << budget);
    // Without a new host, the folders listed under the previous budget would still be in the
    // records compared below.
    host = FakeHost();
    host.AddFolder("start/", {Sub("A"), Old("x.log"), Sub("Z"), Old("y.log"), Sub("M")});
    host.AddFolder("start/A/", {Old("a.log")});
    host.AddFolder("start/Z/", {Old("z.log"), Sub("Q"), New("n.log")});
    host.AddFolder("start/Z/Q/", {Old("q.log")});
    host.AddFolder("start/M/", {Old("m.log")});
    // A stands before x.log, the first plain entry, so it is walked at once. The file pass then
    // takes x.log and y.log together, and only afterwards come Z and M. The same happens inside Z,
    // where z.log goes before Q.
    EXPECT_EQ(Run(true, budget),
              (Lines{"File start/A/a.log deleted", "File start/x.log deleted",
                     "File start/y.log deleted", "File start/Z/z.log deleted",
                     "File start/Z/Q/q.log deleted", "File start/M/m.log deleted"}));
    // The same list is expected at every budget, so reading a listing again must not show up as a
    // second visit.
    EXPECT_EQ(host.FoldersListed,
              (Lines{"start/", "start/A/", "start/Z/", "start/Z/Q/", "start/M/"}));
  }
}

TEST_F(SweepTest, WithoutRecurseOnlyTheStartFolderIsListed) {
  host.AddFolder("start/", {Sub("A"), Old("x.log")});
  host.AddFolder("start/A/", {Old("a.log")});
  EXPECT_EQ(Run(false), (Lines{"File start/x.log deleted"}));
  EXPECT_EQ(host.FoldersListed, (Lines{"start/"}));
}

TEST_F(SweepTest, ANonMatchingFirstEntryStillStartsThePass) {
  // The first plain entry, readme.txt, matches nothing, yet b.log and c.LOG must still be
  // considered. The second of them also shows that case is ignored.
  host.AddFolder("start/", {Old("readme.txt"), Old("b.log"), Old("c.LOG")});
  EXPECT_EQ(Run(), (Lines{"File start/b.log deleted", "File start/c.LOG deleted"}));
}

TEST_F(SweepTest, FoldersWithoutMatchesWriteNothing) {
  host.AddFolder("start/", {Sub("only-folders"), Old("readme.txt")});
  host.AddFolder("start/only-folders/", {Sub("empty")});
  host.AddFolder("start/only-folders/empty/", {});
  EXPECT_EQ(Run(), Lines{});
  EXPECT_EQ(host.FoldersListed,
            (Lines{"start/", "start/only-folders/", "start/only-folders/empty/"}));
}

TEST_F(SweepTest, EveryFileOfANestedTreeIsConsideredOnce) {
  host.AddFolder("start/", {Old("1.log"), Sub("A"), Old("2.log"), New("3.log"), Old("4.log")});
  host.AddFolder("start/A/", {Sub("B"), Old("a.log")});
  host.AddFolder("start/A/B/", {Old("b.log"), Old("c.log")});
  // The first entry, 1.log, starts the file pass, so 2.log and 4.log go before A is entered. In A
  // the sub-folder B is listed ahead of a.log, so its files go first.
  EXPECT_EQ(Run(), (Lines{"File start/1.log deleted", "File start/2.log deleted",
                          "File start/4.log deleted", "File start/A/B/b.log deleted",
                          "File start/A/B/c.log deleted", "File start/A/a.log deleted"}));
  EXPECT_EQ(host.Removed.size(), 6u);
}

TEST_F(SweepTest, DotEntriesAreNeverWalkedButDotNamesAre) {
  // Following "." or ".." would walk the same folder again or climb out of the tree, while
  // ".cache" is an ordinary folder whose name happens to start with a dot.
  host.AddFolder("start/", {Sub("."), Sub(".."), Sub(".cache"), Old(".x.log")});
  host.AddFolder("start/.cache/", {Sub("."), Sub(".."), Old("c.log")});
  EXPECT_EQ(Run(), (Lines{"File start/.cache/c.log deleted", "File start/.x.log deleted"}));
  EXPECT_EQ(host.FoldersListed, (Lines{"start/", "start/.cache/"}));
}

TEST_F(SweepTest, AMissingStartFolderEndsQuietly) {
  EXPECT_EQ(Run(), Lines{});
  // The closing flush is expected even when nothing was listed or written.
  EXPECT_TRUE(host.Events.size() == 1 && host.Events[0] == "flush");
}

TEST_F(SweepTest, AListingThatFailsMidwayEndsOnlyThatFolder) {
  host.AddFolder("start/", {Sub("A"), Sub("B")});
  host.AddFolder("start/A/", {Old("a1.log"), Old("a2.log")});
  host.AddFolder("start/B/", {Old("b.log")});
  // The listing of A breaks off after one entry: a1.log has been dealt with, a2.log is never
  // reached, and the walk goes on to B.
  host.ListingFailsAfter["start/A/"] = 1;
  EXPECT_EQ(Run(), (Lines{"File start/A/a1.log deleted", "File start/B/b.log deleted"}));
}

TEST_F(SweepTest, TodayIsReadAgainForEveryFile) {
  // The run crosses midnight between the two files.
  host.Clock = [](int reads) { return reads == 0 ? CivilDate{2026, 12, 14} : kToday; };
  settings.Days = 1;
  host.AddFolder("start/", {{"a.log", false, CivilDate{2026, 12, 14}},
                            {"b.log", false, CivilDate{2026, 12, 14}}});
  EXPECT_EQ(Run(), (Lines{"File start/b.log deleted"}));
}

TEST_F(SweepTest, AFileWithoutAnExpressibleDateIsNeverTouched) {
  // So far below zero that any dated file here qualifies, which leaves the missing date as the
  // only reason to keep undated.log.
  settings.Days = -100000;
  host.AddFolder("start/", {{"undated.log", false, std::nullopt}, Old("dated.log")});
  EXPECT_EQ(Run(), (Lines{"File start/dated.log deleted"}));
  EXPECT_EQ(host.Removed, (Lines{"start/dated.log"}));
}

TEST_F(SweepTest, ARefusedRemovalIsReportedAndTheWalkGoesOn) {
  host.AddFolder("start/", {Old("a.log"), Old("b.log"), Sub("C")});
  host.AddFolder("start/C/", {Old("c.log")});
  host.RefusedRemovals = {"start/b.log"};
  EXPECT_EQ(Run(), (Lines{"File start/a.log deleted", "Could not delete file start/b.log",
                          "File start/C/c.log deleted"}));
  EXPECT_TRUE(outcome.RemovalRefused);
  EXPECT_EQ(host.Removed, (Lines{"start/a.log", "start/C/c.log"}));
}

TEST_F(SweepTest, ARefusedRemovalInAQuietRunIsSilentButCounted) {
  settings.Quiet = true;
  host.AddFolder("start/", {Old("a.log")});
  host.RefusedRemovals = {"start/a.log"};
  EXPECT_EQ(Run(), Lines{});
  EXPECT_TRUE(outcome.RemovalRefused);
}

TEST_F(SweepTest, FilesGoneOnTheWayGetNoLine) {
  host.AddFolder("start/", {Old("a.log"), Old("b.log"), Old("c.log")});
  // The two files vanish at different moments: a.log before the existence test, so no removal is
  // even tried, and b.log between that test and the removal. Neither counts as a refusal.
  host.GoneBeforeExistenceTest = {"start/a.log"};
  host.GoneBeforeRemoval = {"start/b.log"};
  EXPECT_EQ(Run(), (Lines{"File start/c.log deleted"}));
  EXPECT_FALSE(outcome.RemovalRefused);
  EXPECT_EQ(std::count(host.Events.begin(), host.Events.end(), "remove start/a.log"), 0);
}

// A run killed between two removals has written the line of every file it removed.
TEST_F(SweepTest, EachRemovalsLineLeavesRightAfterIt) {
  host.AddFolder("start/", {Old("a.log"), Old("b.log"), Old("c.log")});
  host.RefusedRemovals = {"start/b.log"};
  Run();
  // Each line is expected after a flush and before the next removal, for the refused file too. The
  // last flush closes the run and brings no line.
  EXPECT_EQ(host.Events,
            (Lines{"remove start/a.log", "flush", "File start/a.log deleted", "remove start/b.log",
                   "flush", "Could not delete file start/b.log", "remove start/c.log", "flush",
                   "File start/c.log deleted", "flush"}));
}

TEST_F(SweepTest, AFailingOutputStopsTheRunBeforeAnotherFileGoes) {
  host.AddFolder("start/", {Old("a.log"), Old("b.log"), Old("c.log")});
  // The very first line fails. By then a.log is already gone, because the removal comes before its
  // line, but b.log and c.log must remain.
  host.OutputFailsAtLine = 0;
  Run();
  EXPECT_TRUE(outcome.OutputFailed);
  EXPECT_EQ(host.Removed, (Lines{"start/a.log"}));
}

struct ModeCase {
  bool DeleteFiles;
  bool Quiet;
  Lines Output;
  bool Removes;
};

TEST_F(SweepTest, TestAndQuietModesSkipOnlyTheRemovalAndTheLine) {
  // The two switches are independent: Quiet drops the line but not the removal, and a cleared
  // DeleteFiles drops the removal but keeps a line, marked as a test.
  const ModeCase cases[] = {
      {true, false, {"File start/a.log deleted"}, true},
      {false, false, {"File start/a.log deleted  ** TESTMODE - nothing deleted **"}, false},
      {true, true, {}, true},
      {false, true, {}, false},
  };
  for (const ModeCase& mode : cases) {
    SCOPED_TRACE(::testing::Message() << "delete " << mode.DeleteFiles << " quiet " << mode.Quiet);
    host = FakeHost();
    host.AddFolder("start/", {Old("a.log"), New("b.log")});
    settings.DeleteFiles = mode.DeleteFiles;
    settings.Quiet = mode.Quiet;
    EXPECT_EQ(Run(), mode.Output);
    EXPECT_EQ(host.Removed, mode.Removes ? Lines{"start/a.log"} : Lines{});
    // A test run asks for no more access than looking takes.
    EXPECT_EQ(host.RemovalAccessAsked, mode.Removes ? Lines{"start/a.log"} : Lines{});
  }
}

struct AgeCase {
  CivilDate Written;
  int32_t Days;
  bool Qualifies;
};

TEST(AgeRule, CountsWholeCalendarDaysBackFromToday) {
  // The rows mostly come in pairs on either side of the limit: a file qualifies when today minus
  // its day is at least Days. With today at 2026-12-15, November 15 is 30 days back and passes,
  // November 16 is 29 and does not. Negative limits reach into the future: December 17 has age -2
  // and passes for -2, December 18 has -3 and fails.
  const AgeCase cases[] = {
      {{2026, 11, 15}, 30, true},       {{2026, 11, 16}, 30, false},
      {{2026, 12, 14}, 1, true},        {{2026, 12, 15}, 1, false},
      {{2026, 12, 15}, 0, true},        {{2026, 12, 16}, 0, false},
      {{2026, 12, 17}, -2, true},       {{2026, 12, 18}, -2, false},
      {{1980, 1, 1}, INT32_MAX, false}, {{2107, 12, 31}, INT32_MIN, true},
      {{2025, 12, 15}, 365, true},      {{2025, 12, 16}, 365, false},
  };
  for (const AgeCase& age : cases) {
    SCOPED_TRACE(::testing::Message() << age.Written.Year << "-" << age.Written.Month << "-"
                                      << age.Written.Day << " days " << age.Days);
    EXPECT_EQ(IsOldEnough(DayNumber(age.Written), DayNumber(kToday), age.Days), age.Qualifies);
  }
}

TEST(DayNumber, DifferencesAreCalendarDays) {
  struct Span {
    CivilDate From, To;
    int64_t Days;
  };
  // Only differences are compared, so the day that counts as zero is left open. The February rows
  // cover the leap rule: 2024 and 2000 have a 29th, giving 2 days to March 1, while 2023 and 2100
  // give 1. The last row runs backwards and must come out negative.
  const Span spans[] = {
      {{1970, 1, 1}, {1970, 1, 1}, 0},       {{1970, 1, 1}, {2026, 12, 15}, 20802},
      {{1980, 1, 1}, {2107, 12, 31}, 46750}, {{2024, 2, 28}, {2024, 3, 1}, 2},
      {{2023, 2, 28}, {2023, 3, 1}, 1},      {{2000, 2, 28}, {2000, 3, 1}, 2},
      {{2100, 2, 28}, {2100, 3, 1}, 1},      {{2026, 12, 31}, {2027, 1, 1}, 1},
      {{1970, 1, 1}, {1, 1, 1}, -719162},
  };
  for (const Span& span : spans) {
    EXPECT_EQ(DayNumber(span.To) - DayNumber(span.From), span.Days)
        << span.To.Year << "-" << span.To.Month << "-" << span.To.Day;
  }
}

}  // namespace
}  // namespace oldsweep
