// How long one kind of file-system call takes here, for those who decide how to make the next
// ones: many in flight at once where each is a round trip, few where they are quick.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace oldsweep {

/// A running average over about the last 32 calls of one kind.
class CallGauge {
 public:
  /// Calls take long here: worth many in flight at once.
  bool Slow() const;
  void Record(std::chrono::nanoseconds took);

 private:
  std::atomic<int64_t> averageNanoseconds_{0};
};

}  // namespace oldsweep
