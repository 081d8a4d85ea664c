// Consolidation merge paths.
//
// MergeCandidateSearch: a graph of 100,000 embedded nodes (384-d, every
// tenth with a planted near-duplicate), the service's index built. One
// merge-candidate search as the flash merge and the optimizer tick make it
// (find_similar over every embedded node, hits mapped back to the graph's
// nodes and filtered) against one exact top-k scan of the same matrix rows,
// both timed in this run. Counters: search_us, scan_us,
// merge_candidates_vs_scan (search / scan; the goal is 0.5 or less).
//
// PairScan5000: one standard merge scan over 5,000 candidates on the
// matrix path (no index). Counters: scan_ms, merges, peak_rss_mb (the
// process's peak resident size after the scan).
#include "bench_main.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/embeddings/provider.hpp"
#include "orvel/agents/consolidation_agent.hpp"

namespace {

using orvel::core::MemoryNode;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t DIM = 384;

struct World {
  std::shared_ptr<orvel::core::MemoryGraph> graph = std::make_shared<orvel::core::MemoryGraph>();
  std::shared_ptr<orvel::embeddings::EmbeddingService> service;
  std::shared_ptr<orvel::events::EventBus> bus = std::make_shared<orvel::events::EventBus>();
  std::shared_ptr<orvel::agents::ConsolidationAgent> agent;
  std::vector<std::shared_ptr<MemoryNode>> nodes;
};

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> gauss;
  std::vector<float> v(DIM);
  double norm = 0;
  for (auto& x : v) {
    x = gauss(rng);
    norm += static_cast<double>(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

// `count` embedded active nodes, every tenth followed by a near-duplicate.
std::unique_ptr<World> make_world(std::size_t count, bool with_index) {
  auto w = std::make_unique<World>();
  w->service = std::make_shared<orvel::embeddings::EmbeddingService>(
      std::make_shared<orvel::embeddings::MockEmbeddingProvider>(DIM));
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> previous;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<float> v;
    if (i % 10 == 1) {
      v = previous;
      for (auto& x : v) x += noise(rng);
    } else {
      v = random_unit(rng);
    }
    auto node = MemoryNode::create("memory number " + std::to_string(i) + (i % 10 == 1 ? "" : " (original)"));
    node->state = orvel::core::NodeState::ACTIVE;
    node->temporal.created_at = node->temporal.created_at.plus_seconds(-48 * 3600.0);
    node->content_embedding = v;
    w->service->embedding_matrix().add(node->id, v);
    w->graph->add_node(node, true, false);
    w->nodes.push_back(node);
    previous = std::move(v);
  }
  if (with_index) w->service->ann_index().build(w->service->embedding_matrix());
  orvel::agents::ConsolidationOptions o;
  o.embedding_service = w->service;
  w->agent = orvel::agents::make_agent<orvel::agents::ConsolidationAgent>(w->graph, w->bus, o);
  return w;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// First, before the large worlds exist, so its peak resident size is its own.
void PairScan5000(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto world = make_world(5000, false);
    state.ResumeTiming();
    const auto t0 = SteadyClock::now();
    world->agent->_merge_similar_nodes();
    const auto t1 = SteadyClock::now();
    state.counters["scan_ms"] = std::chrono::duration<double>(t1 - t0).count() * 1e3;
    state.counters["merges"] = static_cast<double>(world->agent->_nodes_merged.load() / 2);
    state.counters["peak_rss_mb"] = peak_rss_mb();
  }
}
BENCHMARK(PairScan5000)->Unit(benchmark::kMillisecond)->Iterations(1);

void MergeCandidateSearch(benchmark::State& state) {
  static const std::unique_ptr<World> world = make_world(100000, true);
  auto& matrix = world->service->embedding_matrix();
  std::size_t q = 0;
  double search_s = 0, scan_s = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    const auto& anchor = world->nodes[(q++ * 7919) % world->nodes.size()];
    const auto t0 = SteadyClock::now();
    auto partner = world->agent->_find_cmo_partner(anchor, {});
    benchmark::DoNotOptimize(partner);
    const auto t1 = SteadyClock::now();
    const auto row = matrix.get_vector(anchor->id);
    auto ranking = matrix.similarity_to_vector(*row, nullptr, orvel::agents::CMO_TOP_K + 1);
    benchmark::DoNotOptimize(ranking);
    const auto t2 = SteadyClock::now();
    search_s += std::chrono::duration<double>(t1 - t0).count();
    scan_s += std::chrono::duration<double>(t2 - t1).count();
    ++rounds;
  }
  state.counters["search_us"] = search_s / static_cast<double>(rounds) * 1e6;
  state.counters["scan_us"] = scan_s / static_cast<double>(rounds) * 1e6;
  state.counters["merge_candidates_vs_scan"] = search_s / scan_s;
}
BENCHMARK(MergeCandidateSearch)->Unit(benchmark::kMicrosecond)->Iterations(500);

void FlashCandidateSearch(benchmark::State& state) {
  static const std::unique_ptr<World> world = make_world(100000, true);
  auto& matrix = world->service->embedding_matrix();
  std::size_t q = 0;
  double search_s = 0, scan_s = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    const auto& fresh = world->nodes[(q++ * 7919) % world->nodes.size()];
    const auto t0 = SteadyClock::now();
    auto candidates = world->agent->_get_flash_candidates(fresh);
    benchmark::DoNotOptimize(candidates);
    const auto t1 = SteadyClock::now();
    const auto row = matrix.get_vector(fresh->id);
    auto ranking = matrix.similarity_to_vector(*row, nullptr, orvel::agents::FLASH_MAX_CANDIDATES + 1);
    benchmark::DoNotOptimize(ranking);
    const auto t2 = SteadyClock::now();
    search_s += std::chrono::duration<double>(t1 - t0).count();
    scan_s += std::chrono::duration<double>(t2 - t1).count();
    ++rounds;
  }
  state.counters["search_us"] = search_s / static_cast<double>(rounds) * 1e6;
  state.counters["scan_us"] = scan_s / static_cast<double>(rounds) * 1e6;
  state.counters["merge_candidates_vs_scan"] = search_s / scan_s;
}
BENCHMARK(FlashCandidateSearch)->Unit(benchmark::kMicrosecond)->Iterations(500);


}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  if (!orvel::bench::initialize(argc, argv, large)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
