/*
 * Builds small or MiniLM-sized model folders in memory and writes them to disk. One BertSpec feeds
 * the weights, the config and the vocabulary, so pass the same one to each or their sizes will
 * disagree. random_bert fills a name-to-tensor map, safetensors_bytes encodes it, and rounded
 * gives the values a reader should get back. The config builders return maps from relative path to
 * content, which write_dir puts in a plain folder and write_hub_layout in a hub cache.
 */
#pragma once
// Writes synthetic BERT models with the files and tensor names the hub's real
// models use: safetensors weights, config.json, vocab.txt, the tokenizer and
// sentence-transformers configs, and the hub cache layout around them.
// Header-only so the benchmark can use it too.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"

namespace orvel::runtime_testing {

namespace fs = std::filesystem;

// kMiniLmSpec fills these fields by position, so a new or moved field changes what its numbers
// mean. The heads count shapes no tensor and reaches only the config; BERT needs it to divide
// hidden, as 4 divides 16 here.
struct BertSpec {
  // The functions in this header use the number as it stands, so replace 0 with the real size
  // before building weights or a config.
  int vocab = 0;  // 0: the vocabulary's size
  int hidden = 16;
  int layers = 2;
  int heads = 4;
  int inter = 32;
  int positions = 64;
  int type_vocab = 2;
  int labels = 1;
  double eps = 1e-12;
};

// The product of shape equals data.size(). Values are held as 32-bit floats whatever the file's
// dtype; narrowing happens only in safetensors_bytes and rounded.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};
using Weights = std::map<std::string, Tensor>;  // full names, as stored

// Random weights under the names of BertModel (prefix "") or of
// BertForSequenceClassification (prefix "bert.", with pooler and classifier).
inline Weights random_bert(const BertSpec& s, std::uint32_t seed, const std::string& prefix, bool classifier) {
  // All tensors draw from this one generator, so the order of the add calls decides their values,
  // and a tensor added midway changes those after it. The pooler and classifier come last, so a
  // seed gives the same encoder weights with or without them.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Weights w;
  // Draws values around offset, at most scale away: the LayerNorm weights, with scale 0.2 and
  // offset 1, lie between 0.8 and 1.2. The element count is taken before shape is moved into the
  // tensor.
  const auto add = [&](const std::string& name, std::vector<std::int64_t> shape, float scale, float offset = 0.0f) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    Tensor t{std::move(shape), std::vector<float>(static_cast<std::size_t>(n))};
    for (auto& v : t.data) v = offset + scale * u(rng);
    w[name] = std::move(t);
  };
  const std::int64_t H = s.hidden, I = s.inter;
  // Shrinks weights as the layer widens, so that a sum over H inputs keeps a similar size. H = 16
  // gives 0.25, and 0.5 for the query, key and value weights.
  const float lin = 1.0f / std::sqrt(static_cast<float>(H));
  add(prefix + "embeddings.word_embeddings.weight", {s.vocab, H}, 1.0f);
  add(prefix + "embeddings.position_embeddings.weight", {s.positions, H}, 0.5f);
  add(prefix + "embeddings.token_type_embeddings.weight", {s.type_vocab, H}, 0.5f);
  add(prefix + "embeddings.LayerNorm.weight", {H}, 0.2f, 1.0f);
  add(prefix + "embeddings.LayerNorm.bias", {H}, 0.1f);
  for (int l = 0; l < s.layers; ++l) {
    const std::string p = prefix + "encoder.layer." + std::to_string(l) + ".";
    for (const char* q : {"query", "key", "value"}) {
      add(p + "attention.self." + q + ".weight", {H, H}, 2.0f * lin);
      add(p + "attention.self." + q + ".bias", {H}, 0.1f);
    }
    add(p + "attention.output.dense.weight", {H, H}, lin);
    add(p + "attention.output.dense.bias", {H}, 0.1f);
    add(p + "attention.output.LayerNorm.weight", {H}, 0.2f, 1.0f);
    add(p + "attention.output.LayerNorm.bias", {H}, 0.1f);
    // Linear weights are stored with the output size first, so this layer, which widens H to I,
    // has shape {I, H}.
    add(p + "intermediate.dense.weight", {I, H}, 2.0f * lin);
    add(p + "intermediate.dense.bias", {I}, 0.1f);
    add(p + "output.dense.weight", {H, I}, 1.0f / std::sqrt(static_cast<float>(I)));
    add(p + "output.dense.bias", {H}, 0.1f);
    add(p + "output.LayerNorm.weight", {H}, 0.2f, 1.0f);
    add(p + "output.LayerNorm.bias", {H}, 0.1f);
  }
  if (classifier) {
    add(prefix + "pooler.dense.weight", {H, H}, lin);
    add(prefix + "pooler.dense.bias", {H}, 0.1f);
    // The classifier sits beside the BERT body rather than inside it, so its names take no prefix.
    add("classifier.weight", {s.labels, H}, lin);
    add("classifier.bias", {s.labels}, 0.1f);
  }
  return w;
}

inline std::uint16_t to_f16(float f) {
  // Round to nearest even; enough for the finite, normal values the tests use.
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  // Changes the exponent bias from 127 to 15. For 1.0 the stored 127 becomes 15, and the result is
  // 0x3c00.
  const int exp = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
  std::uint32_t mant = x & 0x7fffffu;
  // Magnitudes below 2^-14 become a zero that keeps its sign; no half-precision subnormals are
  // produced. rounded relies on this when it reads a zero exponent as zero.
  if (exp <= 0) return static_cast<std::uint16_t>(sign);
  std::uint32_t h = sign | (static_cast<std::uint32_t>(exp) << 10) | (mant >> 13);
  const std::uint32_t rest = mant & 0x1fffu;
  // The 13 dropped bits are compared with half a unit, 0x1000, and an exact tie goes up only if
  // the kept value is odd. A carry out of the mantissa runs into the exponent, which is the right
  // result: 0x3fff, just under 2, becomes 0x4000, which is 2.
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
  return static_cast<std::uint16_t>(h);
}

// Keeps the upper 16 bits, rounding to nearest even. Adding 0x7fff plus the lowest kept bit makes
// an exact tie carry only when the kept half is odd: 0x3f808000 stays 0x3f80, while 0x3f818000
// becomes 0x3f82.
inline std::uint16_t to_bf16(float f) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  return static_cast<std::uint16_t>((x + 0x7fffu + ((x >> 16) & 1u)) >> 16);
}

// The safetensors file of `w`, every tensor in `dtype` ("F32", "F16", "BF16").
inline std::string safetensors_bytes(const Weights& w, const std::string& dtype = "F32") {
  // The ordered type keeps keys as inserted: metadata first, then the tensors in the map's name
  // order, which is also the order of their data.
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  header["__metadata__"] = {{"format", "pt"}};
  std::string data;
  for (const auto& [name, t] : w) {
    // Offsets count from the start of the data section, not of the file, so they can be recorded
    // before the header's length is known.
    const std::size_t begin = data.size();
    for (float v : t.data) {
      if (dtype == "F32") {
        // Copies the host's own byte order. The format is little-endian, so this relies on a
        // little-endian host, unlike the length field below, which is built by shifts.
        data.append(reinterpret_cast<const char*>(&v), 4);
      } else {
        // Every dtype other than "F32" and "F16" is encoded as BF16, while the header repeats the
        // caller's string, so pass only the three names listed above.
        const std::uint16_t h = dtype == "F16" ? to_f16(v) : to_bf16(v);
        data.append(reinterpret_cast<const char*>(&h), 2);
      }
    }
    header[name] = {{"dtype", dtype}, {"shape", t.shape}, {"data_offsets", {begin, data.size()}}};
  }
  // Spaces pad the header to a multiple of 8, so the data starts on an 8-byte boundary; JSON
  // allows trailing spaces. The length field counts the padding: a 130-byte header grows to 136,
  // and the data begins at byte 144.
  std::string h = header.dump();
  while (h.size() % 8) h += ' ';
  std::string out(8, '\0');
  std::uint64_t n = h.size();
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + h + data;
}

// The weights as a model of this dtype holds them after loading.
inline Weights rounded(Weights w, const std::string& dtype) {
  // Goes through the same encoders as safetensors_bytes, so the expected values match the stored
  // ones bit for bit. For "F32" nothing changes.
  for (auto& [name, t] : w) {
    for (auto& v : t.data) {
      if (dtype == "BF16") v = std::bit_cast<float>(static_cast<std::uint32_t>(to_bf16(v)) << 16);
      if (dtype == "F16") {
        const std::uint16_t h = to_f16(v);
        const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
        const std::uint32_t e = (h >> 10) & 0x1fu, m = h & 0x3ffu;
        // Adding 112, which is 127 - 15, restores the float bias: 0x3c00 has exponent 15, which
        // becomes 127 and gives 1.0 again. Widening is exact, so no second rounding occurs.
        v = e == 0 ? std::bit_cast<float>(sign) : std::bit_cast<float>(sign | ((e + 112) << 23) | (m << 13));
      }
    }
  }
  return w;
}

inline std::string config_json(const BertSpec& s, bool classifier) {
  nlohmann::ordered_json c = {
      {"architectures", {classifier ? "BertForSequenceClassification" : "BertModel"}},
      {"attention_probs_dropout_prob", 0.1},
      {"hidden_act", "gelu"},
      {"hidden_dropout_prob", 0.1},
      {"hidden_size", s.hidden},
      {"initializer_range", 0.02},
      {"intermediate_size", s.inter},
      {"layer_norm_eps", s.eps},
      {"max_position_embeddings", s.positions},
      {"model_type", "bert"},
      {"num_attention_heads", s.heads},
      {"num_hidden_layers", s.layers},
      {"pad_token_id", 0},
      {"position_embedding_type", "absolute"},
      {"transformers_version", "4.8.2"},
      {"type_vocab_size", s.type_vocab},
      {"use_cache", true},
      {"vocab_size", s.vocab},
  };
  if (classifier) {
    nlohmann::ordered_json id2label = nlohmann::ordered_json::object(), label2id = nlohmann::ordered_json::object();
    // JSON keys must be strings, so the index is a string in id2label and a number in label2id.
    // With one label the maps are {"0": "LABEL_0"} and {"LABEL_0": 0}.
    for (int i = 0; i < s.labels; ++i) {
      id2label[std::to_string(i)] = "LABEL_" + std::to_string(i);
      label2id["LABEL_" + std::to_string(i)] = i;
    }
    c["id2label"] = id2label;
    c["label2id"] = label2id;
    // Identity returns its input, so this config asks for the classifier's raw scores rather than
    // a sigmoid of them.
    c["sbert_ce_default_activation_function"] = "torch.nn.modules.linear.Identity";
  }
  return c.dump(2);
}

// The small files of all-MiniLM-L6-v2, as the hub holds them.
inline std::map<std::string, std::string> sentence_model_configs(int hidden, int max_seq_length, bool normalize) {
  std::map<std::string, std::string> f;
  nlohmann::ordered_json modules = nlohmann::ordered_json::array();
  // The empty path puts the Transformer module's files in the model's root folder, next to
  // config.json.
  modules.push_back({{"idx", 0}, {"name", "0"}, {"path", ""}, {"type", "sentence_transformers.models.Transformer"}});
  modules.push_back({{"idx", 1}, {"name", "1"}, {"path", "1_Pooling"}, {"type", "sentence_transformers.models.Pooling"}});
  // Normalizing shows up only as this entry in modules.json; no file is made for the 2_Normalize
  // folder.
  if (normalize) {
    modules.push_back(
        {{"idx", 2}, {"name", "2"}, {"path", "2_Normalize"}, {"type", "sentence_transformers.models.Normalize"}});
  }
  f["modules.json"] = modules.dump(2);
  // Nothing ties this limit to BertSpec::positions, so the caller must keep it within the number
  // of position rows.
  f["sentence_bert_config.json"] = nlohmann::ordered_json{{"max_seq_length", max_seq_length}, {"do_lower_case", false}}.dump(2);
  // Only mean pooling is switched on. The dimension has to equal the model's hidden size.
  f["1_Pooling/config.json"] = nlohmann::ordered_json{{"word_embedding_dimension", hidden},
                                                      {"pooling_mode_cls_token", false},
                                                      {"pooling_mode_mean_tokens", true},
                                                      {"pooling_mode_max_tokens", false},
                                                      {"pooling_mode_mean_sqrt_len_tokens", false}}
                                   .dump(2);
  return f;
}

inline std::map<std::string, std::string> tokenizer_configs(int model_max_length) {
  std::map<std::string, std::string> f;
  // A null strip_accents leaves the choice to do_lower_case, so with lowercasing on, accents are
  // stripped too.
  f["tokenizer_config.json"] = nlohmann::ordered_json{{"do_lower_case", true},
                                                      {"unk_token", "[UNK]"},
                                                      {"sep_token", "[SEP]"},
                                                      {"pad_token", "[PAD]"},
                                                      {"cls_token", "[CLS]"},
                                                      {"mask_token", "[MASK]"},
                                                      {"tokenize_chinese_chars", true},
                                                      {"strip_accents", nullptr},
                                                      {"model_max_length", model_max_length},
                                                      {"tokenizer_class", "BertTokenizer"}}
                                   .dump(2);
  // Newer repositories store the tokens as objects.
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{{"cls_token", "[CLS]"},
                                                                             {"mask_token", "[MASK]"},
                                                                             {"pad_token", "[PAD]"},
                                                                             {"sep_token", "[SEP]"},
                                                                             {"unk_token", "[UNK]"}}) {
    map[k] = {{"content", v}, {"lstrip", false}, {"normalized", false}, {"rstrip", false}, {"single_word", false}};
  }
  f["special_tokens_map.json"] = map.dump(2);
  return f;
}

// A token's id is its line number counted from 0, so the vector's order matters, and "[PAD]" must
// come first to match pad_token_id 0 in config_json.
inline std::string vocab_text(const std::vector<std::string>& vocab) {
  std::string s;
  for (const auto& t : vocab) s += t + "\n";
  return s;
}

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  // Binary mode keeps "\n" as one byte on every platform, so the file matches the hash and sizes
  // computed from the string.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  // A failed open is caught here too, since the stream then stays in its failed state through the
  // write.
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

inline void write_dir(const fs::path& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [name, content] : files) write_file(dir / name, content);
}

// Lays `files` out as the hub client does under `root`: blobs named by their
// SHA-256, a snapshot of links to them, refs/main naming the snapshot.
inline fs::path write_hub_layout(const fs::path& root, const std::string& repo_id,
                                 const std::map<std::string, std::string>& files,
                                 const std::string& commit = "0123456789abcdef0123456789abcdef01234567") {
  std::string folder = "models--";
  // Each "/" becomes "--", so "org/x" gives "models--org--x".
  for (char c : repo_id) folder += c == '/' ? std::string("--") : std::string(1, c);
  const fs::path base = root / folder;
  const fs::path snap = base / "snapshots" / commit;
  for (const auto& [name, content] : files) {
    // Files with equal content get the same name and so share one blob; the second write just
    // replaces it with the same bytes.
    const std::string etag = orvel::base::sha256_hex(content);
    write_file(base / "blobs" / etag, content);
    const fs::path link = snap / name;
    fs::create_directories(link.parent_path());
    fs::path target;
    // Climbs from the link's folder to the repository's: two levels for the commit and
    // "snapshots", plus one for each folder in the name. "config.json" needs "../../blobs", and
    // "1_Pooling/config.json" needs "../../../blobs".
    const auto depth = std::count(name.begin(), name.end(), '/') + 2;
    for (int i = 0; i < depth; ++i) target /= "..";
    // Throws if the link already exists, so writing the same file again for one repository needs
    // another commit name. The target is relative, so the cache still works after its root is
    // moved.
    fs::create_symlink(target / "blobs" / etag, link);
  }
  // A later call with another commit leaves the older snapshot in place and moves only this ref.
  write_file(base / "refs" / "main", commit);
  return snap;
}

// A MiniLM-sized model: what the benchmarks time.
inline const BertSpec kMiniLmSpec{30522, 384, 6, 12, 1536, 512, 2, 1, 1e-12};

// Synthetic vocabulary word i ("w<i>"; built in two steps: "w" + to_string
// trips a false -Wrestrict in GCC 12).
inline std::string synthetic_word(int i) {
  std::string w = "w";
  w += std::to_string(i);
  return w;
}

// The five special tokens, then synthetic words up to the model's vocabulary.
inline std::vector<std::string> synthetic_vocab(const BertSpec& s) {
  std::vector<std::string> v = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
  // Numbering starts after the special tokens, at 5, so a word's number is also its token id: "w5"
  // has id 5. A vocab below 5 still yields all five special tokens.
  for (int i = static_cast<int>(v.size()); i < s.vocab; ++i) v.push_back(synthetic_word(i));
  return v;
}

// A text of `words` synthetic words, each one vocabulary token.
inline std::string synthetic_text(const BertSpec& s, int words, int seed) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    // The remainder plus 5 stays between 5 and vocab - 1, so no special token is picked. This
    // needs vocab above 5 and a seed that is not negative. With vocab 30522 and seed 1, the first
    // word is 5 + 7919 = "w7924" and the second is 5 + 112648 % 30517 = "w21102".
    out += synthetic_word(5 + (seed * 7919 + i * 104729) % (s.vocab - 5));
    out += ' ';
  }
  return out;
}

}  // namespace orvel::runtime_testing
