#pragma once
// Timestamps, clocks and their text forms. Every instant is UTC, held as
// microseconds since the Unix epoch. A text without an offset is read as UTC.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::base {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Whole days in a span of microseconds, rounded towards minus infinity (as
// Python's timedelta.days): -1 for a span just below zero.
constexpr std::int64_t floor_days(std::int64_t micros) {
  std::int64_t q = micros / kMicrosPerDay;
  if (micros % kMicrosPerDay != 0 && micros < 0) --q;
  return q;
}

struct Timestamp {
  std::int64_t us = 0;  // microseconds since 1970-01-01T00:00:00Z

  constexpr Timestamp() = default;
  constexpr explicit Timestamp(std::int64_t micros) : us(micros) {}

  static Timestamp from_seconds(double seconds);  // rounds to the nearest microsecond
  double seconds() const { return static_cast<double>(us) / 1e6; }  // time.time() form

  Timestamp plus_seconds(double s) const;
  Timestamp plus_micros(std::int64_t m) const { return Timestamp(us + m); }
  // (a - b).total_seconds()
  friend double seconds_between(Timestamp later, Timestamp earlier) {
    return static_cast<double>(later.us - earlier.us) / 1e6;
  }
  friend constexpr auto operator<=>(Timestamp, Timestamp) = default;
  friend constexpr bool operator==(Timestamp, Timestamp) = default;
};

// Calendar parts of a timestamp (proleptic Gregorian, UTC).
struct CivilTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, micro = 0;
};
CivilTime to_civil(Timestamp t);
// Throws ValueError for out-of-range parts (month 13, day 31 in April, ...).
Timestamp from_civil(const CivilTime& c);
Timestamp from_civil(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                     int micro = 0);
bool is_leap_year(int year);
int days_in_month(int year, int month);
// Days since 1970-01-01 for a civil date, and back.
std::int64_t days_from_civil(int year, int month, int day);
void civil_from_days(std::int64_t days, int& year, int& month, int& day);
// ISO weekday: Monday = 1 ... Sunday = 7.
int iso_weekday(Timestamp t);

// Record form: "YYYY-MM-DD HH:MM:SS[.ffffff]+00:00" (str() of an aware datetime).
std::string format_record(Timestamp t);
// ISO form: "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00" (isoformat() of an aware datetime).
std::string format_iso(Timestamp t);
// ISO form without offset: "YYYY-MM-DDTHH:MM:SS[.ffffff]" (isoformat() of a naive UTC datetime).
std::string format_iso_naive(Timestamp t);
// Cluster form: "YYYY-MM-DDTHH:MM:SS[.ffffff]Z".
std::string format_cluster(Timestamp t);
// Microseconds are written only when non-zero in all forms.

// Lenient ISO-8601 reader (datetime.fromisoformat of Python 3.11): a date alone
// ("2024-05-01"), date and time joined by 'T' or a blank, seconds optional,
// fraction of 1-6 digits (more are cut), offset "Z", "+HH:MM", "+HHMM",
// "+HH:MM:SS" or none (then UTC). The result is converted to UTC.
// Throws ValueError "Invalid isoformat string: '<text>'", or for a part out of
// range Python's message for it ("day is out of range for month", ...).
Timestamp parse_timestamp(std::string_view text);
std::optional<Timestamp> try_parse_timestamp(std::string_view text);

// An instant with the UTC offset its text was written in (0 for a text
// without an offset). Comparisons go by `instant`.
struct ZonedTimestamp {
  Timestamp instant;
  std::int64_t offset_us = 0;
};
// The same reader, keeping the offset; nothing for text it does not accept.
std::optional<ZonedTimestamp> try_parse_zoned_timestamp(std::string_view text);
// ISO form in the instant's own offset: "...T...+00:00" for UTC,
// "2025-03-01T14:00:00+02:00" for an instant read with +02:00.
std::string format_iso(const ZonedTimestamp& t);

// The source of "now". Components take a Clock so tests can set time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Timestamp now() const;     // wall clock, UTC
  virtual double monotonic() const;  // seconds, steady
};
// The process-wide system clock.
const Clock& system_clock();

}  // namespace orvel::base
