// The end-of-cycle judgement and its report lines, read through a log capture.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/base/log.hpp"
#include "orvel/core/invariants.hpp"
#include "support/log_capture.hpp"

namespace {

using orvel::core::Invariant;
using orvel::core::InvariantContract;
using orvel::testing::LogCapture;
using orvel::testing::LogRecord;

// Fixture for tests that read log lines. googletest builds a new fixture for each test, so the
// capture starts empty and is already active when a contract is created.
class InvariantReport : public ::testing::Test {
 protected:
  // Runs one cycle with the given value (NaN-free) and returns the result.
  std::vector<std::string> cycle(InvariantContract& k, double value, const std::string& name = "x") {
    // Opening the cycle first keeps the previous value out of the sum or maximum; the streak
    // history in the contract survives it.
    k.begin_cycle();
    k.observe(name, value);
    return k.check();
  }
  // Filters by substring and returns copies in log order, so a result stays valid after
  // logs_.clear().
  std::vector<LogRecord> lines_with(const std::string& tag) const {
    std::vector<LogRecord> out;
    for (const auto& r : logs_.records())
      if (r.message.find(tag) != std::string::npos) out.push_back(r);
    return out;
  }
  LogCapture logs_;
};

TEST(InvariantFmt, NumberText) {
  // Whole numbers are written out in full, others with six significant digits: 1234567.0 stays
  // 1234567 while 1234567.5 becomes 1.23457e+06. The sign of -0.0 is dropped.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {3.0, "3"},       {25.0, "25"},      {2.5, "2.5"},           {0.1 + 0.2, "0.3"},
      {12.3456789, "12.3457"},             {1234567.0, "1234567"}, {1234567.5, "1.23457e+06"},
      {0.00001234, "1.234e-05"},           {0.0001234, "0.0001234"},
      {-0.0, "0"},      {-1.5, "-1.5"},    {1e20, "100000000000000000000"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(orvel::core::detail::invariant_fmt(c.value), c.text) << c.text;
}

// A breach needs a value strictly above the bound: 25 against 25 holds, while 0.5 against 0 does
// not.
TEST_F(InvariantReport, BoundItselfHolds) {
  InvariantContract zero("o", {Invariant("x", 0, "H", "P")});
  EXPECT_TRUE(cycle(zero, 0.0).empty());
  EXPECT_EQ(cycle(zero, 0.5), std::vector<std::string>{"x"});
  InvariantContract pct("o", {Invariant("x", 25.0, "H", "P", "", "last")});
  EXPECT_TRUE(cycle(pct, 25.0).empty());
}

TEST_F(InvariantReport, FirstBreachLine) {
  InvariantContract k("release", {Invariant("x", 25.0, "H", "P", "", "last")});
  EXPECT_EQ(cycle(k, 31.5), std::vector<std::string>{"x"});
  const auto lines = lines_with("BROKEN");
  ASSERT_EQ(lines.size(), 1u);
  // The owner is upper-cased in the tag, the harm text closes the line, and an empty breach text
  // leaves no trailing space.
  EXPECT_EQ(lines[0].message, "[RELEASE-INVARIANT BROKEN] x = 31.5, bound 25. H");
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].logger, "orvel.core.invariants");
}

TEST_F(InvariantReport, ContextAndBreachParts) {
  InvariantContract k("release", {Invariant("reentry_pct", 25.0, "H", "P", "Incident 12.", "last")});
  // No begin_cycle is needed, since a new contract already has an open cycle.
  k.observe("reentry_pct", 30);
  // The argument appears in parentheses after the bound, ahead of the harm and breach texts.
  k.check("released 40 nodes");
  EXPECT_EQ(lines_with("BROKEN").at(0).message,
            "[RELEASE-INVARIANT BROKEN] reentry_pct = 30, bound 25 (released 40 nodes). H Incident 12.");
}

TEST_F(InvariantReport, LongStreakRepeatsEverySixtyBreachedCycles) {
  InvariantContract k("o", {Invariant("x", 10, "H", "P", "", "last")});
  for (int i = 0; i < 130; ++i) EXPECT_EQ(cycle(k, 12), std::vector<std::string>{"x"});
  const auto lines = lines_with("BROKEN");
  // Lines fall on breached cycles 1, 61 and 121, sixty apart; 130 ends before the next at 181. A
  // steady 12 never exceeds 12 x 1.25, so worsening adds none.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "[O-INVARIANT BROKEN] x = 12, bound 10. H");
  EXPECT_EQ(lines[1].message, "[O-INVARIANT BROKEN] x = 12, bound 10 [ONGOING 61 cycles, peak 12]. H");
  EXPECT_EQ(lines[2].message, "[O-INVARIANT BROKEN] x = 12, bound 10 [ONGOING 121 cycles, peak 12]. H");
  EXPECT_EQ(k.breached_cycles(), 130);
  // 130 breached readings from the start: always breached once, never stuck.
  EXPECT_EQ(lines_with("ALWAYS BREACHED").size(), 1u);
  // The readings are identical, but a value over its bound is classed as always breached instead
  // of stuck.
  EXPECT_EQ(lines_with("STUCK").size(), 0u);
}

TEST_F(InvariantReport, WorseningReportsAtOnceAndRestartsTheRepeatCount) {
  InvariantContract a("o", {Invariant("x", 5, "H", "P", "", "last")});
  cycle(a, 10);
  cycle(a, 12.5);  // not above 10 x 1.25
  EXPECT_EQ(lines_with("BROKEN").size(), 1u);

  // Removes the lines of contract `a`, which carries the same owner and name as `b` and would be
  // counted with it.
  logs_.clear();
  InvariantContract b("o", {Invariant("x", 5, "H", "P", "", "last")});
  cycle(b, 10);
  cycle(b, 12.6);
  auto lines = lines_with("BROKEN");
  ASSERT_EQ(lines.size(), 2u);
  // 12.6 exceeds 10 x 1.25 = 12.5, so the second cycle reports at once and shows the new peak.
  EXPECT_EQ(lines[1].message, "[O-INVARIANT BROKEN] x = 12.6, bound 5 [ONGOING 2 cycles, peak 12.6]. H");
  for (int i = 3; i <= 62; ++i) cycle(b, 12.6);  // breached cycles 3..62
  lines = lines_with("BROKEN");
  ASSERT_EQ(lines.size(), 3u);
  // The repeat is counted from the last report, on cycle 2, so it comes on 2 + 60 = 62 and not on
  // 61.
  EXPECT_EQ(lines[2].message, "[O-INVARIANT BROKEN] x = 12.6, bound 5 [ONGOING 62 cycles, peak 12.6]. H");
}

TEST_F(InvariantReport, RecoveryEndsTheStreak) {
  InvariantContract k("o", {Invariant("x", 10, "H", "P", "", "last")});
  cycle(k, 11);
  cycle(k, 14);
  cycle(k, 12);
  // Reaching the bound is enough to recover. The line counts the three breached cycles and gives
  // the highest value, 14, not the latest, 12.
  EXPECT_TRUE(cycle(k, 10).empty());
  const auto rec = lines_with("RECOVERED");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].message,
            "[O-INVARIANT RECOVERED] x = 10, back within bound 10 after 3 breached cycle(s), peak 14.");
  EXPECT_EQ(rec[0].level, spdlog::level::warn);
  logs_.clear();
  cycle(k, 11);  // a new streak: no ongoing part
  EXPECT_EQ(lines_with("BROKEN").at(0).message, "[O-INVARIANT BROKEN] x = 11, bound 10. H");
}

TEST_F(InvariantReport, UnmeasuredCyclesLeaveTheStreakAlone) {
  InvariantContract k("attention", {Invariant("focus", 5, "H", "P", "", "max")});
  cycle(k, 8, "focus");
  // An unknown reading is neither a breach nor a recovery: check returns nothing, and the streak
  // resumes where it stood. The empty reason is replaced by "no reason given".
  k.begin_cycle();
  k.observe_unknown("focus", "");
  EXPECT_TRUE(k.check().empty());
  const auto un = lines_with("UNMEASURED");
  ASSERT_EQ(un.size(), 1u);
  EXPECT_EQ(un[0].message,
            "[ATTENTION-INVARIANT UNMEASURED] focus was not observed this cycle: no reason given. UNKNOWN, "
            "not zero -- a quiet gauge is not a healthy one.");
  EXPECT_EQ(un[0].level, spdlog::level::info);
  cycle(k, 8, "focus");  // the streak goes on: breached cycle 2, not a new report
  EXPECT_EQ(lines_with("BROKEN").size(), 1u);
  EXPECT_EQ(lines_with("RECOVERED").size(), 0u);
  // Counts the two measured breaches; the unmeasured cycle between them is left out.
  EXPECT_EQ(k.breached_cycles(), 2);
}

TEST_F(InvariantReport, LongUnmeasuredRunRepeatsOnItsSixtyFirstCycle) {
  InvariantContract k("attention", {Invariant("focus", 5, "H", "P", "", "max")});
  // The run reports on its first cycle and again after sixty more, so 61 cycles give two lines,
  // and only the second mentions the run length.
  for (int i = 0; i < 61; ++i) {
    k.begin_cycle();
    k.observe_unknown("focus", "no focus domains");
    k.check();
  }
  auto un = lines_with("UNMEASURED");
  ASSERT_EQ(un.size(), 2u);
  EXPECT_EQ(un[0].message,
            "[ATTENTION-INVARIANT UNMEASURED] focus was not observed this cycle: no focus domains. UNKNOWN, "
            "not zero -- a quiet gauge is not a healthy one.");
  EXPECT_EQ(un[1].message,
            "[ATTENTION-INVARIANT UNMEASURED] focus was not observed this cycle: no focus domains "
            "[61 consecutive unmeasured cycle(s)]. UNKNOWN, not zero -- a quiet gauge is not a healthy one.");
  // One measured check restarts the count.
  logs_.clear();
  // A measured value within the bound ends the run. The 60 unmeasured cycles that follow stop one
  // short of a repeat, so a single first-cycle line appears.
  cycle(k, 1, "focus");
  for (int i = 0; i < 60; ++i) {
    k.begin_cycle();
    k.observe_unknown("focus", "again");
    k.check();
  }
  un = lines_with("UNMEASURED");
  ASSERT_EQ(un.size(), 1u);
  EXPECT_EQ(un[0].message.find("consecutive"), std::string::npos);
}

TEST_F(InvariantReport, StuckAfterTwentyIdenticalHeldReadings) {
  InvariantContract k("merge", {Invariant("x", 0, "H", "tests/test_merge.py::test_fires")});
  // Nineteen equal readings stay silent; the twentieth triggers the report.
  for (int i = 0; i < 19; ++i) cycle(k, 0.0);
  EXPECT_TRUE(lines_with("STUCK").empty());
  cycle(k, 0.0);
  auto stuck = lines_with("STUCK");
  ASSERT_EQ(stuck.size(), 1u);
  // The line ends with the invariant's proof text, so the reader is pointed to the test that
  // showed the guard can fire.
  EXPECT_EQ(stuck[0].message,
            "[MERGE-INVARIANT STUCK] x has read exactly 0 on all 20 cycles (zero variance). A guard whose "
            "value is fixed by construction is not a guard -- the S1480 merge gauge logged 54 identical +0 "
            "readings while 724 MB accumulated underneath it. Confirm it can still fire: "
            "tests/test_merge.py::test_fires");
  for (int i = 0; i < 30; ++i) cycle(k, 0.0);
  // Reported once per contract run: thirty more equal readings add no line.
  EXPECT_EQ(lines_with("STUCK").size(), 1u);
  EXPECT_TRUE(lines_with("ALWAYS BREACHED").empty());
}

TEST_F(InvariantReport, OneDifferentReadingRulesStuckOut) {
  InvariantContract k("o", {Invariant("x", 10, "H", "P", "", "last")});
  // The comparison covers all readings since the start, not a recent window, so this single 1
  // outweighs the forty equal values after it.
  cycle(k, 1);
  for (int i = 0; i < 40; ++i) cycle(k, 2);
  EXPECT_TRUE(lines_with("STUCK").empty());
}

TEST_F(InvariantReport, AlwaysBreachedComesAfterThatChecksBrokenLine) {
  InvariantContract k("decay", {Invariant("x", 1, "H", "P", "", "last")});
  // Yields 4, 6, up to 40: nineteen breaches that differ, one short of the twenty needed for the
  // report.
  for (int i = 1; i <= 19; ++i) cycle(k, 2 + i * 2);
  EXPECT_TRUE(lines_with("ALWAYS BREACHED").empty());
  logs_.clear();
  // The peak so far is 40, and 1000 is above 40 x 1.25 = 50, so this check logs the worsening as
  // well. Both lines come from one call, which makes their order testable.
  cycle(k, 1000);  // the 20th: worsened, so BROKEN, then ALWAYS BREACHED
  const auto recs = logs_.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_NE(recs[0].message.find("[DECAY-INVARIANT BROKEN] x = 1000, bound 1 [ONGOING 20 cycles, peak 1000]"),
            std::string::npos);
  EXPECT_EQ(recs[1].message,
            "[DECAY-INVARIANT ALWAYS BREACHED] x has been over bound 1 on ALL 20 readings since start "
            "(peak 1000). A guard breached on every reading is as fixed by construction as one that never "
            "moves, and reports as little. Decide which it is: a bound calibrated against conditions that "
            "have changed, or a real breach nobody has acted on. Both are open; silence is not one of them.");
}

TEST_F(InvariantReport, OneHeldReadingRulesAlwaysBreachedOut) {
  InvariantContract k("o", {Invariant("x", 1, "H", "P", "", "last")});
  // One reading within the bound is enough to rule the report out for good, however long the
  // breach that follows.
  cycle(k, 0);
  for (int i = 0; i < 40; ++i) cycle(k, 5);
  EXPECT_TRUE(lines_with("ALWAYS BREACHED").empty());
}

TEST_F(InvariantReport, UnobservedReadingIsJudgedAsZero) {
  InvariantContract k("o", {Invariant("x", 1, "H", "P", "", "last")});
  cycle(k, 3);
  // Neither observe nor observe_unknown is called in this cycle. Silence counts as a reading of
  // 0.0, unlike an explicit unknown, which would have left the streak open.
  k.begin_cycle();
  EXPECT_TRUE(k.check().empty());  // 0.0 holds: the streak ends
  EXPECT_EQ(lines_with("RECOVERED").size(), 1u);
}

TEST_F(InvariantReport, LogHoldsFormatsPercentPlaceholders) {
  InvariantContract k("decay", {Invariant("x", 1, "H", "P")});
  // Placeholders follow printf rules: %.4f turns 0.5 into 0.5000 and %% gives one percent sign.
  k.log_holds("Decay invariant holds: %d nodes, %.4f%% of accessibility removed (ceiling %.4f%%), %d nodes destroyed",
              12, 0.5, 2.0, 0);
  // Without arguments the text is logged as it stands, so a lone percent sign is not taken for a
  // placeholder.
  k.log_holds("100% plain");
  const auto recs = logs_.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message,
            "Decay invariant holds: 12 nodes, 0.5000% of accessibility removed (ceiling 2.0000%), 0 nodes destroyed");
  EXPECT_EQ(recs[0].level, spdlog::level::info);
  EXPECT_EQ(recs[1].message, "100% plain");
}

TEST_F(InvariantReport, OwnersLoggerReceivesTheLines) {
  auto own = orvel::base::get_logger("orvel.test.owner");
  // The optional third argument replaces the default logger, orvel.core.invariants, as the source
  // of the report lines.
  InvariantContract k("o", {Invariant("x", 0, "H", "P")}, own);
  cycle(k, 1);
  EXPECT_EQ(lines_with("BROKEN").at(0).logger, "orvel.test.owner");
}

}  // namespace
