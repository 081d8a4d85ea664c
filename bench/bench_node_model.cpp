// The memory node model on its two hot paths:
//  - from_stub over a store's stub rows, as at boot: ns per node and the heap
//    bytes each stub node keeps (counter bytes_per_stub; goal: at most 1,000);
//  - the full record round trip of a node with a 384-dimension embedding:
//    to_dict -> JSON text -> from_dict.
//  - the record column's text a store writes for a node (record_text).
// Default sizes are modest; run the boot path at a million rows with
//   bench_node_model --benchmark_filter=FromStub/1000000
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_registry.hpp"

namespace {

using orvel::core::MemoryNode;
using orvel::core::MemoryNodePtr;
using orvel::core::StubRow;

// Owned texts of the stub rows; the rows point into them, as rows point into
// a statement's column buffers.
struct StubTable {
  std::vector<std::string> ids, created, accessed, clusters, superseded;
  std::vector<StubRow> rows;
};

StubTable make_stub_table(std::size_t n) {
  StubTable t;
  t.ids.reserve(n);
  t.created.reserve(n);
  t.accessed.reserve(n);
  t.clusters.reserve(n);
  t.superseded.reserve(n);
  const auto start = orvel::base::from_civil(2025, 1, 1);
  for (std::size_t i = 0; i < n; ++i) {
    t.ids.push_back(orvel::base::uuid4());
    auto created = start.plus_micros(static_cast<std::int64_t>(i) * 7'919'123);
    t.created.push_back(orvel::base::format_record(created));
    t.accessed.push_back(orvel::base::format_record(created.plus_micros(3'600'000'001LL)));
    t.clusters.push_back(i % 4 == 0 ? orvel::base::uuid4() : std::string());
    t.superseded.push_back(i % 10 == 0 ? orvel::base::uuid4() : std::string());
  }
  static const char* kStates[] = {"active", "active", "active", "historical", "retracted"};
  static const char* kKinds[] = {"semantic", "episodic", "semantic", "procedural"};
  static const char* kClasses[] = {"fact", "assumption", "assumption", "speculation"};
  t.rows.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    StubRow& r = t.rows[i];
    r.id = t.ids[i];
    r.content = "[ENCRYPTED]";
    r.created_at = t.created[i];
    r.last_accessed = t.accessed[i];
    r.memory_kind = kKinds[i % 4];
    r.state = kStates[i % 5];
    r.epistemic_classification = kClasses[i % 4];
    r.access_count = static_cast<std::int64_t>(i % 17 + 1);
    r.salience_score = 0.6;
    r.accessibility = 0.9;
    r.decay_resistance = 1.0;
    if (!t.clusters[i].empty()) r.cluster_id = t.clusters[i];
    r.is_gateway = i % 50 == 0;
    if (!t.superseded[i].empty()) r.superseded_by = t.superseded[i];
    r.significant = false;
    r.has_spec = false;
  }
  return t;
}

std::size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

void BM_FromStub(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const StubTable table = make_stub_table(n);
  auto cls = orvel::core::get_node_class();
  // Keep freed heap mapped and fault it in once before timing, so that the
  // figure is the cost of building stubs, not of the first touch of fresh
  // pages (which some virtual machines make very expensive).
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  {
    std::vector<MemoryNodePtr> warm;
    warm.reserve(n);
    for (const StubRow& row : table.rows) warm.push_back(cls->from_stub(row));
  }
  double total_ns = 0.0;
  double bytes_per_stub = 0.0;
  for (auto _ : state) {
    std::vector<MemoryNodePtr> nodes;
    nodes.reserve(n);
    const std::size_t before = heap_in_use();
    const auto t0 = std::chrono::steady_clock::now();
    for (const StubRow& row : table.rows) nodes.push_back(cls->from_stub(row));
    const auto t1 = std::chrono::steady_clock::now();
    // The graph keeps one shared pointer per node: count it with the node.
    bytes_per_stub = static_cast<double>(heap_in_use() - before) / static_cast<double>(n) +
                     static_cast<double>(sizeof(MemoryNodePtr));
    total_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    benchmark::DoNotOptimize(nodes.data());
    state.PauseTiming();
    nodes.clear();
    nodes.shrink_to_fit();
    state.ResumeTiming();
  }
  state.counters["ns_per_node"] = total_ns / static_cast<double>(n * state.iterations());
  state.counters["bytes_per_stub"] = bytes_per_stub;
  state.SetItemsProcessed(static_cast<std::int64_t>(n) * state.iterations());
}
BENCHMARK(BM_FromStub)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FromStub)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

MemoryNodePtr make_full_node() {
  auto node = MemoryNode::create("Remember that the quarterly review moved to Thursday at 10:00, "
                                 "room 4B; bring the updated budget sheet.");
  std::vector<float> emb(384);
  for (std::size_t i = 0; i < emb.size(); ++i)
    emb[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.37) * 0.08);
  node->content_embedding = std::move(emb);
  node->state = orvel::core::NodeState::ACTIVE;
  node->epistemic.classification = orvel::core::EpistemicClassification::FACT;
  node->epistemic.confidence = 0.9;
  node->epistemic.evidence_node_ids = {orvel::base::uuid4(), orvel::base::uuid4()};
  node->context.mut().session_id = "session-42";
  node->context.mut().domain = {"work", "calendar"};
  node->context.mut().entities = {"quarterly review", "room 4B"};
  node->provenance.mut().origin_type = orvel::core::OriginType::USER;
  node->provenance.mut().origin_timestamp = orvel::base::system_clock().now();
  node->provenance.mut().source_project = "default";
  node->validation.mut().validated = true;
  node->temporal.consolidated_at = orvel::base::system_clock().now();
  node->cluster_id = orvel::base::uuid4();
  return node;
}

void BM_RecordRoundTrip(benchmark::State& state) {
  auto node = make_full_node();
  std::size_t text_bytes = 0;
  for (auto _ : state) {
    std::string text = orvel::base::dumps(node->to_dict());
    text_bytes = text.size();
    auto back = MemoryNode::from_dict(orvel::base::loads(text));
    benchmark::DoNotOptimize(back.get());
  }
  state.counters["ns_per_node"] = benchmark::Counter(
      static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["text_bytes"] = static_cast<double>(text_bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordRoundTrip)->Unit(benchmark::kMicrosecond);

// The two halves of the round trip, to see where the time goes.
void BM_RecordToText(benchmark::State& state) {
  auto node = make_full_node();
  for (auto _ : state) {
    std::string text = orvel::base::dumps(node->to_dict());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordToText)->Unit(benchmark::kMicrosecond);

// What a store writes to a node's record column (no vector, no content),
// straight from the fields.
void BM_RecordColumnText(benchmark::State& state) {
  auto node = make_full_node();
  for (auto _ : state) {
    std::string text = node->record_text(false);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordColumnText)->Unit(benchmark::kMicrosecond);

void BM_RecordFromText(benchmark::State& state) {
  const std::string text = orvel::base::dumps(make_full_node()->to_dict());
  for (auto _ : state) {
    auto back = MemoryNode::from_dict(orvel::base::loads(text));
    benchmark::DoNotOptimize(back.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordFromText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
