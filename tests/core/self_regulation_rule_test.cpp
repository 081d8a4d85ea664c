#include <string>

#include <gtest/gtest.h>

#include "orvel/core/cognitive.hpp"

namespace {

using orvel::core::LearningRateMonitor;
using orvel::core::should_continue_learning;
using orvel::core::VolumeTarget;

LearningRateMonitor stuck_monitor() {
  LearningRateMonitor m;
  for (int i = 0; i < 15; ++i) m.record_simple(0.0);
  return m;
}

TEST(ShouldContinueLearning, DecisionTable) {
  const VolumeTarget standard;  // 0.6
  const LearningRateMonitor fresh;
  const LearningRateMonitor stuck = stuck_monitor();
  LearningRateMonitor flowing;
  for (int i = 0; i < 15; ++i) flowing.record_simple(0.5);

  struct Case {
    const char* label;
    double volume;
    const LearningRateMonitor* monitor;
    bool dark_spot;
    bool go_on;
    std::string reason;
  } cases[] = {
      {"exactly at the target", 0.6, &fresh, false, false, "Volume target met (0.600 >= 0.600)"},
      {"above the target", 0.72, &fresh, false, false, "Volume target met (0.720 >= 0.600)"},
      {"met target beats a stuck monitor", 0.9, &stuck, false, false, "Volume target met (0.900 >= 0.600)"},
      {"met target beats dark spots", 0.9, &stuck, true, false, "Volume target met (0.900 >= 0.600)"},
      {"short history never stops", 0.25, &fresh, false, true, "Continue: need 0.350 more volume, rate=1.000"},
      {"stuck monitor stops", 0.1, &stuck, false, false,
       "Diminishing returns (Both recent and earlier learning near zero - stuck)"},
      {"dark spots lift the stop", 0.1, &stuck, true, true, "Low learning rate but dark spot exploration enabled"},
      {"healthy rate goes on", 0.5, &flowing, false, true, "Continue: need 0.100 more volume, rate=1.000"},
  };
  for (const auto& c : cases) {
    const auto [go_on, reason] = should_continue_learning(c.volume, standard, *c.monitor, c.dark_spot);
    EXPECT_EQ(go_on, c.go_on) << c.label;
    EXPECT_EQ(reason, c.reason) << c.label;
  }
}

TEST(ShouldContinueLearning, ReadsTheMonitorWithoutChangingIt) {
  LearningRateMonitor m = stuck_monitor();
  (void)should_continue_learning(0.0, VolumeTarget(), m, false);
  EXPECT_EQ(m.size(), 15u);
}

}  // namespace
