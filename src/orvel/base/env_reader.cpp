#include "orvel/base/env_reader.hpp"

#include <mutex>

#include "orvel/base/env.hpp"

namespace orvel::base {

namespace {

// Readers copy the pointer under a small lock, a writer swaps it in one step.
struct ResolverSlot {
  std::mutex mu;
  std::shared_ptr<const LegacyResolver> resolver;
  std::shared_ptr<const LegacyResolver> load() {
    std::lock_guard lock(mu);
    return resolver;
  }
  void store(std::shared_ptr<const LegacyResolver> next) {
    {
      std::lock_guard lock(mu);
      std::swap(resolver, next);
    }
  }
};

ResolverSlot& resolver_slot() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static ResolverSlot& slot = *new ResolverSlot;
  return slot;
}

}  // namespace

std::optional<std::string> read_env(std::string_view primary_name,
                                    std::optional<std::string> default_value,
                                    const EnvSource* source) {
  std::optional<std::string> found;
  if (source) {
    // A given source is never supplemented by the resolver.
    auto it = source->find(primary_name);
    if (it != source->end()) found = it->second;
  } else {
    found = get_env(primary_name);
    if (!found) {
      // One load: the resolver tested is the resolver called.
      if (auto resolver = resolver_slot().load(); resolver && *resolver)
        found = (*resolver)(primary_name);
    }
  }
  if (found) return found;
  return default_value;
}

void set_legacy_resolver(LegacyResolver resolver) {
  if (!resolver) {
    resolver_slot().store(nullptr);
    return;
  }
  resolver_slot().store(std::make_shared<const LegacyResolver>(std::move(resolver)));
}

}  // namespace orvel::base
