// The pool hands tasks to workers as the poster says: round trips each to a worker of its own,
// one wanted soonest before those queued; a task withdrawn before it starts never runs.
#include "host/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace oldsweep {
namespace {

using namespace std::chrono_literals;

// Tasks that note when they run, and wait until the test lets them end.
struct Gate {
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // False when `met` did not hold within the time given.
  template <typename Condition>
  bool WaitFor(Condition met, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, met);
  }
  void Note(const std::string& name) {
    std::lock_guard lock(mutex);
    ran.push_back(name);
    ++running;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int running = 0;
  std::vector<std::string> ran;
};

class Noting : public Task {
 public:
  Noting(Gate& gate, std::string name, bool waits)
      : gate_(gate), name_(std::move(name)), waits_(waits) {}
  void Run() override {
    gate_.Note(name_);
    if (waits_) gate_.WaitFor([this] { return gate_.open; });
  }

 private:
  Gate& gate_;
  const std::string name_;
  const bool waits_;
};

// Without running any task on this thread, as Await would.
bool AllDone(const std::vector<std::shared_ptr<Noting>>& tasks) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (const auto& task : tasks) {
    while (!task->Done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  return true;
}

TEST(WorkPool, GivesEveryRoundTripAWorkerOfItsOwn) {
  constexpr int kTrips = 4;
  Gate gate;  // outlives the workers
  WorkPool workers(kTrips);
  std::vector<std::shared_ptr<Noting>> trips;
  for (int i = 0; i < kTrips; ++i) {
    trips.push_back(std::make_shared<Noting>(gate, "trip", true));
    workers.Post(trips.back(), Dispatch::RoundTrip);
  }
  EXPECT_TRUE(gate.WaitFor([&gate] { return gate.running == kTrips; }))
      << gate.running << " of " << kTrips << " running at once";
  gate.Open();
  EXPECT_TRUE(AllDone(trips));
}

// A lane's limit holds however many workers are idle; a task waiting its turn is run by whoever
// awaits it, and a limit raised lets the rest start.
TEST(WorkPool, RunsNoMoreOfALaneAtOnceThanItsLimit) {
  Gate gate;  // outlives the workers
  WorkPool workers(6);
  Lane& lane = workers.AddLane();
  lane.Limit(2);
  std::vector<std::shared_ptr<Noting>> trips;
  for (int i = 0; i < 4; ++i) {
    trips.push_back(std::make_shared<Noting>(gate, "trip", true));
    workers.Post(trips.back(), Dispatch::RoundTrip, &lane);
  }
  const auto awaited = std::make_shared<Noting>(gate, "awaited", false);
  workers.Post(awaited, Dispatch::RoundTrip, &lane);
  ASSERT_TRUE(gate.WaitFor([&gate] { return gate.running == 2; }));
  workers.Await(*awaited);
  EXPECT_FALSE(gate.WaitFor([&gate] { return gate.running > 3; }, 50ms))
      << gate.running << " running beside the task awaited, with a limit of 2";
  lane.Limit(4);
  const auto after = std::make_shared<Noting>(gate, "after", false);
  workers.Post(after, Dispatch::RoundTrip, &lane);
  EXPECT_TRUE(gate.WaitFor([&gate] { return gate.running == 5; }))
      << gate.running - 1 << " of 4 on the workers once the limit was raised";
  EXPECT_FALSE(gate.WaitFor([&gate] { return gate.running > 5; }, 50ms))
      << "a fifth ran beside the four the limit allows";
  gate.Open();
  EXPECT_TRUE(AllDone(trips));
  EXPECT_TRUE(AllDone({after}));
}

// A lane's limit is lowered from another thread while workers wake for its tasks, as the walk
// lowers it when fewer calls pay: a worker that woke for the lane finds nothing it may take, and
// goes back to wait, taking nothing from an empty queue. Each round races the two for a while.
TEST(WorkPool, AWorkerWokenForALaneWhoseLimitFellTakesNothing) {
  struct Counted : Task {
    void Run() override { ++Runs; }
    std::atomic<int> Runs{0};
  };
  WorkPool workers(4);
  Lane& lane = workers.AddLane();
  std::atomic<bool> stop{false};
  std::thread limits([&] {
    for (size_t turn = 0; !stop.load(std::memory_order_relaxed); ++turn) {
      lane.Limit(turn % 2 == 0 ? 0 : 2);
    }
  });
  int posted = 0;
  std::vector<std::shared_ptr<Counted>> tasks;
  const auto deadline = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < deadline) {
    tasks.clear();
    for (int i = 0; i < 4; ++i) {
      tasks.push_back(std::make_shared<Counted>());
      workers.Post(tasks.back(), Dispatch::RoundTrip, &lane);
      ++posted;
    }
    for (const auto& task : tasks) workers.Await(*task);
    for (const auto& task : tasks) EXPECT_EQ(task->Runs, 1);
  }
  stop = true;
  limits.join();
  EXPECT_GT(posted, 0);
}

TEST(WorkPool, RunsARoundTripPostedFirstBeforeTheTasksQueued) {
  Gate gate;  // outlives the workers
  WorkPool workers(1);
  const auto blocker = std::make_shared<Noting>(gate, "blocker", true);
  workers.Post(blocker, Dispatch::RoundTrip);
  ASSERT_TRUE(gate.WaitFor([&gate] { return gate.running == 1; }));
  std::vector<std::shared_ptr<Noting>> tasks = {std::make_shared<Noting>(gate, "a", false),
                                                std::make_shared<Noting>(gate, "b", false),
                                                std::make_shared<Noting>(gate, "first", false)};
  workers.Post(tasks[0], Dispatch::Quick);
  workers.Post(tasks[1], Dispatch::Quick);
  workers.Post(tasks[2], Dispatch::RoundTripFirst);
  gate.Open();
  ASSERT_TRUE(AllDone(tasks));
  std::lock_guard lock(gate.mutex);
  EXPECT_EQ(gate.ran, (std::vector<std::string>{"blocker", "first", "a", "b"}));
}

TEST(WorkPool, WithdrawsATaskNotStartedAndWaitsForOneRunning) {
  Gate gate;  // outlives the workers
  WorkPool workers(1);
  const auto running = std::make_shared<Noting>(gate, "running", true);
  const auto queued = std::make_shared<Noting>(gate, "queued", false);
  workers.Post(running, Dispatch::RoundTrip);
  ASSERT_TRUE(gate.WaitFor([&gate] { return gate.running == 1; }));
  workers.Post(queued, Dispatch::Quick);
  EXPECT_FALSE(workers.Withdraw(*queued));
  EXPECT_TRUE(queued->Done());
  std::thread opener([&gate] {
    std::this_thread::sleep_for(20ms);
    gate.Open();
  });
  EXPECT_TRUE(workers.Withdraw(*running));
  EXPECT_TRUE(running->Done());
  opener.join();
  std::lock_guard lock(gate.mutex);
  EXPECT_EQ(gate.ran, std::vector<std::string>{"running"});
}

TEST(WorkPool, AwaitRethrowsWhatTheTaskThrew) {
  struct Throwing : Task {
    void Run() override { throw std::runtime_error("failed"); }
  };
  WorkPool workers(2);
  for (const Dispatch dispatch : {Dispatch::Quick, Dispatch::RoundTrip}) {
    const auto task = std::make_shared<Throwing>();
    workers.Post(task, dispatch);
    EXPECT_THROW(workers.Await(*task), std::runtime_error);
  }
  Throwing here;
  workers.RunHere(here);
  EXPECT_THROW(workers.Await(here), std::runtime_error);
}

}  // namespace
}  // namespace oldsweep
