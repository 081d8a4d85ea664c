#pragma once
// QueryReranker: the cross-encoder rerank stage. One instance owns one model
// for the life of the process: loaded lazily, at most once, never retried
// after a failed load. Given a query and (node id, text) items it returns the
// ids by descending relevance (readable items first, unreadable ones after
// them in input order), or nothing when it cannot rerank; callers then serve
// the un-reranked order. Logs on "orvel.agents.reranker".
//
// The model is loaded only through the runtime: from the local hub cache, or
// fetched by the runtime's checked download (size and SHA-256 verified,
// nothing counts as cached until complete). The load's offline decision goes
// into the in-process environment overlay, never into the process
// environment, since it may run on the pre-warm thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/retrieval/rerank_settings.hpp"

namespace orvel::retrieval {

// A loaded cross-encoder.
class CrossEncoderModel {
 public:
  virtual ~CrossEncoderModel() = default;
  // Where the model runs ("cpu", "cuda").
  virtual std::string device() const = 0;
  // Switches the model to 16-bit floats in place.
  virtual void to_half() = 0;
  // One score per (query, text) pair, in order; larger is more relevant.
  virtual std::vector<double> score(const std::vector<std::pair<std::string, std::string>>& pairs) = 0;
};

// What the stage needs of a cross-encoder runtime.
class CrossEncoderRuntime {
 public:
  virtual ~CrossEncoderRuntime() = default;
  // Whether the runtime can be loaded into this process. It says nothing of
  // any model: a model that is missing makes the load fail, not the probe.
  virtual bool loadable() = 0;
  // The runtime's package name, as the unavailable line names it.
  virtual std::string package_name() const = 0;
  // Loads the model; with `local_files_only` without touching the network.
  // Throws when it cannot.
  virtual std::unique_ptr<CrossEncoderModel> load(std::string_view model_id, bool local_files_only) = 0;
};

// The native model runtime (embeddings/runtime).
std::shared_ptr<CrossEncoderRuntime> native_cross_encoder_runtime();

// (node id, content)
using RerankItem = std::pair<std::string, std::string>;

class QueryReranker {
 public:
  // Loads nothing and cannot fail. A null runtime means the native one.
  explicit QueryReranker(std::string model_name = std::string(RERANK_MODEL),
                         std::shared_ptr<CrossEncoderRuntime> runtime = nullptr);
  QueryReranker(const QueryReranker&) = delete;
  QueryReranker& operator=(const QueryReranker&) = delete;
  ~QueryReranker();

  const std::string& model_name() const { return model_name_; }
  // True when loaded; false after a failed load; otherwise whether the
  // runtime can be loaded (the model is not looked for, so a later load may
  // still fail and disable the stage). Takes no lock and loads nothing.
  bool available();
  // Loads the model unless that was tried; true when it is loaded.
  bool prewarm();
  // The ids reordered, an empty list for no items, or nullopt when the model
  // cannot be loaded, no item is readable or scoring failed.
  std::optional<std::vector<std::string>> rescore(std::string_view query, const std::vector<RerankItem>& items);

  bool loaded() const { return loaded_.load(); }
  bool load_failed() const { return load_failed_.load(); }

 private:
  bool ensure_model();  // with mu_ held
  void log_unavailable_once(const std::string& reason);

  const std::string model_name_;
  std::shared_ptr<CrossEncoderRuntime> runtime_;
  std::unique_ptr<CrossEncoderModel> model_;  // set once under mu_
  std::atomic<bool> loaded_{false};
  std::atomic<bool> load_failed_{false};
  std::atomic<bool> unavailable_logged_{false};
  std::mutex mu_;  // serialises loading and scoring
};

// The process-wide reranker (default model), made on first use.
std::shared_ptr<QueryReranker> shared_reranker();

}  // namespace orvel::retrieval
