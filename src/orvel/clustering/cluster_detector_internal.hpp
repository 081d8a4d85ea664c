#pragma once
// Shared by the cluster detector's source files.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel/clustering/cluster_detector.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/ordered_map.hpp"
#include "orvel/core/graph.hpp"

namespace orvel::clustering {

// The module's logger, "orvel.agents.cluster_detector".
const base::Logger& cluster_detector_logger();

// Holds the graph's lock and one copy of its id graph for a run or a step
// called alone; a nested scope uses the outer one's.
class ClusterDetector::RunScope {
 public:
  explicit RunScope(ClusterDetector& detector) : detector_(detector), held_(detector.graph_.lock()) {
    if (!detector_.run_graph_) {
      detector_.run_graph_.emplace(IdGraph::of(detector_.graph_));
      owner_ = true;
    }
  }
  ~RunScope() {
    if (owner_) detector_.run_graph_.reset();
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  ClusterDetector& detector_;
  core::MemoryGraph::Lock held_;
  bool owner_ = false;
};

using Counts = base::OrderedMap<std::string, std::int64_t>;

// The counted keys, highest count first; equal counts in order of first count.
inline std::vector<std::pair<std::string, std::int64_t>> most_common(const Counts& counts) {
  auto items = counts.items();
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return items;
}

// The key with the highest count (the first counted among equals), if any.
inline std::optional<std::string> top_counted(const Counts& counts) {
  std::optional<std::string> best;
  std::int64_t best_count = 0;
  counts.for_each([&](const std::string& key, std::int64_t count) {
    if (!best || count > best_count) {
      best = key;
      best_count = count;
    }
  });
  return best;
}

}  // namespace orvel::clustering
