/*
 * Runs BERT inference on the CPU: checks a model's config.json, loads its weights, and turns
 * batches of token ids into sentence vectors or classifier scores. embed and classify cut a batch
 * into slices of whole sequences; for each slice forward lays the tokens out as one matrix without
 * padding, takes it through attention and finish_layer for every layer, and leaves the result in
 * work buffers from which the caller pools. Those buffers belong to the encoder and are reused, so
 * calls on one encoder must not overlap. Threads come from the encoder's own pool, while BLAS
 * itself has to stay single-threaded.
 */
#include "orvel/embeddings/runtime/bert.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include <cblas.h>
#include <nlohmann/json.hpp>
#include <Eigen/Core>
#include <unsupported/Eigen/SpecialFunctions>

#include "orvel/base/json.hpp"
#include "orvel/base/text.hpp"
#include "orvel/embeddings/runtime/errors.hpp"
#include "orvel/embeddings/runtime/safetensors.hpp"
#include "orvel/embeddings/runtime/threads.hpp"
#include "orvel/embeddings/runtime/worker_pool.hpp"

namespace fs = std::filesystem;

namespace orvel::embeddings::runtime {
namespace {

using ArrayMap = Eigen::Map<Eigen::ArrayXf>;
using ConstArrayMap = Eigen::Map<const Eigen::ArrayXf>;

// Rows of the feed-forward intermediate buffer computed at once.
constexpr std::size_t kFfnRows = 1024;

blasint bi(std::size_t v) { return static_cast<blasint>(v); }

// C[m×n] = alpha · A[m×k] · B[n×k]ᵀ + beta · C (row-major; B as PyTorch stores Linear weights).
void gemm_nt(std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a, std::size_t lda, const float* b,
             std::size_t ldb, float beta, float* c, std::size_t ldc) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, bi(m), bi(n), bi(k), alpha, a, bi(lda), b, bi(ldb), beta, c,
              bi(ldc));
}

// C[m×n] = A[m×k] · B[k×n].
void gemm_nn(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
             std::size_t ldb, float* c, std::size_t ldc) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, bi(m), bi(n), bi(k), 1.0f, a, bi(lda), b, bi(ldb), 0.0f, c,
              bi(ldc));
}

// x ← LayerNorm(x + bias) row by row.
void bias_layer_norm(float* x, std::size_t rows, std::size_t h, const float* bias, const float* gamma,
                     const float* beta, float eps) {
  const ConstArrayMap g(gamma, static_cast<Eigen::Index>(h));
  const ConstArrayMap b(beta, static_cast<Eigen::Index>(h));
  for (std::size_t r = 0; r < rows; ++r) {
    ArrayMap row(x + r * h, static_cast<Eigen::Index>(h));
    // The bias of the dense layer before this norm is added here, which saves a separate pass over
    // the rows. The embedding norm has no such bias and passes null.
    if (bias) row += ConstArrayMap(bias, static_cast<Eigen::Index>(h));
    const float mean = row.mean();
    row -= mean;
    // The row is already centred, so the mean of its squares is the variance (divided by h, not h
    // - 1). A row of 1 and 3 has mean 2, becomes -1 and 1, and has variance 1.
    const float var = row.square().mean();
    // With eps inside the root, a row of equal values gives a finite factor; the centred zeros
    // then leave just b.
    const float inv = 1.0f / std::sqrt(var + eps);
    row = row * inv * g + b;
  }
}

// Adds the bias and applies the activation while the row is still in cache. Unlike in
// bias_layer_norm, the bias must not be null.
void bias_activation(float* x, std::size_t rows, std::size_t n, const float* bias, Activation act) {
  const ConstArrayMap bb(bias, static_cast<Eigen::Index>(n));
  for (std::size_t r = 0; r < rows; ++r) {
    ArrayMap row(x + r * n, static_cast<Eigen::Index>(n));
    row += bb;
    switch (act) {
      case Activation::Gelu:
        row = 0.5f * row * (1.0f + (row * 0.70710678118654752f).erf());  // x/√2
        break;
      case Activation::GeluTanh:
        row = 0.5f * row * (1.0f + (0.7978845608028654f * (row + 0.044715f * row.cube())).tanh());
        break;
      case Activation::Relu:
        row = row.max(0.0f);
        break;
    }
  }
}

void softmax_rows(float* s, std::size_t rows, std::size_t n) {
  for (std::size_t r = 0; r < rows; ++r) {
    ArrayMap row(s + r * n, static_cast<Eigen::Index>(n));
    // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and the sum is
    // at least about 1. Scores of 1000 and 1000 become 0 and 0, then 1 and 1, then 0.5 each.
    row = (row - row.maxCoeff()).exp();
    row *= 1.0f / row.sum();
  }
}

// Weights of one encoder layer. Matrices are row-major with one row per output, the layout gemm_nt
// expects for its B. ln1 follows the attention block and ln2 the feed-forward block.
struct Layer {
  std::vector<float> wqkv, bqkv;  // [3H, H], [3H]: query, key, value stacked
  std::vector<float> wo, bo;      // [H, H], [H]
  std::vector<float> ln1_g, ln1_b;
  std::vector<float> w1, b1;  // [I, H], [I]
  std::vector<float> w2, b2;  // [H, I], [H]
  std::vector<float> ln2_g, ln2_b;
};

// --- config.json ---------------------------------------------------------

BertConfig parse_config(const orvel::base::Json& j, const std::string& source) {
  if (!j.is_object()) throw ModelFormatError(source + ": not a JSON object");
  // Problems are collected rather than thrown one by one, so a single exception names everything
  // wrong with the configuration.
  std::vector<std::string> problems;
  BertConfig c;
  // Reads one bounded integer. A null counts as absent, and an absent optional key leaves the
  // default in place. A bad value is only recorded, so dst keeps its default and the later checks
  // still run.
  const auto int_field = [&](const char* key, std::int64_t& dst, bool required, std::int64_t max) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      if (required) problems.push_back(std::string(key) + " is missing");
      return;
    }
    if (!it->is_number_integer() || it->get<std::int64_t>() < 1 || it->get<std::int64_t>() > max) {
      problems.push_back(std::string(key) + " must be an integer from 1 to " + std::to_string(max));
      return;
    }
    dst = it->get<std::int64_t>();
  };
  // The upper limits also keep the size arithmetic in load within 64 bits: at most 2^24 * 2^16 =
  // 2^40 floats for the word table and 3 * 2^32 for a stacked attention matrix.
  int_field("vocab_size", c.vocab_size, true, 1 << 24);
  int_field("hidden_size", c.hidden_size, true, 1 << 16);
  int_field("num_hidden_layers", c.num_hidden_layers, true, 1 << 10);
  int_field("num_attention_heads", c.num_attention_heads, true, 1 << 10);
  int_field("intermediate_size", c.intermediate_size, true, 1 << 18);
  int_field("max_position_embeddings", c.max_position_embeddings, true, 1 << 20);
  int_field("type_vocab_size", c.type_vocab_size, false, 1 << 10);
  if (auto it = j.find("layer_norm_eps"); it != j.end() && !it->is_null()) {
    // The comparisons are negated so that a NaN, which fails both of them, is refused too.
    if (!it->is_number() || !(it->get<double>() > 0) || !(it->get<double>() < 1)) {
      problems.push_back("layer_norm_eps must be a number between 0 and 1");
    } else {
      c.layer_norm_eps = it->get<double>();
    }
  }
  if (auto it = j.find("hidden_act"); it != j.end() && !it->is_null()) {
    const std::string act = it->is_string() ? it->get<std::string>() : std::string();
    if (act == "gelu") {
      c.hidden_act = Activation::Gelu;
    } else if (act == "gelu_new" || act == "gelu_pytorch_tanh" || act == "gelu_fast") {
      c.hidden_act = Activation::GeluTanh;
    } else if (act == "relu") {
      c.hidden_act = Activation::Relu;
    } else {
      problems.push_back("hidden_act " + orvel::base::py_repr(it->dump()) + " is not supported");
    }
  }
  if (auto it = j.find("position_embedding_type");
      it != j.end() && !it->is_null() && !(it->is_string() && it->get<std::string>() == "absolute")) {
    problems.push_back("position_embedding_type must be \"absolute\"");
  }
  // An absent model_type is accepted, but an explicit null is refused, unlike the optional keys
  // above.
  if (auto it = j.find("model_type"); it != j.end() && !(it->is_string() && it->get<std::string>() == "bert")) {
    problems.push_back("model_type must be \"bert\"");
  }
  // A usable num_labels wins; otherwise the number of id2label entries decides, so a map of three
  // labels gives 3. With neither, the default stays.
  if (auto it = j.find("num_labels"); it != j.end() && it->is_number_integer() && it->get<std::int64_t>() >= 1) {
    c.num_labels = it->get<std::int64_t>();
  } else if (auto l = j.find("id2label"); l != j.end() && l->is_object() && !l->empty()) {
    c.num_labels = static_cast<std::int64_t>(l->size());
  }
  // A field that failed above still holds its default, so the guards keep a zero out of the
  // modulo. The rule itself lets the heads share a row evenly: 384 columns and 12 heads give 32
  // each.
  if (c.hidden_size > 0 && c.num_attention_heads > 0 && c.hidden_size % c.num_attention_heads != 0) {
    problems.push_back("hidden_size must be a multiple of num_attention_heads");
  }
  if (!problems.empty()) {
    std::string msg = source + ": ";
    for (std::size_t i = 0; i < problems.size(); ++i) msg += (i ? "; " : "") + problems[i];
    throw ModelFormatError(msg);
  }
  return c;
}

}  // namespace

BertConfig BertConfig::from_json_text(std::string_view text) {
  orvel::base::Json j;
  try {
    j = orvel::base::loads(text);
  } catch (const std::exception& e) {
    // Whatever the parser throws is rethrown as ModelFormatError, so callers handle bad syntax and
    // bad values alike.
    throw ModelFormatError(std::string("config.json: ") + e.what());
  }
  return parse_config(j, "config.json");
}

BertConfig BertConfig::from_file(const fs::path& config_json) {
  std::ifstream in(config_json, std::ios::binary);
  // An unreadable file is a plain base::Error, distinct from the ModelFormatError for bad
  // contents.
  if (!in) throw orvel::base::Error("cannot read " + config_json.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return from_json_text(ss.str());
}

// --- encoder ---------------------------------------------------------------

struct BertEncoder::Impl {
  BertConfig cfg;
  // Hidden size, feed-forward size, number of heads and columns per head (H / NH), kept as size_t
  // for indexing.
  std::size_t H = 0, I = 0, NH = 0, DH = 0;
  float eps = 1e-12f;

  std::vector<float> word, pos, type, emb_g, emb_b;
  std::vector<Layer> layers;
  bool classifier = false;
  std::vector<float> pool_w, pool_b, cls_w, cls_b;

  // Work buffers, grown on demand and kept.
  std::vector<float> hidden, qkv, ctx, cls_h, cls_ctx, pooled;
  // A task writes only to the entry of its own slot, so no lock is needed. Both outer vectors must
  // have at least slots() entries; load and set_threads see to that.
  std::vector<std::vector<float>> scores, inter;  // one of each per thread slot
  std::unique_ptr<WorkerPool> pool;

  // Buffers only ever grow, so a buffer may be longer than the current slice and hold stale values
  // at its end. Code that reads one must go by its own row counts, not by size().
  static void grow(std::vector<float>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
  }
  int slots() const { return pool ? pool->size() : 1; }

  // fn(r0, r1, slot) over [0, rows) in one block per thread (rows kept in
  // multiples of 8 so every product still sees a good-sized matrix).
  template <typename Fn>
  void parallel_rows(std::size_t rows, Fn&& fn) {
    // Asks for one block per started 64 rows, up to the number of slots. 200 rows on 8 slots give
    // (200 + 63) / 64 = 4 blocks; 64 rows or fewer run on the calling thread as slot 0. More than
    // one block implies that a pool exists.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(slots()), (rows + 63) / 64);
    if (n <= 1) {
      fn(std::size_t{0}, rows, 0);
      return;
    }
    // For 200 rows in 4 blocks, 50 is rounded up to a step of 56, giving 0-56, 56-112, 112-168 and
    // 168-200. Rounding can reduce the number of blocks, so it is computed again from the step for
    // the run.
    const std::size_t step = ((rows + n - 1) / n + 7) / 8 * 8;
    pool->run((rows + step - 1) / step, [&](std::size_t i, int slot) {
      fn(i * step, std::min(rows, (i + 1) * step), slot);
    });
  }

  void forward(const TokenBatch& b, std::size_t first, std::size_t last, bool cls_only);
  void attention(const TokenBatch& b, std::size_t first, std::size_t last, bool cls_only);
  // Rows [r0, r1) of x: attention output projection + LayerNorm, then the
  // feed-forward block + LayerNorm (residuals kept in x).
  void finish_layer(const Layer& l, const float* attn, float* x, std::size_t r0, std::size_t r1, int slot);
};

void BertEncoder::Impl::finish_layer(const Layer& l, const float* attn, float* x, std::size_t r0, std::size_t r1,
                                     int slot) {
  if (r0 >= r1) return;
  float* xr = x + r0 * H;
  const std::size_t rows = r1 - r0;
  // The factor 1 for C adds the projection onto xr, which still holds the layer's input: that is
  // the residual connection. The projection's bias follows inside bias_layer_norm.
  gemm_nt(rows, H, H, 1.0f, attn + r0 * H, H, l.wo.data(), H, 1.0f, xr, H);
  bias_layer_norm(xr, rows, H, l.bo.data(), l.ln1_g.data(), l.ln1_b.data(), eps);
  std::vector<float>& mid = inter[static_cast<std::size_t>(slot)];
  for (std::size_t c0 = 0; c0 < rows; c0 += kFfnRows) {
    const std::size_t n = std::min(kFfnRows, rows - c0);
    float* xc = xr + c0 * H;
    grow(mid, n * I);
    gemm_nt(n, I, H, 1.0f, xc, H, l.w1.data(), H, 0.0f, mid.data(), I);
    bias_activation(mid.data(), n, I, l.b1.data(), cfg.hidden_act);
    // xc is both the input of the first product and the residual of this one, so mid has to be
    // complete before xc is written.
    gemm_nt(n, H, I, 1.0f, mid.data(), I, l.w2.data(), I, 1.0f, xc, H);
    bias_layer_norm(xc, n, H, l.b2.data(), l.ln2_g.data(), l.ln2_b.data(), eps);
  }
}

// Scaled dot-product attention of every head of every sequence, one task per
// (sequence, head). Reads qkv; writes ctx (or, with cls_only, each sequence's
// first row into cls_ctx).
void BertEncoder::Impl::attention(const TokenBatch& b, std::size_t first, std::size_t last, bool cls_only) {
  // Offsets count tokens over the whole batch, while the work buffers start at the slice's first
  // token; subtracting base converts between the two.
  const std::size_t base = b.offsets[first];
  const std::size_t n_seq = last - first;
  // Passed to the product as its alpha, so the scores come out scaled without another pass.
  const float scale = 1.0f / std::sqrt(static_cast<float>(DH));
  // Each row of qkv holds query, key and value side by side, so stepping to the next token skips 3
  // * H floats. With H = 384 and 32 columns per head, head 2 finds its query at column 64, its key
  // at 448 and its value at 832.
  const std::size_t ld = 3 * H;
  const auto task = [&](std::size_t t, int slot) {
    // Tasks run through all heads of one sequence before the next: with 12 heads, task 25 is head
    // 1 of the slice's third sequence.
    const std::size_t s = first + t / NH;
    const std::size_t h = t % NH;
    const std::size_t r0 = b.offsets[s] - base;
    const std::size_t len = b.offsets[s + 1] - b.offsets[s];
    // With cls_only just the first token asks, but it still attends to the keys and values of the
    // whole sequence. The score matrix shrinks from len * len to 1 * len.
    const std::size_t qrows = cls_only ? 1 : len;
    std::vector<float>& sc = scores[static_cast<std::size_t>(slot)];
    grow(sc, qrows * len);
    const float* q = qkv.data() + r0 * ld + h * DH;
    const float* k = q + H;
    const float* v = q + 2 * H;
    // No attention mask is needed: there is no padding, and the task sees only the rows of its own
    // sequence.
    gemm_nt(qrows, len, DH, scale, q, ld, k, ld, 0.0f, sc.data(), len);
    softmax_rows(sc.data(), qrows, len);
    // Each head writes its own DH columns of the output rows, so tasks never overlap and the heads
    // end up already concatenated.
    float* out = cls_only ? cls_ctx.data() + (s - first) * H + h * DH : ctx.data() + r0 * H + h * DH;
    gemm_nn(qrows, DH, len, sc.data(), len, v, ld, out, H);
  };
  const std::size_t tasks = n_seq * NH;
  if (pool) {
    pool->run(tasks, task);
  } else {
    for (std::size_t t = 0; t < tasks; ++t) task(t, 0);
  }
}

void BertEncoder::Impl::forward(const TokenBatch& b, std::size_t first, std::size_t last, bool cls_only) {
  const std::size_t base = b.offsets[first];
  const std::size_t T = b.offsets[last] - base;
  const std::size_t B = last - first;
  // All shared buffers are sized before any parallel work starts, since a resize may move the
  // storage the tasks point into.
  grow(hidden, T * H);
  grow(qkv, T * 3 * H);
  grow(ctx, T * H);
  if (cls_only) {
    grow(cls_h, B * H);
    grow(cls_ctx, B * H);
  }

  // Embeddings: word + position + token type, then LayerNorm.
  for (std::size_t s = first; s < last; ++s) {
    const std::size_t len = b.offsets[s + 1] - b.offsets[s];
    // Positions index the position table directly, so a longer sequence would read past its end.
    // The exception can come after earlier slices have already written their rows of the caller's
    // output.
    if (len > static_cast<std::size_t>(cfg.max_position_embeddings)) {
      throw orvel::base::ValueError("sequence of " + std::to_string(len) + " tokens exceeds the model's " +
                                    std::to_string(cfg.max_position_embeddings) + " positions");
    }
    for (std::size_t p = 0; p < len; ++p) {
      const std::size_t t = b.offsets[s] + p;
      const auto id = b.ids[t];
      const auto tt = b.type_ids[t];
      // Both ids become row numbers of weight tables below, so they are checked before any pointer
      // is formed.
      if (id < 0 || id >= cfg.vocab_size || tt < 0 || tt >= cfg.type_vocab_size) {
        throw orvel::base::ValueError("token id out of the model's range");
      }
      ArrayMap row(hidden.data() + (t - base) * H, static_cast<Eigen::Index>(H));
      row = ConstArrayMap(word.data() + static_cast<std::size_t>(id) * H, static_cast<Eigen::Index>(H)) +
            ConstArrayMap(pos.data() + p * H, static_cast<Eigen::Index>(H)) +
            ConstArrayMap(type.data() + static_cast<std::size_t>(tt) * H, static_cast<Eigen::Index>(H));
    }
  }
  parallel_rows(T, [&](std::size_t r0, std::size_t r1, int) {
    bias_layer_norm(hidden.data() + r0 * H, r1 - r0, H, nullptr, emb_g.data(), emb_b.data(), eps);
  });

  for (std::size_t li = 0; li < layers.size(); ++li) {
    const Layer& l = layers[li];
    // Only the last layer can be cut down to first tokens; every earlier layer must update all
    // tokens, because the next one attends to them.
    const bool only_cls = cls_only && li + 1 == layers.size();
    // Q, K, V of every token in one product (bias first, accumulated into).
    parallel_rows(T, [&](std::size_t r0, std::size_t r1, int) {
      // Each row starts as a copy of the bias, and the product is then added on top, which takes
      // the place of a separate bias pass.
      for (std::size_t t = r0; t < r1; ++t) std::copy(l.bqkv.begin(), l.bqkv.end(), qkv.begin() + t * 3 * H);
      gemm_nt(r1 - r0, 3 * H, H, 1.0f, hidden.data() + r0 * H, H, l.wqkv.data(), H, 1.0f, qkv.data() + r0 * 3 * H,
              3 * H);
    });
    // Attention reads qkv, not hidden, so once it has finished the rows of hidden can be
    // overwritten independently.
    attention(b, first, last, only_cls);
    if (!only_cls) {
      parallel_rows(T, [&](std::size_t r0, std::size_t r1, int slot) {
        finish_layer(l, ctx.data(), hidden.data(), r0, r1, slot);
      });
    } else {
      // Only the first token's vector is read after this layer: finish it alone.
      for (std::size_t s = first; s < last; ++s) {
        // The first tokens' rows are gathered into cls_h in the same order as cls_ctx, where they
        // serve as the residual of the last layer. hidden itself is left holding that layer's
        // input, so classify must read cls_h.
        std::copy_n(hidden.begin() + static_cast<std::ptrdiff_t>((b.offsets[s] - base) * H), H,
                    cls_h.begin() + static_cast<std::ptrdiff_t>((s - first) * H));
      }
      parallel_rows(B, [&](std::size_t r0, std::size_t r1, int slot) {
        finish_layer(l, cls_ctx.data(), cls_h.data(), r0, r1, slot);
      });
    }
  }
}

BertEncoder::BertEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BertEncoder::~BertEncoder() = default;

const BertConfig& BertEncoder::config() const { return impl_->cfg; }
bool BertEncoder::has_classifier() const { return impl_->classifier; }

std::unique_ptr<BertEncoder> BertEncoder::load(SafetensorsFile& file, const BertConfig& c, bool classifier) {
  // The encoder runs BLAS calls from several pool threads at once, so threads inside BLAS would
  // multiply with them.
  if (!blas_single_threaded()) {
    throw orvel::base::Error("OpenBLAS is not limited to one thread; the encoder would compete with its threads");
  }
  auto m = std::make_unique<Impl>();
  m->cfg = c;
  m->H = static_cast<std::size_t>(c.hidden_size);
  m->I = static_cast<std::size_t>(c.intermediate_size);
  m->NH = static_cast<std::size_t>(c.num_attention_heads);
  m->DH = m->H / m->NH;
  m->eps = static_cast<float>(c.layer_norm_eps);
  m->classifier = classifier;
  // A fresh encoder has no pool and works as slot 0 on the calling thread, hence one scratch
  // buffer of each kind.
  m->scores.resize(1);
  m->inter.resize(1);

  // The word table's name decides whether encoder tensors carry the "bert." prefix. The classifier
  // tensors are looked up without it in either case.
  const std::string prefix = file.contains("bert.embeddings.word_embeddings.weight") ? "bert." : "";
  const std::int64_t H = c.hidden_size, I = c.intermediate_size;
  const auto get = [&](const std::string& name, std::initializer_list<std::int64_t> shape) {
    const std::vector<std::int64_t> sh(shape);
    return file.read_f32(name, sh);
  };
  // LayerNorm parameters carry either name pair, depending on the checkpoint's age.
  const auto get_ln = [&](const std::string& stem, std::vector<float>& g, std::vector<float>& b) {
    const bool old = !file.contains(stem + ".weight") && file.contains(stem + ".gamma");
    g = get(stem + (old ? ".gamma" : ".weight"), {H});
    b = get(stem + (old ? ".beta" : ".bias"), {H});
  };
  m->word = get(prefix + "embeddings.word_embeddings.weight", {c.vocab_size, H});
  m->pos = get(prefix + "embeddings.position_embeddings.weight", {c.max_position_embeddings, H});
  m->type = get(prefix + "embeddings.token_type_embeddings.weight", {c.type_vocab_size, H});
  get_ln(prefix + "embeddings.LayerNorm", m->emb_g, m->emb_b);
  m->layers.resize(static_cast<std::size_t>(c.num_hidden_layers));
  for (std::int64_t i = 0; i < c.num_hidden_layers; ++i) {
    Layer& l = m->layers[static_cast<std::size_t>(i)];
    const std::string p = prefix + "encoder.layer." + std::to_string(i) + ".";
    l.wqkv.resize(static_cast<std::size_t>(3 * H * H));
    l.bqkv.resize(static_cast<std::size_t>(3 * H));
    const char* parts[] = {"query", "key", "value"};
    for (std::size_t k = 0; k < 3; ++k) {
      const auto w = get(p + "attention.self." + parts[k] + ".weight", {H, H});
      const auto bias = get(p + "attention.self." + parts[k] + ".bias", {H});
      // Stacking puts the key matrix at rows H to 2H - 1 and the value matrix after it, so one
      // product yields the three column groups that attention picks apart. The order of parts must
      // match the offsets used there.
      std::copy(w.begin(), w.end(), l.wqkv.begin() + static_cast<std::ptrdiff_t>(k * w.size()));
      std::copy(bias.begin(), bias.end(), l.bqkv.begin() + static_cast<std::ptrdiff_t>(k * bias.size()));
    }
    l.wo = get(p + "attention.output.dense.weight", {H, H});
    l.bo = get(p + "attention.output.dense.bias", {H});
    get_ln(p + "attention.output.LayerNorm", l.ln1_g, l.ln1_b);
    l.w1 = get(p + "intermediate.dense.weight", {I, H});
    l.b1 = get(p + "intermediate.dense.bias", {I});
    l.w2 = get(p + "output.dense.weight", {H, I});
    l.b2 = get(p + "output.dense.bias", {H});
    get_ln(p + "output.LayerNorm", l.ln2_g, l.ln2_b);
  }
  // The pooler and classifier weights are read only on request, so a checkpoint without them can
  // still serve embed.
  if (classifier) {
    m->pool_w = get(prefix + "pooler.dense.weight", {H, H});
    m->pool_b = get(prefix + "pooler.dense.bias", {H});
    m->cls_w = get("classifier.weight", {c.num_labels, H});
    m->cls_b = get("classifier.bias", {c.num_labels});
  }
  return std::unique_ptr<BertEncoder>(new BertEncoder(std::move(m)));
}

// Values below 1 count as 1, which means no pool at all. It replaces the pool and the scratch
// buffers, so it must not run during embed or classify.
void BertEncoder::set_threads(int n) {
  n = std::max(n, 1);
  if (n == 1) {
    impl_->pool.reset();
  } else if (!impl_->pool || impl_->pool->size() != n) {
    // Dropping the old pool first means the two pools never exist side by side.
    impl_->pool.reset();
    impl_->pool = std::make_unique<WorkerPool>(n);
  }
  // One scratch buffer per slot: fewer than the pool's size would let a task index past the end.
  impl_->scores.resize(static_cast<std::size_t>(n));
  impl_->inter.resize(static_cast<std::size_t>(n));
}

namespace {

// Consecutive sequences [first, last) whose tokens fit the slice budget
// (at least one sequence, however long).
template <typename Fn>
void for_each_slice(const TokenBatch& b, Fn&& fn) {
  const std::size_t n = b.sequences();
  std::size_t first = 0;
  while (first < n) {
    // Taking the first sequence unconditionally guarantees progress. With a budget of 100 and
    // lengths 60, 30, 20 and 150, the slices are [0, 2), [2, 3) and [3, 4); the last exceeds the
    // budget on its own.
    std::size_t last = first + 1;
    while (last < n && b.offsets[last + 1] - b.offsets[first] <= BertEncoder::kMaxBatchTokens) ++last;
    fn(first, last);
    first = last;
  }
}

}  // namespace

void BertEncoder::embed(const TokenBatch& b, const PoolingModes& modes, bool normalize, float* out) {
  Impl& m = *impl_;
  const std::size_t H = m.H;
  // The selected poolings are concatenated, so two modes with H = 384 give 768 floats per
  // sequence. out must have room for that many for every sequence.
  const std::size_t dim = H * modes.count();
  if (dim == 0) throw orvel::base::ValueError("no pooling mode selected");
  for_each_slice(b, [&](std::size_t first, std::size_t last) {
    m.forward(b, first, last, false);
    const std::size_t base = b.offsets[first];
    for (std::size_t s = first; s < last; ++s) {
      const std::size_t len = b.offsets[s + 1] - b.offsets[s];
      const Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> tok(
          m.hidden.data() + (b.offsets[s] - base) * H, static_cast<Eigen::Index>(len), static_cast<Eigen::Index>(H));
      // s counts over the whole batch, so slices write to separate places and keep the input
      // order.
      float* row = out + s * dim;
      std::size_t at = 0;
      const auto put = [&](const auto& v) {
        Eigen::Map<Eigen::RowVectorXf>(row + at, static_cast<Eigen::Index>(H)) = v;
        at += H;
      };
      // The order first token, maximum, mean, sum over root of length fixes the layout of the
      // vector; changing it would make new vectors incomparable with stored ones.
      if (modes.cls) put(tok.row(0));
      if (modes.max) put(tok.colwise().maxCoeff());
      if (modes.mean || modes.mean_sqrt_len) {
        // Summed once for both modes. Four tokens adding up to 8 in a column give a mean of 2 and
        // a root-length value of 4.
        const Eigen::RowVectorXf sum = tok.colwise().sum();
        if (modes.mean) put(sum / static_cast<float>(len));
        if (modes.mean_sqrt_len) put(sum / std::sqrt(static_cast<float>(len)));
      }
      if (normalize) {
        // The norm is taken over the whole concatenated row, not over each pooling's part.
        Eigen::Map<Eigen::RowVectorXf> v(row, static_cast<Eigen::Index>(dim));
        // Sentence-transformers' Normalize: divide by max(norm, 1e-12).
        v /= std::max(v.norm(), 1e-12f);
      }
    }
  });
}

// Writes num_labels raw scores per sequence to out, in input order; no softmax or sigmoid is
// applied.
void BertEncoder::classify(const TokenBatch& b, float* out) {
  Impl& m = *impl_;
  if (!m.classifier) throw orvel::base::ValueError("the model was loaded without a classifier head");
  const std::size_t H = m.H;
  const std::size_t L = static_cast<std::size_t>(m.cfg.num_labels);
  for_each_slice(b, [&](std::size_t first, std::size_t last) {
    const std::size_t B = last - first;
    m.forward(b, first, last, true);
    Impl::grow(m.pooled, B * H);
    for (std::size_t i = 0; i < B; ++i) std::copy(m.pool_b.begin(), m.pool_b.end(), m.pooled.begin() + i * H);
    gemm_nt(B, H, H, 1.0f, m.cls_h.data(), H, m.pool_w.data(), H, 1.0f, m.pooled.data(), H);
    // Covers just the B * H values of this slice, since pooled may be longer from an earlier call.
    ArrayMap p(m.pooled.data(), static_cast<Eigen::Index>(B * H));
    p = p.tanh();
    float* o = out + first * L;
    for (std::size_t i = 0; i < B; ++i) std::copy(m.cls_b.begin(), m.cls_b.end(), o + i * L);
    gemm_nt(B, L, H, 1.0f, m.pooled.data(), H, m.cls_w.data(), H, 1.0f, o, L);
  });
}

// Estimates the work of the encoder layers, counting a multiply and an add as two operations.
// Embeddings, norms, activations and output heads are left out, and every layer is counted in
// full, even the last one that classify shortens.
double BertEncoder::forward_flops(const BertConfig& c, std::span<const std::size_t> lengths) {
  const double H = static_cast<double>(c.hidden_size), I = static_cast<double>(c.intermediate_size);
  double tokens = 0, attn = 0;
  for (auto len : lengths) {
    tokens += static_cast<double>(len);
    attn += 2.0 * 2.0 * static_cast<double>(len) * static_cast<double>(len) * H;  // QKᵀ and PV over all heads
  }
  // Three attention inputs, the output projection and the two feed-forward products. H = 384 and I
  // = 1536 give 2 * (442368 + 147456 + 1179648) = 3538944 per token and layer.
  const double per_token = 2.0 * (3 * H * H + H * H + 2 * H * I);
  return static_cast<double>(c.num_hidden_layers) * (tokens * per_token + attn);
}

}  // namespace orvel::embeddings::runtime
