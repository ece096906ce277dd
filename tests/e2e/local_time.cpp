#include "local_time.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "setup_error.h"

namespace oldsweep::e2e {
namespace {

// mktime reads the zone from TZ; the test process borrows it for one conversion.
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone.c_str(), 1);
    tzset();
  }
  ~ScopedZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// An unknown zone silently means UTC to the C library, which would hide every zone rule.
void RequireZone(const std::string& zone) {
  if (zone == "UTC") return;
  Require(std::filesystem::exists("/usr/share/zoneinfo/" + zone),
          "time zone " + zone + " is not installed (package tzdata)");
}

}  // namespace

LocalTime DaysAfter(const LocalTime& time, int days) {
  using namespace std::chrono;
  const sys_days start{year{time.Year} / month{static_cast<unsigned>(time.Month)} /
                       day{static_cast<unsigned>(time.Day)}};
  const year_month_day shifted{start + std::chrono::days{days}};
  return LocalTime{static_cast<int>(shifted.year()),
                   static_cast<int>(unsigned{shifted.month()}),
                   static_cast<int>(unsigned{shifted.day()}),
                   time.Hour,
                   time.Minute,
                   time.Second};
}

time_t MomentOf(const LocalTime& time, const std::string& zone) {
  RequireZone(zone);
  const ScopedZone scoped(zone);
  std::tm fields{};
  fields.tm_year = time.Year - 1900;
  fields.tm_mon = time.Month - 1;
  fields.tm_mday = time.Day;
  fields.tm_hour = time.Hour;
  fields.tm_min = time.Minute;
  fields.tm_sec = time.Second;
  fields.tm_isdst = -1;
  const time_t moment = std::mktime(&fields);
  const bool exact =
      fields.tm_mday == time.Day && fields.tm_hour == time.Hour && fields.tm_min == time.Minute;
  if (moment == -1 || !exact) {
    throw SetupError(Format(time) + " does not exist as a local time in " + zone);
  }
  return moment;
}

time_t DaysAgo(int days) {
  return MomentOf(DaysAfter(kToday, -days), "UTC");
}

std::string Format(const LocalTime& time) {
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", time.Year, time.Month, time.Day,
                time.Hour, time.Minute, time.Second);
  return text;
}

}  // namespace oldsweep::e2e
