#pragma once
// The backup commands of `orvel`: backup (with --status and the scheduler's
// hidden --scheduled-run form), verify and restore, and the backup writer
// that `orvel update` takes before it installs anything.
#include <filesystem>
#include <string>
#include <utility>

#include "orvel/backup/backup.hpp"
#include "orvel/cli/cli.hpp"

namespace orvel::cli {

// What the backup commands take from around them (tests lower key costs).
struct BackupSettings {
  backup::WriteOptions write;
  transfer::ImportOptions import_options;
};

// (passphrase, recovery key): each "" when not configured or not to be had;
// a failing key source gives "" silently.
std::pair<std::string, std::string> _secrets_from_env();
// The backup folder: --backup-dir, else the data directory's as the schedule
// takes it (ORVEL_BACKUP_DIR, else <data-dir>/backups).
std::filesystem::path _backup_dest_dir(const Options& args);
// `backup --status`: the report on standard output; 0 when not stalled. A
// backup under way shows by its snapshot beside the store `db` (none: not
// looked for).
int _print_backup_status(const std::filesystem::path& dest, const std::filesystem::path& db = {});
// `backup --scheduled-run`: one run, its record as one JSON line with --json.
int _run_scheduled_backup(const Options& args, const BackupSettings& settings = {});
// `backup --out`, `verify --in`, `restore --in`.
int _run_backup_command(const Options& args, const BackupSettings& settings = {});
// The size text of a backup: "<n> KB" and, when it saves more than half a
// percent, ", <p>% smaller than the raw export".
std::string _backup_size_text(std::uint64_t bytes, std::uint64_t raw_bytes);

// Fills the backup members of `handlers`, and gives `orvel status` the
// backup folder's status for its Backups line.
void add_backup_handlers(CommandHandlers& handlers, const BackupSettings& settings = {});
// Gives `orvel update` this program's backup writer, secrets, engine version
// and terminal test. Call before any thread starts.
void install_update_backup_hooks();

}  // namespace orvel::cli
