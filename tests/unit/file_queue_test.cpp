// After a failure the file queue still reports the removals made, in listing order, as far as the
// order allows: a folder before them with nothing to settle holds no line back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "purge/purge.h"
#include "tests/unit/fake_host.h"

namespace oldsweep {
namespace {

using namespace std::chrono_literals;

// Settling "fails" throws once another file was settled, or after a while, so that the failure
// comes after a later removal and no wait can hang the run.
class ScriptedFolder : public FolderFiles {
 public:
  explicit ScriptedFolder(CivilDate written) : written_(written) {}

  std::optional<CivilDate> LastWriteDate(const SearchEntry&) override { return written_; }
  Settlement Settle(const SearchEntry& entry, bool remove, const AgeRule&) override {
    if (entry.Name == "fails") {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (Settled == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      throw std::runtime_error("settling failed");
    }
    ++Settled;
    return remove ? Settlement::Removed : Settlement::Present;
  }

  static inline std::atomic<int> Settled{0};

 private:
  const CivilDate written_;
};

// The queue judges and hands over settlements only as files are added; while calls are round
// trips (here pinned so) it runs none of them on the adding thread. So the test keeps adding files
// that settle nothing until "old" was removed on a worker, with "fails" still holding the front:
// only then does it wait for the queue, and whichever thread settles "fails", the removal came
// first.
TEST(FileQueue, AfterAFailureReportsRemovalsPastAFolderWithNothingToSettle) {
  constexpr CivilDate kOld{2020, 1, 1}, kYoung{2026, 12, 15};
  testing::FakeHost host;
  const RunSettings settings{.StartPath = "start/", .FileSpec = "*", .Days = 30};
  WorkPool workers(4);
  Sweep sweep{host, settings, &workers};
  sweep.FileCalls.Pin(InFlightLaw::kMost);
  const auto failing = std::make_shared<ScriptedFolder>(kOld);
  const auto young = std::make_shared<ScriptedFolder>(kYoung);
  const auto old = std::make_shared<ScriptedFolder>(kOld);
  const auto later = std::make_shared<ScriptedFolder>(kYoung);
  ScriptedFolder::Settled = 0;
  const auto path = [](const char* folder) { return std::make_shared<const std::string>(folder); };

  FileQueue queue(sweep);
  EXPECT_THROW(
      {
        queue.Add(failing, path("start/a/"), {"fails", false});
        queue.Add(young, path("start/b/"), {"young", false});
        queue.Add(old, path("start/c/"), {"old", false});
        const auto laterPath = path("start/d/");
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (ScriptedFolder::Settled == 0 && std::chrono::steady_clock::now() < deadline) {
          queue.Add(later, laterPath, {"later", false});
          std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(ScriptedFolder::Settled, 1) << "no worker removed \"old\" in 5 s";
        queue.Finish();
      },
      std::runtime_error);
  queue.Abandon();
  EXPECT_EQ(host.Output, std::vector<std::string>{"File start/c/old deleted"});
}

// Counts the lookups of each file's date; "b" was written again after its first.
class RecordingFolder : public FolderFiles {
 public:
  std::optional<CivilDate> LastWriteDate(const SearchEntry& entry) override {
    std::lock_guard lock(mutex_);
    const bool again = LookUps[std::string(entry.Name)]++ > 0;
    return again && entry.Name == "b" ? CivilDate{2026, 12, 15} : CivilDate{2020, 1, 1};
  }
  Settlement Settle(const SearchEntry& entry, bool, const AgeRule&) override {
    std::lock_guard lock(mutex_);
    Removed.emplace_back(entry.Name);
    return Settlement::Removed;
  }

  std::map<std::string, int> LookUps;
  std::vector<std::string> Removed;

 private:
  std::mutex mutex_;
};

// Where the host removes by name alone, a removal goes without a second lookup of the date only
// where the lookup came right before it on the same thread, as the walk makes its own: so it does
// where the walk runs what is queued, one call in flight, once the first removals have told what a
// second read costs. A batch of several files was looked up a few calls before: the date is read
// again, and a file written since stays. A host that reads the date as it removes is left to do so.
TEST(FileQueue, ReadsTheDateAgainWhereItWasNotReadRightBefore) {
  struct Case {
    const char* Label;
    std::optional<size_t> PinnedInFlight;  // empty: calls quick, in batches
    bool HostChecksDates;
    bool FirstRemovals;  // no file was removed before
    int LookUpsOfEach;
    std::vector<std::string> Removed;
  };
  for (const Case& c : {
           Case{"one call in flight", 1, false, false, 1, {"a", "b", "c"}},
           Case{"one call in flight, the first removals", 1, false, true, 2, {"a", "c"}},
           Case{"quick calls, one batch", std::nullopt, false, false, 2, {"a", "c"}},
           Case{"a host that checks as it removes", std::nullopt, true, true, 1, {"a", "b", "c"}},
       }) {
    SCOPED_TRACE(c.Label);
    testing::FakeHost host;
    host.ChecksDates = c.HostChecksDates;
    const RunSettings settings{.StartPath = "start/", .FileSpec = "*", .Days = 30};
    WorkPool workers(4);
    Sweep sweep{host, settings, &workers};
    if (c.PinnedInFlight) sweep.FileCalls.Pin(*c.PinnedInFlight);
    const auto before = std::make_shared<RecordingFolder>();
    const auto folder = std::make_shared<RecordingFolder>();
    const auto path = std::make_shared<const std::string>("start/");
    {
      FileQueue queue(sweep);
      for (int i = 0; i < (c.FirstRemovals ? 0 : 16); ++i) {
        queue.Add(before, path, {"before" + std::to_string(i), false});
      }
      queue.CloseBatch();
      for (const char* name : {"a", "b", "c"}) queue.Add(folder, path, {name, false});
      queue.Finish();
    }
    EXPECT_EQ(folder->LookUps,
              (std::map<std::string, int>{
                  {"a", c.LookUpsOfEach}, {"b", c.LookUpsOfEach}, {"c", c.LookUpsOfEach}}));
    EXPECT_EQ(folder->Removed, c.Removed);
  }
}

// Each date read a second time takes `SecondRead`.
class SlowToReadAgainFolder : public FolderFiles {
 public:
  explicit SlowToReadAgainFolder(std::chrono::microseconds secondRead) : secondRead_(secondRead) {}
  std::optional<CivilDate> LastWriteDate(const SearchEntry& entry) override {
    bool again = false;
    {
      std::lock_guard lock(mutex_);
      again = !read_.insert(std::string(entry.Name)).second;
    }
    if (again) std::this_thread::sleep_for(secondRead_);
    return CivilDate{2020, 1, 1};
  }
  Settlement Settle(const SearchEntry&, bool, const AgeRule&) override {
    return Settlement::Removed;
  }

 private:
  const std::chrono::microseconds secondRead_;
  std::mutex mutex_;
  std::set<std::string> read_;
};

// Where dates read again before removals come back without a round trip, two calls are kept in
// flight at the least from then on; where they take one, the limit is the law's alone.
TEST(FileQueue, KeepsTwoInFlightWhereDatesReadAgainTakeNoRoundTrip) {
  struct Case {
    const char* Label;
    std::chrono::microseconds SecondRead;
    size_t InFlight;
  };
  for (const Case& c : {Case{"answered here", 0us, 2}, Case{"a round trip", 200us, 1}}) {
    SCOPED_TRACE(c.Label);
    testing::FakeHost host;
    host.ChecksDates = false;
    const RunSettings settings{.StartPath = "start/", .FileSpec = "*", .Days = 30};
    WorkPool workers(4);
    Sweep sweep{host, settings, &workers};
    const auto folder = std::make_shared<SlowToReadAgainFolder>(c.SecondRead);
    const auto path = std::make_shared<const std::string>("start/");
    {
      FileQueue queue(sweep);
      for (int i = 0; i < 24; ++i) {
        queue.Add(folder, path, {std::string("f") + std::to_string(i), false});
      }
      queue.Finish();
    }
    EXPECT_EQ(sweep.FileCalls.InFlight(), c.InFlight);
  }
}

}  // namespace
}  // namespace oldsweep
