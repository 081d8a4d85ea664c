// The decay agent and the writes of others: a change made between the pass's
// snapshot and the block that reaches the node stays; stubs are decayed and
// expired without paging the store in; expiry keeps memories that are out of
// recall out of it; hard deletes go through the host's eraser; a pass does
// not flood the attention allocator's event window.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fake_graph_store.hpp"
#include "agents/attention_test_util.hpp"
#include "agents/decay_test_util.hpp"
#include "orvel/events/graph_sink.hpp"
#include "support/log_capture.hpp"
#include "support/num_id.hpp"

namespace orvel::agents {
namespace {

using core::ExpirationPolicy;
using core::MemoryGraph;
using core::NodeState;
using decay_test::DecayFixture;
using orvel::testing::FakeGraphStore;
using orvel::testing::FakeSealer;
using orvel::testing::LogCapture;
using orvel::testing::make_node;
using orvel::testing::make_stub;
using orvel::testing::num_id;

// A clock whose next reading first runs a change, once. A pass reads the
// clock when it announces its first bucket crossing: inside its first block,
// after its snapshot, on the agent's thread with the graph's lock held, as a
// writer that took the lock between two blocks would.
class WriterClock : public orvel::testing::FakeClock {
 public:
  // The write is swapped out under the mutex but run after it is released. The swap leaves write_
  // empty, so later readings change nothing, and a write that reads this clock or registers
  // another write does not deadlock on the non-recursive mutex.
  base::Timestamp now() const override {
    std::function<void()> write;
    {
      std::lock_guard lk(mu_);
      write.swap(write_);
    }
    if (write) write();
    // The change is finished before a time is returned, so whatever the caller does with this
    // reading comes after the write.
    return FakeClock::now();
  }
  void before_next_reading(std::function<void()> write) {
    std::lock_guard lk(mu_);
    write_ = std::move(write);
  }

 private:
  // Both members are mutable because now() is const in the base class yet has to use up the
  // pending write.
  mutable std::mutex mu_;
  mutable std::function<void()> write_;
};

// Has to match the number of items the agent handles per block. The tests add this many fillers
// before the target, so the target falls into the second block while the write fires during the
// first. If the two sizes drift apart, the write may no longer land between the snapshot and the
// target's block.
constexpr int kFirstBlock = 500;

class DecayWritesTest : public DecayFixture {
 protected:
  // Gives the agent a clock apart from the graph's, so a WriterClock is triggered by the agent's
  // readings and not by the graph's own. Only a pointer is passed on, so the clock has to outlive
  // the agent; callers declare it first.
  std::shared_ptr<DecayAgent> agent_on(MemoryGraph& g, const base::Clock& agent_clock, DecaySettings s = {}) {
    AgentOptions options;
    options.clock = &agent_clock;
    return make_agent<DecayAgent>(g, bus, s, nullptr, nullptr, options);
  }
  // Full nodes at 1.0 that fill the pass's first block.
  void fill_first_block(MemoryGraph& g) {
    // The fillers have to start at full accessibility: their first decay step is what crosses a
    // bucket, which makes the agent read its clock and so runs the pending write.
    for (int i = 0; i < kFirstBlock; ++i) g.add_node(make_node(num_id("f", i), "filler memory " + num_id("f", i)), true);
  }
};

// ---------------------------------------------------------------------------
// Writes between the snapshot and the block

TEST_F(DecayWritesTest, AChangeMadeAfterTheSnapshotIsTheOneDecayed) {
  struct Case {
    const char* label;
    bool stub = false;    // the target is a stub whose record the store holds
    bool sealed = false;  // the target's content is sealed in memory
    std::function<void(MemoryGraph&)> write;
    NodeState expected;
  };
  // Writes back whatever get_node returned. For a stub that is the paged-in record, and for a
  // sealed node an opened copy, so without update_node the retraction could stay in the copy and
  // never reach the graph.
  const auto retract_as_read = [](MemoryGraph& g) {
    auto n = g.get_node("target");
    n->retract();
    g.update_node(n);
  };
  // The cases differ in how the held record changes under the pass: a stub replaced by its full
  // record, a sealed node changed through a copy, and a plain node swapped for a clone. In each, a
  // pass that trusted its snapshot would decay a stale object or use the rate of the old state.
  const std::vector<Case> cases = {
      {"retract of a stub paged in", true, false, retract_as_read, NodeState::RETRACTED},
      {"supersede of a stub paged in", true, false, [](MemoryGraph& g) { ASSERT_TRUE(g.supersede("target", "successor")); },
       NodeState::HISTORICAL},
      {"retract through an opened copy of a sealed node", false, true, retract_as_read, NodeState::RETRACTED},
      {"retracted copy written back", false, false,
       [](MemoryGraph& g) {
         // A clone is a distinct object, so after update_node the record in the graph is not the
         // one the snapshot may have seen.
         auto copy = g.get_node("target")->clone();
         copy->retract();
         g.update_node(copy);
       },
       NodeState::RETRACTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto store = std::make_shared<FakeGraphStore>();
    // The sealer is present only in the sealed case, where the "high" sensitivity set below makes
    // the content eligible for sealing.
    MemoryGraph g(nullptr, c.sealed ? std::make_shared<FakeSealer>() : nullptr, store, clock);
    fill_first_block(g);
    auto target = make_node("target", "the memory a user changes", NodeState::ACTIVE);
    target->sensitivity = c.sealed ? std::optional<std::string>("high") : std::nullopt;
    if (c.stub) {
      // The record goes into the store before the stub is added, because the write pages the stub
      // in and needs something to load.
      store->put(*target);
      g.add_node(make_stub("target", NodeState::ACTIVE, target->content), true, false);
    } else {
      g.add_node(target, true);
    }
    // The supersede case needs this node to exist; the other cases simply carry it along.
    g.add_node(make_node("successor", "the memory that replaces it"), true);
    WriterClock agent_clock;
    auto agent = agent_on(g, agent_clock);
    // Armed after the agent is built, so a clock reading during construction cannot use up the
    // write before the pass begins.
    agent_clock.before_next_reading([&] { c.write(g); });

    agent->_decay_nodes();

    auto held = g.get_node("target");
    EXPECT_EQ(held->state, c.expected);
    // Decayed once, at the rate of the node as changed (retired: accelerated).
    EXPECT_DOUBLE_EQ(held->accessibility, 0.975);
    // The raw record is checked as well as the one from get_node, since for a sealed node the
    // latter is an opened copy. A value of 0.995 would mean the active rate from the snapshot was
    // used, and 0.975 * 0.975 = 0.950625 would mean the node was decayed twice.
    EXPECT_DOUBLE_EQ(g.get_raw_node("target")->accessibility, 0.975);
    EXPECT_EQ(g.get_raw_node("target")->state, c.expected);
    // Being superseded does not take a memory out of recall, while being retracted does, so the
    // HISTORICAL case stays retrievable.
    EXPECT_EQ(g.is_retrievable_id("target"), c.expected != NodeState::RETRACTED);
    EXPECT_EQ(held->content, "the memory a user changes");
    // The node has to be marked dirty, or the decayed value would not be among the changes still
    // to be saved.
    EXPECT_TRUE(g.delta_contains(core::DeltaSet::dirty_nodes, "target"));
  }
}

// The cluster counterpart of the node test: the fillers take the first block, and the writer
// replaces the target with a new object before its own block comes.
TEST_F(DecayWritesTest, AClusterStoredAfterTheSnapshotIsTheOneDecayed) {
  for (int i = 0; i < kFirstBlock; ++i) add_cluster(num_id("c", i));
  add_cluster("target", 1.0);
  // Kept outside the callback so the checks can compare object identity, and so a null value
  // reveals that the writer never ran.
  ClusterPtr replacement;
  WriterClock agent_clock;
  auto agent = agent_on(graph, agent_clock);
  agent_clock.before_next_reading([&] {
    core::ClusterFields f;
    f.id = "target";
    f.name = "renamed by a writer";
    f.accessibility = 0.5;
    replacement = std::make_shared<core::Cluster>(std::move(f), clock);
    graph.update_cluster(replacement);
  });

  agent->_decay_clusters();

  ASSERT_TRUE(replacement);
  EXPECT_EQ(graph.get_cluster("target"), replacement);
  EXPECT_EQ(graph.get_cluster("target")->name, "renamed by a writer");
  // The replacement starts at 0.5 and takes one step to 0.4985. If the pass had decayed the object
  // from its snapshot, this one would still read 0.5.
  EXPECT_DOUBLE_EQ(replacement->accessibility, 0.5 * 0.997);
}

TEST_F(DecayWritesTest, AnEdgeStoredOrRemovedAfterTheSnapshot) {
  // The writer runs after the pass listed the edges and before it decays
  // any of them.
  struct Case {
    const char* label;
    std::function<void(MemoryGraph&)> write;
    std::int64_t decayed;
  };
  const std::vector<Case> cases = {
      {"a fresh record stored",
       [](MemoryGraph& g) {
         // The stored edge is copied and not changed in place, so the graph ends up with a new
         // record and the one in the pass's list becomes stale.
         auto copy = std::make_shared<core::MemoryEdge>(*g.get_edge("target"));
         copy->weight.current = 0.8;
         g.update_edge(copy, core::UpdateEdgeOptions{.emit_events = false});
       },
       3},
      {"removed", [](MemoryGraph& g) { g.remove_edge("target"); }, 2},
      {"removed, its place taken by a new edge",
       [](MemoryGraph& g) {
         g.remove_edge("target");
         g.add_edge(orvel::testing::make_edge("newcomer", "a", "b"), false);
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryGraph g(nullptr, nullptr, nullptr, clock);
    for (const char* id : {"a", "b"}) g.add_node(make_node(id, std::string("memory ") + id), true);
    // Holding the original pointers keeps the records alive after the graph drops them, so the
    // test can still read the weight of the removed target.
    std::vector<core::MemoryGraph::EdgePtr> listed;
    for (const char* id : {"before", "target", "after"}) {
      listed.push_back(orvel::testing::make_edge(id, "a", "b"));
      g.add_edge(listed.back(), false);
    }
    WriterClock agent_clock;
    auto agent = agent_on(g, agent_clock);
    agent_clock.before_next_reading([&] { c.write(g); });
    LogCapture logs;

    agent->_decay_edges();

    EXPECT_FALSE(logs.contains("Decay failed"));
    // With a replaced target all three edges decay. With the target removed the count is 2, and a
    // newcomer added in its place does not raise it.
    EXPECT_EQ(agent->counter(DecayCounter::edges_decayed), c.decayed);
    EXPECT_DOUBLE_EQ(g.get_edge("before")->weight.current, 0.495);
    EXPECT_DOUBLE_EQ(g.get_edge("after")->weight.current, 0.495);
    // The record the snapshot saw is never decayed once the graph let it go.
    EXPECT_EQ(listed[1]->weight.current, 0.5);
    // The target exists only in the first case, where its new weight goes from 0.8 to 0.792. In
    // the removal cases the lookup gives null and the check is skipped.
    if (const auto target = g.get_edge("target")) {
      EXPECT_DOUBLE_EQ(target->weight.current, 0.8 * 0.99);
    }
    if (const auto newcomer = g.get_edge("newcomer")) {
      EXPECT_EQ(newcomer->weight.current, 0.5);  // added since: the next pass decays it
    }
    const auto decayed = events(events::EventType::EDGE_DECAYED);
    ASSERT_FALSE(decayed.empty());
    // The fixture's bus is shared by all cases and its history is not cleared here, so the last
    // event is the one that belongs to this case.
    EXPECT_EQ(decayed.back()->data()["edges_decayed"], c.decayed);
  }
}

// ---------------------------------------------------------------------------
// A demand-paged store

TEST_F(DecayWritesTest, AStoreOfStubsStaysPagedOutUnderDecay) {
  auto store = std::make_shared<FakeGraphStore>();
  MemoryGraph g(nullptr, nullptr, store, clock);
  constexpr int kStubs = 1200;  // three blocks
  for (int i = 0; i < kStubs; ++i) {
    const std::string id = num_id("s", i);
    store->put(*make_node(id, "stored memory " + id));
    g.add_node(make_stub(id, i % 4 == 0 ? NodeState::RETRACTED : NodeState::ACTIVE), true, false);
  }
  // Pairs the stubs as 0-1, 2-3 and so on, giving 600 edges, so edge decay also runs against
  // endpoints that are paged out.
  for (int i = 0; i + 1 < kStubs; i += 2) g.add_edge(orvel::testing::make_edge(num_id("e", i), num_id("s", i), num_id("s", i + 1)), false);
  for (int i = 0; i < 3; ++i) g.add_cluster(std::make_shared<core::Cluster>(core::ClusterFields{.id = num_id("k", i)}, clock));
  // Adding the stubs may itself leave pending changes. Clearing them makes the dirty marks checked
  // below the work of decay.
  g.clear_pending_changes();
  const std::size_t materialized_before = g.materialized_count();
  ASSERT_EQ(materialized_before, 0u);

  auto agent = agent_on(g, clock);
  agent->process();
  agent->process();

  EXPECT_EQ(g.materialized_count(), materialized_before);
  // The store's own call counts are checked too, since a pass that loaded records and dropped them
  // again would leave materialized_count unchanged.
  EXPECT_EQ(store->load_node_calls, 0);
  EXPECT_EQ(store->batch_calls, 0);
  // The counter covers one cycle and is not a running total: two cycles ran, as the squared rates
  // below show, yet it reads 1200 and not 2400.
  EXPECT_EQ(agent->counter(DecayCounter::nodes_decayed), kStubs);
  // The step of 97 is odd, so the 13 samples fall on both kinds of stub: 0 and 388 are retracted,
  // 97 and 194 are active.
  for (int i = 0; i < kStubs; i += 97) {
    // The thin lookup is essential here, because get_node would page the stub in and spoil the
    // check that it is still paged out.
    const auto stub = g.get_node_thin(num_id("s", i));
    EXPECT_FALSE(stub->_materialized) << stub->id;
    EXPECT_DOUBLE_EQ(stub->accessibility, i % 4 == 0 ? 0.975 * 0.975 : 0.995 * 0.995) << stub->id;
    EXPECT_TRUE(g.delta_contains(core::DeltaSet::dirty_nodes, stub->id));
    // Decay alters a number and not the content, so the stored blob does not have to be written
    // again.
    EXPECT_FALSE(g.delta_contains(core::DeltaSet::blob_changed_nodes, stub->id));
  }
  // The decayed value reaches the record once the stub is paged in.
  const auto full = g.get_node(num_id("s", 1));
  EXPECT_TRUE(full->_materialized);
  EXPECT_EQ(full->content, "stored memory s1");
  EXPECT_DOUBLE_EQ(full->accessibility, 0.995 * 0.995);
}

// ---------------------------------------------------------------------------
// Expiry

TEST_F(DecayWritesTest, ExpiryKeepsMemoriesOutOfRecallOutOfIt) {
  struct Case {
    NodeState state;
    NodeState after;
  };
  const std::vector<Case> cases = {
      {NodeState::ACTIVE, NodeState::DECAYED},          {NodeState::HISTORICAL, NodeState::DECAYED},
      {NodeState::RETRACTED, NodeState::RETRACTED},     {NodeState::PENDING, NodeState::PENDING},
      {NodeState::QUARANTINED, NodeState::QUARANTINED},
  };
  // Each node's id is the text of its state, which lets the loop below use the id as the expected
  // old_state. The expiry is set to the present moment and the clock then moves one second past
  // it.
  for (const Case& c : cases) add_node(std::string(core::value_text(c.state)), 0.8, c.state)->set_expiration(clock.now());
  clock.advance(1.0);
  auto agent = make();
  agent->_process_expirations();

  // All five count as expired, including the three that keep their state: for those, expiry still
  // lowers the accessibility and emits an event.
  EXPECT_EQ(agent->counter(DecayCounter::nodes_expired), 5);
  const auto expired = events(events::EventType::NODE_EXPIRED);
  ASSERT_EQ(expired.size(), 5u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id(core::value_text(cases[i].state));
    SCOPED_TRACE(id);
    const auto node = graph.get_node(id);
    EXPECT_EQ(node->state, cases[i].after);
    EXPECT_EQ(node->accessibility, core::MIN_ACCESSIBILITY_THRESHOLD);
    // The graph's retrieval index has to agree with the node's own answer; a stale index entry
    // could bring a retracted memory back into recall.
    EXPECT_EQ(graph.is_retrievable_id(id), node->is_retrievable());
    EXPECT_EQ(expired[i]->data()["old_state"], id);
    EXPECT_EQ(expired[i]->data()["new_state"], std::string(core::value_text(cases[i].after)));
  }
  EXPECT_FALSE(graph.is_retrievable_id("retracted"));
  // Handled: not expired again, no longer pending.
  agent->_process_expirations();
  EXPECT_EQ(agent->counter(DecayCounter::nodes_expired), 5);
  EXPECT_EQ(events(events::EventType::NODE_EXPIRED).size(), 5u);
  EXPECT_EQ(agent->get_decay_stats()["nodes_pending_expiration"], 0);
}

TEST_F(DecayWritesTest, ARetractedNodeWithHardDeleteIsStillRemoved) {
  // Neither a state outside recall nor an almost vanished accessibility exempts a node from its
  // hard delete.
  add_node("gone", 1e-9, NodeState::RETRACTED)->set_expiration(clock.now(), ExpirationPolicy::HARD_DELETE);
  clock.advance(1.0);
  auto agent = make();
  EXPECT_EQ(agent->get_decay_stats()["nodes_pending_expiration"], 1);
  agent->_process_expirations();
  EXPECT_FALSE(graph.has_node("gone"));
  EXPECT_EQ(agent->counter(DecayCounter::nodes_hard_deleted), 1);
}

// The stubs are created without an expiry; it reaches them through index rows, as the stored
// record's fields. The pass must then find the due ones without loading the whole store.
TEST_F(DecayWritesTest, ExpiryFiresOnStubsThatCarryTheStoredExpiry) {
  auto store = std::make_shared<FakeGraphStore>();
  MemoryGraph g(nullptr, nullptr, store, clock);
  struct Case {
    const char* id;
    NodeState state;
    ExpirationPolicy policy;
  };
  const std::vector<Case> cases = {{"soft", NodeState::ACTIVE, ExpirationPolicy::MARK_DECAYED},
                                   {"out-of-recall", NodeState::RETRACTED, ExpirationPolicy::MARK_DECAYED},
                                   {"hard", NodeState::ACTIVE, ExpirationPolicy::HARD_DELETE},
                                   {"later", NodeState::ACTIVE, ExpirationPolicy::HARD_DELETE}};
  std::vector<core::IndexFieldRow> rows;
  for (const Case& c : cases) {
    auto record = make_node(c.id, std::string("a stored memory called ") + c.id, c.state);
    // "later" is due in an hour, so one second on it must be left alone even though its policy is
    // a hard delete.
    const base::Timestamp expiry = std::string(c.id) == "later" ? clock.now().plus_seconds(3600) : clock.now();
    record->set_expiration(expiry, c.policy);
    store->put(*record);
    g.add_node(make_stub(c.id, c.state, record->content), true, false);
    core::IndexFieldRow row{c.id, std::vector<std::string>{}, std::nullopt, std::nullopt};
    row.expires_at = expiry;
    row.expiration_policy = c.policy;
    rows.push_back(row);
  }
  g.complete_cold_blob_indexes(rows);
  // Confirms that the rows filled in the expiry without paging the stub in; otherwise the pass
  // would not be working on stubs at all.
  ASSERT_EQ(g.get_node_thin("hard")->temporal.expires_at, clock.now());
  ASSERT_FALSE(g.get_node_thin("hard")->_materialized);
  clock.advance(1.0);
  auto agent = agent_on(g, clock);

  agent->_process_expirations();

  EXPECT_EQ(g.get_node("soft")->state, NodeState::DECAYED);
  EXPECT_TRUE(g.is_retrievable_id("soft"));
  EXPECT_EQ(g.get_node("out-of-recall")->state, NodeState::RETRACTED);
  EXPECT_FALSE(g.is_retrievable_id("out-of-recall"));
  EXPECT_FALSE(g.has_node("hard"));
  EXPECT_TRUE(g.has_node("later"));
  // Counts the two nodes marked by expiry and the one hard deleted; "later" is not among them.
  EXPECT_EQ(agent->counter(DecayCounter::nodes_expired), 3);
  const auto expired = events(events::EventType::NODE_EXPIRED);
  ASSERT_EQ(expired.size(), 3u);
  EXPECT_EQ(expired[0]->data()["content_preview"], "a stored memory called soft");
  EXPECT_EQ(expired[2]->data()["node_id"], "hard");
  EXPECT_EQ(expired[2]->data()["hard_deleted"], true);
  // The state change is a whole record: the stub was paged in for it.
  EXPECT_TRUE(g.get_node_thin("soft")->_materialized);
  // Up to here the test has touched this node only through has_node, so a materialized record
  // would mean the pass loaded a node that was not due.
  EXPECT_FALSE(g.get_node_thin("later")->_materialized);
}

// ---------------------------------------------------------------------------
// The host's eraser

TEST_F(DecayWritesTest, HardDeletesGoThroughTheHostsEraser) {
  struct Case {
    const char* label;
    // Returns whether the node was erased. Both a false result and an exception leave the node in
    // the graph, uncounted and without an expiry event, but they produce different error lines.
    std::function<bool(MemoryGraph&, const std::string&)> erase;
    bool removed;
    const char* logged;  // error line, or nullptr
  };
  const std::vector<Case> cases = {
      {"erases", [](MemoryGraph& g, const std::string& id) { return g.remove_node(id) != nullptr; }, true, nullptr},
      {"declines", [](MemoryGraph&, const std::string&) { return false; }, false,
       "Failed to delete expired node doomed-n: the host's erasure did not erase it"},
      {"fails", [](MemoryGraph&, const std::string&) -> bool { throw base::RuntimeError("store is read-only"); },
       false, "Failed to delete expired node doomed-n: store is read-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryGraph g(nullptr, nullptr, nullptr, clock);
    g.add_node(make_node("doomed-node", "a memory that expires for good"), true);
    g.get_node("doomed-node")->set_expiration(clock.now(), ExpirationPolicy::HARD_DELETE);
    g.add_cluster(std::make_shared<core::Cluster>(core::ClusterFields{.id = "k"}, clock));
    g.assign_node_to_cluster("doomed-node", "k");
    clock.advance(1.0);
    auto agent = agent_on(g, clock);
    std::vector<std::string> asked;
    // Declared outside the eraser because the destructor of a future from std::async waits for its
    // thread. Were the graph's lock held during the call, a local future would block inside the
    // eraser forever; here the 30 second wait fails and the pass can go on.
    std::optional<std::future<void>> other_thread_lock;
    agent->set_eraser([&](const std::string& id) {
      asked.push_back(id);
      // Called without the graph's lock held: another thread gets it.
      other_thread_lock = std::async(std::launch::async, [&g] { auto held = g.lock(); });
      EXPECT_EQ(other_thread_lock->wait_for(std::chrono::seconds(30)), std::future_status::ready);
      return c.erase(g, id);
    });
    // The bus outlives each case, so its history is cleared to make the event counts and at(0)
    // refer to this case alone.
    bus->clear_history();
    LogCapture logs;
    agent->process();
    // Waits for the helper thread to finish with g, which it uses by reference, before the checks
    // and before g is destroyed.
    other_thread_lock.reset();

    EXPECT_EQ(asked, std::vector<std::string>{"doomed-node"});
    EXPECT_EQ(g.has_node("doomed-node"), !c.removed);
    EXPECT_EQ(agent->counter(DecayCounter::nodes_hard_deleted), c.removed ? 1 : 0);
    EXPECT_EQ(events(events::EventType::NODE_EXPIRED).size(), c.removed ? 1u : 0u);
    EXPECT_EQ(events(events::EventType::AGENT_CYCLE_COMPLETE).at(0)->data()["nodes_destroyed"], c.removed ? 1 : 0);
    // The cluster must drop its child only when the node is really gone; a declined or failed
    // erasure leaves the membership intact.
    EXPECT_EQ(g.get_cluster("k")->has_child("doomed-node"), !c.removed);
    if (c.logged) {
      EXPECT_EQ(logs.count(spdlog::level::err, c.logged), 1u) << logs.text();
    }
  }
}

// Passing a null eraser is valid and means that the agent removes expired nodes from the graph
// itself.
TEST_F(DecayWritesTest, AnEmptyEraserLeavesTheGraphsOwnErasure) {
  add_node("gone")->set_expiration(clock.now(), ExpirationPolicy::HARD_DELETE);
  clock.advance(1.0);
  auto agent = make();
  agent->set_eraser(nullptr);
  agent->_process_expirations();
  EXPECT_FALSE(graph.has_node("gone"));
  EXPECT_EQ(agent->counter(DecayCounter::nodes_hard_deleted), 1);
}

TEST_F(DecayWritesTest, APassErasesThroughTheHostAndReclaimsOnce) {
  struct Case {
    const char* label;
    std::size_t stop_after;  // erasures before a stop request; 0 for none
    const char* refused;     // the id the eraser refuses, or nullptr
    std::size_t erased;      // in the first pass
  };
  const Case cases[] = {
      {"many at once", 0, nullptr, 6},
      {"a stop between two removals", 2, nullptr, 2},
      {"one refused", 0, "doomed-3", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryGraph g(nullptr, nullptr, nullptr, clock);
    for (int i = 0; i < 6; ++i) {
      g.add_node(make_node(num_id("doomed-", i), "a memory that expires for good"), true);
      g.get_node(num_id("doomed-", i))->set_expiration(clock.now(), ExpirationPolicy::HARD_DELETE);
    }
    clock.advance(1.0);
    AgentOptions options;
    options.clock = &clock;
    // Built directly and not through agent_on, because this test needs an agent type whose stop
    // request can be raised and cleared.
    auto agent = make_agent<decay_test::StoppableDecayAgent>(g, bus, DecaySettings{}, nullptr, nullptr, options);
    std::vector<std::string> asked;
    std::size_t erasures = 0;
    int reclaims = 0;
    agent->set_eraser(
        [&](const std::string& id) {
          asked.push_back(id);
          // The null check has to come first, as comparing a std::string with a null char pointer
          // is undefined. A refusal returns before the erasure count goes up.
          if (c.refused && id == c.refused) return false;
          const bool removed = g.remove_node(id) != nullptr;
          // The stop is raised after the second removal, so that one is still reported as done and
          // the pass ends before asking for a third. With stop_after at 0 the comparison never
          // holds, because the count is at least 1 here.
          if (++erasures == c.stop_after) agent->request_stop();
          return removed;
        },
        [&] { ++reclaims; });
    LogCapture logs;

    agent->_process_expirations();
    EXPECT_EQ(g.node_count(), 6 - c.erased);
    EXPECT_EQ(agent->counter(DecayCounter::nodes_hard_deleted), static_cast<std::int64_t>(c.erased));
    // Reclaiming happens once per pass and not per node, and also when the pass was cut short
    // after some removals.
    EXPECT_EQ(reclaims, 1);
    if (c.stop_after) {
      EXPECT_EQ(asked.size(), c.stop_after);
      EXPECT_EQ(logs.count(spdlog::level::info, "interrupted by shutdown (removed 2 of 6 expired nodes)"), 1u)
          << logs.text();
    }

    // The next pass: what a stop left is erased then; a refused node is not
    // asked for again, and a pass that erases nothing reclaims nothing.
    asked.clear();
    // Without this the stop request would still stand when the second pass begins.
    agent->clear_stop();
    agent->_process_expirations();
    EXPECT_EQ(g.node_count(), c.refused ? 1u : 0u);
    // After a stop, 6 - 2 = 4 nodes are asked for. With one refused, 6 - 5 - 1 = 0, since the
    // refusal is remembered.
    EXPECT_EQ(asked.size(), 6 - c.erased - (c.refused ? 1 : 0));
    EXPECT_EQ(reclaims, c.stop_after ? 2 : 1);
    if (c.refused) {
      EXPECT_TRUE(g.has_node(c.refused));
      // The log capture spans both passes, so a count of one also shows that the second pass did
      // not report the refusal again.
      EXPECT_EQ(logs.count(spdlog::level::err, "Failed to delete expired node doomed-3"), 1u) << logs.text();
      // A new eraser may take it.
      agent->set_eraser([&](const std::string& id) { return g.remove_node(id) != nullptr; });
      agent->_process_expirations();
      EXPECT_FALSE(g.has_node(c.refused));
    }
  }
}

// The eraser a pass started with is replaced while it asks it: its refusal
// is not the new eraser's, which is asked in the next pass.
TEST_F(DecayWritesTest, ARefusalByAnEraserReplacedDuringThePassIsAskedAgain) {
  add_node("doomed")->set_expiration(clock.now(), ExpirationPolicy::HARD_DELETE);
  clock.advance(1.0);
  auto agent = make();
  std::vector<std::string> asked_old;
  std::vector<std::string> asked_new;
  agent->set_eraser([&](const std::string& id) {
    asked_old.push_back(id);
    // Called from inside the running eraser, on the agent's own thread, so set_eraser must not
    // wait for the pass to end. The old eraser then still returns its refusal.
    agent->set_eraser([&](const std::string& node_id) {
      asked_new.push_back(node_id);
      return graph.remove_node(node_id) != nullptr;
    });
    return false;
  });
  LogCapture logs;
  agent->_process_expirations();
  EXPECT_EQ(asked_old, std::vector<std::string>{"doomed"});
  EXPECT_TRUE(graph.has_node("doomed"));
  EXPECT_EQ(logs.count(spdlog::level::err, "the eraser was replaced meanwhile, so it is tried again"), 1u)
      << logs.text();

  agent->_process_expirations();
  // The old eraser is not consulted again, and the node's expiry is still pending for the new one.
  EXPECT_EQ(asked_old.size(), 1u);
  EXPECT_EQ(asked_new, std::vector<std::string>{"doomed"});
  EXPECT_FALSE(graph.has_node("doomed"));
  EXPECT_EQ(agent->counter(DecayCounter::nodes_hard_deleted), 1);
}

// ---------------------------------------------------------------------------
// The attention allocator's window

TEST_F(DecayWritesTest, GoalSignalsSurviveADecayPass) {
  // One bus serves the graph, the agent and the allocator, so any update event the graph emitted
  // during decay would reach the allocator's window.
  auto shared_bus = orvel::testing::capture_bus();
  MemoryGraph g(std::make_shared<events::GraphEventBusSink>(shared_bus), nullptr, nullptr, clock);
  for (int i = 0; i < 600; ++i) g.add_node(make_node(num_id("n", i), "memory " + num_id("n", i)), true, false);
  auto allocator = make_agent<orvel::testing::ProbeAllocator>(
      std::make_shared<orvel::testing::FakeAttentionGraph>(), shared_bus);
  allocator->setup();  // subscribes, without a thread
  // The goal is announced before the passes, making it the oldest entry and the first to be pushed
  // out if decay emitted an event for each of the 600 nodes.
  shared_bus->emit(events::create_event(events::EventType::GOAL_CREATED,
                                base::Json{{"domain", "garden"}, {"tags", base::Json::array({"tomatoes"})}},
                                "host", std::nullopt, clock));
  AgentOptions options;
  options.clock = &clock;
  auto agent = make_agent<DecayAgent>(g, shared_bus, DecaySettings{}, nullptr, nullptr, options);

  agent->process();
  agent->process();
  // Closing with wait set lets queued events be delivered first, so the window is inspected only
  // after everything from the two passes has arrived.
  shared_bus->close(/*wait=*/true);

  EXPECT_EQ(agent->counter(DecayCounter::nodes_decayed), 600);
  const auto goals = allocator->_compute_active_goal_domains();
  // The goal's domain and its single tag each count as an active domain, which gives two.
  EXPECT_EQ(goals.size(), 2u);
  EXPECT_EQ(goals.count("garden"), 1u);
  EXPECT_EQ(goals.count("tomatoes"), 1u);
  std::size_t updates = 0;
  for (const auto& e : allocator->recent_events()) updates += e.type() == events::EventType::NODE_UPDATED;
  EXPECT_EQ(updates, 0u);
}

}  // namespace
}  // namespace orvel::agents
