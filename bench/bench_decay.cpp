// The decay agent over a graph of 100,000 stub nodes and 1,000,000 edges:
//  - one edge pass (_decay_edges: the snapshot, the per-edge guards, the
//    write-back without events and one aggregated event to a bus that keeps
//    its history) against a bare loop applying the same arithmetic
//    (apply_decay and the rate adaptation) to the same edge records with no
//    graph; counter decay_vs_loop (pass / loop), goal: at most 4;
//    (snapshot_ms: the pass's list of the edges alone);
//  - one node pass (_decay_nodes), in ms;
//  - the process's peak resident set size, in MiB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "xorshift.hpp"
#include "orvel/base/digest.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/events/bus.hpp"
#include "orvel/agents/decay_agent.hpp"

namespace {

using orvel::core::MemoryEdge;
using orvel::core::MemoryGraph;
using orvel::core::MemoryNode;
using orvel::agents::DecayAgent;

constexpr std::size_t kNodes = 100'000;
constexpr std::size_t kEdgesPerNode = 10;

using orvel::bench::next_random;

// Peak resident set size of this process, in MiB.
double peak_rss_mib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

MemoryGraph& big_graph() {
  static const std::unique_ptr<MemoryGraph> graph = [] {
    auto g = std::make_unique<MemoryGraph>();
    static const char* kClasses[] = {"fact", "assumption", "assumption", "speculation"};
    std::vector<std::string> ids;
    ids.reserve(kNodes);
    for (std::size_t i = 0; i < kNodes; ++i) {
      ids.push_back(orvel::base::uuid4());
      orvel::core::StubRow row;  // views into `ids`
      row.id = ids.back();
      row.content = "[ENCRYPTED]";
      row.state = i % 10 == 0 ? "historical" : "active";
      row.epistemic_classification = kClasses[i % 4];
      g->add_node(MemoryNode::from_stub(row), false, false);
    }
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < kNodes; ++i)
      for (std::size_t k = 0; k < kEdgesPerNode; ++k) {
        orvel::core::EdgeFields f;
        f.source_node = ids[i];
        f.target_node = ids[next_random(seed) % kNodes];
        orvel::core::WeightFields w;
        w.current = static_cast<double>(next_random(seed) % 1000 + 1) / 1000.0;
        f.weight = orvel::core::WeightMetadata(w);
        g->add_edge(std::make_shared<MemoryEdge>(std::move(f)), false);
      }
    return g;
  }();
  return *graph;
}

std::shared_ptr<DecayAgent> bench_agent(MemoryGraph& graph) {
  auto bus = std::make_shared<orvel::events::EventBus>(orvel::events::EventBusOptions{.enable_history = true});
  return orvel::agents::make_agent<DecayAgent>(graph, bus);
}

void BM_EdgePassVsBareLoop(benchmark::State& state) {
  MemoryGraph& graph = big_graph();
  auto agent = bench_agent(graph);
  const std::vector<MemoryGraph::EdgePtr> records = graph.all_edges();
  using Clock = std::chrono::steady_clock;
  const auto seconds_since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  // Rounds interleave the two, and each keeps its fastest round: the machine
  // may be shared, and both walk the same million records through memory.
  constexpr int kRounds = 5;
  double pass_s = 1e9, loop_s = 1e9, snapshot_s = 1e9;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      auto t = Clock::now();
      agent->_decay_edges();
      pass_s = std::min(pass_s, seconds_since(t));

      t = Clock::now();
      const orvel::base::Timestamp now = orvel::base::system_clock().now();
      double sink = 0.0;
      for (const auto& edge : records) {
        sink += edge->apply_decay();
        edge->dynamics.adapt_decay_rate(agent->cycle_count(), now);
      }
      benchmark::DoNotOptimize(sink);
      loop_s = std::min(loop_s, seconds_since(t));

      t = Clock::now();
      benchmark::DoNotOptimize(graph.edge_refs());
      snapshot_s = std::min(snapshot_s, seconds_since(t));
    }
  }
  state.counters["edge_pass_ms"] = pass_s * 1e3;
  state.counters["bare_loop_ms"] = loop_s * 1e3;
  state.counters["snapshot_ms"] = snapshot_s * 1e3;
  state.counters["decay_vs_loop"] = pass_s / loop_s;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_EdgePassVsBareLoop)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_NodePass(benchmark::State& state) {
  MemoryGraph& graph = big_graph();
  auto agent = bench_agent(graph);
  for (auto _ : state) agent->_decay_nodes();
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_NodePass)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
