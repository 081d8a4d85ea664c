#pragma once
// The plaintext gate: the fail-closed check a start passes before a store is
// opened without storage encryption.
//
// Rules, first match wins:
//   1. the store is encrypted (a "wrapped_dek" row, or an "encrypted" marker
//      that reads true, as a 1.0 store has)  -> refuse "encrypted_no_key"
//   2. the user opted out                     -> proceed "explicit_optout"
//                                                (the acknowledgement is recorded)
//   3. the store was acknowledged before      -> proceed "acknowledged"
//   4. the store already holds memories       -> proceed "grandfathered", loudly,
//                                                and the acknowledgement is recorded
//   5. anything else (a fresh install)        -> refuse "fresh_no_optout"
// An existing, non-empty store file whose state cannot be read is refused,
// opt-out or not: it may well be encrypted.
//
// The acknowledgement is the metadata row "plaintext_acknowledged" = "1"; its
// presence alone counts. Logger: orvel.storage.plaintext_gate.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/base/errors.hpp"

namespace orvel::storage {

namespace sqlite {
class Connection;
}

inline constexpr std::string_view PLAINTEXT_ACK_KEY = "plaintext_acknowledged";
inline constexpr std::string_view ENV_ALLOW_PLAINTEXT = "ORVEL_ALLOW_PLAINTEXT";

// The gate refused a start; what() is the whole message for the user.
class PlaintextRefused : public base::Error {
 public:
  using base::Error::Error;
};

struct PlaintextDecision {
  std::string action;       // "proceed" or "refuse"
  std::string reason_code;  // "encrypted_no_key", "explicit_optout", "acknowledged",
                            // "grandfathered" or "fresh_no_optout"
  std::string message;      // names the store path; refusals span several lines
  bool write_marker = false;
  bool loud = false;        // logged as a warning banner instead of once at debug level
};

// What the gate reads of a store.
struct PlaintextStoreState {
  // A "wrapped_dek" row (any value), or an "encrypted" marker that reads true.
  bool has_wrapped_dek = false;
  // A "nodes" table with at least one row.
  bool has_content = false;
  // A "plaintext_acknowledged" row (any value).
  bool marker_present = false;
};

struct PlaintextGateInputs {
  std::filesystem::path db_path;
  bool has_wrapped_dek = false;
  bool has_content = false;
  bool marker_present = false;
  bool allow_plaintext = false;
};

// Decides from the inputs alone: no file access, no logging.
PlaintextDecision evaluate_plaintext_gate(const PlaintextGateInputs& inputs);

// The gate as a start runs it. The opt-out is `allow_plaintext_config` (a host
// configuration's storage_encryption.allow_plaintext) or, when that is false,
// ORVEL_ALLOW_PLAINTEXT read through core::read_env. Returns the proceeding
// decision after recording the marker when the decision asks for it and
// logging its message; throws PlaintextRefused (nothing logged or written).
// Errors other than SQLite's (checking the file itself) reach the caller.
PlaintextDecision enforce_plaintext_gate(const std::filesystem::path& db_path, bool allow_plaintext_config = false);

// The store's state. A missing or empty file reads as all false and is not
// opened. A store that cannot be read throws the SQLite error (the caller
// refuses); the connection is closed on every path.
PlaintextStoreState _read_db_state(const std::filesystem::path& db_path);
// Records the acknowledgement (creating the folder and an owner-only store
// file when missing). Failures are logged as a warning, never raised.
void _write_marker(const std::filesystem::path& db_path);
// "1", "true", "yes" or "on", trimmed and in any case.
bool _truthy(const std::optional<std::string>& raw);
std::string _refuse_fresh_message(const std::filesystem::path& db_path);
std::string _refuse_encrypted_message(const std::filesystem::path& db_path);
// The refusal of a store that exists but cannot be read; names the error.
std::string _refuse_unreadable_message(const std::filesystem::path& db_path, std::string_view error);

// ---- the "encrypted" marker ------------------------------------------------------------------
// One reading of the metadata row "encrypted" for every opener that decides
// whether a store is sealed: "true", "1" or "yes", trimmed, in any case. The
// migrations test the exact value "true" instead.

// Whether a stored marker text marks the store encrypted.
bool encrypted_marker_reads_true(std::string_view value);
// Reads the marker through `conn`: false without a metadata table or without
// the row. SQLite errors reach the caller.
bool read_encrypted_marker(sqlite::Connection& conn);
// Whether the store at `db_path` is marked encrypted: it holds a key
// envelope (a non-empty wrapped_dek) or the older scheme's marker. Opened
// read-only; a missing or empty file, or one that is no regular file, reads
// false. SQLite errors reach the caller.
bool store_marked_encrypted(const std::filesystem::path& db_path);

}  // namespace orvel::storage
