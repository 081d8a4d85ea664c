// In-memory sealing: what a sealed graph costs recall, and what the
// manager adds to one AES-GCM seal and open.
//
// BM_SealedRecall/{nodes}: GossipRetriever::retrieve (max_results 20) on the
// same synthetic graph (mock embeddings, degree 5-20) held three ways: plain,
// with 10% of the nodes critical and with all of them critical, under an
// EncryptedNodeStore. Counters: plain_p50_ms, sealed_p50_ms,
// sealed_recall_ratio (all critical p50 / plain p50, goal <= 2.0) and
// sealed10_recall_ratio (10% critical, reported).
//
// BM_NodeSealing: 256-byte contents with 10,000 entries held. Counters:
// node_seal_ratio (encrypt_content / encrypt_aes_gcm with the same key and
// node id) and node_open_ratio (decrypt_content / decrypt_aes_gcm), goal
// <= 1.5 each; per-call times in microseconds beside them.
#include "bench_main.hpp"
#include "synthetic_graph.hpp"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvel/core/encrypted_node_store.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/retrieval/retriever.hpp"
#include "orvel/security/crypto/in_memory.hpp"

namespace {

using namespace orvel;
using Ms = std::chrono::duration<double, std::milli>;

// One graph and, for the sealed variants, the manager its node store seals with; manager stays
// null in the plain world. Members are destroyed in reverse order, so the graph goes before this
// reference to the manager.
struct SealedWorld {
  std::shared_ptr<security::crypto::InMemoryEncryptionManager> manager;
  std::unique_ptr<core::MemoryGraph> graph;
};

// The service is kept beside the graphs because the retriever must embed queries with the same
// service that embedded the nodes.
struct Worlds {
  std::shared_ptr<embeddings::EmbeddingService> service;
  SealedWorld plain, tenth, all;
  std::vector<std::string> queries;
};

// One node set, embedded once, held by three graphs.
Worlds& worlds(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Worlds>> cache;
  // The benchmark library may call a benchmark function several times while it settles the
  // iteration count. The static map makes those calls share one build per size, and the returned
  // reference stays valid until the program exits.
  auto& w = cache[n];
  if (w) return *w;
  w = std::make_unique<Worlds>();
  w->service = embeddings::create_embedding_service("mock");
  const bench::SyntheticGraph synthetic = bench::make_synthetic_graph(*w->service, n);
  // critical_every is a stride: 0 means no manager and no critical nodes, 1 marks every node, and
  // 10 marks i = 0, 10, 20 and so on, which is 1,000 of 10,000 nodes.
  const auto build = [&](SealedWorld& world, std::size_t critical_every) {
    if (critical_every == 0) {
      world.graph = std::make_unique<core::MemoryGraph>();
    } else {
      world.manager = std::make_shared<security::crypto::InMemoryEncryptionManager>();
      // AES-256 takes a 32-byte key. It is set before the first node is added.
      world.manager->set_session_key(security::crypto::Bytes(32, 7));
      world.graph = std::make_unique<core::MemoryGraph>(
          nullptr, std::make_shared<core::EncryptedNodeStore>(world.manager));
    }
    for (std::size_t i = 0; i < n; ++i) {
      // Each world takes its own clone, because the sensitivity written next must not carry over
      // to the other worlds. It is set before add_node, so the store meets the node already
      // marked.
      auto node = synthetic.nodes[i]->clone();
      if (critical_every != 0 && i % critical_every == 0) node->sensitivity = "critical";
      world.graph->add_node(node, true, false);
    }
    bench::add_synthetic_edges(*world.graph, synthetic);
  };
  build(w->plain, 0);
  build(w->tenth, 10);
  build(w->all, 1);
  w->queries = synthetic.queries;
  return *w;
}

// Takes a copy, so sorting leaves the caller's samples in order. An even count yields the upper
// middle value: {1, 2, 3, 4} gives v[2] = 3. No samples give 0.0.
double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The library's own time per iteration covers three retrievals together, so only the counters tell
// the graphs apart.
void BM_SealedRecall(benchmark::State& state) {
  Worlds& w = worlds(static_cast<std::size_t>(state.range(0)));
  retrieval::GossipRetriever retriever(retrieval::make_embedding_protocol(w.service));
  auto ctx = retrieval::RetrievalContext::from_dict({{"max_results", 20}, {"coverage_lexical", false}});
  std::vector<double> plain_ms, tenth_ms, all_ms;
  std::size_t qi = 0;
  const auto timed = [&](core::MemoryGraph& g, const std::string& q, std::vector<double>& out) {
    const auto t0 = std::chrono::steady_clock::now();
    auto res = retriever.retrieve(q, g, &ctx);
    // The clock is read before res is destroyed, so freeing the result is not counted.
    out.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(res);
  };
  for (auto _ : state) {
    // All three graphs answer the same query within an iteration, so the medians compare like with
    // like and slow drift of the machine touches all three.
    const std::string& q = w.queries[qi++ % w.queries.size()];
    timed(*w.plain.graph, q, plain_ms);
    timed(*w.tenth.graph, q, tenth_ms);
    timed(*w.all.graph, q, all_ms);
  }
  const double plain = median(plain_ms);
  state.counters["plain_p50_ms"] = plain;
  state.counters["sealed_p50_ms"] = median(all_ms);
  // With a plain median of 4 ms and a sealed one of 7 ms this gives 1.75, within the goal.
  state.counters["sealed_recall_ratio"] = plain > 0 ? median(all_ms) / plain : 0.0;
  state.counters["sealed10_recall_ratio"] = plain > 0 ? median(tenth_ms) / plain : 0.0;
}

void BM_NodeSealing(benchmark::State& state) {
  constexpr std::size_t kHeld = 10'000;
  const security::crypto::Bytes key(32, 9);
  security::crypto::InMemoryEncryptionManager manager;
  manager.set_session_key(key);
  const std::string content(256, 'c');
  std::vector<std::string> ids;
  ids.reserve(kHeld);
  for (std::size_t i = 0; i < kHeld; ++i) {
    std::string id = "node-";
    id.append(std::to_string(i));
    manager.encrypt_content(id, content);
    ids.push_back(std::move(id));
  }
  // The node id is bound in as associated data, so the blob opens only with ids[0] again.
  const security::crypto::Bytes blob = security::crypto::encrypt_aes_gcm(content, key, ids[0]);
  constexpr int kRounds = 2000;
  std::vector<double> seal, raw_seal, open, raw_open;
  // The opened plaintext is released (and wiped) after the clock stops, for
  // both paths alike: the release is the caller's, not the opening's.
  std::vector<security::crypto::SecureContent> held;
  std::vector<security::crypto::SecureBuffer> raw_held;
  // Room for a full round is reserved up front, so push_back never reallocates inside a timed
  // loop; clear() keeps that capacity.
  held.reserve(kRounds);
  raw_held.reserve(kRounds);
  std::size_t k = 0;
  for (auto _ : state) {
    // Sealing moves to another id each iteration, while both opening loops stay on ids[0], the id
    // the raw blob was sealed under.
    const std::string& id = ids[k++ % kHeld];
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) benchmark::DoNotOptimize(manager.encrypt_content(id, content));
    auto t1 = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) benchmark::DoNotOptimize(security::crypto::encrypt_aes_gcm(content, key, id));
    auto t2 = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) held.push_back(manager.decrypt_content(ids[0], "bench"));
    auto t3 = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) raw_held.push_back(security::crypto::decrypt_aes_gcm(blob, key, ids[0]));
    auto t4 = std::chrono::steady_clock::now();
    // Pausing affects only the library's timer; the samples come from t0 to t4, all read before
    // the buffers are cleared.
    state.PauseTiming();
    held.clear();
    raw_held.clear();
    state.ResumeTiming();
    seal.push_back(Ms(t1 - t0).count());
    raw_seal.push_back(Ms(t2 - t1).count());
    open.push_back(Ms(t3 - t2).count());
    raw_open.push_back(Ms(t4 - t3).count());
  }
  // Each sample is milliseconds for kRounds calls, so the factor is 1000 / 2000 = 0.5: a 3 ms
  // median means 1.5 microseconds per call.
  const double us = 1000.0 / kRounds;
  state.counters["seal_us"] = median(seal) * us;
  state.counters["raw_seal_us"] = median(raw_seal) * us;
  state.counters["open_us"] = median(open) * us;
  state.counters["raw_open_us"] = median(raw_open) * us;
  state.counters["node_seal_ratio"] = median(seal) / median(raw_seal);
  state.counters["node_open_ratio"] = median(open) / median(raw_open);
}

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  if (!orvel::bench::initialize(argc, argv, large)) return 1;
  benchmark::RegisterBenchmark("BM_SealedRecall", BM_SealedRecall)->Arg(10'000)->Unit(benchmark::kMillisecond);
  // The fixed count gives 20 samples per median, each already a batch of 2,000 calls.
  benchmark::RegisterBenchmark("BM_NodeSealing", BM_NodeSealing)->Iterations(20)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
