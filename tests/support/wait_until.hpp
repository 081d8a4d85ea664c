#pragma once
// Waits on a condition another thread makes true, with a deadline generous
// enough for a loaded two-core machine: the deadline only bounds a failure.
#include <chrono>
#include <functional>
#include <thread>

namespace orvel::testing {

// Polls `done` until it holds (true) or `limit` passes (false).
inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace orvel::testing
