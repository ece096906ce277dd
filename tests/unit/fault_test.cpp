// Faults injected in turn at every step of one run: each must end the way a run without the
// fault, on the tree as the fault leaves it, would have ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "purge/purge.h"
#include "tests/unit/fake_host.h"

namespace oldsweep {
namespace {

using testing::FakeEntry;
using testing::FakeHost;
using Lines = std::vector<std::string>;
using Tree = std::map<std::string, std::vector<FakeEntry>>;

FakeEntry Old(std::string name) {
  return {std::move(name), false, CivilDate{2020, 5, 1}};
}
FakeEntry Sub(std::string name) {
  return {std::move(name), true, std::nullopt};
}

const Tree kTree = {
    {"start/", {Sub("A"), Old("x.log"), Old("y.txt"), Sub("B"), Old("z.log")}},
    {"start/A/", {Old("a1.log"), Sub("C"), Old("a2.log")}},
    {"start/A/C/", {Old("c.log")}},
    {"start/B/", {Sub("D"), Old("b.log")}},
    {"start/B/D/", {}},
};

struct Outcome {
  Lines Output;
  Lines Removed;
  bool RemovalRefused = false;
  bool OutputFailed = false;
};

FakeHost HostFor(const Tree& tree) {
  FakeHost host;
  for (const auto& [path, entries] : tree) host.AddFolder(path, entries);
  return host;
}

// Each fault is injected into the walk alone and into one whose calls on files go to workers.
class FaultAtEveryStep : public ::testing::TestWithParam<bool> {};

Outcome RunOn(FakeHost& host) {
  const RunSettings settings{.StartPath = "start/", .FileSpec = "*.log", .Days = 10};
  const bool overlapped = FaultAtEveryStep::GetParam();
  WorkPool workers(4);
  host.HoldsFolders = overlapped;
  // Calls known to be slow send every file to the workers, from the first.
  if (overlapped) {
    for (int i = 0; i < 100; ++i) workers.Record(std::chrono::milliseconds(1));
  }
  host.MostDelay = std::chrono::microseconds(overlapped ? 100 : 0);
  Sweep sweep{host, settings, overlapped ? &workers : nullptr};
  Outcome outcome;
  try {
    WalkFolder(sweep, true, settings.StartPath);
    host.Flush();
  } catch (const OutputFailed&) {
    outcome.OutputFailed = true;
  }
  outcome.Output = host.Output;
  outcome.Removed = host.Removed;
  // Workers remove in no fixed order; the walk alone removes in listing order, which the lines
  // show.
  if (overlapped) std::sort(outcome.Removed.begin(), outcome.Removed.end());
  outcome.RemovalRefused = sweep.RemovalRefused;
  return outcome;
}

Outcome Reference() {
  FakeHost host = HostFor(kTree);
  return RunOn(host);
}

Lines Without(Lines lines, const std::string& unwanted) {
  std::erase(lines, unwanted);
  return lines;
}

Lines Sorted(Lines lines) {
  if (FaultAtEveryStep::GetParam()) std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_P(FaultAtEveryStep, ReferenceRunRemovesEveryOldMatchingFile) {
  EXPECT_EQ(Reference().Removed, Sorted({"start/A/a1.log", "start/A/a2.log", "start/A/C/c.log",
                                         "start/x.log", "start/z.log", "start/B/b.log"}));
}

TEST_P(FaultAtEveryStep, AListingThatFailsEndsAsIfTheFolderHeldNoMore) {
  for (const auto& [folder, entries] : kTree) {
    for (size_t yielded = 0; yielded <= entries.size(); ++yielded) {
      SCOPED_TRACE(folder + " fails after " + std::to_string(yielded));
      FakeHost faulty = HostFor(kTree);
      faulty.ListingFailsAfter[folder] = yielded;
      Tree truncated = kTree;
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
    std::replace(output.begin(), output.end(), "File " + path + " deleted",
                 "Could not delete file " + path);
    EXPECT_EQ(got.Output, output);
    EXPECT_EQ(got.Removed, Without(reference.Removed, path));
    EXPECT_TRUE(got.RemovalRefused);
  }
}

TEST_P(FaultAtEveryStep, AFileThatVanishesIsPassedOverSilently) {
  const Outcome reference = Reference();
  for (const std::string& path : reference.Removed) {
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
    EXPECT_EQ(got.Output, Lines(reference.Output.begin(), reference.Output.begin() + line));
    if (!GetParam()) {
      // The file whose line failed is the only one gone unreported.
      EXPECT_EQ(got.Removed,
                Lines(reference.Removed.begin(), reference.Removed.begin() + line + 1));
      continue;
    }
    // Those reported are gone; others may be, none that the run would not have removed.
    for (size_t i = 0; i < line; ++i) {
      EXPECT_TRUE(
          std::binary_search(got.Removed.begin(), got.Removed.end(),
                             reference.Output[i].substr(5, reference.Output[i].size() - 13)));
    }
    EXPECT_TRUE(std::includes(reference.Removed.begin(), reference.Removed.end(),
                              got.Removed.begin(), got.Removed.end()));
  }
}

INSTANTIATE_TEST_SUITE_P(WalkAloneAndOverlapped, FaultAtEveryStep, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Overlapped" : "WalkAlone";
                         });

}  // namespace
}  // namespace oldsweep
