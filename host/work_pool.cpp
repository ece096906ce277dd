#include "host/work_pool.h"

#include "host/steady_time.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <new>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#endif

namespace oldsweep {
namespace {

// One worker takes up to this many quick tasks at a time.
constexpr size_t kQuickBatch = 16;
// A task a worker runs takes a few microseconds; waiting for it without sleeping costs less than
// a sleep and a wake-up.
constexpr int kSpinsBeforeSleeping = 4000;
constexpr int kWorkerSpins = 20000;
constexpr int kFewestWorkerSpins = 200;
// A thread the system refused is asked for again after this long.
constexpr int64_t kRefusalNanoseconds = 500'000'000;

// One turn of a spin: on x86 a pause, which costs a few dozen cycles and spares the sibling
// hyper-thread; on 64-bit ARM its hint; elsewhere the processor goes to another thread a while.
void Pause() {
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
  _mm_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#else
  std::this_thread::yield();
#endif
}

}  // namespace

bool WorkPool::RoundTrip(const Task& task) {
  return task.roundTrip_.load(std::memory_order_relaxed);
}

// Room for every worker from the start: starting one never moves the others, nor allocates more
// than the thread itself.
WorkPool::WorkPool(size_t maxWorkers, StartCheck beforeStart)
    : maxWorkers_(maxWorkers), beforeStart_(beforeStart), spins_(kWorkerSpins) {
  workers_.reserve(maxWorkers);
}

void WorkPool::WaitUntilDone(const Task& task) {
  const int spins = RoundTrip(task) ? 0 : kSpinsBeforeSleeping;
  for (int spin = 0; spin < spins; ++spin) {
    if (task.Done()) return;
    Pause();
  }
  std::unique_lock lock(doneMutex_);
  waiting_.fetch_add(1, std::memory_order_seq_cst);
  // Sequentially consistent, not acquire: an acquire load may still read the state from before
  // MarkDone's store while MarkDone reads no waiter, and the wake-up would be lost.
  done_.wait(lock, [&task] { return task.state_.load(std::memory_order_seq_cst) == Task::kDone; });
  waiting_.fetch_sub(1, std::memory_order_relaxed);
}

// Sequentially consistent on both sides: a waiter counts itself before it looks at the state,
// the task's state changes before the waiters are looked at, so one of them sees the other.
void WorkPool::MarkDone(Task& task) {
  task.state_.store(Task::kDone, std::memory_order_seq_cst);
  if (waiting_.load(std::memory_order_seq_cst) == 0) return;
  { std::lock_guard lock(doneMutex_); }
  done_.notify_all();
}

// Once stopping, no worker is started (StartWorker), so workers_ holds still while it is joined,
// even as a task still running posts more.
WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

Lane& WorkPool::AddLane() {
  std::lock_guard lock(mutex_);
  return lanes_.emplace_back();
}

void WorkPool::Post(std::shared_ptr<Task> task, Dispatch dispatch, Lane* lane) {
  const bool ownWorker = dispatch != Dispatch::Quick;
  task->roundTrip_.store(ownWorker, std::memory_order_relaxed);
  task->state_.store(Task::kQueued, std::memory_order_release);
  std::vector<std::shared_ptr<Task>> finished;
  std::lock_guard lock(mutex_);
  finished.swap(finished_);
  // With no worker to be had, the task is left to whoever awaits it: queued, it would wait there
  // for good.
  if (workers_.empty() && !StartWorker()) return;
  std::deque<std::shared_ptr<Task>>& queue = lane ? lane->queue_ : queue_;
  if (dispatch == Dispatch::RoundTripFirst) {
    queue.push_front(std::move(task));
  } else {
    queue.push_back(std::move(task));
  }
  CountQueued();
  if (ownWorker) {
    WakeOrStartForRoundTrips();
    return;
  }
  // Workers away on a round trip are no help with quick tasks.
  const size_t awakeOnQuickTasks = workers_.size() - idle_ - onRoundTrips_;
  if (awakeOnQuickTasks == 0) {
    if (idle_ > 0) {
      wake_.notify_one();
    } else {
      StartWorker();
    }
  }
}

// Called with the mutex held. Each round trip that may start now gets a worker: an idle one, or
// one started for it, as those busy are away on theirs.
void WorkPool::WakeOrStartForRoundTrips() {
  size_t runnable = queue_.size();
  for (const Lane& lane : lanes_) {
    const size_t most = lane.most_.load(std::memory_order_relaxed);
    runnable += std::min(lane.queue_.size(), most - std::min(most, lane.running_));
  }
  const size_t woken = std::min(idle_, runnable);
  for (size_t wakes = woken; wakes > 0; --wakes) wake_.notify_one();
  for (size_t more = runnable - woken; more > 0 && StartWorker(); --more) {
  }
}

// Called with the mutex held. The lanes come before the plain queue, the first made first.
Lane* WorkPool::RunnableLane() {
  for (Lane& lane : lanes_) {
    if (lane.Runnable()) return &lane;
  }
  return nullptr;
}

void WorkPool::CountQueued() {
  size_t queued = queue_.size();
  for (const Lane& lane : lanes_) queued += lane.queue_.size();
  queued_.store(queued, std::memory_order_relaxed);
}

void WorkPool::Await(Task& task) {
  if (!TryRun(task)) WaitUntilDone(task);
  if (task.error_) std::rethrow_exception(task.error_);
}

// Never queued, so no worker can claim it.
void WorkPool::RunHere(Task& task) {
  task.state_.store(Task::kRunning, std::memory_order_relaxed);
  RunAndMarkDone(task);
}

bool WorkPool::TryRun(Task& task) {
  if (!task.Claim()) return false;
  RunAndMarkDone(task);
  return true;
}

bool WorkPool::WakeIdleWorker() {
  {
    std::lock_guard lock(mutex_);
    if (idle_ == 0) return false;
  }
  wake_.notify_one();
  return true;
}

bool WorkPool::Cancel(Task& task) {
  uint32_t state = task.state_.load(std::memory_order_acquire);
  while (state == Task::kQueued) {
    if (task.state_.compare_exchange_weak(state, Task::kRunning, std::memory_order_acq_rel)) {
      MarkDone(task);
      return true;
    }
  }
  return false;
}

bool WorkPool::Withdraw(Task& task) {
  if (Cancel(task) || task.state_.load(std::memory_order_acquire) == Task::kIdle) return false;
  WaitUntilDone(task);
  return true;
}

size_t WorkPool::Backlog() const {
  return queued_.load(std::memory_order_relaxed);
}

bool WorkPool::Refused() const {
  if (started_.load(std::memory_order_relaxed) > 0) return false;
  const int64_t refusedUntil = refusedUntil_.load(std::memory_order_relaxed);
  return refusedUntil != 0 && SteadyNanoseconds() < refusedUntil;
}

void WorkPool::RunAndMarkDone(Task& task) {
  try {
    task.Run();
  } catch (...) {
    task.error_ = std::current_exception();
  }
  MarkDone(task);
}

// Called with the mutex held. A thread the system refuses (a limit on processes, or on memory)
// leaves the work to the threads there are, and to the walk's own, which runs what it waits for.
// It is asked for again only after a while: a limit seldom lifts from one task to the next, and
// each refusal costs a system call.
bool WorkPool::StartWorker() {
  if (stopping_ || workers_.size() >= maxWorkers_) return false;
  const int64_t refusedUntil = refusedUntil_.load(std::memory_order_relaxed);
  if (refusedUntil != 0 && SteadyNanoseconds() < refusedUntil) return false;
  bool refused = false;
  try {
    if (beforeStart_) beforeStart_();
    workers_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
    refused = true;
  } catch (const std::bad_alloc&) {
    refused = true;
  }
  if (refused) {
    refusedUntil_.store(SteadyNanoseconds() + kRefusalNanoseconds, std::memory_order_relaxed);
    return false;
  }
  started_.store(workers_.size(), std::memory_order_relaxed);
  return true;
}

// Where calls are quick, the next batch is usually a few microseconds away: a worker that slept
// at once would cost a wake-up per batch.
// One worker at a time: on a machine of few cores, more would take them from the walk. A spin
// that waited in vain makes the next one shorter, as where the walk waits on the disk.
void WorkPool::SpinWhileNothingQueued() {
  if (spinning_.exchange(true, std::memory_order_relaxed)) return;
  const int spins = spins_.load(std::memory_order_relaxed);
  int spin = 0;
  while (spin < spins && queued_.load(std::memory_order_relaxed) == 0) {
    Pause();
    ++spin;
  }
  spins_.store(spin < spins ? kWorkerSpins : std::max(spins / 2, kFewestWorkerSpins),
               std::memory_order_relaxed);
  spinning_.store(false, std::memory_order_relaxed);
}

// Nothing here allocates outside a try: what escaped a worker would end the process unreported.
void WorkPool::Work() {
  std::array<std::shared_ptr<Task>, kQuickBatch> taken;
  size_t takenCount = 0;
  bool tookRoundTrip = false;
  Lane* takenFrom = nullptr;
  for (;;) {
    // After a round trip, the next task is as far away: not worth spinning for.
    if (!tookRoundTrip && takenCount > 0) SpinWhileNothingQueued();
    {
      std::unique_lock lock(mutex_);
      // Tasks go back to be freed by the thread that made them: freeing them here would contend
      // with that thread for its allocator. Without the memory to hand them back, they go here.
      try {
        finished_.insert(finished_.end(), std::make_move_iterator(taken.begin()),
                         std::make_move_iterator(taken.begin() + takenCount));
      } catch (const std::bad_alloc&) {
      }
      for (; takenCount > 0; --takenCount) taken[takenCount - 1].reset();
      if (tookRoundTrip) --onRoundTrips_;
      if (takenFrom) --takenFrom->running_;
      ++idle_;
      // A lane's limit is set without the mutex: it may have fallen to none between the wait's
      // last look at the lanes and this one, and then there may be nothing to take.
      do {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty() || RunnableLane(); });
        takenFrom = stopping_ ? nullptr : RunnableLane();
      } while (!stopping_ && !takenFrom && queue_.empty());
      --idle_;
      if (stopping_) return;
      if (takenFrom) {
        taken[takenCount++] = std::move(takenFrom->queue_.front());
        takenFrom->queue_.pop_front();
        ++takenFrom->running_;
      } else {
        // A round trip is taken alone, and quick tasks up to the next one.
        do {
          taken[takenCount++] = std::move(queue_.front());
          queue_.pop_front();
        } while (!RoundTrip(*taken[0]) && takenCount < kQuickBatch && !queue_.empty() &&
                 !RoundTrip(*queue_.front()));
      }
      tookRoundTrip = RoundTrip(*taken[0]);
      if (tookRoundTrip) ++onRoundTrips_;
      CountQueued();
      if (RunnableLane() || (!queue_.empty() && RoundTrip(*queue_.front()))) {
        if (idle_ > 0) {
          wake_.notify_one();
        } else {
          StartWorker();
        }
      }
    }
    // A task the walk ran itself meanwhile is passed over.
    for (size_t i = 0; i < takenCount; ++i) {
      if (taken[i]->Claim()) RunAndMarkDone(*taken[i]);
    }
  }
}

}  // namespace oldsweep
