#pragma once
// How the memory graph announces its changes.
//
// The graph sits below the event bus, so it publishes through this sink: the
// events package adapts its bus to it (looking the kind up by member name and
// building the event with the source "memory_graph"). While no sink is
// attached the graph builds no event data at all.
#include <string_view>

#include "orvel/base/json.hpp"

namespace orvel::core {

// The source every graph event carries.
inline constexpr std::string_view GRAPH_EVENT_SOURCE = "memory_graph";

// The event kinds the graph emits, by EventType member name.
namespace graph_event {
inline constexpr std::string_view NODE_CREATED = "NODE_CREATED";
inline constexpr std::string_view NODE_UPDATED = "NODE_UPDATED";
inline constexpr std::string_view NODE_REMOVED = "NODE_REMOVED";
inline constexpr std::string_view NODE_STATE_CHANGED = "NODE_STATE_CHANGED";
inline constexpr std::string_view CLASSIFICATION_CHANGED = "CLASSIFICATION_CHANGED";
inline constexpr std::string_view EDGE_CREATED = "EDGE_CREATED";
inline constexpr std::string_view EDGE_UPDATED = "EDGE_UPDATED";
inline constexpr std::string_view EDGE_REMOVED = "EDGE_REMOVED";
inline constexpr std::string_view EDGE_STRENGTHENED = "EDGE_STRENGTHENED";
inline constexpr std::string_view EDGE_DECAYED = "EDGE_DECAYED";
inline constexpr std::string_view CONTRADICTION_DETECTED = "CONTRADICTION_DETECTED";
inline constexpr std::string_view CONTRADICTION_RESOLVED = "CONTRADICTION_RESOLVED";
}  // namespace graph_event

class GraphEventSink {
 public:
  virtual ~GraphEventSink() = default;
  // Publishes one event of the kind named `event_type` (an EventType member
  // name) carrying `data`, with the source GRAPH_EVENT_SOURCE. Must return
  // without waiting for handlers: the graph calls it under its lock. May throw
  // (an unknown kind, a closed bus): the graph logs that at debug level and
  // carries on, so a faulty bus never fails a graph write.
  virtual void emit(std::string_view event_type, base::Json data) = 0;
};

}  // namespace orvel::core
