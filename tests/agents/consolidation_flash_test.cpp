// Flash merges of new nodes, the optimizer's incremental tick and
// re-embedding of survivors.
#include <gtest/gtest.h>

#include <cmath>

#include "agents/consolidation_test_util.hpp"
#include "support/log_capture.hpp"
#include "support/num_id.hpp"

namespace {

using orvel::core::EpistemicClassification;
using orvel::core::NodeState;
using orvel::agents::ConsolidationAgent;
using orvel::events::EventType;
using orvel::testing::at_similarity;
using orvel::testing::ConsolidationFixture;
using orvel::testing::LogCapture;
using orvel::testing::unit;

// Builds the event by hand so a test can pass it straight to the flash handler on its own thread.
// The id is not checked, and tests also use an empty id and one the graph does not hold.
orvel::events::Event node_created_event(const std::string& id) {
  return orvel::events::create_event(EventType::NODE_CREATED, orvel::base::Json{{"node_id", id}}, "memory_graph");
}

class FlashTest : public ConsolidationFixture {
 protected:
  // An agent whose thread runs but holds at its boot gate: no cycle runs.
  std::shared_ptr<orvel::testing::FailingConsolidationAgent> running() {
    auto a = make();
    // The gate is cleared before start(); if the thread started with the gate open, a timer cycle
    // could merge the nodes before the handler under test sees them.
    a->boot_gate().clear();
    // EXPECT rather than ASSERT, because ASSERT_TRUE returns without a value and cannot be used in
    // a function that returns a pointer.
    EXPECT_TRUE(a->start());
    return a;
  }
};

// The handler is called directly, so the merge and the re-embedding are complete when it returns
// and the checks need no waiting. The older text has 20 characters and the fresh one 19, so the
// newcomer retires.
TEST_F(FlashTest, NewNodeMergesWithItsNearestActiveTwin) {
  auto a = running();
  auto old_node = add("an older memory text", unit(0));
  auto fresh = add("a fresh memory text", at_similarity(0.95));
  LogCapture logs;
  a->_on_node_created_flash(node_created_event(fresh->id));
  // The existing node is longer and survives.
  EXPECT_EQ(fresh->state, NodeState::HISTORICAL);
  EXPECT_EQ(fresh->superseded_by, old_node->id);
  EXPECT_TRUE(logs.contains("Flash merge: " + old_node->id.substr(0, 8) + " + " + fresh->id.substr(0, 8) + " -> " +
                            old_node->id.substr(0, 8) + " (sim="));
  // The survivor was re-embedded through the provider (the mock's vector).
  EXPECT_EQ(*old_node->content_embedding, service->provider().embed(old_node->content));
}

// Length decides the survivor, not order of arrival: the new text has 24 characters against 9, so
// the node that was already in the graph retires and points to the new one.
TEST_F(FlashTest, ALongerNewNodeSurvivesAndTheOldOneRetires) {
  auto a = running();
  auto old_node = add("short one", unit(0));
  auto fresh = add("a much longer new memory", at_similarity(0.95));
  a->_on_node_created_flash(node_created_event(fresh->id));
  EXPECT_EQ(old_node->state, NodeState::HISTORICAL);
  EXPECT_EQ(old_node->superseded_by, fresh->id);
}

TEST_F(FlashTest, ExcludedNodesAndEventsAreIgnored) {
  auto a = running();
  add("an older memory text", unit(0));
  struct Case {
    const char* name;
    std::function<void(orvel::core::MemoryNode&)> change;
  };
  // Every change is made to a node at similarity 0.99 to an active one, close enough to merge
  // otherwise, so the property alone must keep it out. The three spellings of critical pin down
  // that letter case does not matter.
  const std::vector<Case> cases = {
      {"critical", [](auto& n) { n.sensitivity = "critical"; }},
      {"Critical", [](auto& n) { n.sensitivity = "Critical"; }},
      {"CRITICAL", [](auto& n) { n.sensitivity = "CRITICAL"; }},
      {"speculation", [](auto& n) { n.epistemic.classification = EpistemicClassification::SPECULATION; }},
      {"knowledge package",
       [](auto& n) { n.provenance.mut().origin_type = orvel::core::OriginType::KNOWLEDGE_PACKAGE; }},
      {"consolidated origin",
       [](auto& n) { n.provenance.mut().origin_type = orvel::core::OriginType::SYSTEM_CONSOLIDATED; }},
      {"not active", [](auto& n) { n.state = NodeState::RETRACTED; }},
  };
  for (const auto& c : cases) {
    auto fresh = add(std::string("fresh ") + c.name, at_similarity(0.99));
    // Changes the node in place after it was added. The graph holds this same object, so the
    // handler sees the change without an update_node call.
    c.change(*fresh);
    a->_on_node_created_flash(node_created_event(fresh->id));
    EXPECT_EQ(a->_nodes_merged.load(), 0) << c.name;
  }
  LogCapture logs;
  auto bare = add("no vector at all", std::nullopt);
  a->_on_node_created_flash(node_created_event(bare->id));
  EXPECT_TRUE(logs.contains("Flash merge: node " + bare->id.substr(0, 8) + " has no embedding"));
  // Three events that lead to no node: a payload without node_id, an empty id, and an id the graph
  // does not know. The handler must return from each without throwing or counting a merge.
  a->_on_node_created_flash(orvel::events::create_event(EventType::NODE_CREATED, orvel::base::Json::object(), "x"));
  a->_on_node_created_flash(node_created_event(""));
  a->_on_node_created_flash(node_created_event("not-in-graph"));
  EXPECT_EQ(a->_nodes_merged.load(), 0);
}

// Brackets the flash threshold: 0.89 is left alone here, while 0.95 merges further down. Since the
// first call changes nothing, fresh is still active and the same event can be sent again with more
// neighbours present.
TEST_F(FlashTest, BelowTheThresholdNothingIsTriedAndARefusalPassesToTheNext) {
  auto a = running();
  auto below = add("just below the line", at_similarity(0.89));
  auto fresh = add("the new memory text", unit(0));
  a->_on_node_created_flash(node_created_event(fresh->id));
  EXPECT_EQ(below->state, NodeState::ACTIVE);
  EXPECT_EQ(fresh->state, NodeState::ACTIVE);

  // The nearest twin is refused (identical vector, other text); the next merges.
  auto twin = add("the new memory texx", unit(0));
  // Now the neighbours of fresh rank 1.0, 0.95 and 0.89. The first is refused and counted, the
  // second merges, so a refusal does not end the search. This text has 21 characters against 19,
  // which is why fresh is the one retired.
  auto second = add("second candidate text", at_similarity(0.95, 4, 2));
  a->_on_node_created_flash(node_created_event(fresh->id));
  EXPECT_EQ(a->_merges_refused_corrupt_embedding.load(), 1);
  EXPECT_EQ(twin->state, NodeState::ACTIVE);
  EXPECT_EQ(fresh->state, NodeState::HISTORICAL);
  EXPECT_EQ(fresh->superseded_by, second->id);
}

TEST_F(FlashTest, AStoppedOrNeverStartedAgentMergesNothing) {
  auto a = make();
  add("an older memory text", unit(0));
  auto fresh = add("a fresh memory text", at_similarity(0.95));
  // Calling the handler directly shows that it checks for a running agent itself; the missing
  // subscription checked below is not the only thing that prevents the merge.
  a->_on_node_created_flash(node_created_event(fresh->id));
  EXPECT_EQ(fresh->state, NodeState::ACTIVE);
  EXPECT_EQ(bus->get_handler_count(EventType::NODE_CREATED), 0u);
}

TEST_F(FlashTest, SetupSubscribesOnceAndDestructionUnsubscribes) {
  auto a = running();
  const auto subscribed = [&] { return bus->get_handler_count(EventType::NODE_CREATED) == 1u; };
  // The subscription is made on the agent's own thread, so it has to be awaited; stopping earlier
  // could leave nothing to count.
  ASSERT_TRUE(orvel::testing::eventually(subscribed));
  a->stop();
  a->start();
  a->stop();  // setup has run again once the thread is joined
  // Still exactly one handler after two starts: stop() leaves the subscription in place and a
  // second setup must not add another, or one creation would be handled twice.
  EXPECT_TRUE(subscribed());
  // Both pointers are let go before the count is read, since the destructor that unsubscribes runs
  // only when the last shared_ptr is gone.
  a.reset();
  agent.reset();
  EXPECT_EQ(bus->get_handler_count(EventType::NODE_CREATED), 0u);
}

TEST_F(FlashTest, ReembeddingKeepsTheOldVectorWhenTheServiceDeclines) {
  auto a = make();
  auto node = add("a critical memory", unit(1));
  node->sensitivity = "critical";
  // The node is critical before the call, so the service makes no vector and both the old vector
  // and its matrix row stay. That differs from a node marked critical during the embedding, which
  // loses its row.
  a->_reembed_node(node);
  ASSERT_TRUE(node->content_embedding);
  EXPECT_EQ(*node->content_embedding, unit(1));
  EXPECT_TRUE(service->embedding_matrix().has(node->id));

  auto outside = orvel::core::MemoryNode::create("not in the graph", clock);
  LogCapture logs;
  // The result counts nodes embedded, not nodes written back to the graph: this one gets a vector
  // on the object passed in and counts as 1, although the graph part is skipped.
  EXPECT_EQ(a->_reembed_batch({outside}), 1u);
  EXPECT_TRUE(outside->content_embedding);
  EXPECT_TRUE(logs.contains("Reembed skipped: node " + outside->id.substr(0, 8) + " not in graph"));
  EXPECT_EQ(a->_reembed_batch({}), 0u);
}

// A mock provider that runs a hook once, at its next call: a user's change
// landing while the agent embeds outside the graph's lock.
class HookedProvider : public orvel::embeddings::EmbeddingProvider {
 public:
  explicit HookedProvider(std::size_t dimension) : mock_(dimension) {}
  std::size_t dimension() override { return mock_.dimension(); }
  std::string model_name() const override { return mock_.model_name(); }
  orvel::embeddings::Embedding embed(std::string_view text) override {
    // std::exchange empties the member before the hook runs, so the hook fires once even if it
    // calls the provider itself, and later embed() calls in the assertions do not repeat the
    // user's change. It runs before the vector is made, so the change lands between the agent's
    // request and its write-back.
    if (auto hook = std::exchange(on_next_call, nullptr)) hook();
    return mock_.embed(text);
  }
  std::vector<orvel::embeddings::Embedding> embed_batch(std::span<const std::string> texts) override {
    if (auto hook = std::exchange(on_next_call, nullptr)) hook();
    return mock_.embed_batch(texts);
  }
  // Set after the nodes are added and just before the agent is called, so that the agent's request
  // is the one that triggers it.
  std::function<void()> on_next_call;

 private:
  orvel::embeddings::MockEmbeddingProvider mock_;
};

class FlashWriteBackTest : public FlashTest {
 protected:
  // A matrix row is the vector scaled to unit length.
  static void expect_unit_row(const std::vector<float>& row, const std::vector<float>& vector,
                              const std::string& what) {
    // Summed in double to keep rounding well under the 1e-6 tolerance. For example, the vector {3,
    // 4} has norm 5 and must be stored as {0.6, 0.8}. The vector must not be all zeros: 0/0 gives
    // NaN and the comparison fails.
    double norm = 0.0;
    for (const float x : vector) norm += static_cast<double>(x) * static_cast<double>(x);
    norm = std::sqrt(norm);
    // Sizes are compared first because the loop indexes vector by the length of row. A failed
    // ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(row.size(), vector.size()) << what;
    for (std::size_t i = 0; i < row.size(); ++i)
      EXPECT_NEAR(static_cast<double>(row[i]), static_cast<double>(vector[i]) / norm, 1e-6) << what << " [" << i << "]";
  }
  void SetUp() override {
    FlashTest::SetUp();
    // Comes after the base set-up, so the graph and service used by the tests are the ones wired
    // to the hooked provider.
    fresh_graph();
  }
  void fresh_graph() {
    graph = std::make_shared<orvel::core::MemoryGraph>(nullptr, nullptr, nullptr, clock);
    provider = std::make_shared<HookedProvider>(dim());
    service = std::make_shared<orvel::embeddings::EmbeddingService>(provider);
  }
  std::shared_ptr<HookedProvider> provider;
};

TEST_F(FlashWriteBackTest, AUserChangeWhileTheSurvivorIsReembeddedStays) {
  // The user's write path stores a changed copy, so the graph then holds a
  // newer object than the one the merge returned.
  struct Case {
    const char* name;
    // Applied to a clone of the survivor, not to the object the merge holds. newer_id matters to
    // the superseded case alone; the others ignore it.
    std::function<void(orvel::core::MemoryNode&, const std::string& newer_id)> change;
    bool vector_stored;  // the fresh vector still belongs to the node's words
    bool row_kept;       // the service's matrix holds a row for the node afterwards
  };
  // The flags follow from the words and the sensitivity. A change of state leaves the text alone,
  // so the fresh vector still fits. A rewritten copy still carries unit(0), so the row returns to
  // that; with the vector dropped there is nothing to restore. Marking the node critical takes the
  // row away although the text is the same.
  const std::vector<Case> cases = {
      {"retracted", [](auto& n, const auto&) { n.state = NodeState::RETRACTED; }, true, true},
      {"superseded",
       [](auto& n, const auto& newer) {
         n.state = NodeState::HISTORICAL;
         n.superseded_by = newer;
       },
       true, true},
      {"rewritten", [](auto& n, const auto&) { n.content = "an older memory text, corrected"; }, false, true},
      {"rewritten, vector dropped",
       [](auto& n, const auto&) {
         n.content = "an older memory text, corrected";
         n.content_embedding.reset();
       },
       false, false},
      {"marked Critical", [](auto& n, const auto&) { n.sensitivity = "Critical"; }, false, false},
  };
  for (const Case& c : cases) {
    // A new graph, provider and service for each case, made before the agent, so that survivors of
    // earlier cases cannot become merge partners.
    fresh_graph();
    auto a = running();
    auto survivor = add("an older memory text", unit(0));
    auto fresh = add("a fresh memory text", at_similarity(0.95));
    // Gives the superseded case a real node to point to. Its vector is orthogonal to the
    // survivor's, which keeps it out of the merge.
    auto newer = add("a newer statement of it", unit(3));
    std::shared_ptr<orvel::core::MemoryNode> users, as_stored;
    provider->on_next_call = [&] {
      auto held = graph->lock();
      users = graph->get_node(survivor->id)->clone();
      c.change(*users, newer->id);
      graph->update_node(users);
      // A second clone taken as the expected state. The write-back may still put a vector on
      // users, and comparing users with itself would prove nothing.
      as_stored = users->clone();
    };
    a->_on_node_created_flash(node_created_event(fresh->id));
    // Fails if the provider was never called, in which case the hook did not run and the remaining
    // checks would have no user change to look at.
    ASSERT_TRUE(users) << c.name;
    EXPECT_EQ(fresh->superseded_by, survivor->id) << c.name;
    auto held = graph->lock();
    const auto now = graph->get_raw_node(survivor->id);
    // The user's object stays, with the user's change; the merge's older
    // object is never written back over it.
    ASSERT_EQ(now, users) << c.name;
    EXPECT_EQ(now->state, as_stored->state) << c.name;
    EXPECT_EQ(now->content, as_stored->content) << c.name;
    EXPECT_EQ(now->sensitivity, as_stored->sensitivity) << c.name;
    EXPECT_EQ(now->superseded_by, as_stored->superseded_by) << c.name;
    if (c.vector_stored) {
      ASSERT_TRUE(now->content_embedding) << c.name;
      EXPECT_EQ(*now->content_embedding, provider->embed(now->content)) << c.name;
    } else if (c.row_kept || now->content_embedding) {
      // Reached when the fresh vector was turned down but the node still has one, or must have
      // one. That vector has to be the original unit(0), never the one made from the old words.
      ASSERT_TRUE(now->content_embedding) << c.name;
      EXPECT_EQ(*now->content_embedding, unit(0)) << c.name;
    }
    // The service's row is the vector the node holds, or there is none: a
    // refused write-back leaves no vector of words the node no longer has.
    const auto row = service->embedding_matrix().get_vector(survivor->id);
    ASSERT_EQ(row.has_value(), c.row_kept) << c.name;
    if (row) expect_unit_row(*row, *now->content_embedding, c.name);
    a->stop();
  }
}

TEST_F(FlashWriteBackTest, DeepReembeddingWritesOntoTheObjectsHeldNow) {
  auto a = make();
  auto kept = add("a survivor left alone", unit(0));
  auto changed = add("a survivor the user retracts", unit(1));
  std::shared_ptr<orvel::core::MemoryNode> users;
  provider->on_next_call = [&] {
    auto held = graph->lock();
    // The copy replaces changed in the graph while the batch still holds the old object. The new
    // vector must therefore land on users, and the retraction must survive.
    users = changed->clone();
    users->state = NodeState::RETRACTED;
    graph->update_node(users);
  };
  EXPECT_EQ(a->_reembed_batch({kept, changed}), 2u);
  auto held = graph->lock();
  EXPECT_EQ(graph->get_raw_node(kept->id), kept);
  EXPECT_EQ(*kept->content_embedding, provider->embed(kept->content));
  const auto now = graph->get_raw_node(changed->id);
  ASSERT_EQ(now, users);
  EXPECT_EQ(now->state, NodeState::RETRACTED);
  EXPECT_EQ(*now->content_embedding, provider->embed(changed->content));
}

TEST_F(FlashWriteBackTest, ARefusedDeepWriteBackPutsBackTheRowsOfTheNodesHeld) {
  auto a = make();
  auto kept = add("a survivor left alone", unit(0));
  auto rewritten = add("a survivor the user rewrites", unit(1));
  auto marked = add("a survivor the user marks critical", unit(2));
  provider->on_next_call = [&] {
    auto held = graph->lock();
    auto users = rewritten->clone();
    // The clone brings unit(1) along with the new words. The vector in flight was made from the
    // old words, so it is refused and the row must go back to unit(1).
    users->content = "a survivor the user rewrote";
    graph->update_node(users);
    users = marked->clone();
    users->sensitivity = "critical";
    graph->update_node(users);
  };
  // All three were embedded and count, though two of the write-backs are refused.
  EXPECT_EQ(a->_reembed_batch({kept, rewritten, marked}), 3u);
  auto held = graph->lock();
  const auto& matrix = service->embedding_matrix();
  ASSERT_TRUE(matrix.get_vector(kept->id));
  expect_unit_row(*matrix.get_vector(kept->id), provider->embed(kept->content), "kept");
  // The rewritten node keeps its own vector, and the matrix the row of it.
  EXPECT_EQ(*graph->get_raw_node(rewritten->id)->content_embedding, unit(1));
  ASSERT_TRUE(matrix.get_vector(rewritten->id));
  expect_unit_row(*matrix.get_vector(rewritten->id), unit(1), "rewritten");
  // A node marked critical meanwhile keeps no row.
  EXPECT_FALSE(matrix.has(marked->id));
}

TEST_F(FlashWriteBackTest, ANodeForgottenWhileItIsReembeddedLeavesNoRow) {
  // The index serves from its minimum number of rows.
  auto& matrix = service->embedding_matrix();
  // Fills the matrix alone, not the graph, up to the size the index needs. The vectors are
  // deterministic, and since cos² + sin² = 1 in the first two components none is zero; i = 0 gives
  // {1, 0, 1, 0}.
  for (std::size_t i = 0; i < orvel::embeddings::MIN_SIZE_FOR_ANN; ++i) {
    const double x = static_cast<double>(i);
    matrix.add(orvel::testing::num_id("filler", static_cast<int>(i)),
               std::vector<float>{static_cast<float>(std::cos(x)), static_cast<float>(std::sin(x)),
                                  static_cast<float>(std::cos(2.3 * x)), static_cast<float>(std::sin(1.7 * x))});
  }
  ASSERT_TRUE(service->ann_index().build(matrix));
  auto a = make();
  struct Case {
    const char* name;
    bool batch;
  };
  // Both rounds share one graph and one index, unlike the per-case graphs above, so the texts
  // carry the case name to tell the nodes apart.
  for (const Case& c : {Case{"one node", false}, Case{"a batch", true}}) {
    SCOPED_TRACE(c.name);
    auto kept = add(std::string("a survivor that stays, ") + c.name, unit(0));
    auto forgotten = add(std::string("a survivor the user forgets, ") + c.name, unit(1));
    // The index was built before these nodes existed, so they are announced to it one by one. The
    // label check that follows makes sure the later absence means a removal and not a node that
    // was never indexed.
    for (const auto& n : {kept, forgotten}) service->ann_index().notify_added(n->id, *n->content_embedding);
    ASSERT_TRUE(service->ann_index().label_of(forgotten->id));
    // The user's forget lands while the vector is made: the graph lets the
    // node go and the service drops its row, as the engine's forget does.
    provider->on_next_call = [&] {
      // Forgetting happens before the vector is returned, so a write-back that added its row
      // without looking at the graph again would bring the forgotten node back into the matrix and
      // the index. The ASSERT leaves only this lambda.
      ASSERT_FALSE(graph->forget(forgotten->id).erased_node_ids.empty());
      service->notify_node_removed(forgotten->id);
    };
    if (c.batch) {
      EXPECT_EQ(a->_reembed_batch({kept, forgotten}), 2u);
    } else {
      a->_reembed_node(forgotten);
    }
    EXPECT_FALSE(graph->has_node(forgotten->id));
    EXPECT_FALSE(matrix.has(forgotten->id));
    EXPECT_FALSE(service->ann_index().label_of(forgotten->id));
    // A node still held keeps its row.
    EXPECT_TRUE(matrix.has(kept->id));
    EXPECT_TRUE(service->ann_index().label_of(kept->id));
  }
}

// ---------------------------------------------------------------------------
// Optimizer tick

class TickTest : public ConsolidationFixture {
 protected:
  void SetUp() override {
    ConsolidationFixture::SetUp();
    tracker = std::make_shared<orvel::core::ChangeTracker>();
    // Attached and registered before any node is added, so each later add() shows up as dirty to
    // the optimizer's tick.
    graph->set_change_tracker(tracker);
    tracker->register_subscriber("cmo");
  }
  std::shared_ptr<orvel::core::ChangeTracker> tracker;
};

// Walks through the exits in the order the tick meets them. Every tick uses up the dirty ids it
// saw, so the counts below cover only nodes added since the tick before.
TEST_F(TickTest, TheSixReasons) {
  auto o = options();
  o.embedding_service = nullptr;
  auto none = make(o);
  auto stats = none->run_cmo_increment();
  EXPECT_EQ(stats.reason, "no_embedding_service");
  // Compares the whole dump, so key names, key order and the zero defaults of an early exit are
  // all fixed by this test.
  EXPECT_EQ(stats.to_dict().dump(),
            R"({"dirty":0,"candidates":0,"merges":0,"skipped_overflow":0,"ram_skipped":false,"reason":"no_embedding_service"})");

  graph->set_change_tracker(nullptr);
  auto a = make();
  EXPECT_EQ(a->run_cmo_increment().reason, "no_change_tracker");
  graph->set_change_tracker(tracker);
  EXPECT_EQ(a->run_cmo_increment().reason, "idle_clean");

  add("a speculation", unit(0), 48, EpistemicClassification::SPECULATION);
  stats = a->run_cmo_increment();
  EXPECT_EQ(stats.reason, "no_mergeable_dirty");
  // A speculation counts as dirty but cannot be merged, hence 1 dirty and no candidate work.
  EXPECT_EQ(stats.dirty, 1);

  add("something new", unit(1));
  orvel::agents::MemoryReadings tight;
  tight.system_memory_mb = [] { return std::optional<std::pair<double, double>>(std::pair(10.0, 8192.0)); };
  // The readings are shared beyond this agent, so the previous ones are put back right after the
  // tick and before the checks; otherwise the last tick here would stop at the breaker too.
  auto previous = orvel::agents::set_memory_readings(tight);
  stats = a->run_cmo_increment();
  orvel::agents::set_memory_readings(previous);
  EXPECT_EQ(stats.reason, "ram_breaker");
  EXPECT_TRUE(stats.ram_skipped);
  EXPECT_EQ(stats.dirty, 1);

  auto old_node = add("an old memory text!", unit(2), 30.0);
  // Built around axis 2, so it is near old_node and orthogonal to the nodes added earlier. One
  // node past 24 hours is enough: ages of 30 and 2 hours merge. The older text is longer, 19
  // characters to 18, and survives.
  auto young = add("a young memory txt", at_similarity(0.9, 4, 3, 2), 2.0);
  stats = a->run_cmo_increment();
  EXPECT_EQ(stats.reason, "ok");
  EXPECT_EQ(stats.merges, 1);
  // Two candidates and not three: the node from the tick stopped by the breaker is not picked up
  // again.
  EXPECT_EQ(stats.candidates, 2);
  EXPECT_EQ(young->state, NodeState::HISTORICAL);
  EXPECT_EQ(old_node->state, NodeState::ACTIVE);
}

TEST_F(TickTest, DirtyIdsAreCappedAtTwoHundred) {
  auto a = make();
  // The edge of the cap: 200 ids pass with no overflow and no log line, 201 leave one over. The
  // second round sees 201 and not 401, because the first tick used up its ids. Speculations keep
  // merges out of the count.
  for (const int count : {200, 201}) {
    for (int i = 0; i < count; ++i) add(orvel::testing::num_id("speculation ", i), unit(0), 48,
                                        EpistemicClassification::SPECULATION);
    LogCapture logs;
    const auto stats = a->run_cmo_increment();
    EXPECT_EQ(stats.dirty, count);
    EXPECT_EQ(stats.skipped_overflow, count - 200);
    EXPECT_EQ(logs.contains("CMO: dirty set 201 > cap 200; processing 200 this tick, 1 deferred"), count == 201);
    EXPECT_EQ(a->run_cmo_increment().reason, "idle_clean");  // the dropped id does not come back
  }
}

TEST_F(TickTest, YoungPairsWaitForTheTwentyFourHourRule) {
  auto a = make();
  add("a young memory text", unit(0), 2.0);
  // At 0.95 the pair is well over the tick's 0.87 threshold, so only the ages, 2 and 3 hours, hold
  // it back. The reason is still ok, which means the tick ran through, not that it merged
  // something.
  add("a young memory texts", at_similarity(0.95), 3.0);
  const auto stats = a->run_cmo_increment();
  EXPECT_EQ(stats.reason, "ok");
  EXPECT_EQ(stats.merges, 0);
}

class WideTickTest : public TickTest {
 protected:
  // Eight dimensions leave room for five pairs with axes of their own plus three axes for the
  // small deviations.
  std::size_t dim() const override { return 8; }
};

TEST_F(WideTickTest, AStopAfterThreeMergesEndsTheLoop) {
  auto a = make();
  // Five separate pairs, each merge writing only its retirement.
  for (int i = 0; i < 5; ++i) {
    const std::size_t axis = static_cast<std::size_t>(i);
    // Long members sit on axes 0 to 4, and their twins lean towards axis 5, 6 or 7. Twins 0 and 3
    // share axis 5, yet their similarity is only about 0.02 (1 - 0.99²), so no merge can cross
    // from one pair to another.
    add(orvel::testing::num_id("pair member long ", i), unit(axis, 8), 48.0, EpistemicClassification::ASSUMPTION, 0.5);
    add(orvel::testing::num_id("pair member ", i), at_similarity(0.99, 8, 5 + (axis % 3), axis), 30.0,
        EpistemicClassification::ASSUMPTION, 0.5);
  }
  orvel::base::Flag stop;
  // With one write per merge, the third write is the third merge. The flag is set while that merge
  // is under way: it still completes, and the fourth does not begin.
  a->on_write = [&stop](int writes) {
    if (writes == 3) stop.set();
  };
  LogCapture logs;
  // An interrupted tick still reports ok with the merges it finished, and its summary counts all
  // 10 candidates, not just the 6 nodes merged.
  const auto stats = a->run_cmo_increment(&stop);
  EXPECT_EQ(stats.merges, 3);
  EXPECT_EQ(stats.reason, "ok");
  EXPECT_TRUE(logs.contains("CMO: interrupted by shutdown (3 merges done)"));
  EXPECT_TRUE(logs.contains("CMO: 3 merge(s) over 10 dirty candidate(s) (threshold=0.87)"));
}

TEST_F(TickTest, PartnerSearchTakesTheFirstMergeableNeighbourAtTheThreshold) {
  auto a = make();
  auto anchor = add("the anchor memory", unit(0), 30.0);
  // The nearest neighbour by far, but a speculation: the search must step over it and go on, not
  // give up. The partner at 0.9 then passes the 0.87 threshold.
  auto speculative = add("nearest speculation", at_similarity(0.99), 30.0, EpistemicClassification::SPECULATION);
  auto partner = add("second nearest", at_similarity(0.9, 4, 2), 30.0);
  const auto [found, similarity] = a->_find_cmo_partner(anchor, {});
  EXPECT_EQ(found, partner);
  EXPECT_NEAR(similarity, 0.9, 1e-6);
  // The second argument lists ids to pass over. With the partner excluded, only the speculation is
  // left and the search returns a null node.
  const auto [none, zero] = a->_find_cmo_partner(anchor, {partner->id});
  EXPECT_EQ(none, nullptr);
  (void)speculative;
  (void)zero;
}

}  // namespace
