/*
 * Checks how from_stub builds a light node from a single row. Columns are read leniently: a time
 * or enumeration text that cannot be used falls back to a default, where from_dict would throw.
 * The tables feed such rows through the fixture's stub helper and compare the fields with the
 * expected fallbacks. The remaining tests cover plain values, the default records that stubs share
 * until one is written to, and the agreement of the typed StubRow with a JSON row.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/memory_node.hpp"
#include "support/fake_clock.hpp"

namespace orvel::core {
namespace {

using base::Json;
using base::Timestamp;

// The helper passes the fixed clock, so a time that falls back to now can be compared exactly,
// down to its seven microseconds.
class NodeStub : public ::testing::Test {
 protected:
  testing::FakeClock clock{base::from_civil(2026, 2, 3, 4, 5, 6, 7)};
  std::shared_ptr<MemoryNode> stub(const Json& row) { return MemoryNode::from_stub(row, clock); }
};

TEST_F(NodeStub, EmptyRowGivesDefaults) {
  auto n = stub(Json::object());
  EXPECT_EQ(n->id.size(), 36u);
  EXPECT_EQ(n->content, "");
  EXPECT_EQ(n->memory_kind, MemoryKind::SEMANTIC);
  EXPECT_EQ(n->state, NodeState::PENDING);
  // A row without a classification gives ASSUMPTION, whereas a record without one gives PENDING in
  // from_dict. The two defaults differ and must not be merged.
  EXPECT_EQ(n->epistemic.classification, EpistemicClassification::ASSUMPTION);
  EXPECT_EQ(n->temporal.created_at, clock.now());
  EXPECT_EQ(n->temporal.last_accessed, clock.now());
  EXPECT_FALSE(n->temporal.consolidated_at);
  EXPECT_EQ(n->temporal.access_count, 1);
  EXPECT_EQ(n->salience.score, 0.5);
  EXPECT_EQ(n->salience.factors, (SalienceFactors{0.0, 0.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(n->accessibility, 1.0);
  EXPECT_EQ(n->decay_resistance, 1.0);
  EXPECT_FALSE(n->is_gateway);
  EXPECT_FALSE(n->significant);
  // False here sets a stub apart from a node rebuilt by from_dict, where the flag is true.
  EXPECT_FALSE(n->_materialized);
  EXPECT_FALSE(n->_has_spec);
  EXPECT_FALSE(n->spec);
  EXPECT_FALSE(n->content_embedding);
  EXPECT_EQ(n->epistemic.confidence, 0.5);
  EXPECT_EQ(*n->provenance, ProvenanceChain{});
  EXPECT_EQ(*n->ownership, OwnershipMetadata{});
  Json d = n->to_dict();
  EXPECT_FALSE(d.contains("_materialized"));
  EXPECT_FALSE(d.contains("_has_spec"));
  // Without an id in the row each stub draws a new one, so two stubs of the same empty row are
  // still different nodes.
  EXPECT_NE(stub(Json::object())->id, n->id);
}

struct TimeCase {
  const char* name;
  Json row;
  std::optional<Timestamp> created;  // nullopt: the clock's now
  std::optional<Timestamp> accessed;  // nullopt: equal to created
  // Empty here means that the field stays unset; unlike the other two times it has no fallback.
  std::optional<Timestamp> consolidated;
};

// A bad time never makes the stub fail. For created_at both "soon" and 12345 lead to the clock's
// now, while a last_accessed of "x" beside a created_at of 10:00 becomes 10:00 as well. An
// unusable consolidated_at is dropped.
TEST_F(NodeStub, TimestampTable) {
  const Timestamp ten = base::from_civil(2026, 1, 5, 10);
  const std::vector<TimeCase> cases = {
      {"blank, no offset", {{"created_at", "2026-01-05 10:00:00"}}, ten, {}, {}},
      {"T and +02:00", {{"created_at", "2026-01-05T12:00:00+02:00"}}, ten, {}, {}},
      {"date alone", {{"created_at", "2026-01-05"}}, base::from_civil(2026, 1, 5), {}, {}},
      {"Z and fraction",
       {{"created_at", "2026-01-05T10:00:00.25Z"}},
       base::from_civil(2026, 1, 5, 10, 0, 0, 250000),
       {},
       {}},
      {"not a date", {{"created_at", "soon"}}, {}, {}, {}},
      {"number", {{"created_at", 12345}}, {}, {}, {}},
      {"bad last_accessed",
       {{"created_at", "2026-01-05 10:00:00"}, {"last_accessed", "x"}},
       ten,
       {},
       {}},
      {"own last_accessed",
       {{"created_at", "2026-01-05 10:00:00"}, {"last_accessed", "2026-01-06 10:00:00"}},
       ten,
       base::from_civil(2026, 1, 6, 10),
       {}},
      {"consolidated", {{"consolidated_at", "2026-01-05 10:00:00"}}, {}, {}, ten},
      {"consolidated empty", {{"consolidated_at", ""}}, {}, {}, {}},
      {"consolidated number", {{"consolidated_at", 3}}, {}, {}, {}},
      {"consolidated null", {{"consolidated_at", nullptr}}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto n = stub(c.row);
    Timestamp created = c.created.value_or(clock.now());
    EXPECT_EQ(n->temporal.created_at, created) << c.name;
    // The fallback is the created time resolved just above, not the clock, so created has to be
    // worked out first.
    EXPECT_EQ(n->temporal.last_accessed, c.accessed.value_or(created)) << c.name;
    EXPECT_EQ(n->temporal.consolidated_at, c.consolidated) << c.name;
  }
}

struct EnumCase {
  Json row;
  MemoryKind kind;
  NodeState state;
  EpistemicClassification cls;
};

// The value text and the member name both match, but no other casing: active and ACTIVE are read,
// Active falls back to PENDING. An unknown text such as belief gives the default, and the number 2
// is not taken as a position in the enumeration but gives SEMANTIC.
TEST_F(NodeStub, EnumerationTable) {
  using K = MemoryKind;
  using S = NodeState;
  using C = EpistemicClassification;
  const std::vector<EnumCase> cases = {
      {{{"state", "active"}}, K::SEMANTIC, S::ACTIVE, C::ASSUMPTION},
      {{{"state", "ACTIVE"}}, K::SEMANTIC, S::ACTIVE, C::ASSUMPTION},
      {{{"state", "Active"}}, K::SEMANTIC, S::PENDING, C::ASSUMPTION},
      {{{"state", ""}}, K::SEMANTIC, S::PENDING, C::ASSUMPTION},
      {{{"state", nullptr}}, K::SEMANTIC, S::PENDING, C::ASSUMPTION},
      {{{"epistemic_classification", "fact"}}, K::SEMANTIC, S::PENDING, C::FACT},
      {{{"epistemic_classification", "belief"}}, K::SEMANTIC, S::PENDING, C::ASSUMPTION},
      {{{"epistemic_classification", ""}}, K::SEMANTIC, S::PENDING, C::ASSUMPTION},
      {{{"epistemic_classification", "pending"}}, K::SEMANTIC, S::PENDING, C::PENDING},
      {{{"memory_kind", "PROCEDURAL"}}, K::PROCEDURAL, S::PENDING, C::ASSUMPTION},
      {{{"memory_kind", "episodic"}}, K::EPISODIC, S::PENDING, C::ASSUMPTION},
      {{{"memory_kind", 2}}, K::SEMANTIC, S::PENDING, C::ASSUMPTION},
  };
  for (const auto& c : cases) {
    auto n = stub(c.row);
    // All three fields are checked for each row although it sets only one, so a value that spills
    // into a neighbour is noticed.
    EXPECT_EQ(n->memory_kind, c.kind) << c.row.dump();
    EXPECT_EQ(n->state, c.state) << c.row.dump();
    EXPECT_EQ(n->epistemic.classification, c.cls) << c.row.dump();
  }
}

// Flags arrive as integers and any non-zero value counts as set: is_gateway 2 is true, significant
// 0 is false. A null text leaves the field unset, and a column the stub does not know is ignored.
TEST_F(NodeStub, FlagsNumbersAndTextsPassThrough) {
  Json row = {{"id", "n1"},
              {"content", "[ENCRYPTED]"},
              {"access_count", 9},
              {"salience_score", 0.9},
              {"accessibility", 7.5},
              {"decay_resistance", 3.0},
              {"cluster_id", "c1"},
              {"is_gateway", 2},
              {"superseded_by", "n2"},
              {"supersedes", nullptr},
              {"significant", 0},
              {"sensitivity", "critical"},
              {"has_spec", 1},
              {"extra", "ignored"}};
  auto n = stub(row);
  EXPECT_EQ(n->id, "n1");
  EXPECT_EQ(n->content, "[ENCRYPTED]");
  EXPECT_EQ(n->temporal.access_count, 9);
  EXPECT_EQ(n->salience.score, 0.9);
  // The same 7.5 would be refused by from_dict, which takes no more than 1.
  EXPECT_EQ(n->accessibility, 7.5);  // not clamped
  EXPECT_EQ(n->decay_resistance, 3.0);
  EXPECT_EQ(n->cluster_id, "c1");
  EXPECT_TRUE(n->is_gateway);
  EXPECT_EQ(n->superseded_by, "n2");
  EXPECT_FALSE(n->supersedes);
  EXPECT_FALSE(n->significant);
  EXPECT_EQ(n->sensitivity, "critical");
  // The flag only tells that there is a spec; the stub does not carry it, so the kind cannot be
  // resolved yet.
  EXPECT_TRUE(n->_has_spec);
  EXPECT_FALSE(n->spec);
  EXPECT_FALSE(n->resolved_spec_kind());
}

TEST_F(NodeStub, StubsShareNothingTheyCanChange) {
  auto a = stub(Json::object());
  auto b = stub(Json::object());
  a->data_type_tags.push_back("t");
  // Here mut must first give a its own record. Otherwise the push would go into the shared default
  // and show up in b.
  a->provenance.mut().derived_from.push_back("x");
  a->context.mut().entities.push_back("e");
  a->epistemic.evidence_node_ids.push_back("ev");
  EXPECT_TRUE(b->data_type_tags.empty());
  EXPECT_TRUE(b->provenance->derived_from.empty());
  EXPECT_TRUE(b->context->entities.empty());
  EXPECT_TRUE(b->epistemic.evidence_node_ids.empty());
  // The default instance is checked directly too, since a change to it would reach nodes built
  // later and not just b.
  EXPECT_TRUE(DefaultShared<ProvenanceChain>::default_instance().derived_from.empty());
  // Untouched records keep sharing the one default instance.
  EXPECT_TRUE(b->provenance.shared());
  EXPECT_FALSE(a->provenance.shared());
}

TEST_F(NodeStub, TypedRowMatchesJsonRow) {
  StubRow row;
  // The id has to be given, because each stub would otherwise draw its own and the two nodes could
  // not be equal.
  row.id = "n7";
  row.state = "historical";
  row.created_at = "2026-01-05 10:00:00+00:00";
  row.access_count = 4;
  row.has_spec = true;
  auto typed = MemoryNode::from_stub(row, clock);
  auto json = stub(Json{{"id", "n7"},
                        {"state", "historical"},
                        {"created_at", "2026-01-05 10:00:00+00:00"},
                        {"access_count", 4},
                        {"has_spec", true}});
  EXPECT_EQ(*typed, *json);
  // Compared separately, so the test does not rely on operator== looking at this flag.
  EXPECT_EQ(typed->_has_spec, json->_has_spec);
}

}  // namespace
}  // namespace orvel::core
