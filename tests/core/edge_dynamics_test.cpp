/*
 * Checks the part of an edge that tracks its activations and sets how fast it decays. A record
 * starts with one activation; record_activation counts another and moves the last instant, and
 * adapt_decay_rate turns the activation count, the cycle count and the silence since the last
 * activation into a new consistency and rate. The clock is passed to these calls rather than kept
 * in the record. The remaining tests cover the permitted ranges and the text form of the two
 * instants.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/time.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/record_errors.hpp"
#include "support/fake_clock.hpp"

namespace {

using orvel::base::Timestamp;
using orvel::core::DynamicsFields;
using orvel::core::DynamicsMetadata;
using orvel::core::ValidationError;
using orvel::testing::FakeClock;
using Json = nlohmann::ordered_json;

class EdgeDynamics : public ::testing::Test {
 protected:
  // 789 microseconds: the leading zeros of the fraction must survive in the text, as ".000789".
  FakeClock clock_{orvel::base::from_civil(2026, 2, 3, 4, 5, 6, 789)};
};

TEST_F(EdgeDynamics, NewRecordDefaults) {
  const DynamicsMetadata d(clock_);
  EXPECT_EQ(d.created_at, clock_.now());
  EXPECT_EQ(d.last_activated, d.created_at);
  // Creation itself counts as the first activation.
  EXPECT_EQ(d.activation_count, 1);
  EXPECT_EQ(d.decay_rate, 0.01);
  EXPECT_EQ(d.adaptive_decay_rate, 0.01);
  EXPECT_EQ(d.access_consistency, 0.5);

  // Only created_at given: last_activated is its own reading of the clock.
  const Timestamp earlier = orvel::base::from_civil(2020, 1, 1);
  const DynamicsMetadata partial(DynamicsFields{.created_at = earlier}, clock_);
  EXPECT_EQ(partial.created_at, earlier);
  EXPECT_EQ(partial.last_activated, clock_.now());
}

TEST_F(EdgeDynamics, RecordActivation) {
  DynamicsMetadata d(clock_);
  const Timestamp created = d.created_at;
  // A step with half a second shows that the stamp is not cut to whole seconds.
  clock_.advance(90.5);
  d.record_activation(clock_);
  EXPECT_EQ(d.activation_count, 2);
  EXPECT_EQ(d.last_activated, clock_.now());
  EXPECT_EQ(d.created_at, created);
}

TEST_F(EdgeDynamics, AdaptDecayRate) {
  // The wanted numbers fit a move of one tenth towards a target. With 3 activations in 10 cycles
  // and two idle hours, the regularity is the mean of 3/10 and 1/(1+2), about 0.316667, so
  // consistency goes to 0.9 * 0.5 + 0.1 * 0.316667 = 0.481667. At a consistency of 0.5 the target
  // rate is 0.0505, giving 0.9 * 0.01 + 0.1 * 0.0505 = 0.01405. In the neutral rows consistency
  // stays put, but the rate still moves.
  struct Case {
    const char* label;
    std::int64_t cycle_count;
    std::int64_t activation_count;
    double hours_since_activation;  // negative: in the future
    double consistency;
    double want_consistency;
    double want_rate;
  } cases[] = {
      {"no cycles: neutral", 0, 1, 0.0, 0.5, 0.5, 0.01405},
      {"negative cycles: neutral", -4, 1, 0.0, 0.5, 0.5, 0.01405},
      {"no activations: neutral", 10, 0, 5.0, 0.5, 0.5, 0.01405},
      {"sparse and two hours idle", 10, 3, 2.0, 0.5, 0.481667, 0.014412},
      {"regular and recent", 10, 10, 0.0, 1.0, 1.0, 0.0092781},
      // More activations than cycles cap the access rate at 1.0; a future
      // last activation counts as no silence.
      {"capped and future", 10, 50, -3.0, 1.0, 1.0, 0.0092781},
  };
  for (const auto& c : cases) {
    DynamicsMetadata d(clock_);
    d.activation_count = c.activation_count;
    d.access_consistency = c.consistency;
    // Hours become seconds and the sign is turned: 2.0 puts the activation 7200 s in the past,
    // -3.0 puts it 10800 s in the future.
    d.last_activated = clock_.now().plus_seconds(-c.hours_since_activation * 3600.0);
    const double rate = d.adapt_decay_rate(c.cycle_count, clock_);
    // The table holds rounded decimals, hence a tolerance instead of equality.
    EXPECT_NEAR(d.access_consistency, c.want_consistency, 5e-7) << c.label;
    EXPECT_NEAR(rate, c.want_rate, 5e-7) << c.label;
    // The returned rate is also the stored one, so the next call starts from it.
    EXPECT_EQ(rate, d.adaptive_decay_rate) << c.label;
    // The same with "now" read by the caller.
    DynamicsMetadata e(clock_);
    e.activation_count = c.activation_count;
    e.access_consistency = c.consistency;
    e.last_activated = d.last_activated;
    // Equal inputs must give the identical double, so no tolerance is used between the two
    // overloads.
    EXPECT_EQ(e.adapt_decay_rate(c.cycle_count, clock_.now()), rate) << c.label;
  }
}

TEST_F(EdgeDynamics, RepeatedAdaptationApproachesTheTargets) {
  DynamicsMetadata idle(clock_);
  // 1e9 seconds is more than 31 years of silence; with one activation in a million cycles, both
  // signs of regularity are close to zero.
  idle.last_activated = clock_.now().plus_seconds(-1e9);
  idle.activation_count = 1;
  // With a tenth of the gap closed per call, 400 calls leave about 0.9^400 of it, which is
  // negligible, so the result rests on the target and not on the starting rate.
  for (int i = 0; i < 400; ++i) idle.adapt_decay_rate(1000000, clock_);
  // Regularity ~0: consistency -> 0 and the rate towards about 0.09822.
  EXPECT_NEAR(idle.adaptive_decay_rate, 0.0982, 1e-3);
}

TEST_F(EdgeDynamics, ConstructionRefusesOutOfRangeValues) {
  // The adaptive rate is bounded on both sides, with 0.6 too high and 0.0005 too low. A count must
  // be a whole number, so 1.5 is refused along with -1.
  struct Case {
    Json record;
    const char* field;
  } cases[] = {
      {{{"activation_count", -1}}, "activation_count"},
      {{{"adaptive_decay_rate", 0.6}}, "adaptive_decay_rate"},
      {{{"adaptive_decay_rate", 0.0005}}, "adaptive_decay_rate"},
      {{{"decay_rate", 1.5}}, "decay_rate"},
      {{{"access_consistency", -0.1}}, "access_consistency"},
      {{{"created_at", "not a time"}}, "created_at"},
      {{{"activation_count", 1.5}}, "activation_count"},
  };
  for (const auto& c : cases) {
    try {
      (void)DynamicsMetadata::from_dict(c.record, clock_);
      ADD_FAILURE() << c.record.dump();
    } catch (const ValidationError& e) {
      EXPECT_TRUE(e.names(c.field)) << e.what();
    }
  }
  // The same limits hold when fields are passed straight to the constructor, without a dict.
  EXPECT_THROW(DynamicsMetadata(DynamicsFields{.adaptive_decay_rate = 0.6}, clock_), ValidationError);
  EXPECT_THROW(DynamicsMetadata(DynamicsFields{.activation_count = -1}, clock_), ValidationError);
}

TEST_F(EdgeDynamics, RecordFormKeepsBothInstants) {
  DynamicsMetadata d(clock_);
  clock_.advance(1.0);
  d.record_activation(clock_);
  const Json j = d.to_dict();
  // Edge times are written with a space and "+00:00", whereas cluster records use "T" and "Z".
  EXPECT_EQ(j["created_at"], "2026-02-03 04:05:06.000789+00:00");
  // Exactly one second later with the fraction intact, so the two instants remain distinct after
  // reading back.
  EXPECT_EQ(j["last_activated"], "2026-02-03 04:05:07.000789+00:00");
  EXPECT_EQ(DynamicsMetadata::from_dict(j, clock_), d);
}

}  // namespace
