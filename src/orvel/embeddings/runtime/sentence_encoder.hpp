#pragma once
// Sentence embeddings from a sentence-transformers model (all-MiniLM-L6-v2 and
// its kin): BERT, pooling as 1_Pooling/config.json says (mean by default) and
// unit length when modules.json lists a Normalize module or the caller asks.
//
//   auto enc = SentenceEncoder::load("all-MiniLM-L6-v2", {.local_files_only = true});
//   std::vector<float> rows = enc.encode_flat(texts, /*normalize=*/true);  // texts.size() × enc.dimension()
//
// Calls on one encoder are serialised internally, so it may be shared
// between threads; each call computes on the threads of LoadOptions::threads.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/embeddings/runtime/model_source.hpp"
#include "orvel/embeddings/runtime/wordpiece.hpp"

namespace orvel::embeddings::runtime {

class SentenceEncoder {
 public:
  // By hub model id ("all-MiniLM-L6-v2", "org/name"), from the cache or
  // fetched into it (see resolve_model for the errors).
  static SentenceEncoder load(std::string_view model_id, const LoadOptions& options = {});
  // From a directory holding the model's files. Throws ModelFormatError when
  // a file is malformed or the files disagree.
  static SentenceEncoder load_directory(const std::filesystem::path& dir, const LoadOptions& options = {});

  SentenceEncoder(SentenceEncoder&&) noexcept;
  SentenceEncoder& operator=(SentenceEncoder&&) noexcept;
  ~SentenceEncoder();

  // Values per embedding.
  std::size_t dimension() const;
  // Tokens per text, [CLS] and [SEP] included; longer texts are cut.
  std::size_t max_seq_length() const;
  // Whether the model itself normalises (a Normalize module).
  bool normalizes() const;
  const WordPieceTokenizer& tokenizer() const;
  const std::filesystem::path& directory() const;

  // One row per text, in input order; unit length when `normalize` is true or
  // the model normalises.
  std::vector<std::vector<float>> encode(std::span<const std::string> texts, bool normalize = false);
  // The same rows back to back: texts.size() × dimension() values.
  std::vector<float> encode_flat(std::span<const std::string> texts, bool normalize = false);
  std::vector<float> encode_one(std::string_view text, bool normalize = false);

  void set_threads(int n);

 private:
  struct Impl;
  explicit SentenceEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::embeddings::runtime
