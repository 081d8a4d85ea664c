// What `orvel update` takes from around it by default.
#include <iostream>
#include <mutex>

#include "orvel/base/errors.hpp"
#include "orvel/base/time.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/terminal.hpp"
#include "orvel/update/update.hpp"

#ifndef ORVEL_ENGINE_VERSION
#error "the build defines ORVEL_ENGINE_VERSION"
#endif

namespace fs = std::filesystem;

namespace orvel::update {
namespace {

// Builds the default UpdateHooks from a process-wide registry and built-in fallbacks.
// set_command_hooks and set_extension_version fill the registry under its mutex, and default_hooks
// copies the command part out under the same mutex, so command hooks set later do not reach an
// UpdateHooks already made. The extension version differs: dist_version reads it from the registry
// at each call.
struct UpdateHookRegistry {
  std::mutex mutex;
  CommandHooks command;
  std::optional<std::string> extension_version;
};

// The local static is built on first use, so a registration made during another unit's static
// initialisation still finds a constructed registry.
UpdateHookRegistry& update_hook_registry() {
  static UpdateHookRegistry r;
  return r;
}

// The folder above the running program's bin/.
fs::path prefix_of_running_program() {
  const auto exe = orvel::platform::current_executable();
  if (!exe) throw UpdateError("cannot find the running program, so the installation prefix is unknown");
  // A program at /opt/orvel/bin/orvel gives the prefix /opt/orvel. Any other parent folder name is
  // refused, since unpacking would then land in an unrelated folder.
  const fs::path bin = exe->parent_path();
  if (bin.filename() != "bin") {
    throw UpdateError("the running program " + exe->string() + " is not in a bin folder, so the installation "
                      "prefix is unknown");
  }
  return bin.parent_path();
}

// An answer typed at a question; a Ctrl+C while it waits ends the command.
std::string read_stdin_line() {
  using Status = orvel::platform::LineRead::Status;
  const auto read = orvel::platform::read_stdin_line();
  switch (read.status) {
    case Status::ok: return read.line;
    case Status::interrupted: throw orvel::platform::Interrupted();
    // Leaves the switch for the throw at the end of the function.
    case Status::end_of_input: break;
    case Status::too_long: throw orvel::base::Error("the answer is too long");
    case Status::failed: throw orvel::base::Error("cannot read the answer: " + read.error);
  }
  throw orvel::base::Error("end of input while waiting for an answer");
}

}  // namespace

std::string compiled_engine_version() { return ORVEL_ENGINE_VERSION; }

void set_command_hooks(CommandHooks hooks) {
  std::lock_guard lock(update_hook_registry().mutex);
  // Replaces the whole set: a member left empty here also clears one installed by an earlier call.
  update_hook_registry().command = std::move(hooks);
}

void set_extension_version(std::optional<std::string> version) {
  std::lock_guard lock(update_hook_registry().mutex);
  update_hook_registry().extension_version = std::move(version);
}

UpdateHooks default_hooks() {
  UpdateHooks h;
  CommandHooks command;
  {
    std::lock_guard lock(update_hook_registry().mutex);
    command = update_hook_registry().command;
  }
  h.engine_version = command.engine_version ? command.engine_version : [] { return compiled_engine_version(); };
  // Holds its own copy of engine_version, so a caller that later swaps that member in the returned
  // hooks must swap dist_version too.
  h.dist_version = [engine = h.engine_version](std::string_view dist) -> std::optional<std::string> {
    if (dist == _MANAGED_DISTS[0]) return engine();
    if (dist == _MANAGED_DISTS[1]) {
      std::lock_guard lock(update_hook_registry().mutex);
      return update_hook_registry().extension_version;
    }
    return std::nullopt;
  };
  // This and write_backup may stay empty; _do_backup then uses blank secrets, or reports that the
  // build has no backup writer.
  h.secrets_from_env = command.secrets_from_env;
  h.write_backup = command.write_backup;
  // Without the command line's terminal test the gate never asks: it takes
  // --no-backup or --db with --backup-out, and refuses otherwise.
  h.stdin_is_terminal = command.stdin_is_terminal ? command.stdin_is_terminal : [] { return false; };
  h.read_line = &read_stdin_line;
  h.clock = &orvel::base::system_clock();
  h.make_download_dir = [] { return orvel::platform::create_private_temp_dir("orvel-update-"); };
  h.install_prefix = &prefix_of_running_program;
  h.build = this_build_platform();
  h.out = &std::cout;
  h.err = &std::cerr;
  return h;
}

}  // namespace orvel::update
