#pragma once
// Daemon control for the `orvel` command: the files of one data directory,
// the discovery record the daemon leaves in its runtime folder, and starting,
// reporting on and stopping the daemon.
//
//   <data-dir>/db/orvel_memory.db              the store
//   <data-dir>/runtime/.orvel_daemon.json      the discovery record
//   <data-dir>/runtime/orvel-server.log        the daemon log (appended per start)
//
// A daemon counts as running only when the daemon named by the discovery
// record answers a ping with the record's own process id, or answers that it
// is busy (every connection in use) while the record's process holds the
// store's lock. The record is trusted only when it is a regular file of the
// current user that no one else can write. Tokens go only to loopback hosts:
// a record naming another host counts as no daemon.
//
// A daemon that does not answer may still hold the store (it is unlocking
// it, closing, or slow), and so does `orvel start` until the daemon has it:
// status and stop then go by the store lock's holder. A record is cleared as
// a leftover only while no one holds the store.
//
// `orvel start` holds the store from its first step, prepares the secrets in
// the foreground (the passphrase from its source or the prompt, first boot
// or re-binding with the recovery-key banner), then starts `orvel-server`
// detached (own session, standard input on the null device, output appended
// to the log, the passphrase resolved in its environment and no key source,
// the store's lock handed to it) and waits until it answers, ends, or the
// wait runs out.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvel/base/json.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/cli/rpc_client.hpp"
#include "orvel/server/setup.hpp"

namespace orvel::cli {

namespace fs = std::filesystem;
using base::Json;

inline constexpr std::string_view DEFAULT_DATA_DIR = "data/orvel";
inline constexpr std::string_view DISCOVERY_FILENAME = ".orvel_daemon.json";
inline constexpr std::string_view LOG_FILENAME = "orvel-server.log";
inline constexpr std::string_view _RUN_MARKER = "=== orvel start ";
inline constexpr std::string_view LOOPBACK_HOST = "127.0.0.1";
inline constexpr double READY_TIMEOUT_S = 180.0;
inline constexpr double SLOW_START_NOTICE_S = 20.0;
inline constexpr double STOP_TIMEOUT_S = 20.0;
inline constexpr double _POLL_S = 0.25;

// The files of one data directory. Paths stay as given (a relative data
// directory stays relative).
struct Paths {
  fs::path data_dir;
  fs::path db_path;
  fs::path discovery_dir;
  fs::path discovery_path;
  fs::path log_path;
  friend bool operator==(const Paths&, const Paths&) = default;
};

// The data directory's files; the default data directory when none or an
// empty one is given. Touches no file.
Paths resolve_paths(const std::optional<std::string>& data_dir = std::nullopt);
// The discovery record as a JSON object; nothing when the file is missing,
// unreadable, not UTF-8, not JSON or not an object, and when it is not to be
// trusted: not a regular file (a link is not followed), owned by another
// user, or writable by group or others. A stop signal that ends the read
// (a wait for another process's lease on the file) throws
// platform::Interrupted, as does a read that fails while one is pending.
std::optional<Json> read_discovery(const Paths& paths);
// Whether the store holds a non-empty wrapped data key. A missing or empty
// file is not opened; any SQLite failure gives false.
bool _store_is_encrypted(const fs::path& db_path);

// ---- RPC client ----------------------------------------------------------------------------

// How to reach the daemon of a discovery record: host (loopback default),
// port and token. Throws ServiceError for a port that is not a whole number
// and for a host that is not loopback (the token is never sent there).
struct Connection {
  std::string host;
  int port = 0;
  std::string token;
};
Connection connection_of(const Json& record);

// What a probe found of the daemon of a data directory.
enum class DaemonState {
  none,     // no trusted record, or nothing answers for it as its process
  running,  // the ping's answer named the record's process id
  busy,     // the daemon answered that every connection is in use, and the
            // record's process holds the store
};
struct DaemonProbe {
  DaemonState state = DaemonState::none;
  std::optional<Json> record;    // the discovery record (running or busy)
  std::optional<long long> pid;  // the process id the ping named (running only)
};
// Reads the discovery record and pings its daemon. Never throws for an
// absent, unreachable, silent, refusing or busy daemon.
DaemonProbe probe_daemon(const Paths& paths, double timeout = 3.0);
// The discovery record when its daemon runs (answers the ping as the record's
// process, or is busy while holding the store), else nothing.
std::optional<Json> probe(const Paths& paths, double timeout = 3.0);

// A field of a discovery record or status answer as it stands ("unknown"
// when absent).
std::string _shown(const Json& record, const char* key);

// ---- start, status, stop ---------------------------------------------------------------------

// What a start or stop waits for, and where it looks; tests shorten the waits.
struct ServiceConfig {
  double ready_timeout_s = READY_TIMEOUT_S;
  double slow_start_notice_s = SLOW_START_NOTICE_S;
  double stop_timeout_s = STOP_TIMEOUT_S;
  double poll_s = _POLL_S;
  // The folder searched first for the daemon program (default: the folder of
  // the running program).
  std::optional<fs::path> program_dir;
  // The daemon program part of the command line, when set; else server_command.
  std::optional<std::vector<std::string>> server_program;
  // The store opening of the foreground unlock (tests lower the key cost).
  server::StoreOpenOptions store_open;
};

// The daemon program part of the command line: orvel-server.exe or
// orvel-server beside the running program, else on PATH (absolute entries
// only). Throws ServiceError when none is found.
std::vector<std::string> server_command(const ServiceConfig& config = {});
// Runs from a built distribution (always, for this program).
bool _is_compiled_build();

// The daemon process as start watches it; dropping the handle leaves the
// daemon running.
using DaemonProcess = platform::DetachedProcess;
// Appends the start marker to the log (folder and file created, owner-only)
// and starts `command` detached with `env`, its output on the log; with
// `passed_fd` (the store lock's descriptor) open as its platform::PASSED_FD.
DaemonProcess _spawn(const std::vector<std::string>& command, const fs::path& log_path,
                     const platform::Environment& env, int passed_fd = -1);
// The last `lines` non-blank lines the daemon wrote after the latest marker,
// joined by LF; empty when the log cannot be read. A stop signal during the
// read throws platform::Interrupted.
std::string _log_tail(const fs::path& log_path, int lines = 25);
// The one-time pass of the store's opening that the latest start's part of
// the log shows under way (storage/one_time_pass.hpp), if any.
std::optional<std::string> _pass_under_way(const fs::path& log_path);

// The foreground unlock: returns 0 to go on, 3 when the store opening refused
// or the passphrase source failed with nothing typed instead (its text
// printed on standard error), 2 when first-boot passphrases differed. A
// passphrase resolved, from whichever source, is put in `env` as
// ORVEL_STORAGE_PASSWORD, and the key source's variables are taken out.
int _prepare_secrets(const Paths& paths, platform::Environment& env, const ServiceConfig& config = {});

int start(const std::optional<std::string>& data_dir, std::optional<long long> port,
          const ServiceConfig& config = {});
// Reports the daemon: 0 when it answers, or holds the store without
// answering (starting or stopping), or `orvel start` holds the store; 1 when
// none runs.
int status(const std::optional<std::string>& data_dir, const ServiceConfig& config = {});
// Asks the daemon to shut down and reports it stopped only once the process
// its ping named has ended, within config.stop_timeout_s; a daemon that took
// the request but still answers then is ended by force. A daemon that holds
// the store without answering, or `orvel start` holding it, gets SIGTERM and
// is waited for, never ended by force, and so does the daemon the start
// hands the store to meanwhile. Returns 1, with the reason, when a process
// is still there.
int stop(const std::optional<std::string>& data_dir, const ServiceConfig& config = {});

// The status report's summary of the data directory's automatic backups.
// Reads the backup folder the schedule takes (ORVEL_BACKUP_DIR, else
// <data-dir>/backups) through the registered reader; without one (or
// when it fails) the summary is "UNKNOWN (<reason>)"; a stop signal that
// ends the reading throws platform::Interrupted instead.
std::string _backup_line(const fs::path& data_dir);
// The backup component's status of a backup folder: a JSON object with at
// least stalled, reason, last_success_age_hours and container_count.
using BackupStatusReader = std::function<Json(const fs::path& dest_dir)>;
void set_backup_status_reader(BackupStatusReader reader);

// SIGKILL to `pid`; true when the signal was delivered.
bool _terminate(long long pid);

}  // namespace orvel::cli
