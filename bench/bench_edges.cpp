// Edges at store scale:
//  - heap bytes each edge keeps, with the shared pointer its holder keeps
//    (counter bytes_per_edge);
//  - one decay cycle of the decay agent over every edge: apply_decay plus
//    adapt_decay_rate with one clock reading per cycle (counter ns_per_edge);
//  - the text form out (to_dict + JSON text) and in (JSON text + from_dict),
//    as storage writes and reads edge records (counter ns_per_edge).
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/edge.hpp"

namespace {

using orvel::core::MemoryEdge;
using orvel::core::MemoryEdgePtr;
using orvel::core::RelationshipType;

// Adds the bytes in use inside the malloc arenas to those in separately mapped blocks. Large
// buffers, such as the pointer vector for a million edges, can land in the second group and would
// be missed without hblkhd.
std::size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Node ids as a store has them (UUIDs), about four edges per node; one edge in
// ten carries a subtype and cluster ids.
struct EdgeInputs {
  std::vector<std::string> node_ids;
};

EdgeInputs make_inputs(std::size_t edges) {
  EdgeInputs in;
  // 100,000 edges give 25,002 ids. The + 2 keeps the list non-empty even for zero edges, so the
  // modulo in make_edges never divides by zero.
  const std::size_t nodes = edges / 4 + 2;
  in.node_ids.reserve(nodes);
  for (std::size_t i = 0; i < nodes; ++i) in.node_ids.push_back(orvel::base::uuid4());
  return in;
}

std::vector<MemoryEdgePtr> make_edges(const EdgeInputs& in, std::size_t n) {
  const auto types = orvel::core::members<RelationshipType>();
  const std::size_t nodes = in.node_ids.size();
  std::vector<MemoryEdgePtr> edges;
  edges.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Source and target coincide only if 6 * i + 1 is a multiple of nodes. The sizes used here
    // give 25,002 and 250,002 nodes, both divisible by 6, so no edge is a self-loop; another node
    // formula could bring some in.
    auto e = std::make_shared<MemoryEdge>(in.node_ids[i % nodes], in.node_ids[(i * 7 + 1) % nodes]);
    e->relationship.type = types[i % types.size()];
    // Weights run from 0.20 to 0.89 in steps of 0.01, then start again at i = 70.
    e->weight.current = 0.2 + static_cast<double>(i % 70) / 100.0;
    e->dynamics.activation_count = static_cast<std::int64_t>(i % 9);
    // Moves the activation time back by 0 to 86,399 seconds, so the edges' ages spread over one
    // day; i = 3600 is one hour older than i = 0.
    e->dynamics.last_activated = e->dynamics.last_activated.plus_seconds(-static_cast<double>(i % 86400));
    if (i % 10 == 0) {
      e->relationship.subtype = "sequence";
      e->cross_cluster = true;
      e->source_cluster_id = in.node_ids[(i + 3) % nodes];
      e->target_cluster_id = in.node_ids[(i + 5) % nodes];
    }
    edges.push_back(std::move(e));
  }
  return edges;
}

void BM_EdgeMemory(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const EdgeInputs in = make_inputs(n);
  // Keeps up to 1 GiB of free memory at the top of the heap instead of returning it to the system
  // between iterations. The setting is process-wide, so it also holds for benchmarks that run
  // later.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  double bytes_per_edge = 0.0;
  for (auto _ : state) {
    // Read after the ids exist, so the input strings are left out of the difference, and before
    // the vector is made, so its buffer is included.
    const std::size_t before = heap_in_use();
    std::vector<MemoryEdgePtr> edges = make_edges(in, n);
    // The vector's slots are the holder's shared pointers.
    bytes_per_edge = static_cast<double>(heap_in_use() - before) / static_cast<double>(n);
    benchmark::DoNotOptimize(edges.data());
    state.PauseTiming();
    // Freed while the clock is stopped; otherwise the vector's destructor would release all the
    // edges inside the timed part of the iteration.
    edges.clear();
    edges.shrink_to_fit();
    state.ResumeTiming();
  }
  state.counters["bytes_per_edge"] = bytes_per_edge;
  // Size of the object alone, without the heap blocks its members own or the shared pointer's
  // control block, which bytes_per_edge does include.
  state.counters["sizeof_edge"] = static_cast<double>(sizeof(MemoryEdge));
}
BENCHMARK(BM_EdgeMemory)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_EdgeMemory)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EdgeDecayCycle(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const EdgeInputs in = make_inputs(n);
  std::vector<MemoryEdgePtr> edges = make_edges(in, n);
  // Neither the cycle number nor the edges are reset between iterations, so each pass continues
  // from the state the previous one left.
  std::int64_t cycle = 0;
  double total_ns = 0.0;
  for (auto _ : state) {
    ++cycle;
    const auto t0 = std::chrono::steady_clock::now();
    const orvel::base::Timestamp now = orvel::base::system_clock().now();
    for (const auto& e : edges) {
      e->apply_decay();
      e->dynamics.adapt_decay_rate(cycle, now);
    }
    const auto t1 = std::chrono::steady_clock::now();
    total_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
  }
  // Averages over edges and iterations: three passes of 60 ms over 1,000,000 edges are 180e6 ns /
  // 3e6 = 60 ns.
  state.counters["ns_per_edge"] = total_ns / static_cast<double>(n * state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(n) * state.iterations());
}
BENCHMARK(BM_EdgeDecayCycle)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EdgeDecayCycle)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EdgeToJson(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const EdgeInputs in = make_inputs(n);
  const std::vector<MemoryEdgePtr> edges = make_edges(in, n);
  double total_ns = 0.0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Reset on every pass, so text_bytes_per_edge describes one pass and does not grow with the
    // iteration count.
    bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& e : edges) {
      const std::string text = orvel::base::dumps(e->to_dict());
      bytes += text.size();
    }
    const auto t1 = std::chrono::steady_clock::now();
    total_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["ns_per_edge"] = total_ns / static_cast<double>(n * state.iterations());
  state.counters["text_bytes_per_edge"] = static_cast<double>(bytes) / static_cast<double>(n);
  state.SetItemsProcessed(static_cast<std::int64_t>(n) * state.iterations());
}
BENCHMARK(BM_EdgeToJson)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EdgeToJson)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EdgeFromJson(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> texts;
  {
    // The block ends the life of the ids and source edges before timing starts; only the texts are
    // carried into the loop.
    const EdgeInputs in = make_inputs(n);
    const std::vector<MemoryEdgePtr> edges = make_edges(in, n);
    texts.reserve(n);
    for (const auto& e : edges) texts.push_back(orvel::base::dumps(e->to_dict()));
  }
  double total_ns = 0.0;
  for (auto _ : state) {
    std::vector<MemoryEdgePtr> out;
    // Reserved before t0, so growing the vector is not charged to parsing.
    out.reserve(n);
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& t : texts) out.push_back(MemoryEdge::from_dict(orvel::base::loads(t)));
    const auto t1 = std::chrono::steady_clock::now();
    total_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    benchmark::DoNotOptimize(out.data());
    state.PauseTiming();
    // Destroying the parsed edges falls outside both the t0 to t1 span and the library's own
    // clock.
    out.clear();
    state.ResumeTiming();
  }
  state.counters["ns_per_edge"] = total_ns / static_cast<double>(n * state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(n) * state.iterations());
}
// A fixed count avoids the library's trial runs, each of which would build all the edges and texts
// again.
BENCHMARK(BM_EdgeFromJson)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EdgeFromJson)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
