// Faults injected in turn at every step of one run: each must end the way a run without the
// fault, on the tree as the fault leaves it, would have ended.
#include <gtest/gtest.h>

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

Outcome RunOn(FakeHost& host) {
  const RunSettings settings{.StartPath = "start/", .FileSpec = "*.log", .Days = 10};
  Sweep sweep{host, settings};
  Outcome outcome;
  try {
    WalkFolder(sweep, true, settings.StartPath);
    host.Flush();
  } catch (const OutputFailed&) {
    outcome.OutputFailed = true;
  }
  outcome.Output = host.Output;
  outcome.Removed = host.Removed;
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

TEST(FaultAtEveryStep, ReferenceRunRemovesEveryOldMatchingFile) {
  EXPECT_EQ(Reference().Removed, (Lines{"start/A/a1.log", "start/A/a2.log", "start/A/C/c.log",
                                        "start/x.log", "start/z.log", "start/B/b.log"}));
}

TEST(FaultAtEveryStep, AListingThatFailsEndsAsIfTheFolderHeldNoMore) {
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

TEST(FaultAtEveryStep, ARefusedRemovalIsReportedAndNothingElseChanges) {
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

TEST(FaultAtEveryStep, AFileThatVanishesIsPassedOverSilently) {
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

TEST(FaultAtEveryStep, AFailingOutputStopsTheRunAtOnce) {
  const Outcome reference = Reference();
  for (size_t line = 0; line < reference.Output.size(); ++line) {
    SCOPED_TRACE("output fails at line " + std::to_string(line));
    FakeHost host = HostFor(kTree);
    host.OutputFailsAtLine = line;
    const Outcome got = RunOn(host);
    EXPECT_TRUE(got.OutputFailed);
    EXPECT_EQ(got.Output, Lines(reference.Output.begin(), reference.Output.begin() + line));
    // The file whose line failed is the only one gone unreported.
    EXPECT_EQ(got.Removed, Lines(reference.Removed.begin(), reference.Removed.begin() + line + 1));
  }
}

}  // namespace
}  // namespace oldsweep
