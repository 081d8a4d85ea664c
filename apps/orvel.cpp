// orvel: start, stop and query the memory daemon; export and import stores;
// back up, verify and restore; switch from other memory systems; change the
// passphrase, rotate the data key; update. The backup child the daemon
// launches may also run the one-shot backup entry through --run-entry.
#include <string>
#include <vector>

#include "orvel/backup/backup_schedule.hpp"
#include "orvel/cli/cli.hpp"
#include "orvel/cli/cli_backup.hpp"
#include "orvel/cli/cli_maintenance.hpp"
#include "orvel/cli/cli_switch.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/signals.hpp"
#include "orvel/platform/unwinding_reserve.hpp"
#include "orvel/update/update.hpp"

namespace {

int run(int argc, char** argv) {
  // Every command waits for the children it starts (probes, key commands,
  // the daemon's start), so a SIGCHLD left ignored is set back first.
  orvel::platform::default_sigchld();
  if (const auto code = orvel::backup::run_entry_if_selected(argc, argv)) return *code;
  orvel::platform::ignore_sigpipe();
  // Ctrl+C, SIGTERM and SIGHUP unwind the command through its clean-up
  // (status 128 + the signal's number); one inherited as ignored stays so.
  orvel::platform::install_interrupt_flag();
  orvel::cli::install_update_backup_hooks();
  orvel::cli::CommandHandlers handlers;
  const orvel::cli::BackupSettings backup_settings;
  orvel::cli::add_backup_handlers(handlers, backup_settings);
  orvel::cli::add_switch_handlers(handlers);
  orvel::cli::add_maintenance_handlers(handlers);
  handlers.update = [](const orvel::cli::Options& options) {
    orvel::update::UpdateOptions update_options;
    update_options.check = options.check;
    update_options.json = options.json;
    update_options.data_dir = options.data_dir;
    update_options.db = options.db;
    update_options.backup_out = options.backup_out;
    update_options.no_backup = options.no_backup;
    return orvel::update::run_from_args(update_options, orvel::update::default_hooks());
  };
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return orvel::cli::main(args, handlers);
}

}  // namespace

int main(int argc, char** argv) {
  return orvel::platform::run_as_program("orvel: error: ", [&] { return run(argc, argv); });
}
