// Local dates: of a file's last write, and of today.
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <optional>

#include "host/host.h"

namespace oldsweep::windows_host {

inline int64_t Ticks(const FILETIME& time) {
  return static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

// The zone's rules for the year of the write, where the system keeps them, rather than this
// year's rules for every year. One year's rules are fetched once; the workers may ask at once.
class LocalCalendar {
 public:
  std::optional<CivilDate> DateOf(int64_t ticks);

 private:
  std::optional<TIME_ZONE_INFORMATION> ZoneFor(WORD year);

  std::mutex mutex_;
  WORD year_ = 0;
  bool known_ = false;
  TIME_ZONE_INFORMATION zone_{};
};

CivilDate LocalToday();

}  // namespace oldsweep::windows_host
