// Node add with content de-duplication, update, removal and the duplicate sweep.
#include <gtest/gtest.h>

#include "core/fake_graph_store.hpp"
#include "core/graph_test_support.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/core/invariants.hpp"
#include "support/log_capture.hpp"

namespace {

using orvel::core::DeltaSet;
using orvel::core::MemoryGraph;
using orvel::core::NodeState;
using orvel::testing::FakeGraphStore;
using orvel::testing::LogCapture;
using orvel::testing::make_edge;
using orvel::testing::make_node;
using orvel::testing::make_stub;
using orvel::testing::RecordingSink;

// One row of the table: a first node that goes in as ACTIVE with the content test on, then a
// second one whose text, domains, state and skip flag vary. second_added is expected twice, as the
// return value of add_node and as the answer of has_node.
struct DedupCase {
  const char* name;
  std::string first;
  std::vector<std::string> first_domains;
  std::string second;
  std::vector<std::string> second_domains;
  NodeState second_state;
  bool skip_dedup;
  bool second_added;
};

class GraphDedup : public ::testing::TestWithParam<DedupCase> {};

// Refused content is reported by a false return, not by an exception, so the result and the
// presence of the id must agree. A node that was refused but stored, or accepted but lost, fails
// the second expectation.
TEST_P(GraphDedup, SecondCopyIsAddedOrRefused) {
  const DedupCase& c = GetParam();
  MemoryGraph g;
  g.add_node(make_node("first", c.first, NodeState::ACTIVE, c.first_domains));
  auto second = make_node("second", c.second, c.second_state, c.second_domains);
  EXPECT_EQ(g.add_node(second, c.skip_dedup), c.second_added);
  EXPECT_EQ(g.has_node("second"), c.second_added);
}

const std::string kNine = "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac";  // 9 x euro sign
const std::string kTen = kNine + "\xe2\x82\xac";

// The rows fix what counts as the same content. Whitespace is ignored at the ends but not inside,
// letter case matters, and domains compare as sets, so {"b", "a", "a"} equals {"a", "b"} while
// {"a"} differs from no domains. A PENDING node, the "[ENCRYPTED]" text and empty text are
// accepted even when an identical ACTIVE node is present. The name field becomes the test name, so
// it must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, GraphDedup,
    ::testing::Values(
        DedupCase{"nine_code_points", kNine, {}, kNine, {}, NodeState::ACTIVE, false, true},
        DedupCase{"ten_code_points", kTen, {}, kTen, {}, NodeState::ACTIVE, false, false},
        DedupCase{"outer_whitespace", "the same text", {}, "  the same text\n", {}, NodeState::ACTIVE, false, false},
        DedupCase{"inner_whitespace", "the same text", {}, "the  same text", {}, NodeState::ACTIVE, false, true},
        DedupCase{"letter_case", "the same text", {}, "The same text", {}, NodeState::ACTIVE, false, true},
        DedupCase{"domain_sets_equal", "the same text", {"a", "b"}, "the same text", {"b", "a", "a"}, NodeState::ACTIVE, false, false},
        DedupCase{"domain_against_none", "the same text", {"a"}, "the same text", {}, NodeState::ACTIVE, false, true},
        DedupCase{"pending_never_tested", "the same text", {}, "the same text", {}, NodeState::PENDING, false, true},
        DedupCase{"skip_dedup", "the same text", {}, "the same text", {}, NodeState::ACTIVE, true, true},
        DedupCase{"placeholder", "[ENCRYPTED]", {}, "[ENCRYPTED]", {}, NodeState::ACTIVE, false, true},
        DedupCase{"empty", "", {}, "", {}, NodeState::ACTIVE, false, true}),
    [](const ::testing::TestParamInfo<DedupCase>& i) { return std::string(i.param.name); });

// A holder blocks new copies only while its state calls for it. In each of these three states the
// same text may be added again.
TEST(GraphAdd, HolderStateDecides) {
  for (NodeState holder_state : {NodeState::RETRACTED, NodeState::HISTORICAL, NodeState::CONTESTED}) {
    // Each state gets its own graph; in a shared one the "first" id would already be taken on the
    // second round.
    MemoryGraph g;
    auto first = make_node("first", "a memory worth keeping");
    g.add_node(first);
    first->state = holder_state;
    // The state was changed directly on the shared node object. update_node is the call that hands
    // the change to the graph, which must then stop treating this node as the holder of the text.
    g.update_node(first);
    EXPECT_TRUE(g.add_node(make_node("second", "a memory worth keeping"))) << holder_state;
  }
}

// A stub can hold a text without having its record loaded. When a copy arrives the graph fetches
// the holder from the store first, then refuses the copy, which is why the holder is materialized
// afterwards although nobody read it.
TEST(GraphAdd, StubHolderIsPagedInAndItsStateDecides) {
  auto store = std::make_shared<FakeGraphStore>();
  store->put(*make_node("holder", "a memory worth keeping"));
  MemoryGraph g(nullptr, nullptr, store);
  g.add_node(make_stub("holder", NodeState::ACTIVE, "a memory worth keeping"), false, false);
  EXPECT_FALSE(g.add_node(make_node("copy", "a memory worth keeping")));
  EXPECT_TRUE(g.is_materialized_id("holder"));
  // A stub holder storage cannot supply: its own state decides.
  MemoryGraph g2(nullptr, nullptr, std::make_shared<FakeGraphStore>());
  g2.add_node(make_stub("holder", NodeState::ACTIVE, "a memory worth keeping"), false, false);
  EXPECT_FALSE(g2.add_node(make_node("copy", "a memory worth keeping")));
}

TEST(GraphAdd, RefusalChangesNothingAndLogsNoContent) {
  auto sink = std::make_shared<RecordingSink>();
  MemoryGraph g(sink);
  g.add_node(make_node("first", "my secret diary entry"));
  // The first add left its own delta entries and events. They are cleared here so that the zero
  // counts below can only speak about the refused add.
  g.delta_clear(DeltaSet::dirty_nodes);
  g.delta_clear(DeltaSet::added_nodes);
  sink->events.clear();
  const auto version = g.retrievable_version();
  LogCapture logs;
  EXPECT_FALSE(g.add_node(make_node("second", "my secret diary entry")));
  EXPECT_EQ(g.delta_size(DeltaSet::dirty_nodes), 0u);
  EXPECT_EQ(g.delta_size(DeltaSet::added_nodes), 0u);
  EXPECT_EQ(g.retrievable_version(), version);
  EXPECT_TRUE(sink->events.empty());
  // The log line names the two ids and not the text, since node content is private. Only the start
  // of the message is matched, so whatever follows the existing id is free to change.
  EXPECT_TRUE(logs.contains("S866-DEDUP: Rejected duplicate content (new=second, existing=first"));
  EXPECT_FALSE(logs.contains("secret")) << logs.text();
  // The lookup answers for a PENDING probe too, although add_node would accept such a node without
  // testing it. It returns the holder itself, here "first".
  EXPECT_EQ(g.find_active_duplicate(*make_node("x", "my secret diary entry", NodeState::PENDING))->id,
            "first");
}

TEST(GraphAdd, ContentWithoutAUtf8FormReachesTheCallerInsteadOfPassingTheTest) {
  // The bytes FF and FE occur nowhere in valid UTF-8. The space after \xFE is needed: the b of
  // "bytes" is a hex digit and would otherwise be read as part of the escape.
  const std::string bytes = "a memory held as \xFF\xFE bytes";
  MemoryGraph g;
  // The test must fingerprint the text and cannot: the caller learns it, and
  // nothing was added (two identical such nodes used to be both added).
  EXPECT_THROW(g.add_node(make_node("first", bytes)), orvel::base::UnicodeError);
  // The same error a second time shows that the first attempt left no holder behind; otherwise
  // this call could have ended as an ordinary duplicate.
  EXPECT_THROW(g.add_node(make_node("second", bytes)), orvel::base::UnicodeError);
  EXPECT_EQ(g.node_count(), 0u);
  EXPECT_EQ(g.delta_size(DeltaSet::dirty_nodes), 0u);
  EXPECT_THROW(g.find_active_duplicate(*make_node("x", bytes)), orvel::base::UnicodeError);
  // Where no test runs (other states, skip_dedup, short text) the node is added.
  EXPECT_TRUE(g.add_node(make_node("pending", bytes, NodeState::PENDING)));
  EXPECT_TRUE(g.add_node(make_node("skipped", bytes), /*skip_dedup=*/true));
  EXPECT_TRUE(g.add_node(make_node("short", "ab\xFF")));
  EXPECT_EQ(g.node_count(), 3u);
}

// The id check does not depend on the content test: the texts differ and skip_dedup is set, yet
// the add is refused. A taken id throws ValueError, whereas duplicate content returns false, so
// callers must handle both.
TEST(GraphAdd, DuplicateIdIsRefusedFirst) {
  MemoryGraph g;
  g.add_node(make_stub("n"), false, false);
  // The exception is caught by hand because the exact message is part of what is checked, which
  // EXPECT_THROW alone would not show.
  try {
    g.add_node(make_node("n", "different text"), /*skip_dedup=*/true);
    FAIL() << "expected a refusal";
  } catch (const orvel::base::ValueError& e) {
    EXPECT_STREQ(e.what(), "Node with ID n already exists");
  }
}

TEST(GraphAdd, DeltaSetsAndClientProject) {
  MemoryGraph g;
  g.set_client_project(std::string("client"));
  auto full = make_node("full", "full node text");
  // Provenance is read through -> but changed through mut(). The value set here must lose against
  // the client project of the graph.
  full->provenance.mut().source_project = "other";
  g.add_node(full);
  // add_node writes the project into the very node it was handed, so the caller's object changes
  // from "other" to "client", and the project index files the node under the new value.
  EXPECT_EQ(full->provenance->source_project, std::optional<std::string>("client"));
  EXPECT_EQ(g.ids_by_source_project("client"), std::vector<std::string>{"full"});
  // A stub added this way counts as dirty but not as newly added, and it stays out of the hot
  // cache, unlike the full node before it.
  g.add_node(make_stub("stub"), false, false);
  EXPECT_TRUE(g.delta_contains(DeltaSet::dirty_nodes, "stub"));
  EXPECT_FALSE(g.delta_contains(DeltaSet::added_nodes, "stub"));
  EXPECT_FALSE(g.hot_cache().contains("stub"));
  EXPECT_TRUE(g.hot_cache().contains("full"));
  // The node was added and removed with no save in between. Its id moves from added_nodes to
  // deleted_nodes, so the two sets do not contradict each other.
  g.remove_node("full");
  EXPECT_TRUE(g.delta_contains(DeltaSet::deleted_nodes, "full"));
  EXPECT_FALSE(g.delta_contains(DeltaSet::added_nodes, "full"));
  // Adding the id again withdraws the pending deletion. If it stayed, a save could delete the
  // record of a node that is present.
  g.add_node(make_node("full", "full node text again"));
  EXPECT_FALSE(g.delta_contains(DeltaSet::deleted_nodes, "full"));
}

TEST(GraphUpdate, MissingIdVersionAndBlobFlags) {
  MemoryGraph g;
  try {
    g.update_node(make_node("ghost", "x"));
    FAIL();
  } catch (const orvel::base::KeyError& e) {
    EXPECT_STREQ(e.what(), "Node ghost not found");
  }
  auto n = make_node("n", "some text here");
  g.add_node(n);
  g.delta_clear(DeltaSet::blob_changed_nodes);
  // content_rewritten wins over blob_changed = false: rewritten text has to be saved, so the node
  // is still listed in blob_changed_nodes.
  g.update_node(n, {.blob_changed = false, .content_rewritten = true});
  EXPECT_EQ(n->ownership->version, 2);
  EXPECT_TRUE(g.delta_contains(DeltaSet::blob_changed_nodes, "n"));
  g.delta_clear(DeltaSet::blob_changed_nodes);
  // The node is ACTIVE already, so this transition changes nothing and must leave no trace in
  // either delta set. An unknown id is not treated as such a no-op but throws, as the last line
  // checks.
  g.transition_node_state("n", NodeState::ACTIVE);
  EXPECT_FALSE(g.delta_contains(DeltaSet::blob_changed_nodes, "n"));
  EXPECT_FALSE(g.delta_contains(DeltaSet::state_changed_nodes, "n"));
  EXPECT_THROW(g.transition_node_state("ghost", NodeState::ACTIVE), orvel::base::KeyError);
}

// Two kinds of bad retirement are counted when update_node sees a node become historical: a
// successor that is not in the graph, and a successor that may not replace the node. The check
// reports them by name.
TEST(GraphUpdate, RetirementsAreMeasured) {
  MemoryGraph g;
  LogCapture logs;
  auto n = make_node("n", "a belief to retire");
  g.add_node(n);
  n->mark_historical("absent-successor");
  g.update_node(n);
  // The log shows only the first eight characters of the successor id, so "absent-successor"
  // appears as "absent-s".
  EXPECT_TRUE(logs.contains("supersession: n retired pointing at absent successor absent-s"));
  g.update_node(n);  // still historical: not counted again
  // The check returns what was counted since the previous call and starts again from nothing. That
  // is why the next call is empty although n still points at an absent node.
  EXPECT_EQ(g.check_supersession_invariant(), std::vector<std::string>{"dangling_supersessions"});
  EXPECT_TRUE(g.check_supersession_invariant().empty());

  auto m = make_node("m", "another belief here");
  auto summary = make_node("s", "an abstraction of it");
  g.add_node(m);
  g.add_node(summary);
  // The summary must carry its provenance before m is retired in its favour, because that
  // provenance is what makes the retirement illegal: s is an abstraction of m. As s is present in
  // the graph, the dangling kind is not reported as well.
  summary->set_derived_provenance({"m"}, orvel::core::DerivationMethod::ABSTRACTION);
  g.update_node(summary);
  m->mark_historical("s");
  g.update_node(m);
  EXPECT_EQ(g.check_supersession_invariant(),
            std::vector<std::string>{"illegal_supersessions_written"});
}

// An empty successor id means that no successor is named, so there is nothing to dangle. The node
// retires without a log line or a count.
TEST(GraphUpdate, RetiringWithAnEmptySuccessorCountsNothing) {
  MemoryGraph g;
  LogCapture logs;
  auto n = make_node("n", "a belief to retire");
  g.add_node(n);
  n->mark_historical("");
  g.update_node(n);
  EXPECT_FALSE(logs.contains("supersession:"));
  EXPECT_TRUE(g.check_supersession_invariant().empty());
}

TEST(GraphRemove, EdgesAndSnapshotsGoWithTheNode) {
  MemoryGraph g;
  for (const char* id : {"a", "b", "c"}) g.add_node(make_node(id, std::string("memory ") + id));
  // The three edges form a triangle in which a is the source of "ab" and the target of "ca".
  // Removing a must take both and leave "bc" alone, whichever end a stood on.
  g.add_edge(make_edge("ab", "a", "b"));
  g.add_edge(make_edge("ca", "c", "a"));
  g.add_edge(make_edge("bc", "b", "c"));
  // An unknown id gives a null result here, where update_node would throw.
  EXPECT_EQ(g.remove_node("ghost"), nullptr);
  auto removed = g.remove_node("a");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, "a");
  EXPECT_EQ(g.edge_count(), 1u);
  EXPECT_TRUE(g.delta_contains(DeltaSet::deleted_edges, "ab"));
  EXPECT_FALSE(g.delta_contains(DeltaSet::added_edges, "ab"));
  // The remembered edge weight and node state go too. Left behind, they would describe things that
  // no longer exist and could be compared with a later node or edge of the same id.
  EXPECT_FALSE(g.edge_weight_snapshot("ab").has_value());
  EXPECT_FALSE(g.state_snapshot("a").has_value());
  EXPECT_EQ(g.graph_neighbors("b"), std::vector<std::string>{"c"});
  EXPECT_EQ(g.graph_link_count(), 1u);
  EXPECT_TRUE(g.edge_ids_for_node("a").empty());
}

TEST(GraphSweep, GroupsActiveCopiesAndKeepsTheBestConnected) {
  MemoryGraph g;
  // The content test is skipped on purpose; with it on, x2 and x3 would be refused and there would
  // be nothing to sweep.
  for (const char* id : {"x1", "x2", "x3"}) g.add_node(make_node(id, "duplicated text", NodeState::ACTIVE), true);
  // y1 and y2 share a text but not their domains. The sweep still puts them in one group, so it is
  // broader than the test made by add_node.
  g.add_node(make_node("y1", "other copy text", NodeState::ACTIVE, {"a"}), true);
  g.add_node(make_node("y2", "other copy text", NodeState::ACTIVE, {"b"}), true);
  g.add_node(make_node("p", "duplicated text", NodeState::PENDING), true);
  // Nine characters are too few for the sweep, so this pair forms no group. The PENDING copy above
  // is left out because of its state.
  g.add_node(make_node("short", "123456789"), true);
  g.add_node(make_node("short2", "123456789"), true);
  // This single edge decides both groups: x3 and y2 have one connection each, and their copies
  // have none.
  g.add_edge(make_edge("e", "x3", "y2"));

  // Called without an argument, the sweep only reports. It finds {x1, x2, x3} and {y1, y2} and
  // would keep one of each, so 2 + 1 = 3 nodes would be retracted, yet no state changes.
  auto dry = g.deduplicate_sweep();
  EXPECT_EQ(dry["groups_found"], 2);
  EXPECT_EQ(dry["would_retract"], 3);
  EXPECT_EQ(dry["nodes_retracted"], 0);
  EXPECT_EQ(g.ids_by_state(NodeState::RETRACTED).size(), 0u);

  auto wet = g.deduplicate_sweep(false);
  EXPECT_EQ(wet["nodes_retracted"], 3);
  EXPECT_EQ(g.get_node_thin("x3")->state, NodeState::ACTIVE) << "most edges survives";
  EXPECT_EQ(g.get_node_thin("y2")->state, NodeState::ACTIVE);
  EXPECT_EQ(g.get_node_thin("x1")->state, NodeState::RETRACTED);
  EXPECT_TRUE(g.delta_contains(DeltaSet::state_changed_nodes, "x1"));
  // The kept node holds the fingerprint now, so a new copy is refused.
  EXPECT_FALSE(g.add_node(make_node("x4", "duplicated text")));
  // Retracted copies are no longer ACTIVE and so fall out of the grouping, which makes a second
  // sweep find nothing.
  EXPECT_EQ(g.deduplicate_sweep()["groups_found"], 0);
}

}  // namespace
