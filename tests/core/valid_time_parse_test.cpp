/*
 * Checks how date texts become UTC instants and how instants are written back. The tests are
 * tables of input and expected text: each row goes through parse_iso or parse_as_of, and the iso
 * helper turns the result into text for the comparison. The two parsers differ on bad input.
 * parse_iso throws when a text is present but wrong and gives no value when it is absent or blank,
 * while parse_as_of searches a sentence and gives no value for anything it cannot read. The last
 * test covers isoz and the end-of-period functions directly.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/time.hpp"
#include "orvel/core/valid_time.hpp"

namespace orvel::core {
namespace {

using base::Timestamp;

std::string iso(std::optional<Timestamp> t) { return t ? *isoz(t) : "<none>"; }

TEST(ValidTimeParse, ReducedAndIsoForms) {
  struct Case {
    const char* text;
    bool end;
    const char* want;
  };
  // The end flag matters just for the reduced forms, year and year-month: "2024-02" with end set
  // gives the last microsecond of February 29, while a full date stays at midnight. Offsets are
  // subtracted to reach UTC, so 10:30:00 at -05:30:15 becomes 16:00:15. Fractions are cut to six
  // digits, not rounded. A week without a day means its Monday, and week dates may fall in a
  // neighbouring calendar year, as 2025-W01-1 does.
  const Case cases[] = {
      {"2024", false, "2024-01-01T00:00:00+00:00"},
      {"2024", true, "2024-12-31T23:59:59.999999+00:00"},
      {"2024-12", false, "2024-12-01T00:00:00+00:00"},
      {"2024-02", true, "2024-02-29T23:59:59.999999+00:00"},
      {"2023-02", true, "2023-02-28T23:59:59.999999+00:00"},
      {"1900-02", true, "1900-02-28T23:59:59.999999+00:00"},
      {"2000-02", true, "2000-02-29T23:59:59.999999+00:00"},
      {"2024-04", true, "2024-04-30T23:59:59.999999+00:00"},
      {"9999", true, "9999-12-31T23:59:59.999999+00:00"},
      {" 2024-03-12 ", false, "2024-03-12T00:00:00+00:00"},
      {" 2024-03-12 ", true, "2024-03-12T00:00:00+00:00"},
      {"2024-03-12T10:30:00Z", false, "2024-03-12T10:30:00+00:00"},
      {"2024-03-12T10:30:00+00:00", false, "2024-03-12T10:30:00+00:00"},
      {"2024-03-12 10:30:00", false, "2024-03-12T10:30:00+00:00"},
      {"2024-03-12T12:30:00+02:00", false, "2024-03-12T10:30:00+00:00"},
      {"2024-03-12T05:30:00-0500", false, "2024-03-12T10:30:00+00:00"},
      {"2024-03-12T10:30:00.1234567", false, "2024-03-12T10:30:00.123456+00:00"},
      {"2024-03-12T10:30:00,5", false, "2024-03-12T10:30:00.500000+00:00"},
      {"2024-03-12T10", false, "2024-03-12T10:00:00+00:00"},
      {"2024-03-12T1030", false, "2024-03-12T10:30:00+00:00"},
      {"20240312T103000", false, "2024-03-12T10:30:00+00:00"},
      {"20240312", false, "2024-03-12T00:00:00+00:00"},
      {"2024-W11-2", false, "2024-03-12T00:00:00+00:00"},
      {"2024W112", false, "2024-03-12T00:00:00+00:00"},
      {"2024-W11", false, "2024-03-11T00:00:00+00:00"},
      {"2024W11", false, "2024-03-11T00:00:00+00:00"},
      {"2020-W53-5", false, "2021-01-01T00:00:00+00:00"},
      {"2025-W01-1", false, "2024-12-30T00:00:00+00:00"},
      {"2024-03-12T00:30:00+01:00", false, "2024-03-11T23:30:00+00:00"},
      {"2024-03-12T10:30:00+05", false, "2024-03-12T05:30:00+00:00"},
      {"2024-03-12T103000,5", false, "2024-03-12T10:30:00.500000+00:00"},
      {"2024-03-12T10:30:00-05:30:15", false, "2024-03-12T16:00:15+00:00"},
      {"2024-03-12X10:30", false, "2024-03-12T10:30:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso(parse_iso(c.text, c.end)), c.want) << c.text;
}

TEST(ValidTimeParse, AbsentAndBlank) {
  // Absence must win over the end flag, so both values are tried on each blank form. A
  // default-constructed JSON value is null and counts as absent.
  for (bool end : {false, true}) {
    EXPECT_FALSE(parse_iso(std::nullopt, end));
    EXPECT_FALSE(parse_iso("", end));
    EXPECT_FALSE(parse_iso("   ", end));
    EXPECT_FALSE(parse_iso(nlohmann::ordered_json(), end));
  }
  // A JSON number is read like its text, so 2024 is taken as a year and not as a count of seconds.
  EXPECT_EQ(iso(parse_iso(nlohmann::ordered_json(2024))), "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(iso(parse_iso(nlohmann::ordered_json("2024-05"), true)), "2024-05-31T23:59:59.999999+00:00");
  // A value that is already a Timestamp comes back unchanged, even with end set.
  Timestamp t = base::from_civil(2024, 1, 2, 3, 4, 5);
  EXPECT_EQ(parse_iso(t, true), t);
}

TEST(ValidTimeParse, ErrorTexts) {
  // Each row breaks one rule of the accepted grammar. Months need two digits, "Z" must be upper
  // case, a fraction may follow seconds but not hours or minutes, and dashes are used throughout
  // the date or not at all. 2023 has 52 ISO weeks, so W53 is refused there although 2020-W53-5 is
  // accepted above. Offsets must stay below 24 hours, and digits must be ASCII.
  const char* bad[] = {"2024-00", "2024-13", "2024-3", "2024-03-12T10:30:00z", "2024-02-30",
                       "0000-01-01", "March 2024", "yesterday", "2024-W54", "2023-W53-1",
                       "2024-03-12T10.5", "2024-03-12T10:30.5", "2024-03-12T", "2024-03-12T25:00",
                       "2024-0312", "+2024-03-12", "12024-03-12", "2024-060", "2024-03-12T10:30:00+24:00",
                       "２０２４-03-12", "2024-03-12T10:30:00+1"};
  for (const char* text : bad) {
    try {
      parse_iso(text);
      // Without this line an accepted text would pass the test unnoticed, since no handler would
      // run.
      ADD_FAILURE() << "accepted " << text;
    } catch (const IsoDateError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("not an ISO-8601 date: ") + text);
    }
  }
  // The reported text is the trimmed one, before "Z" is replaced.
  try {
    parse_iso("  2024-13-01Z ");
    ADD_FAILURE();
  } catch (const IsoDateError& e) {
    EXPECT_STREQ(e.what(), "not an ISO-8601 date: 2024-13-01Z");
    // The underlying reason is kept apart from the message. Its wording is left open here; it just
    // has to be present.
    EXPECT_FALSE(e.cause().empty());
  }
  // Year 0000 of the reduced forms: the calendar's range check.
  EXPECT_THROW(parse_iso("0000"), base::ValueError);
  EXPECT_THROW(parse_iso("0000-05"), base::ValueError);
  // An offset that moves the instant out of the calendar.
  EXPECT_THROW(parse_iso("0001-01-01T00:00:00+01:00"), TimeRangeError);
  // 23:00 at -02:00 is 01:00 UTC on the first day of year 10000, past the last year the calendar
  // holds.
  EXPECT_THROW(parse_iso("9999-12-31T23:00:00-02:00"), TimeRangeError);
  // EXPECT_THROW also accepts derived types, so it cannot show that the two errors are unrelated.
  // The handler for ValueError stands first and would catch a TimeRangeError derived from it.
  try {
    parse_iso("0001-01-01T00:00:00+01:00");
  } catch (const base::ValueError&) {
    ADD_FAILURE() << "range error must not be an invalid-argument error";
  } catch (const TimeRangeError&) {
  }
}

TEST(ValidTimeParse, AsOfPhrases) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Results are the end of the named day, month or year. Numeric input is read as a full date or
  // else by its first four digits, so "2024-03" and "20245" both mean the year 2024. The ordinal
  // suffix is not matched to its number ("1th"). A phrase that does not fit is passed over for a
  // later one, and the first that fits wins. A date with the right shape but no place in the
  // calendar, such as 2024-13-01, gives no value and does not fall back to its year.
  const Case cases[] = {
      {"what was true as of 2024-03-12?", "2024-03-12T23:59:59.999999+00:00"},
      {"as at the 12th March 2024", "2024-03-12T23:59:59.999999+00:00"},
      {"AS OF MARCH 12, 2024", "2024-03-12T23:59:59.999999+00:00"},
      {"as of Mar. 12th 2024", "2024-03-12T23:59:59.999999+00:00"},
      {"as of 5 May. 2024", "2024-05-05T23:59:59.999999+00:00"},
      {"as of March 2024", "2024-03-31T23:59:59.999999+00:00"},
      {"as of feb 2024", "2024-02-29T23:59:59.999999+00:00"},
      {"as of May 2024", "2024-05-31T23:59:59.999999+00:00"},
      {"as of September 2023", "2023-09-30T23:59:59.999999+00:00"},
      {"as of 2024", "2024-12-31T23:59:59.999999+00:00"},
      {"as of 2024-03", "2024-12-31T23:59:59.999999+00:00"},
      {"as of 20240312", "2024-12-31T23:59:59.999999+00:00"},
      {"as of 20245", "2024-12-31T23:59:59.999999+00:00"},
      {"as of 2024-03-12T10:00", "2024-03-12T23:59:59.999999+00:00"},
      {"as of 1th June 2024", "2024-06-01T23:59:59.999999+00:00"},
      {"as\nof\tthe  2024", "2024-12-31T23:59:59.999999+00:00"},
      {"as of yesterday, or rather as of 2023", "2023-12-31T23:59:59.999999+00:00"},
      {"as of 2023 and as of 2024", "2023-12-31T23:59:59.999999+00:00"},
      {"as of 31st February 2024", "<none>"},
      {"as of 2024-13-01", "<none>"},
      {"as of 0000", "<none>"},
      {"", "<none>"},
      {"as of Sept 12, 2024", "<none>"},
      {"as of 12 Sept 2024", "<none>"},
      {"as of the 12th of March 2024", "<none>"},
      {"as of 12 March, 2024", "<none>"},
      {"as of 12/03/2024", "<none>"},
      {"as of yesterday", "<none>"},
      {"in March 2024", "<none>"},
      {"has of 2024", "<none>"},
      {"as of ２０２４", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso(parse_as_of(c.text)), c.want) << c.text;
  EXPECT_FALSE(parse_as_of(std::nullopt));
}

TEST(ValidTimeParse, IsozAndPeriodEnds) {
  EXPECT_EQ(isoz(base::from_civil(2024, 3, 12, 10, 30)), "2024-03-12T10:30:00+00:00");
  // Microseconds are written with six digits when they are not zero and left out otherwise.
  EXPECT_EQ(isoz(base::from_civil(2024, 3, 12, 10, 30, 0, 500000)), "2024-03-12T10:30:00.500000+00:00");
  EXPECT_EQ(isoz(base::from_civil(1, 1, 1)), "0001-01-01T00:00:00+00:00");
  EXPECT_EQ(isoz(std::nullopt), std::nullopt);
  EXPECT_EQ(isoz(no_date()), "0001-01-01T00:00:00+00:00");
  // One microsecond past the last representable instant must throw instead of printing a
  // five-digit year.
  EXPECT_THROW(isoz(Timestamp(base::from_civil(9999, 12, 31, 23, 59, 59, 999999).us + 1)), TimeRangeError);
  EXPECT_THROW(end_of_year(0), base::ValueError);
  EXPECT_THROW(end_of_month(2024, 13), base::ValueError);
  EXPECT_THROW(end_of_day(2023, 2, 29), base::ValueError);
  EXPECT_EQ(isoz(end_of_day(2024, 2, 29)), "2024-02-29T23:59:59.999999+00:00");
}

}  // namespace
}  // namespace orvel::core
