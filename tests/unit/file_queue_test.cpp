// After a failure the file queue still reports the removals made, in listing order, as far as the
// order allows: a folder before them with nothing to settle holds no line back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "purge/purge.h"
#include "tests/unit/fake_host.h"

namespace oldsweep {
namespace {

using namespace std::chrono_literals;

// Settling a file named "fails" waits until the test lets it go on, then throws.
class ScriptedFolder : public FolderFiles {
 public:
  explicit ScriptedFolder(CivilDate written) : written_(written) {}

  std::optional<CivilDate> LastWriteDate(const SearchEntry&) override {
    ++LookedUp;
    return written_;
  }
  Settlement Settle(const SearchEntry& entry, bool remove, const AgeRule&, DateRead) override {
    if (entry.Name == "fails") {
      std::unique_lock lock(mutex_);
      failing_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return letFail_; });
      throw std::runtime_error("settling failed");
    }
    ++Settled;
    return remove ? Settlement::Removed : Settlement::Present;
  }

  bool WaitUntilFailing() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [this] { return failing_; });
  }
  void LetFail() {
    std::lock_guard lock(mutex_);
    letFail_ = true;
    changed_.notify_all();
  }

  static inline std::atomic<int> LookedUp{0};
  static inline std::atomic<int> Settled{0};

 private:
  const CivilDate written_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool failing_ = false;
  bool letFail_ = false;
};

bool WaitFor(const std::atomic<int>& counter, int value) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (counter < value) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(FileQueue, AfterAFailureReportsRemovalsPastAFolderWithNothingToSettle) {
  constexpr CivilDate kOld{2020, 1, 1}, kYoung{2026, 12, 15};
  testing::FakeHost host;
  const RunSettings settings{.StartPath = "start/", .FileSpec = "*", .Days = 30};
  WorkPool workers(4);
  Sweep sweep{host, settings, &workers};
  // Slow calls: every file a batch of its own, each settled on a worker.
  for (int i = 0; i < 100; ++i) sweep.FileCalls.Record(1ms);
  const auto failing = std::make_shared<ScriptedFolder>(kOld);
  const auto young = std::make_shared<ScriptedFolder>(kYoung);
  const auto old = std::make_shared<ScriptedFolder>(kOld);
  const auto later = std::make_shared<ScriptedFolder>(kYoung);
  ScriptedFolder::LookedUp = ScriptedFolder::Settled = 0;
  const auto path = [](const char* folder) { return std::make_shared<const std::string>(folder); };

  FileQueue queue(sweep);
  queue.Add(failing, path("start/a/"), {"fails", false});
  queue.Add(young, path("start/b/"), {"young", false});
  queue.Add(old, path("start/c/"), {"old", false});
  ASSERT_TRUE(WaitFor(ScriptedFolder::LookedUp, 3));
  // The next file moves the queue on: the three are judged, and the last settled.
  queue.Add(later, path("start/d/"), {"later", false});
  ASSERT_TRUE(WaitFor(ScriptedFolder::Settled, 1));
  ASSERT_TRUE(failing->WaitUntilFailing());
  failing->LetFail();
  EXPECT_THROW(queue.Finish(), std::runtime_error);
  queue.Abandon();
  EXPECT_EQ(host.Output, std::vector<std::string>{"File start/c/old deleted"});
}

}  // namespace
}  // namespace oldsweep
