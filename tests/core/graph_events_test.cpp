// Graph events: kinds, data keys, order, and a faulty or absent bus.
#include <gtest/gtest.h>

#include "core/graph_test_support.hpp"
#include "support/log_capture.hpp"

namespace {

using orvel::core::MemoryGraph;
using orvel::core::NodeState;
using orvel::core::RelationshipType;
using orvel::testing::LogCapture;
using orvel::testing::make_edge;
using orvel::testing::make_node;
using orvel::testing::RecordingSink;

// Checks what the graph tells its event bus on each kind of write: the event kinds, their order
// and their data. A RecordingSink handed to the graph keeps every event as a pair of kind and JSON
// data; tests clear it after the setup writes so that only the write under test is left. keys_of
// lists the keys in the order they are stored, so comparing its result fixes the order as well as
// the set. The last tests show that writes do not depend on a working bus, or on having one.
std::vector<std::string> keys_of(const orvel::base::Json& data) {
  std::vector<std::string> out;
  for (auto it = data.begin(); it != data.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(GraphEvents, NodeCreatedCarriesExactlyItsFourKeys) {
  auto sink = std::make_shared<RecordingSink>();
  MemoryGraph g(sink);
  g.add_node(make_node("n", "created memory text"));
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].first, "NODE_CREATED");
  const auto& d = sink->events[0].second;
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"node_id", "content", "classification", "memory_kind"}));
  EXPECT_EQ(d["classification"], "pending");
  EXPECT_EQ(d["memory_kind"], "semantic");
  // The node is still added; only its announcement is left out, so the count stays at 1.
  g.add_node(make_node("quiet", "not announced"), false, /*emit_created=*/false);
  EXPECT_EQ(sink->events.size(), 1u);
}

TEST(GraphEvents, RemovingANodeAnnouncesItsEdgesFirst) {
  auto sink = std::make_shared<RecordingSink>();
  MemoryGraph g(sink);
  for (const char* id : {"a", "b", "c"}) g.add_node(make_node(id, std::string("memory ") + id));
  // One edge leaves "a" and one enters it, so removal has to look at both directions.
  g.add_edge(make_edge("ab", "a", "b"));
  g.add_edge(make_edge("ca", "c", "a"));
  sink->events.clear();
  g.remove_node("a");
  EXPECT_EQ(sink->kinds(), (std::vector<std::string>{"EDGE_REMOVED", "EDGE_REMOVED", "NODE_REMOVED"}));
  EXPECT_EQ(keys_of(sink->events[0].second), std::vector<std::string>{"edge_id"});
  EXPECT_EQ(sink->events[2].second["node_id"], "a");
  // The event carries the text because the node can no longer be looked up in the graph.
  EXPECT_EQ(sink->events[2].second["content"], "memory a");
}

TEST(GraphEvents, UpdateAnnouncesStateAndClassificationChanges) {
  auto sink = std::make_shared<RecordingSink>();
  MemoryGraph g(sink);
  auto n = make_node("n", "memory to change", NodeState::PENDING);
  g.add_node(n);
  sink->events.clear();
  // The graph holds this same object, so the old state is already overwritten when update_node
  // runs. The "pending" reported below has to come from what the graph noted at the last filing.
  n->state = NodeState::ACTIVE;
  n->epistemic.classification = orvel::core::EpistemicClassification::FACT;
  g.update_node(n);
  EXPECT_EQ(sink->kinds(),
            (std::vector<std::string>{"NODE_UPDATED", "NODE_STATE_CHANGED", "CLASSIFICATION_CHANGED"}));
  EXPECT_EQ(sink->events[1].second["old_state"], "pending");
  EXPECT_EQ(sink->events[1].second["new_state"], "active");
  EXPECT_EQ(sink->events[2].second["new_classification"], "fact");
  sink->events.clear();
  // A transition to the state the node already has is still an update, but not a state change.
  g.transition_node_state("n", NodeState::ACTIVE);
  EXPECT_EQ(sink->kinds(), std::vector<std::string>{"NODE_UPDATED"});
}

TEST(GraphEvents, ContradictionIsDescribedFromBothEnds) {
  auto sink = std::make_shared<RecordingSink>();
  MemoryGraph g(sink);
  g.add_node(make_node("a", std::string(90, 'a')));
  g.add_node(make_node("b", "short b"));
  g.add_edge(make_edge("x", "a", "b", RelationshipType::CONTRADICTS));
  ASSERT_EQ(sink->kinds(), (std::vector<std::string>{"NODE_CREATED", "NODE_CREATED", "EDGE_CREATED",
                                                     "CONTRADICTION_DETECTED"}));
  const auto& d = sink->events[3].second;
  // Each side is cut to 80 characters, here from 90, and no dots are added.
  EXPECT_EQ(d["description"], std::string(80, 'a') + " vs short b");
  EXPECT_EQ(d["node_ids"], orvel::base::Json::array({"a", "b"}));
  EXPECT_EQ(sink->events[2].second["relationship_type"], "contradicts");
  sink->events.clear();
  // The false silences the contradiction event along with the edge event.
  g.add_edge(make_edge("y", "b", "a", RelationshipType::CONTRADICTS), false);
  EXPECT_TRUE(sink->events.empty());
}

TEST(GraphEvents, EdgeWeightChangesAreComparedWithTheSnapshot) {
  auto sink = std::make_shared<RecordingSink>();
  MemoryGraph g(sink);
  g.add_node(make_node("a", "memory a"));
  g.add_node(make_node("b", "memory b"));
  auto e = make_edge("ab", "a", "b", RelationshipType::SEMANTIC, 0.4);
  g.add_edge(e);
  sink->events.clear();
  // Changed in place on the shared edge, so 0.4 survives only in the graph's weight snapshot.
  e->weight.current = 0.6;
  g.update_edge(e);
  EXPECT_EQ(sink->kinds(), (std::vector<std::string>{"EDGE_UPDATED", "EDGE_STRENGTHENED"}));
  EXPECT_EQ(sink->events[1].second["old_weight"], 0.4);
  sink->events.clear();
  e->weight.current = 0.2;
  // A silent update still moves the snapshot to 0.2. The next change, to 0.1, is therefore
  // measured from 0.2 and reported as decay.
  g.update_edge(e, {.blob_changed = true, .emit_events = false});
  EXPECT_TRUE(sink->events.empty());
  EXPECT_EQ(g.edge_weight_snapshot("ab"), 0.2);
  g.set_edge_weight("ab", 0.1);
  EXPECT_EQ(sink->kinds(), (std::vector<std::string>{"EDGE_UPDATED", "EDGE_DECAYED"}));
  // The peak is still 0.5 although current was set to 0.6 above: neither the direct assignment nor
  // update_edge raises it.
  EXPECT_DOUBLE_EQ(e->weight.peak, 0.5) << "lowering never lowers the peak";
}

TEST(GraphEvents, AFaultyBusNeverFailsAWriteAndIsLogged) {
  auto sink = std::make_shared<RecordingSink>();
  sink->fail = true;
  MemoryGraph g(sink);
  // Must exist before the write so that the failed delivery is captured. The failure is logged at
  // debug level.
  LogCapture logs;
  EXPECT_TRUE(g.add_node(make_node("n", "memory text here")));
  EXPECT_TRUE(g.has_node("n"));
  EXPECT_TRUE(logs.count(spdlog::level::debug, "graph event NODE_CREATED not delivered") > 0);
  g._emit_event("NO_SUCH_KIND", orvel::base::Json::object());  // returns normally
  // Detaching the bus midway leaves the graph usable, so the removal runs with nothing to notify.
  g.set_event_bus(nullptr);
  EXPECT_NE(g.remove_node("n"), nullptr);
}

TEST(GraphEvents, WithoutABusWritesWorkSilently) {
  MemoryGraph g;
  g.add_node(make_node("a", "memory a"));
  g.add_node(make_node("b", "memory b"));
  // A contradiction is used because it would announce two events, so both paths run without a bus.
  g.add_edge(make_edge("ab", "a", "b", RelationshipType::CONTRADICTS));
  g.remove_edge("ab");
  g.remove_node("a");
  EXPECT_EQ(g.node_count(), 1u);
}

}  // namespace
