/*
 * Changes environment settings for the length of a scope and puts the earlier state back at its
 * end. One class works on the overlay kept by the base library, the other on the real process
 * environment. In both, set and unset first remember the state a name had before its first change,
 * and the destructor replays what was remembered.
 */
#include "support/env_scope.hpp"

#include <algorithm>
#include <cstdlib>

#include "orvel/base/env.hpp"

namespace orvel::testing {

// Pairs apply in order: a name given twice ends with the later value, but its state from before
// the scope is what gets saved.
EnvScope::EnvScope(std::initializer_list<std::pair<std::string, std::string>> values) {
  for (const auto& [name, value] : values) set(name, value);
}

EnvScope::~EnvScope() {
  // Restore in reverse so a name touched twice ends with its first saved state.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      orvel::base::set_env_overlay(it->first, *it->second);
    else
      orvel::base::clear_env_overlay(it->first);
  }
}

void EnvScope::remember(const std::string& name) {
  bool known = std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; });
  if (!known) saved_.emplace_back(name, orvel::base::get_env_overlay(name));
}

void EnvScope::set(const std::string& name, const std::string& value) {
  remember(name);
  orvel::base::set_env_overlay(name, value);
}

void EnvScope::unset(const std::string& name) {
  remember(name);
  // Stores an overlay entry without a value, which differs from clearing the overlay as the
  // destructor does.
  orvel::base::set_env_overlay(name, std::nullopt);
}

ProcessEnvScope::ProcessEnvScope(std::initializer_list<std::pair<std::string, std::string>> values) {
  for (const auto& [name, value] : values) set(name, value);
}

ProcessEnvScope::~ProcessEnvScope() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      orvel::base::set_process_env(it->first, *it->second);
    else
      orvel::base::unset_process_env(it->first);
  }
}

void ProcessEnvScope::remember(const std::string& name) {
  bool known = std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; });
  if (known) return;
  const char* value = std::getenv(name.c_str());
  // Copied at once, since a later change to the environment may invalidate the pointer. An empty
  // value is kept apart from an unset name.
  saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

void ProcessEnvScope::set(const std::string& name, const std::string& value) {
  remember(name);
  orvel::base::set_process_env(name, value);
}

void ProcessEnvScope::unset(const std::string& name) {
  remember(name);
  orvel::base::unset_process_env(name);
}

StoreSettingsHidden::StoreSettingsHidden() {
  for (const char* name : {"ORVEL_STORAGE_PASSWORD", "ORVEL_STORAGE_KEY_SOURCE", "ORVEL_STORAGE_KEY_COMMAND",
                           "ORVEL_RECOVERY_KEY", "TAVO_STORAGE_PASSWORD", "TAVO_STORAGE_KEY_SOURCE",
                           "TAVO_STORAGE_KEY_COMMAND", "TAVO_RECOVERY_KEY", "ORVEL_ALLOW_PLAINTEXT"}) {
    // Unset in both places, so that neither the overlay nor the process can supply a value.
    env.unset(name);
    process_.unset(name);
  }
}

}  // namespace orvel::testing
