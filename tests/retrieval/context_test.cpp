/*
 * Checks how a RetrievalContext is built from a JSON map, copied with changes and written back as
 * a map. from_dict validates the given fields, derives the seed width when it is not given and
 * records which fields were given; replace starts from an existing context and does neither the
 * validation nor the derivation. The tests therefore treat the two routes separately, and check
 * that a copy leaves its source as it was.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/retrieval/retrieval_context.hpp"

namespace orvel::retrieval {
namespace {

using Json = nlohmann::ordered_json;

TEST(RetrievalContextTest, DefaultsAndSeedWidthCoupling) {
  RetrievalContext d;
  EXPECT_EQ(d.seed_count, 20);
  EXPECT_EQ(d.max_results, 20);
  EXPECT_FALSE(d.is_explicit("seed_count"));
  EXPECT_EQ(d.phase_gates, (std::vector<double>{1.0, 0.8, 0.5, 0.3, 0.15}));
  EXPECT_EQ(d.causal_intent, CausalIntent::NEUTRAL);
  EXPECT_TRUE(d.edge_type_weights.empty());

  // Without a given seed_count the width follows max_results but not below 5: 3 gives 5, and 100
  // gives 100. A given seed_count wins even when it is smaller than max_results.
  struct Case {
    Json given;
    std::int64_t seed_count;
  };
  const std::vector<Case> cases = {
      {{{"max_results", 3}}, 5},
      {{{"max_results", 500}}, 500},
      {{{"max_results", 100}}, 100},
      {{{"seed_count", 5}, {"max_results", 100}}, 5},
      {{{"seed_count", 7}, {"max_results", 2}}, 7},
  };
  for (const auto& c : cases) {
    const auto ctx = RetrievalContext::from_dict(c.given);
    EXPECT_EQ(ctx.seed_count, c.seed_count) << c.given.dump();
  }
  // The coupling belongs to construction: a copy keeps the seed width.
  const auto copy = d.replace({{"max_results", 50}});
  EXPECT_EQ(copy.seed_count, 20);
  EXPECT_EQ(copy.max_results, 50);
  EXPECT_TRUE(copy.is_explicit("max_results"));
  EXPECT_FALSE(d.is_explicit("max_results"));
}

// Both ends of a range are allowed, as 0.1 and 0.9 show for decay_factor. Types count too:
// seed_threshold takes the integer 1, but seed_count refuses 2.5 and cluster_aware refuses 1. Null
// is a value for consensus_floor, while an empty phase_gates is refused.
TEST(RetrievalContextTest, BoundsTable) {
  struct Case {
    const char* field;
    Json value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"decay_factor", 0.1, true},         {"decay_factor", 0.9, true},
      {"decay_factor", 0.09, false},       {"decay_factor", 0.95, false},
      {"seed_count", 0, false},            {"seed_count", 501, false},
      {"max_results", 0, false},           {"max_results", 501, false},
      {"max_iterations", 11, false},       {"insight_min_sources", 1, false},
      {"strengthen_amount", 0.005, false}, {"coverage_rank_limit", 501, false},
      {"coverage_rank_limit", 0, true},    {"coverage_gossip_weight", 4.0, true},
      {"coverage_gossip_weight", 4.1, false}, {"consensus_floor", nullptr, true},
      {"consensus_floor", 1.0, true},      {"consensus_floor", 1.2, false},
      {"seed_threshold", 1, true},         {"seed_count", 2.5, false},
      {"cluster_aware", 1, false},         {"causal_intent", "upstream", true},
      {"causal_intent", "sideways", false}, {"scope_filter", "long_term", true},
      {"phase_gates", Json::array(), false}, {"phase_gates", {0.5}, true},
  };
  for (const auto& c : cases) {
    Json given = {{c.field, c.value}};
    if (c.ok) {
      EXPECT_NO_THROW(RetrievalContext::from_dict(given)) << given.dump();
    } else {
      try {
        RetrievalContext::from_dict(given);
        // A non-fatal failure, so the remaining rows still run.
        ADD_FAILURE() << "accepted " << given.dump();
      } catch (const base::ValueError& e) {
        // The error has to name the field, which also shows that the row failed for its own value
        // and not for something else.
        EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
      }
    }
  }
}

// Validation gathers the bad fields before it throws, so one error names both; stopping at the
// first would fail here.
TEST(RetrievalContextTest, TwoBadFieldsInOneErrorAndUnknownNamesIgnored) {
  try {
    RetrievalContext::from_dict({{"decay_factor", 0.95}, {"max_results", 0}, {"no_such_field", 1}});
    FAIL();
  } catch (const base::ValueError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("decay_factor"), std::string::npos);
    EXPECT_NE(msg.find("max_results"), std::string::npos);
    EXPECT_EQ(msg.find("no_such_field"), std::string::npos);
  }
  // A misspelt name raises nothing and the real field keeps its default, so a caller gets no sign
  // of the mistake.
  const auto ctx = RetrievalContext::from_dict({{"decay_fator", 0.5}});
  EXPECT_DOUBLE_EQ(ctx.decay_factor, DEFAULT_DECAY_FACTOR);
}

TEST(RetrievalContextTest, FieldMapHas45EntriesWithFiveAbsent) {
  const Json map = RetrievalContext().to_dict();
  ASSERT_EQ(map.size(), 45u);
  EXPECT_EQ(RetrievalContext::field_names().size(), RetrievalContext::FIELD_COUNT);
  // Absent fields stay in the map as null instead of being left out; at() would throw on a missing
  // key. An empty edge_type_weights is an object, not null.
  for (const char* absent :
       {"scope_filter", "consensus_floor", "consensus_blend_alpha", "domain_scope_node_ids", "aux_seeds"})
    EXPECT_TRUE(map.at(absent).is_null()) << absent;
  EXPECT_EQ(map.at("causal_intent"), "neutral");
  EXPECT_TRUE(map.at("edge_type_weights").is_object());
}

// A copy's explicit fields are those of its source plus the ones replaced, and the source gains
// none.
TEST(RetrievalContextTest, ExplicitFieldsFollowConstructionAndCopies) {
  auto ctx = RetrievalContext::from_dict({{"degree_normalization", true}});
  EXPECT_TRUE(ctx.is_explicit("degree_normalization"));
  EXPECT_FALSE(ctx.is_explicit("seed_count"));
  auto copy = ctx.replace({{"causal_intent", "downstream"}});
  EXPECT_EQ(copy.causal_intent, CausalIntent::DOWNSTREAM);
  EXPECT_TRUE(copy.is_explicit("causal_intent"));
  EXPECT_TRUE(copy.is_explicit("degree_normalization"));
  EXPECT_EQ(ctx.causal_intent, CausalIntent::NEUTRAL);
  // Copies are not validated.
  EXPECT_NO_THROW(ctx.replace({{"decay_factor", 5.0}}));
}

}  // namespace
}  // namespace orvel::retrieval
