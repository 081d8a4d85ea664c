/*
 * Converts between microsecond counts since the Unix epoch, calendar parts and ISO-8601 text, and
 * supplies the system clock. Writing runs from a Timestamp through to_civil into one shared
 * formatter. Reading runs through IsoReader, which checks the form plus week and offset ranges,
 * then from_civil, which checks the calendar parts, and last subtracts the written offset to reach
 * UTC. Both directions rest on days_from_civil and civil_from_days, which check nothing, so their
 * callers must pass sensible parts.
 */
#include "orvel/base/time.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"

namespace orvel::base {

namespace {

// Seconds as a float to whole microseconds, half to even, splitting off the
// integral part first so large values keep their precision.
std::int64_t seconds_to_micros(double seconds) {
  // NaN would slip through the range comparisons below, and casting it to an integer is undefined,
  // so it is stopped first.
  if (!std::isfinite(seconds)) throw ValueError("cannot convert float NaN or infinity to a time");
  double int_part = 0;
  double frac = std::modf(seconds, &int_part);
  // The fraction keeps the sign of the input: -1.5 splits into -1 and -500000. A fraction that
  // rounds up to 1000000 simply carries over in the final sum.
  double frac_us = std::nearbyint(frac * 1e6);
  double total = int_part * 1e6 + frac_us;
  // Tested on the double, a little inside the int64 limits, so neither the casts nor the
  // multiplication below can overflow.
  if (total >= 9.2e18 || total <= -9.2e18) throw ValueError("timestamp out of range");
  return static_cast<std::int64_t>(int_part) * kMicrosPerSecond + static_cast<std::int64_t>(frac_us);
}

}  // namespace

Timestamp Timestamp::from_seconds(double seconds) { return Timestamp(seconds_to_micros(seconds)); }

// Only the addend is rounded; the existing count never passes through a double and stays exact.
Timestamp Timestamp::plus_seconds(double s) const { return Timestamp(us + seconds_to_micros(s)); }

// ---------------------------------------------------------------------------
// Calendar (proleptic Gregorian; days_from_civil after H. Hinnant)

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must come before the lookup, since month 0 or 13 would index outside kDays.
  if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Counts years from March, so a leap day falls at the end of its year and needs no special case.
// For 1970-01-01, y is 1969, era 4, yoe 369 and doy 306, so doe is 135080, and 4 * 146097 + 135080
// - 719468 gives 0.
std::int64_t days_from_civil(int year, int month, int day) {
  std::int64_t y = year - (month <= 2 ? 1 : 0);
  // Division truncates towards zero, so negative years are shifted first: y = -1 gives era -1 and
  // yoe 399, never a negative yoe.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t mp = (month + 9) % 12;
  // The fraction yields the days before month mp: 0 for March, 31 for April, 61 for May.
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the era's last day, 146096, this is (146096
  // - 100 + 4 - 1) / 365 = 399; without the last term it would be 400.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February end the March-based year, so they belong to the next civil year.
  year = static_cast<int>(y + (month <= 2 ? 1 : 0));
}

CivilTime to_civil(Timestamp t) {
  CivilTime c;
  // Flooring keeps rem non-negative before the epoch: us = -1 gives day -1 and 23:59:59.999999 on
  // 1969-12-31.
  std::int64_t days = floor_days(t.us);
  std::int64_t rem = t.us - days * kMicrosPerDay;
  civil_from_days(days, c.year, c.month, c.day);
  std::int64_t secs = rem / kMicrosPerSecond;
  c.micro = static_cast<int>(rem % kMicrosPerSecond);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>((secs / 60) % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

Timestamp from_civil(const CivilTime& c) {
  if (c.year < 1 || c.year > 9999) throw ValueError("year " + std::to_string(c.year) + " is out of range");
  if (c.month < 1 || c.month > 12) throw ValueError("month must be in 1..12");
  // Relies on the month check above, because days_in_month throws for a bad month itself. With
  // several bad parts, the first check in this order decides the message.
  if (c.day < 1 || c.day > days_in_month(c.year, c.month))
    throw ValueError("day is out of range for month");
  if (c.hour < 0 || c.hour > 23) throw ValueError("hour must be in 0..23");
  if (c.minute < 0 || c.minute > 59) throw ValueError("minute must be in 0..59");
  if (c.second < 0 || c.second > 59) throw ValueError("second must be in 0..59");
  if (c.micro < 0 || c.micro > 999999) throw ValueError("microsecond must be in 0..999999");
  std::int64_t days = days_from_civil(c.year, c.month, c.day);
  return Timestamp(days * kMicrosPerDay +
                   (static_cast<std::int64_t>(c.hour) * 3600 + c.minute * 60 + c.second) * kMicrosPerSecond +
                   c.micro);
}

Timestamp from_civil(int year, int month, int day, int hour, int minute, int second, int micro) {
  return from_civil(CivilTime{year, month, day, hour, minute, second, micro});
}

int iso_weekday(Timestamp t) {
  std::int64_t days = floor_days(t.us);
  // 1970-01-01 was a Thursday (4).
  std::int64_t w = (days + 3) % 7;
  // A remainder takes the sign of its dividend: day -4, a Sunday, gives -1, then 6, and returns 7.
  if (w < 0) w += 7;
  return static_cast<int>(w) + 1;
}

// ---------------------------------------------------------------------------
// Text forms

namespace {

std::string format_with(Timestamp t, char sep, const char* suffix) {
  CivilTime c = to_civil(t);
  char buf[64];
  int n;
  if (c.micro)
    n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d.%06d%s", c.year, c.month, c.day,
                      sep, c.hour, c.minute, c.second, c.micro, suffix);
  else
    n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d%s", c.year, c.month, c.day, sep,
                      c.hour, c.minute, c.second, suffix);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string format_record(Timestamp t) { return format_with(t, ' ', "+00:00"); }
std::string format_iso(Timestamp t) { return format_with(t, 'T', "+00:00"); }
std::string format_iso_naive(Timestamp t) { return format_with(t, 'T', ""); }
std::string format_cluster(Timestamp t) { return format_with(t, 'T', "Z"); }

// ---------------------------------------------------------------------------
// Reader

namespace {

// A cursor over the bytes of one text, meant for one parse call. A failed read may leave the
// cursor midway and outputs partly filled, so they count only when parse returns true.
class IsoReader {
 public:
  explicit IsoReader(std::string_view s) : s_(s) {}

  // Reads the text's parts without range checks (from_civil does those, with
  // Python's messages). False when the text does not have an ISO form.
  bool parse(CivilTime& c, std::int64_t& offset_us) {
    int year, month, day;
    if (!date(year, month, day)) return false;
    c = CivilTime{year, month, day, 0, 0, 0, 0};
    offset_us = 0;
    if (p_ < s_.size()) {
      // Any single character separates date and time.
      next_code_point(s_, p_);
      // A separator with nothing after it fails here, since a time needs at least two hour digits.
      if (!time(c, offset_us)) return false;
    }
    return p_ == s_.size();
  }

 private:
  bool digits(int n, int& out) {
    // The cursor and out change only once all n digits have been read.
    if (p_ + static_cast<std::size_t>(n) > s_.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s_[p_ + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    p_ += static_cast<std::size_t>(n);
    out = v;
    return true;
  }
  bool peek(char c) const { return p_ < s_.size() && s_[p_] == c; }
  bool peek_digit() const { return p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9'; }

  // YYYY-MM-DD, YYYYMMDD, YYYY-Www[-D], YYYYWww[D]
  bool date(int& year, int& month, int& day) {
    if (!digits(4, year)) return false;
    // The character after the year fixes the style for the whole date, so "2024-0501" and
    // "202405-01" are both refused.
    bool extended = peek('-');
    if (extended) ++p_;
    if (peek('W')) {
      ++p_;
      int week = 0, wday = 1;
      if (!digits(2, week)) return false;
      if (p_ < s_.size() && (extended ? peek('-') : peek_digit())) {
        if (extended) ++p_;
        if (!digits(1, wday)) return false;
      }
      if (week < 1 || week > 53 || wday < 1 || wday > 7 || year < 1 || year > 9999) return false;
      // ISO week 1 holds the year's first Thursday.
      std::int64_t jan4 = days_from_civil(year, 1, 4);
      std::int64_t jan4_wd = ((jan4 + 3) % 7 + 7) % 7;  // 0 = Monday
      std::int64_t week1_monday = jan4 - jan4_wd;
      if (week == 53) {
        // Only years starting on Thursday, or leap years starting on Wednesday, have 53 weeks.
        std::int64_t jan1 = days_from_civil(year, 1, 1);
        std::int64_t jan1_wd = ((jan1 + 3) % 7 + 7) % 7;
        if (!(jan1_wd == 3 || (jan1_wd == 2 && is_leap_year(year)))) return false;
      }
      // For 2024-W18-3, week 1 starts on January 1, and 17 * 7 + 2 days later is 2024-05-01. The
      // year can change too: 2025-W01-1 is 2024-12-30.
      civil_from_days(week1_monday + (week - 1) * 7 + (wday - 1), year, month, day);
      return true;
    }
    if (!digits(2, month)) return false;
    if (extended) {
      if (!peek('-')) return false;
      ++p_;
    }
    return digits(2, day);
  }

  // HH[:MM[:SS[.f+]]] or HH[MM[SS[.f+]]], then Z or an offset.
  bool time(CivilTime& c, std::int64_t& offset_us) {
    int micro = 0;
    if (!clock(c.hour, c.minute, c.second, micro, true)) return false;
    c.micro = micro;
    if (p_ == s_.size()) return true;
    char t = s_[p_];
    if (t == 'Z') {
      ++p_;
      return true;
    }
    if (t != '+' && t != '-') return false;
    ++p_;
    int oh = 0, om = 0, os = 0, ou = 0;
    if (!clock(oh, om, os, ou, false)) return false;
    // from_civil never sees the offset, so its ranges are checked here, and a bad one counts as a
    // wrong form.
    if (oh > 23 || om > 59 || os > 59) return false;
    std::int64_t off = ((static_cast<std::int64_t>(oh) * 60 + om) * 60 + os) * kMicrosPerSecond + ou;
    offset_us = t == '-' ? -off : off;
    return true;
  }

  bool clock(int& h, int& m, int& sec, int& micro, bool allow_comma) {
    if (!digits(2, h)) return false;
    // Stops at "Z" or a sign after the hours and leaves it to time(). Parts not written keep the
    // caller's zeros.
    if (p_ == s_.size() || !(peek(':') || peek_digit())) return true;
    bool extended = peek(':');
    if (extended) ++p_;
    if (!digits(2, m)) return false;
    if (p_ < s_.size() && (extended ? peek(':') : peek_digit())) {
      if (extended) ++p_;
      if (!digits(2, sec)) return false;
      if (peek('.') || (allow_comma && peek(','))) {
        ++p_;
        std::size_t start = p_;
        while (peek_digit()) ++p_;
        std::size_t n = p_ - start;
        if (n == 0) return false;
        // Six digits are kept; more are cut.
        int v = 0;
        // Short fractions are padded with zeros: ".5" becomes 500000.
        for (std::size_t k = 0; k < 6; ++k) v = v * 10 + (k < n ? s_[start + k] - '0' : 0);
        micro = v;
      }
    }
    return true;
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

}  // namespace

namespace {

// Nothing when the text is not ISO-like; throws ValueError for parts out of range.
std::optional<ZonedTimestamp> read_iso(std::string_view text) {
  CivilTime c;
  std::int64_t offset_us = 0;
  if (!IsoReader(text).parse(c, offset_us)) return std::nullopt;
  // The text gives local time, so 14:00 at +02:00 becomes the instant 12:00 UTC.
  return ZonedTimestamp{Timestamp(from_civil(c).us - offset_us), offset_us};
}

}  // namespace

std::optional<ZonedTimestamp> try_parse_zoned_timestamp(std::string_view text) {
  try {
    return read_iso(text);
  } catch (const ValueError&) {
    // Range errors become an empty result here; parse_timestamp calls read_iso directly so their
    // messages reach its caller.
    return std::nullopt;
  }
}

std::string format_iso(const ZonedTimestamp& t) {
  // Shifting the instant by its offset makes the UTC formatter print local time; the "+00:00" it
  // adds is then replaced.
  std::string text = format_iso(Timestamp(t.instant.us + t.offset_us));
  if (t.offset_us == 0) return text;
  text.resize(text.size() - 6);  // "+00:00"
  const std::int64_t seconds = (t.offset_us < 0 ? -t.offset_us : t.offset_us) / kMicrosPerSecond;
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset_us < 0 ? '-' : '+', static_cast<int>(seconds / 3600),
                        static_cast<int>(seconds / 60 % 60));
  text.append(buf, static_cast<std::size_t>(n));
  if (seconds % 60 != 0) {
    n = std::snprintf(buf, sizeof buf, ":%02d", static_cast<int>(seconds % 60));
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<Timestamp> try_parse_timestamp(std::string_view text) {
  if (auto t = try_parse_zoned_timestamp(text)) return t->instant;
  return std::nullopt;
}

Timestamp parse_timestamp(std::string_view text) {
  if (auto t = read_iso(text)) return t->instant;
  throw ValueError("Invalid isoformat string: " + py_repr(text));
}

// ---------------------------------------------------------------------------
// Clocks

Timestamp Clock::now() const {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return Timestamp(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

double Clock::monotonic() const {
  auto d = std::chrono::steady_clock::now().time_since_epoch();
  // The steady clock's zero point is unspecified, so only differences between two readings mean
  // anything.
  return std::chrono::duration<double>(d).count();
}

const Clock& system_clock() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const Clock& clock = *new Clock;
  return clock;
}

}  // namespace orvel::base
