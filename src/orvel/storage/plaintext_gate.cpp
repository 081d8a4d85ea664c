// The plaintext gate and the one reading of the "encrypted" marker.
#include "orvel/storage/plaintext_gate.hpp"

#include <cerrno>
#include <exception>
#include <system_error>
#include <vector>

#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/env_reader.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_setup.hpp"

namespace orvel::storage {

namespace fs = std::filesystem;

namespace {

const base::Logger& plaintext_gate_logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.plaintext_gate");
  return l;
}

// Both of the gate's connections wait this long for a lock held elsewhere.
constexpr int kGateBusyMs = 10'000;

std::string gate_path_text(const fs::path& p) { return p.string(); }

// The connection is built inside the caller's `slot` and the returned reference points into it, so
// the slot has to outlive each use. Leaving the caller's scope, by return or by exception,
// destroys the slot and the connection with it.
sqlite::Connection& open_gate_connection(std::optional<sqlite::Connection>& slot, const fs::path& path,
                                         bool create) {
  sqlite::OpenOptions opts;
  opts.busy_timeout_ms = kGateBusyMs;
  opts.create = create;
  slot.emplace(path.string(), opts);
  // Spells out the same ten seconds as kGateBusyMs. This statement runs after the open, so a new
  // wait has to be set in both places to take effect.
  slot->exec("PRAGMA busy_timeout=10000");
  return *slot;
}

// Brings a stored value of whatever SQLite type to text, so the marker reads the same however it
// was bound: integer 1 becomes "1" and reads true just like the text "1". A null becomes "None",
// which is none of the accepted words.
std::string value_text(const sqlite::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return base::float_repr(*d);
  if (sqlite::is_null(v)) return "None";
  return {};  // a blob never marks a store
}

// Only database and I/O errors of the marker write are caught (and logged).
void warn_marker_not_persisted(const fs::path& db_path, const std::exception& e) {
  plaintext_gate_logger()->warn("[plaintext-gate] could not persist plaintext marker on {}: {}",
                                gate_path_text(db_path), e.what());
}

}  // namespace

// ---- the marker --------------------------------------------------------------------------------

bool encrypted_marker_reads_true(std::string_view value) {
  // Trimmed and lowered before comparing, so " Yes " becomes "yes" and reads true. "on" is not
  // accepted here, though _truthy() takes it for the opt-out.
  const std::string lowered = base::py_lower(base::py_strip(value));
  return lowered == "true" || lowered == "1" || lowered == "yes";
}

bool read_encrypted_marker(sqlite::Connection& conn) {
  // Asked first because selecting from a table that does not exist is an SQLite error, while a
  // store without the table is simply not marked.
  if (!conn.query_one("SELECT 1 FROM sqlite_master WHERE name = 'metadata'")) return false;
  auto row = conn.query_one("SELECT value FROM metadata WHERE key = 'encrypted'");
  if (!row) return false;
  return encrypted_marker_reads_true(value_text((*row)[0]));
}

bool store_marked_encrypted(const fs::path& db_path) {
  std::error_code ec;
  // The order of these tests matters. On failure file_size() returns the largest value rather than
  // 0, so the size test lets it through and only the `ec` read after it catches the error, for
  // instance when the file vanishes between the two calls.
  if (!fs::is_regular_file(db_path, ec) || fs::file_size(db_path, ec) == 0 || ec) return false;
  sqlite::OpenOptions opts;
  opts.read_only = true;
  opts.busy_timeout_ms = kGateBusyMs;
  sqlite::Connection conn(db_path.string(), opts);
  if (!conn.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='metadata'")) return false;
  const auto envelope = conn.query_one("SELECT value FROM metadata WHERE key = 'wrapped_dek'");
  // An empty text or blob is not taken as an envelope and falls through to the marker.
  // _read_db_state() is stricter: there the row's presence alone counts as encrypted.
  if (envelope && !envelope->empty()) {
    const auto& value = (*envelope)[0];
    if (const auto* text = std::get_if<std::string>(&value); text && !text->empty()) return true;
    if (const auto* blob = std::get_if<sqlite::Blob>(&value); blob && !blob->empty()) return true;
  }
  return read_encrypted_marker(conn);
}

// ---- decision ----------------------------------------------------------------------------------

bool _truthy(const std::optional<std::string>& raw) {
  // An unset variable is no opt-out, and neither is a word outside the list, such as "0" or "off".
  if (!raw) return false;
  const std::string v = base::py_lower(base::py_strip(*raw));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::string _refuse_encrypted_message(const fs::path& db_path) {
  return "[FAIL-CLOSED] This data directory is ENCRYPTED but no key is configured:\n  " + gate_path_text(db_path) +
         "\nSet ORVEL_STORAGE_PASSWORD (and ORVEL_RECOVERY_KEY if the hardware changed) and restart."
         "\nRunning unencrypted would create a divergent plaintext store alongside your encrypted data.";
}

std::string _refuse_fresh_message(const fs::path& db_path) {
  return "[FAIL-CLOSED] Refusing to start with UNENCRYPTED storage.\n"
         "This engine stores memory at rest and encryption is not configured for this data directory:\n  " +
         gate_path_text(db_path) +
         "\nChoose one:\n"
         "  1. ENCRYPT (recommended): set ORVEL_STORAGE_PASSWORD=<password> and restart.\n"
         "     (Interactive first-boot wizard runs in a terminal, or via the host's security-setup tool.)\n"
         "  2. Run UNENCRYPTED on purpose: set ORVEL_ALLOW_PLAINTEXT=1 (or storage_encryption.allow_plaintext=true)\n"
         "     to acknowledge that memory will be stored in plaintext.\n"
         "This gate protects a fresh install from silently writing your memory to disk in the clear.";
}

std::string _refuse_unreadable_message(const fs::path& db_path, std::string_view error) {
  return "[FAIL-CLOSED] Refusing to start: the store could not be read to check whether it is encrypted:\n  " +
         gate_path_text(db_path) + "\n  " + std::string(error) +
         "\nIt may be locked by another process or damaged. Resolve that and restart; opening it unencrypted "
         "could write plaintext next to encrypted data.";
}

PlaintextDecision evaluate_plaintext_gate(const PlaintextGateInputs& in) {
  const std::string path = gate_path_text(in.db_path);
  // Tested before the opt-out, so neither ORVEL_ALLOW_PLAINTEXT nor an earlier acknowledgement can
  // get an encrypted store opened as plaintext.
  if (in.has_wrapped_dek) return {"refuse", "encrypted_no_key", _refuse_encrypted_message(in.db_path), false, false};
  // The marker is asked for only when the row is not there yet: the first opted-out start records
  // it, and later ones write nothing.
  if (in.allow_plaintext)
    return {"proceed", "explicit_optout",
            "[PLAINTEXT] Storage encryption is OFF by explicit opt-out (ORVEL_ALLOW_PLAINTEXT / allow_plaintext). "
            "Data at " + path + " is stored UNENCRYPTED.",
            !in.marker_present, false};
  // Once recorded, the acknowledgement stands without the opt-out: a store started once with
  // ORVEL_ALLOW_PLAINTEXT=1 still proceeds after the variable is removed.
  if (in.marker_present)
    return {"proceed", "acknowledged",
            "[PLAINTEXT] Storage encryption is OFF (previously acknowledged). Data at " + path +
                " is stored UNENCRYPTED.",
            false, false};
  // The one loud outcome. It also asks for the marker, so the next start takes the acknowledged
  // branch quietly; if the marker could not be written, the warning comes again.
  if (in.has_content)
    return {"proceed", "grandfathered",
            "[PLAINTEXT] Your existing memory database is stored UNENCRYPTED at " + path +
                ". This was the previous default. To encrypt it, set ORVEL_STORAGE_PASSWORD and restart (existing "
                "nodes are encrypted in place). Recording this plaintext choice so this warning is not repeated.",
            true, true};
  // Reached by a missing or empty file, whose state is all false, and also by a store whose tables
  // exist but whose "nodes" table has no rows.
  return {"refuse", "fresh_no_optout", _refuse_fresh_message(in.db_path), false, false};
}

// ---- the store ---------------------------------------------------------------------------------

PlaintextStoreState _read_db_state(const fs::path& db_path) {
  // Checking the file itself may fail; that error goes to the caller.
  if (!fs::exists(db_path) || fs::file_size(db_path) == 0) return {};
  // Local to this function, so the reading connection is closed before _write_marker() opens its
  // own on the same file.
  std::optional<sqlite::Connection> slot;
  // Never creates: the file was just seen, and a file removed meanwhile is an error.
  sqlite::Connection& conn = open_gate_connection(slot, db_path, /*create=*/false);
  PlaintextStoreState state;
  // Without this test a store lacking the table would make the selects below throw, and
  // enforce_plaintext_gate() would refuse it as unreadable.
  if (conn.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='metadata'")) {
    state.has_wrapped_dek = conn.query_one("SELECT value FROM metadata WHERE key=?", {std::string("wrapped_dek")})
                                .has_value();
    state.marker_present =
        conn.query_one("SELECT value FROM metadata WHERE key=?", {std::string(PLAINTEXT_ACK_KEY)}).has_value();
    // A 1.0 store is encrypted without a wrapped key: its marker says so.
    if (!state.has_wrapped_dek) state.has_wrapped_dek = read_encrypted_marker(conn);
  }
  if (conn.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='nodes'")) {
    // EXISTS stops at the first row, so the cost does not grow with the store, and it answers 0 or
    // 1.
    auto row = conn.query_one("SELECT EXISTS(SELECT 1 FROM nodes LIMIT 1)");
    const auto* v = row ? std::get_if<std::int64_t>(&(*row)[0]) : nullptr;
    state.has_content = v != nullptr && *v != 0;
  }
  return state;
}

void _write_marker(const fs::path& db_path) {
  try {
    // A bare file name has an empty parent path, which create_directories() must not be given.
    const fs::path parent = db_path.parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    // The store holds private memories: a new file is made owner-only before
    // SQLite creates it.
    std::error_code ec;
    // An error in this check reads as "not there"; the exclusive create that follows then gives
    // the real answer.
    if (!fs::exists(db_path, ec)) {
      try {
        platform::open_private_file(db_path, platform::PrivateOpen::Exclusive);
      } catch (const platform::FileError& e) {
        // EEXIST means something else made the file after the check above. That file is used as it
        // is; other failures go to the handlers below and end as a warning.
        if (e.code() != EEXIST) throw;
      }
    }
    std::optional<sqlite::Connection> slot;
    sqlite::Connection& conn = open_gate_connection(slot, db_path, /*create=*/true);
    // One step of a set-up: the table goes in with its row, or nothing does.
    conn.exec("BEGIN IMMEDIATE");
    // Runs inside the transaction, since SQLite can roll back a table's creation. An exception
    // before the commit destroys the connection, and closing it discards both table and row.
    conn.exec(std::string(CREATE_METADATA_SQL).c_str());
    setup_step("gate: metadata made");
    // Replaces rather than inserts, so two starts that both found no marker can each write it
    // without the second failing on the key.
    conn.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
                  {std::string(PLAINTEXT_ACK_KEY), std::string("1")});
    setup_step("gate: marker written");
    conn.commit();
  } catch (const sqlite::SqliteError& e) {
    warn_marker_not_persisted(db_path, e);
  } catch (const platform::FileError& e) {
    warn_marker_not_persisted(db_path, e);
  } catch (const fs::filesystem_error& e) {
    warn_marker_not_persisted(db_path, e);
  }
}

PlaintextDecision enforce_plaintext_gate(const fs::path& db_path, bool allow_plaintext_config) {
  // Either source is enough, and the variable is not read when the configuration already allows
  // plaintext: ORVEL_ALLOW_PLAINTEXT=0 does not take back a configured opt-out.
  const bool allow_plaintext = allow_plaintext_config || _truthy(core::read_env(ENV_ALLOW_PLAINTEXT));
  PlaintextStoreState state;
  try {
    // Only SQLite errors become a refusal here. A filesystem error from checking the file passes
    // through unchanged.
    state = _read_db_state(db_path);
  } catch (const sqlite::SqliteError& e) {
    // The file exists and is not empty (else it was not opened): it may hold
    // an encrypted store, so an opt-out does not open it either.
    throw PlaintextRefused(_refuse_unreadable_message(db_path, sqlite::cause_text(e)));
  }
  PlaintextDecision decision = evaluate_plaintext_gate({.db_path = db_path,
                                                        .has_wrapped_dek = state.has_wrapped_dek,
                                                        .has_content = state.has_content,
                                                        .marker_present = state.marker_present,
                                                        .allow_plaintext = allow_plaintext});
  // Has to stay ahead of the marker write, so that a refused start leaves no acknowledgement
  // behind for a later start to proceed on.
  if (decision.action == "refuse") throw PlaintextRefused(decision.message);
  // A failed write is only logged, so the start still proceeds on the decision already made.
  if (decision.write_marker) _write_marker(db_path);
  const auto& log = plaintext_gate_logger();
  if (decision.loud) {
    const std::string rule(60, '=');
    log->warn("{}", rule);
    // Each line of the message becomes a record of its own, so a line break inside it does not
    // split a log entry.
    for (const std::string& line : base::py_split(decision.message, "\n")) log->warn("{}", line);
    log->warn("{}", rule);
  } else {
    log->debug("{}", decision.message);
  }
  return decision;
}

}  // namespace orvel::storage
