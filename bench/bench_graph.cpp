// The memory graph on its hot paths:
//  - boot fill: N stub nodes added as the storage loader adds them, then 5
//    edges per node; seconds, and heap bytes per stub node including the
//    graph's entries for it (counter bytes_per_node; goal: at most 1,000),
//    with the edges' share reported beside it;
//  - a stub page-in with neighbour prefetch from a store against a hot-cache hit;
//  - add_node of full nodes (fingerprint, de-duplication test and indexes);
//  - a cascading forget over a 10,000-node derivation tree.
// Default sizes are modest; the boot fill at a million nodes joins with
//   bench_graph --large --benchmark_filter=BootFill   (or ORVEL_BENCH_LARGE=1)
#include "bench_main.hpp"
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "xorshift.hpp"
#include "orvel/base/digest.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_registry.hpp"

namespace {

using orvel::core::DeltaSet;
using orvel::core::MemoryEdge;
using orvel::core::MemoryGraph;
using orvel::core::MemoryNode;
using orvel::core::MemoryNodePtr;
using orvel::core::StubRow;

std::size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

using orvel::bench::next_random;

struct StubTable {
  std::vector<std::string> ids, created;
  std::vector<StubRow> rows;
};

StubTable make_stub_table(std::size_t n) {
  StubTable t;
  t.ids.reserve(n);
  t.created.reserve(n);
  const auto start = orvel::base::from_civil(2025, 1, 1);
  for (std::size_t i = 0; i < n; ++i) {
    t.ids.push_back(orvel::base::uuid4());
    t.created.push_back(orvel::base::format_record(start.plus_micros(static_cast<std::int64_t>(i) * 7'919'123)));
  }
  static const char* kStates[] = {"active", "active", "active", "historical", "retracted"};
  static const char* kClasses[] = {"fact", "assumption", "assumption", "speculation"};
  t.rows.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    StubRow& r = t.rows[i];
    r.id = t.ids[i];
    r.content = "[ENCRYPTED]";
    r.created_at = t.created[i];
    r.last_accessed = t.created[i];
    r.memory_kind = "semantic";
    r.state = kStates[i % 5];
    r.epistemic_classification = kClasses[i % 4];
    r.access_count = static_cast<std::int64_t>(i % 17 + 1);
    r.is_gateway = i % 50 == 0;
  }
  return t;
}

void BM_BootFill(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const StubTable table = make_stub_table(n);
  auto cls = orvel::core::get_node_class();
  // Keep freed heap mapped, and fault it in once with a first fill, so the
  // figure is the cost of the fill, not of the first touch of fresh pages
  // (which virtual machines can make very expensive).
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  {
    MemoryGraph warm;
    for (const StubRow& row : table.rows) warm.add_node(cls->from_stub(row), false, false);
    std::uint64_t seed = 1;
    for (std::size_t i = 0; i < n; ++i)
      for (int k = 0; k < 5; ++k) {
        orvel::core::EdgeFields f;
        f.source_node = table.ids[i];
        f.target_node = table.ids[next_random(seed) % n];
        warm.add_edge(std::make_shared<MemoryEdge>(std::move(f)), false);
      }
  }
  double node_bytes = 0, edge_bytes = 0, node_seconds = 0, edge_seconds = 0, edge_add_seconds = 0;
  for (auto _ : state) {
    auto graph = std::make_unique<MemoryGraph>();
    const std::size_t before = heap_in_use();
    const auto t0 = std::chrono::steady_clock::now();
    for (const StubRow& row : table.rows) graph->add_node(cls->from_stub(row), false, false);
    graph->delta_clear(DeltaSet::dirty_nodes);
    const auto t1 = std::chrono::steady_clock::now();
    const std::size_t after_nodes = heap_in_use();
    // Edge records as the loader builds them from rows, then added.
    std::vector<std::shared_ptr<MemoryEdge>> edges;
    edges.reserve(n * 5);
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < n; ++i) {
      for (int k = 0; k < 5; ++k) {
        orvel::core::EdgeFields f;
        f.id = orvel::base::uuid4();
        f.source_node = table.ids[i];
        f.target_node = table.ids[next_random(seed) % n];
        edges.push_back(std::make_shared<MemoryEdge>(std::move(f)));
      }
    }
    const auto t_built = std::chrono::steady_clock::now();
    for (auto& e : edges) graph->add_edge(std::move(e), false);
    edges.clear();
    edges.shrink_to_fit();
    graph->delta_clear(DeltaSet::dirty_edges);
    graph->delta_clear(DeltaSet::added_edges);
    const auto t2 = std::chrono::steady_clock::now();
    node_bytes = static_cast<double>(after_nodes - before) / static_cast<double>(n);
    edge_bytes = static_cast<double>(heap_in_use() - after_nodes) / static_cast<double>(n);
    node_seconds = std::chrono::duration<double>(t1 - t0).count();
    edge_seconds = std::chrono::duration<double>(t2 - t1).count();
    edge_add_seconds = std::chrono::duration<double>(t2 - t_built).count();
    benchmark::DoNotOptimize(graph.get());
    state.PauseTiming();
    graph.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_node"] = node_bytes;
  state.counters["edge_bytes_per_node"] = edge_bytes;
  state.counters["total_bytes_per_node"] = node_bytes + edge_bytes;
  state.counters["node_fill_s"] = node_seconds;
  state.counters["edge_fill_s"] = edge_seconds;
  state.counters["edge_add_s"] = edge_add_seconds;
}
BENCHMARK(BM_BootFill)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A store that rebuilds full nodes from records held in memory.
class MemoryStore : public orvel::core::GraphStore {
 public:
  std::shared_ptr<MemoryNode> load_node(const std::string& id) override {
    auto it = records.find(id);
    return it == records.end() ? nullptr : it->second->clone();
  }
  bool node_exists(const std::string& id) override { return records.count(id) > 0; }
  std::int64_t count_nodes() override { return static_cast<std::int64_t>(records.size()); }
  std::vector<std::shared_ptr<MemoryEdge>> load_edges_for_node(const std::string&) override {
    return {};
  }
  std::unordered_map<std::string, std::shared_ptr<MemoryNode>> records;
};

// A graph of stubs, each with a full record in the store and 5 edges.
std::unique_ptr<MemoryGraph> paged_graph(std::size_t n, std::vector<std::string>& ids) {
  auto store = std::make_shared<MemoryStore>();
  auto graph = std::make_unique<MemoryGraph>(nullptr, nullptr, store);
  ids.clear();
  for (std::size_t i = 0; i < n; ++i) {
    auto full = MemoryNode::create("stored memory number " + std::to_string(i) +
                                   " with a sentence or two of text");
    full->state = orvel::core::NodeState::ACTIVE;
    full->content_embedding = std::vector<float>(384, 0.01f);
    ids.push_back(full->id);
    store->records[full->id] = full;
    StubRow row;
    row.id = ids.back();
    row.content = "[ENCRYPTED]";
    row.state = "active";
    graph->add_node(MemoryNode::from_stub(row), false, false);
  }
  std::uint64_t seed = 42;
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < 5; ++k) {
      orvel::core::EdgeFields f;
      f.source_node = ids[i];
      f.target_node = ids[next_random(seed) % n];
      graph->add_edge(std::make_shared<MemoryEdge>(std::move(f)), false);
    }
  return graph;
}

void BM_StubPageInWithPrefetch(benchmark::State& state) {
  std::vector<std::string> ids;
  auto graph = paged_graph(20'000, ids);
  std::size_t next = 0;
  for (auto _ : state) {
    // The next id that is still a stub (neighbours come in with earlier ones).
    while (next < ids.size() && graph->is_materialized_id(ids[next])) ++next;
    if (next >= ids.size()) {
      state.PauseTiming();
      graph = paged_graph(20'000, ids);
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(graph->get_node(ids[next++]));
  }
}
BENCHMARK(BM_StubPageInWithPrefetch)->Unit(benchmark::kMicrosecond);

void BM_HotHit(benchmark::State& state) {
  std::vector<std::string> ids;
  auto graph = paged_graph(2'000, ids);
  for (std::size_t i = 0; i < 1000; ++i) graph->get_node(ids[i]);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(graph->get_node(ids[i]));
    i = (i + 1) % 1000;
  }
}
BENCHMARK(BM_HotHit)->Unit(benchmark::kMicrosecond);

void BM_AddNode(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<MemoryNodePtr> nodes;
  for (auto _ : state) {
    state.PauseTiming();
    MemoryGraph graph;
    nodes.clear();
    for (std::size_t i = 0; i < n; ++i) {
      auto node = MemoryNode::create("a remembered fact number " + std::to_string(i) +
                                     " about the user and their work");
      node->state = orvel::core::NodeState::ACTIVE;
      node->context.mut().domain = {i % 2 ? "work" : "home"};
      nodes.push_back(std::move(node));
    }
    state.ResumeTiming();
    for (auto& node : nodes) graph.add_node(node);
    state.PauseTiming();
    nodes.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n) * state.iterations());
}
BENCHMARK(BM_AddNode)->Arg(10'000)->Unit(benchmark::kMillisecond);

// A derivation tree: every node after the root summarises its parent (node
// i's parent is (i - 1) / 4), so a cascading forget of the root erases all.
void BM_CascadingForget(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    MemoryGraph graph;
    std::vector<MemoryNodePtr> nodes;
    for (std::size_t i = 0; i < n; ++i) {
      auto node = MemoryNode::create("derived memory " + std::to_string(i));
      node->state = orvel::core::NodeState::ACTIVE;
      graph.add_node(node, true, false);
      if (i > 0)
        graph.record_derivation(node, {nodes[(i - 1) / 4]->id},
                                orvel::core::DerivationMethod::SUMMARIZATION);
      nodes.push_back(std::move(node));
    }
    const std::string root = nodes[0]->id;
    nodes.clear();
    state.ResumeTiming();
    auto result = graph.forget(root, true);
    if (result.total_erased() != static_cast<std::int64_t>(n)) state.SkipWithError("not all erased");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CascadingForget)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  if (!orvel::bench::initialize(argc, argv, large)) return 1;
  if (large)
    benchmark::RegisterBenchmark("BM_BootFill", BM_BootFill)
        ->Arg(1'000'000)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
