/*
 * Scores query and content pairs with a cross-encoder that is loaded on first need, and returns
 * item ids best first. prewarm and rescore take mu_ and go through ensure_model, which loads
 * through the runtime and remembers success or failure in atomic flags; available reads those
 * flags without the mutex. A failed load lasts for the life of the object, while a failed scoring
 * affects that one call. In both cases rescore answers nullopt and the caller keeps its own order.
 */
#include "orvel/retrieval/rerank_reranker.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <numeric>

#include "orvel/base/env.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/embeddings/offline_switch.hpp"
#include "orvel/embeddings/runtime/cross_encoder.hpp"
#include "orvel/embeddings/runtime/threads.hpp"
#include "orvel/embeddings/worker_provider.hpp"

namespace orvel::retrieval {

namespace rt = embeddings::runtime;

namespace {

const base::Logger& rerank_reranker_logger() {
  static const base::Logger& log = base::get_logger("orvel.agents.reranker");
  return log;
}

// Adapts the built-in encoder to the model interface. to_half throws, which ensure_model catches,
// going on in fp32.
class NativeModel final : public CrossEncoderModel {
 public:
  explicit NativeModel(rt::CrossEncoder encoder) : encoder_(std::move(encoder)) {}
  std::string device() const override { return encoder_.device(); }
  void to_half() override { throw base::Error("the native runtime computes in fp32 only"); }
  std::vector<double> score(const std::vector<std::pair<std::string, std::string>>& pairs) override {
    const auto raw = encoder_.score_pairs(pairs);
    return std::vector<double>(raw.begin(), raw.end());
  }

 private:
  rt::CrossEncoder encoder_;
};

class NativeRuntime final : public CrossEncoderRuntime {
 public:
  // Built into the program: there is nothing to load.
  bool loadable() override { return true; }
  std::string package_name() const override { return "orvel.embeddings.runtime"; }
  // Half the hardware threads, held between 1 and 4: 16 gives 4, 6 gives 3, and 1 gives 0, raised
  // to 1.
  std::unique_ptr<CrossEncoderModel> load(std::string_view model_id, bool local_files_only) override {
    rt::LoadOptions options;
    options.local_files_only = local_files_only;
    // A recall waits for the rerank: a few threads of its own, not the whole machine.
    options.threads = std::clamp(rt::hardware_threads() / 2, 1, 4);
    return std::make_unique<NativeModel>(rt::CrossEncoder::load(model_id, options));
  }
};

// Warnings name a query by this value; a shortened form of its text goes to the debug line only.
std::string query_fingerprint(std::string_view query) { return base::text_fingerprint(query); }

}  // namespace

std::shared_ptr<CrossEncoderRuntime> native_cross_encoder_runtime() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const auto& runtime = *new std::shared_ptr<NativeRuntime>(std::make_shared<NativeRuntime>());
  return runtime;
}

// A null runtime selects the built-in one. No model is loaded here.
QueryReranker::QueryReranker(std::string model_name, std::shared_ptr<CrossEncoderRuntime> runtime)
    : model_name_(std::move(model_name)), runtime_(runtime ? std::move(runtime) : native_cross_encoder_runtime()) {}

QueryReranker::~QueryReranker() = default;

void QueryReranker::log_unavailable_once(const std::string& reason) {
  // exchange returns the earlier value, so of several threads arriving together just one logs.
  if (unavailable_logged_.exchange(true)) return;
  rerank_reranker_logger()->info("rerank stage unavailable ({}); recall serves the un-reranked order", reason);
}

// Does not wait for a load in progress. True means only that a rerank may be tried: the model can
// still fail to load afterwards.
bool QueryReranker::available() {
  if (loaded_.load()) return true;
  if (load_failed_.load()) return false;
  // The runtime only; the model is neither loaded nor looked for here. A
  // failed probe is not remembered: the next call probes again.
  if (!runtime_->loadable()) {
    log_unavailable_once(runtime_->package_name() + " not importable");
    return false;
  }
  return true;
}

// Call with mu_ held, as prewarm and rescore do; the flags alone would not stop two threads from
// loading at once.
bool QueryReranker::ensure_model() {
  if (loaded_.load()) return true;
  if (load_failed_.load()) return false;
  try {
    // Go offline when both models are cached and the user has not decided;
    // through the overlay, which threads may write.
    const std::vector<std::string> models = {model_name_,
                                             std::string(embeddings::SentenceTransformersProvider::DEFAULT_MODEL)};
    for (const auto& [name, value] : embeddings::offline_env_if_cached(models)) base::set_env_overlay(name, value);

    std::unique_ptr<CrossEncoderModel> model;
    try {
      model = runtime_->load(model_name_, true);
    } catch (const std::exception& e) {
      rerank_reranker_logger()->debug("rerank model {} not loadable from local files ({}); trying the model hub", model_name_,
                      e.what());
      // A throw from this second attempt leaves the inner handler and reaches the outer catch,
      // which disables the stage.
      model = runtime_->load(model_name_, false);
    }
    std::string dtype = "fp32";
    // Half precision is tried on "cuda" alone; on other devices the setting has no effect and
    // `dtype` stays "fp32".
    if (rerank_fp16()) {
      try {
        if (model->device() == "cuda") {
          model->to_half();
          dtype = "fp16";
        }
      } catch (const std::exception& e) {
        rerank_reranker_logger()->warn("rerank fp16 requested but not applied; serving fp32\n{}", e.what());
        dtype = "fp32";
      }
    }
    // The model is in place before the flag goes up, so loaded_ never announces an empty model_.
    model_ = std::move(model);
    loaded_.store(true);
    rerank_reranker_logger()->info("rerank stage ready ({}, {})", model_name_, dtype);
    return true;
  } catch (const std::exception& e) {
    // Nothing here clears this flag, so later calls return at once instead of repeating a slow
    // failing load.
    load_failed_.store(true);
    rerank_reranker_logger()->warn("rerank model {} failed to load; stage disabled for this process\n{}", model_name_, e.what());
    return false;
  }
}

bool QueryReranker::prewarm() {
  std::lock_guard<std::mutex> guard(mu_);
  return ensure_model();
}

// An empty list and nullopt differ: no items is a valid answer, nullopt means no rerank took
// place. For items a, b, c where b has no text and a and c score 0.2 and 0.9, the result is c, a,
// b.
std::optional<std::vector<std::string>> QueryReranker::rescore(std::string_view query,
                                                               const std::vector<RerankItem>& items) {
  if (items.empty()) return std::vector<std::string>{};
  std::vector<std::pair<std::string, std::string>> pairs;
  // Pointers into `items`, which the caller keeps alive for the call; readable_ids[i] belongs to
  // pairs[i] and so to scores[i].
  std::vector<const std::string*> readable_ids;
  std::vector<const std::string*> unreadable_ids;
  std::vector<double> scores;
  {
    // Held across load and scoring, so one reranker scores one query at a time. The sorting below
    // uses locals and runs after the release.
    std::unique_lock<std::mutex> guard(mu_);
    if (!ensure_model()) return std::nullopt;
    for (const auto& [id, content] : items) {
      if (!content.empty() && !core::is_unreadable(content)) {
        readable_ids.push_back(&id);
        pairs.emplace_back(std::string(query), content);
      } else {
        unreadable_ids.push_back(&id);
      }
    }
    // With nothing to score there is no new order to offer, so the caller is told to keep its own.
    if (pairs.empty()) return std::nullopt;
    try {
      scores = model_->score(pairs);
      // A count mismatch would break the pairing of scores with ids, so it is thrown into the
      // handler below and treated as a failed scoring.
      if (scores.size() != pairs.size())
        throw base::Error("the model gave " + std::to_string(scores.size()) + " scores for " +
                          std::to_string(pairs.size()) + " pairs");
    } catch (const std::exception& e) {
      rerank_reranker_logger()->warn("rerank predict failed for query {}; serving the un-reranked order\n{}",
                     query_fingerprint(query), e.what());
      rerank_reranker_logger()->debug("rerank predict failed for query {}", base::py_repr(base::cp_cut(query, 80)));
      return std::nullopt;
    }
  }
  // A NaN score would break the ordering; it ranks last among the readable items.
  for (double& s : scores) {
    if (std::isnan(s)) s = -std::numeric_limits<double>::infinity();
  }
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so items with equal scores keep their incoming order.
  std::stable_sort(order.begin(), order.end(), [&scores](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  std::vector<std::string> out;
  out.reserve(items.size());
  for (std::size_t i : order) out.push_back(*readable_ids[i]);
  // Unscored items follow in their incoming order, so each item's id is returned and none is lost.
  for (const std::string* id : unreadable_ids) out.push_back(*id);
  return out;
}

// The mutex makes concurrent first calls share one object. Creating it loads no model; the first
// prewarm or rescore does.
std::shared_ptr<QueryReranker> shared_reranker() {
  static std::mutex mu;
  // Never destroyed: threads and destructors that run as the process ends use it.
  static std::shared_ptr<QueryReranker>& shared = *new std::shared_ptr<QueryReranker>;
  std::lock_guard<std::mutex> guard(mu);
  if (!shared) shared = std::make_shared<QueryReranker>();
  return shared;
}

}  // namespace orvel::retrieval
