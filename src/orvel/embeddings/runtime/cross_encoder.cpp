/*
 * Loads a WordPiece tokenizer and a BERT encoder with its classifier head from one model directory
 * and turns text pairs into logits. Loading by id first resolves the id to a directory, then goes
 * on as a directory load. A scoring call locks the mutex, clears the shared batch, appends one
 * encoded sequence per pair and runs the encoder over the whole batch.
 */
#include "orvel/embeddings/runtime/cross_encoder.hpp"

#include <algorithm>
#include <mutex>

#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/embeddings/runtime/bert.hpp"
#include "orvel/embeddings/runtime/errors.hpp"
#include "orvel/embeddings/runtime/safetensors.hpp"
#include "orvel/embeddings/runtime/wordpiece.hpp"

namespace fs = std::filesystem;

namespace orvel::embeddings::runtime {
namespace {

const orvel::base::Logger& cross_encoder_logger() {
  static const orvel::base::Logger& log = orvel::base::get_logger("orvel.embeddings.runtime");
  return log;
}

}  // namespace

// max_len and labels are set during loading and stay fixed, so the getters read them without
// taking mu.
struct CrossEncoder::Impl {
  std::unique_ptr<WordPieceTokenizer> tokenizer;
  std::unique_ptr<BertEncoder> encoder;
  std::size_t max_len = 0;
  std::size_t labels = 1;

  std::mutex mu;  // serialises scoring; guards batch and the encoder's buffers
  TokenBatch batch;
  Encoding pair;

  // Needs mu held. Closing the sequence records ids.size() as its end, so it must follow the
  // inserts: pairs of 5 and 7 tokens leave offsets 0, 5, 12.
  void add(std::string_view a, std::string_view b) {
    tokenizer->encode_pair(a, b, max_len, pair);
    batch.ids.insert(batch.ids.end(), pair.ids.begin(), pair.ids.end());
    batch.type_ids.insert(batch.type_ids.end(), pair.type_ids.begin(), pair.type_ids.end());
    batch.close_sequence();
  }
  // Pair i's logit for label j is at i * labels + j, so 3 pairs with 2 labels give 6 floats. An
  // empty batch skips the encoder.
  std::vector<float> run() {
    std::vector<float> out(batch.sequences() * labels);
    if (!out.empty()) encoder->classify(batch, out.data());
    return out;
  }
};

CrossEncoder::CrossEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr must be able to delete it. A
// moved-from object holds a null impl_ and can only be assigned to or destroyed.
CrossEncoder::CrossEncoder(CrossEncoder&&) noexcept = default;
CrossEncoder& CrossEncoder::operator=(CrossEncoder&&) noexcept = default;
CrossEncoder::~CrossEncoder() = default;

CrossEncoder CrossEncoder::load(std::string_view model_id, const LoadOptions& options) {
  return load_directory(resolve_model(model_id, cross_encoder_files(), options), options);
}

CrossEncoder CrossEncoder::load_directory(const fs::path& dir, const LoadOptions& options) {
  auto m = std::make_unique<Impl>();
  const BertConfig cfg = BertConfig::from_file(dir / "config.json");
  if (cfg.type_vocab_size < 2) throw ModelFormatError("config.json: a cross-encoder needs type_vocab_size 2 or more");
  m->tokenizer = std::make_unique<WordPieceTokenizer>(WordPieceTokenizer::from_directory(dir));
  // Token ids index the embedding table, so the vocabulary may be smaller than vocab_size but not
  // larger.
  if (m->tokenizer->vocab_size() > static_cast<std::size_t>(cfg.vocab_size)) {
    throw ModelFormatError("vocab.txt holds " + std::to_string(m->tokenizer->vocab_size()) +
                           " tokens, more than the model's vocab_size " + std::to_string(cfg.vocab_size));
  }
  std::size_t max_len = static_cast<std::size_t>(cfg.max_position_embeddings);
  if (auto lim = m->tokenizer->options().model_max_length) max_len = std::min(max_len, *lim);
  // With 512 positions and a model_max_length of 256 the limit is 256. The floor of 3 leaves room
  // for [CLS] and two [SEP].
  m->max_len = std::max<std::size_t>(max_len, 3);
  m->labels = static_cast<std::size_t>(cfg.num_labels);
  auto weights = SafetensorsFile::open(dir / "model.safetensors");
  m->encoder = BertEncoder::load(weights, cfg, true);
  m->encoder->set_threads(options.threads);
  cross_encoder_logger()->debug("cross-encoder loaded from {} (max_length {}, {} labels)", dir.string(), m->max_len, m->labels);
  return CrossEncoder(std::move(m));
}

std::size_t CrossEncoder::max_length() const { return impl_->max_len; }
std::size_t CrossEncoder::num_labels() const { return impl_->labels; }
const WordPieceTokenizer& CrossEncoder::tokenizer() const { return *impl_->tokenizer; }

void CrossEncoder::set_threads(int n) {
  std::lock_guard lock(impl_->mu);
  impl_->encoder->set_threads(n);
}

std::vector<float> CrossEncoder::logits(std::span<const std::pair<std::string, std::string>> pairs) {
  Impl& m = *impl_;
  std::lock_guard lock(m.mu);
  // Cleared before use, so pairs left by a call that threw midway are dropped.
  m.batch.clear();
  for (const auto& [a, b] : pairs) m.add(a, b);
  return m.run();
}

std::vector<float> CrossEncoder::score_pairs(std::span<const std::pair<std::string, std::string>> pairs) {
  if (impl_->labels != 1) {
    throw orvel::base::ValueError("score needs a single-label cross-encoder; this one has " +
                                  std::to_string(impl_->labels) + " labels");
  }
  // logits takes mu itself and std::mutex is not recursive, so the lock must not be held here.
  return logits(pairs);
}

std::vector<float> CrossEncoder::score(std::string_view query, std::span<const std::string> documents) {
  Impl& m = *impl_;
  if (m.labels != 1) {
    throw orvel::base::ValueError("score needs a single-label cross-encoder; this one has " +
                                  std::to_string(m.labels) + " labels");
  }
  std::lock_guard lock(m.mu);
  m.batch.clear();
  for (const auto& d : documents) m.add(query, d);
  return m.run();
}

}  // namespace orvel::embeddings::runtime
