// How long one kind of file-system call takes here, and how many of them to have in flight at
// once: as many as raise the calls completed per second. A server that answers one request at a
// time gains nothing from a second in flight, only a queue, and gets its calls one at a time, as
// from a walk that makes them itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace oldsweep {

/// The law that sets how many calls are in flight from what each round of calls showed. It
/// starts at one, or at two where asked, and steps up while each step raises the calls completed
/// per second by a clear margin, against the limit below as measured before the step and, where it
/// seems to gain nothing, once more after. It falls back where a step gained nothing, or where
/// latency grows in step with more than two calls in flight (they only queue at the server), and
/// waits ever longer before it tries again, so that trying costs little where overlap never pays.
class InFlightLaw {
 public:
  static constexpr size_t kMost = 32;

  /// Never fewer than `fewest` in flight (one or two): it starts there.
  explicit InFlightLaw(size_t fewest = 1) : fewest_(fewest), limit_(fewest), below_(fewest) {}

  struct Round {
    double CallsPerSecond;
    double InFlight;  // calls under way, on average over the round
    double Latency;   // seconds a call, on average
  };

  size_t Limit() const { return limit_; }
  void Judge(const Round& round);
  /// From now on never fewer than two.
  void RaiseFloor();

 private:
  void StepUp(double callsPerSecond, size_t times);
  void TakeBack(double callsPerSecond);
  void Recheck(double callsPerSecond);
  void FallBack();
  void WaitLonger();

  size_t fewest_;
  size_t limit_;
  size_t below_;              // the limit stepped up from
  double belowRate_ = 0;      // calls per second there
  double lastRate_ = 0;       // in the last round at this limit
  double alone_ = 0;          // latency of a call with the fewest in flight
  bool trying_ = false;       // the last step up is being judged
  bool changed_ = false;      // since the last round
  size_t trialRounds_ = 0;    // that it paid in
  size_t rechecks_ = 0;       // rounds left at the limit below, after a step taken back
  double recheckRate_ = 0;    // the most calls per second in those so far
  bool retried_ = false;      // the step being tried was taken back once already
  size_t tried_ = 0;          // the limit taken back
  double takenBackRate_ = 0;  // calls per second there
  size_t unquestioned_ = 0;   // rounds left before two that only queue are measured against one
  size_t wait_ = 0;           // rounds left before the next step up is tried
  size_t nextWait_ = 0;
};

/// Measures one kind of call, from every thread that makes it, in rounds judged by the law.
class CallLimit {
 public:
  /// A call that takes longer than this, on average, is a round trip rather than work on this
  /// machine.
  static constexpr int64_t kSlowCallNanoseconds = 50'000;

  /// Calls take long here, past a round trip's mark: they are worth handing to workers.
  bool Slow() const {
    return averageNanoseconds_.load(std::memory_order_relaxed) > kSlowCallNanoseconds ||
           pinned_.load(std::memory_order_relaxed);
  }
  /// How many calls of this kind may be in flight at once; one means that the walk makes them
  /// itself, in turn.
  size_t InFlight() const { return inFlight_.load(std::memory_order_relaxed); }
  /// How many of those the workers may make at once: none where one is in flight, as the walk
  /// makes that one itself.
  size_t OnWorkers() const {
    const size_t inFlight = InFlight();
    return inFlight == 1 ? 0 : inFlight;
  }
  /// `calls` calls made one after another that took `took` in all.
  void Record(std::chrono::nanoseconds took, size_t calls = 1);
  /// From now on, calls count as slow and `inFlight` of them are in flight, whatever they take.
  void Pin(size_t inFlight);
  /// Never fewer than `fewest` (one or two) in flight, whatever the rounds show, unless pinned.
  /// Before any call.
  void KeepAtLeast(size_t fewest);
  /// From now on never fewer than two in flight, unless pinned. Any time, from any thread.
  void RaiseFloor();
  /// Steps up pay only where they raise the calls of both kinds completed per second: the kinds
  /// share a server, and more of one in flight may only take its time from the other. Before
  /// either makes a call.
  void CountWith(CallLimit& other) { tally_ = other.tally_; }

 private:
  void EndRound(int64_t now);

  std::atomic<int64_t> averageNanoseconds_{0};
  std::atomic<size_t> inFlight_{1};
  std::atomic<bool> pinned_{false};
  std::atomic<uint64_t> ownTally_{0};
  std::atomic<uint64_t>* tally_ = &ownTally_;  // calls completed, of this kind and any counted with
  std::atomic<uint64_t> roundTallyStart_{0};
  std::atomic<int64_t> roundStart_{0};
  std::atomic<uint64_t> roundCalls_{0};
  std::atomic<int64_t> roundBusy_{0};    // nanoseconds spent in the round's calls, added up
  std::atomic<int64_t> lastLatency_{0};  // of a call in the last round, in nanoseconds
  std::mutex judging_;
  InFlightLaw law_;  // under judging_
};

}  // namespace oldsweep
