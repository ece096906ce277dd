#include "host/linux/clock.h"

namespace oldsweep::linux_host {

CivilDate LocalClock::Today() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < todayStart_ || now.tv_sec >= todayEnd_) LearnToday(now.tv_sec);
  return today_;
}

// mktime finds the true midnights across a DST change.
void LocalClock::LearnToday(time_t now) {
  struct tm local;
  localtime_r(&now, &local);
  today_ = CivilDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
  struct tm midnight {};
  midnight.tm_year = local.tm_year;
  midnight.tm_mon = local.tm_mon;
  midnight.tm_mday = local.tm_mday;
  midnight.tm_isdst = -1;
  todayStart_ = mktime(&midnight);
  midnight = tm{};
  midnight.tm_year = local.tm_year;
  midnight.tm_mon = local.tm_mon;
  midnight.tm_mday = local.tm_mday + 1;
  midnight.tm_isdst = -1;
  todayEnd_ = mktime(&midnight);
  // Where a zone skips midnight itself, mktime may land off the day; then cache nothing.
  if (todayStart_ > now || todayEnd_ <= now) todayStart_ = todayEnd_ = now;
}

}  // namespace oldsweep::linux_host
