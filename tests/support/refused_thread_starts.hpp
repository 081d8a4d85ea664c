#pragma once
// The system's refusal of thread starts (platform::start_thread), as under a
// process or memory limit, for a scope.
#include <cstddef>
#include <optional>

#include "orvel/platform/threads.hpp"

namespace orvel::testing {

// From the `nth` start on (0: the next one), every start is refused, until
// the scope ends; std::nullopt: none is.
struct RefusedThreadStarts {
  explicit RefusedThreadStarts(std::optional<std::size_t> nth) { platform::fail_thread_starts_from(nth); }
  ~RefusedThreadStarts() { platform::fail_thread_starts_from(std::nullopt); }
  RefusedThreadStarts(const RefusedThreadStarts&) = delete;
  RefusedThreadStarts& operator=(const RefusedThreadStarts&) = delete;
};

}  // namespace orvel::testing
