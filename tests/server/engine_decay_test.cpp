// The decay agent beside an engine: a host points the agent's eraser at the
// engine's forget, so a hard-expired memory goes the way a forgotten one does.
#include <memory>
#include <stdexcept>
#include <string>

#include "orvel/core/memory_node.hpp"
#include "orvel/events/bus.hpp"
#include "orvel/agents/decay_agent.hpp"
#include "server/engine_fixture.hpp"

namespace orvel::server::testing {
namespace {

TEST_F(EngineTest, AHardExpiryThroughTheEnginesForgetIsFinalEverywhere) {
  const std::string id = remember_id("A reminder that expires and must leave no trace.");
  const std::string other = remember_id("A neighbour that stays in memory.");
  engine_->connect(id, other);
  {
    auto held = graph().lock();
    auto node = graph().get_node(id);
    node->set_expiration(base::system_clock().now().plus_seconds(-60), core::ExpirationPolicy::HARD_DELETE);
    graph().update_node(node);
  }
  ASSERT_TRUE(engine_->service()->embedding_matrix().has(id));
  {
    auto bus = std::make_shared<events::EventBus>(events::EventBusOptions{.enable_history = true});
    auto agent = agents::make_agent<agents::DecayAgent>(graph(), bus);
    std::vector<std::string> asked;
    // Wired as the README shows it: no reclaim per node, one per pass.
    agent->set_eraser(
        [&](const std::string& node_id) {
          asked.push_back(node_id);
          const Json r = engine_->forget(node_id, "expired", /*cascade=*/false, /*reclaim=*/false);
          if (r.contains("error")) throw std::runtime_error(r["error"].get<std::string>());
          for (const auto& erased : r["erased_node_ids"])
            if (erased == node_id) return true;
          return false;
        },
        [&] { engine_->reclaim_space(); });
    agent->process();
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
  reopen();
  EXPECT_FALSE(graph().has_node(id));
  EXPECT_FALSE(engine_->service()->embedding_matrix().has(id));
}

}  // namespace
}  // namespace orvel::server::testing
