#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/valid_time.hpp"

namespace orvel::core {
namespace {

using base::Json;
using base::Timestamp;

Timestamp day(int d, int hour = 0, int minute = 0) {
  return base::from_civil(2024, 1, 1).plus_micros(((static_cast<std::int64_t>(d) - 1) * 24 * 60 +
                                                   hour * 60 + minute) * 60'000'000LL);
}

// A map-backed node look-up that counts its calls.
struct FakeNodes {
  std::map<std::string, std::shared_ptr<MemoryNode>> nodes;
  int calls = 0;

  std::shared_ptr<MemoryNode> add(const std::string& id, Timestamp created, std::string content = "x") {
    auto n = MemoryNode::create(std::move(content));
    n->id = id;
    n->temporal.created_at = created;
    nodes[id] = n;
    return n;
  }
  NodeLookup lookup() {
    return [this](const std::string& id) -> NodeRef {
      ++calls;
      auto it = nodes.find(id);
      return it == nodes.end() ? nullptr : it->second;
    };
  }
};

std::vector<Json> rows_of(std::initializer_list<const char*> ids) {
  std::vector<Json> out;
  for (const char* id : ids) out.push_back(Json{{"node_id", id}, {"score", 1.0}});
  return out;
}

std::vector<std::string> ids_of(const std::vector<Json>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["node_id"].get<std::string>());
  return out;
}

using Ids = std::vector<std::string>;

// ---- chronology requests ----------------------------------------------------------

TEST(ValidTimeChrono, StripNamesAndChronologyTable) {
  struct Case {
    const char* text;
    const char* stripped;  // nullptr: unchanged
    bool chronological;
  };
  const Case cases[] = {
      {"List my trips in order", nullptr, true},
      {"Show them In Chronological Order", nullptr, true},
      {"Visit The Old Mill in order", "################## in order", true},
      {"Tell me about In Sequence Records", "Tell me about ###################", false},
      {"What did I write about 'in order' forms", "What did I write about ########## forms", false},
      {"In order to plan, list my flights", nullptr, false},
      {"Paris, London in order", nullptr, true},
      {"in order for the party", nullptr, false},
      {"in order to compare", nullptr, false},
      {"in order.", nullptr, true},
      {"in order, please", nullptr, true},
      {"unchronologically", nullptr, false},
      {"list them chronologically", nullptr, true},
      {"what did I note In Order", nullptr, true},
      {"what happened in\nsequence", nullptr, true},
      {"Show my trips in order", nullptr, true},
      {"meet the Board of Directors", "meet the ##################", false},
      {"The Green Room", "##############", false},
      {"I don't know, it isn't in order", nullptr, true},
      {"an 'unclosed quote in order", nullptr, true},
      {"\xe2\x80\x9cin order\xe2\x80\x9d please", "########## please", false},
      {"say \"in sequence\" now", "say ############# now", false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    std::string stripped = strip_names(c.text);
    EXPECT_EQ(stripped, c.stripped ? c.stripped : c.text) << c.text;
    EXPECT_EQ(base::cp_len(stripped), base::cp_len(c.text)) << c.text;
    EXPECT_EQ(is_chronological(c.text), c.chronological) << c.text;
  }
  EXPECT_FALSE(is_chronological(std::nullopt));
}

// ---- validity -------------------------------------------------------------------------

TEST(ValidTimeValidity, BoundariesAndKeys) {
  FakeNodes g;
  Timestamp t = day(10);
  auto observed_at_t = g.add("a", day(1));
  observed_at_t->temporal.observed_at = t;
  EXPECT_TRUE(known_at(observed_at_t.get(), t));
  EXPECT_FALSE(known_at(observed_at_t.get(), t.plus_micros(-1)));

  auto from_t = g.add("b", day(1));
  from_t->temporal.valid_from = t;
  EXPECT_TRUE(valid_at(from_t.get(), t));
  EXPECT_FALSE(valid_at(from_t.get(), t.plus_micros(-1)));
  auto to_t = g.add("c", day(1));
  to_t->temporal.valid_to = t;
  EXPECT_FALSE(valid_at(to_t.get(), t));
  EXPECT_TRUE(valid_at(to_t.get(), t.plus_micros(-1)));

  auto late_observed = g.add("d", day(1));
  late_observed->temporal.valid_from = day(2);
  late_observed->temporal.valid_to = day(20);
  late_observed->temporal.observed_at = day(11);
  EXPECT_FALSE(valid_at(late_observed.get(), t));

  auto stub_like = g.add("e", day(5));
  EXPECT_FALSE(valid_at(stub_like.get(), day(4)));
  EXPECT_TRUE(valid_at(stub_like.get(), day(5)));
  EXPECT_TRUE(valid_at(stub_like.get(), day(5000)));

  auto inverted = g.add("f", day(1));
  inverted->temporal.valid_from = day(9);
  inverted->temporal.valid_to = day(3);
  for (int d : {2, 5, 9, 12}) EXPECT_FALSE(valid_at(inverted.get(), day(d)));

  EXPECT_FALSE(known_at(nullptr, t));
  EXPECT_FALSE(valid_at(nullptr, t));
  EXPECT_EQ(time_key(nullptr), no_date());
  EXPECT_EQ(key_and_source(nullptr), std::make_pair(std::optional<Timestamp>(), false));

  // A naive as-of text and one with an offset name the same instant.
  EXPECT_EQ(parse_iso("2024-03-12 10:00"), parse_iso("2024-03-12T12:00:00+02:00"));

  auto both = g.add("g", day(1));
  both->temporal.valid_from = day(3);
  both->temporal.observed_at = day(2);
  EXPECT_EQ(key_and_source(both.get()), std::make_pair(std::optional<Timestamp>(day(3)), true));
  EXPECT_EQ(key_and_source(observed_at_t.get()), std::make_pair(std::optional<Timestamp>(t), true));
  EXPECT_EQ(key_and_source(stub_like.get()), std::make_pair(std::optional<Timestamp>(day(5)), false));
  EXPECT_EQ(time_key(both.get()), day(3));
}

TEST(ValidTimeValidity, PartitionKeepsOrderWithinGroups) {
  FakeNodes g;
  g.add("old", day(1))->temporal.valid_to = day(5);
  g.add("now1", day(1));
  g.add("future", day(9));
  g.add("now2", day(2));
  auto rows = rows_of({"old", "now1", "missing", "future", "now2"});
  auto out = partition_by_validity(rows, g.lookup(), day(6));
  EXPECT_EQ(ids_of(out), (Ids{"now1", "now2", "old", "missing", "future"}));
  EXPECT_EQ(g.calls, 5);
  EXPECT_EQ(out[0], rows[1]);  // rows come back whole
  EXPECT_TRUE(partition_by_validity({}, g.lookup(), day(6)).empty());
  EXPECT_EQ(ids_of(partition_by_validity(rows_of({"now1", "now2"}), g.lookup(), day(6))),
            (Ids{"now1", "now2"}));
  std::vector<Json> bad = {Json{{"id", "x"}}};
  EXPECT_THROW(partition_by_validity(bad, g.lookup(), day(6)), base::KeyError);
}

// ---- chronological order -----------------------------------------------------------------

TEST(ValidTimeOrder, SupersessionAndCycles) {
  FakeNodes g;
  // A [September], B [May] supersedes A, C [January] supersedes B, M [June].
  g.add("A", base::from_civil(2024, 9, 1));
  g.add("B", base::from_civil(2024, 5, 1))->supersedes = "A";
  g.add("C", base::from_civil(2024, 1, 1))->supersedes = "B";
  g.add("M", base::from_civil(2024, 6, 1));
  EXPECT_EQ(ids_of(chronological_order(rows_of({"A", "B", "C", "M"}), g.lookup())),
            (Ids{"M", "A", "B", "C"}));

  FakeNodes h;
  h.add("B", base::from_civil(2024, 1, 1))->supersedes = "A";
  h.add("M", base::from_civil(2024, 3, 1));
  h.add("A", base::from_civil(2024, 5, 1));
  EXPECT_EQ(ids_of(chronological_order(rows_of({"B", "M", "A"}), h.lookup())), (Ids{"M", "A", "B"}));

  // X and Y supersede each other, Z supersedes X: all after the rest, in time order.
  FakeNodes c;
  c.add("X", day(1))->supersedes = "Y";
  c.add("Y", day(2))->supersedes = "X";
  c.add("Z", day(3))->supersedes = "X";
  c.add("P", day(9));
  c.add("self", day(4))->supersedes = "self";
  c.add("outside", day(5))->supersedes = "nowhere";
  EXPECT_EQ(ids_of(chronological_order(rows_of({"Z", "P", "Y", "X", "self", "outside", "gone"}),
                                       c.lookup())),
            (Ids{"gone", "self", "outside", "P", "X", "Y", "Z"}));

  // Plain time order, ties in input order; missing nodes first.
  FakeNodes p;
  p.add("a", day(3));
  p.add("b", day(1));
  p.add("c", day(3));
  EXPECT_EQ(ids_of(chronological_order(rows_of({"a", "m1", "b", "c", "m2"}), p.lookup())),
            (Ids{"m1", "m2", "b", "a", "c"}));
  EXPECT_TRUE(chronological_order({}, p.lookup()).empty());
  EXPECT_EQ(ids_of(chronological_order(rows_of({"a"}), p.lookup())), Ids{"a"});
}

// ---- subject sequences and the view -------------------------------------------------------

TEST(ValidTimeSubject, StructuralEvidence) {
  FakeNodes g;
  auto a = g.add("a", day(1));
  auto b = g.add("b", day(1));
  b->supersedes = "a";
  a->temporal.valid_from = day(1, 0, 0);
  b->temporal.valid_from = day(1, 0, 1);
  EXPECT_TRUE(is_subject_sequence(rows_of({"a", "b"}), g.lookup()));

  // Creation-time keys only: 24 hours is the bound.
  FakeNodes h;
  h.add("a", day(1));
  h.add("b", day(1, 23, 59))->supersedes = "a";
  EXPECT_FALSE(is_subject_sequence(rows_of({"a", "b"}), h.lookup()));
  h.nodes["b"]->temporal.created_at = day(2);
  EXPECT_TRUE(is_subject_sequence(rows_of({"a", "b"}), h.lookup()));

  // Shared cluster, two days apart; an empty cluster id links nothing.
  FakeNodes c;
  c.add("a", day(1))->cluster_id = "k";
  c.add("b", day(3))->cluster_id = "k";
  EXPECT_TRUE(is_subject_sequence(rows_of({"a", "b"}), c.lookup()));
  c.nodes["a"]->cluster_id = "";
  c.nodes["b"]->cluster_id = "";
  EXPECT_FALSE(is_subject_sequence(rows_of({"a", "b"}), c.lookup()));

  // One declared time and one creation time 3 hours later do not span time.
  FakeNodes m;
  m.add("a", day(1))->temporal.observed_at = day(1);
  m.add("b", day(1, 3))->supersedes = "a";
  EXPECT_FALSE(is_subject_sequence(rows_of({"a", "b"}), m.lookup()));
}

TEST(ValidTimeSubject, EdgesAndTheirFailures) {
  FakeNodes g;
  g.add("a", day(1));
  g.add("b", day(5));
  std::string kind;
  int edge_calls = 0;
  EdgeListing edges = [&](const std::string& id) {
    ++edge_calls;
    std::vector<std::pair<std::string, std::string>> out;
    if (id == "a") out = {{"b", kind}, {"elsewhere", "similar_to"}};
    return out;
  };
  for (const char* k : {"temporal", "contextual_location", ""}) {
    kind = k;
    EXPECT_FALSE(is_subject_sequence(rows_of({"a", "b"}), g.lookup(), edges)) << k;
  }
  kind = "similar_to";
  EXPECT_TRUE(is_subject_sequence(rows_of({"a", "b"}), g.lookup(), edges));
  EXPECT_EQ(subject_edge_kinds().size(), 8u);
  EXPECT_EQ(&subject_edge_kinds(), &subject_edge_kinds());

  EdgeListing failing = [&](const std::string& id) -> std::vector<std::pair<std::string, std::string>> {
    if (id == "a") throw std::runtime_error("graph down");
    return {{"a", "supports"}};
  };
  EXPECT_TRUE(is_subject_sequence(rows_of({"a", "b"}), g.lookup(), failing));

  // Fewer than two rows: nothing is looked up.
  g.calls = 0;
  edge_calls = 0;
  EXPECT_FALSE(is_subject_sequence(rows_of({"a"}), g.lookup(), edges));
  EXPECT_FALSE(is_subject_sequence({}, g.lookup(), edges));
  EXPECT_EQ(g.calls, 0);
  EXPECT_EQ(edge_calls, 0);
}

TEST(ValidTimeSubject, LexicalFallback) {
  EXPECT_EQ(content_tokens("We moved to Berlin in 2019 and don't regret it"),
            (std::set<std::string>{"2019", "berlin", "moved", "regret"}));
  EXPECT_EQ(content_tokens("Caf\xc3\xa9-au-lait's r\xc3\xa9sum\xc3\xa9"),
            (std::set<std::string>{"caf", "lait", "sum"}));
  EXPECT_TRUE(content_tokens("don't").empty());
  EXPECT_TRUE(content_tokens("").empty());
  EXPECT_EQ(lexical_overlap({"a1a", "b1b", "c1c", "d1d"},
                            {"a1a", "x1", "x2", "x3", "x4", "x5", "x6", "x7"}),
            0.25);
  EXPECT_EQ(lexical_overlap({}, {"abc"}), 0.0);

  FakeNodes g;
  g.add("a", day(1), "We moved to Berlin in 2019 and don't regret it");
  g.add("b", day(9), "Moving to Berlin was planned for 2019");
  g.add("c", day(20), "");
  EXPECT_TRUE(is_subject_sequence(rows_of({"a", "b", "c"}), g.lookup()));
  g.nodes["b"]->temporal.created_at = day(1, 5);
  EXPECT_FALSE(is_subject_sequence(rows_of({"a", "b", "c"}), g.lookup()));

  // Structural links that span no time win over lexical evidence.
  FakeNodes s;
  s.add("a", day(1), "alpha project launch");
  s.add("b", day(1, 1), "unrelated")->supersedes = "a";
  s.add("c", day(1), "Berlin office opening");
  s.add("d", day(8), "Berlin office opening");
  EXPECT_FALSE(is_subject_sequence(rows_of({"a", "b", "c", "d"}), s.lookup()));

  // A repeated id: both rows looked up, links land on the later row.
  FakeNodes r;
  r.add("a", day(1));
  r.add("b", day(3))->supersedes = "a";
  EXPECT_TRUE(is_subject_sequence(rows_of({"a", "b", "a"}), r.lookup()));
  EXPECT_EQ(r.calls, 3);
}

TEST(ValidTimeSubject, ChronologicalView) {
  FakeNodes g;
  g.add("new", day(9))->supersedes = "old";
  g.add("old", day(1));
  g.add("x", day(5));
  auto rows = rows_of({"new", "old"});
  auto view = chronological_view(rows, g.lookup());
  EXPECT_TRUE(view.applied);
  EXPECT_EQ(ids_of(view.rows), (Ids{"old", "new"}));

  auto same_order = chronological_view(rows_of({"old", "new"}), g.lookup());
  EXPECT_TRUE(same_order.applied);
  EXPECT_EQ(ids_of(same_order.rows), (Ids{"old", "new"}));

  auto unrelated = chronological_view(rows_of({"x", "old"}), g.lookup());
  EXPECT_FALSE(unrelated.applied);
  EXPECT_EQ(ids_of(unrelated.rows), (Ids{"x", "old"}));
  auto single = chronological_view(rows_of({"x"}), g.lookup());
  EXPECT_FALSE(single.applied);
  EXPECT_EQ(ids_of(single.rows), Ids{"x"});
}

}  // namespace
}  // namespace orvel::core
