#pragma once
// Sets environment overlay entries for the scope of a test and restores them.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvel::testing {

class EnvScope {
 public:
  EnvScope() = default;
  EnvScope(std::initializer_list<std::pair<std::string, std::string>> values);
  ~EnvScope();
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);  // hides any process value for the scope

 private:
  void remember(const std::string& name);
  // Each touched name with the overlay entry it had before (none, a value or "unset").
  std::vector<std::pair<std::string, std::optional<std::optional<std::string>>>> saved_;
};

// Variables of the process environment, which the programs a test starts
// inherit, set or unset for a scope and restored afterwards; the overlay is
// left alone. Used while no other thread of the test runs.
class ProcessEnvScope {
 public:
  ProcessEnvScope() = default;
  ProcessEnvScope(std::initializer_list<std::pair<std::string, std::string>> values);
  ~ProcessEnvScope();
  ProcessEnvScope(const ProcessEnvScope&) = delete;
  ProcessEnvScope& operator=(const ProcessEnvScope&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  // Each touched name with its process value before (none: unset).
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The settings that decide how a store is unlocked, made or let through
// unencrypted, as a developer's shell may carry them: a passphrase, a key
// source or key command, a recovery key (in their ORVEL_ and TAVO_ names)
// and ORVEL_ALLOW_PLAINTEXT. Hidden for the scope from this process (the
// overlay reads them as unset) and from the programs it starts (the process
// environment holds none of them). A test sets what it needs through `env`.
class StoreSettingsHidden {
 public:
  StoreSettingsHidden();

  EnvScope env;

 private:
  ProcessEnvScope process_;
};

}  // namespace orvel::testing
