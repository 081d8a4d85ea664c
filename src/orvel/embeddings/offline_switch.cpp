/*
 * Works out from the local hub cache whether the process may be told to stay offline, and can
 * record that in its environment. apply_offline_decision asks offline_env_if_cached, which looks
 * for an existing setting before it touches the cache; only then does models_are_cached hold each
 * model against the file list from required_model_files. A base::ValueError raised for a model id
 * becomes a debug line and a negative answer, while other errors travel on to the caller.
 */
#include "orvel/embeddings/offline_switch.hpp"

#include "orvel/base/env.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/embeddings/runtime/hub_cache.hpp"

namespace orvel::embeddings {

namespace {

const base::Logger& offline_switch_logger() {
  static const base::Logger& log = base::get_logger("orvel.embeddings.hf_egress");
  return log;
}

}  // namespace

std::filesystem::path hf_cache_root() { return runtime::hub_cache_root(); }

std::vector<std::string> cache_folders(std::string_view model_name) {
  try {
    return runtime::cache_folders(model_name);
  } catch (const base::ValueError& e) {
    offline_switch_logger()->debug("model cache: {}", e.what());
    return {};
  }
}

std::vector<std::string> required_model_files(std::string_view model_name) {
  const bool cross = model_name == RERANK_MODEL_ID || model_name.starts_with("cross-encoder/");
  return runtime::required_names(cross ? runtime::cross_encoder_files() : runtime::sentence_model_files());
}

bool models_are_cached(const std::vector<std::string>& model_names) {
  // The root's own failure (no home directory) reaches the caller.
  (void)hf_cache_root();
  for (const auto& name : model_names) {
    // The first name that fails ends the check, so later models are not looked up.
    if (name.empty()) return false;
    try {
      // A snapshot counts only when it holds every file the runtime loads
      // the model from, judged exactly as the runtime judges it.
      if (!runtime::is_cached(name, required_model_files(name))) return false;
    } catch (const base::ValueError& e) {
      offline_switch_logger()->debug("model cache: {} is not a model id the cache can hold: {}", base::py_repr(name), e.what());
      return false;
    }
  }
  return true;
}

EnvMap offline_env_if_cached(const std::vector<std::string>& model_names, const EnvMap* env) {
  const std::string key(HF_HUB_OFFLINE_VAR);
  // Given a map, the process environment is not consulted at all, and a key with an empty value
  // still counts as present.
  const bool present = env ? env->count(key) > 0 : base::get_env(key).has_value();
  if (present) return {};
  if (models_are_cached(model_names)) return {{key, "1"}};
  return {};
}

EnvMap apply_offline_decision(const std::vector<std::string>& model_names) {
  EnvMap decision = offline_env_if_cached(model_names);
  for (const auto& [name, value] : decision) base::set_process_env(name, value);
  return decision;
}

}  // namespace orvel::embeddings
