#pragma once
// The process's resident and peak resident size (Linux), and a reset of that peak to the
// current size, so that a benchmark's set-up is not counted.
#include <fstream>
#include <string>

namespace orvel::bench {

inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A size line of /proc/self/status ("VmHWM:", "VmRSS:") in MiB.
inline double status_mb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0.0;
}

inline double peak_rss_mb() { return status_mb("VmHWM:"); }
inline double rss_mb() { return status_mb("VmRSS:"); }

}  // namespace orvel::bench
