/*
 * Lends the passphrase change and the key rotation their surroundings as a set of callbacks, so
 * that the maintenance code reaches the store's path, the daemon and the terminal through them.
 * The hooks are installed before the two handlers are filled in, as the handlers pass on only the
 * data directory.
 */
#include "orvel/cli/cli_maintenance.hpp"

#include "orvel/maintenance/passphrase.hpp"
#include "orvel/maintenance/rotate_key.hpp"
#include "orvel/server/setup.hpp"
#include "orvel/cli/service.hpp"

namespace orvel::cli {

maintenance::MaintenanceHooks maintenance_command_hooks() {
  maintenance::MaintenanceHooks h;
  h.store_path = [](const std::optional<std::string>& data_dir) { return cli::resolve_paths(data_dir).db_path; };
  h.daemon_answers = [](const std::optional<std::string>& data_dir) {
    // The probe runs anew at each call, so the answer tells of the daemon at that moment.
    return cli::probe(cli::resolve_paths(data_dir)).has_value();
  };
  h.prompt_passphrase = [] { return server::tty_passphrase_prompt(false); };
  h.interactive = [] { return server::system_prompt_terminal().interactive(); };
  h.read_hidden = [](std::string_view prompt) {
    return server::hidden_answer(server::system_prompt_terminal(), prompt);
  };
  h.print_recovery_banner = [](const std::string& recovery_key, std::string_view headline) {
    server::print_recovery_banner(recovery_key, false, headline);
  };
  return h;
}

void add_maintenance_handlers(CommandHandlers& handlers) {
  maintenance::set_command_hooks(maintenance_command_hooks());
  handlers.change_passphrase = [](const Options& options) { return maintenance::change(options.data_dir); };
  handlers.rotate_key = [](const Options& options) { return maintenance::rotate(options.data_dir); };
}

}  // namespace orvel::cli
