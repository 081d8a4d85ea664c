// The temporal homeostasis engine over a graph of 100,000 stub nodes and
// 1,000,000 edges:
//  - update_medium (a sample of 500 edge weights read under the graph lock)
//    against one copy of the whole edge list (all_edges); counter
//    medium_vs_all_edges, goal: at most 0.05;
//  - update_slow (a walk over every node and the two counts), in ms;
//  - the two reads the retriever makes on every recall, in ns.
#include <benchmark/benchmark.h>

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
#include "orvel/agents/temporal_homeostasis.hpp"

namespace {

using orvel::core::MemoryEdge;
using orvel::core::MemoryGraph;
using orvel::core::MemoryNode;
using orvel::agents::MSTHEngine;

constexpr std::size_t kNodes = 100'000;
constexpr std::size_t kEdgesPerNode = 10;

using orvel::bench::next_random;

// Built on the first call and kept in a static, so the three benchmarks share one graph and the
// library can re-enter a benchmark function without paying for the build again. Each caller
// fetches it before its timed loop, which keeps the build out of the measured time.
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
      row.state = "active";
      // The repeated "assumption" entry weights the mix: of 100,000 nodes, 25,000 are facts,
      // 50,000 assumptions and 25,000 speculations.
      row.epistemic_classification = kClasses[i % 4];
      g->add_node(MemoryNode::from_stub(row), false, false);
    }
    // A fixed seed repeats the same target indexes and weights on every run, though the uuids
    // themselves differ.
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < kNodes; ++i)
      for (std::size_t k = 0; k < kEdgesPerNode; ++k) {
        orvel::core::EdgeFields f;
        f.source_node = ids[i];
        f.target_node = ids[next_random(seed) % kNodes];
        orvel::core::WeightFields w;
        // Weights fall on a grid from 0.000 to 0.999; a draw of 1234567 leaves 567 and gives
        // 0.567.
        w.current = static_cast<double>(next_random(seed) % 1000) / 1000.0;
        f.weight = orvel::core::WeightMetadata(w);
        g->add_edge(std::make_shared<MemoryEdge>(std::move(f)), false);
      }
    return g;
  }();
  return *graph;
}

void BM_UpdateMediumVsAllEdges(benchmark::State& state) {
  MemoryGraph& graph = big_graph();
  MSTHEngine engine(graph, nullptr, orvel::base::system_clock(), 1);
  constexpr int kRounds = 20;
  double medium_s = 0, copy_s = 0;
  for (auto _ : state) {
    // The library's own time covers both loops together, so these three clock readings are what
    // separates one from the other.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(engine.update_medium());
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(graph.all_edges());
    const auto t2 = std::chrono::steady_clock::now();
    // Mean seconds per call: 20 rounds in 0.002 s give 0.0001 s, shown as 100 in the microsecond
    // counter.
    medium_s = std::chrono::duration<double>(t1 - t0).count() / kRounds;
    copy_s = std::chrono::duration<double>(t2 - t1).count() / kRounds;
  }
  state.counters["update_medium_us"] = medium_s * 1e6;
  state.counters["all_edges_us"] = copy_s * 1e6;
  state.counters["medium_vs_all_edges"] = medium_s / copy_s;
}
// One iteration is enough because it already averages 20 rounds of each call; with more, the
// counters would keep only the last iteration's figures.
BENCHMARK(BM_UpdateMediumVsAllEdges)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_UpdateSlow(benchmark::State& state) {
  MemoryGraph& graph = big_graph();
  MSTHEngine engine(graph, nullptr, orvel::base::system_clock(), 1);
  // One engine serves all five iterations, so its construction is not timed.
  for (auto _ : state) benchmark::DoNotOptimize(engine.update_slow());
}
BENCHMARK(BM_UpdateSlow)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RetrieverReads(benchmark::State& state) {
  MemoryGraph& graph = big_graph();
  MSTHEngine engine(graph, nullptr, orvel::base::system_clock(), 1);
  orvel::agents::DomainActivationCounts counts;
  for (const char* d : {"a", "b", "c"}) counts.insert_or_assign(d, 0);
  // All activity sits in one of four domains, a strongly uneven spread: the plain Gini coefficient
  // of 0, 0, 0, 10 is 0.75.
  counts.insert_or_assign("d", 10);
  // The updates run before the timed loop, so only the reads are measured.
  for (int i = 0; i < 3; ++i) engine.update_fast(counts);
  // Each iteration makes both reads, so the reported time is for the pair.
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.fast_correction_magnitude());
    benchmark::DoNotOptimize(engine.fast_raw_gini());
  }
}
BENCHMARK(BM_RetrieverReads)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
