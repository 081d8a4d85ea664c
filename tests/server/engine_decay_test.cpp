// The decay agent beside an engine: a host points the agent's eraser at the
// engine's forget, so a hard-expired memory goes the way a forgotten one does.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/core/memory_node.hpp"
#include "orvel/events/bus.hpp"
#include "orvel/agents/decay_agent.hpp"
#include "server/engine_fixture.hpp"

namespace orvel::server::testing {
namespace {

// Follows one hard expiry from the agent's pass through the engine's forget, then looks for the
// memory in the graph, the vectors, the index, the store, the file on disk and search, and again
// after a reopen. The connected neighbour must survive.
TEST_F(EngineTest, AHardExpiryThroughTheEnginesForgetIsFinalEverywhere) {
  const std::string id = remember_id("A reminder that expires and must leave no trace.");
  const std::string other = remember_id("A neighbour that stays in memory.");
  engine_->connect(id, other);
  {
    // The expiry lies 60 seconds in the past, so the memory is already due when the pass runs. The
    // scope releases the graph lock before the agent starts.
    auto held = graph().lock();
    auto node = graph().get_node(id);
    node->set_expiration(base::system_clock().now().plus_seconds(-60), core::ExpirationPolicy::HARD_DELETE);
    graph().update_node(node);
  }
  // Shows that the vector exists beforehand; otherwise its absence after the pass would prove
  // nothing.
  ASSERT_TRUE(engine_->service()->embedding_matrix().has(id));
  {
    auto bus = std::make_shared<events::EventBus>(events::EventBusOptions{.enable_history = true});
    auto agent = agents::make_agent<agents::DecayAgent>(graph(), bus);
    std::vector<std::string> asked;
    // Wired as the README shows it: no reclaim per node, one per pass.
    agent->set_eraser(
        [&](const std::string& node_id) {
          asked.push_back(node_id);
          // forget reports failure inside its JSON answer, so the eraser turns an "error" entry
          // into an exception. It returns true only when the id is among the erased ones; an
          // answer without it gives false.
          const Json r = engine_->forget(node_id, "expired", /*cascade=*/false, /*reclaim=*/false);
          if (r.contains("error")) throw std::runtime_error(r["error"].get<std::string>());
          for (const auto& erased : r["erased_node_ids"])
            if (erased == node_id) return true;
          return false;
        },
        [&] { engine_->reclaim_space(); });
    agent->process();
    // Exactly one request: the neighbour, though linked to the expired memory, is never handed to
    // the eraser.
    EXPECT_EQ(asked, std::vector<std::string>{id});
    EXPECT_EQ(agent->counter(agents::DecayCounter::nodes_hard_deleted), 1);
    const auto expired = bus->get_history(events::EventType::NODE_EXPIRED, 10);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0]->data()["hard_deleted"], true);
    bus->close();
  }
  EXPECT_FALSE(graph().has_node(id));
  EXPECT_TRUE(graph().has_node(other));
  EXPECT_FALSE(engine_->service()->embedding_matrix().has(id));
  EXPECT_FALSE(engine_->service()->ann_index().label_of(id).has_value());
  EXPECT_FALSE(sqlite()->node_exists(id));
  // The pass reclaimed the store's space once: the text is gone from disk.
  EXPECT_EQ(occurrences_on_disk(db_path_, "A reminder that expires and must leave no trace."), 0);
  bool tombstoned = false;
  for (const auto& t : sqlite()->load_tombstones()) tombstoned |= t["id"] == id;
  EXPECT_TRUE(tombstoned);
  EXPECT_EQ(engine_->search("reminder that expires")["total_matches"], 0);
  // After reopening, the memory must still be missing, so the removal did not merely happen in the
  // running engine.
  reopen();
  EXPECT_FALSE(graph().has_node(id));
  EXPECT_FALSE(engine_->service()->embedding_matrix().has(id));
}

// An SQLite store that counts its whole-store reclaims (VACUUM).
class VacuumCountingStore : public storage::SQLiteBackend {
 public:
  using SQLiteBackend::SQLiteBackend;
  // Counts before delegating, so a vacuum that throws is counted too.
  storage::VacuumOutcome vacuum_files() override {
    ++vacuums;
    return SQLiteBackend::vacuum_files();
  }
  std::atomic<int> vacuums{0};
};

// Expires 50 memories in one pass and counts reclaims at two levels: calls of the agent's second
// callback, and vacuums that reach the store.
TEST_F(EngineTest, ManyExpiriesInOnePassReclaimTheWholeStoreOnce) {
  // The fixture's engine is closed before the same database file is opened again through the
  // counting store. The new engine gets that store as its backend, while the test keeps a shared
  // pointer for reading the counter.
  engine_->close();
  auto store = storage::SQLiteBackend::open<VacuumCountingStore>(db_path_);
  StorageBoot boot;
  boot.backend = store;
  engine_ = std::make_unique<OrvelEngine>(db_path_, "mock", boot);
  engine_->set_reranker(settled_rerank_stage());
  engine_->initialize();

  constexpr int kExpiring = 50;
  // The numbers run from 1000 to 1049, so every text is distinct and each search of the disk looks
  // for one memory's own words.
  const auto text_of = [](int i) { return "EXPIRY-MARKER-" + std::to_string(1000 + i) + " a note that runs out"; };
  std::vector<std::string> expiring;
  for (int i = 0; i < kExpiring; ++i) expiring.push_back(remember_id(text_of(i)));
  const std::string kept = remember_id("A memory without an expiry that stays.");
  for (const auto& id : expiring) {
    auto node = graph().get_node(id);
    {
      auto held = graph().lock();
      node->set_expiration(base::system_clock().now().plus_seconds(-60), core::ExpirationPolicy::HARD_DELETE);
    }
    graph().update_node(node);
  }
  store->checkpoint_truncate();
  // Guards the zero counts at the end: they mean something only if the probe can find the text
  // while it is still stored.
  ASSERT_GT(occurrences_on_disk(db_path_, text_of(0)), 0) << "the probe must see the text in the store file";

  auto bus = std::make_shared<events::EventBus>(events::EventBusOptions{.enable_history = true});
  auto agent = agents::make_agent<agents::DecayAgent>(graph(), bus);
  int reclaims = 0;
  agent->set_eraser(
      [&](const std::string& node_id) {
        const Json r = engine_->forget(node_id, "expired", /*cascade=*/false, /*reclaim=*/false);
        if (r.contains("error")) throw std::runtime_error(r["error"].get<std::string>());
        for (const auto& erased : r["erased_node_ids"])
          if (erased == node_id) return true;
        return false;
      },
      [&] {
        ++reclaims;
        engine_->reclaim_space();
      });
  // Taken just before the pass, so vacuums run during opening or setup are left out of the
  // difference.
  const int vacuums_before = store->vacuums;
  agent->process();
  bus->close();

  EXPECT_EQ(agent->counter(agents::DecayCounter::nodes_hard_deleted), kExpiring);
  EXPECT_EQ(reclaims, 1);
  // Checked apart from the callback count, since a forget that vacuumed by itself would raise this
  // number but not the other.
  EXPECT_EQ(store->vacuums - vacuums_before, 1) << "one whole-store reclaim for the pass, none per memory";
  // Each expired memory is checked twice, because a deleted row can leave its bytes in the file
  // until the space is reclaimed.
  for (int i = 0; i < kExpiring; ++i) {
    EXPECT_FALSE(store->node_exists(expiring[static_cast<std::size_t>(i)]));
    EXPECT_EQ(occurrences_on_disk(db_path_, text_of(i)), 0) << text_of(i);
  }
  EXPECT_TRUE(store->node_exists(kept));
  EXPECT_TRUE(graph().has_node(kept));
}

}  // namespace
}  // namespace orvel::server::testing
