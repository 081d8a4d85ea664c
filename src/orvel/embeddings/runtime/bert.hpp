#pragma once
// fp32 BERT encoder: embeddings + LayerNorm, N layers of multi-head
// self-attention and feed-forward with residual LayerNorms, optional pooler
// and classifier head. Runs on OpenBLAS (one GEMM per projection over every
// token of a batch, single-threaded) with Eigen for the element-wise work,
// on the caller's thread or on the encoder's own pool.
//
// The sequences of a batch are packed back to back without padding: every
// projection sees all tokens of the batch as one matrix, and each sequence
// attends only to its own tokens, which is exactly what a padding mask gives
// and costs nothing for the padding. Work buffers are kept between calls and
// the batch is processed in slices of at most kMaxBatchTokens tokens, so
// resident memory stays flat. Not thread-safe: the façades serialise calls.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace orvel::embeddings::runtime {

class SafetensorsFile;

enum class Activation { Gelu, GeluTanh, Relu };

struct BertConfig {
  std::int64_t vocab_size = 0;
  std::int64_t hidden_size = 0;
  std::int64_t num_hidden_layers = 0;
  std::int64_t num_attention_heads = 0;
  std::int64_t intermediate_size = 0;
  std::int64_t max_position_embeddings = 0;
  std::int64_t type_vocab_size = 2;
  double layer_norm_eps = 1e-12;
  Activation hidden_act = Activation::Gelu;
  std::int64_t num_labels = 2;  // classifier outputs (num_labels or the size of id2label)

  // config.json. Throws ModelFormatError naming every missing or bad field.
  static BertConfig from_file(const std::filesystem::path& config_json);
  static BertConfig from_json_text(std::string_view text);
};

// Token ids of several sequences packed back to back.
struct TokenBatch {
  std::vector<std::int32_t> ids;
  std::vector<std::int32_t> type_ids;
  std::vector<std::size_t> offsets{0};  // sequence i is [offsets[i], offsets[i+1])

  std::size_t sequences() const { return offsets.size() - 1; }
  std::size_t tokens() const { return ids.size(); }
  void clear() {
    ids.clear();
    type_ids.clear();
    offsets.assign(1, 0);
  }
  // Closes the sequence made of the ids appended since the last close.
  void close_sequence() { offsets.push_back(ids.size()); }
};

// Which token vectors make a sentence embedding; several modes are
// concatenated in the order cls, max, mean, mean_sqrt_len.
struct PoolingModes {
  bool cls = false;
  bool max = false;
  bool mean = true;
  bool mean_sqrt_len = false;
  std::size_t count() const { return std::size_t(cls) + max + mean + mean_sqrt_len; }
};

class BertEncoder {
 public:
  // Most tokens in one forward pass; longer batches run in slices.
  static constexpr std::size_t kMaxBatchTokens = 4096;

  // Reads the weights named by `config` from the file ("bert." prefix
  // optional; LayerNorm weight/bias or gamma/beta). With `classifier` the
  // pooler and the classifier head are loaded too. Shapes are checked against
  // the configuration; unused tensors are ignored.
  static std::unique_ptr<BertEncoder> load(SafetensorsFile& file, const BertConfig& config, bool classifier);
  ~BertEncoder();
  BertEncoder(const BertEncoder&) = delete;
  BertEncoder& operator=(const BertEncoder&) = delete;

  const BertConfig& config() const;
  bool has_classifier() const;

  // Sentence embeddings: one row of hidden_size × modes.count() values per
  // sequence, written to `out` (row-major), L2-normalised when asked.
  void embed(const TokenBatch& batch, const PoolingModes& modes, bool normalize, float* out);
  // Classifier logits: one row of num_labels values per sequence.
  void classify(const TokenBatch& batch, float* out);

  // Threads of the encoder's own pool (see LoadOptions::threads). 1 runs
  // everything on the calling thread.
  void set_threads(int n);

  // Multiply-adds ×2 of one forward pass over sequences of these lengths
  // (projections and attention), for throughput figures.
  static double forward_flops(const BertConfig& config, std::span<const std::size_t> lengths);

 private:
  struct Impl;
  explicit BertEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::embeddings::runtime
