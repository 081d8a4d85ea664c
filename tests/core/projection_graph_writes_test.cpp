// The activation cache attached to a real graph: every graph write that can
// change what a recall would return empties it, so a forgotten or retracted
// memory is never served from a stored result.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>
#include <nlohmann/json.hpp>

#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/projections.hpp"
#include "support/log_capture.hpp"

namespace orvel::core {
namespace {

// Payload for the cache entries. The tests look only at whether a lookup gives a pointer or null,
// so value is never read back.
struct Cached {
  int value = 0;
};

// Every node built here shares the entity alice and the session s1, so any number of them gives
// one entity key and one session key. The id is set after construction so a test can name the node
// it writes to.
MemoryNodePtr entity_node(const std::string& id) {
  auto n = std::make_shared<MemoryNode>(fmt::format("a memory that is called {}", id));
  n->id = id;
  n->context.mut().entities = {"alice"};
  n->context.mut().session_id = "s1";
  return n;
}

TEST(ProjectionGraphWrites, EveryWriteEmptiesTheActivationCache) {
  struct Case {
    const char* name;
    std::function<void(MemoryGraph&)> write;
  };
  // The update case hands back node a with no field changed, so emptying the cache cannot depend
  // on a detected difference. The edge case needs both a and b to exist, which is why two nodes
  // are added before each write.
  const std::vector<Case> cases = {
      {"add", [](MemoryGraph& g) { g.add_node(entity_node("c"), /*skip_dedup=*/true); }},
      {"update", [](MemoryGraph& g) { g.update_node(g.get_node("a")); }},
      {"retract", [](MemoryGraph& g) { g.transition_node_state("a", NodeState::RETRACTED); }},
      {"remove", [](MemoryGraph& g) { g.remove_node("a"); }},
      {"forget", [](MemoryGraph& g) { g.forget("a"); }},
      {"edge", [](MemoryGraph& g) { g.add_edge(std::make_shared<MemoryEdge>("a", "b")); }},
      {"clear", [](MemoryGraph& g) { g.clear(); }},
  };
  // Each case gets its own graph and layer, because remove, forget and clear would leave the next
  // case without its nodes.
  for (const auto& c : cases) {
    MemoryGraph graph;
    auto layer = std::make_shared<ProjectionLayer>();
    graph.set_projection_layer(layer);
    ASSERT_TRUE(graph.add_node(entity_node("a"), true));
    ASSERT_TRUE(graph.add_node(entity_node("b"), true));
    // Stored after both adds, since an add empties the cache too; stored any earlier, the entry
    // would be gone before the write under test.
    layer->cache_activation("k", std::make_shared<const Cached>(Cached{1}));
    // Shows the entry was there, so a null result after the write can only come from the write.
    ASSERT_NE(layer->get_cached_activation<Cached>("k"), nullptr) << c.name;
    c.write(graph);
    EXPECT_EQ(layer->get_cached_activation<Cached>("k"), nullptr) << c.name;
  }
}

TEST(ProjectionGraphWrites, RetractedNodeLeavesTheSessionBundle) {
  MemoryGraph graph;
  auto layer = std::make_shared<ProjectionLayer>();
  graph.set_projection_layer(layer);
  graph.add_node(entity_node("a"), true);
  graph.add_node(entity_node("b"), true);
  // This first read also fills the bundle cache for s1, so the second read below fails if the
  // transition leaves the old bundle in place.
  EXPECT_EQ(layer->get_session_bundle("s1", graph)->all_node_ids.size(), 2u);
  graph.transition_node_state("a", NodeState::RETRACTED);
  const auto bundle = layer->get_session_bundle("s1", graph);
  EXPECT_EQ(bundle->all_node_ids, std::unordered_set<std::string>{"b"});
}

// Starts from entity_node, so the session is s1, but replaces the entities, so alice is gone and
// only the given tags can decide a group.
MemoryNodePtr session_node(const std::string& id, std::vector<std::string> entities,
                           EpistemicClassification cls = EpistemicClassification::ASSUMPTION,
                           NodeState state = NodeState::ACTIVE,
                           MemoryKind kind = MemoryKind::SEMANTIC) {
  auto n = entity_node(id);
  n->context.mut().entities = std::move(entities);
  n->epistemic.classification = cls;
  n->state = state;
  n->memory_kind = kind;
  return n;
}

// Group tags match in any letter case, but the chain: prefix must be lower case. A decision also
// has to be a FACT, and an episode is chosen by its memory kind rather than by a tag.
TEST(ProjectionSessionBundle, GroupsFollowStateCaseAndTags) {
  using C = EpistemicClassification;
  MemoryGraph graph;
  auto layer = std::make_shared<ProjectionLayer>();
  graph.set_projection_layer(layer);
  const std::vector<MemoryNodePtr> nodes = {
      session_node("retracted", {"decision"}, C::FACT, NodeState::RETRACTED),
      session_node("pending", {}, C::ASSUMPTION, NodeState::PENDING),
      session_node("quarantined", {}, C::ASSUMPTION, NodeState::QUARANTINED),
      session_node("decayed", {}, C::ASSUMPTION, NodeState::DECAYED),
      session_node("anchor", {"Reasoning_Chain", "chain:alpha"}),
      session_node("not_anchor", {"reasoning_chain", "Chain:alpha"}),
      session_node("intuition", {"Architectural_Intuition"}),
      session_node("fact_decision", {"Decision"}, C::FACT),
      session_node("assumed_decision", {"Decision"}, C::ASSUMPTION),
      session_node("episode", {}, C::ASSUMPTION, NodeState::ACTIVE, MemoryKind::EPISODIC),
  };
  for (const auto& n : nodes) ASSERT_TRUE(graph.add_node(n, true)) << n->id;
  const auto bundle = layer->get_session_bundle("s1", graph);
  const std::unordered_set<std::string> live = {
      "pending", "quarantined", "decayed", "anchor", "not_anchor",
      "intuition", "fact_decision", "assumed_decision", "episode"};
  // Only RETRACTED leaves the bundle; pending, quarantined and decayed nodes stay in it.
  EXPECT_EQ(bundle->all_node_ids, live);
  // Both nodes carry the reasoning chain tag, and not_anchor even spells it in lower case, but its
  // Chain:alpha has a capital C and so does not count as a chain.
  EXPECT_EQ(bundle->chain_anchor_ids, std::vector<std::string>{"anchor"});
  EXPECT_EQ(bundle->intuition_ids, std::vector<std::string>{"intuition"});
  // Two near misses are left out: assumed_decision has the tag without being a FACT, and retracted
  // has both but is no longer live.
  EXPECT_EQ(bundle->decision_ids, std::vector<std::string>{"fact_decision"});
  EXPECT_EQ(bundle->episodic_ids, std::vector<std::string>{"episode"});
  // Served from the cache until a write to the session drops it.
  EXPECT_EQ(layer->get_session_bundle("s1", graph).get(), bundle.get());
  graph.transition_node_state("pending", NodeState::RETRACTED);
  const auto rebuilt = layer->get_session_bundle("s1", graph);
  // The old bundle is still held here, so a new one cannot reuse its address and the pointer
  // comparison is reliable.
  EXPECT_NE(rebuilt.get(), bundle.get());
  EXPECT_EQ(rebuilt->all_node_ids.count("pending"), 0u);
}

TEST(ProjectionSessionBundle, CacheCapAndRecency) {
  MemoryGraph graph;
  {
    // With a cap of 0 nothing is kept, so two requests for the same session build two separate
    // bundles.
    ProjectionLayer none(0);
    const auto a = none.get_session_bundle("empty", graph);
    EXPECT_TRUE(a->all_node_ids.empty());
    EXPECT_NE(none.get_session_bundle("empty", graph).get(), a.get());
    EXPECT_EQ(none.stats()["session_bundle_cached"], 0);
  }
  ProjectionLayer layer;  // default cap of 500
  // Holding this pointer keeps the bundle alive, so an equal address later means the same cached
  // object and not a rebuilt one.
  const auto first = layer.get_session_bundle("s0", graph);
  // Sessions s1 to s499 join s0, which fills the cache to exactly 500 without evicting anything.
  for (int i = 1; i < 500; ++i) layer.get_session_bundle(fmt::format("s{}", i), graph);
  EXPECT_EQ(layer.stats()["session_bundle_cached"], 500);
  EXPECT_EQ(layer.get_session_bundle("s0", graph).get(), first.get());  // s0 is now most recent
  // Moves s1 behind s0 in the eviction order, which leaves s2 as the oldest entry.
  const auto s1 = layer.get_session_bundle("s1", graph);
  layer.get_session_bundle("s500", graph);  // evicts s2, the least recently requested
  EXPECT_EQ(layer.stats()["session_bundle_cached"], 500);
  EXPECT_EQ(layer.get_session_bundle("s0", graph).get(), first.get());
  EXPECT_EQ(layer.get_session_bundle("s1", graph).get(), s1.get());
}

TEST(ProjectionRebuild, EmptyGraphAndRefill) {
  MemoryGraph graph;
  ProjectionLayer layer;
  testing::LogCapture logs;
  const auto empty = layer.rebuild_from_graph(graph);
  EXPECT_EQ(empty.dump(),
            R"({"domain_count":0,"entity_count":0,"session_count":0,"salience_count":0,"node_count":0})");
  EXPECT_TRUE(logs.contains(
      "MP-4: Projection layer rebuilt from graph (domains=0, entities=0, sessions=0, salience=0, "
      "nodes=0)"));
  // The layer is not attached to this graph, so these adds reach it only through the rebuild.
  graph.add_node(entity_node("a"), true);
  graph.add_node(entity_node("b"), true);
  // This id exists in the layer alone. If the rebuild merged instead of starting afresh,
  // salience_count would be 3.
  layer.update_salience("ghost", 0.9);
  const auto full = layer.rebuild_from_graph(graph);
  EXPECT_EQ(full["node_count"], 2);
  EXPECT_EQ(full["entity_count"], 1);
  EXPECT_EQ(full["session_count"], 1);
  EXPECT_EQ(full["salience_count"], 2);  // the ghost entry went with the rebuild
  EXPECT_EQ(layer.get_entity_node_ids("alice"), (std::unordered_set<std::string>{"a", "b"}));
  // The rebuild leaves the ranking already sorted, so the next read needs no wait for the resort
  // interval.
  EXPECT_EQ(layer.stats()["salience_dirty"], false);
  EXPECT_EQ(layer.get_top_salient(5).size(), 2u);
}

}  // namespace
}  // namespace orvel::core
