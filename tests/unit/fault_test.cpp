// Faults injected in turn at every step of one run: each must end the way a run without the
// fault, on the tree as the fault leaves it, would have ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "purge/purge.h"
#include "tests/unit/fake_run.h"

namespace oldsweep {
namespace {

using testing::FakeCall;
using testing::FakeEntry;
using testing::FakeHost;
using testing::HostFor;
using testing::IsSubsequence;
using testing::Lines;
using testing::Old;
using testing::Outcome;
using testing::PathReported;
using testing::PathsReported;
using testing::Sorted;
using testing::StartSettings;
using testing::Sub;
using testing::Tree;

// Covers a sub-folder listed first, between files and last but one, one nested in another, an
// empty one, and y.txt, which the default "*.log" passes over. The tests draw their fault points
// from this tree, so an entry added here adds cases to them, and an old .log file must also join
// the list in the reference test.
const Tree kTree = {
    {"start/", {Sub("A"), Old("x.log"), Old("y.txt"), Sub("B"), Old("z.log")}},
    {"start/A/", {Old("a1.log"), Sub("C"), Old("a2.log")}},
    {"start/A/C/", {Old("c.log")}},
    {"start/B/", {Sub("D"), Old("b.log")}},
    {"start/B/D/", {}},
};

// Each fault is injected into the walk alone and into one whose calls on files go to workers.
class FaultAtEveryStep : public ::testing::TestWithParam<bool> {};

// Reads the parameter through the fixture's static GetParam, so it works only while a
// FaultAtEveryStep test is running. The delay of 100 microseconds also makes testing::RunOn pin
// the calls in flight at their most; a delay of 0 leaves them unpinned.
Outcome RunWith(FakeHost& host, const RunSettings& settings) {
  const bool overlapped = FaultAtEveryStep::GetParam();
  host.MostDelay = std::chrono::microseconds(overlapped ? 100 : 0);
  return testing::RunOn(host, settings, {.Overlapped = overlapped});
}

Outcome RunOn(FakeHost& host) {
  return RunWith(host, StartSettings());
}

// Runs on a fresh host without faults in the same mode as the test, so that order and sorting
// match those of the faulty run it is compared with.
Outcome Reference(const RunSettings& settings = StartSettings()) {
  FakeHost host = HostFor(kTree);
  return RunWith(host, settings);
}

Lines Without(Lines lines, const std::string& unwanted) {
  std::erase(lines, unwanted);
  return lines;
}

// Brings a list written in walk order into the order testing::RunOn gives Removed when workers did
// the removing.
Lines SortedIfOverlapped(Lines lines) {
  return FaultAtEveryStep::GetParam() ? Sorted(std::move(lines)) : lines;
}

// Pins the walk's order, on which the prefix checks below rest: A, listed first, is done before
// x.log, while B, listed between files, waits until z.log is removed.
TEST_P(FaultAtEveryStep, ReferenceRunRemovesEveryOldMatchingFile) {
  EXPECT_EQ(Reference().Removed,
            SortedIfOverlapped({"start/A/a1.log", "start/A/a2.log", "start/A/C/c.log",
                                "start/x.log", "start/z.log", "start/B/b.log"}));
}

TEST_P(FaultAtEveryStep, AListingThatFailsEndsAsIfTheFolderHeldNoMore) {
  for (const auto& [folder, entries] : kTree) {
    // The bound is inclusive: the last round fails after every entry was yielded, and the empty
    // start/B/D/ still gets one round.
    for (size_t yielded = 0; yielded <= entries.size(); ++yielded) {
      SCOPED_TRACE(folder + " fails after " + std::to_string(yielded));
      FakeHost faulty = HostFor(kTree);
      faulty.ListingFailsAfter[folder] = yielded;
      Tree truncated = kTree;
      // Folders cut from the listing stay in the tree but are no longer reached: with `yielded` 1,
      // "start/" lists only A, so just a1.log, a2.log and c.log are removed.
      truncated[folder].resize(yielded);
      FakeHost expected = HostFor(truncated);
      const Outcome got = RunOn(faulty), want = RunOn(expected);
      EXPECT_EQ(got.Output, want.Output);
      EXPECT_EQ(got.Removed, want.Removed);
    }
  }
}

TEST_P(FaultAtEveryStep, ARefusedRemovalIsReportedAndNothingElseChanges) {
  const Outcome reference = Reference();
  for (const std::string& path : reference.Removed) {
    SCOPED_TRACE(path);
    FakeHost host = HostFor(kTree);
    host.RefusedRemovals = {path};
    const Outcome got = RunOn(host);
    Lines output = reference.Output;
    // Replaced in place, so the failure must be reported at the very position where the deletion
    // would have been, with workers too.
    std::replace(output.begin(), output.end(), "File " + path + " deleted",
                 "Could not delete file " + path);
    EXPECT_EQ(got.Output, output);
    EXPECT_EQ(got.Removed, Without(reference.Removed, path));
    EXPECT_TRUE(got.RemovalRefused);
  }
}

// A file the existence test cannot open, though it is there, is never passed over as one gone.
TEST_P(FaultAtEveryStep, AFileOutOfReachIsReportedAsThereAndItsRemovalRefused) {
  // Taken from a deleting run, since these paths also serve the settings that delete nothing.
  const Lines qualifying = Reference().Removed;
  for (const RunSettings& settings :
       {StartSettings(), StartSettings("*.log", true), StartSettings("*.log", false, false)}) {
    const Outcome reference = Reference(settings);
    for (const std::string& path : qualifying) {
      SCOPED_TRACE(path + (settings.Quiet ? " quiet" : "") + (settings.DeleteFiles ? "" : " test"));
      FakeHost host = HostFor(kTree);
      host.Unreachable = {path};
      const Outcome got = RunWith(host, settings);
      Lines output = reference.Output;
      // Where the reference has no such line, this changes nothing, and the run must print exactly
      // what the reference did.
      std::replace(output.begin(), output.end(), "File " + path + " deleted",
                   "Could not delete file " + path);
      EXPECT_EQ(got.Output, output);
      EXPECT_EQ(got.Removed, Without(reference.Removed, path));
      // A run that deletes nothing has no removal to be refused, so the flag must stay unset
      // there.
      EXPECT_EQ(got.RemovalRefused, settings.DeleteFiles);
    }
  }
}

TEST_P(FaultAtEveryStep, AFileThatVanishesIsPassedOverSilently) {
  const Outcome reference = Reference();
  for (const std::string& path : reference.Removed) {
    // The file disappears at one of two moments, and both must end alike: no line, no removal
    // counted and no refusal.
    for (bool beforeExistenceTest : {true, false}) {
      SCOPED_TRACE(path + (beforeExistenceTest ? " before the existence test" : " before removal"));
      FakeHost host = HostFor(kTree);
      (beforeExistenceTest ? host.GoneBeforeExistenceTest : host.GoneBeforeRemoval) = {path};
      const Outcome got = RunOn(host);
      EXPECT_EQ(got.Output, Without(reference.Output, "File " + path + " deleted"));
      EXPECT_EQ(got.Removed, Without(reference.Removed, path));
      EXPECT_FALSE(got.RemovalRefused);
    }
  }
}

TEST_P(FaultAtEveryStep, AFailingOutputStopsTheRunAtOnce) {
  const Outcome reference = Reference();
  for (size_t line = 0; line < reference.Output.size(); ++line) {
    SCOPED_TRACE("output fails at line " + std::to_string(line));
    FakeHost host = HostFor(kTree);
    host.OutputFailsAtLine = line;
    const Outcome got = RunOn(host);
    EXPECT_TRUE(got.OutputFailed);
    // The index counts from 0: with `line` 2 the first two lines are out, and the walk alone has
    // by then removed three files, as each removal comes before its line.
    EXPECT_EQ(got.Output, Lines(reference.Output.begin(), reference.Output.begin() + line));
    if (!GetParam()) {
      // The file whose line failed is the only one gone unreported.
      EXPECT_EQ(got.Removed,
                Lines(reference.Removed.begin(), reference.Removed.begin() + line + 1));
      continue;
    }
    // Those reported are gone; others may be, none that the run would not have removed.
    for (size_t i = 0; i < line; ++i) {
      // The binary search needs Removed sorted, which testing::RunOn sees to for overlapped runs.
      EXPECT_TRUE(std::binary_search(got.Removed.begin(), got.Removed.end(),
                                     PathReported(reference.Output[i])));
    }
    // A subset test on two sorted lists; `reference` ran overlapped as well, so its list is sorted
    // too.
    EXPECT_TRUE(std::includes(reference.Removed.begin(), reference.Removed.end(),
                              got.Removed.begin(), got.Removed.end()));
  }
}

// As the driver expects, the error ends the run; the files removed before it each have their line,
// in listing order, and no line tells of a file still there.
TEST_P(FaultAtEveryStep, AHostCallThatFailsEndsTheRunWithALineForEveryRemoval) {
  const Outcome reference = Reference();
  std::vector<std::pair<FakeCall, std::string>> calls;
  for (const auto& [folder, entries] : kTree) {
    // Every entry gets a failing Next, sub-folders and y.txt included; the calls on files below
    // are made to fail only for files the reference removes.
    for (const FakeEntry& entry : entries) calls.push_back({FakeCall::Next, folder + entry.Name});
  }
  for (const std::string& path : reference.Removed) {
    calls.push_back({FakeCall::LastWriteDate, path});
    calls.push_back({FakeCall::Settle, path});
  }
  for (const auto& [call, path] : calls) {
    SCOPED_TRACE(::testing::Message() << call << " at " << path);
    FakeHost host = HostFor(kTree);
    host.FailingCalls = {{call, path}};
    const Outcome got = RunOn(host);
    EXPECT_TRUE(got.HostCallFailed);
    // Compared as sorted lists, this shows that lines and removals match one to one; the order of
    // the lines is checked separately, by the subsequence.
    EXPECT_EQ(PathsReported(got.Output), Sorted(got.Removed));
    EXPECT_TRUE(IsSubsequence(got.Output, reference.Output));
    if (GetParam()) continue;
    // Alone, the walk stops right at the failing call; at a file's, right before that file.
    const auto failingFile = std::find(reference.Removed.begin(), reference.Removed.end(), path);
    // A failing Next may be at an entry that is never removed, so the count comes from the run
    // itself and the checks below only require a prefix of the reference. For a file's call it is
    // the file's index: failing at start/A/C/c.log, index 2, leaves two removals and two lines.
    const size_t removed = call == FakeCall::Next
                               ? got.Removed.size()
                               : static_cast<size_t>(failingFile - reference.Removed.begin());
    EXPECT_EQ(got.Output, Lines(reference.Output.begin(), reference.Output.begin() + removed));
    EXPECT_EQ(got.Removed, Lines(reference.Removed.begin(), reference.Removed.begin() + removed));
  }
}

INSTANTIATE_TEST_SUITE_P(WalkAloneAndOverlapped, FaultAtEveryStep, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Becomes the suffix of each test's name, so the two must differ and
                           // hold only letters, digits or underscores.
                           return info.param ? "Overlapped" : "WalkAlone";
                         });

}  // namespace
}  // namespace oldsweep
