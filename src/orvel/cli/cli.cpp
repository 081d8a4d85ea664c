// The `orvel` program's dispatch: store options, the export and import
// reports, and the commands other parts of the program carry.
#include "orvel/cli/cli.hpp"

#include <cerrno>
#include <cstring>
#include <new>

#include <nlohmann/json.hpp>

#include "orvel/base/text.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/threads.hpp"
#include "orvel/transfer/gzip_stream.hpp"
#include "orvel/security/crypto/storage_encryption_error.hpp"
#include "orvel/maintenance/store_claim.hpp"
#include "orvel/storage/store_kind.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_files.hpp"
#include "orvel/storage/store_kind.hpp"
#include "orvel/update/update.hpp"

namespace orvel::cli {

using security::crypto::StorageEncryptionError;

namespace {

// An option holding an empty string counts as not given, so an empty --db meets the same refusal
// as a missing one.
bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

// Limits the detail lines, not the count: with 25 skipped records the warning still says 25, and
// ten lines follow it.
constexpr std::size_t SKIPPED_LINES_SHOWN = 10;

// Starts with a space and is empty for zero, so callers can place it straight after "edges".
std::string tombstone_note(std::int64_t count) {
  return count != 0 ? " and " + std::to_string(count) + " forget tombstone(s)" : std::string();
}

int not_in_this_build(const Options& options) {
  platform::complain("[error] 'orvel " + options.command +
           "' is not part of this build yet, so nothing was done.");
  return 1;
}

int run_handler(const std::function<int(const Options&)>& handler, const Options& options) {
  // Calling an empty std::function throws std::bad_function_call, so a command without a handler
  // gets a plain message and status 1 instead.
  return handler ? handler(options) : not_in_this_build(options);
}

// `orvel update` with the record's options (`db` already set from --data-dir).
int run_update(const Options& options) {
  update::UpdateOptions args;
  args.check = options.check;
  args.json = options.json;
  // Neither data_dir nor db has to be set here, because _normalize_store_args lets update through
  // without a store.
  args.data_dir = options.data_dir;
  args.db = options.db;
  args.backup_out = options.backup_out;
  args.no_backup = options.no_backup;
  return update::run_from_args(args);
}

int run_export(Options& options, const CliSettings& settings) {
  // Both options.out and options.db must hold a value by now; for db, _normalize_store_args has
  // seen to that.
  std::string out = *options.out;
  // The length test keeps the subtraction from wrapping on short names. "notes.json" becomes
  // "notes.json.gz" and "a.gz" stays, but the match is case-sensitive, so "a.GZ" becomes
  // "a.GZ.gz".
  if (!(out.size() >= 3 && out.compare(out.size() - 3, 3, ".gz") == 0)) out += ".gz";
  options.out = out;
  transfer::ExportResult result;
  try {
    transfer::ExportOptions export_options = settings.export_options;
    // These three are set after the settings are copied, so no configured value can override them.
    // The closing note tells the user the file carries no vectors, which depends on the first of
    // them.
    export_options.include_embeddings = false;
    export_options.compress = true;
    export_options.snapshot_first = true;
    result = _interrupted_if_stopped([&] { return transfer::export_store(*options.db, out, export_options); });
  } catch (const platform::Interrupted&) {
    // Passed on unreported, because main prints the interrupted line and picks the exit status for
    // every command.
    throw;
  } catch (const storage::OutputRefused& exc) {
    // The file would replace a store or one of its files (one whose name
    // ends in ".gz", say).
    platform::complain("[error] " + std::string(exc.what()) + ".");
    return 1;
  } catch (const storage::LinkedStoreNotRead& exc) {
    platform::complain("[error] " + std::string(exc.what()) + ".");
    return 1;
  } catch (const storage::NotAStore& exc) {
    platform::complain("[error] " + std::string(exc.what()) + "; nothing was written.");
    return 1;
  } catch (const transfer::FileNotFoundError& exc) {
    platform::complain("[error] " + std::string(exc.what()));
    return 1;
  } catch (const transfer::ExportTooLarge& exc) {
    // A file its import would refuse is not written.
    platform::complain("[error] " + std::string(exc.what()));
    return 1;
  } catch (const StorageEncryptionError& exc) {
    platform::complain("[error] could not unlock the source store: " + std::string(exc.what()));
    return 1;
  } catch (const storage::sqlite::SqliteError& exc) {
    // The string_view makes this a comparison of text. Only this kind of error gets the advice to
    // stop a running host; other database errors are reported as a failed export.
    if (std::string_view(exc.kind()) == "OperationalError") {
      platform::complain("[error] could not read the source store: " + std::string(exc.what()) +
               ". If a host is running, stop it before exporting.");
    } else {
      platform::complain("[error] export failed: " + _failure_text(exc));
    }
    return 1;
  } catch (const std::exception& exc) {
    platform::complain("[error] export failed: " + _failure_text(exc));
    return 1;
  }
  platform::say("[ok] exported " + std::to_string(result.node_count) + " nodes and " + std::to_string(result.edge_count) +
      " edges" + tombstone_note(result.tombstone_count) + " to " + out);
  platform::say("[note] this file is READABLE by anyone who has it, and it does not carry the vectors, so it is for moving "
      "your memories to another tool. Use 'orvel backup' to protect them.");
  // From here the file exists, so the status tells a script how complete it is: 0 when nothing was
  // skipped, 2 when records are missing. Status 1 is kept for the failures above.
  if (result.skipped.empty()) return 0;
  platform::complain("[warning] " + std::to_string(result.skipped.size()) +
           " record(s) could not be decrypted and were skipped (export is INCOMPLETE):");
  for (std::size_t i = 0; i < result.skipped.size() && i < SKIPPED_LINES_SHOWN; ++i)
    platform::complain("    " + result.skipped[i].first + ": " + result.skipped[i].second);
  return 2;
}

int run_import(const Options& options, const CliSettings& settings) {
  // The claim is a local of the whole function, so it lives through both the import and the
  // closing report. The import writes to claim.path, while the messages name the store as
  // options.db has it.
  const maintenance::StoreClaim claim = maintenance::claim_store(*options.db, "import", "nothing was imported",
                                                                   maintenance::StoreUse::Fills);
  if (claim.refused()) {
    platform::complain(claim.refusal);
    return 1;
  }
  // Used twice: by the callback that shows the key during the import, and by _finish_import_report
  // if the key still has to be shown afterwards.
  constexpr std::string_view key_headline =
      "[important] the restored store is encrypted. Save this recovery key somewhere safe. It is the only way back "
      "in if the hardware changes:";
  // The callback built on the next line writes to this variable by reference, so it must be
  // declared before import_options and outlive the import.
  bool key_shown = false;
  const transfer::ImportOptions import_options = _import_showing_key(settings.import_options, key_headline, key_shown);
  transfer::ImportResult result;
  try {
    result = _interrupted_if_stopped(
        [&] { return transfer::import_store(claim.path, *options.in_path, import_options); });
  } catch (const platform::Interrupted&) {
    throw;
  } catch (const transfer::ImportNotSealed& exc) {
    // The key may already have been on the screen when sealing failed, so key_shown goes along and
    // the report can say what that key is worth now.
    _report_not_sealed(exc, "Nothing was imported", key_shown);
    return 1;
  } catch (const transfer::ExportFileError& exc) {
    platform::complain("[error] " + std::string(exc.what()));
    return 1;
  } catch (const storage::SealOwedRefused& exc) {
    platform::complain("[error] " + std::string(exc.what()) + ".");
    return 1;
  } catch (const StorageEncryptionError& exc) {
    platform::complain("[error] could not encrypt the restored store: " + std::string(exc.what()));
    return 1;
  } catch (const std::exception& exc) {
    platform::complain("[error] import failed: " + _failure_text(exc));
    return 1;
  }
  platform::say("[ok] imported " + std::to_string(result.node_count) + " nodes and " + std::to_string(result.edge_count) +
      " edges" + tombstone_note(result.tombstone_count) + " into " + *options.db + " (" + result.target_backend +
      ")");
  // The report decides the status. Records can be imported and the command still return 1, when
  // the new recovery key could not be shown.
  return _finish_import_report(result, key_headline, *options.db, "import", key_shown);
}

// Picks the command's code by name, and the order of the tests matters. Commands above the store
// check run without it, and those below it can count on options.db being set, apart from the
// exceptions _normalize_store_args allows.
int dispatch(Options& options, const CommandHandlers& handlers, const CliSettings& settings) {
  const std::string& command = options.command;
  if (command == "change-passphrase") return run_handler(handlers.change_passphrase, options);
  if (command == "rotate-key") return run_handler(handlers.rotate_key, options);
  if (command == "start") return cli::start(options.data_dir, options.port.value_or(0), settings.service);
  if (command == "stop") return cli::stop(options.data_dir, settings.service);
  if (command == "status") return cli::status(options.data_dir, settings.service);

  if (command != "verify") {
    // Fills options.db from --data-dir as a side effect, so it has to run before any command that
    // reads db. verify skips it and so needs no store option.
    if (const auto problem = _normalize_store_args(options)) return usage_error(*problem);
  }
  // The status and scheduled forms are tested before the --out check, because neither has to name
  // an output file. A plain backup without --out stops at the usage error below.
  if (command == "backup" && options.status) return run_handler(handlers.backup_status, options);
  if (command == "backup" && options.scheduled_run) return run_handler(handlers.scheduled_backup, options);
  if (command == "backup" && !present(options.out))
    return usage_error("orvel backup needs --out (or --status to just report)");
  if (command == "backup" || command == "restore" || command == "verify")
    return run_handler(handlers.backup_command, options);
  if (command == "export") return run_export(options, settings);
  if (command == "switch") return run_handler(handlers.switch_command, options);
  // A supplied handler takes precedence. Unlike the other handler commands, a missing one falls
  // back to the built-in run_update rather than to the "not part of this build" message.
  if (command == "update") return handlers.update ? handlers.update(options) : run_update(options);
  if (command == "import") return run_import(options, settings);
  return usage_error("unknown command " + base::py_repr(command));
}

}  // namespace

bool _show_recovery_key(std::string_view headline, std::string_view recovery_key, bool stored) {
  // Cleared first, so that a non-zero value afterwards comes from this write and not from some
  // earlier call.
  errno = 0;
  if (platform::say_checked(std::string(headline) + "\n    " + std::string(recovery_key))) return true;
  // Copied at once, since the string building below may itself change errno.
  const int error = errno;
  const std::string why = error != 0 ? " (" + std::string(std::strerror(error)) + ")" : std::string();
  // The caller's flag decides the advice. A stored key is lost and has to be replaced with
  // rotate-key, while one not yet stored has locked nothing.
  if (stored)
    platform::complain("[error] the new recovery key could not be shown" + why +
                       ", and it is not kept anywhere else. Your passphrase still opens the store: run 'orvel "
                       "rotate-key' for it now to get a new recovery key, and save that one.");
  else
    platform::complain("[error] the new recovery key could not be shown" + why +
                       ", so the key envelope it opens was not stored: nothing was encrypted under it.");
  return false;
}

namespace {

// Whether `db_path` is the store of a data directory, <dir>/db/orvel_memory.db,
// the one store 'orvel start' runs the daemon on.
bool in_a_data_directory(const std::string& db_path) {
  const fs::path path(db_path);
  // Compares names only and reads nothing from disk, so links are not followed.
  // "x/db/orvel_memory.db" matches; a bare "orvel_memory.db" does not, as its parent is empty. The
  // resolved default path serves just for its file name.
  return path.filename() == resolve_paths("").db_path.filename() && path.parent_path().filename() == "db";
}

constexpr std::string_view kKeySources =
    "ORVEL_STORAGE_PASSWORD set (or ORVEL_STORAGE_KEY_SOURCE=command with ORVEL_STORAGE_KEY_COMMAND)";

}  // namespace

std::string _failure_text(const std::exception& error) { return platform::error_text(error); }

std::string _unencrypted_store_note(const std::string& db_path) {
  const std::string head = "[warning] " + db_path +
                           " is not encrypted: no passphrase or key command was configured, so its memories are "
                           "stored in clear. ";
  // Begins with a space because both endings below append it directly after the words "data
  // directory" or "that directory".
  const std::string first_start = " on a terminal, with " + std::string(kKeySources) +
                                  " or typing a new passphrase when it asks: that first start encrypts the store and "
                                  "shows its recovery key once.";
  if (in_a_data_directory(db_path)) return head + "To encrypt it, run 'orvel start' for its data directory" + first_start;
  return head +
         "'orvel start' runs only on the store of a data directory (its db/orvel_memory.db), so to encrypt it, make "
         "it that file of a data directory (move it there, or put a symbolic link there that leads to it), then run "
         "'orvel start' for that directory" +
         first_start;
}

// Unlike _unencrypted_store_note, this speaks to a user who has already configured a key source,
// so the advice is just to start the daemon with it.
std::string _unencrypted_target_warning(const std::string& db_path) {
  const std::string head = "[warning] " + db_path +
                           " exists and is not encrypted, so this switch writes its memories into it in clear, "
                           "although a passphrase or key command is configured: ";
  if (in_a_data_directory(db_path))
    return head + "the daemon's next start on it with this key source ('orvel start' for its data directory) "
                  "encrypts them.";
  return head +
         "'orvel start' runs only on the store of a data directory (its db/orvel_memory.db), so to encrypt them, "
         "make this file that store of a data directory (a symbolic link there that leads to it will do) and run "
         "'orvel start' for that directory with this key source.";
}

// Works on its own copy of the options, so the caller's settings keep their callback. The returned
// options hold a reference to shown and must not be used after that variable is gone.
transfer::ImportOptions _import_showing_key(transfer::ImportOptions options, std::string_view key_headline,
                                            bool& shown) {
  // The closure needs its own string, because a string_view could outlive the text it points to.
  const std::string headline(key_headline);
  options.show_recovery_key = [headline, &shown](const std::string& recovery_key) {
    // Passing false selects the message that nothing was stored under this key. The throw then
    // hands the failure to the import, and shown stays false.
    if (!_show_recovery_key(headline, recovery_key, false)) throw RecoveryKeyNotShown();
    shown = true;
  };
  return options;
}

int _finish_import_report(const transfer::ImportResult& result, std::string_view key_headline, const std::string& db,
                          std::string_view what, bool key_shown_before) {
  if (result.vectors_without_model)
    platform::say("[note] this " + std::string(what == "restore" ? "backup" : "file") +
                  " brings vectors but does not name the embedding model that made them (one an earlier version wrote "
                  "does not): " + db + " keeps the pin it had, or takes the model of the first daemon that starts on "
                  "it, so start that daemon with the model that made them.");
  // Three states matter: no recovery_key means the store was left unencrypted, an empty one means
  // it is encrypted but there is no key to print, and a filled one is a key the user must see.
  const bool sealed = result.recovery_key.has_value();
  // The order of the terms is essential: printing comes last and happens only for a non-empty key
  // that has not been shown yet, so the user never gets it twice.
  const bool key_shown = !sealed || result.recovery_key->empty() || key_shown_before ||
                         _show_recovery_key(key_headline, *result.recovery_key);
  // Whether the key went out or not, the unencrypted copy may still be there.
  if (result.scrub_error) platform::complain(transfer::_scrub_failed_warning(db, *result.scrub_error));
  if (!sealed) platform::complain(_unencrypted_store_note(db));
  // Comes after the warnings, so a key that could not be shown does not hide them. It also
  // outranks an interrupt: the status is then 1 and the note below is left out.
  if (!key_shown) return 1;
  // A Ctrl+C after the commit did not stop the store from being finished;
  // the command still ends as interrupted.
  if (platform::interrupt_requested()) {
    platform::complain("[note] interrupted after the " + std::string(what) + " was committed: " + db +
                       " holds every record of the file" +
                       (sealed ? std::string(", encrypted, and the recovery key above opens it") : std::string()) +
                       ".");
    // Thrown after the note, so that main adds its interrupted line and returns the matching
    // status although the import went through.
    throw platform::Interrupted();
  }
  return 0;
}

// Turns a failed encryption into advice that fits what is left on disk. The state decides whether
// the user need do nothing, must delete a readable copy, or has a usable encrypted store after
// all.
void _report_not_sealed(const transfer::ImportNotSealed& error, std::string_view nothing, bool key_shown) {
  using Left = transfer::ImportNotSealed::Left;
  const std::string why = error.what();
  const std::string store = error.store().string();
  const std::string line = "[error] could not encrypt the restored store: " + why + ". " + std::string(nothing);
  // Added only in the cases where no encrypted store remains. In the encrypted case the same key
  // does open the store, so this sentence would be wrong there.
  const std::string key_opens_nothing =
      key_shown ? " The recovery key shown above was never stored and opens nothing." : "";
  switch (error.left()) {
    case Left::as_it_was:
      platform::complain(line + "." + key_opens_nothing);
      return;
    case Left::taken_away:
      platform::complain(line + ": the unencrypted copy was taken away again." + key_opens_nothing);
      return;
    case Left::in_clear:
      platform::complain(line + ", but " + error.detail() +
                         ": delete it yourself now, it holds the memories unencrypted." + key_opens_nothing);
      return;
    // The error came although the encryption had taken effect, so the store is kept. What matters
    // now is whether the user saw the key: if not, the passphrase is the way in and a new key has
    // to be made.
    case Left::encrypted:
      if (key_shown)
        platform::complain("[error] encrypting the restored store failed (" + why +
                           "), yet its encryption went in: " + store +
                           " is kept, encrypted, and your passphrase and the recovery key shown above open it.");
      else
        platform::complain("[error] encrypting the restored store failed (" + why +
                           "), yet its encryption went in: " + store +
                           " is kept, encrypted, and your passphrase opens it, but its new recovery key was lost. Run "
                           "'orvel rotate-key' for it now to get a new recovery key, and save that one.");
      // An empty detail means there is no leftover to warn about.
      if (!error.detail().empty()) platform::complain(transfer::_scrub_failed_warning(store, error.detail()));
      return;
    // With the state unreadable, the message claims neither outcome and offers both ways out:
    // delete the files or have the daemon encrypt them.
    case Left::unknown:
      platform::complain("[error] could not encrypt the restored store: " + why + ". Whether " + store +
                         " was encrypted all the same could not be read (" + error.detail() +
                         "), so it was kept: it may hold the memories unencrypted. Delete it (with its -wal and -shm "
                         "files), or start the daemon on it with the passphrase set (on a terminal), which encrypts "
                         "it.");
      return;
  }
}

// Returns the usage problem, or nothing when the command may go on. Nothing does not prove that db
// is set: the three exceptions at the end pass without a store.
std::optional<std::string> _normalize_store_args(Options& options) {
  const bool has_data_dir = present(options.data_dir);
  const bool has_db = present(options.db);
  if (has_data_dir && has_db) return std::string("give either --data-dir or --db, not both");
  if (has_data_dir) {
    // From here on a data directory and a direct path look the same to the commands, which read
    // just db.
    options.db = cli::resolve_paths(options.data_dir).db_path.string();
    return std::nullopt;
  }
  if (has_db) return std::nullopt;
  if (options.command == "switch" && options.wire) return std::nullopt;
  if (options.command == "update") return std::nullopt;
  // A status report that names a backup directory can do without a store. With --status alone the
  // store is still required.
  if (options.command == "backup" && options.status && present(options.backup_dir)) return std::nullopt;
  return std::string("a store is required: give --data-dir (or --db)");
}

int main(const std::vector<std::string>& args, const CommandHandlers& handlers, const CliSettings& settings) {
  ParseOutcome parsed = parse_args(args);
  // Without options there is nothing to run, and the parser has already settled the exit status.
  if (!parsed.options) return parsed.exit_code;
  // Every command ends as interrupted here: on Interrupted, and on any other
  // error that reaches this far while the interrupt flag is up (a wait that
  // the signal ended, failing in its own way).
  const auto interrupted = [] {
    platform::complain("orvel: interrupted");
    return platform::interrupted_exit_status();
  };
  try {
    return dispatch(*parsed.options, handlers, settings);
  } catch (const platform::Interrupted&) {
    return interrupted();
  } catch (const server::PassphraseMismatch& exc) {
    // The flag is checked before the error is reported, so a failure that arrives during a Ctrl+C
    // ends as interrupted. Otherwise a passphrase mismatch returns 2, unlike the 1 for general
    // errors.
    if (platform::interrupt_requested()) return interrupted();
    platform::complain(exc.what());
    return 2;
  } catch (const std::exception& exc) {
    if (platform::interrupt_requested()) return interrupted();
    platform::complain("orvel: error: " + _failure_text(exc));
    return 1;
  }
}

}  // namespace orvel::cli
