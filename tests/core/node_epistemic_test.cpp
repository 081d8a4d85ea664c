/*
 * Checks how EpistemicMetadata moves confidence, verification state and the class derived from
 * them. A fresh object starts at 0.5, and verifications, contradictions and evidence shift that
 * value within 0 and 1. auto_classify and can_be_fact then read the fields without storing a
 * result. Confidences are compared with exact equality, so a change in the order or form of the
 * arithmetic fails here even when the rounded value is the same.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orvel/core/node_metadata.hpp"
#include "support/fake_clock.hpp"

namespace orvel::core {
namespace {

using C = EpistemicClassification;

TEST(NodeEpistemic, VerificationSequenceExactDoubles) {
  testing::FakeClock clock;
  EpistemicMetadata e;
  EXPECT_EQ(e.auto_classify(), C::ASSUMPTION);
  // Repeated addition of 0.1 leaves rounding residue: the third step gives 0.7999999999999999, not
  // 0.8. The sixth would pass 1.0 and is capped there.
  const double expected[] = {0.6, 0.7, 0.7999999999999999, 0.8999999999999999,
                             0.9999999999999999, 1.0, 1.0};
  const C classes[] = {C::ASSUMPTION, C::ASSUMPTION, C::ASSUMPTION, C::FACT,
                       C::FACT,       C::FACT,       C::FACT};
  for (int i = 0; i < 7; ++i) {
    e.record_verification(VerificationMethod::MULTIPLE_SOURCES, true, clock);
    EXPECT_EQ(e.confidence, expected[i]) << i;
    EXPECT_EQ(e.auto_classify(), classes[i]) << i;
  }
  EXPECT_EQ(e.verification_count, 7);
  EXPECT_EQ(e.verification_method, VerificationMethod::MULTIPLE_SOURCES);
  EXPECT_EQ(e.last_verified, clock.now());
  // auto_classify never stores the class.
  EXPECT_EQ(e.classification, C::PENDING);
  // is_fact reads the stored class, so it stays false although auto_classify answers FACT.
  EXPECT_FALSE(e.is_fact());
}

TEST(NodeEpistemic, FailedVerificationAndContradiction) {
  testing::FakeClock clock;
  EpistemicMetadata e;
  e.verified = true;
  e.confidence = 0.1;
  e.record_verification(VerificationMethod::USER_CONFIRMED, false, clock);
  // The penalty for a failed check is cut off at zero instead of going negative.
  EXPECT_EQ(e.confidence, 0.0);
  EXPECT_FALSE(e.verified);
  EXPECT_EQ(e.verification_count, 1);
  EXPECT_EQ(e.verification_method, VerificationMethod::USER_CONFIRMED);

  EpistemicMetadata c;
  c.classification = C::FACT;
  c.verified = true;
  c.record_contradiction(clock);
  // A contradiction costs 0.3 (0.5 to 0.2) but leaves verified and the stored class alone.
  EXPECT_EQ(c.confidence, 0.2);
  EXPECT_TRUE(c.verified);
  EXPECT_EQ(c.classification, C::FACT);
  EXPECT_EQ(c.last_contradiction, clock.now());
  c.confidence = 0.2;
  c.record_contradiction(clock);
  EXPECT_EQ(c.confidence, 0.0);
  EXPECT_EQ(c.contradiction_count, 2);
}

TEST(NodeEpistemic, ClassificationTable) {
  struct Case {
    double confidence;
    bool verified;
    int contradictions;
    bool can_be_fact;
    C cls;
  };
  // A fact needs confidence strictly above 0.85, verification and no contradiction. Otherwise 0.5
  // and up is an assumption and lower values are speculation, except that zero or less with no
  // contradiction is still pending.
  const Case cases[] = {
      {0.85, true, 0, false, C::ASSUMPTION},  {0.86, true, 0, true, C::FACT},
      {0.95, false, 0, false, C::ASSUMPTION}, {0.95, true, 1, false, C::ASSUMPTION},
      {0.45, true, 1, false, C::SPECULATION}, {0.0, false, 0, false, C::PENDING},
      {0.0, false, 1, false, C::SPECULATION}, {0.49, false, 0, false, C::SPECULATION},
      {0.5, false, 0, false, C::ASSUMPTION},  {-0.5, false, 0, false, C::PENDING},
  };
  for (const auto& c : cases) {
    EpistemicMetadata e;
    e.confidence = c.confidence;
    e.verified = c.verified;
    e.contradiction_count = c.contradictions;
    EXPECT_EQ(e.can_be_fact(), c.can_be_fact) << c.confidence;
    EXPECT_EQ(e.auto_classify(), c.cls) << c.confidence << " " << c.contradictions;
  }
}

TEST(NodeEpistemic, EvidenceOncePerId) {
  EpistemicMetadata e;
  e.add_evidence("a");
  e.add_evidence("a");
  EXPECT_EQ(e.evidence_node_ids.size(), 1u);
  EXPECT_EQ(e.confidence, 0.55);
  EpistemicMetadata seven;
  for (int i = 0; i < 7; ++i) seven.add_evidence(fmt::format("n{}", i));
  // Seven steps of 0.05 from 0.5 land a hair above 0.85, which is enough to pass the strict limit
  // that a plain 0.85 fails.
  EXPECT_EQ(seven.confidence, 0.8500000000000003);
  seven.verified = true;
  EXPECT_TRUE(seven.can_be_fact());
}

}  // namespace
}  // namespace orvel::core
