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

// Settling a file named "fails" throws, once another file was settled or after a while: the
// failure comes while a later removal is made, never before it, and no wait can hang the run.
class ScriptedFolder : public FolderFiles {
 public:
  explicit ScriptedFolder(CivilDate written) : written_(written) {}

  std::optional<CivilDate> LastWriteDate(const SearchEntry&) override { return written_; }
  Settlement Settle(const SearchEntry& entry, bool remove, const AgeRule&, DateRead) override {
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

// Disabled: it leans on the workers settling "old" while "fails" waits, but the queue may run
// the front batch's settling on the walk's own thread before "old" is even handed over; then
// "fails" waits out its 5 s alone and nothing was removed. Its first form waited without bound
// and timed out the suite under ThreadSanitizer. To be made deterministic.
TEST(FileQueue, DISABLED_AfterAFailureReportsRemovalsPastAFolderWithNothingToSettle) {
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
  ScriptedFolder::Settled = 0;
  const auto path = [](const char* folder) { return std::make_shared<const std::string>(folder); };

  FileQueue queue(sweep);
  queue.Add(failing, path("start/a/"), {"fails", false});
  queue.Add(young, path("start/b/"), {"young", false});
  queue.Add(old, path("start/c/"), {"old", false});
  queue.Add(later, path("start/d/"), {"later", false});
  EXPECT_THROW(queue.Finish(), std::runtime_error);
  queue.Abandon();
  EXPECT_EQ(host.Output, std::vector<std::string>{"File start/c/old deleted"});
}

}  // namespace
}  // namespace oldsweep
