#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "orvel/base/errors.hpp"
#include "orvel/core/cognitive.hpp"
#include "support/log_capture.hpp"

namespace {

using orvel::base::ValueError;
using orvel::core::VolumeTarget;
using orvel::core::VolumeTargetFields;
using orvel::core::VolumeTargetPreset;

std::string refusal(const VolumeTargetFields& f) {
  try {
    VolumeTarget t(f);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "<accepted>";
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(VolumeTarget, DefaultTargetAndItsTextForm) {
  VolumeTarget t;
  EXPECT_EQ(t.calculate(), 0.6);
  EXPECT_EQ(t.str(), "VolumeTarget(base=0.6, risk=0.0, urgency=0.0, reversible=0.0) -> 0.600");
  EXPECT_TRUE(t.is_met(0.6));
  EXPECT_FALSE(t.is_met(0.5999999));
  EXPECT_EQ(t.shortfall(0.2), 0.6 - 0.2);  // 0.39999999999999997
  EXPECT_EQ(t.shortfall(0.6), 0.0);
  EXPECT_EQ(t.shortfall(0.9), 0.0);
  EXPECT_EQ(t, VolumeTarget(0.6, 0.0, 0.0, 0.0));
}

TEST(VolumeTarget, RefusesOutOfRangeFieldsReportingTheFirstInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    VolumeTargetFields fields;
    std::string message;
  } cases[] = {
      {{.base_requirement = 1.0000001}, "base_requirement must be 0.0-1.0, got 1.0000001"},
      {{.base_requirement = -0.1}, "base_requirement must be 0.0-1.0, got -0.1"},
      {{.base_requirement = nan}, "base_requirement must be 0.0-1.0, got nan"},
      {{.risk_factor = -0.1}, "risk_factor must be >= 0.0, got -0.1"},
      {{.urgency_discount = 1.5}, "urgency_discount must be 0.0-1.0, got 1.5"},
      {{.reversibility_discount = -1e-05}, "reversibility_discount must be 0.0-1.0, got -1e-05"},
      // Several bad fields: only the first in the order base, risk, urgency, reversibility.
      {{.base_requirement = 2.0, .risk_factor = -1.0, .urgency_discount = 3.0}, "base_requirement must be 0.0-1.0, got 2.0"},
      {{.risk_factor = -1.0, .urgency_discount = 3.0, .reversibility_discount = 3.0}, "risk_factor must be >= 0.0, got -1.0"},
      {{.urgency_discount = 3.0, .reversibility_discount = 3.0}, "urgency_discount must be 0.0-1.0, got 3.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.fields), c.message);
}

TEST(VolumeTarget, BoundsAreInclusiveAndRiskIsUnboundedAbove) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  orvel::testing::LogCapture logs;
  EXPECT_EQ(VolumeTarget({.base_requirement = 0.0}).calculate(), 0.0);
  EXPECT_EQ(VolumeTarget({.base_requirement = 1.0}).calculate(), 1.0);
  EXPECT_EQ(VolumeTarget({.urgency_discount = 1.0}).calculate(), 0.0);
  EXPECT_EQ(VolumeTarget({.reversibility_discount = 1.0}).calculate(), 0.0);
  EXPECT_EQ(VolumeTarget({.risk_factor = 5.0}).calculate(), 1.0);
  EXPECT_EQ(VolumeTarget({.risk_factor = inf}).calculate(), 1.0);
  // A NaN risk passes the check (only values below zero are refused) and the
  // NaN product clamps to the upper bound.
  EXPECT_EQ(VolumeTarget({.risk_factor = nan}).calculate(), 1.0);
}

TEST(VolumeTarget, WarnsAboveHalfUrgencyButBuildsTheTarget) {
  orvel::testing::LogCapture logs;
  VolumeTarget half({.urgency_discount = 0.5});
  EXPECT_EQ(logs.count("urgency_discount"), 0u);
  VolumeTarget high({.urgency_discount = 0.51});
  EXPECT_EQ(logs.count(spdlog::level::warn,
                       "High urgency_discount (0.51) may lead to insufficient understanding"),
            1u);
  EXPECT_DOUBLE_EQ(high.calculate(), 0.6 * 0.49);
}

TEST(VolumeTarget, PresetsGiveTheirRequiredVolumes) {
  struct Case {
    VolumeTargetPreset preset;
    std::string value;
    double required;
    std::string text_end;
  } cases[] = {
      {VolumeTargetPreset::EXPLORATORY, "exploratory", 0.27999999999999997, "-> 0.280"},
      {VolumeTargetPreset::STANDARD, "standard", 0.6, "-> 0.600"},
      {VolumeTargetPreset::CRITICAL, "critical", 1.0, "-> 1.000"},
      {VolumeTargetPreset::ETHICAL_REASONING, "ethical_reasoning", 0.9900000000000001, "-> 0.990"},
  };
  for (const auto& c : cases) {
    VolumeTarget t = VolumeTarget::from_preset(c.preset);
    EXPECT_EQ(t.calculate(), c.required) << c.value;
    EXPECT_TRUE(ends_with(t.str(), c.text_end)) << t.str();
    EXPECT_EQ(orvel::core::to_string(c.preset), c.value);
    EXPECT_EQ(orvel::core::parse_volume_target_preset(c.value), c.preset);
  }
  EXPECT_TRUE(VolumeTarget::from_preset(VolumeTargetPreset::EXPLORATORY).is_met(0.28));
  EXPECT_TRUE(VolumeTarget::from_preset(VolumeTargetPreset::CRITICAL).is_met(1.0));
  EXPECT_FALSE(VolumeTarget::from_preset(VolumeTargetPreset::CRITICAL).is_met(0.999));
  EXPECT_THROW(orvel::core::parse_volume_target_preset("STANDARD"), ValueError);

  // Each call is an independent record.
  VolumeTarget a = VolumeTarget::from_preset(VolumeTargetPreset::STANDARD);
  a.base_requirement = 0.75;
  EXPECT_EQ(a.calculate(), 0.75);
  EXPECT_EQ(VolumeTarget::from_preset(VolumeTargetPreset::STANDARD).base_requirement, 0.6);
}

TEST(VolumeTarget, ReassignedFieldsAreNotCheckedButStillClamped) {
  VolumeTarget t;
  t.base_requirement = 2.0;
  EXPECT_EQ(t.calculate(), 1.0);
  t.base_requirement = -3.0;
  EXPECT_EQ(t.calculate(), 0.0);
  t.base_requirement = 0.0625;
  EXPECT_TRUE(ends_with(t.str(), "-> 0.062"));  // ties go to the even digit
}

}  // namespace
