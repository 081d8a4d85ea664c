// The memory graph publishing on an event bus through the adapter.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <mutex>
#include <vector>

#include "core/graph_test_support.hpp"
#include "events/bus_test_util.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/events/graph_sink.hpp"

namespace {

using orvel::core::MemoryGraph;
using orvel::events::Event;
using orvel::events::EventBus;
using orvel::events::EventType;
using orvel::events::GraphEventBusSink;
using orvel::events::make_handler;

TEST(GraphEventBusSink, NodeCreatedFromARealGraph) {
  auto bus = std::make_shared<EventBus>();
  std::mutex mu;
  std::vector<Event> seen;
  std::latch delivered(1);
  bus->subscribe_category("graph", make_handler([&](const Event& e) {
                            std::lock_guard lock(mu);
                            seen.push_back(e);
                            delivered.count_down();
                          }));
  MemoryGraph graph;
  graph.set_event_bus(std::make_shared<GraphEventBusSink>(bus));
  graph.add_node(orvel::testing::make_node("node-1", "a memory worth announcing"));
  delivered.wait();

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  const Event& e = seen[0];
  EXPECT_EQ(e.type(), EventType::NODE_CREATED);
  EXPECT_EQ(e.source(), "memory_graph");
  EXPECT_EQ(e.data()["node_id"], "node-1");
  EXPECT_EQ(e.data()["content"], "a memory worth announcing");
  EXPECT_EQ(bus->get_stats().events_emitted.load(), 1);
}

TEST(GraphEventBusSink, UnknownKindAndClosedBus) {
  auto bus = std::make_shared<EventBus>();
  GraphEventBusSink sink(bus);
  EXPECT_THROW(sink.emit("node_created", orvel::base::Json::object()), orvel::base::KeyError);
  EXPECT_THROW(GraphEventBusSink(nullptr), orvel::base::ValueError);

  bus->close();
  EXPECT_THROW(sink.emit("NODE_CREATED", orvel::base::Json::object()), orvel::events::EventBusClosed);
  // The graph carries on when its bus is closed: the write stands, the event is lost.
  MemoryGraph graph(std::make_shared<GraphEventBusSink>(bus));
  EXPECT_TRUE(graph.add_node(orvel::testing::make_node("n", "written although the bus is closed")));
  EXPECT_NE(graph.get_node("n"), nullptr);
}

}  // namespace
