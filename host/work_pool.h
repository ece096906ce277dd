// Workers that make file-system calls for the walk, so that several calls are in flight at once
// where each one is a round trip (a share, a cold disk). The walk keeps its own thread and order:
// it hands calls over as tasks and takes their results in the order it needs them, running a task
// itself when no worker has taken it yet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace oldsweep {

class Lane;

/// How a task is handed to the workers. Whoever posts it judges that: the pool keeps no measure of
/// how long tasks take.
enum class Dispatch {
  /// Quick work: a worker takes several such tasks at a time, so that handing them over costs
  /// less than running them.
  Quick,
  /// A round trip (a share, a cold disk): it gets a worker of its own.
  RoundTrip,
  /// A round trip wanted soonest: a worker of its own, and before every task queued.
  RoundTripFirst,
};

/// One piece of work: handed over once, posted to the pool or run here, and run at most once.
class Task {
 public:
  virtual ~Task() = default;
  /// Its result is there to read: it ran, or was withdrawn before it started.
  bool Done() const { return state_.load(std::memory_order_acquire) == kDone; }

 protected:
  virtual void Run() = 0;

 private:
  friend class WorkPool;
  enum State : uint32_t { kIdle, kQueued, kRunning, kDone };
  bool Claim() {
    uint32_t queued = kQueued;
    return state_.compare_exchange_strong(queued, kRunning, std::memory_order_acq_rel);
  }

  std::atomic<uint32_t> state_{kIdle};
  std::atomic<bool> roundTrip_{false};
  std::exception_ptr error_;
};

/// Tasks of one kind, of which the workers run no more than a set number at once: the rest wait
/// in turn, or for whoever awaits one to run it. Made by the pool, and as long-lived.
class Lane {
 public:
  /// From the next task a worker takes on, at most `most` of the lane's run at once.
  void Limit(size_t most) { most_.store(most, std::memory_order_relaxed); }

 private:
  friend class WorkPool;
  bool Runnable() const {
    return !queue_.empty() && running_ < most_.load(std::memory_order_relaxed);
  }

  std::deque<std::shared_ptr<Task>> queue_;  // under the pool's mutex
  size_t running_ = 0;                       // on workers; under the pool's mutex
  std::atomic<size_t> most_{SIZE_MAX};
};

class WorkPool {
 public:
  /// Called before each thread is started; it may throw as starting one does when the system
  /// refuses it.
  using StartCheck = void (*)();

  /// At most `maxWorkers` threads, started as work calls for them.
  explicit WorkPool(size_t maxWorkers, StartCheck beforeStart = nullptr);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  /// A lane of tasks whose number running at once its maker limits.
  Lane& AddLane();
  /// Queues `task`, which was never posted nor run, as `dispatch` says, in `lane` when given;
  /// from any thread.
  void Post(std::shared_ptr<Task> task, Dispatch dispatch, Lane* lane = nullptr);
  /// Makes the result of `task` there to read: runs it on this thread when no worker has taken
  /// it, waits for it otherwise. Rethrows what it threw.
  void Await(Task& task);
  /// Runs `task`, which was never posted nor run, on this thread, as a call not worth a worker.
  void RunHere(Task& task);
  /// Runs `task` on this thread when no worker has taken it; false when one has.
  bool TryRun(Task& task);
  /// Wakes a worker that has nothing to do, if there is one, for the tasks queued.
  bool WakeIdleWorker();
  /// Makes sure `task`, if it has not started, never starts; true when it had not.
  bool Cancel(Task& task);
  /// Makes sure `task` will not start; waits for it when it is running. True when it ran.
  bool Withdraw(Task& task);

  /// Tasks posted that no worker has taken yet.
  size_t Backlog() const;
  /// No worker runs, and the system refused the last one asked for a short while ago: calls are
  /// best made on the walk's own thread, one at a time. Tasks posted meanwhile wait for whoever
  /// awaits them to run them.
  bool Refused() const;

 private:
  void Work();
  static bool RoundTrip(const Task& task);
  Lane* RunnableLane();
  void WakeOrStartForRoundTrips();
  void CountQueued();
  void WaitUntilDone(const Task& task);
  void MarkDone(Task& task);
  void SpinWhileNothingQueued();
  void RunAndMarkDone(Task& task);
  bool StartWorker();

  const size_t maxWorkers_;
  const StartCheck beforeStart_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Task>> queue_;
  std::deque<Lane> lanes_;                       // in the order taken from: the first made first
  std::vector<std::shared_ptr<Task>> finished_;  // run by the workers, for the poster to free
  std::vector<std::thread> workers_;
  std::atomic<size_t> queued_{0};   // tasks in queue_ and the lanes, read without the mutex
  std::atomic<size_t> started_{0};  // workers_'s size, read without the mutex
  // While the steady clock, in nanoseconds, is short of this, no worker is asked for.
  std::atomic<int64_t> refusedUntil_{0};
  std::atomic<bool> spinning_{false};
  std::atomic<int> spins_;  // the next spin's length
  // Waiting for a task sleeps on these, not on std::atomic::wait, whose wake-ups some C++
  // runtimes without a futex lose.
  std::mutex doneMutex_;
  std::condition_variable done_;
  std::atomic<size_t> waiting_{0};
  size_t idle_ = 0;
  size_t onRoundTrips_ = 0;  // workers running a round trip
  bool stopping_ = false;
};

}  // namespace oldsweep
