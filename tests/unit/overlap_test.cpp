// With workers making the calls on files, a run must report byte for byte what the walk alone
// reports, remove the same files, and keep its bounds: on lines missing after a failure, on
// read-ahead and on folders held.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <system_error>

#include "purge/purge.h"
#include "tests/unit/fake_run.h"

namespace oldsweep {
namespace {

using testing::FakeCall;
using testing::FakeEntry;
using testing::FakeFaults;
using testing::FakeHost;
using testing::HostFor;
using testing::IsSubsequence;
using testing::kLongAgo;
using testing::kToday;
using testing::Lines;
using testing::Old;
using testing::OneFolderOfOldFiles;
using testing::Outcome;
using testing::PathReported;
using testing::PathsReported;
using testing::RunOn;
using testing::Sorted;
using testing::StartSettings;
using testing::Sub;
using testing::Tree;

// A tree of `folders` folders up to three levels deep, files and sub-folders mixed in the
// listings; dates old, young, on the edge or missing; some files with faults.
Tree RandomTree(unsigned seed, int folders, int files, FakeFaults& faults) {
  std::mt19937 random(seed);
  Tree tree;
  std::vector<std::string> paths = {"start/"};
  tree["start/"];
  for (int i = 1; i < folders; ++i) {
    std::string parent = paths[random() % paths.size()];
    if (std::count(parent.begin(), parent.end(), '/') > 3) parent = "start/";
    const std::string name = "d" + std::to_string(i);
    auto& entries = tree[parent];
    entries.insert(entries.begin() + random() % (entries.size() + 1), Sub(name));
    paths.push_back(parent + name + "/");
    tree[paths.back()];
  }
  const std::optional<CivilDate> dates[] = {kLongAgo, kToday, CivilDate{2026, 11, 15},
                                            CivilDate{2026, 11, 16}, std::nullopt};
  for (const std::string& path : paths) {
    auto& entries = tree[path];
    for (int i = 0, count = static_cast<int>(random() % (2 * files + 1)); i < count; ++i) {
      const std::string name = "f" + std::to_string(i) + (random() % 3 ? ".log" : ".txt");
      entries.insert(entries.begin() + random() % (entries.size() + 1),
                     FakeEntry{name, false, dates[random() % std::size(dates)]});
      switch (random() % 16) {
        case 0:
          faults.RefusedRemovals.insert(path + name);
          break;
        case 1:
          faults.GoneBeforeExistenceTest.insert(path + name);
          break;
        case 2:
          faults.GoneBeforeRemoval.insert(path + name);
          break;
      }
    }
    if (random() % 8 == 0) faults.ListingFailsAfter[path] = random() % (entries.size() + 1);
  }
  return tree;
}

// The pattern in the other case than the names: the walk folds case.
RunSettings Settings(bool quiet, bool remove) {
  return StartSettings("*.LOG", quiet, remove);
}

TEST(Overlapped, ReportsAndRemovesAsTheWalkAlone) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    FakeFaults faults;
    const Tree tree = RandomTree(seed, 30, 12, faults);
    for (const auto& [quiet, remove] : {std::pair{false, true}, {true, true}, {false, false}}) {
      for (const bool recurse : {true, false}) {
        // Quick calls keep one worker busy; slow ones bring every worker in.
        for (const int delay : {0, 300}) {
          SCOPED_TRACE(::testing::Message()
                       << "seed " << seed << " quiet " << quiet << " remove " << remove
                       << " recurse " << recurse << " delay " << delay);
          FakeHost alone = HostFor(tree, faults), overlapped = HostFor(tree, faults);
          // The date changes on the way, so that the order of judging shows.
          alone.Clock = overlapped.Clock = [](int read) {
            return read < 40 ? CivilDate{2026, 12, 15} : CivilDate{2026, 12, 16};
          };
          overlapped.MostDelay = std::chrono::microseconds(delay);
          const RunSettings settings = Settings(quiet, remove);
          const Outcome want = RunOn(alone, settings, {.Recurse = recurse});
          const Outcome got = RunOn(overlapped, settings, {.Recurse = recurse, .Overlapped = true});
          EXPECT_EQ(got.Output, want.Output);
          EXPECT_EQ(got.Removed, Sorted(want.Removed));
          EXPECT_EQ(got.RemovalRefused, want.RemovalRefused);
          if (!remove) {
            EXPECT_TRUE(overlapped.RemovalAccessAsked.empty());
          }
        }
      }
    }
  }
}

std::atomic<int> threadsAsked{0};

void RefuseThread() {
  ++threadsAsked;
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// No thread to be had (a limit on processes): after the first refusal the walk makes the calls
// itself, as the walk alone does, holds no folder for workers, leaves nothing queued for one, and
// asks the system again only after a while.
TEST(Overlapped, WithoutThreadsTheWalkMakesTheCallsItself) {
  FakeFaults faults;
  const Tree tree = RandomTree(5, 40, 40, faults);
  for (const int delay : {0, 300}) {
    SCOPED_TRACE(::testing::Message() << "delay " << delay);
    FakeHost alone = HostFor(tree, faults), refused = HostFor(tree, faults);
    refused.MostDelay = std::chrono::microseconds(delay);
    const RunSettings settings = Settings(false, true);
    const Outcome want = RunOn(alone, settings);
    threadsAsked = 0;
    const auto start = std::chrono::steady_clock::now();
    const Outcome got =
        RunOn(refused, settings, {.Overlapped = true, .BeforeThreadStart = RefuseThread});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got.Output, want.Output);
    EXPECT_EQ(got.Removed, Sorted(want.Removed));
    EXPECT_GE(threadsAsked, 1);
    EXPECT_LE(threadsAsked, 1 + took / std::chrono::milliseconds(500));
    EXPECT_LE(refused.MostHeldFolders, 1);
    EXPECT_EQ(got.Backlog, 0u);
  }
}

TEST(Overlapped, EveryRemovalLineLeavesAfterItsRemoval) {
  FakeHost host = HostFor(OneFolderOfOldFiles(300));
  host.MostDelay = std::chrono::microseconds(200);
  const Outcome got = RunOn(host, Settings(false, true), {.Overlapped = true});
  ASSERT_EQ(got.Output.size(), 300u);
  const auto at = [&](const std::string& event) {
    return std::find(host.Events.begin(), host.Events.end(), event) - host.Events.begin();
  };
  for (int i = 0; i < 300; ++i) {
    const std::string path = "start/f" + std::to_string(i) + ".log";
    EXPECT_LT(at("remove " + path), at("File " + path + " deleted")) << path;
  }
}

TEST(Overlapped, AFailingOutputLeavesAtMostTheWindowRemovedWithoutLines) {
  const Tree tree = OneFolderOfOldFiles(1000);
  FakeHost alone = HostFor(tree);
  const Outcome reference = RunOn(alone, Settings(false, true));
  for (const size_t failsAt : {size_t{0}, size_t{1}, size_t{100}, size_t{999}}) {
    for (const int delay : {0, 200}) {
      SCOPED_TRACE(::testing::Message()
                   << "output fails at line " << failsAt << " delay " << delay);
      FakeHost host = HostFor(tree);
      host.OutputFailsAtLine = failsAt;
      host.MostDelay = std::chrono::microseconds(delay);
      // While the removal of the file whose line fails takes long, the later ones could finish.
      host.SlowSettles = {"start/f" + std::to_string(failsAt) + ".log"};
      const Outcome got = RunOn(host, Settings(false, true), {.Overlapped = true});
      EXPECT_TRUE(got.OutputFailed);
      EXPECT_EQ(got.Output, Lines(reference.Output.begin(), reference.Output.begin() + failsAt));
      for (const std::string& line : got.Output) {
        EXPECT_TRUE(std::binary_search(got.Removed.begin(), got.Removed.end(), PathReported(line)))
            << line;
      }
      EXPECT_LE(got.Removed.size(), failsAt + FileQueue::kRemovalWindow);
    }
  }
}

// A host call that fails at run time amid removals queued: the run ends with the error, once the
// files removed meanwhile, after the failing one too, have their lines.
TEST(Overlapped, AHostCallThatFailsLeavesNoRemovalWithoutItsLine) {
  Tree tree = OneFolderOfOldFiles(300);
  tree["start/"].push_back(Sub("later"));
  tree["start/later/"] = {Old("a.log")};
  FakeHost alone = HostFor(tree);
  const Outcome reference = RunOn(alone, Settings(false, true));
  // Where calls are quick, f110 is in the middle of a batch: the files before it in the batch are
  // removed by the time its call fails.
  const std::pair<FakeCall, std::string> calls[] = {{FakeCall::Settle, "start/f110.log"},
                                                    {FakeCall::LastWriteDate, "start/f110.log"},
                                                    {FakeCall::Next, "start/f110.log"},
                                                    {FakeCall::Next, "start/later/a.log"}};
  for (const auto& [call, path] : calls) {
    for (const bool overlapped : {false, true}) {
      for (const int delay : {0, 200}) {
        SCOPED_TRACE(::testing::Message() << call << " at " << path << " overlapped " << overlapped
                                          << " delay " << delay);
        FakeHost host = HostFor(tree);
        host.MostDelay = std::chrono::microseconds(delay);
        host.FailingCalls = {{call, path}};
        // While the failing settlement takes long, the workers remove the files after it.
        host.SlowSettles = {path};
        const Outcome got = RunOn(host, Settings(false, true), {.Overlapped = overlapped});
        EXPECT_TRUE(got.HostCallFailed);
        EXPECT_EQ(PathsReported(got.Output), Sorted(got.Removed));
        EXPECT_TRUE(IsSubsequence(got.Output, reference.Output));
      }
    }
  }
}

// More files in one folder than the bound on dates looked up ahead, and more folders than the
// bound on folders held, show that both hold. A sanitizer slows every call tenfold and more: there
// the files are fewer, still more than the bound by a few batches.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kFilesPastTheBound = 4096 + 512;
#else
constexpr size_t kFilesPastTheBound = 2 * 4096;
#endif

TEST(Overlapped, ReadAheadAndHeldFoldersStayBounded) {
  constexpr size_t kFiles = kFilesPastTheBound;
  Tree tree = OneFolderOfOldFiles(kFiles);
  for (int i = 0; i < 100; ++i) {
    const std::string name = "d" + std::to_string(i);
    tree["start/"].push_back(Sub(name));
    tree["start/" + name + "/"] = {Old("a.log"), Old("b.log"), Old("c.log"), Old("d.log"),
                                   Old("e.log")};
  }
  for (const auto& [delay, remove] : {std::pair{0, false}, {100, false}, {0, true}, {100, true}}) {
    SCOPED_TRACE(::testing::Message() << "delay " << delay << " remove " << remove);
    FakeHost host = HostFor(tree);
    host.MostDelay = std::chrono::microseconds(delay);
    const Outcome got = RunOn(host, Settings(true, remove), {.Overlapped = true});
    EXPECT_EQ(got.Removed.size(), remove ? kFiles + 100 * 5 : 0u);
    EXPECT_EQ(host.DatesLookedUp, static_cast<int>(kFiles) + 100 * 5);
    EXPECT_LE(host.MostDatesAhead, 4096 + 1);
    EXPECT_LE(host.MostHeldFolders, 64 + 1);
    EXPECT_EQ(host.HeldFolders, 0);
  }
}

// A file written again between the lookup of its date and its removal, as the lookup may run far
// ahead, is left alone without a line.
TEST(Overlapped, AFileWrittenAgainAfterItsLookupIsNotRemoved) {
  const Tree tree = OneFolderOfOldFiles(300);
  for (const bool overlapped : {false, true}) {
    for (const int delay : {0, 200}) {
      SCOPED_TRACE(::testing::Message() << "overlapped " << overlapped << " delay " << delay);
      FakeHost host = HostFor(tree);
      host.MostDelay = std::chrono::microseconds(delay);
      for (int i = 0; i < 300; i += 3)
        host.WrittenAgain["start/f" + std::to_string(i) + ".log"] = kToday;
      const Outcome got = RunOn(host, Settings(false, true), {.Overlapped = overlapped});
      EXPECT_EQ(got.Removed.size(), 200u);
      EXPECT_EQ(got.Output.size(), 200u);
      for (const std::string& removed : got.Removed) {
        EXPECT_FALSE(host.WrittenAgain.contains(removed)) << removed;
      }
    }
  }
}

// In a deep tree each folder held for the workers keeps its path for the report: the paths count
// against the bound on bytes queued, or 64 long ones would be held at once.
TEST(Overlapped, PathsOfDeepFoldersHeldCountAgainstTheBound) {
  const std::string name(240, 'd');
  Tree tree;
  std::string path = "start/";
  for (int level = 0; level < 300; ++level) {
    tree[path] = {Old("old.log"), Sub(name)};
    path += name + "/";
  }
  tree[path] = {Old("old.log")};
  FakeHost alone = HostFor(tree), host = HostFor(tree);
  host.MostDelay = std::chrono::microseconds(100);
  const Outcome want = RunOn(alone, Settings(false, false));
  const Outcome got = RunOn(host, Settings(false, false), {.Overlapped = true});
  EXPECT_EQ(got.Output, want.Output);
  ASSERT_EQ(got.Output.size(), 301u);
  EXPECT_GT(host.MostHeldFolders, 1) << "the files went to the workers";
  EXPECT_LE(host.MostHeldPathBytes, 1024 * 1024 + static_cast<int>(path.size()));
}

}  // namespace
}  // namespace oldsweep
