#include "host/call_limit.h"

#include "host/steady_time.h"

#include <algorithm>
#include <utility>

namespace oldsweep {
namespace {

// A call counts at most a few times the round trip's mark, so that a few stalls (a page fault, a
// preempted thread) do not make a fast disk slow.
constexpr int64_t kLongestCountedCall = 4 * CallLimit::kSlowCallNanoseconds;

// A round lasts long enough that a busy machine's time slices (a few milliseconds) blur it
// little, and calls that end together at its edge little more: several latencies, and enough
// calls that every one in flight completes several. However long they take, never fewer than
// the fewest: a round of one or two calls shows only the luck of those calls.
constexpr int64_t kShortestRound = 10'000'000;
constexpr int64_t kRoundLatencies = 8;
constexpr int64_t kLongestRound = 4 * kShortestRound;
constexpr uint64_t kFewestRoundCalls = 16;
constexpr uint64_t kRoundCallsPerInFlight = 4;

// A step up pays when it raises the calls completed per second by this much. One that raised
// them nearly in proportion was taken by a server that takes many at once: the next step is
// twice as long.
constexpr double kGain = 1.3;
constexpr double kInProportion = 0.85;
// A step up must pay in every one of this many rounds: one round that a busy machine slowed at
// the limit below, or sped up at the one above, must not pass for a gain.
constexpr size_t kTrialRounds = 2;
// From one call in flight the first step goes to this many: where a second pays, more do, and
// where none pays, four queued for a round cost about what two would.
constexpr size_t kFirstStep = 2;
// From two kept at the least a step goes four times as far: where two hide the walk's own work
// already, four may gain less than a step must show, where eight gain plenty (through sshfs).
constexpr size_t kStepFromTwo = 4;
// Latency this close to in step with the calls in flight: they wait at the server in turn.
constexpr double kInStep = 0.85;
// A round in which the walk kept fewer than this share of the limit busy shows nothing of whether
// the calls queue, nor of what a step beyond the limit would pay.
constexpr double kBusy = 0.6;
// A call's latency with no other in flight is measured where the walk makes the calls itself, a
// running average over those rounds: a lucky one must not make every later one look queued.
constexpr double kAloneWeight = 0.25;
// Rounds waited before a step that gained nothing is tried again: doubled each time, up to the
// longest, so that where no overlap pays, trying costs about one round in that many. Two that
// only queue but paid are measured against one again after the first wait.
constexpr size_t kFirstWait = 64;
constexpr size_t kLongestWait = 512;

}  // namespace

void InFlightLaw::Judge(const Round& round) {
  // The round after a change was begun by calls made under the limit before.
  if (std::exchange(changed_, false)) return;
  // With two kept at the least, their latency stands for that of a call alone: where they queue it
  // is up to twice that, and queuing shows later; steps up are still judged on what they pay.
  if (limit_ == fewest_) {
    alone_ = alone_ == 0 ? round.Latency : alone_ + (round.Latency - alone_) * kAloneWeight;
  }
  const bool busy = round.InFlight >= kBusy * static_cast<double>(limit_);
  // The calls only wait at the server, in turn. With fewer than two in flight the latency tells
  // nothing of that.
  const bool queued =
      busy && round.InFlight >= 2 && round.Latency >= kInStep * round.InFlight * alone_;
  if (limit_ > kFirstStep && queued) {
    FallBack();
    return;
  }
  if (rechecks_ > 0) {
    Recheck(round.CallsPerSecond);
    return;
  }
  // A step up is judged by the calls completed, busy or not: one that the walk leaves idle gains
  // nothing, and must not stand while it waits for the walk.
  if (trying_) {
    if (round.CallsPerSecond < kGain * belowRate_) {
      TakeBack(round.CallsPerSecond);
    } else if (++trialRounds_ == kTrialRounds) {
      nextWait_ = 0;
      retried_ = false;
      const double step = static_cast<double>(limit_) / static_cast<double>(below_);
      const bool inProportion = round.CallsPerSecond >= kInProportion * step * belowRate_;
      StepUp(round.CallsPerSecond, inProportion ? 4 : 2);
    }
    return;
  }
  if (limit_ > 1 && !busy) return;
  // Two that only wait at the server in turn may pay all the same: on workers, they leave the walk
  // free to list meanwhile. Only one again, measured now, tells.
  if (limit_ == kFirstStep && fewest_ < kFirstStep && queued) {
    if (unquestioned_ == 0) {
      below_ = 1;
      TakeBack(round.CallsPerSecond);
      return;
    }
    --unquestioned_;
  }
  // The better of the last two rounds here is what a step up must beat.
  const double rate = std::max(round.CallsPerSecond, lastRate_);
  lastRate_ = round.CallsPerSecond;
  if (wait_ > 0) {
    --wait_;
  } else {
    StepUp(rate, limit_ == 1 ? kFirstStep : limit_ == fewest_ ? kStepFromTwo : 2);
  }
}

// From one, or from two tried from one, the law goes on as one that began at two: it tries a step
// beyond them at once. From above two it goes on where it stands, never to fall below two.
void InFlightLaw::RaiseFloor() {
  if (fewest_ == kFirstStep) return;
  if (limit_ > kFirstStep) {
    fewest_ = kFirstStep;
    return;
  }
  *this = InFlightLaw(kFirstStep);
  changed_ = true;
}

void InFlightLaw::StepUp(double callsPerSecond, size_t times) {
  lastRate_ = 0;
  trialRounds_ = 0;
  below_ = limit_;
  belowRate_ = callsPerSecond;
  limit_ = std::min(times * limit_, kMost);
  trying_ = limit_ != below_;
  changed_ = trying_;
}

// A step that did not pay is taken back, and the limit below measured once more: where it does no
// better now, the step was judged against a round that the walk or the machine made quicker, and
// is tried again at once. Only once: a server that only slows down must not be tried without end.
void InFlightLaw::TakeBack(double callsPerSecond) {
  if (retried_) {
    FallBack();
    return;
  }
  takenBackRate_ = callsPerSecond;
  tried_ = limit_;
  limit_ = below_;
  trying_ = false;
  changed_ = true;
  rechecks_ = kTrialRounds;
  recheckRate_ = 0;
}

// Judged as a step is, by the better of its rounds: the first rounds after a step taken back may
// still settle work the step left.
void InFlightLaw::Recheck(double callsPerSecond) {
  recheckRate_ = std::max(recheckRate_, callsPerSecond);
  if (--rechecks_ > 0) return;
  if (takenBackRate_ < kGain * recheckRate_) {
    WaitLonger();
    return;
  }
  retried_ = true;
  unquestioned_ = kFirstWait;
  StepUp(recheckRate_, tried_ / limit_);
}

void InFlightLaw::FallBack() {
  limit_ = trying_ ? below_ : std::max(fewest_, limit_ / 2);
  trying_ = false;
  rechecks_ = 0;
  changed_ = true;
  WaitLonger();
}

void InFlightLaw::WaitLonger() {
  retried_ = false;
  lastRate_ = 0;
  nextWait_ = nextWait_ == 0 ? kFirstWait : std::min(2 * nextWait_, kLongestWait);
  wait_ = nextWait_;
}

void CallLimit::Pin(size_t inFlight) {
  pinned_.store(true, std::memory_order_relaxed);
  inFlight_.store(std::clamp<size_t>(inFlight, 1, InFlightLaw::kMost), std::memory_order_relaxed);
}

void CallLimit::KeepAtLeast(size_t fewest) {
  law_ = InFlightLaw(std::clamp<size_t>(fewest, 1, 2));
  if (!pinned_.load(std::memory_order_relaxed)) {
    inFlight_.store(law_.Limit(), std::memory_order_relaxed);
  }
}

void CallLimit::RaiseFloor() {
  const std::lock_guard lock(judging_);
  law_.RaiseFloor();
  if (!pinned_.load(std::memory_order_relaxed)) {
    inFlight_.store(law_.Limit(), std::memory_order_relaxed);
  }
}

// A lost update among racing threads only blurs the measure.
void CallLimit::Record(std::chrono::nanoseconds took, size_t calls) {
  if (calls == 0) return;
  const int64_t average = averageNanoseconds_.load(std::memory_order_relaxed);
  const int64_t counted =
      std::min<int64_t>(took.count() / static_cast<int64_t>(calls), kLongestCountedCall);
  averageNanoseconds_.store(average + (counted - average) / 32, std::memory_order_relaxed);
  // Where calls are quick, the walk makes them as they come and no limit applies: not worth
  // counting in rounds.
  if (pinned_.load(std::memory_order_relaxed) || !Slow()) return;

  const int64_t now = SteadyNanoseconds();
  int64_t start = roundStart_.load(std::memory_order_relaxed);
  if (start == 0) {
    roundStart_.compare_exchange_strong(start, now - took.count(), std::memory_order_relaxed);
    start = roundStart_.load(std::memory_order_relaxed);
  }
  tally_->fetch_add(calls, std::memory_order_relaxed);
  roundBusy_.fetch_add(took.count(), std::memory_order_relaxed);
  const uint64_t made = roundCalls_.fetch_add(calls, std::memory_order_relaxed) + calls;
  const uint64_t wanted = std::max(kFewestRoundCalls, kRoundCallsPerInFlight * InFlight());
  const int64_t shortest =
      std::max(kShortestRound, kRoundLatencies * lastLatency_.load(std::memory_order_relaxed));
  // A kind of call the walk makes seldom is judged all the same, after its fewest calls: a step up
  // that does not pay must not stand for long.
  if (made >= kFewestRoundCalls &&
      ((made >= wanted && now - start >= shortest) || now - start >= kLongestRound)) {
    EndRound(now);
  }
}

// Whoever ends the round judges it; the others go on counting for the next.
void CallLimit::EndRound(int64_t now) {
  std::unique_lock lock(judging_, std::try_to_lock);
  if (!lock) return;
  const int64_t start = roundStart_.exchange(now, std::memory_order_relaxed);
  const uint64_t calls = roundCalls_.exchange(0, std::memory_order_relaxed);
  const int64_t busy = roundBusy_.exchange(0, std::memory_order_relaxed);
  const double seconds = static_cast<double>(now - start) / 1e9;
  if (calls == 0 || seconds <= 0) return;
  const uint64_t tally = tally_->load(std::memory_order_relaxed);
  const uint64_t allCalls = tally - roundTallyStart_.exchange(tally, std::memory_order_relaxed);
  lastLatency_.store(busy / static_cast<int64_t>(calls), std::memory_order_relaxed);
  law_.Judge({static_cast<double>(allCalls) / seconds, static_cast<double>(busy) / 1e9 / seconds,
              static_cast<double>(busy) / 1e9 / static_cast<double>(calls)});
  inFlight_.store(law_.Limit(), std::memory_order_relaxed);
}

}  // namespace oldsweep
