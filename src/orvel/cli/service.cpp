// Daemon control: paths, discovery, probe, status and stop.
#include "orvel/cli/service.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/backup/backup_schedule.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/socket.hpp"
#include "orvel/storage/one_time_pass.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_lock.hpp"

namespace orvel::cli {

using platform::complain;
using platform::say;

namespace {

const base::Logger& service_logger() {
  static const base::Logger& log = base::get_logger("orvel.service");
  return log;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void remove_leftover(const Paths& paths) {
  std::error_code ec;
  fs::remove(paths.discovery_path, ec);
}

std::mutex& backup_reader_mutex() {
  static std::mutex mu;
  return mu;
}
BackupStatusReader& backup_reader() {
  static BackupStatusReader reader;
  return reader;
}

}  // namespace

std::string _shown(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) return "unknown";
  return base::py_str(*it);
}

Paths resolve_paths(const std::optional<std::string>& data_dir) {
  Paths paths;
  paths.data_dir = (data_dir && !data_dir->empty()) ? fs::path(*data_dir) : fs::path(std::string(DEFAULT_DATA_DIR));
  paths.db_path = paths.data_dir / "db" / "orvel_memory.db";
  paths.discovery_dir = paths.data_dir / "runtime";
  paths.discovery_path = paths.discovery_dir / std::string(DISCOVERY_FILENAME);
  paths.log_path = paths.discovery_dir / std::string(LOG_FILENAME);
  return paths;
}

std::optional<Json> read_discovery(const Paths& paths) {
  std::string text;
  try {
    // The record names the process that stop may end and carries the token:
    // only a file of this user that no one else can write is believed.
    text = platform::read_own_file(paths.discovery_path);
  } catch (const platform::Interrupted&) {
    throw;  // a stop signal ended the read (a wait for another process's lease)
  } catch (const platform::UntrustedFileError& exc) {
    service_logger()->warn("ignoring the discovery record: {}", exc.what());
    return std::nullopt;
  } catch (const std::exception& exc) {
    // A read that fails while the command is being stopped is the stop.
    platform::check_interrupt();
    service_logger()->debug("no discovery record: {}", exc.what());
    return std::nullopt;
  }
  if (!base::is_valid_utf8(text)) return std::nullopt;
  try {
    Json value = base::loads(text);
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (const base::ValueError&) {
    return std::nullopt;
  }
}

bool _store_is_encrypted(const fs::path& db_path) {
  std::error_code ec;
  if (!fs::exists(db_path, ec)) return false;
  const auto size = fs::file_size(db_path, ec);
  if (ec || size == 0) return false;
  try {
    storage::sqlite::OpenOptions options;
    options.read_only = true;
    options.busy_timeout_ms = 10'000;
    storage::sqlite::Connection conn(db_path.string(), options);
    const auto row = conn.query_one("SELECT value FROM metadata WHERE key = 'wrapped_dek'");
    if (!row || row->empty()) return false;
    const auto& value = (*row)[0];
    if (const auto* text = std::get_if<std::string>(&value)) return !text->empty();
    if (const auto* blob = std::get_if<storage::sqlite::Blob>(&value)) return !blob->empty();
    if (const auto* number = std::get_if<std::int64_t>(&value)) return *number != 0;
    if (const auto* real = std::get_if<double>(&value)) return *real != 0.0;
    return false;
  } catch (const storage::sqlite::SqliteError&) {
    return false;
  }
}

// ---- reaching the daemon ------------------------------------------------------------------------

Connection connection_of(const Json& record) {
  Connection c;
  const auto host = record.find("host");
  if (host != record.end() && !host->is_null()) c.host = host->is_string() ? host->get<std::string>() : base::py_str(*host);
  if (c.host.empty()) c.host = std::string(LOOPBACK_HOST);
  const auto port = record.find("port");
  if (port != record.end() && !port->is_null()) {
    if (port->is_number_integer()) {
      c.port = static_cast<int>(port->get<long long>());
    } else if (port->is_number_float()) {
      const double value = port->get<double>();
      if (!std::isfinite(value)) throw ServiceError("the discovery record's port is not a whole number");
      c.port = static_cast<int>(std::trunc(value));
    } else if (port->is_string()) {
      const auto& text = port->get_ref<const std::string&>();
      if (!text.empty()) {
        const auto parsed = base::try_py_int(text);
        if (!parsed) throw ServiceError("the discovery record's port is not a whole number");
        c.port = static_cast<int>(*parsed);
      }
    } else {
      throw ServiceError("the discovery record's port is not a whole number");
    }
  }
  const auto token = record.find("auth_token");
  if (token != record.end() && !token->is_null())
    c.token = token->is_string() ? token->get<std::string>() : base::py_str(*token);
  // The token opens the store; it goes to this machine only.
  if (!platform::is_loopback_host(c.host))
    throw ServiceError("the discovery record names the host " + c.host + ", which is not this machine");
  return c;
}

namespace {

std::optional<long long> integer_field(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

// A process id this system can have, or nothing.
std::optional<int> usable_pid(std::optional<long long> pid) {
  if (!pid || *pid <= 0 || *pid > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*pid);
}

// The process id of the daemon that holds the store as `holder` says,
// answering or not; nothing when the holder is no daemon.
std::optional<int> daemon_pid(const std::optional<storage::StoreLockHolder>& holder) {
  if (!holder || !holder->is_daemon()) return std::nullopt;
  return usable_pid(holder->pid);
}

std::optional<int> daemon_holding(const Paths& paths) { return daemon_pid(storage::StoreLock::holder(paths.db_path)); }

// The process id of `orvel start` when `holder` is one (it holds the store
// until the daemon it spawns has it).
std::optional<int> start_pid(const std::optional<storage::StoreLockHolder>& holder) {
  if (!holder || !holder->is_start()) return std::nullopt;
  return usable_pid(holder->pid);
}

// What a ping's answer says of the daemon of `record`.
DaemonProbe judge_ping(const Paths& paths, const Json& record, const Json& answer) {
  DaemonProbe found;
  if (is_server_busy(answer)) {
    // Whoever listens on a leftover record's port can say it is busy: the
    // word counts only when the record's process is the daemon holding the
    // store.
    const auto recorded = integer_field(record, "pid");
    const auto holder = daemon_holding(paths);
    if (!recorded || !holder || *holder != *recorded) {
      service_logger()->debug("a busy answer at the discovery record's port, but its process does not hold the store");
      return found;
    }
    found.state = DaemonState::busy;
    found.record = record;
    return found;
  }
  const auto result = answer.find("result");
  if (result == answer.end()) return found;
  // Only the daemon that wrote the record counts: another process that
  // answers on its port (the port reused after the daemon died) does not.
  const auto named = integer_field(*result, "pid");
  const auto recorded = integer_field(record, "pid");
  if (!named || !recorded || *named != *recorded) {
    service_logger()->debug("the daemon at the discovery record's port does not name its process");
    return found;
  }
  found.state = DaemonState::running;
  found.record = record;
  found.pid = named;
  return found;
}

// A ping of the daemon of `record`; nothing when it gives no usable answer.
std::optional<Json> ping(const Connection& c, double timeout) {
  try {
    return wire_call(c.host, c.port, c.token, "ping", std::nullopt, timeout);
  } catch (const ServiceError&) {
  } catch (const platform::SocketError&) {
  }
  return std::nullopt;
}

}  // namespace

DaemonProbe probe_daemon(const Paths& paths, double timeout) {
  auto record = read_discovery(paths);
  if (!record || record->empty()) return {};
  Connection c;
  try {
    c = connection_of(*record);
  } catch (const ServiceError&) {
    return {};
  }
  const auto answer = ping(c, timeout);
  if (!answer) return {};
  return judge_ping(paths, *record, *answer);
}

std::optional<Json> probe(const Paths& paths, double timeout) {
  DaemonProbe found = probe_daemon(paths, timeout);
  if (found.state == DaemonState::none) return std::nullopt;
  return std::move(found.record);
}

// ---- status -----------------------------------------------------------------------------------

void set_backup_status_reader(BackupStatusReader reader) {
  std::lock_guard lock(backup_reader_mutex());
  backup_reader() = std::move(reader);
}

std::string _backup_line(const fs::path& data_dir) {
  Json st;
  try {
    BackupStatusReader reader;
    {
      std::lock_guard lock(backup_reader_mutex());
      reader = backup_reader();
    }
    if (!reader) return "UNKNOWN (automatic backups are not part of this build)";
    st = reader(backup::configured_dest_dir(data_dir));
  } catch (const platform::Interrupted&) {
    throw;  // a stop signal ended a read of the folder or its ledger
  } catch (const std::exception& exc) {
    platform::check_interrupt();
    return "UNKNOWN (" + std::string(exc.what()) + ")";
  }
  const std::string reason = st.contains("reason") ? base::py_str(st["reason"]) : std::string();
  const auto stalled = st.find("stalled");
  if (stalled == st.end() || stalled->is_null()) return "UNKNOWN -- " + reason;
  if (base::truthy(*stalled)) return "NONE RECENT -- " + reason;
  const Json count = st.value("container_count", Json(0));
  const Json age = st.value("last_success_age_hours", Json(nullptr));
  std::string age_text = "?";
  if (age.is_number()) age_text = fmt::format("{:.0f}", age.get<double>());
  return base::py_str(count) + " kept, newest " + age_text + "h old";
}

std::optional<std::string> _pass_under_way(const fs::path& log_path) {
  // The latest start's part of the log: its marker is near the end, since a
  // daemon that does not answer yet has written little.
  constexpr std::uintmax_t kTail = std::uintmax_t{4} << 20;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(log_path, ec);
  if (ec) return std::nullopt;
  std::string tail;
  try {
    tail = platform::read_file_from(log_path, size > kTail ? size - kTail : 0, kTail);
  } catch (const platform::Interrupted&) {
    throw;
  } catch (const std::exception&) {
    platform::check_interrupt();
    return std::nullopt;
  }
  std::string_view run(tail);
  if (const auto marker = run.rfind(_RUN_MARKER); marker != std::string_view::npos) run.remove_prefix(marker);
  return storage::one_time_passes_in(run).under_way();
}

int status(const std::optional<std::string>& data_dir, const ServiceConfig&) {
  const Paths paths = resolve_paths(data_dir);
  const auto info = probe(paths);
  if (!info) {
    const auto holding = storage::StoreLock::holder(paths.db_path);
    // No answer, but `orvel start` holds the store: at its key command or
    // prompt, or setting the store up, before the daemon has it.
    if (const auto starter = start_pid(holding)) {
      platform::say("Orvel is starting: 'orvel start' (process " + std::to_string(*starter) +
                    ") holds the store and has not started the daemon yet.");
      platform::say("     Store    " + paths.db_path.string());
      platform::say("     Log      " + paths.log_path.string());
      platform::say("Check again in a moment, or stop it with 'orvel stop'.");
      return 0;
    }
    // No answer, but a daemon holds the store: it is still unlocking it,
    // closing, or too slow to answer now. Its record stays as it is. A
    // record that names another process is not this daemon's (one left by
    // an earlier daemon, say), so its silence says nothing of this one.
    if (const auto holder = daemon_pid(holding)) {
      const auto recorded = read_discovery(paths);
      const auto named = recorded ? usable_pid(integer_field(*recorded, "pid")) : std::nullopt;
      const auto pass = named && *named != *holder ? std::nullopt : _pass_under_way(paths.log_path);
      if (named && *named != *holder)
        platform::say("Orvel holds the store as process " + std::to_string(*holder) + ", but the discovery record at " +
                      paths.discovery_path.string() + " names process " + std::to_string(*named) +
                      ", not it: the record does not name the daemon.");
      else if (pass)
        platform::say("Orvel is starting (process " + std::to_string(*holder) + "): one-time pass under way: " +
                      *pass + ".");
      else
        platform::say("Orvel is starting or stopping (process " + std::to_string(*holder) +
                      "): it holds the store but does not answer yet.");
      platform::say("     Store    " + paths.db_path.string());
      platform::say("     Log      " + paths.log_path.string());
      // The pass runs to its end: a stop stops the daemon there.
      platform::say(pass ? "Check again in a moment, or stop it with 'orvel stop': a stop asked now takes effect once "
                           "the pass has ended."
                         : "Check again in a moment, or stop it with 'orvel stop'.");
      return 0;
    }
    const auto leftover = read_discovery(paths);
    platform::say("Orvel is not running.");
    if (leftover) platform::say("     (a leftover record at " + paths.discovery_path.string() + " points at nothing)");
    platform::say("     Store    " + paths.db_path.string());
    platform::say("Start it with 'orvel start'.");
    return 1;
  }
  platform::say("Orvel is running.");
  platform::say("     Address  " + _shown(*info, "host") + ":" + _shown(*info, "port"));
  Json detail = Json::object();
  try {
    const Connection c = connection_of(*info);
    const Json answer = wire_call(c.host, c.port, c.token, "sdk_status", std::nullopt, 10.0);
    const auto result = answer.find("result");
    if (result != answer.end() && base::truthy(*result)) detail = *result;
  } catch (const ServiceError&) {
  } catch (const platform::SocketError&) {
  }
  fs::path store = paths.db_path;
  if (detail.is_object() && detail.contains("node_count")) {
    platform::say("     Memories " + _shown(detail, "node_count"));
    platform::say("     Links    " + _shown(detail, "edge_count"));
    const auto storage_path = detail.find("storage_path");
    if (storage_path != detail.end() && storage_path->is_string() && !storage_path->get<std::string>().empty())
      store = fs::path(storage_path->get<std::string>());
  }
  platform::say(std::string("     Storage  ") + (_store_is_encrypted(store) ? "encrypted" : "not encrypted"));
  platform::say("     Store    " + store.string());
  platform::say("     Log      " + paths.log_path.string());
  platform::say("     Backups  " + _backup_line(paths.data_dir));
  platform::say("Stop it with 'orvel stop'.");
  return 0;
}

// ---- stop -------------------------------------------------------------------------------------

bool _terminate(long long pid) { return platform::kill_process(pid); }

namespace {

// How the daemon took the request to shut down.
enum class StopRequest { taken, busy, failed };

StopRequest ask_to_stop(const std::optional<Connection>& conn) {
  if (!conn) return StopRequest::failed;
  try {
    const Json answer = wire_call(conn->host, conn->port, conn->token, "shutdown", std::nullopt, 10.0);
    if (is_server_busy(answer)) return StopRequest::busy;
    return answer.contains("result") ? StopRequest::taken : StopRequest::failed;
  } catch (const ServiceError&) {
  } catch (const platform::SocketError&) {
  }
  return StopRequest::failed;
}

std::string seconds_text(double seconds) { return fmt::format("{:g}", seconds); }

// How long a process ended by force may take to be gone.
constexpr double KILL_WAIT_S = 5.0;

// Stops what of Orvel holds the store without answering: a daemon (still
// unlocking the store, closing, or slow) or `orvel start` (at its key
// command or prompt, or setting the store up). It gets SIGTERM, the signal
// both stop on, and is waited for, never ended by force, since it took no
// request to stop. The store may pass on meanwhile, from `orvel start` to the
// daemon it spawned just before the signal came (the start names the daemon
// in the lock before it ends): whoever holds it next gets SIGTERM in turn,
// within the same wait. Stopped means that every process signalled has
// ended and none of Orvel holds the store but one of those (whose note a
// descriptor it left open may still show).
int stop_unanswering(const Paths& paths, const ServiceConfig& config) {
  const std::string see = ". See " + paths.log_path.string() + ".";
  auto holds = [](const storage::StoreLockHolder& holder) {
    return std::string(holder.is_start() ? "it is 'orvel start', which holds the store while it starts Orvel"
                                         : "it holds the store but does not answer");
  };
  std::vector<int> signalled;
  auto was_signalled = [&](int pid) { return std::find(signalled.begin(), signalled.end(), pid) != signalled.end(); };
  const auto started = std::chrono::steady_clock::now();
  // A daemon in a one-time pass of its opening stops once that pass has
  // ended, which takes as long as the store is large: the wait leaves out
  // the time the latest start's part of the log shows a pass under way
  // while a daemon holds the store, and says so once.
  double left_out = 0.0;
  double looked_at = 0.0;
  bool told = false;
  for (;;) {
    // Whether they have ended is seen before the holder is read: a start
    // that ended has named the daemon it handed the store to.
    const bool all_ended = std::none_of(signalled.begin(), signalled.end(), platform::process_running);
    const auto holder = storage::StoreLock::holder(paths.db_path);
    std::optional<int> pid = daemon_pid(holder);
    if (!pid) pid = start_pid(holder);
    if (pid && !was_signalled(*pid)) {
      if (!platform::terminate_process(*pid) && platform::process_running(*pid)) {
        platform::complain("[error] could not stop Orvel (process " + std::to_string(*pid) + "): " + holds(*holder) +
                           ", and it could not be sent the signal to stop" + see);
        return 1;
      }
      signalled.push_back(*pid);
    } else if (all_ended) {
      break;
    }
    const double now = seconds_since(started);
    if (const auto pass = daemon_pid(holder) ? _pass_under_way(paths.log_path) : std::nullopt) {
      left_out += now - looked_at;
      if (!told)
        platform::say("     one-time pass under way: " + *pass +
                      "; Orvel stops once it has ended, and this stop waits for it.");
      told = true;
    }
    looked_at = now;
    if (now - left_out >= config.stop_timeout_s) {
      const bool holding = pid && platform::process_running(*pid);
      const auto still = std::find_if(signalled.begin(), signalled.end(), platform::process_running);
      if (!holding && still == signalled.end()) continue;  // all ended just now: the next pass decides
      platform::complain("[error] could not stop Orvel (process " + std::to_string(holding ? *pid : *still) +
                         "): " + (holding ? holds(*holder) + ", and it" : std::string("it")) +
                         " has not ended within " + seconds_text(config.stop_timeout_s) +
                         " seconds of being asked to" + see);
      return 1;
    }
    platform::check_interrupt();
    std::this_thread::sleep_for(std::chrono::duration<double>(config.poll_s));
  }
  // A record it left behind is cleared once no one holds the store.
  if (!storage::StoreLock::holder(paths.db_path) && read_discovery(paths)) remove_leftover(paths);
  platform::say("[ok] Orvel is stopped.");
  return 0;
}

}  // namespace

int stop(const std::optional<std::string>& data_dir, const ServiceConfig& config) {
  const Paths paths = resolve_paths(data_dir);
  const DaemonProbe found = probe_daemon(paths);
  if (found.state == DaemonState::none) {
    // No answer. A daemon that holds the store runs all the same (starting,
    // closing, or slow to answer), as does `orvel start` holding it for the
    // daemon it is about to spawn; whoever holds it may be a daemon about
    // to publish its record: the record is cleared only while no one does.
    const auto holder = storage::StoreLock::holder(paths.db_path);
    if (daemon_pid(holder) || start_pid(holder)) return stop_unanswering(paths, config);
    if (!holder && read_discovery(paths)) {
      remove_leftover(paths);
      platform::say("[ok] Orvel was not running; a leftover record was cleared.");
    } else {
      platform::say("[ok] Orvel is not running.");
    }
    return 0;
  }
  const Json& info = *found.record;
  std::optional<Connection> conn;
  try {
    conn = connection_of(info);
  } catch (const ServiceError&) {
  }
  // The process the daemon's ping named. A busy daemon names none; its
  // record's process id is then watched, but never ended on that word alone.
  std::optional<int> pid = usable_pid(found.pid);
  std::optional<int> watched = pid ? pid : usable_pid(integer_field(info, "pid"));
  StopRequest request = ask_to_stop(conn);
  auto exited = [&] {
    if (!watched || platform::process_running(*watched)) return false;
    if (pid) return true;
    // Only the record named it: believed once nothing answers for the record.
    return probe_daemon(paths, 1.0).state == DaemonState::none;
  };

  // Stopped means the process has ended, not only that it stopped answering:
  // until then it may still be writing the store.
  const auto started = std::chrono::steady_clock::now();
  while (seconds_since(started) < config.stop_timeout_s) {
    platform::check_interrupt();
    if (exited()) {
      platform::say("[ok] Orvel is stopped.");
      return 0;
    }
    if (request != StopRequest::taken) {
      // Busy so far, or the request was lost: ask again once it answers.
      const DaemonProbe again = probe_daemon(paths, 1.0);
      if (again.state == DaemonState::running && usable_pid(again.pid)) {
        pid = watched = usable_pid(again.pid);
        request = ask_to_stop(conn);
      }
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(config.poll_s));
  }
  if (exited()) {
    platform::say("[ok] Orvel is stopped.");
    return 0;
  }

  const std::string waited = seconds_text(config.stop_timeout_s);
  const std::string see = ". See " + paths.log_path.string() + ".";
  const std::optional<Json> answer = conn ? ping(*conn, 1.0) : std::nullopt;
  // Still answering. The process is ended only when the daemon itself says
  // it is the process the record names, so a reused process id or another
  // program answering on the port is never killed; and only once it took
  // the request to stop, so that a daemon that never heard it is not cut
  // off in the middle of its work.
  const DaemonProbe now = answer ? judge_ping(paths, info, *answer) : DaemonProbe{};
  const std::optional<int> named = usable_pid(now.pid);
  if (now.state == DaemonState::running && named && request != StopRequest::taken) {
    platform::complain("[error] could not stop Orvel (process " + std::to_string(*named) +
                       "): it answers, but took no request to stop within " + waited + " seconds" + see);
    return 1;
  }
  if (now.state == DaemonState::running && named) {
    if (_terminate(*named)) {
      const auto killed = std::chrono::steady_clock::now();
      while (platform::process_running(*named) && seconds_since(killed) < KILL_WAIT_S)
        std::this_thread::sleep_for(std::chrono::duration<double>(config.poll_s));
      if (!platform::process_running(*named)) {
        platform::complain(
            "[warning] Orvel did not answer, so it was stopped abruptly. Nothing is lost: memories are written as "
            "they are made.");
        remove_leftover(paths);
        return 0;
      }
    }
    platform::complain("[error] could not stop Orvel (process " + _shown(info, "pid") + ")" + see);
    return 1;
  }
  if (now.state == DaemonState::busy) {
    platform::complain("[error] could not stop Orvel (process " + _shown(info, "pid") +
             "): it is busy with other connections and took no request to stop within " + waited + " seconds" +
             see);
    return 1;
  }
  if (watched) {
    platform::complain("[error] could not stop Orvel (process " + std::to_string(*watched) +
             "): it no longer answers, but its process has not ended within " + waited + " seconds" + see);
    return 1;
  }
  platform::complain("[error] could not stop Orvel (process " + _shown(info, "pid") + ")" + see);
  return 1;
}

}  // namespace orvel::cli
