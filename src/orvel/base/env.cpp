#include "orvel/base/env.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "orvel/base/errors.hpp"

namespace orvel::base {

namespace {

struct Overlay {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::optional<std::string>> entries;
};

Overlay& overlay() {
  static Overlay* o = new Overlay();  // never destroyed: readable during shutdown
  return *o;
}

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  Overlay& o = overlay();
  {
    std::shared_lock lock(o.mu);
    if (!o.entries.empty()) {
      auto it = o.entries.find(std::string(name));
      if (it != o.entries.end()) return it->second;
    }
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::optional<std::string>> get_env_overlay(std::string_view name) {
  Overlay& o = overlay();
  std::shared_lock lock(o.mu);
  auto it = o.entries.find(std::string(name));
  if (it == o.entries.end()) return std::nullopt;
  return it->second;
}

void set_env_overlay(std::string_view name, std::optional<std::string> value) {
  Overlay& o = overlay();
  std::unique_lock lock(o.mu);
  o.entries[std::string(name)] = std::move(value);
}

void clear_env_overlay(std::string_view name) {
  Overlay& o = overlay();
  std::unique_lock lock(o.mu);
  o.entries.erase(std::string(name));
}

void set_process_env(std::string_view name, std::string_view value) {
  if (name.empty() || name.find('=') != std::string_view::npos)
    throw ValueError("illegal environment variable name");
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0)
    throw Error("setenv failed");
}

void unset_process_env(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos)
    throw ValueError("illegal environment variable name");
  ::unsetenv(std::string(name).c_str());
}

}  // namespace orvel::base
