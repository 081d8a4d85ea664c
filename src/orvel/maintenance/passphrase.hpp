#pragma once
// `orvel change-passphrase`: gives an encrypted store a new passphrase while
// the daemon is stopped. The data key and every record stay as they are: the
// current passphrase must open the store, then the rotation scheduler
// re-wraps the data key under the new one (trimmed) and this machine, with a
// new recovery key, in one transaction. The new key is shown before the
// change commits. Backups made earlier keep opening with the old ones.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "orvel/base/errors.hpp"
#include "orvel/maintenance/maintenance_hooks.hpp"

namespace orvel::maintenance {

inline constexpr std::size_t MIN_LENGTH = 8;

// The two entries of a new passphrase differ.
class PassphraseError : public base::Error {
 public:
  using base::Error::Error;
};

// Every row of the store's metadata table, read-only; empty when the file is
// missing or empty or the table cannot be read. Never throws a database error.
std::map<std::string, std::string> _meta(const std::filesystem::path& db_path);

// Asks twice on the terminal (once when `confirm_prompt` is false); nothing
// without a terminal, for an empty entry, at end of input or on an
// interrupt. PassphraseError "The two entries do not match." when they differ
// (exactly, blanks included). The entry is returned as typed.
std::optional<maintenance::SecureBuffer> _prompt_new(const maintenance::MaintenanceHooks& hooks,
                                                     bool confirm_prompt = true);

// The command; returns its exit code: 0 changed, 1 refused or failed, 2 the
// daemon answers or another process holds the store (its lock is held for the
// command's work). A Ctrl+C while the key command runs or the change is made
// rolls the change back and throws platform::Interrupted (the command line's
// status 130).
int change(const std::optional<std::string>& data_dir);
int change(const std::optional<std::string>& data_dir, const maintenance::MaintenanceHooks& hooks);

}  // namespace orvel::maintenance
