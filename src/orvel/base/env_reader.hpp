#pragma once
// The shared reader of configuration variables, with a host's legacy-name
// resolver for variables the environment lacks under their primary name.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::base {

// A map given in place of the process environment; a name mapped to nullopt
// counts as absent.
using EnvSource = std::map<std::string, std::optional<std::string>, std::less<>>;
// Asked with the primary name exactly as the caller spelled it.
using LegacyResolver = std::function<std::optional<std::string>(std::string_view name)>;

// The value of `primary_name` in `source`, or, without a source, in the process
// environment (through the in-process overlay); when the environment lacks it
// and a resolver is installed, the resolver's answer. Falls back to
// `default_value` only when nothing was found; the empty text is a value.
// Errors of the resolver reach the caller.
std::optional<std::string> read_env(std::string_view primary_name,
                                    std::optional<std::string> default_value = std::nullopt,
                                    const EnvSource* source = nullptr);

// Replaces the process-wide resolver (an empty function or nullptr clears it).
// Safe against concurrent read_env calls: each call uses the old or the new one.
void set_legacy_resolver(LegacyResolver resolver);

}  // namespace orvel::base
