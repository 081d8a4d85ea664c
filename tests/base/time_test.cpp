/*
 * Covers timestamps held as signed microseconds since 1970 in UTC: building them from calendar
 * fields, printing them in several text forms, parsing ISO text and converting float seconds.
 * Parsing folds an offset into the instant, and a separate zoned reading keeps that offset so the
 * text can be written back. Many checks compare the printed record form, so a fault in
 * format_record also shows up in the parsing tests.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "orvel/base/errors.hpp"
#include "orvel/base/time.hpp"
#include "support/fake_clock.hpp"

namespace {

using namespace orvel::base;

TEST(TimeFormat, FormsWithAndWithoutMicroseconds) {
  Timestamp whole = from_civil(2024, 5, 1, 12, 30, 45);
  // The last argument is in microseconds, so 123 prints as .000123, padded to six digits. A zero
  // fraction is left out altogether.
  Timestamp frac = from_civil(2024, 5, 1, 12, 30, 45, 123);
  EXPECT_EQ(format_record(whole), "2024-05-01 12:30:45+00:00");
  EXPECT_EQ(format_record(frac), "2024-05-01 12:30:45.000123+00:00");
  EXPECT_EQ(format_iso(whole), "2024-05-01T12:30:45+00:00");
  EXPECT_EQ(format_iso(frac), "2024-05-01T12:30:45.000123+00:00");
  EXPECT_EQ(format_iso_naive(frac), "2024-05-01T12:30:45.000123");
  EXPECT_EQ(format_cluster(whole), "2024-05-01T12:30:45Z");
  EXPECT_EQ(format_cluster(frac), "2024-05-01T12:30:45.000123Z");
  EXPECT_EQ(format_record(Timestamp(0)), "1970-01-01 00:00:00+00:00");
  // One microsecond before the epoch must fall in the previous day. Division that truncates
  // towards zero would put it on 1970-01-01 with a negative time.
  EXPECT_EQ(format_record(Timestamp(-1)), "1969-12-31 23:59:59.999999+00:00");
}

TEST(TimeParse, ReadsIsoFormsAndConvertsToUtc) {
  struct Case {
    const char* text;
    const char* record;  // expected, in record form
  };
  // The offset is subtracted to reach UTC: 12:30:45-05:30 becomes 18:00:45, and midnight at +0130
  // falls on the day before. Fractions are padded on the right, so ,25 means 250000 microseconds.
  // Text without an offset is read as UTC.
  const Case cases[] = {
      {"2024-05-01", "2024-05-01 00:00:00+00:00"},
      {"2024-05-01T12:30:45", "2024-05-01 12:30:45+00:00"},
      {"2024-05-01 12:30:45", "2024-05-01 12:30:45+00:00"},
      {"2024-05-01 12:30:45.123456+00:00", "2024-05-01 12:30:45.123456+00:00"},
      {"2024-05-01T12:30:45+02:00", "2024-05-01 10:30:45+00:00"},
      {"2024-05-01T12:30:45-05:30", "2024-05-01 18:00:45+00:00"},
      {"2024-05-01T00:00:00+0130", "2024-04-30 22:30:00+00:00"},
      {"2024-05-01T12:30:45+02:00:30", "2024-05-01 10:30:15+00:00"},
      {"2024-05-01T12:30:45.5Z", "2024-05-01 12:30:45.500000+00:00"},
      {"2024-05-01T12:30:45.1234567", "2024-05-01 12:30:45.123456+00:00"},  // 7th digit cut
      {"2024-05-01 12:30:45,25", "2024-05-01 12:30:45.250000+00:00"},
      {"20240501T123045", "2024-05-01 12:30:45+00:00"},
      {"2024-05-01T12", "2024-05-01 12:00:00+00:00"},
      {"2024-05-01T12:30", "2024-05-01 12:30:00+00:00"},
      {"2024-05-01T1230", "2024-05-01 12:30:00+00:00"},
      {"2024-W18-3", "2024-05-01 00:00:00+00:00"},
      {"2024-02-29", "2024-02-29 00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    Timestamp t = parse_timestamp(c.text);
    std::string got = format_record(t);
    // Python prints six fraction digits when any are non-zero; ours prints them the same way.
    EXPECT_EQ(got, c.record) << c.text;
  }
}

TEST(TimeParse, ZonedReadingKeepsTheOffset) {
  const auto t = try_parse_zoned_timestamp("2024-05-01T12:30:45-05:30");
  // Stops the test here on failure, since the next lines dereference the optional.
  ASSERT_TRUE(t);
  EXPECT_EQ(format_record(t->instant), "2024-05-01 18:00:45+00:00");
  // The offset keeps its sign: -(18000 + 1800) seconds, in microseconds, even though the instant
  // was moved forward by that amount.
  EXPECT_EQ(t->offset_us, -(5 * 3600 + 30 * 60) * kMicrosPerSecond);
  EXPECT_EQ(try_parse_zoned_timestamp("2024-05-01")->offset_us, 0);
  EXPECT_FALSE(try_parse_zoned_timestamp("2024-02-30"));
  EXPECT_FALSE(try_parse_zoned_timestamp("garbage"));
  // Written back in the offset it was read with.
  for (const char* text : {"2024-05-01T12:30:45-05:30", "2024-05-01T12:30:45.250000+02:00",
                           "2024-05-01T12:30:45+00:00", "2024-05-01T12:30:45+01:02:03"})
    EXPECT_EQ(format_iso(*try_parse_zoned_timestamp(text)), text);
  // Z and +00:00 are the same offset once parsed, so the Z itself is not preserved.
  EXPECT_EQ(format_iso(*try_parse_zoned_timestamp("2024-05-01T12:30:45Z")), "2024-05-01T12:30:45+00:00");
}

TEST(TimeParse, RefusesGarbageWithPythonMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Two kinds of refusal: text of the wrong shape is quoted whole, while well-formed text with a
  // field out of range names that field. An offset of 24 hours and a week 53 in a year with only
  // 52 weeks count as the first kind.
  const Case cases[] = {
      {"garbage", "Invalid isoformat string: 'garbage'"},
      {"2024-5-1", "Invalid isoformat string: '2024-5-1'"},
      {"2024-05-01T", "Invalid isoformat string: '2024-05-01T'"},
      {"2024-05-01T12:30:45 ", "Invalid isoformat string: '2024-05-01T12:30:45 '"},
      {" 2024-05-01", "Invalid isoformat string: ' 2024-05-01'"},
      {"2024-05-01T12:30:45+24:00", "Invalid isoformat string: '2024-05-01T12:30:45+24:00'"},
      {"2023-W53-1", "Invalid isoformat string: '2023-W53-1'"},
      {"", "Invalid isoformat string: ''"},
      {"2024-02-30", "day is out of range for month"},
      {"2023-02-29", "day is out of range for month"},
      {"2024-13-01", "month must be in 1..12"},
      {"2024-05-01T24:00", "hour must be in 0..23"},
      {"2024-05-01T12:60", "minute must be in 0..59"},
  };
  for (const auto& c : cases) {
    try {
      parse_timestamp(c.text);
      // ADD_FAILURE records the miss and goes on, where FAIL would leave the remaining rows
      // untested.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_FALSE(try_parse_timestamp(c.text).has_value()) << c.text;
  }
}

TEST(TimeParse, RoundTripsEveryForm) {
  // The values are the epoch, a whole second, one with a fraction, one just before a midnight in
  // 1969, and the last microsecond of year 9999.
  for (std::int64_t us : {std::int64_t{0}, std::int64_t{1714566645000000}, std::int64_t{1714566645123456},
                          std::int64_t{-86400000001}, std::int64_t{253402300799999999}}) {
    Timestamp t(us);
    EXPECT_EQ(parse_timestamp(format_record(t)), t) << us;
    EXPECT_EQ(parse_timestamp(format_iso(t)), t) << us;
    // The naive form carries no offset, and it survives the round trip only because such text is
    // read back as UTC.
    EXPECT_EQ(parse_timestamp(format_iso_naive(t)), t) << us;
    EXPECT_EQ(parse_timestamp(format_cluster(t)), t) << us;
  }
}

TEST(TimeCivil, CalendarArithmetic) {
  EXPECT_EQ(from_civil(1970, 1, 1).us, 0);
  EXPECT_EQ(iso_weekday(from_civil(2024, 5, 1)), 3);  // a Wednesday
  // Sunday is 7, not 0. The date lies before the epoch, so the day count is negative and a plain
  // remainder would come out negative too.
  EXPECT_EQ(iso_weekday(from_civil(1969, 12, 28)), 7);
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_EQ(days_in_month(2024, 2), 29);
  // 1600 is divisible by 400, so it has a February 29, unlike 1900.
  CivilTime c = to_civil(from_civil(1600, 2, 29, 23, 59, 58, 7));
  EXPECT_EQ(c.year, 1600);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.second, 58);
  EXPECT_EQ(c.micro, 7);
  // Day 59 is 1970-03-01 and 11016 is 2000-02-29, so both sides of a February end are tried.
  // -800000 lies before year 1, and 2932896 is 9999-12-31.
  for (std::int64_t d : {-800000, -1, 0, 59, 60, 365, 11016, 2932896}) {
    int y, m, dd;
    civil_from_days(d, y, m, dd);
    EXPECT_EQ(days_from_civil(y, m, dd), d);
  }
  EXPECT_THROW(from_civil(2024, 4, 31), ValueError);
}

TEST(TimeSeconds, FloatSecondsRoundToMicroseconds) {
  // As datetime.fromtimestamp: fraction scaled to microseconds, then half to even.
  EXPECT_EQ(Timestamp::from_seconds(1.0000005).us, 1000001);
  // Here the scaled fraction is about 2.5 microseconds, and it has to end on the even 2.
  EXPECT_EQ(Timestamp::from_seconds(2.0000025).us, 2000002);
  EXPECT_EQ(Timestamp::from_seconds(1714566645.123456).us, 1714566645123456);
  EXPECT_EQ(Timestamp::from_seconds(-1.5).us, -1500000);
  EXPECT_EQ(Timestamp(1000000).plus_seconds(0.25).us, 1250000);
  // The result is the first argument minus the second, so swapping them flips the sign.
  EXPECT_DOUBLE_EQ(seconds_between(Timestamp(3500000), Timestamp(1000000)), 2.5);
  EXPECT_THROW(Timestamp::from_seconds(std::nan("")), ValueError);
}

TEST(TimeClock, FakeClockAdvancesBothClocks) {
  orvel::testing::FakeClock clock(from_civil(2026, 1, 1), 10.0);
  // One call moves both readings by the same 1.5 seconds: the wall clock from midnight, the
  // monotonic one from 10.0.
  clock.advance(1.5);
  EXPECT_EQ(format_record(clock.now()), "2026-01-01 00:00:01.500000+00:00");
  EXPECT_DOUBLE_EQ(clock.monotonic(), 11.5);
  // The system clock is after 2020 and its monotonic reading does not go back.
  EXPECT_GT(system_clock().now(), from_civil(2020, 1, 1));
  // Declarators in one declaration are initialised from left to right, so a is read before b.
  // Equal readings are allowed because the clock may not tick between the calls.
  double a = system_clock().monotonic(), b = system_clock().monotonic();
  EXPECT_LE(a, b);
}

}  // namespace
