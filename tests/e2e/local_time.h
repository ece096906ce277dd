// Wall-clock readings in a named time zone, for dating files and pinning the tool's "today".
#pragma once

#include <ctime>
#include <string>

namespace oldsweep::e2e {

struct LocalTime {
  int Year;
  int Month;
  int Day;
  int Hour = 12;
  int Minute = 0;
  int Second = 0;
};

/// The "now" every run sees unless a test picks another one.
inline constexpr LocalTime kToday{2026, 3, 30, 0, 5, 0};

/// The same time of day, `days` calendar days later (earlier when negative).
LocalTime DaysAfter(const LocalTime& time, int days);

/// The moment at which clocks in `zone` (a TZ value such as "Europe/Berlin") show `time`.
time_t MomentOf(const LocalTime& time, const std::string& zone);

/// `days` calendar days before kToday, in UTC.
time_t DaysAgo(int days);

/// "YYYY-MM-DD HH:MM:SS"
std::string Format(const LocalTime& time);

}  // namespace oldsweep::e2e
