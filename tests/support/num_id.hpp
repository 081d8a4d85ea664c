#pragma once
// "<prefix><n>" for numbered test ids. Built in two steps: a literal plus
// to_string trips a false -Wrestrict in GCC 12.
#include <string>

namespace orvel::testing {

inline std::string num_id(const char* prefix, long long n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

}  // namespace orvel::testing
