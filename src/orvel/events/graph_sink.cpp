/*
 * Turns a named graph event into a bus event; an unknown name throws before anything is published,
 * and the constructor's null check lets emit use the bus unchecked.
 */
#include "orvel/events/graph_sink.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvel::events {

GraphEventBusSink::GraphEventBusSink(std::shared_ptr<EventBus> bus) : bus_(std::move(bus)) {
  if (!bus_) throw base::ValueError("GraphEventBusSink needs a bus");
}

void GraphEventBusSink::emit(std::string_view event_type, base::Json data) {
  bus_->emit(create_event(event_type_from_name(event_type), std::move(data), std::string(core::GRAPH_EVENT_SOURCE)));
}

}  // namespace orvel::events
