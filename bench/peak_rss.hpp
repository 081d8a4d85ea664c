#pragma once
// The process's peak resident size (Linux), and a reset of that peak to the
// current size, so that a benchmark's set-up is not counted.
#include <fstream>
#include <string>

namespace orvel::bench {

inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline double peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

}  // namespace orvel::bench
