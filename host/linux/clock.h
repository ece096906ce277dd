// Today's local date, read for every file: one clock read a call, and the calendar worked out
// again only when the day changes.
#pragma once

#include <time.h>

#include "host/host.h"

namespace oldsweep::linux_host {

class LocalClock {
 public:
  /// Today's local date, read afresh on every call.
  CivilDate Today();

 private:
  void LearnToday(time_t now);

  CivilDate today_{};
  time_t todayStart_ = 0;  // the span of seconds today_ covers
  time_t todayEnd_ = 0;
};

}  // namespace oldsweep::linux_host
