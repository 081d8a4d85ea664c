/*
 * Turns texts into embedding vectors with a BERT model read from a directory. load finds the
 * directory through resolve_model; load_directory reads the module list, the configuration, the
 * vocabulary, the length limits and the pooling modes before it opens the weights, and keeps the
 * result in Impl. The encode calls fill a token batch and pass it to the encoder, which writes dim
 * floats per text. The batch and the encoder are shared between calls, so Impl's mutex is held
 * while they are in use.
 */
#include "orvel/embeddings/runtime/sentence_encoder.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/embeddings/runtime/bert.hpp"
#include "orvel/embeddings/runtime/errors.hpp"
#include "orvel/embeddings/runtime/model_files.hpp"
#include "orvel/embeddings/runtime/safetensors.hpp"
#include "orvel/embeddings/runtime/wordpiece.hpp"

namespace fs = std::filesystem;
using orvel::base::Json;

namespace orvel::embeddings::runtime {
namespace {

const orvel::base::Logger& sentence_encoder_logger() {
  static const orvel::base::Logger& log = orvel::base::get_logger("orvel.embeddings.runtime");
  return log;
}

// Only a JSON true switches a flag on; a missing key, null, 1 or "true" counts as off.
bool flag(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// What modules.json asks for: where the transformer and the pooling config
// live and whether the output is normalised.
struct Pipeline {
  // Relative to the model directory; empty means that directory itself.
  std::string transformer_path;
  // Unset when no Pooling module is listed, in which case load_directory uses a default
  // PoolingModes.
  std::optional<std::string> pooling_path;
  bool normalize = false;
};

Pipeline read_modules(const fs::path& dir) {
  Pipeline p;
  auto modules = detail::read_json_file(dir / "modules.json");
  if (!modules) {
    // A plain BERT checkpoint: mean pooling, as sentence-transformers does.
    return p;
  }
  if (!modules->is_array()) throw ModelFormatError("modules.json: not a JSON array");
  bool transformer = false;
  for (const auto& m : *modules) {
    const auto type = m.is_object() && m.contains("type") && m["type"].is_string() ? m["type"].get<std::string>() : "";
    const auto path = m.is_object() && m.contains("path") && m["path"].is_string() ? m["path"].get<std::string>() : "";
    // The path comes from the file and is joined to the model directory later, so it is checked
    // first. An empty one adds nothing to the join and skips the check.
    if (!path.empty()) validate_repo_file_name(path);
    // Keeps what follows the last dot: "sentence_transformers.models.Pooling" gives "Pooling". A
    // type without a dot is taken whole.
    const auto tail = type.substr(type.rfind('.') == std::string::npos ? 0 : type.rfind('.') + 1);
    // A second Transformer or Pooling entry fails its condition and ends in the error branch, as
    // does an entry without a type. A repeated Normalize changes nothing.
    if (tail == "Transformer" && !transformer) {
      transformer = true;
      p.transformer_path = path;
    } else if (tail == "Pooling" && !p.pooling_path) {
      p.pooling_path = path;
    } else if (tail == "Normalize") {
      p.normalize = true;
    } else {
      throw ModelFormatError("modules.json: unsupported module " + orvel::base::py_repr(type));
    }
  }
  if (!transformer) throw ModelFormatError("modules.json: no Transformer module");
  return p;
}

PoolingModes read_pooling(const fs::path& file, std::int64_t hidden) {
  PoolingModes modes;
  auto cfg = detail::read_json_file(file);
  if (!cfg) return modes;  // mean
  if (!cfg->is_object()) throw ModelFormatError("1_Pooling/config.json: not a JSON object");
  // The key may be absent, but when present it must be an integer equal to hidden, because
  // load_directory works out the output dimension from hidden_size alone.
  if (auto it = cfg->find("word_embedding_dimension");
      it != cfg->end() && !(it->is_number_integer() && it->get<std::int64_t>() == hidden)) {
    throw ModelFormatError("1_Pooling/config.json: word_embedding_dimension does not match hidden_size " +
                           std::to_string(hidden));
  }
  // Once the file exists it decides all four modes, so a key it leaves out switches that mode off,
  // even mean.
  modes.cls = flag(*cfg, "pooling_mode_cls_token");
  modes.max = flag(*cfg, "pooling_mode_max_tokens");
  modes.mean = flag(*cfg, "pooling_mode_mean_tokens");
  modes.mean_sqrt_len = flag(*cfg, "pooling_mode_mean_sqrt_len_tokens");
  for (const char* unsupported : {"pooling_mode_weightedmean_tokens", "pooling_mode_lasttoken"}) {
    if (flag(*cfg, unsupported)) {
      throw ModelFormatError(std::string("1_Pooling/config.json: ") + unsupported + " is not supported");
    }
  }
  // With no mode on, the dimension would be hidden_size * 0 and the vectors empty.
  if (modes.count() == 0) throw ModelFormatError("1_Pooling/config.json: no pooling mode is switched on");
  return modes;
}

}  // namespace

// Holding the state behind a pointer lets SentenceEncoder be moved although a std::mutex cannot
// be.
struct SentenceEncoder::Impl {
  fs::path dir;
  std::unique_ptr<WordPieceTokenizer> tokenizer;
  std::unique_ptr<BertEncoder> encoder;
  PoolingModes modes;
  bool normalize = false;
  bool lowercase_input = false;  // sentence_bert_config.json's do_lower_case
  std::size_t max_len = 0;
  std::size_t dim = 0;

  std::mutex mu;  // serialises encode calls; guards batch and the encoder's buffers
  TokenBatch batch;

  // Refills the shared batch with one sequence per text, in order. The caller must hold mu, as it
  // must for add.
  void tokenize(std::span<const std::string> texts) {
    batch.clear();
    for (const auto& text : texts) add(text);
  }
  void add(std::string_view text) {
    batch.ids.push_back(tokenizer->cls_id());
    // limit is a total length of batch.ids, not a count for this text, and leaves one place for
    // the closing token. With 10 ids already there and max_len 8, the opening token makes 11,
    // limit is 17 and the closing token brings 18, so this text takes 8 at most.
    const std::size_t limit = batch.ids.size() + max_len - 2;
    if (lowercase_input) {
      tokenizer->tokenize(orvel::base::py_lower(text), limit, batch.ids);
    } else {
      tokenizer->tokenize(text, limit, batch.ids);
    }
    batch.ids.push_back(tokenizer->sep_id());
    // Single texts have no second segment, so the new positions get type 0; those of earlier texts
    // are untouched.
    batch.type_ids.resize(batch.ids.size(), 0);
    batch.close_sequence();
  }
};

SentenceEncoder::SentenceEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defined here because destroying an Impl through unique_ptr needs the
// complete type.
SentenceEncoder::SentenceEncoder(SentenceEncoder&&) noexcept = default;
SentenceEncoder& SentenceEncoder::operator=(SentenceEncoder&&) noexcept = default;
SentenceEncoder::~SentenceEncoder() = default;

SentenceEncoder SentenceEncoder::load(std::string_view model_id, const LoadOptions& options) {
  return load_directory(resolve_model(model_id, sentence_model_files(), options), options);
}

SentenceEncoder SentenceEncoder::load_directory(const fs::path& dir, const LoadOptions& options) {
  auto m = std::make_unique<Impl>();
  m->dir = dir;
  const Pipeline pipe = read_modules(dir);
  const fs::path model_dir = pipe.transformer_path.empty() ? dir : dir / pipe.transformer_path;
  const BertConfig cfg = BertConfig::from_file(model_dir / "config.json");
  m->tokenizer = std::make_unique<WordPieceTokenizer>(WordPieceTokenizer::from_directory(model_dir));
  // A token id of vocab_size or more would have no row in the model's embedding table. A smaller
  // vocabulary is accepted.
  if (m->tokenizer->vocab_size() > static_cast<std::size_t>(cfg.vocab_size)) {
    throw ModelFormatError("vocab.txt holds " + std::to_string(m->tokenizer->vocab_size()) +
                           " tokens, more than the model's vocab_size " + std::to_string(cfg.vocab_size));
  }
  // Length: sentence_bert_config.json, else the tokenizer's limit; never
  // past the position table.
  std::size_t max_len = static_cast<std::size_t>(cfg.max_position_embeddings);
  // This limit counts only when no max_seq_length is given, since that value replaces max_len
  // below. With 512 positions, a tokenizer limit of 128 and max_seq_length 256, the result is 256.
  if (auto lim = m->tokenizer->options().model_max_length) max_len = std::min(max_len, *lim);
  if (auto sb = detail::read_json_file(model_dir / "sentence_bert_config.json")) {
    if (!sb->is_object()) throw ModelFormatError("sentence_bert_config.json: not a JSON object");
    // A null counts as absent and keeps the limit found so far.
    if (auto it = sb->find("max_seq_length"); it != sb->end() && !it->is_null()) {
      if (!it->is_number_integer() || it->get<std::int64_t>() < 1) {
        throw ModelFormatError("sentence_bert_config.json: max_seq_length must be a positive integer");
      }
      max_len = std::min(static_cast<std::size_t>(it->get<std::int64_t>()),
                         static_cast<std::size_t>(cfg.max_position_embeddings));
    }
    m->lowercase_input = flag(*sb, "do_lower_case");
  }
  // Every sequence carries an opening and a closing token. Below 2, max_len - 2 in Impl::add would
  // wrap to a huge unsigned number.
  m->max_len = std::max<std::size_t>(max_len, 2);
  // The pooling path is joined to dir and not to model_dir, because modules.json gives both paths
  // relative to the top directory.
  m->modes = pipe.pooling_path ? read_pooling(dir / *pipe.pooling_path / "config.json", cfg.hidden_size)
                               : PoolingModes{};
  m->normalize = pipe.normalize;
  // Each mode that is on adds hidden_size values: 384 with cls and mean gives 768.
  m->dim = static_cast<std::size_t>(cfg.hidden_size) * m->modes.count();
  // weights is a local, so the file is closed when this function returns and the encoder must not
  // refer to it afterwards.
  auto weights = SafetensorsFile::open(model_dir / "model.safetensors");
  m->encoder = BertEncoder::load(weights, cfg, false);
  m->encoder->set_threads(options.threads);
  sentence_encoder_logger()->debug("sentence encoder loaded from {} (dimension {}, max_seq_length {})", dir.string(), m->dim,
                  m->max_len);
  return SentenceEncoder(std::move(m));
}

std::size_t SentenceEncoder::dimension() const { return impl_->dim; }
std::size_t SentenceEncoder::max_seq_length() const { return impl_->max_len; }
bool SentenceEncoder::normalizes() const { return impl_->normalize; }
const WordPieceTokenizer& SentenceEncoder::tokenizer() const { return *impl_->tokenizer; }
const fs::path& SentenceEncoder::directory() const { return impl_->dir; }

void SentenceEncoder::set_threads(int n) {
  // Waits for a running encode call, so the thread count does not change in the middle of a
  // computation.
  std::lock_guard lock(impl_->mu);
  impl_->encoder->set_threads(n);
}

std::vector<float> SentenceEncoder::encode_flat(std::span<const std::string> texts, bool normalize) {
  Impl& m = *impl_;
  std::vector<float> out(texts.size() * m.dim);
  // An empty batch never reaches the encoder, and this case takes no lock.
  if (texts.empty()) return out;
  std::lock_guard lock(m.mu);
  m.tokenize(texts);
  // The argument can only add normalisation: passing false does not switch off a Normalize module
  // of the model.
  m.encoder->embed(m.batch, m.modes, normalize || m.normalize, out.data());
  return out;
}

std::vector<std::vector<float>> SentenceEncoder::encode(std::span<const std::string> texts, bool normalize) {
  const auto flat = encode_flat(texts, normalize);
  std::vector<std::vector<float>> rows(texts.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Row i covers i * dim up to (i + 1) * dim; with a dimension of 384, row 1 is values 384 to
    // 767.
    rows[i].assign(flat.begin() + static_cast<std::ptrdiff_t>(i * impl_->dim),
                   flat.begin() + static_cast<std::ptrdiff_t>((i + 1) * impl_->dim));
  }
  return rows;
}

// Does the work of encode_flat for a single text, but takes a view, so the caller need not build a
// std::string.
std::vector<float> SentenceEncoder::encode_one(std::string_view text, bool normalize) {
  Impl& m = *impl_;
  std::vector<float> out(m.dim);
  std::lock_guard lock(m.mu);
  m.batch.clear();
  m.add(text);
  m.encoder->embed(m.batch, m.modes, normalize || m.normalize, out.data());
  return out;
}

}  // namespace orvel::embeddings::runtime
