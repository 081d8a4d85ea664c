#pragma once
// Short varied memory texts for the engine and RPC benchmarks: memory i is
// "Memory <i> about" and six words from a small list.
#include <cstddef>
#include <string>

namespace orvel::bench {

inline std::string memory_text(std::size_t i) {
  static const char* words[] = {"river", "mountain", "project", "meeting", "garden", "invoice", "travel",
                                "recipe", "library", "concert", "doctor", "holiday", "budget", "school"};
  std::string s = "Memory " + std::to_string(i) + " about";
  for (int k = 0; k < 6; ++k) s += std::string(" ") + words[(i * 7 + k * 3) % 14];
  return s;
}

}  // namespace orvel::bench
