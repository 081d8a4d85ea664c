/*
 * Runs the release policy against a real graph backed by an in-memory store. A release swaps a
 * full node for a stub that keeps its id, content and lookups, and the next get_node pages the
 * full record back in. A node qualifies only after its record is stored, its delta marks are
 * cleared, the hot cache has let go of it and no caller holds it, so the setup follows that order.
 * Each run visits a window of ids from a saved cursor, counts skips and releases, and checks how
 * many earlier releases have come back.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/invariants.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/core/projections.hpp"
#include "orvel/core/release_policy.hpp"
#include "support/log_capture.hpp"

namespace orvel::core {
namespace {

using Ids = std::vector<std::string>;

// Storage holding the full record of every node it was given.
class RecordStore : public GraphStore {
 public:
  // Stores a clone, so later changes to the graph's node do not reach the record. The copy is
  // marked materialized because it stands for the full node.
  void keep(const MemoryNode& node) {
    auto copy = node.clone();
    copy->_materialized = true;
    records[node.id] = copy;
  }
  // Hands out a new clone each time, so the graph can change or release what it loaded without
  // touching the record. An unknown id gives null.
  std::shared_ptr<MemoryNode> load_node(const std::string& id) override {
    auto it = records.find(id);
    return it == records.end() ? nullptr : it->second->clone();
  }
  bool node_exists(const std::string& id) override { return records.count(id) > 0; }
  std::int64_t count_nodes() override { return static_cast<std::int64_t>(records.size()); }
  std::vector<std::shared_ptr<MemoryEdge>> load_edges_for_node(const std::string&) override { return {}; }

  std::map<std::string, std::shared_ptr<MemoryNode>> records;
};

MemoryNodePtr full_node(const std::string& id) {
  auto n = MemoryNode::create(fmt::format("the memory called {}", id));
  n->id = id;
  n->state = NodeState::ACTIVE;
  // The embedding is the bulk of the node, 384 floats or 1536 bytes, and is not part of a stub, so
  // releasing the node frees real memory.
  n->content_embedding = std::vector<float>(384, 0.5f);
  return n;
}

class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no fixture test meets a graph that
    // cannot hold stubs.
    if (!graph_supports_release()) GTEST_SKIP() << "the memory graph cannot install stub nodes yet";
  }

  // n nodes "n0".."n{n-1}", full, persisted, not cached: all releasable.
  void add_nodes(int n) {
    for (int i = 0; i < n; ++i) add(full_node(fmt::format("n{}", i)));
    settle();
  }
  void add(const MemoryNodePtr& node) {
    // The record goes into the store first, since a released node can be brought back only from
    // there.
    store->keep(*node);
    // A failed assertion returns from this helper only; the calling test carries on.
    ASSERT_TRUE(graph.add_node(node, true, false));
  }
  // As after a persist and some cache churn.
  void settle() {
    // Adding a node leaves it marked as pending, and a pending node is skipped as unpersisted.
    // Clearing all three sets stands in for a finished persist.
    for (DeltaSet s : {DeltaSet::dirty_nodes, DeltaSet::added_nodes, DeltaSet::blob_changed_nodes})
      graph.delta_clear(s);
    // Cached nodes are skipped as hot, so without this step a run would release nothing.
    graph.hot_cache().clear();
  }
  bool is_stub(const std::string& id) {
    // Uses the thin lookup because get_node would page the full record in and undo the state being
    // tested. An unknown id also gives false, so false alone does not prove the node is still
    // full.
    auto n = graph.get_node_thin(id);
    return n && !n->_materialized;
  }
  ReleaseOptions on(std::int64_t budget = DEFAULT_RELEASE_BUDGET,
                    std::int64_t scan_limit = DEFAULT_SCAN_LIMIT) {
    ReleaseOptions o;
    o.enabled = true;
    o.budget = budget;
    o.scan_limit = scan_limit;
    return o;
  }

  // Declared before graph, whose initializer reads it; members are built in declaration order.
  std::shared_ptr<RecordStore> store = std::make_shared<RecordStore>();
  MemoryGraph graph{nullptr, nullptr, store};
};

TEST(ReleasePolicyConstruction, BadArgumentsAndDefaults) {
  MemoryGraph graph;
  struct Case {
    std::int64_t budget, scan_limit;
    const char* message;
  };
  // The second case breaks both limits and expects the budget message, so the budget is checked
  // first.
  const Case cases[] = {
      {0, 5, "budget must be >= 1, got 0"},
      {0, 0, "budget must be >= 1, got 0"},
      {-3, 5, "budget must be >= 1, got -3"},
      {1, 0, "scan_limit must be >= 1, got 0"},
  };
  for (const auto& c : cases) {
    ReleaseOptions o;
    o.budget = c.budget;
    o.scan_limit = c.scan_limit;
    try {
      MaterializationReleasePolicy p(graph, o);
      // Reached only when the constructor accepts the bad arguments.
      ADD_FAILURE() << c.message;
    } catch (const base::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Switched off by default: nothing happens, no contract cycle.
  MaterializationReleasePolicy off(graph);
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.run(), ReleaseReport{});
  EXPECT_EQ(off.contract().breached_cycles(), 0);
  EXPECT_EQ(off.gauges().dump(), R"({"release_reentry_pct":0,"released_unpersisted_nodes":0})");
}

TEST(ReleasePolicyConstruction, NoStorageBackendSkipsTheRun) {
  MemoryGraph graph;
  graph.add_node(full_node("a"), true, false);
  ReleaseOptions o;
  o.enabled = true;
  MaterializationReleasePolicy policy(graph, o);
  // A run that is switched off returns the same empty report, so the log line is what shows that
  // the missing storage stopped this one.
  testing::LogCapture logs;
  EXPECT_EQ(policy.run(), ReleaseReport{});
  EXPECT_TRUE(logs.contains("[IBA-22] release skipped: graph has no storage backend"));
}

// The re-entry bound of 25.0 is the limit that the paging test further down works against. The
// bound of 0.0 on unpersisted releases means a single one is a breach.
TEST(ReleasePolicyInvariants, Declarations) {
  const auto& inv = release_invariants();
  ASSERT_EQ(inv.size(), 2u);
  EXPECT_EQ(inv[0].name(), "release_reentry_pct");
  EXPECT_EQ(inv[0].bound(), 25.0);
  EXPECT_EQ(inv[0].reduce(), "last");
  EXPECT_EQ(inv[1].name(), "released_unpersisted_nodes");
  EXPECT_EQ(inv[1].bound(), 0.0);
  EXPECT_EQ(inv[1].reduce(), "sum");
}

TEST(ReleasePolicyStub, ProjectedRowKeysAndValues) {
  auto n = full_node("abc");
  n->cluster_id = "c1";
  n->is_gateway = true;
  n->significant = true;
  n->supersedes = "old";
  n->sensitivity = "low";
  n->accessibility = 0.25;
  n->decay_resistance = 2.0;
  n->salience.score = 0.75;
  n->temporal.access_count = 7;
  // The last argument is 8 microseconds, which the row must write out in full as .000008.
  n->temporal.created_at = base::from_civil(2026, 3, 4, 5, 6, 7, 8);
  n->temporal.last_accessed = base::from_civil(2026, 3, 5);
  const auto row = project_stub(*n);
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  // The row has no embedding, domains, entities, session or expiry. Whatever must survive a
  // release beyond these keys has to be kept some other way.
  EXPECT_EQ(keys, (Ids{"id", "content", "memory_kind", "epistemic_classification", "state",
                       "created_at", "accessibility", "salience_score", "cluster_id", "is_gateway",
                       "last_accessed", "access_count", "superseded_by", "supersedes",
                       "significant", "decay_resistance", "has_spec", "sensitivity",
                       "consolidated_at"}));
  EXPECT_EQ(row["created_at"], "2026-03-04T05:06:07.000008+00:00");
  // With zero microseconds the fraction is left out, so the two timestamps differ in length.
  EXPECT_EQ(row["last_accessed"], "2026-03-05T00:00:00+00:00");
  EXPECT_EQ(row["consolidated_at"], nullptr);
  EXPECT_EQ(row["superseded_by"], nullptr);
  // Flags are written as 0 or 1, not as JSON booleans, while absent values are null.
  EXPECT_EQ(row["is_gateway"], 1);
  EXPECT_EQ(row["significant"], 1);
  EXPECT_EQ(row["has_spec"], 0);
  EXPECT_EQ(row["access_count"], 7);
  EXPECT_EQ(row["state"], "active");

  // The stub built from the row reads the values back.
  auto stub = MemoryNode::from_stub(row);
  // The flag is what tells a stub from a full node, and is_stub relies on it.
  EXPECT_FALSE(stub->_materialized);
  EXPECT_EQ(stub->temporal.created_at, n->temporal.created_at);
  EXPECT_EQ(stub->temporal.access_count, 7);
  EXPECT_EQ(stub->cluster_id, n->cluster_id);
  EXPECT_EQ(stub->salience.score, 0.75);
  EXPECT_EQ(stub->content, n->content);
}

TEST(ReleasePolicyStub, DeepSizeCountsOwnedMemoryOnly) {
  auto plain = full_node("a");
  plain->content_embedding.reset();
  auto embedded = full_node("a");
  // 384 floats of 4 bytes make at least 1536 bytes of difference. All the nodes use the same id
  // and text, so nothing else can account for it.
  EXPECT_GE(deep_size(*embedded) - deep_size(*plain), 384 * 4);
  auto with_domains = full_node("a");
  with_domains->content_embedding.reset();
  with_domains->context.mut().domain = {"a domain name long enough to live on the heap"};
  EXPECT_GT(deep_size(*with_domains), deep_size(*plain));
}

TEST_F(ReleaseTest, EmptyGraphObservesZeroAndKeepsCursor) {
  MaterializationReleasePolicy policy(graph, on());
  const auto r = policy.run();
  EXPECT_EQ(r, ReleaseReport{});
  // An empty map leaves the cursor at 0, with no step taken modulo a size of zero.
  EXPECT_EQ(policy.cursor(), 0);
  EXPECT_EQ(policy.gauges()["release_reentry_pct"], 0);
}

TEST_F(ReleaseTest, ReleasesToStubsAndKeepsLookups) {
  auto layer = std::make_shared<ProjectionLayer>();
  // Attached before the node is added, so the layer files x under its entity, session and domain
  // while the full node is there to read.
  graph.set_projection_layer(layer);
  auto n = full_node("x");
  n->context.mut().domain = {"Work"};
  n->context.mut().entities = {"Alice"};
  n->context.mut().session_id = "s1";
  n->provenance.mut().source_project = "proj";
  const auto expiry = base::from_civil(2027, 1, 1);
  n->set_expiration(expiry, ExpirationPolicy::HARD_DELETE);
  n->temporal.streaming_decay_rate = 0.8;
  add(n);
  settle();
  const auto before_ids = graph.node_ids();
  const auto domains = graph.filed_domains("x");
  const auto primary = graph.filed_primary_domain("x");
  // Guards the comparisons after the release, which would pass for nothing if both sides were
  // empty.
  ASSERT_TRUE(domains && !domains->empty());
  // While n is alive the policy would count x under skipped_referenced and leave it full.
  n.reset();  // nobody but the graph holds it now

  MaterializationReleasePolicy policy(graph, on());
  const auto r = policy.run();
  EXPECT_EQ(r.released, 1);
  EXPECT_EQ(r.scanned, 1);
  EXPECT_GT(r.bytes_released, 0);
  EXPECT_TRUE(is_stub("x"));
  EXPECT_FALSE(graph.is_materialized_id("x"));
  EXPECT_EQ(graph.node_ids(), before_ids);
  EXPECT_EQ(graph.get_node_thin("x")->content, "the memory called x");
  EXPECT_EQ(graph.filed_domains("x"), domains);
  EXPECT_EQ(graph.filed_primary_domain("x"), primary);
  EXPECT_EQ(graph.ids_by_source_project("proj"), Ids{"x"});
  // The embedding went with the full node, so the id must leave this index too, or a search would
  // count on a vector that is not in memory.
  EXPECT_TRUE(graph.ids_with_embeddings().empty());
  // Expiration still finds it due, and decay still takes its streaming rate.
  EXPECT_EQ(graph.get_node_thin("x")->temporal.expires_at, expiry);
  // The projected row holds neither the expiry nor the streaming rate, so the release has to carry
  // them over to the stub itself.
  EXPECT_EQ(graph.get_node_thin("x")->get_expiration_policy(), ExpirationPolicy::HARD_DELETE);
  EXPECT_EQ(graph.get_node_thin("x")->temporal.streaming_decay_rate, 0.8);
  // The projection layer still finds it under its entity and session.
  EXPECT_EQ(layer->get_entity_node_ids("alice"), std::unordered_set<std::string>{"x"});
  // The projected row has no session either; the layer answers from what it filed when x was
  // added, so a release must not make it forget the id.
  EXPECT_EQ(layer->get_session_node_ids("s1"), std::unordered_set<std::string>{"x"});
  EXPECT_EQ(layer->get_domain_node_ids("work"), std::unordered_set<std::string>{"x"});

  // The next lookup pages the full record back in.
  auto back = graph.get_node("x");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->content_embedding.has_value());
}

TEST_F(ReleaseTest, SkipReasonsEachCountOnce) {
  add_nodes(6);
  // n0: hot and pending -> hot only.
  graph.hot_cache().put(graph.get_node_thin("n0"));
  // n0 now has two reasons to stay. The hot check comes first and only the first reason is
  // counted, which keeps the sum exact: 1 + 1 + 1 + 1 skipped and 2 released make 6 scanned.
  graph.delta_add(DeltaSet::dirty_nodes, "n0");
  // n1: pending.
  graph.delta_add(DeltaSet::blob_changed_nodes, "n1");
  // n2: episodic context, no spec.
  graph.get_node_thin("n2")->episodic_context = EpisodicContext{};
  // n3: held by a caller.
  auto held = graph.get_node_thin("n3");
  // n4, n5: released.
  MaterializationReleasePolicy policy(graph, on());
  auto r = policy.run();
  EXPECT_EQ(r.scanned, 6);
  EXPECT_EQ(r.skipped_hot, 1);
  EXPECT_EQ(r.skipped_unpersisted, 1);
  EXPECT_EQ(r.skipped_spec, 1);
  EXPECT_EQ(r.skipped_referenced, 1);
  EXPECT_EQ(r.released, 2);
  EXPECT_TRUE(is_stub("n4") && is_stub("n5"));
  EXPECT_FALSE(is_stub("n3"));

  // The other skip reasons still hold and n4 and n5 are stubs already, so n3 is the only node the
  // second pass can release.
  held.reset();  // the caller lets go: released on a later pass
  r = policy.run();
  EXPECT_EQ(r.released, 1);
  EXPECT_TRUE(is_stub("n3"));
}

// Passes content through unchanged, so only the should_encrypt answer affects the policy. Setting
// fail makes that decision throw.
class SealingAll : public NodeContentSealer {
 public:
  bool fail = false;
  std::shared_ptr<MemoryNode> seal_for_storage(const std::shared_ptr<MemoryNode>& node) override {
    return node;
  }
  std::shared_ptr<MemoryNode> open_for_read(const std::shared_ptr<MemoryNode>& stored) override {
    return stored;
  }
  void drop(const std::string&) override {}
  void clear() override {}
  std::string content_preview(const MemoryNode& stored, std::size_t) override { return stored.content; }
  bool should_encrypt(const std::optional<std::string>& sensitivity) override {
    if (fail) throw std::runtime_error("profile unreadable");
    return sensitivity == "secret";
  }
};

TEST_F(ReleaseTest, SealedNodesAndFailedDecisionsAreLeftAlone) {
  auto sealer = std::make_shared<SealingAll>();
  // The fixture's graph has no sealer, so this test builds its own and repeats the persist and
  // cache steps by hand.
  MemoryGraph sealed_graph(nullptr, sealer, store);
  for (const char* id : {"s", "p"}) {
    auto n = full_node(id);
    if (std::string(id) == "s") n->sensitivity = "secret";
    store->keep(*n);
    sealed_graph.add_node(n, true, false);
  }
  for (DeltaSet s : {DeltaSet::dirty_nodes, DeltaSet::added_nodes, DeltaSet::blob_changed_nodes})
    sealed_graph.delta_clear(s);
  sealed_graph.hot_cache().clear();
  MaterializationReleasePolicy policy(sealed_graph, on());
  auto r = policy.run();
  // s is sensitive and stays full; p has no sensitivity set and is released.
  EXPECT_EQ(r.skipped_encrypted, 1);
  EXPECT_EQ(r.released, 1);
  sealed_graph.get_node("p");  // paged back in
  // Paging p in also cached it. Left there, it would be skipped as hot and the failing decision
  // would not be reached for it.
  sealed_graph.hot_cache().clear();
  sealer->fail = true;
  r = policy.run();
  // When the decision throws, the node is treated as encrypted. So p, released a moment ago, now
  // stays full along with s.
  EXPECT_EQ(r.skipped_encrypted, 2);
  EXPECT_EQ(r.released, 0);
}

TEST_F(ReleaseTest, CursorWrapsAndBudgetStops) {
  add_nodes(10);
  // Everything hot: nothing released, only the window is visited.
  for (const auto& id : graph.node_ids()) graph.hot_cache().put(graph.get_node_thin(id));
  // The scan limit of 7 is smaller than the 10 nodes, so one run cannot cover the map and the
  // cursor has to carry over.
  MaterializationReleasePolicy policy(graph, on(DEFAULT_RELEASE_BUDGET, 7));
  auto r = policy.run();
  EXPECT_EQ(r.scanned, 7);
  EXPECT_EQ(policy.cursor(), 7);
  // Only n0 releasable: the second window 7, 8, 9, 0, 1, 2, 3 wraps to it.
  graph.hot_cache().invalidate("n0");
  r = policy.run();
  EXPECT_EQ(r.scanned, 7);
  EXPECT_EQ(r.released, 1);
  EXPECT_TRUE(is_stub("n0"));
  // The cursor wraps with the map: (7 + 7) mod 10 = 4.
  EXPECT_EQ(policy.cursor(), 4);

  // Budget 1 with everything releasable: one release, the loop stops before
  // the next id and the next run starts there.
  graph.hot_cache().clear();
  // A new policy has its own cursor, starting at 0, and does not continue from the first policy's
  // 4.
  MaterializationReleasePolicy tight(graph, on(1, 100));
  r = tight.run();
  EXPECT_EQ(r.released, 1);
  EXPECT_EQ(r.scanned, 2);  // n0 is a stub already, n1 released
  EXPECT_EQ(tight.cursor(), 2);
  EXPECT_TRUE(is_stub("n1"));
  r = tight.run();
  // The run starts at n2, releases it and has used its budget, so only one id is visited.
  EXPECT_EQ(r.scanned, 1);
  EXPECT_TRUE(is_stub("n2"));
  EXPECT_EQ(tight.cursor(), 3);
}

TEST_F(ReleaseTest, ShrunkMapRestartsAtZero) {
  add_nodes(10);
  for (const auto& id : graph.node_ids()) graph.hot_cache().put(graph.get_node_thin(id));
  MaterializationReleasePolicy policy(graph, on(DEFAULT_RELEASE_BUDGET, 8));
  policy.run();
  ASSERT_EQ(policy.cursor(), 8);
  // Five nodes remain, which puts the saved cursor of 8 past the end.
  for (int i = 5; i < 10; ++i) graph.remove_node(fmt::format("n{}", i));
  graph.hot_cache().invalidate("n0");
  auto r = policy.run();
  // The window of 8 is cut to the 5 nodes left, so no id is visited twice in one run.
  EXPECT_EQ(r.scanned, 5);
  EXPECT_TRUE(is_stub("n0"));
  // A cursor past the end restarts at 0 instead of wrapping to 8 mod 5 = 3. From 0, five steps
  // over five nodes lead back to 0; from 3 they would have ended at 3.
  EXPECT_EQ(policy.cursor(), 0);
}

TEST_F(ReleaseTest, ByteMeasurementOff) {
  add_nodes(3);
  auto o = on();
  o.measure_bytes = false;
  MaterializationReleasePolicy policy(graph, o);
  const auto r = policy.run();
  EXPECT_EQ(r.released, 3);
  // The nodes are released as usual; with measuring off the byte total simply stays 0.
  EXPECT_EQ(r.bytes_released, 0);
}

TEST_F(ReleaseTest, ReentryBreachesWhenReleasesArePagedStraightBackIn) {
  struct Case {
    int paged_back;
    double pct;
    bool breach;
  };
  // Four nodes are released, so three coming back make 75 percent and one makes 25. Exactly 25 is
  // not a breach, because the bound itself is allowed.
  for (const Case c : {Case{3, 75.0, true}, Case{1, 25.0, false}, Case{0, 0.0, false}}) {
    MemoryGraph g(nullptr, nullptr, store);
    for (int i = 0; i < 4; ++i) g.add_node(full_node(fmt::format("r{}", i)), true, false);
    // The ids repeat from case to case, so each round overwrites the store's earlier records.
    for (int i = 0; i < 4; ++i) store->keep(*g.get_node_thin(fmt::format("r{}", i)));
    for (DeltaSet s : {DeltaSet::dirty_nodes, DeltaSet::added_nodes, DeltaSet::blob_changed_nodes})
      g.delta_clear(s);
    g.hot_cache().clear();
    MaterializationReleasePolicy policy(g, on());
    // The percentage is taken over these four releases, so the cases hold only if all of them
    // succeed.
    ASSERT_EQ(policy.run().released, 4);
    // Paging in also caches the nodes, so this run leaves them alone.
    for (int i = 0; i < c.paged_back; ++i) g.get_node(fmt::format("r{}", i));
    // Re-entry is measured one run later: this run looks at what became of the nodes released by
    // the previous one.
    const auto r = policy.run();
    EXPECT_EQ(r.tracked, 4);
    EXPECT_EQ(r.reentered, c.paged_back);
    EXPECT_DOUBLE_EQ(r.reentry_pct, c.pct);
    const bool breached = std::find(r.breached.begin(), r.breached.end(), "release_reentry_pct") !=
                          r.breached.end();
    EXPECT_EQ(breached, c.breach) << c.paged_back;
  }
}

// A policy whose pending test is broken: the guard must still catch the release.
class BlindPolicy : public MaterializationReleasePolicy {
 public:
  using MaterializationReleasePolicy::MaterializationReleasePolicy;

 protected:
  // Reports nothing as pending, so the skip check lets n1 through. The gauge still counts 1, which
  // shows that it does not rely on this answer.
  bool is_unpersisted(const std::string&) const override { return false; }
};

TEST_F(ReleaseTest, UnpersistedReleaseBreaches) {
  add_nodes(2);
  graph.delta_add(DeltaSet::dirty_nodes, "n1");
  BlindPolicy policy(graph, on());
  testing::LogCapture logs;
  const auto r = policy.run();
  // The guard reports the breach but does not prevent or undo it: n1 is released along with n0.
  EXPECT_EQ(r.released, 2);
  EXPECT_EQ(r.breached, Ids{"released_unpersisted_nodes"});
  EXPECT_EQ(policy.gauges()["released_unpersisted_nodes"], 1);
  EXPECT_TRUE(logs.contains("RELEASE-INVARIANT BROKEN")) << logs.text();
}

// Behaves like the normal node class except that building a stub throws. The using line keeps the
// other from_stub overloads visible, which overriding just one would hide.
class FailingStubClass : public NodeClass {
 public:
  std::string_view name() const override { return "Failing"; }
  MemoryNodePtr create(std::string content, const base::Clock& clock) const override {
    return memory_node_class()->create(std::move(content), clock);
  }
  MemoryNodePtr from_dict(const base::Json& data, const base::Clock& clock) const override {
    return memory_node_class()->from_dict(data, clock);
  }
  MemoryNodePtr from_stub(const StubRow&, const base::Clock&) const override {
    throw std::runtime_error("no stubs today");
  }
  using NodeClass::from_stub;
  std::span<const std::string_view> spec_field_names() const override { return {}; }
};

TEST_F(ReleaseTest, FailedStubConstructionLeavesNodeMaterialized) {
  add_nodes(2);
  // Replaced only after the nodes exist, so the failure can come only from the release step.
  set_node_class(std::make_shared<FailingStubClass>());
  MaterializationReleasePolicy policy(graph, on());
  testing::LogCapture logs;
  const auto r = policy.run();
  // The node class is set outside this graph, so it is put back before the checks; left in place,
  // it would break stub building in later tests.
  set_node_class(memory_node_class());
  EXPECT_EQ(r.scanned, 2);
  // The stub is built before the node is replaced, so an exception costs one release and loses no
  // data. The run then goes on to n1, which is why both are scanned.
  EXPECT_EQ(r.released, 0);
  EXPECT_FALSE(is_stub("n0"));
  EXPECT_EQ(logs.count(spdlog::level::warn, "[IBA-22] could not project a stub for n0; left materialized"), 1u)
      << logs.text();
}

}  // namespace
}  // namespace orvel::core
