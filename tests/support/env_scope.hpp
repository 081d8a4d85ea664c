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

}  // namespace orvel::testing
