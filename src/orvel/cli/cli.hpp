#pragma once
// The `orvel` program: its command table, the option record, and dispatch.
//
//   orvel start|stop|status [--data-dir DIR] [--port N]
//   orvel export --out FILE (--data-dir DIR | --db FILE)
//   orvel import --in FILE (--data-dir DIR | --db FILE)
//   orvel change-passphrase | rotate-key | backup | restore | verify | switch | update
//
// Help goes to standard output with status 0; a usage error prints the usage
// line of the level that found it and "orvel: error: ..." on standard error,
// status 2. Every command returns its own status; an interruption (Ctrl+C)
// unwinds through the clean-up and ends with 130.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/cli/service.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/transfer/export_file.hpp"

namespace orvel::cli {

inline constexpr std::string_view _DATA_DIR_HELP =
    "Where your memory lives -- the same directory 'orvel start' takes. Default layout puts the store at "
    "<data-dir>/db/orvel_memory.db.";
inline constexpr std::string_view _DB_HELP =
    "Exact path to the store file (use --data-dir instead unless the store is somewhere non-standard).";
// The source systems `switch --from` takes, sorted.
inline constexpr std::string_view _SWITCH_SOURCES[] = {"letta", "mem0", "supermemory", "tencentdb"};

// The parsed command line: the command and one field per option. A value
// option not given is empty (a given empty text counts as absent where the
// dispatcher checks it); `port` is 0 and `label` "scheduled" by default.
struct Options {
  std::string command;
  std::optional<std::string> data_dir;
  std::optional<std::string> db;
  std::optional<std::string> out;
  std::optional<std::string> backup_dir;
  std::optional<std::string> label;
  std::optional<std::string> in_path;
  std::optional<std::string> source_system;
  std::optional<std::string> path;
  std::optional<std::string> discovery_dir;
  std::optional<std::string> backup_out;
  std::optional<long long> port;
  std::optional<long long> keep;
  std::optional<long long> max_records;
  bool status = false;
  bool scheduled_run = false;
  bool json = false;
  bool deep = false;
  bool wire = false;
  bool dry_run = false;
  bool include_deleted = false;
  bool check = false;
  bool no_backup = false;
};

// How one parse ended: the record, or the exit status already printed for
// (0 after help, 2 after a usage error).
struct ParseOutcome {
  std::optional<Options> options;
  int exit_code = 0;
};
ParseOutcome parse_args(const std::vector<std::string>& args);
// The program's help page.
std::string program_help();
// Prints the program-level usage line and "orvel: error: <message>"; returns 2.
int usage_error(std::string_view message);

// Commands that other parts of the program carry. One not set says it is not
// part of this build and returns 1; `update` runs the built-in update command
// unless a handler replaces it.
struct CommandHandlers {
  std::function<int(const Options&)> change_passphrase;
  std::function<int(const Options&)> rotate_key;
  std::function<int(const Options&)> backup_status;
  std::function<int(const Options&)> scheduled_backup;
  std::function<int(const Options&)> backup_command;  // backup, restore, verify
  std::function<int(const Options&)> switch_command;
  std::function<int(const Options&)> update;
};

// Settings of the commands' own work (tests lower key costs and waits).
struct CliSettings {
  cli::ServiceConfig service;
  transfer::ExportOptions export_options;
  transfer::ImportOptions import_options;
};

// Writes a new recovery key under its headline to standard output, the key
// on a line of its own indented by four blanks, and checks that it went out.
// When it did not, says so on standard error and returns false; the command
// then ends with 1. A key shown once its envelope is `stored` is not kept
// anywhere else (the text says how to get another key: `orvel rotate-key`);
// one shown before is then never stored (the text says so).
bool _show_recovery_key(std::string_view headline, std::string_view recovery_key, bool stored = true);
// What an error that ends a command tells its user: its own text; for an
// allocation that failed, "out of memory" and the address-space limit
// (RLIMIT_AS) where one is set.
std::string _failure_text(const std::exception& error);

// What a command throws to end the step that made a key it could not show.
class RecoveryKeyNotShown : public base::Error {
 public:
  RecoveryKeyNotShown() : base::Error("the new recovery key could not be shown") {}
};

// The one line a command prints when the store it made is not encrypted,
// with what encrypts it: the first 'orvel start' of its data directory with
// a key source, after making a store outside one (a --db store) that
// directory's db/orvel_memory.db.
std::string _unencrypted_store_note(const std::string& db_path);
// The one line a direct switch prints before it writes into a store that
// exists unencrypted while a key source is configured: it writes in clear,
// and what encrypts the store, as in _unencrypted_store_note().
std::string _unencrypted_target_warning(const std::string& db_path);

// The end of an import's or a restore's report once its store is committed:
// a note when the file brought vectors but names no embedding model, the new
// recovery key of an encrypted store under `key_headline` and the
// warning about plaintext left in its free pages, or the note of a store
// left unencrypted, and then a Ctrl+C that came while the store was being
// finished, reported as an interruption after the fact (`what` names the
// operation: "import", "restore"). A key `key_shown` already (before the
// sealing committed) is not shown again. Returns the status (1 when the key
// could not be shown) or throws platform::Interrupted.
int _finish_import_report(const transfer::ImportResult& result, std::string_view key_headline,
                          const std::string& db, std::string_view what, bool key_shown = false);
// `options` with the new recovery key of an encrypted import shown under
// `key_headline` (_show_recovery_key) before the sealing that stores its
// envelope commits; `shown` says whether it was. A key that cannot be shown
// ends the sealing, which rolls back (the import is then taken away).
transfer::ImportOptions _import_showing_key(transfer::ImportOptions options, std::string_view key_headline,
                                            bool& shown);
// Runs a command's work. A failure while the interrupt flag is up goes on as
// the interrupt (platform::Interrupted), whatever error the wait that the
// signal ended raised (a probe's, a key command's, a read's), so that the
// command ends as interrupted; but an import whose encryption failed after
// its commit is reported all the same, as it says what became of the store.
template <typename Work>
decltype(auto) _interrupted_if_stopped(Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (const transfer::ImportNotSealed&) {
    throw;
  } catch (...) {
    platform::check_interrupt();
    throw;
  }
}

// The lines of an import or a restore whose store could not be encrypted
// ("Nothing was imported" / "Nothing was restored" as `nothing`), with
// whether the recovery key shown before the failed commit opens anything
// when `key_shown`.
void _report_not_sealed(const transfer::ImportNotSealed& error, std::string_view nothing, bool key_shown = false);

// Returns a usage error's text, or nothing when the store options are
// acceptable (then `db` is set from `--data-dir` when that was given).
std::optional<std::string> _normalize_store_args(Options& options);

// The whole program on `args` (without the program name).
int main(const std::vector<std::string>& args, const CommandHandlers& handlers = {},
         const CliSettings& settings = {});

}  // namespace orvel::cli
