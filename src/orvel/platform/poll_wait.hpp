#pragma once
// Deadlines for poll(2), shared by the platform's sources (not a public header).
#include <chrono>

namespace orvel::platform::detail {

// Milliseconds until `deadline`, rounded up, at least 0, at most INT_MAX:
// the time-out argument of one poll call.
inline int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

}  // namespace orvel::platform::detail
