#include "purge/purge.h"

namespace oldsweep {

// Two lookups kept out at the least gain what they hide of the walk's own work even where the
// server answers one request at a time, and of the removals', where they run ahead into other
// folders. But there a removal follows its lookup by a while, and its date is read again: two pay
// only where that is answered here, from what the client keeps of the lookup. The first removals
// show it, their dates read again even where just looked up (a block's worth of calls more at
// most), and after them the law's trials of two: where most in a block took no round trip, two are
// kept from then on.
void FileQueue::SecondReadCost::Record(std::chrono::nanoseconds took, CallLimit& calls) {
  if (raised_.load(std::memory_order_relaxed)) return;
  if (took.count() > CallLimit::kSlowCallNanoseconds) slow_.fetch_add(1, std::memory_order_relaxed);
  if ((made_.fetch_add(1, std::memory_order_relaxed) + 1) % kBlock != 0) return;
  const uint32_t slow = slow_.exchange(0, std::memory_order_relaxed);
  if (2 * slow < kBlock && !raised_.exchange(true, std::memory_order_relaxed)) calls.RaiseFloor();
}

}  // namespace oldsweep
