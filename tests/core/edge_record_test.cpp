/*
 * Checks the edge record as a whole: its relationship type, fresh defaults, strength tests,
 * activation and decay, and its dict and text forms. An edge combines relationship, weight and
 * dynamics parts, and reading validates these nested parts too, naming a bad value by its dotted
 * path. Refusal cases are made by patching one good record, so a case differs from it in a single
 * place. The last tests cover the factory functions, which choose type, direction and starting
 * weights for the common kinds of edge.
 */
#include <cctype>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/record_errors.hpp"
#include "support/fake_clock.hpp"
#include "support/num_id.hpp"

namespace {

using orvel::core::EdgeFields;
using orvel::core::MemoryEdge;
using orvel::core::MemoryEdgePtr;
using orvel::core::RelationshipMetadata;
using orvel::core::RelationshipType;
using orvel::core::ValidationError;
using orvel::core::WeightFields;
using orvel::core::WeightMetadata;
using orvel::testing::FakeClock;
using Json = nlohmann::ordered_json;

class EdgeRecord : public ::testing::Test {
 protected:
  // 89000 microseconds, which the text form writes as ".089000".
  FakeClock clock_{orvel::base::from_civil(2025, 3, 4, 5, 6, 7, 89000)};
};

// Takes the base by value, so the caller's record stays as it was. merge_patch descends into
// nested objects: a patch for relationship.type replaces that key and keeps its neighbours.
Json patched(Json base, const Json& patch) {
  base.merge_patch(patch);
  return base;
}

using orvel::testing::is_uuid4;

TEST(RelationshipTypeEnum, ValuesAndStrictReading) {
  const auto all = orvel::core::members<RelationshipType>();
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(all.front(), RelationshipType::SEMANTIC);
  EXPECT_EQ(all.back(), RelationshipType::IS_VARIANT_OF);
  // A set drops repeats, so a size of 12 proves that no two members share a text.
  std::set<std::string> values;
  for (auto t : all) values.insert(std::string(orvel::core::value_text(t)));
  EXPECT_EQ(values.size(), 12u);
  EXPECT_TRUE(values.count("contextual_participant"));
  // A member can be compared with its text directly, without a conversion at the call site.
  EXPECT_TRUE(RelationshipType::CONTRADICTS == std::string_view("contradicts"));
  EXPECT_EQ(orvel::core::enum_from_value<RelationshipType>("supports"), RelationshipType::SUPPORTS);
  // Reading is exact: another case, a leading space, a longer word and the empty string are all
  // refused rather than normalised.
  for (const char* bad : {"CONTRADICTS", "Contradicts", " contradicts", "contradiction", ""})
    EXPECT_THROW(orvel::core::enum_from_value<RelationshipType>(bad), orvel::base::ValueError) << bad;
  // Ordering follows the value text, as a sort of the texts would.
  EXPECT_LT(RelationshipType::CONTEXTUAL_EMOTIONAL, RelationshipType::CONTRADICTS);
  // In the pair above, the texts part at the fifth letter, where "conte" sorts before "contr".
  EXPECT_LT(RelationshipType::SUPPORTS, RelationshipType::TEMPORAL);
}

TEST_F(EdgeRecord, FreshEdgeDefaults) {
  const MemoryEdge e("a", "b", clock_);
  EXPECT_TRUE(is_uuid4(e.id)) << e.id;
  EXPECT_EQ(e.relationship.type, RelationshipType::SEMANTIC);
  EXPECT_FALSE(e.relationship.subtype.has_value());
  EXPECT_TRUE(e.relationship.bidirectional);
  // Compared with a default-built weight, so this does not repeat the numbers.
  EXPECT_EQ(e.weight, WeightMetadata());
  EXPECT_EQ(e.dynamics.activation_count, 1);
  EXPECT_EQ(e.dynamics.created_at, e.dynamics.last_activated);
  EXPECT_EQ(e.dynamics.created_at, clock_.now());
  EXPECT_FALSE(e.cross_cluster);
  EXPECT_FALSE(e.source_cluster_id);
  EXPECT_FALSE(e.target_cluster_id);
  // Two edges with the same ends still get different ids; the ends do not identify an edge.
  EXPECT_NE(MemoryEdge("a", "b").id, MemoryEdge("a", "b").id);
}

TEST_F(EdgeRecord, StrongAndWeakAreStrictAtTheThresholds) {
  MemoryEdge e("a", "b", clock_);
  // Both limits are exclusive: exactly 0.7 is not strong and exactly 0.3 is not weak, so an edge
  // between them, such as 0.5, is neither.
  struct Case {
    double current;
    bool strong, weak;
  } cases[] = {{0.7, false, false}, {0.7000001, true, false}, {0.3, false, false},
               {0.2999999, false, true}, {0.5, false, false}};
  for (const auto& c : cases) {
    // Writes the field directly, so one edge serves the whole table.
    e.weight.current = c.current;
    EXPECT_EQ(e.is_strong(), c.strong) << c.current;
    EXPECT_EQ(e.is_weak(), c.weak) << c.current;
  }
  // The context-blended weight plays no part.
  e.weight.current = 0.9;
  e.weight.structural = 0.0;
  // With a structural weight of 0.0 a blend would fall well below the current 0.9, yet the edge
  // still counts as strong.
  EXPECT_TRUE(e.is_strong());
}

TEST_F(EdgeRecord, EndsAndOtherNode) {
  MemoryEdge e("src", "tgt", clock_);
  e.relationship.bidirectional = false;  // ignored by connects and other_node
  EXPECT_TRUE(e.connects("src"));
  EXPECT_TRUE(e.connects("tgt"));
  EXPECT_FALSE(e.connects("other"));
  // ASSERT guards the dereference on the next line.
  ASSERT_NE(e.other_node("src"), nullptr);
  EXPECT_EQ(*e.other_node("src"), "tgt");
  EXPECT_EQ(*e.other_node("tgt"), "src");
  // A null pointer, not an exception, reports a node that is not an end; callers have to test it
  // before use.
  EXPECT_EQ(e.other_node("other"), nullptr);
  const MemoryEdge loop("n", "n", clock_);
  // On a self-loop the other end is the node itself, so the result is not null.
  EXPECT_EQ(*loop.other_node("n"), "n");
}

TEST_F(EdgeRecord, ActivateAndApplyDecay) {
  MemoryEdge e("a", "b", clock_);
  // Separates the activation from the creation time, so an unchanged last_activated would be
  // noticed.
  clock_.advance(60);
  e.activate(0.05, clock_);
  EXPECT_EQ(e.dynamics.activation_count, 2);
  EXPECT_EQ(e.dynamics.last_activated, clock_.now());
  // The boost is added to the default weight: 0.5 + 0.05 = 0.55. This exceeds the old peak of 0.5,
  // so the peak follows.
  EXPECT_DOUBLE_EQ(e.weight.current, 0.55);
  EXPECT_DOUBLE_EQ(e.weight.peak, 0.55);

  // Set apart from decay_rate, which stays at 0.01, to show which of the two rates apply_decay
  // uses.
  e.dynamics.adaptive_decay_rate = 0.2;
  e.weight.structural = 0.5;
  const double current_before = e.weight.current;
  const auto last = e.dynamics.last_activated;
  // The current weight loses the full rate: 0.55 * 0.8 = 0.44. The wanted value is written with
  // the same arithmetic as the result, which is why plain equality holds.
  EXPECT_EQ(e.apply_decay(), current_before * (1.0 - 0.2));
  // Here 0.5 * 0.98 = 0.49, so the structural weight fades far more slowly than the current one.
  EXPECT_EQ(e.weight.structural, 0.5 * (1.0 - 0.2 * 0.1));  // a tenth of the rate
  // Decay only lowers weights. It neither adapts the rate nor counts as an activation, so the
  // count and the last instant stay.
  EXPECT_EQ(e.dynamics.adaptive_decay_rate, 0.2);
  EXPECT_EQ(e.dynamics.activation_count, 2);
  EXPECT_EQ(e.dynamics.last_activated, last);
}

TEST_F(EdgeRecord, TextFormLayout) {
  EdgeFields f;
  f.id = "e1";
  f.source_node = "n1";
  f.target_node = "n2";
  f.relationship = RelationshipMetadata(RelationshipType::SUPPORTS, std::nullopt, false);
  // Only current is given, and the others keep their defaults: the constructor does not lift the
  // peak of 0.5 to match a current weight of 1.0, as the text below shows.
  f.weight = WeightMetadata(WeightFields{.current = 1.0});
  f.cross_cluster = true;
  f.source_cluster_id = "c1";
  const MemoryEdge e(std::move(f), clock_);
  // Fixes the exact layout, including key order, spacing and nulls for unset values.
  EXPECT_EQ(orvel::base::dumps(e.to_dict()),
            R"({"id": "e1", "source_node": "n1", "target_node": "n2", )"
            R"("relationship": {"type": "supports", "subtype": null, "bidirectional": false}, )"
            R"("weight": {"current": 1.0, "initial": 0.5, "peak": 0.5, "structural": 1.0, "meta": 0.0}, )"
            R"("dynamics": {"created_at": "2025-03-04 05:06:07.089000+00:00", )"
            R"("last_activated": "2025-03-04 05:06:07.089000+00:00", "activation_count": 1, )"
            R"("decay_rate": 0.01, "adaptive_decay_rate": 0.01, "access_consistency": 0.5}, )"
            R"("cross_cluster": true, "source_cluster_id": "c1", "target_cluster_id": null})");
}

TEST_F(EdgeRecord, RoundTripsThroughRecordAndText) {
  FakeClock whole_second(orvel::base::from_civil(2025, 3, 4, 5, 6, 7));
  // Two clocks are needed because a time is written with or without a fraction, and both forms
  // must read back.
  for (const FakeClock* clock : {&clock_, &whole_second}) {
    MemoryEdge e("n1", "n2", *clock);
    e.relationship = RelationshipMetadata(RelationshipType::CONTEXTUAL_EMOTIONAL, "mood", false);
    // A long fraction checks that no digits are lost in the text, and meta, unlike the other
    // weights here, is tried with a negative value.
    e.weight = WeightMetadata(WeightFields{.current = 0.123456789, .meta = -0.1});
    e.dynamics.adaptive_decay_rate = 0.0123;
    e.target_cluster_id = "c9";
    // No clock is passed: both instants are present in the record and must be taken from there.
    const MemoryEdgePtr back = MemoryEdge::from_dict(e.to_dict());
    EXPECT_EQ(*back, e);
    const MemoryEdgePtr via_text = MemoryEdge::from_dict(orvel::base::loads(orvel::base::dumps(e.to_dict())));
    EXPECT_EQ(*via_text, e);
  }
  // A timestamp at a whole second has no fraction.
  EXPECT_EQ(MemoryEdge("a", "b", whole_second).to_dict()["dynamics"]["created_at"], "2025-03-04 05:06:07+00:00");
}

TEST_F(EdgeRecord, FromDictReading) {
  Json rec = MemoryEdge("n1", "n2", clock_).to_dict();
  rec["relationship"]["type"] = "contradicts";
  rec["unknown_key"] = 1;
  // Unknown keys are ignored inside the nested parts as well as at the top level.
  rec["weight"]["extra"] = "ignored";
  rec["dynamics"]["created_at"] = "2025-03-04T05:06:07.089000+00:00";  // "T" accepted too
  const MemoryEdgePtr e = MemoryEdge::from_dict(rec);
  EXPECT_TRUE(e->is_contradiction());
  EXPECT_EQ(e->dynamics.created_at, clock_.now());

  Json no_id = rec;
  // A missing id is not an error. A new one is generated, so reading such a record twice gives two
  // different edges.
  no_id.erase("id");
  const MemoryEdgePtr fresh = MemoryEdge::from_dict(no_id);
  EXPECT_EQ(fresh->id.size(), 36u);
  EXPECT_NE(fresh->id, rec["id"].get<std::string>());

  // A map with only the two ends is a complete record.
  const MemoryEdgePtr minimal = MemoryEdge::from_dict(Json{{"source_node", "a"}, {"target_node", "b"}}, clock_);
  EXPECT_EQ(minimal->dynamics.created_at, clock_.now());
  EXPECT_EQ(minimal->weight, WeightMetadata());
}

TEST_F(EdgeRecord, FromDictRefusals) {
  // The shared starting point; patched works on copies, so the cases do not affect one another.
  const Json good = MemoryEdge("n1", "n2", clock_).to_dict();
  struct Case {
    std::string label;
    Json record;
    std::string field;
  } cases[] = {
      {"member name", patched(good, Json{{"relationship", {{"type", "CONTRADICTS"}}}}), "relationship.type"},
      {"other case", patched(good, Json{{"relationship", {{"type", "Supports"}}}}), "relationship.type"},
      {"unknown type", patched(good, Json{{"relationship", {{"type", "likes"}}}}), "relationship.type"},
      {"number for id", patched(good, Json{{"source_node", 5}}), "source_node"},
      {"dynamics out of range", patched(good, Json{{"dynamics", {{"adaptive_decay_rate", 0.6}}}}),
       "dynamics.adaptive_decay_rate"},
      {"weight text out of range", patched(good, Json{{"weight", {{"current", "2"}}}}), "weight.current"},
      {"cluster id not text", patched(good, Json{{"source_cluster_id", 3}}), "source_cluster_id"},
      {"flag not boolean", patched(good, Json{{"cross_cluster", "yes"}}), "cross_cluster"},
  };
  for (const auto& c : cases) {
    // A case passes only if reading throws and the error names the full dotted path, which tells a
    // bad weight.current from a bad field elsewhere.
    try {
      (void)MemoryEdge::from_dict(c.record);
      ADD_FAILURE() << c.label;
    } catch (const ValidationError& e) {
      EXPECT_TRUE(e.names(c.field)) << c.label << ": " << e.what();
    }
  }
  // A merge patch with null would also drop the key, but erase makes the missing end plain.
  Json no_source = good;
  no_source.erase("source_node");
  try {
    (void)MemoryEdge::from_dict(no_source);
    ADD_FAILURE();
  } catch (const ValidationError& e) {
    EXPECT_TRUE(e.names("source_node"));
    // Exactly one error: a missing end must not set off further complaints about the rest.
    EXPECT_EQ(e.errors().size(), 1u);
  }
  // Every bad field is named at once.
  Json many = good;
  // Three faults in three places: a missing end, a type given by its member name, and a weight
  // that is not a number.
  many.erase("target_node");
  many["relationship"]["type"] = "SEMANTIC";
  many["weight"]["meta"] = "lots";
  try {
    (void)MemoryEdge::from_dict(many);
    ADD_FAILURE();
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.errors().size(), 3u) << e.what();
  }
  // Something other than an object is refused with the same error type.
  EXPECT_THROW(MemoryEdge::from_dict(Json::array()), ValidationError);
}

TEST_F(EdgeRecord, SupportTypeIsFoundByItsText) {
  const MemoryEdgePtr e = orvel::core::create_support_edge("a", "b", 0.7, clock_);
  // std::less<> makes the lookup transparent, so count can take the text as it is returned,
  // without building a std::string first.
  const std::set<std::string, std::less<>> texts = {"supports"};
  EXPECT_TRUE(texts.count(orvel::core::value_text(e->relationship.type)));
  const std::string text = orvel::base::dumps(e->to_dict());
  EXPECT_NE(text.find(R"("type": "supports")"), std::string::npos);
  // The upper-case member name must not leak into the output, since the reader would refuse it.
  EXPECT_EQ(text.find("SUPPORTS"), std::string::npos);
}

TEST_F(EdgeRecord, Factories) {
  using orvel::core::create_contradiction_edge;
  using orvel::core::create_semantic_edge;
  using orvel::core::create_support_edge;
  using orvel::core::create_temporal_edge;
  // Support and temporal edges run one way; semantic and contradiction edges count in both
  // directions. A contradiction takes no strength argument and gets the full 1.0, a temporal edge
  // is given the subtype "sequence", and a strength of 1.4 is clamped to 1.0 instead of being
  // refused.
  struct Case {
    std::string label;
    MemoryEdgePtr edge;
    RelationshipType type;
    std::optional<std::string> subtype;
    bool bidirectional;
    double weight;
  } cases[] = {
      {"semantic", create_semantic_edge("s", "t", 0.5, std::nullopt, clock_), RelationshipType::SEMANTIC,
       std::nullopt, true, 0.5},
      {"semantic with subtype", create_semantic_edge("s", "t", 0.8, "alias", clock_), RelationshipType::SEMANTIC,
       "alias", true, 0.8},
      {"contradiction", create_contradiction_edge("s", "t", clock_), RelationshipType::CONTRADICTS, std::nullopt,
       true, 1.0},
      {"support", create_support_edge("s", "t", 0.7, clock_), RelationshipType::SUPPORTS, std::nullopt, false, 0.7},
      {"support clamped", create_support_edge("s", "t", 1.4, clock_), RelationshipType::SUPPORTS, std::nullopt,
       false, 1.0},
      {"temporal", create_temporal_edge("s", "t", 0.6, clock_), RelationshipType::TEMPORAL, "sequence", false, 0.6},
  };
  for (const auto& c : cases) {
    const MemoryEdge& e = *c.edge;
    EXPECT_EQ(e.source_node, "s") << c.label;
    EXPECT_EQ(e.target_node, "t") << c.label;
    EXPECT_EQ(e.relationship.type, c.type) << c.label;
    EXPECT_EQ(e.relationship.subtype.to_optional(), c.subtype) << c.label;
    EXPECT_EQ(e.relationship.bidirectional, c.bidirectional) << c.label;
    // One strength fills all four weights, so a new edge begins at its own peak. This differs from
    // setting current alone through WeightFields, where the others keep their defaults.
    for (double w : {e.weight.current, e.weight.initial, e.weight.peak, e.weight.structural})
      EXPECT_EQ(w, c.weight) << c.label;
    EXPECT_EQ(e.weight.meta, 0.0) << c.label;
    EXPECT_EQ(e.dynamics.activation_count, 1) << c.label;
    EXPECT_EQ(e.dynamics.created_at, e.dynamics.last_activated) << c.label;
    EXPECT_FALSE(e.cross_cluster) << c.label;
  }
  // The strength, subtype and clock may be left out; the ids still differ between calls.
  EXPECT_NE(create_semantic_edge("s", "t")->id, create_semantic_edge("s", "t")->id);
  const MemoryEdgePtr defaults = create_semantic_edge("s", "t");
  // For this edge the call hands back the very same object, as the equal addresses show, not an
  // equal copy.
  EXPECT_EQ(orvel::core::share_edge_fields_set(defaults).get(), defaults.get());
}

}  // namespace
