// orvel-server: the daemon that owns one store and serves it to local
// clients. See orvel/server/daemon.hpp for its options and exit statuses.
// Its backup scheduler launches `orvel backup --scheduled-run`, or this
// program with --run-entry when no `orvel` is installed beside it.
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "orvel/backup/backup_schedule.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/threads.hpp"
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
  // The room the clean-up after an allocation that fails takes.
  orvel::platform::keep_memory_for_unwinding();
  // What the entry does not catch (the memory to read its options, say) ends
  // the daemon with its text and status 1, never an abort.
  try {
    return run(argc, argv);
  } catch (const std::exception& exc) {
    try {
      const bool no_memory = dynamic_cast<const std::bad_alloc*>(&exc) != nullptr;
      const std::string text = no_memory ? orvel::platform::out_of_memory_text() : std::string(exc.what());
      std::fputs(("[orvel.server] FATAL: " + text + "\n").c_str(), stderr);
    } catch (...) {
      std::fputs("[orvel.server] FATAL: out of memory\n", stderr);
    }
    return 1;
  }
}
