// record_co_access on the recall path: one call per recall over the ids of
// its results (20, 100 and 500 ids; 500 ids are 124,750 pairs), against the
// same pairs strengthened one strengthen_connection call at a time (the
// baseline, run in the same process). Time per call; the graph holds 20,000
// nodes with about five edges each, and the result ids are drawn from one
// neighbourhood so that a share of the pairs are joined.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"

namespace {

using orvel::core::EdgeFields;
using orvel::core::MemoryEdge;
using orvel::core::MemoryGraph;
using orvel::core::MemoryNode;

constexpr int kNodes = 20000;
constexpr int kEdgesPerNode = 5;

struct Fixture {
  MemoryGraph graph;
  std::vector<std::string> ids;
  Fixture() {
    std::mt19937 rng(7);
    for (int i = 0; i < kNodes; ++i) {
      auto node = MemoryNode::create("benchmark memory number " + std::to_string(i));
      node->id = "node-" + std::to_string(i);
      node->state = orvel::core::NodeState::ACTIVE;
      graph.add_node(node, /*skip_dedup=*/true, /*emit_created=*/false);
      ids.push_back(node->id);
    }
    std::uniform_int_distribution<int> near(-50, 50);
    for (int i = 0; i < kNodes; ++i)
      for (int k = 0; k < kEdgesPerNode; ++k) {
        const int j = (i + near(rng) + kNodes) % kNodes;
        if (j == i) continue;
        EdgeFields f;
        f.source_node = ids[static_cast<std::size_t>(i)];
        f.target_node = ids[static_cast<std::size_t>(j)];
        graph.add_edge(std::make_shared<MemoryEdge>(std::move(f)), false);
      }
    graph.clear_pending_changes();
  }
  // n ids around one start node (breadth first), then random ones.
  std::vector<std::string> recall_ids(std::size_t n) const {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    std::deque<std::string> queue{ids[kNodes / 2]};
    seen.insert(queue.front());
    while (!queue.empty() && out.size() < n * 3 / 4) {
      std::string id = queue.front();
      queue.pop_front();
      out.push_back(id);
      for (const std::string& nb : graph.graph_neighbors(id))
        if (seen.insert(nb).second) queue.push_back(nb);
    }
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> any(0, kNodes - 1);
    while (out.size() < n) {
      const std::string& id = ids[static_cast<std::size_t>(any(rng))];
      if (seen.insert(id).second) out.push_back(id);
    }
    return out;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RecordCoAccess(benchmark::State& state) {
  Fixture& f = fixture();
  const auto recall = f.recall_ids(static_cast<std::size_t>(state.range(0)));
  std::int64_t joined = 0;
  for (auto _ : state) {
    joined = f.graph.record_co_access(recall, 1e-9);
    benchmark::DoNotOptimize(joined);
  }
  state.counters["pairs"] = static_cast<double>(recall.size() * (recall.size() - 1) / 2);
  state.counters["joined"] = static_cast<double>(joined);
}
BENCHMARK(BM_RecordCoAccess)->Arg(20)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

// Baseline: one strengthen_connection per pair.
void BM_PairwiseStrengthen(benchmark::State& state) {
  Fixture& f = fixture();
  const auto recall = f.recall_ids(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::int64_t joined = 0;
    for (std::size_t i = 0; i < recall.size(); ++i)
      for (std::size_t j = i + 1; j < recall.size(); ++j)
        joined += f.graph.strengthen_connection(recall[i], recall[j], 1e-9) ? 1 : 0;
    benchmark::DoNotOptimize(joined);
  }
}
BENCHMARK(BM_PairwiseStrengthen)->Arg(20)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
