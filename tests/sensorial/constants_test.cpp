#include "orvel/sensorial/constants.hpp"

#include <cstdint>
#include <type_traits>

#include <gtest/gtest.h>

namespace s = orvel::sensorial;

namespace {

template <typename T, typename V>
constexpr bool is_const_of = std::is_same_v<T, const V>;

// Values a reader might "tidy up": keep their exact values and kinds.
TEST(SensorialConstants, KeepsTheValuesThatLookLikeSlips) {
  static_assert(is_const_of<decltype(s::OSCILLATION_REVERSAL_THRESHOLD), std::int64_t>);
  static_assert(is_const_of<decltype(s::SUDDEN_CHANGE_THRESHOLD), double>);
  static_assert(is_const_of<decltype(s::MAX_SIMULATION_TIMEOUT_SECONDS), double>);
  static_assert(is_const_of<decltype(s::MAX_SIMULATION_TIME_HORIZON), double>);
  static_assert(is_const_of<decltype(s::DELTA_LEARNING_INTERVAL_SECONDS), std::int64_t>);
  static_assert(is_const_of<decltype(s::CROSS_MODAL_TIME_WINDOW_SECONDS), std::int64_t>);
  static_assert(is_const_of<decltype(s::MODEL_ENTRY_MAX_AGE_HOURS), std::int64_t>);

  EXPECT_EQ(s::NOTABLE_DIVERGENCE_THRESHOLD, 0.4);
  EXPECT_EQ(s::SIGNIFICANT_DIVERGENCE_THRESHOLD, 0.4);
  // The divergence ladder never goes down.
  const double ladder[] = {s::NEGLIGIBLE_DIVERGENCE_THRESHOLD, s::MINOR_DIVERGENCE_THRESHOLD,
                           s::NOTABLE_DIVERGENCE_THRESHOLD, s::SIGNIFICANT_DIVERGENCE_THRESHOLD,
                           s::CRITICAL_DIVERGENCE_THRESHOLD};
  for (int i = 1; i < 5; ++i) EXPECT_LE(ladder[i - 1], ladder[i]) << i;
  EXPECT_EQ(s::MODEL_ENTRY_MAX_AGE_HOURS, 7 * 24);
  EXPECT_EQ(s::MAX_SIMULATION_TIMEOUT_SECONDS, 10.0);
  EXPECT_EQ(s::MAX_SIMULATION_TIME_HORIZON, 3600.0);
}

// The one constant read elsewhere (the attention allocator's domain weight).
TEST(SensorialConstants, AttentionBoostIsOneAndAHalf) {
  EXPECT_EQ(s::ATTENTION_SENSORIAL_DOMAIN_BOOST, 1.5);
  // The fusion weights of a simulation and a property bag split the whole.
  EXPECT_EQ(s::SIMULATION_CONFIDENCE_WEIGHT + s::PROPERTY_BAG_CONFIDENCE_WEIGHT, 1.0);
}

}  // namespace
