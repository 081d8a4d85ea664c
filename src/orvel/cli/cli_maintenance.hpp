#pragma once
// The store-maintenance commands of `orvel`: change-passphrase and rotate-key,
// with the command line's own surroundings (the data directory's store, the
// daemon's ping through its discovery file, the terminal and the
// recovery-key banner).
#include "orvel/cli/cli.hpp"
#include "orvel/maintenance/maintenance_hooks.hpp"

namespace orvel::cli {

// The hooks those commands run with from the command line.
maintenance::MaintenanceHooks maintenance_command_hooks();

// Installs maintenance_command_hooks and fills the change_passphrase and
// rotate_key members of `handlers`. Call before any thread starts.
void add_maintenance_handlers(CommandHandlers& handlers);

}  // namespace orvel::cli
