#pragma once
// Helpers shared by the event bus tests.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvel/events/bus.hpp"
#include "support/wait_until.hpp"

namespace orvel::testing {

// A handler that counts its calls.
inline orvel::events::HandlerPtr counting_handler(std::atomic<int>& calls, std::string label = "count") {
  return orvel::events::make_handler([&calls](const orvel::events::Event&) { calls.fetch_add(1); },
                                     std::move(label));
}

inline orvel::events::Event event_of(orvel::events::EventType type, int n = 0) {
  return orvel::events::create_event(type, orvel::base::Json{{"n", n}}, "test");
}

// Waits (yielding) until `done` holds; false after `seconds`.
inline bool eventually(const std::function<bool()>& done, double seconds = 10.0) {
  return wait_until(done, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds)),
                    std::chrono::microseconds(200));
}

}  // namespace orvel::testing
