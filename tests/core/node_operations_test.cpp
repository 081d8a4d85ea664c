/*
 * Exercises the operations of MemoryNode and its metadata parts: accessibility, state, expiry,
 * salience, validation flags, emotion and episodic comparison. Time-dependent calls take a
 * FakeClock, so expiry and access times are exact and do not depend on the real time. Several
 * tests feed out-of-range numbers and then pass to_dict output back to from_dict, because a node
 * must remain loadable after any such call they make. Doubles are compared exactly, which also
 * fixes the order of the arithmetic behind them.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/core/memory_node.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace orvel::core {
namespace {

using base::Timestamp;

// ---- access and state ---------------------------------------------------------

TEST(NodeAccess, DecayReachesTheFloorOnCall4135) {
  // The default rate is 0.005, so a call multiplies accessibility by 0.995.
  MemoryNode n("x");
  EXPECT_EQ(n.decay_accessibility(), 0.995);
  EXPECT_EQ(n.decay_accessibility(), 0.990025);
  EXPECT_EQ(n.decay_accessibility(), 0.985074875);
  n.accessibility = 1.0;
  int first_floor = 0;
  for (int i = 1; i <= 5000; ++i) {
    double v = n.decay_accessibility();
    // The floor is returned exactly, so equality detects it. 0.995 to the power 4134 is still just
    // above 1e-9, and the next call falls below it and is raised to the floor.
    if (v == MIN_ACCESSIBILITY_THRESHOLD && first_floor == 0) first_floor = i;
    ASSERT_GE(v, MIN_ACCESSIBILITY_THRESHOLD);
  }
  EXPECT_EQ(first_floor, 4135);
  EXPECT_EQ(n.accessibility, 1e-9);
}

TEST(NodeAccess, DecayAndBoostEdges) {
  MemoryNode n("x");
  // A rate of 1.0 would give zero, but the floor keeps the node above it.
  EXPECT_EQ(n.decay_accessibility(1.0), MIN_ACCESSIBILITY_THRESHOLD);
  n.accessibility = 0.001;
  // The floor also lifts a value that already lies below it, so a decay call can raise
  // accessibility from 0.001 to 0.01.
  EXPECT_EQ(n.decay_accessibility(0.005, 0.01), 0.01);
  n.accessibility = 0.95;
  EXPECT_EQ(n.boost_accessibility(), 1.0);
  n.accessibility = 0.5;
  EXPECT_EQ(n.boost_accessibility(), 0.6);
  EXPECT_EQ(n.accessibility, 0.6);
  n.accessibility = 0.5;
  // A NaN boost ends at the upper bound, so NaN is not stored in the node.
  EXPECT_EQ(n.boost_accessibility(std::nan("")), 1.0);
}

// Results are forced into 0 to 1 whatever the arguments are, and the corrections are logged as
// warnings.
TEST(NodeAccess, OutOfRangeArgumentsKeepTheNodeReadable) {
  testing::LogCapture logs;
  MemoryNode n("x");
  n.accessibility = 0.5;
  // 0.5 - 2.0 would be -1.5, which is cut to zero.
  EXPECT_EQ(n.boost_accessibility(-2.0), 0.0);
  n.accessibility = 0.5;
  EXPECT_EQ(n.decay_accessibility(-3.0), 1.0);  // 0.5 * 4 would be 2.0
  // The floor argument is bounded as well: 5.0 acts as 1.0, and the NaN floor on the next call
  // gives the standard minimum.
  EXPECT_EQ(n.decay_accessibility(0.1, 5.0), 1.0);
  EXPECT_EQ(n.decay_accessibility(0.1, std::nan("")), MIN_ACCESSIBILITY_THRESHOLD);
  // A stub row is accepted with an accessibility of 7.5, and the first decay brings it back into
  // range.
  auto stub = MemoryNode::from_stub(StubRow{.accessibility = 7.5});
  EXPECT_EQ(stub->decay_accessibility(), 1.0);
  EXPECT_GE(logs.count(spdlog::level::warn, "[ACCESSIBILITY]"), 4u);
  // The round trip shows that what the calls above left in the node is accepted on loading.
  EXPECT_NO_THROW(MemoryNode::from_dict(n.to_dict()));
}

TEST(NodeAccess, AccessRecordsAndBoosts) {
  testing::FakeClock clock(base::from_civil(2026, 1, 1));
  MemoryNode n("x", clock);
  clock.advance(60);
  n.access(clock);
  EXPECT_EQ(n.accessibility, 1.0);
  // Creation already counts as one access, so a single call to access gives 2.
  EXPECT_EQ(n.temporal.access_count, 2);
  EXPECT_EQ(n.temporal.last_accessed, clock.now());
}

TEST(NodeAccess, StateTransitionsAndRetrievability) {
  MemoryNode n("x");
  // A new node is kept out of recall until it is activated.
  EXPECT_FALSE(n.is_retrievable());
  n.activate();
  EXPECT_TRUE(n.is_retrievable());
  n.retract();
  EXPECT_FALSE(n.is_retrievable());
  // Retraction is reversible: activating the node again makes it retrievable.
  n.activate();
  EXPECT_TRUE(n.is_retrievable());
  EXPECT_FALSE(n.superseded_by);

  Timestamp created = n.temporal.created_at;
  n.accessibility = 0.4;
  // Marking a node historical records its successor and changes the state, while accessibility and
  // the creation time are kept.
  n.mark_historical("newer");
  EXPECT_EQ(n.state, NodeState::HISTORICAL);
  EXPECT_EQ(n.superseded_by, "newer");
  EXPECT_FALSE(n.supersedes);
  EXPECT_EQ(n.accessibility, 0.4);
  EXPECT_EQ(n.temporal.created_at, created);
  // decay changes no accessibility, unlike decay_accessibility, which lowers the number.
  n.decay();
  EXPECT_EQ(n.accessibility, 0.4);

  // Three states block recall. Any other state that members yields, DECAYED and HISTORICAL among
  // them, must stay retrievable.
  for (auto s : members<NodeState>()) {
    n.state = s;
    bool expected =
        s != NodeState::RETRACTED && s != NodeState::PENDING && s != NodeState::QUARANTINED;
    EXPECT_EQ(n.is_retrievable(), expected) << s;
  }
  for (auto k : members<MemoryKind>()) {
    n.memory_kind = k;
    EXPECT_EQ(n.is_skill(), n.is_procedural());
    // The three predicates must split the kinds with no overlap and no gap, so their sum is
    // exactly one.
    EXPECT_EQ(int(n.is_episodic()) + int(n.is_semantic()) + int(n.is_procedural()), 1);
  }
}

// ---- expiration -------------------------------------------------------------------

TEST(NodeExpiration, Table) {
  testing::FakeClock clock(base::from_civil(2026, 1, 10, 11));
  struct Case {
    const char* name;
    long long micros_from_now;  // where the expiry lies
    bool expired;
    long long days;
  };
  // Days are rounded down, not toward zero: one second past gives -1, and one microsecond more
  // than a day past gives -2. The moment of expiry itself does not yet count as expired.
  const Case cases[] = {
      {"36h ahead", 36 * 3600'000'000LL, false, 1},
      {"23h ahead", 23 * 3600'000'000LL, false, 0},
      {"10 min ahead", 600'000'000LL, false, 0},
      {"exactly now", 0, false, 0},
      {"1s past", -1'000'000LL, true, -1},
      {"1h past", -3600'000'000LL, true, -1},
      {"1 day past", -86400'000'000LL, true, -1},
      {"1 day 1us past", -86400'000'001LL, true, -2},
  };
  for (const auto& c : cases) {
    MemoryNode n("x", clock);
    n.set_expiration(clock.now().plus_micros(c.micros_from_now));
    EXPECT_EQ(n.is_expired(clock), c.expired) << c.name;
    EXPECT_EQ(n.days_until_expiration(clock), c.days) << c.name;
  }
}

TEST(NodeExpiration, ApplyPolicies) {
  testing::FakeClock clock(base::from_civil(2026, 1, 10, 11));
  MemoryNode n("x", clock);
  n.activate();
  EXPECT_FALSE(n.has_expiration());
  // Without an expiry the day count is an empty optional, which differs from 0, the answer for an
  // expiry later today.
  EXPECT_FALSE(n.days_until_expiration(clock));
  EXPECT_FALSE(n.apply_expiration(clock));
  EXPECT_EQ(n.state, NodeState::ACTIVE);

  n.set_expiration(clock.now().plus_seconds(-3600));
  EXPECT_TRUE(n.apply_expiration(clock));
  EXPECT_EQ(n.state, NodeState::DECAYED);
  EXPECT_EQ(n.accessibility, 1e-9);
  EXPECT_TRUE(n.has_expiration());
  // The return value says that the node is expired, not that this call changed it, so a second
  // call answers true again.
  EXPECT_TRUE(n.apply_expiration(clock));

  MemoryNode h("y", clock);
  h.activate();
  h.set_expiration(clock.now().plus_seconds(-3600), ExpirationPolicy::HARD_DELETE);
  EXPECT_EQ(h.get_expiration_policy(), ExpirationPolicy::HARD_DELETE);
  // Under HARD_DELETE the call reports the expiry but leaves the state and accessibility as they
  // were, so removing the node is not done here.
  EXPECT_TRUE(h.apply_expiration(clock));
  EXPECT_EQ(h.state, NodeState::ACTIVE);
  EXPECT_EQ(h.accessibility, 1.0);
  h.clear_expiration();
  EXPECT_FALSE(h.has_expiration());
  // Clearing the expiry also drops the chosen policy and goes back to the default.
  EXPECT_EQ(h.get_expiration_policy(), ExpirationPolicy::MARK_DECAYED);
}

TEST(NodeExpiration, MarkDecayedKeepsMemoriesOutOfRecallOutOfIt) {
  testing::FakeClock clock(base::from_civil(2026, 1, 10, 11));
  // DECAYED is itself retrievable, so moving a retracted, pending or quarantined node there would
  // bring it back into recall. Those three keep their state, yet accessibility falls to the floor
  // in all seven cases.
  const std::vector<std::pair<NodeState, NodeState>> cases = {
      {NodeState::ACTIVE, NodeState::DECAYED},        {NodeState::HISTORICAL, NodeState::DECAYED},
      {NodeState::CONTESTED, NodeState::DECAYED},     {NodeState::DECAYED, NodeState::DECAYED},
      {NodeState::RETRACTED, NodeState::RETRACTED},   {NodeState::PENDING, NodeState::PENDING},
      {NodeState::QUARANTINED, NodeState::QUARANTINED},
  };
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(value_text(before));
    MemoryNode n("x", clock);
    n.state = before;
    n.accessibility = 0.7;
    n.set_expiration(clock.now().plus_seconds(-1));
    EXPECT_TRUE(n.apply_expiration(clock));
    EXPECT_EQ(n.state, after);
    EXPECT_EQ(n.is_retrievable(), after != NodeState::RETRACTED && after != NodeState::PENDING &&
                                      after != NodeState::QUARANTINED);
    EXPECT_EQ(n.accessibility, 1e-9);
  }
}

// Both texts are compared as instants in UTC, whatever offset they were written with.
TEST(NodeExpiration, OffsetsAndOffsetlessTimes) {
  testing::FakeClock clock(base::from_civil(2026, 1, 10, 11));
  // 12:00+02:00 is 10:00 UTC: expired at 11:00 UTC.
  auto n = MemoryNode::from_dict(
      base::loads(R"({"content": "c", "temporal": {"expires_at": "2026-01-10T12:00:00+02:00"}})"));
  EXPECT_TRUE(n->is_expired(clock));
  EXPECT_EQ(n->days_until_expiration(clock), -1);
  // An expiry without an offset is read as UTC and compares without error.
  auto m = MemoryNode::from_dict(
      base::loads(R"({"content": "c", "temporal": {"expires_at": "2026-01-10 10:30:00"}})"));
  EXPECT_NO_THROW(m->is_expired(clock));
  EXPECT_TRUE(m->is_expired(clock));
  // 10:30 is half an hour before the clock's 11:00, and rounding down turns that into -1.
  EXPECT_EQ(m->days_until_expiration(clock), -1);
  m->activate();
  EXPECT_TRUE(m->apply_expiration(clock));
  EXPECT_EQ(m->state, NodeState::DECAYED);
}

// The scope follows the consolidation mark: marking sets consolidated_at and gives long term, and
// going back to short term clears the time.
TEST(NodeTemporal, ScopeFollowsConsolidation) {
  testing::FakeClock clock;
  TemporalMetadata t(clock.now());
  EXPECT_EQ(t.scope(), MemoryScope::SHORT_TERM);
  EXPECT_TRUE(t.is_short_term());
  EXPECT_FALSE(t.is_consolidated());
  t.mark_consolidated(clock);
  EXPECT_EQ(t.scope(), MemoryScope::LONG_TERM);
  EXPECT_TRUE(t.is_long_term());
  EXPECT_EQ(t.consolidated_at, clock.now());
  t.mark_short_term();
  EXPECT_EQ(t.scope(), MemoryScope::SHORT_TERM);
  EXPECT_FALSE(t.consolidated_at);
}

// ---- salience and validation -----------------------------------------------------------

TEST(NodeSalience, RecalculateTable) {
  struct Case {
    const char* name;
    SalienceFactors factors;
    std::optional<SalienceWeights> weights;
    double expected;
  };
  // An empty weight map is not the same as passing no weights: it gives 0.3 instead of 0.325. Keys
  // missing from a map therefore do not count as zero, and they do not take the no-argument
  // weights either. An unknown key changes nothing.
  const SalienceFactors defaults;
  const std::vector<Case> cases = {
      {"defaults", defaults, std::nullopt, 0.325},
      {"all ones", {1, 1, 1, 1, 1}, std::nullopt, 1.0},
      {"all zeros", {0, 0, 0, 0, 0}, std::nullopt, 0.0},
      {"empty weights", defaults, SalienceWeights{}, 0.30000000000000004},
      {"unknown key ignored", defaults, SalienceWeights{{"bogus", 9.0}}, 0.30000000000000004},
  };
  for (const auto& c : cases) {
    SalienceMetadata s;
    s.factors = c.factors;
    double got = c.weights ? s.recalculate(*c.weights) : s.recalculate();
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(s.score, c.expected) << c.name;
  }
}

TEST(NodeSalience, HostWeightsOutsideBoundsAreClampedAndLogged) {
  testing::LogCapture logs;
  SalienceMetadata s;
  // The given recency weight combines with fallback weights for the missing keys, which is how the
  // sum can exceed 1.
  EXPECT_EQ(s.recalculate(SalienceWeights{{"recency", 1.0}}), 1.0);  // 1.1 before the clamp
  EXPECT_EQ(s.score, 1.0);
  EXPECT_EQ(s.recalculate(SalienceWeights{{"recency", -1.0}}), 0.0);
  // One warning is expected for each of the two clamped calls, and the count is taken before the
  // third recalculation below.
  EXPECT_EQ(logs.count(spdlog::level::warn, "[SALIENCE]"), 2u);
  MemoryNode n("x");
  n.salience.recalculate(SalienceWeights{{"user_emphasis", 3.0}});
  EXPECT_NO_THROW(MemoryNode::from_dict(n.to_dict()));
}

TEST(NodeValidation, FindingPredicates) {
  struct Case {
    std::vector<std::string> flags;
    std::optional<std::string> severity;
    bool findings, suspicious, warnings;
  };
  // A finding is any entry in flags, even an empty string. Severity is matched with exact case,
  // and "suspicious" counts as a warning too.
  const Case cases[] = {
      {{}, std::nullopt, false, false, false},
      {{""}, std::nullopt, true, false, false},
      {{}, "suspicious", false, true, true},
      {{"x"}, "warning", true, false, true},
      {{}, "info", false, false, false},
      {{}, "Warning", false, false, false},
      {{}, "SUSPICIOUS", false, false, false},
  };
  for (const auto& c : cases) {
    ValidationMetadata v;
    v.flags = c.flags;
    v.max_severity = c.severity;
    EXPECT_EQ(v.has_findings(), c.findings);
    EXPECT_EQ(v.is_suspicious(), c.suspicious);
    EXPECT_EQ(v.has_warnings(), c.warnings);
  }
}

// ---- emotion ----------------------------------------------------------------------------

TEST(NodeEmotion, TextAnalysisTable) {
  struct Case {
    const char* text;
    const char* label;
    double intensity;
  };
  // A mood word adds 0.2, an intensifier or an exclamation mark 0.1: "so great !!" is 0.2 + 0.1 +
  // 0.2 = 0.5. Words must stand alone, so "great!!" loses the word but keeps the marks and gives
  // 0.1 + 0.2. Three intensifiers add no more than 0.2, as "very so really great" ends at 0.4.
  // Equal positive and negative counts give neutral with zero intensity.
  const Case cases[] = {
      {"", "neutral", 0.0},
      {" \t\n", "neutral", 0.0},
      {"I LOVE it", "positive", 0.2},
      {"so great!!", "neutral", 0.30000000000000004},
      {"so great !!", "positive", 0.5},
      {"love hate", "neutral", 0.0},
      {"great happy very really", "positive", 0.6000000000000001},
      {"sad angry upset worst !!!", "negative", 0.8},
      {"very so really great", "positive", 0.4},
      {"great happy joy love very so !!", "positive", 1.0},
      {"thanks loved hated", "neutral", 0.0},
  };
  for (const auto& c : cases) {
    AssociationMetadata a;
    // The fields start with a strong colouring so that the neutral rows prove the old values are
    // overwritten.
    a.emotional_valence = "strong_negative";
    a.emotional_intensity = 0.9;
    a.set_valence_from_text(c.text);
    EXPECT_EQ(a.emotional_valence, c.label) << c.text;
    EXPECT_EQ(a.emotional_intensity, c.intensity) << c.text;
  }
}

TEST(NodeEmotion, IntensityPolarityAndMatching) {
  AssociationMetadata a;
  a.emotional_intensity = 0.5;
  EXPECT_EQ(a.get_intensity(), 0.5);
  // A zero intensity means that none was given, so the value is then derived from the label
  // without regard to case. An empty label gives 0.3.
  a.emotional_intensity = 0.0;
  a.emotional_valence = "STRONG_NEGATIVE";
  EXPECT_EQ(a.get_intensity(), 1.0);
  a.emotional_valence = "";
  EXPECT_EQ(a.get_intensity(), 0.3);
  struct P {
    const char* label;
    double polarity;
  };
  // Polarity looks for the word inside the label, ignoring case. Positive is preferred when both
  // words occur.
  for (const P& p : {P{"mild_positive", 1.0}, P{"Negative", -1.0},
                     P{"negative positive", 1.0}, P{"neutral", 0.0}}) {
    a.emotional_valence = p.label;
    EXPECT_EQ(a.get_polarity(), p.polarity) << p.label;
  }

  AssociationMetadata none1, none2;
  // Two unset labels do not match each other, while an unset label matches an explicit "neutral".
  EXPECT_FALSE(none1.matches_valence(none2));
  AssociationMetadata neutral;
  neutral.emotional_valence = "neutral";
  EXPECT_TRUE(none1.matches_valence(neutral));
  AssociationMetadata pos, strong;
  pos.emotional_valence = "positive";
  strong.emotional_valence = "strong_positive";
  // The derived intensities 0.7 and 1.0 differ by 0.30000000000000004, slightly more than the
  // default tolerance allows.
  EXPECT_FALSE(pos.matches_valence(strong));
  EXPECT_TRUE(pos.matches_valence(strong, 0.31));
}

TEST(NodeEmotion, NodeOperations) {
  MemoryNode n("x");
  n.set_emotional_valence("positive");
  // Syncing copies the effective intensity, 0.7 for a plain "positive", into the salience factor
  // and returns the recalculated score.
  EXPECT_EQ(n.sync_emotional_salience(), 0.46499999999999997);
  EXPECT_EQ(n.salience.factors.emotional_valence, 0.7);
  n.set_emotional_valence("positive", 1.7);
  EXPECT_EQ(n.associations->emotional_intensity, 1.0);
  n.set_emotional_valence("negative", -0.2);
  EXPECT_EQ(n.associations->emotional_intensity, 0.0);
  n.set_emotional_valence("Mild_Negative", 0.4);
  // Leaving out the intensity keeps the earlier 0.4 and does not reset it.
  n.set_emotional_valence("mild_negative");
  EXPECT_EQ(n.associations->emotional_intensity, 0.4);
  EXPECT_EQ(n.get_emotional_polarity(), -1.0);
  EXPECT_EQ(n.get_emotional_intensity(), 0.4);

  n.content = "what a wonderful day";
  n.analyze_emotional_valence();
  EXPECT_EQ(n.associations->emotional_valence, "positive");
}

// Empty or encrypted content says nothing about mood, so the node skips the analysis. Calling
// set_valence_from_text directly on empty text would reset the label to neutral.
TEST(NodeEmotion, UnreadableContentKeepsTheColouring) {
  for (const char* content : {"", "[ENCRYPTED]", "[ENCRYPTED:abc]"}) {
    auto n = MemoryNode::from_stub(StubRow{.content = content});
    n->set_emotional_valence("strong_positive", 0.9);
    n->analyze_emotional_valence();
    EXPECT_EQ(n->associations->emotional_valence, "strong_positive") << content;
    EXPECT_EQ(n->associations->emotional_intensity, 0.9) << content;
  }
}

// ---- episodic comparisons --------------------------------------------------------------

TEST(NodeEpisodic, Comparisons) {
  MemoryNode a("a"), b("b");
  EXPECT_FALSE(a.has_episodic_location());
  EXPECT_FALSE(a.has_episodic_participants());
  a.episodic_context = EpisodicContext{};
  EXPECT_FALSE(a.has_episodic_location());
  a.episodic_context->location = "";
  // Presence is what counts: an empty location, or a list holding one empty name, is still
  // reported as set.
  EXPECT_TRUE(a.has_episodic_location());
  a.episodic_context->participants = {""};
  EXPECT_TRUE(a.has_episodic_participants());

  a.episodic_context->location = "Oslo";
  b.episodic_context = EpisodicContext{};
  b.episodic_context->location = "oslo";
  // Locations are compared with exact case.
  EXPECT_FALSE(a.shares_location_with(b));
  b.episodic_context->location = "Oslo";
  EXPECT_TRUE(a.shares_location_with(b));

  // A name repeated on one side must not affect the shared list, which holds "B" once.
  a.episodic_context->participants = {"A", "B", "A"};
  b.episodic_context->participants = {"B", "C"};
  auto [any, shared] = a.shares_participants_with(b);
  EXPECT_TRUE(any);
  EXPECT_EQ(shared, std::vector<std::string>{"B"});
  b.episodic_context->participants = {"C"};
  auto [none, empty] = a.shares_participants_with(b);
  EXPECT_FALSE(none);
  EXPECT_TRUE(empty.empty());
  b.episodic_context->participants.clear();
  EXPECT_FALSE(a.shares_participants_with(b).first);

  a.set_emotional_valence("positive");
  // The other node has no explicit intensity, so its side of the comparison is the 0.7 derived
  // from "positive".
  b.set_emotional_valence("positive", 0.95);
  EXPECT_TRUE(a.shares_emotional_valence_with(b));   // 0.25 apart
  b.set_emotional_valence("positive", 1.0);
  EXPECT_FALSE(a.shares_emotional_valence_with(b));  // 0.30000000000000004 apart
  EXPECT_TRUE(a.shares_emotional_valence_with(b, 0.31));
}

}  // namespace
}  // namespace orvel::core
