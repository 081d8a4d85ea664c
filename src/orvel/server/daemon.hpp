#pragma once
// The daemon `orvel-server`: parses its options, opens its store, builds the
// engine, serves it on the local RPC server until a `shutdown` request or a
// stop signal, and stops in order.
//
//   --data-dir DIR            data directory (db/ and runtime/), default data/orvel
//   --host HOST               bind host: an IPv4 loopback address or a name
//                             resolving to one (default 127.0.0.1)
//   --port PORT               bind port, 0 = chosen by the system
//   --embedding-provider P    "sentence-transformers" (default) or "mock";
//                             any name but "mock" and "mock_embedding" runs
//                             the worker, and is checked as the default is
//   --no-auth                 no bearer-token check
//   --allow-plaintext         ORVEL_ALLOW_PLAINTEXT=1 for this run
//   --log-level LEVEL         default INFO
//
// Exit statuses: 0 orderly stop (also a stop while it starts, or --help),
// 1 an error not handled here, 2 an option error or mismatched first-boot
// passphrases, 3 the store was refused (also when another process holds its
// lock), 4 the embedding worker cannot run here (the provider named
// builds it: see provider_runs_worker).
//
// Start order: options, logging, paths, the plaintext opt-out, the model
// hub's offline decision, the provider check, the stop signals, the store's
// lock, the store (with the passphrase prompt and the recovery-key banner),
// the engine, the server (its runtime folder made owner-only), the listening
// line, the backup schedule, the wait. Stop order: the schedule, the server
// (its threads joined), the engine, the store's lock.
//
// A stop signal that comes while the daemon starts ends the start where it
// can unwind: once the lock is held, once the store is open (after a new
// recovery key was shown), once the engine is built. What was opened is
// closed again in order (the store or the engine, then the lock) and the
// daemon exits with 0, logging that it stopped while starting. While the
// store is opened, a stop also cuts short a key command, a hardware probe or
// the passphrase prompt; a Ctrl+C at the prompt is such a stop. Logger:
// orvel.server.daemon.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::server {

inline constexpr std::string_view DAEMON_PROG = "orvel.server";
inline constexpr std::string_view DEFAULT_DATA_DIR = "data/orvel";
inline constexpr std::string_view DEFAULT_EMBEDDING_PROVIDER = "sentence-transformers";

// A backup schedule the daemon starts after the server and stops first.
class BackupSchedule {
 public:
  virtual ~BackupSchedule() = default;
  virtual void start() = 0;
  // Waits at most `timeout_seconds` for the schedule's thread.
  virtual void stop(double timeout_seconds = 5.0) = 0;
};

// Makes the schedule of a store (store path, data directory), or null when
// scheduled backups are off. Its errors are logged; the daemon serves on.
using ScheduleFactory =
    std::function<std::unique_ptr<BackupSchedule>(const std::string& db_path, const std::string& data_dir)>;

// The daemon with its arguments (without the program name); returns the exit
// status. Never exits the process itself.
int daemon_main(const std::vector<std::string>& args, const ScheduleFactory& schedules = {});
int daemon_main(int argc, char** argv, const ScheduleFactory& schedules = {});

// The refusal text when `provider` builds the worker-process provider (any
// name but the mock ones, see provider_runs_worker) and the embedding worker
// or the default model cannot be had here (the model is looked up in the
// model cache and fetched when missing, unless the hub is offline); nothing
// otherwise.
std::optional<std::string> _embedding_provider_problem(const std::string& provider);
// Switches the model hub offline when every model this daemon loads (the
// rerank model, and the default embedding model when the provider runs the
// worker) is cached already.
void _apply_offline_decision(const std::string& provider);

}  // namespace orvel::server
