// The native model runtime on the MiniLM-L6 shape (6 layers, hidden 384,
// 12 heads, intermediate 1536, vocabulary 30,522) with random weights.
//
// BM_SentenceEncode/<tokens>: one maths thread, batches of 32 texts of exactly
// <tokens> tokens. Counters: sentences per second (items_per_second), the
// encoder's GFLOP/s, and gflops_vs_sgemm = that figure divided by a
// single-thread sgemm's GFLOP/s on the projections' shapes for the same
// token count, measured in the same run (goal: at least 0.5).
// BM_CrossEncode/<threads>: 40 pairs of 256 tokens, on one thread and on
// every core (items = pairs).
// Every benchmark reports the peak resident memory while it ran
// (peak_rss_mb; both models stay loaded throughout).
#include <benchmark/benchmark.h>

#include <cblas.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "embeddings_runtime/model_writer.hpp"
#include "peak_rss.hpp"
#include "orvel/embeddings/runtime/bert.hpp"
#include "orvel/embeddings/runtime/cross_encoder.hpp"
#include "orvel/embeddings/runtime/sentence_encoder.hpp"
#include "orvel/embeddings/runtime/threads.hpp"
#include "support/temp_dir.hpp"

namespace rt = orvel::embeddings::runtime;
namespace tw = orvel::runtime_testing;

namespace {

const tw::BertSpec& kSpec = tw::kMiniLmSpec;

std::vector<std::string> vocab() { return tw::synthetic_vocab(kSpec); }

// Both models written once into a temporary folder, loaded once.
struct Models {
  orvel::testing::TempDir dir;
  std::unique_ptr<rt::SentenceEncoder> sentence;
  std::unique_ptr<rt::CrossEncoder> cross;

  Models() {
    const auto v = tw::vocab_text(vocab());
    {
      auto files = tw::sentence_model_configs(kSpec.hidden, 256, true);
      for (auto& [k, c] : tw::tokenizer_configs(512)) files[k] = c;
      files["config.json"] = tw::config_json(kSpec, false);
      files["vocab.txt"] = v;
      files["model.safetensors"] = tw::safetensors_bytes(tw::random_bert(kSpec, 1, "", false));
      tw::write_dir(dir.path() / "st", files);
    }
    {
      auto files = tw::tokenizer_configs(512);
      files["config.json"] = tw::config_json(kSpec, true);
      files["vocab.txt"] = v;
      files["model.safetensors"] = tw::safetensors_bytes(tw::random_bert(kSpec, 2, "bert.", true));
      tw::write_dir(dir.path() / "ce", files);
    }
    sentence = std::make_unique<rt::SentenceEncoder>(rt::SentenceEncoder::load_directory(dir.path() / "st"));
    cross = std::make_unique<rt::CrossEncoder>(rt::CrossEncoder::load_directory(dir.path() / "ce"));
  }
};

Models& models() {
  static Models m;
  return m;
}

std::string text_of(int words, int seed) { return tw::synthetic_text(kSpec, words, seed); }

// Single-thread sgemm GFLOP/s on the projections of one layer over `tokens` rows.
double sgemm_gflops(std::size_t tokens) {
  const std::size_t H = 384, I = 1536;
  std::vector<float> x(tokens * I, 0.5f), w(3 * H * I, 0.25f), y(tokens * I);
  const auto run = [&] {
    const auto nt = [&](std::size_t n, std::size_t k) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(tokens), static_cast<int>(n),
                  static_cast<int>(k), 1.0f, x.data(), static_cast<int>(k), w.data(), static_cast<int>(k), 1.0f,
                  y.data(), static_cast<int>(n));
    };
    nt(3 * H, H);
    nt(H, H);
    nt(I, H);
    nt(H, I);
  };
  const double flops = 2.0 * static_cast<double>(tokens) * static_cast<double>(3 * H * H + H * H + 2 * H * I);
  run();  // warm-up
  int reps = 0;
  const auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  while (elapsed < 0.5 || reps < 3) {
    run();
    ++reps;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return flops * reps / elapsed / 1e9;
}

void BM_SentenceEncode(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  auto& enc = *models().sentence;
  std::vector<std::string> texts;
  for (int i = 0; i < 32; ++i) texts.push_back(text_of(tokens - 2, i));
  if (enc.tokenizer().encode(texts[0], 512).ids.size() != static_cast<std::size_t>(tokens)) {
    state.SkipWithError("text length mismatch");
    return;
  }
  const double baseline = sgemm_gflops(32 * static_cast<std::size_t>(tokens));
  const std::vector<std::size_t> lengths(32, static_cast<std::size_t>(tokens));
  const double flops = rt::BertEncoder::forward_flops(rt::BertConfig{30522, 384, 6, 12, 1536, 512}, lengths);
  enc.encode_flat(texts);  // warm-up: buffers sized
  orvel::bench::reset_peak_rss();
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto rows = enc.encode_flat(texts);
    benchmark::DoNotOptimize(rows.data());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double gflops = flops * static_cast<double>(state.iterations()) / seconds / 1e9;
  state.SetItemsProcessed(state.iterations() * 32);
  state.counters["gflops"] = gflops;
  state.counters["sgemm_gflops"] = baseline;
  state.counters["gflops_vs_sgemm"] = gflops / baseline;
  state.counters["peak_rss_mb"] = orvel::bench::peak_rss_mb();
}
BENCHMARK(BM_SentenceEncode)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CrossEncode(benchmark::State& state) {
  auto& ce = *models().cross;
  ce.set_threads(static_cast<int>(state.range(0)));
  const std::string query = text_of(14, 999);  // 14 + 3 specials + 239 = 256 tokens
  std::vector<std::string> docs;
  for (int i = 0; i < 40; ++i) docs.push_back(text_of(239, i));
  if (ce.tokenizer().encode_pair(query, docs[0], 512).ids.size() != 256) {
    state.SkipWithError("pair length mismatch");
    return;
  }
  ce.score(query, docs);  // warm-up
  orvel::bench::reset_peak_rss();
  for (auto _ : state) {
    auto s = ce.score(query, docs);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * 40);
  state.counters["threads"] = static_cast<double>(state.range(0));
  state.counters["peak_rss_mb"] = orvel::bench::peak_rss_mb();
}
BENCHMARK(BM_CrossEncode)->Arg(1)->Arg(rt::hardware_threads())->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
