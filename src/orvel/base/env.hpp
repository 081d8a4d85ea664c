#pragma once
// Reading settings from the environment.
//
// The process environment is written only before any thread starts. After
// that, settings go into this in-process overlay, which every reader consults
// first; never call setenv once threads run.
#include <optional>
#include <string>
#include <string_view>

namespace orvel::base {

// The overlay's value when it has an entry for `name` (an entry may also say
// "unset"), otherwise the process environment's value.
std::optional<std::string> get_env(std::string_view name);
// Overlay entry: a value, or std::nullopt meaning "unset" (hides the process value).
void set_env_overlay(std::string_view name, std::optional<std::string> value);
// The overlay entry itself: nothing when there is none, else the entry (a
// value, or std::nullopt for "unset").
std::optional<std::optional<std::string>> get_env_overlay(std::string_view name);
// Removes the overlay entry so the process environment shows through again.
void clear_env_overlay(std::string_view name);
// Sets the process environment itself. Only before threads start (daemon start-up).
void set_process_env(std::string_view name, std::string_view value);
void unset_process_env(std::string_view name);

}  // namespace orvel::base
