// The steady clock as a count, for measures kept in atomics.
#pragma once

#include <chrono>
#include <cstdint>

namespace oldsweep {

inline int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace oldsweep
