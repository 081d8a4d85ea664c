// The backup, verify and restore commands and the backup status report.
#include "orvel/cli/cli_backup.hpp"
#include "orvel/storage/store_kind.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/backup/backup_schedule.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/core/env_reader.hpp"
#include "orvel/platform/terminal.hpp"
#include "orvel/security/crypto/storage_key_source.hpp"
#include "orvel/maintenance/store_claim.hpp"
#include "orvel/storage/store_files.hpp"
#include "orvel/storage/store_kind.hpp"
#include "orvel/update/update.hpp"

namespace orvel::cli {

namespace fs = std::filesystem;

namespace {

// An option given as empty text counts as absent, so `--backup-dir ""` falls through to the next
// source of the directory.
bool option_present(const std::optional<std::string>& value) { return value && !value->empty(); }

// Joins the ways to open a container into one sentence: the doors "A" and "B" give "opens with
// your A or your B."
std::string doors_note(const std::vector<std::string>& doors) {
  std::string joined;
  for (std::size_t i = 0; i < doors.size(); ++i) joined += (i > 0 ? " or your " : "") + doors[i];
  return "[note] opens with your " + joined + ".";
}

// Text is returned bare because dumps() would put quotes around it, and a null reads as "unknown";
// any other value is shown as its JSON.
std::string json_display(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "unknown";
  return base::dumps(value);
}

}  // namespace

// Returns the passphrase and the recovery key, either of which may be empty. A key source that
// fails is not an error here: the passphrase stays empty and the recovery key is still looked up,
// so the caller decides what can be done with what was found.
std::pair<std::string, std::string> _secrets_from_env() {
  std::string passphrase;
  try {
    if (auto secret = security::crypto::resolve_storage_password(std::nullopt, false); secret && !secret->empty()) {
      // Only valid UTF-8 is taken over; any other secret leaves the passphrase empty, as if none
      // had been set.
      if (!base::invalid_utf8_offset(secret->str())) passphrase.assign(secret->str());
    }
  } catch (const std::exception& exc) {
    // A key command that Ctrl+C ended is the user's stop, not a missing
    // passphrase.
    platform::check_interrupt();
    base::get_logger("orvel.cli")->debug("the key source gave no passphrase: {}", exc.what());
  }
  std::string recovery = core::read_env("ORVEL_RECOVERY_KEY", std::string()).value_or(std::string());
  // The second name is read only when the first is unset or empty, so ORVEL_RECOVERY_KEY wins when
  // both are set.
  if (recovery.empty()) recovery = core::read_env("TAVO_RECOVERY_KEY", std::string()).value_or(std::string());
  return {passphrase, recovery};
}

// Picks the directory in order: an explicit backup directory, the one configured for the data
// directory, then the one configured for the data directory inferred from the store path.
fs::path _backup_dest_dir(const Options& args) {
  if (option_present(args.backup_dir)) return fs::path(*args.backup_dir);
  if (option_present(args.data_dir)) return backup::configured_dest_dir(*args.data_dir);
  // The path is made absolute first so that a bare file name has parents to climb. Two levels up
  // undoes the default layout: /data/db/orvel_memory.db gives /data. weakly_canonical also accepts
  // a path whose last parts do not exist yet.
  const fs::path db = fs::weakly_canonical(fs::absolute(fs::path(args.db.value_or(std::string()))));
  return backup::configured_dest_dir(db.parent_path().parent_path());
}

// Prints the report for people and turns it into a status a script can test: 0 only when the
// backups are known to be recent, 1 when they are stalled or their state is unknown.
int _print_backup_status(const fs::path& dest, const fs::path& db) {
  const Json status = backup::backup_status(dest, db);
  platform::say("Backups   " + dest.string());
  // Three-valued: null means the record could not be read, true means no recent backup, false
  // means all is well. Null has to be tested first, or it would land in the last branch, which
  // reads an age as a number.
  const Json& stalled = status["stalled"];
  if (stalled.is_null()) {
    platform::say("     UNKNOWN -- the record of your backups could not be read.");
    platform::say("     (" + status.value("reason", std::string()) + ")");
    platform::say("     Treat this as 'no backup' until you have checked by hand.");
  } else if (stalled == true) {
    platform::say("     NO RECENT BACKUP.");
    platform::say("     " + status.value("reason", std::string()));
  } else {
    platform::say("     Last good backup " + fmt::format("{:.1f}", status["last_success_age_hours"].get<double>()) +
        " hours ago.");
  }
  const Json& last_at = status["last_success_at"];
  if (last_at.is_string() && !last_at.get<std::string>().empty())
    platform::say("     Newest   " + json_display(status["newest_container"]));
  // Whole megabytes of 1048576 bytes: 5242880 bytes print as "5 MB", and 400000 bytes as "0 MB".
  platform::say("     Kept     " + std::to_string(status["container_count"].get<std::int64_t>()) + " file(s), " +
      fmt::format("{:.0f}", static_cast<double>(status["total_bytes"].get<std::uint64_t>()) / 1048576.0) + " MB");
  const Json& running = status["in_progress"];
  // A missing `likely_abandoned` counts as abandoned, so a run is announced only when the report
  // says outright that it is still alive.
  if (running.is_object() && running.value("likely_abandoned", true) == false)
    platform::say("     A backup is running now (" + fmt::format("{:.0f}", running["age_seconds"].get<double>()) + "s in).");
  std::vector<Json> rows;
  try {
    rows = backup::read_ledger(dest, 5);
  } catch (const backup::LedgerUnreadable&) {
    // An unreadable ledger costs only the list of failures; the exit status comes from `stalled`
    // and is unaffected.
    rows.clear();
  }
  // Prints at most three failures out of the rows read. With `ok` being true, false, null, "yes"
  // and absent in five rows, the second, third and fifth are printed.
  std::size_t shown = 0;
  for (const auto& row : rows) {
    if (shown == 3) break;
    if (!row.is_object()) continue;
    const auto ok = row.find("ok");
    if (ok != row.end() && ok->is_boolean() && ok->get<bool>()) continue;
    // A value that is neither boolean nor null says nothing about the outcome, so the row is
    // passed over; a null or missing `ok` is treated as a failure.
    if (ok != row.end() && !ok->is_null() && !ok->is_boolean()) continue;
    platform::say("     [failed] " + json_display(row.value("finished_at", Json(nullptr))) + ": " +
        json_display(row.value("error", Json(nullptr))));
    ++shown;
  }
  // A null `stalled` does not compare equal to false, so an unknown state also returns 1.
  return stalled == false ? 0 : 1;
}

// Runs one backup with logging set up for unattended use. Failures recorded by the run show in the
// status, with or without `--json`; an exception is not caught here and goes to the caller.
int _run_scheduled_backup(const Options& args, const BackupSettings& settings) {
  base::configure_logging(base::LogFormat::Plain, spdlog::level::info);
  backup::RunOptions options;
  options.keep = args.keep.value_or(backup::DEFAULT_KEEP);
  options.engine_version = transfer::_engine_version();
  options.label = args.label.value_or("scheduled");
  options.write = settings.write;
  options.take_over_run_lock = true;
  const Json record = backup::run_backup_inline(args.db.value_or(std::string()), _backup_dest_dir(args),
                                                         options);
  if (args.json) {
    base::JsonStyle style;
    style.sort_keys = true;
    style.ensure_ascii = true;
    platform::say(base::dumps(record, style));
  }
  // A record without `ok` counts as a failed run.
  return record.value("ok", false) ? 0 : 1;
}

std::string _backup_size_text(std::uint64_t bytes, std::uint64_t raw_bytes) {
  // With no raw size there is nothing to compare, and the zero saving also avoids a division by
  // zero. For example, 250000 bytes out of 1000000 give 0.75 and the text "244 KB, 75% smaller
  // than the raw export".
  const double saving = raw_bytes != 0 ? 1.0 - static_cast<double>(bytes) / static_cast<double>(raw_bytes) : 0.0;
  std::string text = std::to_string(base::py_round_int(static_cast<double>(bytes) / 1024.0)) + " KB";
  // Anything above half a percent rounds to at least 1%, so "0% smaller" is never printed; a
  // container larger than the raw export has a negative saving and gets no remark either.
  if (saving > 0.005)
    text += ", " + std::to_string(base::py_round_int(saving * 100.0)) + "% smaller than the raw export";
  return text;
}

// Carries out backup and verify by name and takes any other command as restore. The caller must
// have set `db` for backup and restore, and `out` for backup, since they are dereferenced
// unchecked. Failures caught below are printed and return 1.
int _run_backup_command(const Options& args, const BackupSettings& settings) {
  const auto [passphrase, recovery_key] = _secrets_from_env();
  const std::string& command = args.command;
  // Declared outside the try block because the handler for a failed sealing needs it too.
  bool key_shown = false;  // a restore's new recovery key, shown before its sealing committed
  try {
    if (command == "backup") {
      // A copy, so the settings held by the handler stay unchanged for the next call.
      backup::WriteOptions write = settings.write;
      write.engine_version = transfer::_engine_version();
      write.snapshot_first = true;
      const auto result =
          _interrupted_if_stopped([&] { return backup::write_backup(*args.db, *args.out, passphrase, write); });
      platform::say("[ok] backed up " + std::to_string(result.node_count) + " nodes and " + std::to_string(result.edge_count) +
          " edges to " + *args.out + " (" + _backup_size_text(result.bytes, result.raw_bytes) + ")");
      platform::say(doors_note(result.doors));
      return 0;
    }
    const std::string in_path = args.in_path.value_or(std::string());
    if (command == "verify") {
      const auto result = _interrupted_if_stopped(
          [&] {
            return backup::verify_backup(in_path, passphrase, recovery_key, args.deep, settings.import_options.limits);
          });
      platform::say("[ok] " + in_path + " is sound: " + std::to_string(result.node_count) + " nodes, " +
          std::to_string(result.edge_count) + " edges, " + std::to_string(result.tombstone_count) +
          " deletion record(s), written by engine " +
          (result.engine_version.empty() ? std::string("unknown") : result.engine_version));
      platform::say(doors_note(result.doors));
      return 0;
    }
    // restore: the export streams from the container into the target and is
    // committed only once the container and the export have passed every
    // check; it is never staged on disk.
    const maintenance::StoreClaim claim = maintenance::claim_store(*args.db, "restore", "nothing was restored",
                                                                     maintenance::StoreUse::Fills);
    // A refusal ends the command before the container is opened. Otherwise `claim` stays in scope
    // through the restore and its report, and the restore writes to `claim.path` while messages
    // name the path the user gave.
    if (claim.refused()) {
      platform::complain(claim.refusal);
      return 1;
    }
    // `key_shown` is passed by reference and changes while the restore below runs, so its value
    // counts only after that call has returned or thrown.
    const transfer::ImportOptions import_options = _import_showing_key(
        settings.import_options,
        "[IMPORTANT] this store has a NEW recovery key. Save it offline now; it is shown once and we cannot reissue "
        "it.",
        key_shown);
    const transfer::ImportResult result = _interrupted_if_stopped([&] {
      return backup::restore_backup(in_path, claim.path, passphrase, recovery_key, import_options);
    });
    platform::say("[ok] restored " + std::to_string(result.node_count) + " nodes and " + std::to_string(result.edge_count) +
        " edges into " + *args.db);
    // The headline is empty because the new key is shown under the one above, before the sealing
    // commits.
    return _finish_import_report(result, "", *args.db, "restore", key_shown);
  } catch (const platform::Interrupted&) {
    // Passed on before the general handlers, so that an interruption ends with its own status
    // instead of being reported as a failure with 1.
    throw;
  } catch (const transfer::ImportNotSealed& exc) {
    _report_not_sealed(exc, "Nothing was restored", key_shown);
  } catch (const storage::LinkedStoreNotRead& exc) {
    platform::complain("[error] " + std::string(exc.what()) + ".");
  } catch (const storage::NotAStore& exc) {
    platform::complain("[error] " + std::string(exc.what()) + "; nothing was written.");
  } catch (const storage::SealOwedRefused& exc) {
    platform::complain("[error] " + std::string(exc.what()) + ".");
  } catch (const backup::BackupError& exc) {
    platform::complain("[error] " + std::string(exc.what()));
  } catch (const transfer::FileNotFoundError& exc) {
    platform::complain("[error] " + std::string(exc.what()));
  } catch (const transfer::ExportFileError& exc) {
    platform::complain("[error] " + std::string(exc.what()));
  } catch (const std::exception& exc) {
    // The fallback names the command the same way the dispatch above does: whatever is not backup
    // or verify is a restore.
    platform::complain("[error] " + (command == "backup" || command == "verify" ? command : std::string("restore")) +
             " failed: " + _failure_text(exc));
  }
  return 1;
}

// The lambdas capture `settings` by value because they are kept in `handlers` and may run after
// the caller's object is gone.
void add_backup_handlers(CommandHandlers& handlers, const BackupSettings& settings) {
  // `orvel status` summarises the data directory's automatic backups.
  cli::set_backup_status_reader([](const fs::path& dest) { return backup::backup_status(dest); });
  handlers.backup_status = [](const Options& args) {
    return _print_backup_status(_backup_dest_dir(args), fs::path(args.db.value_or(std::string())));
  };
  handlers.scheduled_backup = [settings](const Options& args) { return _run_scheduled_backup(args, settings); };
  handlers.backup_command = [settings](const Options& args) { return _run_backup_command(args, settings); };
}

// Hands the update command its backup functions as hooks, translating between the types of the two
// modules. Its backups start from default write options, not from the BackupSettings given to
// add_backup_handlers().
void install_update_backup_hooks() {
  update::CommandHooks hooks;
  hooks.write_backup = [](const std::string& db, const std::string& out, const std::string& passphrase,
                          const std::string& engine_version) {
    backup::WriteOptions options;
    options.engine_version = engine_version;
    const auto written = backup::write_backup(db, out, passphrase, options);
    // Copied field by field, so a figure added to the backup result reaches the update command
    // only when it is added here as well.
    update::BackupStats stats;
    stats.node_count = written.node_count;
    stats.edge_count = written.edge_count;
    stats.tombstone_count = written.tombstone_count;
    stats.bytes = written.bytes;
    stats.raw_bytes = written.raw_bytes;
    stats.doors = written.doors;
    return stats;
  };
  hooks.secrets_from_env = [] {
    const auto [passphrase, recovery_key] = _secrets_from_env();
    return update::StoreSecrets{passphrase, recovery_key};
  };
  hooks.engine_version = [] { return transfer::_engine_version(); };
  hooks.stdin_is_terminal = [] { return platform::stdin_is_terminal(); };
  update::set_command_hooks(std::move(hooks));
}

}  // namespace orvel::cli
