#pragma once
// Test ids: "<prefix><n>" for numbered ones, and the UUID check. Built in two steps: a literal plus
// to_string trips a false -Wrestrict in GCC 12.
#include <string>

namespace orvel::testing {

// A lower-case version 4 UUID in its 36-character text form.
inline bool is_uuid4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return s[14] == '4';
}

inline std::string num_id(const char* prefix, long long n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

}  // namespace orvel::testing
