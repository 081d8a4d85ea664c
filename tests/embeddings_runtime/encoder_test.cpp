// The encoder against a plain double-precision BERT written here, on tiny
// random models in the files and layouts of the real ones.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <random>
#include <thread>

#include "embeddings_runtime/model_writer.hpp"
#include "orvel/embeddings/runtime/bert.hpp"
#include "orvel/embeddings/runtime/cross_encoder.hpp"
#include "orvel/embeddings/runtime/errors.hpp"
#include "orvel/embeddings/runtime/sentence_encoder.hpp"
#include "orvel/embeddings/runtime/threads.hpp"
#include "orvel/embeddings/runtime/wordpiece.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

namespace rt = orvel::embeddings::runtime;
namespace tw = orvel::runtime_testing;
namespace fs = std::filesystem;

namespace {

// A token's index is its id. The special tokens fill ids 0 to 4, and "##" marks pieces that
// continue a word: "unaffable" splits into un, ##aff, ##able. There are 43 entries, a number the
// config without hidden_size below repeats as a literal.
const std::vector<std::string>& tiny_vocab() {
  static const std::vector<std::string> v = {
      "[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "the",  "quick", "brown", "fox",   "jump", "##s",
      "##ed",  "over",  "lazy",  "dog",   ".",      ",",    "!",     "?",     "hello", "world", "un",
      "##aff", "##able", "a",    "b",     "c",      "memory", "graph", "recall", "node", "edge", "cat",
      "sat",   "on",    "mat",   "is",    "was",    "and",  "or",    "not",   "my",    "name"};
  return v;
}

// --- reference forward pass, double precision ---------------------------------

using Vec = std::vector<double>;
using Mat = std::vector<Vec>;

// Computes the expected outputs straight from the weights, one sequence at a time, so it needs
// neither padding nor an attention mask. It keeps a reference to the weights, so the model it was
// built from must outlive it. The prefix is empty for sentence models and "bert." for
// cross-encoders.
struct Reference {
  const tw::Weights& w;
  tw::BertSpec s;
  std::string prefix;

  const tw::Tensor& t(const std::string& name) const { return w.at(name); }
  // Tensors are stored row by row: row 2, column 3 of a 16-column weight is data[35].
  double at(const std::string& name, std::size_t r, std::size_t c, std::size_t cols) const {
    return t(name).data[r * cols + c];
  }
  // y = x Wᵀ + b for a [out, in] weight.
  Mat linear(const Mat& x, const std::string& stem, std::size_t out) const {
    // The input width is taken from the first row, so x must not be empty.
    const std::size_t in = x[0].size();
    Mat y(x.size(), Vec(out));
    for (std::size_t i = 0; i < x.size(); ++i) {
      for (std::size_t o = 0; o < out; ++o) {
        double acc = t(stem + ".bias").data[o];
        for (std::size_t k = 0; k < in; ++k) acc += x[i][k] * at(stem + ".weight", o, k, in);
        y[i][o] = acc;
      }
    }
    return y;
  }
  // Works on each token's row separately. The variance divides by the row size, not by one less,
  // and eps goes inside the square root, where it also keeps a constant row from dividing by zero.
  // A row {1, 3} has mean 2 and variance 1 and becomes about {-1, 1} before the learned scale and
  // shift.
  void layer_norm(Mat& x, const std::string& stem) const {
    for (auto& row : x) {
      double mean = 0, var = 0;
      for (double v : row) mean += v;
      mean /= static_cast<double>(row.size());
      for (double v : row) var += (v - mean) * (v - mean);
      var /= static_cast<double>(row.size());
      for (std::size_t j = 0; j < row.size(); ++j) {
        row[j] = (row[j] - mean) / std::sqrt(var + s.eps) * t(stem + ".weight").data[j] + t(stem + ".bias").data[j];
      }
    }
  }
  // Runs the whole encoder and returns one row per token. ids and types must have equal length,
  // the ids must lie within the vocabulary, and the sequence must not be longer than the position
  // table, because the lookups are not range checked.
  Mat hidden(const std::vector<std::int32_t>& ids, const std::vector<std::int32_t>& types) const {
    const std::size_t H = static_cast<std::size_t>(s.hidden), T = ids.size();
    // The width must divide evenly by the number of heads. With width 16 and 4 heads each head
    // gets 4 columns, and head 1 works on columns 4 to 7.
    const std::size_t NH = static_cast<std::size_t>(s.heads), DH = H / NH;
    Mat x(T, Vec(H));
    for (std::size_t i = 0; i < T; ++i) {
      for (std::size_t j = 0; j < H; ++j) {
        x[i][j] = at(prefix + "embeddings.word_embeddings.weight", static_cast<std::size_t>(ids[i]), j, H) +
                  at(prefix + "embeddings.position_embeddings.weight", i, j, H) +
                  at(prefix + "embeddings.token_type_embeddings.weight", static_cast<std::size_t>(types[i]), j, H);
      }
    }
    layer_norm(x, prefix + "embeddings.LayerNorm");
    for (int l = 0; l < s.layers; ++l) {
      const std::string p = prefix + "encoder.layer." + std::to_string(l) + ".";
      const Mat q = linear(x, p + "attention.self.query", H);
      const Mat k = linear(x, p + "attention.self.key", H);
      const Mat v = linear(x, p + "attention.self.value", H);
      // Starts at zero because the attention loop adds each token's share to it.
      Mat ctx(T, Vec(H, 0.0));
      for (std::size_t h = 0; h < NH; ++h) {
        for (std::size_t i = 0; i < T; ++i) {
          Vec sc(T);
          // Starts below any score expected here, so the first one replaces it.
          double mx = -1e300;
          for (std::size_t j = 0; j < T; ++j) {
            double d = 0;
            for (std::size_t e = 0; e < DH; ++e) d += q[i][h * DH + e] * k[j][h * DH + e];
            // Dividing by the square root of the head width keeps the scores from growing with
            // that width.
            sc[j] = d / std::sqrt(static_cast<double>(DH));
            mx = std::max(mx, sc[j]);
          }
          double sum = 0;
          // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow, and the
          // ratios stay the same. Scores 1000 and 1001 become -1 and 0, which gives weights of
          // about 0.27 and 0.73.
          for (auto& z : sc) sum += (z = std::exp(z - mx));
          for (std::size_t j = 0; j < T; ++j) {
            for (std::size_t e = 0; e < DH; ++e) ctx[i][h * DH + e] += sc[j] / sum * v[j][h * DH + e];
          }
        }
      }
      // The layer's input is added back before the normalization, not after it. The feed-forward
      // half below keeps the same order, and swapping the two steps would give different numbers.
      Mat a = linear(ctx, p + "attention.output.dense", H);
      for (std::size_t i = 0; i < T; ++i)
        for (std::size_t j = 0; j < H; ++j) a[i][j] += x[i][j];
      layer_norm(a, p + "attention.output.LayerNorm");
      Mat mid = linear(a, p + "intermediate.dense", static_cast<std::size_t>(s.inter));
      // The exact GELU, using erf and not the tanh approximation, whose values differ slightly.
      // For z = 1 it gives about 0.841.
      for (auto& row : mid)
        for (auto& z : row) z = 0.5 * z * (1.0 + std::erf(z / std::sqrt(2.0)));
      Mat o = linear(mid, p + "output.dense", H);
      for (std::size_t i = 0; i < T; ++i)
        for (std::size_t j = 0; j < H; ++j) o[i][j] += a[i][j];
      layer_norm(o, p + "output.LayerNorm");
      // This layer's output is the next layer's input. The move is allowed because o is not used
      // again.
      x = std::move(o);
    }
    return x;
  }
  // Averages every token row of the encoding with equal weight. There is no padding here to leave
  // out, whereas a batched encoder has to ignore its padding to reach the same mean.
  Vec mean_pooled(const rt::Encoding& e, bool normalize) const {
    const Mat x = hidden(e.ids, e.type_ids);
    Vec m(x[0].size(), 0.0);
    for (const auto& row : x)
      for (std::size_t j = 0; j < m.size(); ++j) m[j] += row[j] / static_cast<double>(x.size());
    if (normalize) {
      double n = 0;
      for (double z : m) n += z * z;
      for (double& z : m) z /= std::sqrt(n);
    }
    return m;
  }
  // Uses the first token's row alone: pooler layer, tanh, then the classifier with a single
  // output. The result is the raw logit, with no sigmoid applied.
  double logit(const rt::Encoding& e) const {
    const Mat x = hidden(e.ids, e.type_ids);
    const Mat pooled = linear(Mat{x[0]}, prefix + "pooler.dense", static_cast<std::size_t>(s.hidden));
    Mat tp = pooled;
    for (auto& z : tp[0]) z = std::tanh(z);
    return linear(tp, "classifier", 1)[0][0];
  }
};

// Checks the largest single deviation, so one wrong component fails however good the others are.
// The ASSERT protects the indexing below, but it leaves this helper only; the calling test goes
// on.
void expect_close(const std::vector<float>& got, const Vec& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
  EXPECT_LE(worst, tol) << what;
}

// A sentence model directory: the real file names, tiny shapes.
struct SentenceModel {
  orvel::testing::TempDir dir;
  tw::BertSpec spec;
  tw::Weights weights;

  // Writes a complete model and keeps the same weights in memory for Reference. The default token
  // limit of 48 is below the tokenizer's 512, and the tests expect the smaller one to apply.
  explicit SentenceModel(bool normalize = true, int max_seq = 48, const std::string& dtype = "F32") {
    spec.vocab = static_cast<int>(tiny_vocab().size());
    weights = tw::random_bert(spec, 7, "", false);
    auto files = tw::sentence_model_configs(spec.hidden, max_seq, normalize);
    for (auto& [k, v] : tw::tokenizer_configs(512)) files[k] = v;
    files["config.json"] = tw::config_json(spec, false);
    files["vocab.txt"] = tw::vocab_text(tiny_vocab());
    files["model.safetensors"] = tw::safetensors_bytes(weights, dtype);
    tw::write_dir(dir.path(), files);
    // Half-precision files cannot hold the original values exactly. The copy in memory is rounded
    // the same way, so that the reference computes with what the encoder reads from disk.
    weights = tw::rounded(weights, dtype);
  }
};

struct CrossModel {
  orvel::testing::TempDir dir;
  tw::BertSpec spec;
  tw::Weights weights;

  // The token limit comes from the tokenizer's configuration here; a cross-encoder has no
  // sentence-transformers configs.
  explicit CrossModel(int max_length = 24) {
    spec.vocab = static_cast<int>(tiny_vocab().size());
    // The prefix and the last argument give the cross-encoder's tensor names, "bert." in front and
    // a classifier at the end. Reference must be given the same prefix.
    weights = tw::random_bert(spec, 11, "bert.", true);
    auto files = tw::tokenizer_configs(max_length);
    files["config.json"] = tw::config_json(spec, true);
    files["vocab.txt"] = tw::vocab_text(tiny_vocab());
    files["model.safetensors"] = tw::safetensors_bytes(weights);
    tw::write_dir(dir.path(), files);
  }
};

// Some tests pick entries by position, 1 and 3, so new texts belong at the end. The set includes
// an empty text, words split into pieces and a text long enough to be cut for the cross-encoder.
const std::vector<std::string> kTexts = {
    "hello world",
    "The quick brown fox jumps over the lazy dog.",
    "",
    "unaffable cat sat on the mat, and was not lazy!",
    "memory graph recall node edge",
    "a",
    "my name is not fox ? quick quick quick brown brown brown dog dog dog jumped over the lazy cat sat mat",
};

}  // namespace

TEST(SentenceEncoderTest, MatchesReferenceForSingleTextsAndBatches) {
  SentenceModel m(/*normalize=*/false);
  auto enc = rt::SentenceEncoder::load_directory(m.dir.path());
  EXPECT_EQ(enc.dimension(), 16u);
  EXPECT_EQ(enc.max_seq_length(), 48u);
  EXPECT_FALSE(enc.normalizes());
  const Reference ref{m.weights, m.spec, ""};
  // One at a time.
  for (const auto& text : kTexts) {
    // The reference gets its ids from the encoder's own tokenizer, so this test compares the
    // network and the pooling. An error in tokenization would go unnoticed here.
    const auto e = enc.tokenizer().encode(text, enc.max_seq_length());
    expect_close(enc.encode_one(text), ref.mean_pooled(e, false), 1e-4, text);
  }
  // Mixed lengths in one batch: same rows, input order.
  const auto rows = enc.encode(kTexts);
  ASSERT_EQ(rows.size(), kTexts.size());
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    const auto e = enc.tokenizer().encode(kTexts[i], enc.max_seq_length());
    expect_close(rows[i], ref.mean_pooled(e, false), 1e-4, kTexts[i]);
  }
  // Asked for unit length.
  const auto unit = enc.encode(kTexts, /*normalize=*/true);
  // The model was built without normalization, so unit length can only come from the argument.
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    const auto e = enc.tokenizer().encode(kTexts[i], enc.max_seq_length());
    expect_close(unit[i], ref.mean_pooled(e, true), 1e-4, kTexts[i]);
  }
  // An empty batch is valid and gives no rows.
  EXPECT_TRUE(enc.encode(std::vector<std::string>{}).empty());
}

TEST(SentenceEncoderTest, LongBatchesRunInSlicesWithRowsInInputOrder) {
  // Enough long texts that the batch spans several slices of the token budget.
  SentenceModel m(/*normalize=*/true, /*max_seq=*/64);
  auto enc = rt::SentenceEncoder::load_directory(m.dir.path());
  EXPECT_TRUE(enc.normalizes());
  std::vector<std::string> texts;
  // The fixed seed makes the same texts on every run.
  std::mt19937 rng(3);
  for (int i = 0; i < 150; ++i) {
    std::string t;
    const int words = 1 + static_cast<int>(rng() % 80);  // some are cut at 64 tokens
    // Draws from index 5 upwards, 5 to 42, which leaves out the special tokens.
    for (int k = 0; k < words; ++k) t += tiny_vocab()[5 + rng() % (tiny_vocab().size() - 5)] + " ";
    texts.push_back(t);
  }
  const auto flat = enc.encode_flat(texts);  // Normalize module: unit length without asking
  // The flat result has no separators, so its size must be exactly rows times dimension for the
  // slicing below to hold.
  ASSERT_EQ(flat.size(), texts.size() * enc.dimension());
  const Reference ref{m.weights, m.spec, ""};
  // Samples both ends and the middle. A row returned in the wrong place would be compared with
  // another text's reference and fail.
  for (std::size_t i : {0u, 1u, 57u, 98u, 149u}) {
    const auto e = enc.tokenizer().encode(texts[i], enc.max_seq_length());
    EXPECT_LE(e.ids.size(), 64u);
    // Row i starts at i * 16: row 57 covers values 912 to 927.
    const std::vector<float> row(flat.begin() + static_cast<std::ptrdiff_t>(i * 16),
                                 flat.begin() + static_cast<std::ptrdiff_t>((i + 1) * 16));
    expect_close(row, ref.mean_pooled(e, true), 1e-4, "text " + std::to_string(i));
  }
}

TEST(SentenceEncoderTest, HalfPrecisionWeightsLoad) {
  // Each format gets a model of its own, whose reference weights were rounded to that same format.
  // This is why the usual tolerance still applies.
  for (const std::string dtype : {"F16", "BF16"}) {
    SentenceModel m(/*normalize=*/false, 48, dtype);
    auto enc = rt::SentenceEncoder::load_directory(m.dir.path());
    const Reference ref{m.weights, m.spec, ""};
    const auto e = enc.tokenizer().encode(kTexts[1], enc.max_seq_length());
    expect_close(enc.encode_one(kTexts[1]), ref.mean_pooled(e, false), 1e-4, dtype);
  }
}

TEST(SentenceEncoderTest, PoolingModesConcatenate) {
  SentenceModel m(/*normalize=*/false);
  // Replaces the model's pooling config before loading. Three modes of width 16 give 48 values.
  tw::write_file(m.dir.path() / "1_Pooling/config.json",
                 R"({"word_embedding_dimension": 16, "pooling_mode_cls_token": true,
                     "pooling_mode_mean_tokens": true, "pooling_mode_max_tokens": true})");
  auto enc = rt::SentenceEncoder::load_directory(m.dir.path());
  ASSERT_EQ(enc.dimension(), 48u);
  const Reference ref{m.weights, m.spec, ""};
  const auto e = enc.tokenizer().encode(kTexts[3], enc.max_seq_length());
  const Mat x = ref.hidden(e.ids, e.type_ids);
  Vec want(48, 0.0);
  for (std::size_t j = 0; j < 16; ++j) {
    // The order of the parts is fixed and does not follow the JSON, which lists mean before max:
    // the first token fills 0 to 15, the maximum 16 to 31 and the mean 32 to 47.
    want[j] = x[0][j];
    // The maximum must start very low, since starting at 0 would hide columns whose values are all
    // negative.
    want[16 + j] = -1e300;
    for (const auto& row : x) {
      want[16 + j] = std::max(want[16 + j], row[j]);
      want[32 + j] += row[j] / static_cast<double>(x.size());
    }
  }
  expect_close(enc.encode_one(kTexts[3]), want, 1e-4, "cls+max+mean");
}

TEST(SentenceEncoderTest, MalformedModelDirectoriesAreRefused) {
  struct Case {
    const char* name;
    // Damages one file of an otherwise valid model, so that the named defect is the reason for the
    // refusal.
    std::function<void(const fs::path&)> spoil;
  };
  const std::vector<Case> cases = {
      {"hidden size disagrees with the weights",
       [](const fs::path& d) {
         auto s = tw::BertSpec{};
         // The vocabulary size is kept right, which leaves the width as the mismatch: 32 in the
         // config against 16 in the weights.
         s.vocab = static_cast<int>(tiny_vocab().size());
         s.hidden = 32;
         tw::write_file(d / "config.json", tw::config_json(s, false));
       }},
      {"vocabulary larger than the model's",
       [](const fs::path& d) {
         auto v = tiny_vocab();
         // Makes 44 tokens for 43 embedding rows, so the last id would have no row.
         v.push_back("extra");
         tw::write_file(d / "vocab.txt", tw::vocab_text(v));
       }},
      {"missing [CLS] token", [](const fs::path& d) { tw::write_file(d / "vocab.txt", "[PAD]\n[UNK]\n[SEP]\nthe\n"); }},
      {"unsupported module",
       [](const fs::path& d) {
         tw::write_file(d / "modules.json",
                        R"([{"idx":0,"name":"0","path":"","type":"sentence_transformers.models.Transformer"},
                            {"idx":1,"name":"1","path":"2_Dense","type":"sentence_transformers.models.Dense"}])");
       }},
      {"module path leaving the model",
       [](const fs::path& d) {
         tw::write_file(d / "modules.json",
                        R"([{"idx":0,"name":"0","path":"","type":"sentence_transformers.models.Transformer"},
                            {"idx":1,"name":"1","path":"../x","type":"sentence_transformers.models.Pooling"}])");
       }},
      {"config without hidden_size", [](const fs::path& d) { tw::write_file(d / "config.json", R"({"vocab_size": 43})"); }},
      {"config not JSON", [](const fs::path& d) { tw::write_file(d / "config.json", "{hidden"); }},
      {"no pooling mode",
       [](const fs::path& d) { tw::write_file(d / "1_Pooling/config.json", R"({"word_embedding_dimension": 16})"); }},
      {"truncated weights",
       [](const fs::path& d) {
         // The header stays intact but now describes tensor data beyond the end of the file.
         fs::resize_file(d / "model.safetensors", fs::file_size(d / "model.safetensors") - 100);
       }},
  };
  for (const auto& c : cases) {
    // Built anew for every case, so one case's damage cannot carry over to the next.
    SentenceModel m;
    c.spoil(m.dir.path());
    EXPECT_THROW(rt::SentenceEncoder::load_directory(m.dir.path()), orvel::base::ValueError) << c.name;
  }
}

TEST(CrossEncoderTest, MatchesReferenceLogitsForPairs) {
  CrossModel m(/*max_length=*/24);
  auto ce = rt::CrossEncoder::load_directory(m.dir.path());
  EXPECT_EQ(ce.max_length(), 24u);
  EXPECT_EQ(ce.device(), "cpu");
  const Reference ref{m.weights, m.spec, "bert."};
  const std::string query = "quick brown fox";
  // Includes documents long enough to be cut (longest first).
  const auto scores = ce.score(query, kTexts);
  ASSERT_EQ(scores.size(), kTexts.size());
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    // Uses the model's own limit of 24, so the reference sees the same cut pair that the encoder
    // scored.
    const auto e = ce.tokenizer().encode_pair(query, kTexts[i], 24);
    EXPECT_LE(e.ids.size(), 24u);
    EXPECT_NEAR(scores[i], ref.logit(e), 1e-4) << kTexts[i];
  }
  // The same pair alone scores the same as inside the batch.
  const std::vector<std::pair<std::string, std::string>> one = {{query, kTexts[3]}};
  // Alone, the pair is not padded to the length of longer neighbours. The score must not depend on
  // that beyond rounding.
  EXPECT_NEAR(ce.score_pairs(one)[0], scores[3], 1e-5);
  EXPECT_TRUE(ce.score(query, std::vector<std::string>{}).empty());
}

TEST(CrossEncoderTest, OldLayerNormNamesAndMissingClassifier) {
  CrossModel m;
  // gamma/beta instead of weight/bias, as older checkpoints store them.
  tw::Weights renamed;
  for (auto& [name, t] : m.weights) {
    std::string n = name;
    // The offset 10 skips "LayerNorm." to reach the last part of the name: its 6 letters "weight"
    // become "gamma", and on the next line the 4 letters "bias" become "beta". Other names are
    // copied unchanged.
    if (n.find("LayerNorm.weight") != std::string::npos) n.replace(n.find("LayerNorm.weight") + 10, 6, "gamma");
    if (n.find("LayerNorm.bias") != std::string::npos) n.replace(n.find("LayerNorm.bias") + 10, 4, "beta");
    renamed[n] = t;
  }
  tw::write_file(m.dir.path() / "model.safetensors", tw::safetensors_bytes(renamed));
  auto ce = rt::CrossEncoder::load_directory(m.dir.path());
  // The reference still uses m.weights with the new names; the values are the same, so the scores
  // must agree.
  const Reference ref{m.weights, m.spec, "bert."};
  const std::vector<std::string> docs = {"the lazy dog"};
  EXPECT_NEAR(ce.score("fox", docs)[0], ref.logit(ce.tokenizer().encode_pair("fox", docs[0], 24)), 1e-4);

  // The renamed file loaded a moment ago, so the missing classifier is the one thing left to cause
  // the error.
  renamed.erase("classifier.weight");
  tw::write_file(m.dir.path() / "model.safetensors", tw::safetensors_bytes(renamed));
  EXPECT_THROW(rt::CrossEncoder::load_directory(m.dir.path()), rt::ModelFormatError);
}

TEST(ModelLayoutTest, LoadsBothModelsByIdFromTheHubCacheLayout) {
  orvel::testing::TempDir root;
  // Must be set before the loads below, which find the models by id through these variables.
  orvel::testing::EnvScope env{{"HUGGINGFACE_HUB_CACHE", root.path().string()}, {"HF_HUB_OFFLINE", "1"}};
  SentenceModel sm;
  CrossModel cm;
  std::map<std::string, std::string> sfiles, cfiles;
  for (const auto& e : fs::recursive_directory_iterator(sm.dir.path())) {
    // The key is the path relative to the model directory, so 1_Pooling/config.json keeps its
    // subdirectory in the cache. Directories themselves are skipped.
    if (e.is_regular_file()) sfiles[fs::relative(e.path(), sm.dir.path()).string()] = sm.dir.read(fs::relative(e.path(), sm.dir.path()).string());
  }
  for (const auto& e : fs::recursive_directory_iterator(cm.dir.path())) {
    if (e.is_regular_file()) cfiles[fs::relative(e.path(), cm.dir.path()).string()] = cm.dir.read(fs::relative(e.path(), cm.dir.path()).string());
  }
  tw::write_hub_layout(root.path(), "sentence-transformers/all-MiniLM-L6-v2", sfiles);
  tw::write_hub_layout(root.path(), "cross-encoder/ms-marco-MiniLM-L-6-v2", cfiles);

  auto enc = rt::SentenceEncoder::load("all-MiniLM-L6-v2", rt::LoadOptions::cache_only());
  auto direct = rt::SentenceEncoder::load_directory(sm.dir.path());
  // Compared exactly, without a tolerance: both encoders read the same bytes and run the same
  // computation.
  EXPECT_EQ(enc.encode_one("hello world"), direct.encode_one("hello world"));
  auto ce = rt::CrossEncoder::load("cross-encoder/ms-marco-MiniLM-L-6-v2", rt::LoadOptions::cache_only());
  EXPECT_EQ(ce.score("fox", kTexts).size(), kTexts.size());

  // Not cached: refused without the network, whichever way it is asked.
  EXPECT_THROW(rt::SentenceEncoder::load("paraphrase-MiniLM-L3-v2", rt::LoadOptions::cache_only()),
               rt::ModelNotCachedError);
  // No cache_only() this time, so HF_HUB_OFFLINE has to cause the refusal.
  EXPECT_THROW(rt::SentenceEncoder::load("paraphrase-MiniLM-L3-v2"), rt::ModelNotCachedError);
  EXPECT_THROW(rt::SentenceEncoder::load("../all-MiniLM-L6-v2"), orvel::base::ValueError);
}

TEST(EncoderConcurrencyTest, SharedEncodersGiveTheSameRowsFromManyThreads) {
  SentenceModel sm;
  CrossModel cm;
  auto enc = rt::SentenceEncoder::load_directory(sm.dir.path());
  auto ce = rt::CrossEncoder::load_directory(cm.dir.path(), rt::LoadOptions::with_threads(4));  // attention on a pool
  // Loaded with the default options, to supply the expected scores for the pooled encoder.
  auto ce1 = rt::CrossEncoder::load_directory(cm.dir.path());
  const auto want_rows = enc.encode(kTexts);
  const auto want_scores = ce1.score("quick fox", kTexts);
  // The same model on a pool of threads gives the same rows.
  auto pooled = rt::SentenceEncoder::load_directory(sm.dir.path(), rt::LoadOptions::with_threads(3));
  const auto pooled_rows = pooled.encode(kTexts);
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    for (std::size_t k = 0; k < want_rows[i].size(); ++k) EXPECT_NEAR(pooled_rows[i][k], want_rows[i][k], 1e-5);
  }
  std::vector<std::thread> threads;
  // The threads count mismatches instead of using expectations of their own. The total is checked
  // once they have all been joined, and joining also keeps the captured locals alive long enough.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // Exact comparison: the same encoder on the same input must repeat its rows bit for bit,
        // even while other threads use it.
        if (enc.encode(kTexts) != want_rows) ++mismatches;
        const auto s = ce.score("quick fox", kTexts);
        for (std::size_t k = 0; k < s.size(); ++k) {
          // A tolerance here, because the expected scores come from ce1, whose thread setting
          // differs.
          if (std::abs(s[k] - want_scores[k]) > 1e-5) ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Real shapes and names: all-MiniLM-L6-v2 and ms-marco-MiniLM-L-6-v2 (random weights).
TEST(ModelLayoutSlowTest, RealShapesLoad) {
  std::vector<std::string> vocab = tiny_vocab();
  // Fills the vocabulary up to 30522 entries. Each filler is named after its own index, from tok43
  // on, so the names are unique. The vector is a copy, and the shared vocabulary stays as it was.
  for (int i = static_cast<int>(vocab.size()); i < 30522; ++i) vocab.push_back("tok" + std::to_string(i));
  const tw::BertSpec& spec = tw::kMiniLmSpec;
  orvel::testing::TempDir dir;
  {
    auto files = tw::sentence_model_configs(384, 256, true);
    for (auto& [k, v] : tw::tokenizer_configs(512)) files[k] = v;
    files["config.json"] = tw::config_json(spec, false);
    files["vocab.txt"] = tw::vocab_text(vocab);
    files["model.safetensors"] = tw::safetensors_bytes(tw::random_bert(spec, 1, "", false));
    // The two models go into separate subdirectories because their config and weight files have
    // the same names.
    tw::write_dir(dir.path() / "st", files);
  }
  auto enc = rt::SentenceEncoder::load_directory(dir.path() / "st");
  EXPECT_EQ(enc.dimension(), 384u);
  EXPECT_EQ(enc.max_seq_length(), 256u);
  std::string long_text;
  // Uses tok100 to tok499, which are all in the vocabulary. 400 words exceed the limit of 256
  // tokens, so this text is also cut.
  for (int i = 0; i < 400; ++i) long_text += "tok" + std::to_string(100 + i) + " ";
  const auto row = enc.encode_one(long_text);
  double n = 0;
  for (float v : row) n += double(v) * v;
  // This is the squared length, which is 1 exactly when the length is 1, so no root is needed.
  EXPECT_NEAR(n, 1.0, 1e-5);
  {
    auto files = tw::tokenizer_configs(512);
    files["config.json"] = tw::config_json(spec, true);
    files["vocab.txt"] = tw::vocab_text(vocab);
    files["model.safetensors"] = tw::safetensors_bytes(tw::random_bert(spec, 2, "bert.", true));
    tw::write_dir(dir.path() / "ce", files);
  }
  auto ce = rt::CrossEncoder::load_directory(dir.path() / "ce");
  EXPECT_EQ(ce.max_length(), 512u);
  const std::vector<std::string> docs = {long_text, "hello world"};
  // Query and first document have 400 words each, well over 512 tokens together, so that pair must
  // be shortened; the second pairs the long query with a short document.
  const auto s = ce.score(long_text, docs);
  ASSERT_EQ(s.size(), 2u);
  // Random weights give no meaningful score to expect, so the check is that the full-size network
  // yields finite numbers.
  EXPECT_TRUE(std::isfinite(s[0]) && std::isfinite(s[1]));
}
