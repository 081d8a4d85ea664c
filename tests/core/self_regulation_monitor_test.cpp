#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/cognitive.hpp"
#include "support/fake_clock.hpp"

namespace {

using orvel::base::KeyError;
using orvel::base::ValueError;
using orvel::core::LearningRateMonitor;
using orvel::core::LearningRateResult;
using orvel::core::LearningStep;
using Json = nlohmann::ordered_json;

void record_n(LearningRateMonitor& m, int n, double delta) {
  for (int i = 0; i < n; ++i) m.record_simple(delta);
}

TEST(LearningRateMonitor, FourteenStepsAreNotEnoughFifteenAre) {
  LearningRateMonitor m;
  record_n(m, 14, 0.5);
  LearningRateResult r = m.compute_rate();
  EXPECT_EQ(r.rate, 1.0);
  EXPECT_FALSE(r.should_terminate);
  EXPECT_EQ(r.reason, "Insufficient history (14 < 15 steps)");
  EXPECT_EQ(r.recent_efficiency, 0.0);
  EXPECT_EQ(r.earlier_efficiency, 0.0);
  EXPECT_EQ(r.total_steps, 14);

  // The 15th step: the first 10 are the earlier window, the last 5 the recent one.
  m.record_simple(0.0);
  r = m.compute_rate();
  EXPECT_EQ(r.total_steps, 15);
  EXPECT_EQ(r.earlier_efficiency, 0.5);
  EXPECT_DOUBLE_EQ(r.recent_efficiency, 0.4);
}

TEST(LearningRateMonitor, RateOutcomes) {
  struct Case {
    const char* label;
    double earlier, recent;
    double rate;
    bool terminate;
    std::string reason;
  } cases[] = {
      {"diminishing", 0.5, 0.02, 0.04, true, "Learning rate 0.040 < 0.1 - diminishing returns"},
      {"exactly the threshold", 0.5, 0.05, 0.1, false, "Learning rate 0.100 - continue learning"},
      {"stuck", 0.0, 0.0, 0.0, true, "Both recent and earlier learning near zero - stuck"},
      {"improving", 0.0, 0.3, 1.0, false, "Earlier learning was zero but recent is positive - improving"},
      {"negative earlier counts as zero", -0.2, 0.3, 1.0, false,
       "Earlier learning was zero but recent is positive - improving"},
      {"negative recent", 0.5, -0.25, -0.5, true, "Learning rate -0.500 < 0.1 - diminishing returns"},
  };
  for (const auto& c : cases) {
    LearningRateMonitor m;
    record_n(m, 10, c.earlier);
    record_n(m, 5, c.recent);
    const LearningRateResult r = m.compute_rate();
    EXPECT_DOUBLE_EQ(r.rate, c.rate) << c.label;
    EXPECT_EQ(r.should_terminate, c.terminate) << c.label;
    EXPECT_EQ(r.reason, c.reason) << c.label;
    EXPECT_EQ(m.should_terminate(), c.terminate) << c.label;
  }
}

TEST(LearningRateMonitor, ThresholdTextUsesShortestFloatForm) {
  LearningRateMonitor m(2.0);
  record_n(m, 10, 0.5);
  record_n(m, 5, 0.5);
  const LearningRateResult r = m.compute_rate();
  EXPECT_EQ(r.reason, "Learning rate 1.000 < 2.0 - diminishing returns");
  EXPECT_TRUE(r.should_terminate);

  // The improving outcome terminates only when the threshold is above 1.0.
  LearningRateMonitor high(1.5);
  record_n(high, 10, 0.0);
  record_n(high, 5, 1.0);
  EXPECT_TRUE(high.compute_rate().should_terminate);
}

TEST(LearningRateMonitor, WindowEfficiencyIsPooledOverEffort) {
  LearningRateMonitor m;
  // Earlier window: sums 5 / 20 = 0.25 (the mean of the steps' efficiencies would be 0.5).
  for (int i = 0; i < 5; ++i) m.record_simple(1.0, 1.0);
  for (int i = 0; i < 5; ++i) m.record_simple(0.0, 3.0);
  // Recent window: 1 / 17 (the mean would be 0.2).
  m.record_simple(1.0, 1.0);
  for (int i = 0; i < 4; ++i) m.record_simple(0.0, 4.0);
  const LearningRateResult r = m.compute_rate();
  EXPECT_EQ(r.earlier_efficiency, 0.25);
  EXPECT_EQ(r.recent_efficiency, 1.0 / 17.0);
  EXPECT_EQ(r.rate, (1.0 / 17.0) / 0.25);
}

TEST(LearningRateMonitor, OlderStepsCountOnlyInTheTotals) {
  LearningRateMonitor a;
  LearningRateMonitor b;
  record_n(a, 7, 100.0);  // older than both windows
  record_n(a, 10, 0.5);
  record_n(a, 5, 0.02);
  record_n(b, 10, 0.5);
  record_n(b, 5, 0.02);
  EXPECT_EQ(a.compute_rate().rate, b.compute_rate().rate);
  EXPECT_EQ(a.compute_rate().reason, b.compute_rate().reason);
  EXPECT_EQ(a.size(), 22u);
  EXPECT_DOUBLE_EQ(a.get_total_understanding(), 700.0 + 5.0 + 0.1);
  EXPECT_EQ(a.get_total_effort(), 22.0);
}

// The monitor keeps only the steps its windows read; every result must still
// equal what the whole history gives.
TEST(LearningRateMonitor, BoundedHistoryGivesTheSameResultsAsTheWholeHistory) {
  LearningRateMonitor m(0.1, 3, 4);
  std::vector<std::pair<double, double>> all;  // (delta, effort)
  for (int i = 0; i < 5000; ++i) {
    const double delta = std::sin(i * 0.37) * (i % 7 == 0 ? 0.0 : 1.0);
    const double effort = 0.5 + (i % 3);
    m.record_simple(delta, effort);
    all.emplace_back(delta, effort);
    if (i % 97 != 0) continue;
    double und = 0.0, eff = 0.0;
    for (const auto& [d, e] : all) {
      und += d;
      eff += e;
    }
    EXPECT_EQ(m.get_total_understanding(), und);
    EXPECT_EQ(m.get_total_effort(), eff);
    EXPECT_EQ(m.size(), all.size());
    const LearningRateResult r = m.compute_rate();
    if (all.size() < 7) continue;
    auto window = [&](std::size_t from, std::size_t to) {
      double u = 0.0, f = 0.0;
      for (std::size_t k = from; k < to; ++k) {
        u += all[k].first;
        f += all[k].second;
      }
      return f <= 0.0 ? 0.0 : u / f;
    };
    const std::size_t n = all.size();
    EXPECT_EQ(r.recent_efficiency, window(n - 3, n));
    EXPECT_EQ(r.earlier_efficiency, window(n - 7, n - 3));
  }
  // What is kept stays at the two windows' size.
  EXPECT_EQ(m.to_dict()["history"].size(), 7u);
}

TEST(LearningRateMonitor, RefusesBadEffortAndBadWindows) {
  LearningRateMonitor m;
  m.record_simple(0.5);
  struct Case {
    double effort;
    const char* message;
  } cases[] = {{0.0, "effort must be > 0, got 0.0"},
               {-2.0, "effort must be > 0, got -2.0"},
               {std::numeric_limits<double>::quiet_NaN(), "effort must be > 0, got nan"}};
  for (const auto& c : cases) {
    try {
      m.record_simple(0.5, c.effort);
      ADD_FAILURE() << "accepted effort " << c.effort;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(m.size(), 1u);

  EXPECT_THROW(LearningRateMonitor(0.1, 0, 10), ValueError);
  EXPECT_THROW(LearningRateMonitor(0.1, 5, 0), ValueError);
  EXPECT_THROW(LearningRateMonitor(0.1, -3, 10), ValueError);
  EXPECT_THROW(LearningRateMonitor::from_dict(Json{{"recent_window", 0}}), ValueError);
  LearningRateMonitor one(0.1, 1, 1);
  one.record_simple(1.0);
  one.record_simple(0.05);
  EXPECT_DOUBLE_EQ(one.get_rate(), 0.05);
}

TEST(LearningRateMonitor, TextFormAndClear) {
  LearningRateMonitor m;
  EXPECT_EQ(m.str(), "LearningRateMonitor(steps=0, rate=1.000, terminate=False)");
  EXPECT_EQ(m.get_total_understanding(), 0.0);
  EXPECT_EQ(m.get_total_effort(), 0.0);
  record_n(m, 3, 0.2);
  EXPECT_EQ(m.str(), "LearningRateMonitor(steps=3, rate=1.000, terminate=False)");
  record_n(m, 12, 0.0);
  EXPECT_EQ(m.str(), "LearningRateMonitor(steps=15, rate=0.000, terminate=True)");
  m.clear();
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.get_total_understanding(), 0.0);
  EXPECT_EQ(m.compute_rate().reason, "Insufficient history (0 < 15 steps)");
  EXPECT_EQ(m.recent_window(), 5);
}

TEST(LearningStep, RecordFormRoundTrip) {
  orvel::testing::FakeClock clock(orvel::base::from_civil(2026, 3, 1, 8, 15, 30, 250000));
  LearningStep s(0.3, 2.0, std::nullopt, "merge", clock);
  EXPECT_EQ(s.efficiency(), 0.15);
  const Json d = s.to_dict();
  EXPECT_EQ(orvel::base::dumps(d),
            R"({"understanding_delta": 0.3, "effort": 2.0, "timestamp": "2026-03-01T08:15:30.250000+00:00", "context": "merge"})");
  const LearningStep back = LearningStep::from_dict(d);
  EXPECT_EQ(back.understanding_delta, 0.3);
  EXPECT_EQ(back.effort, 2.0);
  EXPECT_EQ(back.timestamp, s.timestamp);
  EXPECT_EQ(back.context, "merge");

  // Defaults: effort 1.0, now, no context.
  const LearningStep bare = LearningStep::from_dict(Json{{"understanding_delta", 1}}, clock);
  EXPECT_EQ(bare.effort, 1.0);
  EXPECT_EQ(bare.timestamp, clock.now());
  EXPECT_FALSE(bare.context.has_value());

  EXPECT_THROW(LearningStep::from_dict(Json{{"effort", 1.0}}), KeyError);
  EXPECT_THROW(LearningStep::from_dict(Json{{"understanding_delta", 1.0}, {"timestamp", "yesterday"}}),
               ValueError);
  EXPECT_THROW(LearningStep::from_dict(Json{{"understanding_delta", 1.0}, {"effort", 0}}), ValueError);
  EXPECT_THROW(LearningStep::from_dict(Json{{"understanding_delta", "much"}}), ValueError);
}

TEST(LearningRateMonitor, RecordFormRoundTrip) {
  const LearningRateMonitor empty = LearningRateMonitor::from_dict(Json::object());
  EXPECT_EQ(empty.min_useful_rate, 0.1);
  EXPECT_EQ(empty.recent_window(), 5);
  EXPECT_EQ(empty.comparison_window(), 10);
  EXPECT_EQ(empty.size(), 0u);

  LearningRateMonitor m(0.2, 2, 3);
  for (int i = 0; i < 40; ++i) m.record_simple(0.1 * i, 1.0 + i % 2, "step" + std::to_string(i));
  const Json d = m.to_dict();
  const LearningRateMonitor back = LearningRateMonitor::from_dict(d);
  EXPECT_EQ(back.min_useful_rate, 0.2);
  EXPECT_EQ(back.recent_window(), 2);
  EXPECT_EQ(back.comparison_window(), 3);
  EXPECT_EQ(back.size(), 40u);
  EXPECT_EQ(back.get_total_understanding(), m.get_total_understanding());
  EXPECT_EQ(back.get_total_effort(), m.get_total_effort());
  EXPECT_EQ(back.compute_rate().reason, m.compute_rate().reason);
  EXPECT_EQ(back.to_dict(), d);

  // A record holding the whole history and no totals (as older writers made
  // it) is summed step by step.
  Json full = Json{{"min_useful_rate", 0.1}, {"recent_window", 5}, {"comparison_window", 10}};
  full["history"] = Json::array();
  for (int i = 0; i < 30; ++i) full["history"].push_back(Json{{"understanding_delta", 0.5}});
  const LearningRateMonitor summed = LearningRateMonitor::from_dict(full);
  EXPECT_EQ(summed.size(), 30u);
  EXPECT_EQ(summed.get_total_understanding(), 15.0);
  EXPECT_EQ(summed.get_total_effort(), 30.0);

  // One bad element aborts the whole load.
  full["history"].push_back(Json{{"effort", 1.0}});
  EXPECT_THROW(LearningRateMonitor::from_dict(full), KeyError);
}

TEST(LearningRateMonitorConcurrency, RecordsFromManyThreads) {
  LearningRateMonitor m;
  constexpr int kThreads = 4, kSteps = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m] {
      for (int i = 0; i < kSteps; ++i) {
        m.record_simple(0.5);
        if (i % 50 == 0) {
          (void)m.compute_rate();
          (void)m.str();
          (void)m.to_dict();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(m.size(), static_cast<std::size_t>(kThreads * kSteps));
  EXPECT_EQ(m.get_total_effort(), kThreads * kSteps * 1.0);
  EXPECT_EQ(m.compute_rate().rate, 1.0);
}

}  // namespace
