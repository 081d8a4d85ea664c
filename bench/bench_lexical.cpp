// The lexical arm on a Zipfian corpus (default 100,000 documents of 0-60
// tokens over a 50,000-word vocabulary).
//
// BM_TopIds/<k> against BM_DenseRank/<k>: the pruned exact top-k against
// scoring every document and ranking the positive ones, over the same mixed
// queries (common and rare words); the goal is a pruned query well below the
// dense one, most of all for queries holding common words.
// BM_IndexBuild/<docs>: filling an index from tokenised documents.
// BM_ArmBuild/<nodes>: the arm's first query on a memory graph of <nodes>
// nodes (reading contents under the graph's lock, tokenising, indexing).
//
// ORVEL_BENCH_LEXICAL_DOCS overrides the corpus size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/retrieval/lexical_arm.hpp"
#include "orvel/retrieval/lexical_index.hpp"
#include "orvel/retrieval/lexical_tokenizer.hpp"

namespace {

// "<prefix><n>", built in two steps (a literal + to_string trips a false
// -Wrestrict in GCC 12).
std::string num_id(const char* prefix, long long n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

using orvel::retrieval::LexicalDocument;
using orvel::retrieval::LexicalIndex;

int corpus_size() {
  if (const char* v = std::getenv("ORVEL_BENCH_LEXICAL_DOCS")) return std::max(1, std::atoi(v));
  return 100000;
}

std::vector<LexicalDocument> zipf_docs(int docs, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const int vocab = 50000;
  std::vector<double> weights(vocab);
  for (int i = 0; i < vocab; ++i) weights[static_cast<std::size_t>(i)] = 1.0 / (i + 1.0);
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> len(0, 60);
  std::vector<LexicalDocument> out;
  out.reserve(static_cast<std::size_t>(docs));
  for (int d = 0; d < docs; ++d) {
    LexicalDocument doc{num_id("node-", d), {}, 0};
    const int n = len(rng);
    for (int i = 0; i < n; ++i) doc.tokens.push_back(num_id("w", word(rng)));
    out.push_back(std::move(doc));
  }
  return out;
}

const LexicalIndex& corpus() {
  static const LexicalIndex idx = [] {
    LexicalIndex i;
    i.add_many(zipf_docs(corpus_size(), 42));
    return i;
  }();
  return idx;
}

const std::vector<std::string>& queries() {
  static const std::vector<std::string> q = {
      "w0 w1 w2",          "w3 w120 w4500",  "w7 w19 w250 w3000 w40000", "w12 w13",
      "w1 w25000",         "w999 w5 w8 w60", "w2 w4 w6 w8 w10 w12",      "w31337",
  };
  return q;
}

void BM_TopIds(benchmark::State& state) {
  const auto& idx = corpus();
  const auto k = state.range(0);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(idx.top_ids(queries()[i++ % queries().size()], k));
  }
  state.counters["docs"] = static_cast<double>(idx.live_count());
}

void BM_DenseRank(benchmark::State& state) {
  const auto& idx = corpus();
  const auto k = static_cast<std::size_t>(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    auto s = idx.scores(queries()[i++ % queries().size()]);
    std::stable_sort(s.begin(), s.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> ids;
    for (std::size_t j = 0; j < s.size() && j < k; ++j) ids.emplace_back(*idx.id_at(s[j].first));
    benchmark::DoNotOptimize(ids);
  }
  state.counters["docs"] = static_cast<double>(idx.live_count());
}

void BM_IndexBuild(benchmark::State& state) {
  const auto docs = zipf_docs(static_cast<int>(state.range(0)), 7);
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = docs;
    state.ResumeTiming();
    LexicalIndex idx;
    idx.add_many(std::move(batch));
    benchmark::DoNotOptimize(idx.live_count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ArmBuild(benchmark::State& state) {
  const auto docs = zipf_docs(static_cast<int>(state.range(0)), 9);
  auto graph = std::make_shared<orvel::core::MemoryGraph>();
  for (const auto& d : docs) {
    std::string text;
    for (const auto& t : d.tokens) text += t + ' ';
    text += d.id;  // distinct contents
    auto node = orvel::core::MemoryNode::create(text);
    node->id = d.id;
    node->state = orvel::core::NodeState::ACTIVE;
    graph->add_node(node, true, false);
  }
  for (auto _ : state) {
    orvel::retrieval::LexicalArm arm;
    benchmark::DoNotOptimize(arm.lexical_ids(graph, "w0 w17", 20));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_TopIds)->Arg(20)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DenseRank)->Arg(20)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IndexBuild)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ArmBuild)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
