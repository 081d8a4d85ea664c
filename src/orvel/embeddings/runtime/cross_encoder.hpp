#pragma once
// Relevance scores from a cross-encoder (ms-marco-MiniLM-L-6-v2 and its kin):
// BERT over "[CLS] query [SEP] document [SEP]", pooler (tanh on [CLS]) and
// the classifier's logit. Larger is more relevant; the scores are the raw
// logits (a sigmoid would not change their order).
//
// Calls on one encoder are serialised internally.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/embeddings/runtime/model_source.hpp"
#include "orvel/embeddings/runtime/wordpiece.hpp"

namespace orvel::embeddings::runtime {

class CrossEncoder {
 public:
  static CrossEncoder load(std::string_view model_id, const LoadOptions& options = {});
  static CrossEncoder load_directory(const std::filesystem::path& dir, const LoadOptions& options = {});

  CrossEncoder(CrossEncoder&&) noexcept;
  CrossEncoder& operator=(CrossEncoder&&) noexcept;
  ~CrossEncoder();

  // Tokens per pair; pairs are cut longest first.
  std::size_t max_length() const;
  std::size_t num_labels() const;
  // Where the model runs: always "cpu".
  std::string device() const { return "cpu"; }
  const WordPieceTokenizer& tokenizer() const;

  // One logit per document, in input order. Needs a single-label model.
  std::vector<float> score(std::string_view query, std::span<const std::string> documents);
  std::vector<float> score_pairs(std::span<const std::pair<std::string, std::string>> pairs);
  // Every label's logit: pairs.size() × num_labels() values.
  std::vector<float> logits(std::span<const std::pair<std::string, std::string>> pairs);

  void set_threads(int n);

 private:
  struct Impl;
  explicit CrossEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::embeddings::runtime
