/*
 * Turns UTC file times into local calendar dates by the zone rules of the write's UTC year,
 * keeping the last year's rules under a lock.
 */
#include "host/windows/calendar.h"

namespace oldsweep::windows_host {

std::optional<CivilDate> LocalCalendar::DateOf(int64_t ticks) {
  if (ticks < 0) return std::nullopt;
  FILETIME written{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME universal;
  SYSTEMTIME local;
  if (!FileTimeToSystemTime(&written, &universal)) return std::nullopt;
  const std::optional<TIME_ZONE_INFORMATION> zone = ZoneFor(universal.wYear);
  // Null: the zone in force now.
  if (!SystemTimeToTzSpecificLocalTime(zone ? &*zone : nullptr, &universal, &local)) {
    return std::nullopt;
  }
  // Judged after the conversion: a write late on 31 December 1979 UTC passes where local time is
  // already 1980.
  if (local.wYear < 1980 || local.wYear > 2107) return std::nullopt;
  return CivilDate{local.wYear, local.wMonth, local.wDay};
}

// A copy: the conversion runs outside the lock.
std::optional<TIME_ZONE_INFORMATION> LocalCalendar::ZoneFor(WORD year) {
  std::lock_guard lock(mutex_);
  if (year != year_) {
    // Set even if the fetch fails, so a failed year isn't asked for again until another
    // intervenes.
    year_ = year;
    known_ = GetTimeZoneInformationForYear(year, nullptr, &zone_);
  }
  if (!known_) return std::nullopt;
  return zone_;
}

CivilDate LocalToday() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return CivilDate{now.wYear, now.wMonth, now.wDay};
}

}  // namespace oldsweep::windows_host
