#include "host/work_pool.h"

#include <algorithm>
#include <system_error>

namespace oldsweep {
namespace {

// A call that takes longer than this, on average, is a round trip rather than work on this
// machine: then every queued call gets a worker of its own. A call counts at most a few times
// that, so that a few stalls (a page fault, a preempted thread) do not make a fast disk slow.
constexpr int64_t kSlowCallNanoseconds = 50'000;
constexpr int64_t kLongestCountedCall = 4 * kSlowCallNanoseconds;
// Where calls are quick, one worker takes up to this many at a time, so that handing them over
// costs less than making them.
constexpr size_t kQuickBatch = 16;
// A task a worker runs takes a few microseconds; waiting for it without sleeping costs less than
// a sleep and a wake-up.
constexpr int kSpinsBeforeSleeping = 4000;
constexpr int kWorkerSpins = 20000;
constexpr int kFewestWorkerSpins = 200;

void Pause() {
  __builtin_ia32_pause();
}

}  // namespace

bool WorkPool::RoundTrip(const Task& task) {
  return task.roundTrip_.load(std::memory_order_relaxed);
}

WorkPool::WorkPool(size_t maxWorkers) : maxWorkers_(maxWorkers), spins_(kWorkerSpins) {}

void WorkPool::WaitUntilDone(const Task& task) {
  const int spins = RoundTrip(task) ? 0 : kSpinsBeforeSleeping;
  for (int spin = 0; spin < spins; ++spin) {
    if (task.Done()) return;
    Pause();
  }
  std::unique_lock lock(doneMutex_);
  waiting_.fetch_add(1, std::memory_order_seq_cst);
  done_.wait(lock, [&task] { return task.Done(); });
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

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void WorkPool::Post(std::shared_ptr<Task> task, bool first) {
  task->state_.store(Task::kQueued, std::memory_order_release);
  const bool ownWorker = first || Slow();
  std::vector<std::shared_ptr<Task>> finished;
  std::lock_guard lock(mutex_);
  finished.swap(finished_);
  // Under the mutex: a worker may still be looking at the task's last posting.
  task->roundTrip_.store(ownWorker, std::memory_order_relaxed);
  if (first) {
    queue_.push_front(std::move(task));
  } else {
    queue_.push_back(std::move(task));
  }
  queued_.store(queue_.size(), std::memory_order_relaxed);
  // Workers away on a round trip are no help with quick tasks.
  const size_t awakeOnQuickTasks = workers_.size() - idle_ - onRoundTrips_;
  if (ownWorker) {
    for (size_t wakes = std::min(idle_, queue_.size()); wakes > 0; --wakes) wake_.notify_one();
    for (size_t more = queue_.size() - std::min(queue_.size(), workers_.size()); more > 0; --more) {
      StartWorker();
    }
  } else if (awakeOnQuickTasks == 0) {
    if (idle_ > 0) {
      wake_.notify_one();
    } else {
      StartWorker();
    }
  }
}

void WorkPool::Await(Task& task) {
  if (!TryRun(task)) WaitUntilDone(task);
  if (task.error_) std::rethrow_exception(task.error_);
}

// Never queued, so a worker holding the task from an earlier run cannot claim it.
void WorkPool::RunHere(Task& task) {
  task.state_.store(Task::kRunning, std::memory_order_relaxed);
  RunTimed(task);
}

bool WorkPool::TryRun(Task& task) {
  if (!task.Claim()) return false;
  RunTimed(task);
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

bool CallGauge::Slow() const {
  return averageNanoseconds_.load(std::memory_order_relaxed) > kSlowCallNanoseconds;
}

void CallGauge::Record(std::chrono::nanoseconds took) {
  // A running average over about the last 32 calls; a lost update among racing threads only
  // blurs it.
  const int64_t average = averageNanoseconds_.load(std::memory_order_relaxed);
  const int64_t counted = std::min<int64_t>(took.count(), kLongestCountedCall);
  averageNanoseconds_.store(average + (counted - average) / 32, std::memory_order_relaxed);
}

void WorkPool::RunTimed(Task& task) {
  const auto start = std::chrono::steady_clock::now();
  try {
    task.Run();
  } catch (...) {
    task.error_ = std::current_exception();
  }
  if (const size_t calls = task.CallsMade())
    Record((std::chrono::steady_clock::now() - start) / calls);
  MarkDone(task);
}

// Called with the mutex held. A thread the system refuses leaves the work to the threads there
// are, and to the walk's own, which runs what it waits for.
void WorkPool::StartWorker() {
  if (workers_.size() >= maxWorkers_) return;
  try {
    workers_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
  }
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

void WorkPool::Work() {
  std::vector<std::shared_ptr<Task>> taken;
  bool tookRoundTrip = false;
  for (;;) {
    // After a round trip, the next task is as far away: not worth spinning for.
    if (!tookRoundTrip && !taken.empty()) SpinWhileNothingQueued();
    {
      std::unique_lock lock(mutex_);
      // Tasks go back to be freed by the thread that made them: freeing them here would contend
      // with that thread for its allocator.
      finished_.insert(finished_.end(), std::make_move_iterator(taken.begin()),
                       std::make_move_iterator(taken.end()));
      taken.clear();
      if (tookRoundTrip) --onRoundTrips_;
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      // A round trip is taken alone, and quick tasks up to the next one.
      do {
        taken.push_back(std::move(queue_.front()));
        queue_.pop_front();
      } while (!RoundTrip(*taken.front()) && taken.size() < kQuickBatch && !queue_.empty() &&
               !RoundTrip(*queue_.front()));
      tookRoundTrip = RoundTrip(*taken.front());
      if (tookRoundTrip) ++onRoundTrips_;
      queued_.store(queue_.size(), std::memory_order_relaxed);
      if (!queue_.empty() && RoundTrip(*queue_.front())) {
        if (idle_ > 0) {
          wake_.notify_one();
        } else {
          StartWorker();
        }
      }
    }
    // A task the walk ran itself meanwhile is passed over.
    for (std::shared_ptr<Task>& task : taken) {
      if (task->Claim()) RunTimed(*task);
    }
  }
}

}  // namespace oldsweep
