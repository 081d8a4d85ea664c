// Verbs over a store that fails: an answer of success means the store took
// the change; a failure answers an error and leaves memory as the store has
// it, so a restart changes nothing and the verb can be sent again.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/embeddings/hnsw_index.hpp"
#include "server/engine_fixture.hpp"
#include "storage/fake_backend.hpp"
#include "support/log_capture.hpp"

namespace orvel::server::testing {
namespace {

using Answer = orvel::testing::FakeBackend::Answer;

// An engine on a fake store whose single-record writes a test can script.
class EngineOnFailingStoreTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    engine_->close();
    store_ = std::make_shared<orvel::testing::FakeBackend>();
    StorageBoot boot;
    boot.backend = store_;
    engine_ = std::make_unique<OrvelEngine>(db_path_, "mock", boot);
    engine_->set_reranker(settled_rerank_stage());
    engine_->initialize();
  }

  // Everything that says a node exists: graph, vectors, store.
  void expect_present(const std::string& id, const std::string& where) {
    EXPECT_TRUE(graph().has_node(id)) << where;
    EXPECT_TRUE(engine_->service()->embedding_matrix().has(id)) << where;
    EXPECT_TRUE(store_->node_exists(id)) << where;
  }
  void expect_gone(const std::string& id, const std::string& where) {
    EXPECT_FALSE(graph().has_node(id)) << where;
    EXPECT_FALSE(engine_->service()->embedding_matrix().has(id)) << where;
    EXPECT_FALSE(engine_->service()->ann_index().label_of(id).has_value()) << where;
    EXPECT_FALSE(store_->node_exists(id)) << where;
  }
  core::EpistemicMetadata epistemic_in_graph(const std::string& id) {
    auto held = graph().lock();
    return graph().get_node(id)->epistemic;
  }
  core::EpistemicMetadata epistemic_in_store(const std::string& id) { return store_->load_node(id)->epistemic; }

  std::shared_ptr<orvel::testing::FakeBackend> store_;
};

// ---- forget ------------------------------------------------------------------------------

TEST_F(EngineOnFailingStoreTest, ForgetWhoseStoreDeleteFailsKeepsTheMemoryAndCanBeRetried) {
  struct Case {
    const char* name;
    bool cascade;
    // Answers of the store's deletes; a cascade deletes the derived node
    // first and the node named last.
    std::vector<Answer> deletes;
    bool child_erased_by_the_failure;
  };
  const Case cases[] = {
      {"one node, the delete raises", false, {Answer::raise}, false},
      {"one node, a permanent store error", false, {Answer::permanent}, false},
      {"cascade, the first delete raises", true, {Answer::raise}, false},
      {"cascade, the last delete raises", true, {Answer::pass, Answer::raise}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = " (case " + std::to_string(n++) + ")";
    const std::string root = remember_id("A private memory that must be forgotten" + suffix);
    const std::string child = remember_id("A summary derived from the private memory" + suffix);
    ASSERT_EQ(engine_->connect(child, root, "derives_from")["relation"], "derives_from");
    const std::size_t edges_before = graph().edge_count();
    const std::int64_t stored_edges_before = store_->count_edges();

    store_->script("delete_node", c.deletes);
    Json failed = engine_->forget(root, "", c.cascade);
    ASSERT_EQ(failed["error_type"], "backend_error") << failed.dump();
    EXPECT_NE(failed["error"].get<std::string>().find("the store could not delete node"), std::string::npos)
        << failed.dump();
    expect_present(root, "after the failure");
    if (c.child_erased_by_the_failure) {
      // What the store deleted is erased everywhere; the rest waits.
      expect_gone(child, "after the failure");
    } else {
      expect_present(child, "after the failure");
      EXPECT_EQ(graph().edge_count(), edges_before);
      EXPECT_EQ(store_->count_edges(), stored_edges_before);
      EXPECT_TRUE(engine_->show(root).contains("connections"));
    }

    Json retried = engine_->forget(root, "", c.cascade);
    ASSERT_FALSE(retried.contains("error")) << retried.dump();
    EXPECT_EQ(retried["erased_node_ids"].front(), root);
    expect_gone(root, "after the retry");
    if (c.cascade) expect_gone(child, "after the retry");
  }
}

TEST_F(EngineOnFailingStoreTest, ForgetOfANodeTheStoreNeverHeldErasesIt) {
  const std::string id = remember_id("A memory whose row is already gone from the store.");
  store_->script("delete_node", {Answer::decline});  // "no such row"
  Json r = engine_->forget(id);
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["erased_node_ids"], Json::array({id}));
  EXPECT_EQ(r["storage_deletions"], 0);
  EXPECT_FALSE(graph().has_node(id));
}

// ---- connect and corroboration ---------------------------------------------------------------

TEST_F(EngineOnFailingStoreTest, ConnectReportsWhatTheStoreSaved) {
  struct Case {
    const char* name;
    const char* relation;
    const char* op;  // the failing store write
    std::vector<Answer> answers;
    bool edge_kept;                   // else: an error, nothing stored
    std::vector<int> unsaved_ends;    // 0 the source, 1 the target
  };
  const Case cases[] = {
      {"edge write raises", "semantic", "save_edge", {Answer::raise}, false, {}},
      {"edge write declined", "supports", "save_edge", {Answer::decline}, false, {}},
      {"evidence write raises", "supports", "save_node", {Answer::raise}, true, {1}},
      {"evidence write declined", "supports", "save_node", {Answer::decline}, true, {1}},
      {"contradiction write raises on the source", "contradicts", "save_node", {Answer::raise}, true, {0}},
      {"contradiction write raises on the target", "contradicts", "save_node", {Answer::pass, Answer::raise}, true,
       {1}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = " (case " + std::to_string(n++) + ")";
    const std::string source = remember_id("The report says the bridge is safe" + suffix);
    const std::string target = remember_id("The bridge was inspected last spring" + suffix);
    const std::string ends[] = {source, target};
    const auto source_before = epistemic_in_graph(source);
    const auto target_before = epistemic_in_graph(target);
    const std::size_t edges_before = graph().edge_count();
    const std::int64_t stored_edges_before = store_->count_edges();

    store_->script(c.op, c.answers);
    Json r = engine_->connect(source, target, c.relation);
    if (c.edge_kept) {
      // The edge is stored: the answer says so, with the nodes whose change
      // the store did not take (taken back in memory as well).
      ASSERT_FALSE(r.contains("error")) << r.dump();
      EXPECT_EQ(r["relation"], c.relation);
      EXPECT_EQ(r["persisted"], false) << r.dump();
      std::vector<std::string> unsaved;
      for (int end : c.unsaved_ends) unsaved.push_back(ends[end]);
      EXPECT_EQ(r["unsaved_node_ids"], Json(unsaved)) << r.dump();
    } else {
      ASSERT_EQ(r["error_type"], "backend_error") << r.dump();
      EXPECT_NE(r["error"].get<std::string>().find("for the edge"), std::string::npos) << r.dump();
    }
    // Graph and store agree, edge by edge and node by node.
    EXPECT_EQ(graph().edge_count(), edges_before + (c.edge_kept ? 1 : 0));
    EXPECT_EQ(store_->count_edges(), stored_edges_before + (c.edge_kept ? 1 : 0));
    for (int end : c.unsaved_ends) {
      const auto& before = end == 0 ? source_before : target_before;
      EXPECT_EQ(epistemic_in_graph(ends[end]), before);
      EXPECT_EQ(epistemic_in_store(ends[end]), before);
    }
    EXPECT_EQ(epistemic_in_graph(source), epistemic_in_store(source));
    EXPECT_EQ(epistemic_in_graph(target), epistemic_in_store(target));

    // A caller that sends the connect again after an error ends with one edge.
    if (r.contains("error")) r = engine_->connect(source, target, c.relation);
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(graph().edge_count(), edges_before + 1);
    EXPECT_EQ(store_->count_edges(), stored_edges_before + 1);
  }
  // With a store that saves, connect succeeds and its changes are stored.
  const std::string a = remember_id("A claim that gets support.");
  const std::string b = remember_id("The evidence for the claim.");
  Json ok = engine_->connect(b, a, "supports");
  ASSERT_FALSE(ok.contains("error")) << ok.dump();
  EXPECT_FALSE(ok.contains("persisted")) << ok.dump();
  EXPECT_EQ(epistemic_in_store(a).evidence_node_ids, std::vector<std::string>{b});
}

// ---- retract -------------------------------------------------------------------------------

TEST_F(EngineOnFailingStoreTest, RetractTheStoreRefusesLeavesTheNodeAsItWas) {
  for (Answer answer : {Answer::raise, Answer::decline}) {
    const std::string id = remember_id("The parcel was left with the neighbour (" +
                                       std::to_string(static_cast<int>(answer)) + ").");
    store_->script("save_node", {answer});
    const Json failed = engine_->retract(id);
    ASSERT_EQ(failed["error_type"], "backend_error") << failed.dump();
    EXPECT_EQ(graph().get_node(id)->state, core::NodeState::ACTIVE);
    EXPECT_TRUE(graph().is_retrievable_id(id));
    EXPECT_EQ(store_->load_node(id)->state, core::NodeState::ACTIVE);

    const Json retried = engine_->retract(id);
    ASSERT_FALSE(retried.contains("error")) << retried.dump();
    EXPECT_EQ(retried["previous_state"], "active");
    EXPECT_EQ(store_->load_node(id)->state, core::NodeState::RETRACTED);
    EXPECT_FALSE(graph().is_retrievable_id(id));
  }
}

// Another writer (a background agent) changes the node while the store
// refuses this call's write: the call takes back only what the node still
// holds of its own change, and never undoes the other writer's.
TEST_F(EngineOnFailingStoreTest, ARefusedWriteTakesBackOnlyWhatTheNodeStillHoldsOfTheCall) {
  struct Fields {
    core::NodeState state;
    core::EpistemicMetadata epistemic;
    double accessibility;
  };
  enum class Verb { retract, supports, contradicts, supersede };
  struct Case {
    const char* name;
    Verb verb;
    std::function<void(core::MemoryNode&)> other_writer;
    bool left_as_it_is;  // the other writer changed what the call changed
  };
  const Case cases[] = {
      {"retract, the node expires meanwhile", Verb::retract,
       [](core::MemoryNode& n) { n.state = core::NodeState::DECAYED; }, true},
      {"retract, another field changes meanwhile", Verb::retract, [](core::MemoryNode& n) { n.accessibility = 0.25; },
       false},
      {"supports, the target is corroborated meanwhile", Verb::supports,
       [](core::MemoryNode& n) { n.epistemic.verification_count += 7; }, true},
      {"supports, another field of the target changes meanwhile", Verb::supports,
       [](core::MemoryNode& n) { n.accessibility = 0.25; }, false},
      {"contradicts, the source is corroborated meanwhile", Verb::contradicts,
       [](core::MemoryNode& n) { n.epistemic.verification_count += 7; }, true},
      {"contradicts, another field of the source changes meanwhile", Verb::contradicts,
       [](core::MemoryNode& n) { n.accessibility = 0.25; }, false},
      {"supersede, the predecessor expires meanwhile", Verb::supersede,
       [](core::MemoryNode& n) { n.state = core::NodeState::DECAYED; }, true},
      {"supersede, another field of the predecessor changes meanwhile", Verb::supersede,
       [](core::MemoryNode& n) { n.accessibility = 0.25; }, false},
  };
  const auto fields_of = [&](const std::string& id) {
    auto held = graph().lock();
    const auto node = graph().get_raw_node(id);
    return Fields{node->state, node->epistemic, node->accessibility};
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = " (case " + std::to_string(n++) + ")";
    const std::string source = remember_id("The ferry leaves at noon" + suffix);
    const std::string target = remember_id("The timetable was printed in May" + suffix);
    // The node whose write the store refuses: retract's node, the target of
    // supports, the source of contradicts, supersede's predecessor (the first
    // one written).
    const std::string id = c.verb == Verb::supports ? target : source;
    const Fields before = fields_of(id);
    Fields other{};
    store_->on_next("save_node", [&] {
      NodePtr node = graph().get_node(id);
      {
        auto held = graph().lock();
        c.other_writer(*node);
      }
      graph().update_node(node);
      other = fields_of(id);
    });
    store_->script("save_node", {Answer::raise});
    orvel::testing::LogCapture logs;
    Json r;
    if (c.verb == Verb::retract || c.verb == Verb::supersede) {
      r = c.verb == Verb::retract ? engine_->retract(id) : engine_->supersede(source, target);
      EXPECT_EQ(r["error_type"], "backend_error") << r.dump();
      EXPECT_EQ(store_->load_node(id)->state, before.state);
    } else {
      r = engine_->connect(source, target, c.verb == Verb::supports ? "supports" : "contradicts");
      EXPECT_EQ(r["persisted"], false) << r.dump();
      EXPECT_EQ(r["unsaved_node_ids"], Json::array({id})) << r.dump();
      EXPECT_EQ(epistemic_in_store(id), before.epistemic);
    }

    // What the other writer set stays; the call's own change is taken back
    // only where the other writer did not touch it.
    Fields expected = other;
    if (!c.left_as_it_is) {
      if (c.verb == Verb::retract || c.verb == Verb::supersede)
        expected.state = before.state;
      else
        expected.epistemic = before.epistemic;
    }
    const Fields now = fields_of(id);
    EXPECT_EQ(now.state, expected.state);
    EXPECT_EQ(now.epistemic, expected.epistemic);
    EXPECT_EQ(now.accessibility, expected.accessibility);
    EXPECT_EQ(logs.count(spdlog::level::warn, "was changed by another writer meanwhile; left as it is"),
              c.left_as_it_is ? 1u : 0u)
        << logs.text();
  }
}

// ---- supersede -----------------------------------------------------------------------------

// A supersession the store does not take is answered as an error and taken
// back in memory, the successor's link too, so that the answer, recall and
// a restart agree; sent again, it is linked and stored. The fake store has
// no transactions: a predecessor it took is written back as it was.
TEST_F(EngineOnFailingStoreTest, SupersedeTheStoreRefusesTakesTheLinkBack) {
  struct Case {
    const char* name;
    std::vector<Answer> saves;  // the predecessor's, then the successor's
  };
  const Case cases[] = {
      {"the predecessor's write raises", {Answer::raise}},
      {"the successor's write raises", {Answer::pass, Answer::raise}},
      {"the successor's write is declined", {Answer::pass, Answer::decline}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = " (case " + std::to_string(n++) + ")";
    const std::string older = remember_id("The meeting is on Tuesday" + suffix);
    const std::string newer = remember_id("The meeting moved to Thursday" + suffix);
    store_->script("save_node", c.saves);
    const Json failed = engine_->supersede(older, newer);
    ASSERT_EQ(failed["error_type"], "backend_error") << failed.dump();
    EXPECT_NE(failed["error"].get<std::string>().find("supersede write-through failed for " + older + " -> " + newer),
              std::string::npos)
        << failed.dump();
    EXPECT_FALSE(failed.contains("linked")) << failed.dump();
    for (const Json& shown : {engine_->show(older), engine_->show(newer)}) {
      EXPECT_EQ(shown["state"], "active") << shown.dump();
      EXPECT_EQ(shown["superseded_by"], "") << shown.dump();
      EXPECT_EQ(shown["supersedes"], "") << shown.dump();
      EXPECT_EQ(shown["valid_to"], nullptr) << shown.dump();
    }
    for (const auto& id : {older, newer}) {
      const auto stored = store_->load_node(id);
      EXPECT_EQ(stored->state, core::NodeState::ACTIVE);
      EXPECT_FALSE(stored->superseded_by);
      EXPECT_FALSE(stored->supersedes);
      EXPECT_FALSE(stored->temporal.valid_to);
    }
    const Json retried = engine_->supersede(older, newer);
    ASSERT_EQ(retried["linked"], true) << retried.dump();
    EXPECT_EQ(retried["persisted"], true);
    EXPECT_EQ(store_->load_node(older)->state, core::NodeState::HISTORICAL);
    EXPECT_EQ(store_->load_node(newer)->supersedes, older);
  }
}

// On SQLite both nodes are written in one transaction: a successor the store
// refuses leaves the predecessor's row as it was, and so does a supersede
// after close(). After a restart the supersession never happened.
TEST_F(EngineTest, SupersedeWritesBothNodesInOneTransactionOrNeither) {
  struct Case {
    const char* name;
    std::function<void(const std::string& older)> fail;
  };
  const Case cases[] = {
      {"the successor's row is refused",
       [&](const std::string& older) {
         sqlite()->execute_raw("CREATE TRIGGER refuse_link BEFORE UPDATE ON nodes WHEN NEW.supersedes = '" + older +
                               "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
       }},
      {"the engine is closed", [&](const std::string&) { engine_->close(); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = " (case " + std::to_string(n++) + ")";
    const std::string older = remember_id("The shop sells bread on Sundays" + suffix);
    const std::string newer = remember_id("The shop no longer opens on Sundays" + suffix);
    c.fail(older);
    const Json failed = engine_->supersede(older, newer);
    ASSERT_EQ(failed["error_type"], "backend_error") << failed.dump();
    EXPECT_EQ(engine_->show(older)["state"], "active");
    EXPECT_EQ(engine_->show(newer)["supersedes"], "");
    reopen();
    sqlite()->execute_raw("DROP TRIGGER IF EXISTS refuse_link");
    EXPECT_EQ(engine_->show(older)["state"], "active");
    EXPECT_EQ(engine_->show(older)["superseded_by"], "");
    EXPECT_EQ(engine_->show(newer)["supersedes"], "");
    EXPECT_EQ(engine_->supersede(older, newer)["persisted"], true);
    reopen();
    EXPECT_EQ(engine_->show(older)["state"], "historical");
    EXPECT_EQ(engine_->show(newer)["supersedes"], older);
  }
}

TEST_F(EngineOnFailingStoreTest, CorroborationTheStoreDidNotSaveIsAnErrorAndNotCounted) {
  const std::string text = "The museum is closed on Mondays.";
  const std::string id = remember_id(text);
  const auto before = epistemic_in_graph(id);
  for (Answer answer : {Answer::raise, Answer::decline}) {
    store_->script("save_node", {answer});
    Json r = engine_->remember(text);
    ASSERT_EQ(r["error_type"], "backend_error") << r.dump();
    EXPECT_NE(r["error"].get<std::string>().find("corroboration write-through failed for node " + id),
              std::string::npos)
        << r.dump();
    EXPECT_EQ(epistemic_in_graph(id), before);
    EXPECT_EQ(epistemic_in_store(id), before);
  }
  // Sent again to a store that saves: counted once, in memory and stored.
  Json r = engine_->remember(text);
  ASSERT_EQ(r["node_id"], id) << r.dump();
  EXPECT_EQ(epistemic_in_graph(id).verification_count, before.verification_count + 1);
  EXPECT_EQ(epistemic_in_store(id), epistemic_in_graph(id));
}

// ---- batch remember ------------------------------------------------------------------------

TEST_F(EngineTest, BatchDuplicateOfARefusedNodeFailsWithIt) {
  const std::string kept = remember_id("A memory stored before the batch.");
  sqlite()->execute_raw(
      "CREATE TRIGGER refuse_marked BEFORE INSERT ON nodes WHEN NEW.content LIKE '%[refused]%' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  const std::string refused = "[refused] A memory the store will not keep.";
  Json items = Json::array({"A memory of the batch that is stored.", refused, "A memory stored before the batch.",
                            refused, "  " + refused + "  "});
  Json r = engine_->remember_batch(items);
  ASSERT_FALSE(r.contains("error_type")) << r.dump();
  const Json failed_item = {{"node_id", ""}, {"deduped", false}, {"connections_created", 0},
                            {"error", "node persist failed"}};
  EXPECT_TRUE(r["items"][0]["error"].is_null()) << r.dump();
  EXPECT_EQ(r["items"][1], failed_item);
  EXPECT_EQ(r["items"][2]["node_id"], kept);  // a duplicate of a stored memory stays a duplicate
  EXPECT_EQ(r["items"][2]["deduped"], true);
  EXPECT_EQ(r["items"][3], failed_item);
  EXPECT_EQ(r["items"][4], failed_item);
  EXPECT_EQ(r["stored"], 1);
  EXPECT_EQ(r["deduped"], 1);
  EXPECT_EQ(r["failed"], 3);
  // Nothing holds the refused text: once the store takes it, it is new.
  sqlite()->execute_raw("DROP TRIGGER refuse_marked");
  Json again = engine_->remember(refused);
  ASSERT_FALSE(again.contains("error")) << again.dump();
  EXPECT_TRUE(sqlite()->node_exists(again["node_id"]));
}

}  // namespace
}  // namespace orvel::server::testing
