#pragma once
// Deadlines for poll(2), shared by the platform's sources (not a public header).
#include <poll.h>

#include <chrono>

namespace orvel::platform {
class StopEvent;
}

namespace orvel::platform::detail {

// Milliseconds until `deadline`, rounded up, at least 0, at most INT_MAX:
// the time-out argument of one poll call.
inline int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// poll(2) over `fds` (none to two) that also ends on the process's
// interrupt flag (signals.hpp), and on `stop` when one is given: their wake
// descriptors are polled beside them. Returns how many of `fds` are ready, 0
// once the deadline has passed; throws Interrupted (console.hpp) when the
// flag or the stop is up, before or during the wait. A deadline of
// time_point::max() waits for as long as it takes.
int poll_or_interrupt(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline,
                      const StopEvent* stop = nullptr);

}  // namespace orvel::platform::detail
