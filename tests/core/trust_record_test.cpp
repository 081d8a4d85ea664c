#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/core/record_errors.hpp"
#include "orvel/core/trust.hpp"
#include "support/fake_clock.hpp"

namespace orvel::core {
namespace {

using O = VerificationOutcome;
constexpr std::int64_t DAY_US = 86'400'000'000LL;

struct Case {
  const char* name;
  std::vector<O> outcomes;
  double rate;
  double adjustment;
  const char* label;
};

TEST(TrustRecord, AdjustmentsAndLabelsJustAfterVerification) {
  const Case cases[] = {
      {"new", {}, 0.5, 0.0, "Unknown"},
      {"one accurate", {O::VERIFIED_ACCURATE}, 1.0, 0.04, "Highly Reliable"},
      {"one inaccurate", {O::VERIFIED_INACCURATE}, 0.0, -0.09, "Highly Unreliable"},
      {"one contradicted", {O::CONTRADICTED}, 0.0, -0.09, "Highly Unreliable"},
      {"three unable",
       {O::UNABLE_TO_VERIFY, O::UNABLE_TO_VERIFY, O::UNABLE_TO_VERIFY},
       0.0,
       -0.08,
       "Highly Unreliable"},
      {"accurate and partial", {O::VERIFIED_ACCURATE, O::PARTIALLY_ACCURATE}, 0.75, 0.03,
       "Reliable"},
      {"partials", {O::PARTIALLY_ACCURATE, O::PARTIALLY_ACCURATE}, 0.5, 0.0, "Neutral"},
      {"nine accurate", std::vector<O>(9, O::VERIFIED_ACCURATE), 1.0, 0.2, "Highly Reliable"},
      {"twenty accurate", std::vector<O>(20, O::VERIFIED_ACCURATE), 1.0, 0.2, "Highly Reliable"},
  };
  for (const auto& c : cases) {
    testing::FakeClock clock;
    SourceTrustRecord r("url:example.com", OriginType::EXTERNAL_URL, clock);
    for (auto o : c.outcomes) r.record_verification(o, clock);
    EXPECT_DOUBLE_EQ(r.get_success_rate(), c.rate) << c.name;
    EXPECT_NEAR(r.calculate_trust_adjustment(clock), c.adjustment, 1e-12) << c.name;
    EXPECT_EQ(r.get_reliability_label(), c.label) << c.name;
    EXPECT_EQ(r.is_stale(std::nullopt, clock), c.outcomes.empty()) << c.name;
    EXPECT_EQ(r.verification_count, static_cast<std::int64_t>(c.outcomes.size()));
  }
}

TEST(TrustRecord, RecentFailureWindowAndStaleness) {
  testing::FakeClock clock;
  SourceTrustRecord r("url:a", OriginType::EXTERNAL_URL, clock);
  for (int i = 0; i < 9; ++i) r.record_verification(O::VERIFIED_ACCURATE, clock);
  r.record_verification(O::VERIFIED_INACCURATE, clock);
  EXPECT_EQ(r.last_failure, r.last_verified);
  // 7 whole days (7 days 23 hours) still count as recent; 8 do not.
  clock.advance(7 * 86400.0 + 23 * 3600.0);
  EXPECT_NEAR(r.calculate_trust_adjustment(clock), 0.15, 1e-12);
  clock.advance(3600.0);
  EXPECT_NEAR(r.calculate_trust_adjustment(clock), 0.2, 1e-12);

  testing::FakeClock c2;
  SourceTrustRecord s("url:b", OriginType::EXTERNAL_URL, c2);
  for (int i = 0; i < 10; ++i) s.record_verification(O::VERIFIED_ACCURATE, c2);
  c2.advance(30 * 86400.0 + 23 * 3600.0);  // 30 whole days
  EXPECT_NEAR(s.calculate_trust_adjustment(c2), 0.2, 1e-12);
  EXPECT_FALSE(s.is_stale(std::nullopt, c2));
  c2.advance(3600.0);  // 31 whole days
  EXPECT_NEAR(s.calculate_trust_adjustment(c2), 0.1, 1e-12);
  EXPECT_TRUE(s.is_stale(std::nullopt, c2));
}

TEST(TrustRecord, StaleWithZeroDaysAndFutureTimes) {
  testing::FakeClock clock;
  SourceTrustRecord r("x", OriginType::USER, clock);
  r.record_verification(O::VERIFIED_ACCURATE, clock);
  clock.advance(86399.0);
  EXPECT_FALSE(r.is_stale(0, clock));
  clock.advance(1.0);
  EXPECT_TRUE(r.is_stale(0, clock));
  // A time in the future is a negative number of days: never stale.
  r.last_verified = clock.now().plus_micros(3 * DAY_US);
  EXPECT_FALSE(r.is_stale(0, clock));
  // Counters without a last verification: stale, but no staleness decay.
  SourceTrustRecord built("y", OriginType::USER, clock);
  built.verification_count = 10;
  built.success_count = 10;
  EXPECT_TRUE(built.is_stale(std::nullopt, clock));
  EXPECT_NEAR(built.calculate_trust_adjustment(clock), 0.2, 1e-12);
}

TEST(TrustRecord, RecordFormRoundTripAndValidation) {
  testing::FakeClock clock;
  SourceTrustRecord r("doc:a", OriginType::EXTERNAL_DOCUMENT, clock);
  r.record_verification(O::CONTRADICTED, clock);
  auto d = r.to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {
      "source_id",     "origin_type",  "verification_count", "success_count",
      "failure_count", "partial_count", "first_seen",        "last_verified",
      "last_failure",  "MAX_BOOST",     "MAX_PENALTY",       "STALENESS_DAYS",
      "STALENESS_DECAY", "RECENT_FAILURE_DAYS", "RECENT_FAILURE_PENALTY"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(SourceTrustRecord::from_dict(d, clock), r);

  nlohmann::ordered_json bad = {{"origin_type", "website"}, {"failure_count", -1},
                                {"success_count", 1.5}};
  try {
    SourceTrustRecord::from_dict(bad, clock);
    FAIL() << "accepted a bad record";
  } catch (const ValidationError& e) {
    EXPECT_TRUE(e.names("source_id"));
    EXPECT_TRUE(e.names("origin_type"));
    EXPECT_TRUE(e.names("failure_count"));
    EXPECT_TRUE(e.names("success_count"));
  }
}

TEST(TrustRecord, OutcomeValueTexts) {
  EXPECT_EQ(outcome_value(O::PARTIALLY_ACCURATE), "partially_accurate");
  EXPECT_EQ(outcome_from_value("contradicted"), O::CONTRADICTED);
  EXPECT_THROW(outcome_from_value("CONTRADICTED"), base::ValueError);
}

}  // namespace
}  // namespace orvel::core
