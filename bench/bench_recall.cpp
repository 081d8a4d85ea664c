// Recall latency: GossipRetriever::retrieve on a synthetic memory graph
// (degree 5-20, 384-dimension mock embeddings), per-edge and kernel
// spreading, with and without coverage fusion.
//
// Args: {nodes, max_results, kernel (0/1), fusion (0/1)}.
// BM_RetrieveImported: the same recall on an imported store, whose nodes
// carry their vectors while the service's matrix holds no row yet, so seeds
// and the global ranking are scored candidate by candidate.
// Counters: p50_ms, p99_ms (per recall), side_effect_share (share of the
// p50 spent in the recall's graph side effects: strengthening, boosts and
// access records, measured against the same recall with them off).
// Goal: p50 <= 5 ms at 100,000 nodes with max_results 20. Every size here
// is below the text search's index threshold, so seeds and the global
// ranking come from exact scans of the matrix.
// Default sizes: 10,000 nodes; --large (or ORVEL_BENCH_LARGE=1) adds 100,000.
#include "bench_main.hpp"
#include "synthetic_graph.hpp"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/retrieval/retriever.hpp"
#include "orvel/retrieval/sparse_kernel.hpp"

namespace {

using namespace orvel;

struct World {
  std::shared_ptr<embeddings::EmbeddingService> service;
  std::unique_ptr<core::MemoryGraph> graph;
  std::shared_ptr<const retrieval::SpreadKernel> kernel;
  std::vector<std::string> queries;
};

World& world(std::size_t n, bool imported = false) {
  static std::map<std::pair<std::size_t, bool>, std::unique_ptr<World>> worlds;
  auto& w = worlds[{n, imported}];
  if (w) return *w;
  w = std::make_unique<World>();
  w->service = embeddings::create_embedding_service("mock");
  w->graph = std::make_unique<core::MemoryGraph>();
  // An imported store's nodes are embedded by another service: the recall's
  // own matrix stays empty.
  auto embedder = imported ? embeddings::create_embedding_service("mock") : w->service;
  bench::SyntheticGraph synthetic = bench::make_synthetic_graph(*embedder, n);
  for (const auto& node : synthetic.nodes) w->graph->add_node(node, true, false);
  bench::add_synthetic_edges(*w->graph, synthetic);
  auto protocol = retrieval::make_graph_protocol(*w->graph);
  const retrieval::RetrievalContext ctx;
  w->kernel = retrieval::SpreadKernel::build(*protocol, ctx.decay_factor, ctx.cross_cluster_dampening,
                                             ctx.cluster_aware, true, ctx.degree_norm_exponent);
  w->queries = std::move(synthetic.queries);
  return *w;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[idx];
}

void run_retrieve(benchmark::State& state, bool imported) {
  const auto n = static_cast<std::size_t>(state.range(0));
  World& w = world(n, imported);
  retrieval::GossipRetriever retriever(retrieval::make_embedding_protocol(w.service));
  if (state.range(2)) retriever.set_spread_kernel(w.kernel);
  auto ctx = retrieval::RetrievalContext::from_dict(
      {{"max_results", state.range(1)}, {"coverage_harvest", state.range(3) != 0}, {"coverage_lexical", false}});
  auto quiet = ctx.replace({{"strengthen_on_retrieval", false}});
  std::vector<double> on_ms, off_ms;
  std::size_t qi = 0;
  for (auto _ : state) {
    const std::string& q = w.queries[qi++ % w.queries.size()];
    auto t0 = std::chrono::steady_clock::now();
    auto res = retriever.retrieve(q, *w.graph, &ctx);
    on_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(res);
    state.PauseTiming();
    t0 = std::chrono::steady_clock::now();
    auto res2 = retriever.retrieve(q, *w.graph, &quiet);
    off_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(res2);
    state.ResumeTiming();
  }
  const double p50 = percentile(on_ms, 0.5);
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = percentile(on_ms, 0.99);
  state.counters["side_effect_share"] = p50 > 0 ? std::max(0.0, 1.0 - percentile(off_ms, 0.5) / p50) : 0.0;
}

void BM_Retrieve(benchmark::State& state) { run_retrieve(state, false); }
void BM_RetrieveImported(benchmark::State& state) { run_retrieve(state, true); }

void register_sizes(std::int64_t n) {
  for (std::int64_t max_results : {20, 500})
    for (std::int64_t kernel : {0, 1})
      for (std::int64_t fusion : {0, 1})
        benchmark::RegisterBenchmark("BM_Retrieve", BM_Retrieve)
            ->Args({n, max_results, kernel, fusion})
            ->Unit(benchmark::kMillisecond);
  for (std::int64_t max_results : {20, 500})
    for (std::int64_t fusion : {0, 1})
      benchmark::RegisterBenchmark("BM_RetrieveImported", BM_RetrieveImported)
          ->Args({n, max_results, 0, fusion})
          ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  if (!orvel::bench::initialize(argc, argv, large)) return 1;
  register_sizes(10'000);
  if (large) register_sizes(100'000);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
