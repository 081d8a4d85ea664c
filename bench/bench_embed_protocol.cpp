// Round-trip cost of the embedding worker's pipe protocol, in microseconds
// per exchange (one request line out, one frame back, decoded).
//
// BM_ProtocolRoundTrip/<texts>/<memory check>: the worker-process provider
// against a worker without a model (rows of 384 values computed from the
// text), so the time is the protocol's own: JSON request, pipe transfer,
// header parse, payload read and the per-exchange memory check of the
// worker's process tree (1) or without it (0).
// BM_TinyModelRoundTrip/<texts>: the real worker with a tiny BERT model
// (hidden 16, 1 layer) from a temporary hub cache; model time is small but
// included.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "embeddings/tiny_model.hpp"
#include "orvel/base/env.hpp"
#include "orvel/base/log.hpp"
#include "orvel/embeddings/worker_provider.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orvel::embeddings;

// prefix + decimal number (built in two steps: "x" + to_string trips a false -Wrestrict in GCC 12).
std::string named(const char* prefix, long long n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

std::vector<std::string> texts_of(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(named("the quick brown fox jumps over the lazy dog, memory ", i));
  }
  return out;
}

void run(benchmark::State& state, SentenceTransformersProvider& provider, std::size_t n) {
  const auto texts = texts_of(n);
  provider.embed_batch(texts);  // start and warm the worker outside the timing
  for (auto _ : state) {
    auto rows = provider.embed_batch(texts);
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["payload_kb"] = static_cast<double>(n * provider.dimension() * 4) / 1024.0;
}

void BM_ProtocolRoundTrip(benchmark::State& state) {
  orvel::base::set_log_level(spdlog::level::warn);
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  orvel::base::set_env_overlay("ORVEL_EMBED_WORKER_RSS_MAX_MB", state.range(1) ? "3072" : "0");
  orvel::testing::TempDir dir;
  WorkerProviderOptions o;
  o.worker_program = ORVEL_BENCH_FAKE_WORKER;
  o.log_dir = dir.path();
  SentenceTransformersProvider provider("normal,dim=384", "cpu", true, o);
  run(state, provider, n);
  provider.shutdown();
  orvel::base::clear_env_overlay("ORVEL_EMBED_WORKER_RSS_MAX_MB");
}
BENCHMARK(BM_ProtocolRoundTrip)
    ->Args({1, 1})
    ->Args({256, 1})
    ->Args({1, 0})
    ->Args({256, 0})
    ->Unit(benchmark::kMicrosecond);

#ifdef ORVEL_EMBED_WORKER
void BM_TinyModelRoundTrip(benchmark::State& state) {
  orvel::base::set_log_level(spdlog::level::warn);
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  orvel::testing::TempDir cache;
  orvel::embeddings_testing::write_cached_model(cache.path(), "sentence-transformers/tiny-minilm",
                                                orvel::embeddings_testing::sentence_model_files(16, 1));
  orvel::base::set_env_overlay("HUGGINGFACE_HUB_CACHE", cache.path().string());
  orvel::base::set_env_overlay("HF_HUB_OFFLINE", "1");
  orvel::testing::TempDir dir;
  WorkerProviderOptions o;
  o.worker_program = ORVEL_EMBED_WORKER;
  o.log_dir = dir.path();
  SentenceTransformersProvider provider("tiny-minilm", "cpu", true, o);
  run(state, provider, n);
  provider.shutdown();
  orvel::base::clear_env_overlay("HUGGINGFACE_HUB_CACHE");
  orvel::base::clear_env_overlay("HF_HUB_OFFLINE");
}
BENCHMARK(BM_TinyModelRoundTrip)->Arg(1)->Arg(256)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
