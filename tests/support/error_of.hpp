#pragma once
// What a call throws, as a test compares it.
#include <exception>
#include <functional>
#include <string>

namespace orvel::testing {

// The message of what `run` throws, or "accepted" when it throws nothing.
inline std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& exc) {
    return exc.what();
  }
  return "accepted";
}

}  // namespace orvel::testing
