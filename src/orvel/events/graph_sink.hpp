#pragma once
// Publishes the memory graph's events on an event bus. A host attaches one to
// its graph: graph.set_event_bus(std::make_shared<GraphEventBusSink>(bus)).
#include <memory>
#include <string_view>

#include "orvel/core/graph_events.hpp"
#include "orvel/events/bus.hpp"

namespace orvel::events {

class GraphEventBusSink final : public core::GraphEventSink {
 public:
  // Throws base::ValueError for a null bus.
  explicit GraphEventBusSink(std::shared_ptr<EventBus> bus);

  // Looks the kind up by its exact name (base::KeyError when there is none)
  // and emits the event with the source "memory_graph"; waits for no handler.
  // A closed bus throws EventBusClosed.
  void emit(std::string_view event_type, base::Json data) override;

  const std::shared_ptr<EventBus>& bus() const { return bus_; }

 private:
  std::shared_ptr<EventBus> bus_;
};

}  // namespace orvel::events
