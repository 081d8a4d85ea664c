// The memory graph publishing on an event bus through the adapter.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/graph_test_support.hpp"
#include "events/bus_test_util.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/flag.hpp"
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

// A sink that says when it is let go, before its bus goes with it.
class ReleaseSignallingSink : public orvel::core::GraphEventSink {
 public:
  ReleaseSignallingSink(std::shared_ptr<EventBus> bus, orvel::base::Flag& released)
      : inner_(std::move(bus)), released_(released) {}
  ~ReleaseSignallingSink() override { released_.set(); }
  void emit(std::string_view event_type, orvel::base::Json data) override { inner_.emit(event_type, std::move(data)); }

 private:
  GraphEventBusSink inner_;
  orvel::base::Flag& released_;
};

// Replacing the graph's bus drops the last owner of the old one, which then
// waits for its handlers; a handler reading the graph must not find the
// graph's lock still held by the replacement.
TEST(GraphEventBusSinkConcurrency, ReplacingTheBusWhileAHandlerReadsTheGraph) {
  MemoryGraph graph;
  orvel::base::Flag entered;
  orvel::base::Flag released;
  std::atomic<std::size_t> nodes_seen{0};
  {
    auto bus = std::make_shared<EventBus>();
    bus->subscribe(EventType::NODE_CREATED, make_handler([&](const Event&) {
                     entered.set();
                     // The graph is read only while the old bus is being let go.
                     released.wait(60.0);
                     nodes_seen.store(graph.node_count());
                   }));
    graph.set_event_bus(std::make_shared<ReleaseSignallingSink>(bus, released));
  }  // the sink holds the bus alone now
  graph.add_node(orvel::testing::make_node("node-1", "a memory a handler reads about"));
  ASSERT_TRUE(entered.wait(60.0));
  auto replacement = std::make_shared<EventBus>();
  graph.set_event_bus(std::make_shared<GraphEventBusSink>(replacement));  // waits for the handler
  EXPECT_TRUE(released.is_set());
  EXPECT_EQ(nodes_seen.load(), 1u);
  // The new bus is the one the graph publishes on.
  graph.add_node(orvel::testing::make_node("node-2", "a memory for the new bus"));
  EXPECT_EQ(replacement->get_stats().events_emitted.load(), 1);
  replacement->close();
}

}  // namespace
