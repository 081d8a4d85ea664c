/*
 * Looks a setting up in the caller's source or, without one, in the environment and then through a
 * process-wide fallback resolver, and returns the default when nothing is found.
 */
#include "orvel/core/env_reader.hpp"

#include "orvel/base/env.hpp"
#include "orvel/core/shared_slot.hpp"

namespace orvel::core {

namespace {

SharedSlot<const LegacyResolver>& resolver_slot() {
  // Built on first use, so a resolver can be installed even while other static objects are still
  // being initialised.
  static SharedSlot<const LegacyResolver> slot;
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
    found = base::get_env(primary_name);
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
    // With a null slot, read_env goes from the environment straight to the default.
    resolver_slot().store(nullptr);
    return;
  }
  resolver_slot().store(std::make_shared<const LegacyResolver>(std::move(resolver)));
}

}  // namespace orvel::core
