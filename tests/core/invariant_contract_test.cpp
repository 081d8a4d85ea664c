/*
 * Exercises a contract that groups named limits and judges them cycle by cycle. Readings enter
 * through observe or observe_unknown, are folded by the reducer of each invariant, can be viewed
 * with gauges, and are judged by check, which returns the breached names. begin_cycle resets the
 * readings but not the breach history, so a caller must invoke it between cycles or sums carry on.
 * The final test shares one contract between several observers and a checker.
 */
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/core/invariants.hpp"
#include "support/log_capture.hpp"

namespace {

using orvel::base::KeyError;
using orvel::base::ValueError;
using orvel::core::Invariant;
using orvel::core::InvariantContract;
using Json = nlohmann::ordered_json;

// The harm and proof texts are filled in because the constructor refuses blank ones; the breach
// text may stay empty.
Invariant inv(const std::string& name, double bound, const std::string& reduce = "sum") {
  return Invariant(name, bound, "harm of " + name, "test_" + name, "", reduce);
}

TEST(InvariantContract, ConstructionRefusesDuplicatesAndEmptySets) {
  try {
    InvariantContract c("decay", {inv("x", 0), inv("x", 1)});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "duplicate invariant name 'x' for 'decay'");
  }
  try {
    InvariantContract c("decay", {});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "contract 'decay' declares no invariants");
  }
  InvariantContract c("release", {inv("b", 1), inv("a", 2), inv("c", 3)});
  // Declaration order is kept: b, a, c is not sorted by name.
  ASSERT_EQ(c.invariants().size(), 3u);
  EXPECT_EQ(c.invariants()[0].name(), "b");
  EXPECT_EQ(c.invariants()[2].name(), "c");
  EXPECT_EQ(c.owner(), "release");
  EXPECT_EQ(c.breached_cycles(), 0);
}

TEST(InvariantContract, ReducersFoldTheCycle) {
  struct Case {
    std::vector<double> values;
    double sum, max, last;
  } cases[] = {
      {{1, 2, 3}, 6, 3, 3},
      {{3, 7, 5}, 15, 7, 5},
      {{-4, -2}, -6, 0, -2},  // max starts from the cycle's 0.0
  };
  for (const auto& c : cases) {
    // A fresh contract per case starts in an open cycle, so begin_cycle is not needed. The bounds
    // play no part, since check is never called.
    InvariantContract k("o", {inv("s", 100, "sum"), inv("m", 100, "max"), inv("l", 100, "last")});
    for (double v : c.values) {
      k.observe("s", v);
      k.observe("m", v);
      k.observe("l", v);
    }
    const Json g = k.gauges();
    EXPECT_EQ(g["s"].get<double>(), c.sum);
    EXPECT_EQ(g["m"].get<double>(), c.max);
    EXPECT_EQ(g["l"].get<double>(), c.last);
  }
}

TEST(InvariantContract, UnknownAndMeasuredReadings) {
  InvariantContract k("attention", {inv("focus", 10, "max"), inv("other", 10)});
  // A measurement wins whatever the order.
  k.observe("focus", 3);
  k.observe_unknown("focus", "no focus domains");
  EXPECT_EQ(k.gauges()["focus"], Json(3));
  // Discards the measurement of 3; without it the unknown reading below would still lose to that
  // value.
  k.begin_cycle();
  k.observe_unknown("focus", "no focus domains");
  EXPECT_TRUE(k.gauges()["focus"].is_null());
  k.observe("focus", 4.0);
  EXPECT_EQ(k.gauges()["focus"], Json(4));
  // "other" was not touched in this cycle and reads 0, unlike an explicit unknown, which reads
  // null.
  EXPECT_EQ(k.gauges().dump(), R"({"focus":4,"other":0})");
}

TEST(InvariantContract, UnknownNamesAreRefusedWithoutChangingAnything) {
  InvariantContract k("supersession", {inv("retired_twice", 0)});
  k.observe("retired_twice", 2);
  try {
    k.observe("x", 1);
    ADD_FAILURE();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "supersession: no invariant named 'x'");
  }
  EXPECT_THROW(k.observe_unknown("x", "why"), KeyError);
  EXPECT_EQ(k.gauges().dump(), R"({"retired_twice":2})");
}

TEST(InvariantContract, GaugesShowWholeValuesAsIntegers) {
  // The "last" reducer lets each observe replace the value before it, so the cases below need no
  // new cycle.
  InvariantContract k("o", {inv("a", 0, "last")});
  EXPECT_EQ(k.gauges()["a"], Json(0));  // a new contract is in an open cycle
  // Whole values lose their fraction and -0.0 its sign. 1e300 is whole too but is far too large
  // for an integer, so it stays in floating-point form.
  struct Case {
    double value;
    std::string text;
  } cases[] = {{2.5, "2.5"},
               {4.0, "4"},
               {-0.0, "0"},
               {1e300, "1e+300"},
               {std::numeric_limits<double>::infinity(), "Infinity"}};
  for (const auto& c : cases) {
    k.observe("a", c.value);
    EXPECT_EQ(orvel::base::dumps(k.gauges()["a"]), c.text) << c.value;
  }
  // The map is a copy.
  Json g = k.gauges();
  g["a"] = 99;
  EXPECT_NE(k.gauges()["a"], Json(99));
}

TEST(InvariantContract, BeginCycleKeepsTheRunsAndWithoutItSumsGrow) {
  orvel::testing::LogCapture logs;
  InvariantContract k("o", {inv("a", 5)});
  k.observe("a", 3);
  // check judges the cycle without closing it, so the 3 stays in the sum and the next 3 makes 6,
  // over the bound of 5.
  EXPECT_TRUE(k.check().empty());
  k.observe("a", 3);  // no begin_cycle: the sum keeps growing
  EXPECT_EQ(k.check(), std::vector<std::string>{"a"});
  k.begin_cycle();
  // The earlier peak was 6, and a new report needs more than 6 x 1.25 = 7.5. At 7 the name is
  // returned but no second line is logged.
  k.observe("a", 7);  // not above 6 x 1.25
  EXPECT_EQ(k.check(), std::vector<std::string>{"a"});
  // The streak carried over begin_cycle: the second breached check was not a new streak.
  EXPECT_EQ(logs.count("[O-INVARIANT BROKEN]"), 1u);
  EXPECT_EQ(k.breached_cycles(), 2);
}

TEST(InvariantContractConcurrency, ObserversAndCheckerShareOneContract) {
  orvel::testing::LogCapture logs(spdlog::level::err);  // keep the run quiet
  InvariantContract k("supersession",
                      {inv("double_retire", 0), inv("orphan", 0), inv("peak", 1e9, "max")});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while threads run. Odd threads feed one
    // sum and even threads the other.
    threads.emplace_back([&k, t] {
      for (int i = 0; i < 2000; ++i) {
        k.observe(t % 2 ? "double_retire" : "orphan", 1);
        k.observe("peak", i);
        if (i % 100 == 0) (void)k.gauges();
      }
    });
  }
  // A plain integer is enough: only the checker thread writes it, and it is read after the join.
  std::int64_t total_breached = 0;
  std::thread checker([&] {
    for (int i = 0; i < 200; ++i) {
      total_breached += static_cast<std::int64_t>(k.check().size());
      k.begin_cycle();
    }
  });
  for (auto& th : threads) th.join();
  checker.join();
  // The interleaving is not fixed, so only limits are checked: at most one breached cycle per
  // check. One check can return two names, so the name total may exceed the cycle count.
  EXPECT_LE(k.breached_cycles(), 200);
  EXPECT_GE(total_breached, k.breached_cycles());
}

}  // namespace
