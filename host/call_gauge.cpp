#include "host/call_gauge.h"

#include <algorithm>

namespace oldsweep {
namespace {

// A call that takes longer than this, on average, is a round trip rather than work on this
// machine. A call counts at most a few times that, so that a few stalls (a page fault, a
// preempted thread) do not make a fast disk slow.
constexpr int64_t kSlowCallNanoseconds = 50'000;
constexpr int64_t kLongestCountedCall = 4 * kSlowCallNanoseconds;

}  // namespace

bool CallGauge::Slow() const {
  return averageNanoseconds_.load(std::memory_order_relaxed) > kSlowCallNanoseconds;
}

void CallGauge::Record(std::chrono::nanoseconds took) {
  // A lost update among racing threads only blurs the average.
  const int64_t average = averageNanoseconds_.load(std::memory_order_relaxed);
  const int64_t counted = std::min<int64_t>(took.count(), kLongestCountedCall);
  averageNanoseconds_.store(average + (counted - average) / 32, std::memory_order_relaxed);
}

}  // namespace oldsweep
