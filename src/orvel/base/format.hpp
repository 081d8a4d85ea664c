#pragma once
// %-style messages as the Python code formats them. fmt::sprintf does the work;
// floats meant to print as Python's str(float) must be passed through float_repr.
#include <fmt/printf.h>
#include <string>

namespace orvel::base {

template <typename... Args>
std::string pct(const char* format, const Args&... args) {
  return fmt::sprintf(format, args...);
}

}  // namespace orvel::base
