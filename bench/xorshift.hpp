#pragma once
// The benchmarks' cheap, repeatable random numbers (xorshift64).
#include <cstdint>

namespace orvel::bench {

inline std::uint64_t next_random(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

}  // namespace orvel::bench
