// rerank_pool at depth 40 with the native runtime on the MiniLM-L6 shape
// (6 layers, hidden 384, 12 heads, intermediate 1536, vocabulary 30,522),
// randomly initialised and laid out as a cached hub model in a temporary
// folder, loaded offline exactly as the daemon loads the real one.
//
// BM_RerankPool/<words>: a pool of 100 rows, the first 40 rescored, each row
// text <words> words long (one vocabulary token per word), a query of 8 words.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "embeddings_runtime/model_writer.hpp"
#include "orvel/base/env.hpp"
#include "orvel/retrieval/rerank_pool.hpp"
#include "orvel/retrieval/rerank_reranker.hpp"
#include "orvel/retrieval/rerank_settings.hpp"
#include "support/temp_dir.hpp"

namespace tw = orvel::runtime_testing;
namespace rr = orvel::retrieval;

namespace {

const tw::BertSpec& kSpec = tw::kMiniLmSpec;

struct Stage {
  orvel::testing::TempDir dir;
  std::unique_ptr<rr::QueryReranker> reranker;
  Stage() {
    auto files = tw::tokenizer_configs(512);
    files["config.json"] = tw::config_json(kSpec, true);
    files["vocab.txt"] = tw::vocab_text(tw::synthetic_vocab(kSpec));
    files["model.safetensors"] = tw::safetensors_bytes(tw::random_bert(kSpec, 2, "bert.", true));
    tw::write_hub_layout(dir.path(), std::string(rr::RERANK_MODEL), files);
    orvel::base::set_env_overlay("HUGGINGFACE_HUB_CACHE", dir.path().string());
    orvel::base::set_env_overlay("HF_HUB_OFFLINE", "1");
    reranker = std::make_unique<rr::QueryReranker>();
    if (!reranker->prewarm()) throw std::runtime_error("the synthetic cross-encoder did not load");
  }
};

Stage& stage() {
  static Stage s;
  return s;
}

std::string text_of(int words, int seed) { return tw::synthetic_text(kSpec, words, seed); }

void BM_RerankPool(benchmark::State& state) {
  auto& st = stage();
  const int words = static_cast<int>(state.range(0));
  std::vector<nlohmann::ordered_json> rows;
  for (int i = 0; i < 100; ++i)
    rows.push_back(nlohmann::ordered_json{{"node_id", tw::synthetic_word(i)}, {"content", text_of(words, i)}});
  rr::RerankPoolOptions options;
  options.get_node = [](const std::string&) { return std::shared_ptr<orvel::core::MemoryNode>(); };
  options.superseded_penalty = 4;
  options.depth = 40;
  const std::string query = text_of(8, 999);
  for (auto _ : state) {
    state.PauseTiming();
    auto pool = rows;
    state.ResumeTiming();
    benchmark::DoNotOptimize(rr::rerank_pool(*st.reranker, query, std::move(pool), options));
  }
  state.SetItemsProcessed(state.iterations() * 40);  // pairs scored
}

}  // namespace

BENCHMARK(BM_RerankPool)->Arg(32)->Arg(120)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
