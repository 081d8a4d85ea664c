// orvel-server: the daemon that owns one store and serves it to local
// clients. See orvel/server/daemon.hpp for its options and exit statuses.
// Its backup scheduler launches `orvel backup --scheduled-run`, or this
// program with --run-entry when no `orvel` is installed beside it.

#include "orvel/backup/backup_schedule.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/unwinding_reserve.hpp"
#include "orvel/transfer/export_file.hpp"
#include "orvel/server/daemon.hpp"

namespace {

int run(int argc, char** argv) {
  // The daemon waits for the children it starts (probes, key commands, the
  // embedding worker, backup children), so a SIGCHLD left ignored is set back
  // first.
  orvel::platform::default_sigchld();
  if (const auto code = orvel::backup::run_entry_if_selected(argc, argv)) return *code;
  return orvel::server::daemon_main(
      argc, argv,
      [](const std::string& db_path, const std::string& data_dir) -> std::unique_ptr<orvel::server::BackupSchedule> {
        return orvel::backup::scheduler_from_env(db_path, data_dir, orvel::transfer::_engine_version());
      });
}

}  // namespace

int main(int argc, char** argv) {
  return orvel::platform::run_as_program("[orvel.server] FATAL: ", [&] { return run(argc, argv); });
}
