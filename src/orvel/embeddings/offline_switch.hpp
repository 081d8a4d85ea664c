#pragma once
// Whether the model hub may be switched offline: only when every model the
// process will load is already complete in the local hub cache, and never
// when HF_HUB_OFFLINE is already present (whatever its value), so that a
// user's choice stands. Once the models are cached, loading them makes no
// request to the hub.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::embeddings {

// The rerank stage's cross-encoder; the embedding worker switches the hub
// offline only when this model is cached as well.
inline constexpr std::string_view RERANK_MODEL_ID = "cross-encoder/ms-marco-MiniLM-L-6-v2";

inline constexpr std::string_view HF_HUB_OFFLINE_VAR = "HF_HUB_OFFLINE";

using EnvMap = std::map<std::string, std::string>;

// The hub cache root: HUGGINGFACE_HUB_CACHE when set and not empty, else
// HF_HOME/hub, else ~/.cache/huggingface/hub. Throws base::Error when none
// of these can be determined.
std::filesystem::path hf_cache_root();

// The cache folders of a model id in lookup order ("models--org--name"; a
// bare id also "models--sentence-transformers--<id>"); empty for an id that
// is empty or malformed (such a model never counts as cached).
std::vector<std::string> cache_folders(std::string_view model_name);

// The files a model's snapshot must hold for the runtime to load it: those
// of a cross-encoder for "cross-encoder/..." ids, else a sentence model's.
std::vector<std::string> required_model_files(std::string_view model_name);

// Whether every named model has a complete snapshot in the cache (an empty
// list is cached; an empty or malformed name is not). The root's own error
// (no home directory) reaches the caller.
bool models_are_cached(const std::vector<std::string>& model_names);

// {"HF_HUB_OFFLINE": "1"} when `env` (the process environment and its
// overlay when null) has no HF_HUB_OFFLINE key and every model is cached;
// otherwise empty. Changes nothing.
EnvMap offline_env_if_cached(const std::vector<std::string>& model_names, const EnvMap* env = nullptr);

// offline_env_if_cached against the process environment, with its pair (if
// any) added to the process environment; returns that map. Only before any
// thread starts (daemon start-up).
EnvMap apply_offline_decision(const std::vector<std::string>& model_names);

}  // namespace orvel::embeddings
