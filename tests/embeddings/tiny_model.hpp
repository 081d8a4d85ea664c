#pragma once
// Tiny synthetic models in the model hub's cache layout, for driving the real
// embedding worker without the network.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "embeddings_runtime/model_writer.hpp"

namespace orvel::embeddings_testing {

namespace tw = orvel::runtime_testing;

inline const std::vector<std::string>& tiny_vocab() {
  static const std::vector<std::string> v = {
      "[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "the", "quick", "brown", "fox",  "jump", "##s",
      "##ed",  "over",  "lazy",  "dog",   ".",      ",",   "!",     "?",     "hello", "world", "a",
      "b",     "c",     "memory", "graph", "recall", "node", "edge", "cat", "sat",   "on",   "mat"};
  return v;
}

// The files of a sentence-transformers model of width `hidden`.
inline std::map<std::string, std::string> sentence_model_files(int hidden = 16, int layers = 2) {
  tw::BertSpec spec;
  spec.vocab = static_cast<int>(tiny_vocab().size());
  spec.hidden = hidden;
  spec.layers = layers;
  spec.heads = 4;
  spec.inter = 2 * hidden;
  auto files = tw::sentence_model_configs(spec.hidden, 48, /*normalize=*/true);
  for (auto& [k, v] : tw::tokenizer_configs(512)) files[k] = v;
  files["config.json"] = tw::config_json(spec, false);
  files["vocab.txt"] = tw::vocab_text(tiny_vocab());
  files["model.safetensors"] = tw::safetensors_bytes(tw::random_bert(spec, 7, "", false));
  return files;
}

// The files of a cross-encoder.
inline std::map<std::string, std::string> cross_encoder_files() {
  tw::BertSpec spec;
  spec.vocab = static_cast<int>(tiny_vocab().size());
  auto files = tw::tokenizer_configs(24);
  files["config.json"] = tw::config_json(spec, true);
  files["vocab.txt"] = tw::vocab_text(tiny_vocab());
  files["model.safetensors"] = tw::safetensors_bytes(tw::random_bert(spec, 11, "bert.", true));
  return files;
}

// Writes `files` as repository `repo_id` under the cache root; returns the snapshot.
inline std::filesystem::path write_cached_model(const std::filesystem::path& root, const std::string& repo_id,
                                                const std::map<std::string, std::string>& files) {
  return tw::write_hub_layout(root, repo_id, files);
}

}  // namespace orvel::embeddings_testing
