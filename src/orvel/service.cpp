// Daemon control: paths, discovery, probe, status and stop.
#include "orvel/service.hpp"

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/base/text.hpp"
#include "orvel/console.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/socket.hpp"
#include "orvel/storage/sqlite_db.hpp"

namespace orvel::service {

using cli::complain;
using cli::say;

namespace {

// Measured on the steady clock, so a change of the system time while stop waits neither shortens
// nor stretches its timeout.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The error_code overload keeps a missing file or a refused delete from throwing, and the outcome
// is ignored: stop goes on to report success either way.
void remove_leftover(const Paths& paths) {
  std::error_code ec;
  fs::remove(paths.discovery_path, ec);
}

// Guards the reader returned by backup_reader(). Both are function-local statics, built on first
// use, so a reader can be registered even during static initialisation of another source file.
std::mutex& backup_reader_mutex() {
  static std::mutex mu;
  return mu;
}
BackupStatusReader& backup_reader() {
  static BackupStatusReader reader;
  return reader;
}

}  // namespace

// Only a missing key gives "unknown"; a key that is present with a null value goes through py_str
// like any other.
std::string _shown(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) return "unknown";
  return base::py_str(*it);
}

// An empty data_dir counts as none given and selects the default directory. Paths are only
// composed here; nothing is created or checked on disk.
Paths resolve_paths(const std::optional<std::string>& data_dir) {
  Paths paths;
  paths.data_dir = (data_dir && !data_dir->empty()) ? fs::path(*data_dir) : fs::path(std::string(DEFAULT_DATA_DIR));
  paths.db_path = paths.data_dir / "db" / "orvel_memory.db";
  paths.discovery_dir = paths.data_dir / "runtime";
  paths.discovery_path = paths.discovery_dir / std::string(DISCOVERY_FILENAME);
  paths.log_path = paths.discovery_dir / std::string(LOG_FILENAME);
  return paths;
}

// A missing file, a failed read, invalid UTF-8, bad JSON and JSON that is not an object all give
// nullopt, so callers get either an object or nothing and cannot tell these cases apart.
std::optional<Json> read_discovery(const Paths& paths) {
  std::string text;
  try {
    auto content = platform::read_file_if_exists(paths.discovery_path);
    if (!content) return std::nullopt;
    text = std::move(*content);
  } catch (const std::exception&) {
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

// True only when the metadata table holds a non-empty wrapped_dek. False therefore also covers a
// store that is missing, empty or could not be queried.
bool _store_is_encrypted(const fs::path& db_path) {
  std::error_code ec;
  if (!fs::exists(db_path, ec)) return false;
  const auto size = fs::file_size(db_path, ec);
  if (ec || size == 0) return false;
  try {
    storage::sqlite::OpenOptions options;
    // Read-only, because status may look at the store while the daemon has it open. The busy
    // timeout lets the query wait out a lock for up to ten seconds instead of failing at once.
    options.read_only = true;
    options.busy_timeout_ms = 10'000;
    storage::sqlite::Connection conn(db_path.string(), options);
    const auto row = conn.query_one("SELECT value FROM metadata WHERE key = 'wrapped_dek'");
    if (!row || row->empty()) return false;
    const auto& value = (*row)[0];
    // The column may come back as any SQLite type, so each has its own test for emptiness; NULL
    // matches none of them and falls through to false.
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
  // A missing, null or empty host becomes the loopback host, while a missing, null or empty port
  // leaves the default of Connection in place. Every return passes the loopback check at the end,
  // so callers never hold a token paired with a remote host.
  Connection c;
  const auto host = record.find("host");
  if (host != record.end() && !host->is_null()) c.host = host->is_string() ? host->get<std::string>() : base::py_str(*host);
  if (c.host.empty()) c.host = std::string(LOOPBACK_HOST);
  const auto port = record.find("port");
  if (port != record.end() && !port->is_null()) {
    // A port of 8080, 8080.9 or "8080" gives 8080: fractions are cut, not rounded. A boolean,
    // array or object reaches the last branch and throws.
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

// Returns the discovery record, not the ping answer, and only when that answer carries a "result".
// An error reply, a refused connection and an unusable record all count as not running.
std::optional<Json> probe(const Paths& paths, double timeout) {
  auto record = read_discovery(paths);
  if (!record || record->empty()) return std::nullopt;
  try {
    const Connection c = connection_of(*record);
    const Json answer = wire_call(c.host, c.port, c.token, "ping", std::nullopt, timeout);
    if (answer.contains("result")) return record;
  } catch (const ServiceError&) {
  } catch (const platform::SocketError&) {
  }
  return std::nullopt;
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
      // The reader is copied under the lock and called after its release, so a slow reader does
      // not block registration, and one that registers another reader does not deadlock on this
      // non-recursive mutex.
      std::lock_guard lock(backup_reader_mutex());
      reader = backup_reader();
    }
    if (!reader) return "UNKNOWN (automatic backups are not part of this build)";
    st = reader(data_dir / "backups");
  } catch (const std::exception& exc) {
    return "UNKNOWN (" + std::string(exc.what()) + ")";
  }
  const std::string reason = st.contains("reason") ? base::py_str(st["reason"]) : std::string();
  // A reply that is not an object finds no key here and ends as UNKNOWN, so the value() calls
  // below, which throw on other types, see objects only.
  const auto stalled = st.find("stalled");
  if (stalled == st.end() || stalled->is_null()) return "UNKNOWN -- " + reason;
  if (base::truthy(*stalled)) return "NONE RECENT -- " + reason;
  const Json count = st.value("container_count", Json(0));
  const Json age = st.value("last_success_age_hours", Json(nullptr));
  std::string age_text = "?";
  // Rounded to whole hours: an age of 5.6 with a count of 3 reads "3 kept, newest 6h old". Without
  // a numeric age the text is "?h old".
  if (age.is_number()) age_text = fmt::format("{:.0f}", age.get<double>());
  return base::py_str(count) + " kept, newest " + age_text + "h old";
}

int status(const std::optional<std::string>& data_dir, const ServiceConfig&) {
  const Paths paths = resolve_paths(data_dir);
  const auto info = probe(paths);
  if (!info) {
    // probe gives nullopt both for no record and for a record nobody answers to, so the file is
    // read again to tell them apart.
    const auto leftover = read_discovery(paths);
    say("Orvel is not running.");
    if (leftover) say("     (a leftover record at " + paths.discovery_path.string() + " points at nothing)");
    say("     Store    " + paths.db_path.string());
    say("Start it with 'orvel start'.");
    return 1;
  }
  say("Orvel is running.");
  say("     Address  " + _shown(*info, "host") + ":" + _shown(*info, "port"));
  // Stays an empty object when the call fails. The counts are then left out, the store path falls
  // back to the one under the data directory, and status still returns 0, since the daemon did
  // answer the probe.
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
    say("     Memories " + _shown(detail, "node_count"));
    say("     Links    " + _shown(detail, "edge_count"));
    const auto storage_path = detail.find("storage_path");
    if (storage_path != detail.end() && storage_path->is_string() && !storage_path->get<std::string>().empty())
      store = fs::path(storage_path->get<std::string>());
  }
  say(std::string("     Storage  ") + (_store_is_encrypted(store) ? "encrypted" : "not encrypted"));
  say("     Store    " + store.string());
  say("     Log      " + paths.log_path.string());
  say("     Backups  " + _backup_line(paths.data_dir));
  say("Stop it with 'orvel stop'.");
  return 0;
}

// ---- stop -------------------------------------------------------------------------------------

bool _terminate(long long pid) { return platform::kill_process(pid); }

// Asks for a shutdown, polls until the daemon no longer answers, and kills the process only as a
// last resort. Returns 0 when nothing is left running, including when nothing ran at first, and 1
// when the daemon could not be ended.
int stop(const std::optional<std::string>& data_dir, const ServiceConfig& config) {
  const Paths paths = resolve_paths(data_dir);
  const auto info = probe(paths);
  if (!info) {
    if (read_discovery(paths)) {
      remove_leftover(paths);
      say("[ok] Orvel was not running; a leftover record was cleared.");
    } else {
      say("[ok] Orvel is not running.");
    }
    return 0;
  }
  // Stays empty if connection_of throws. A failed shutdown call is not final either: the polling
  // below decides whether the daemon has gone.
  std::optional<Connection> conn;
  try {
    conn = connection_of(*info);
    wire_call(conn->host, conn->port, conn->token, "shutdown", std::nullopt, 10.0);
  } catch (const ServiceError&) {
  } catch (const platform::SocketError&) {
  }
  const auto started = std::chrono::steady_clock::now();
  // The limit is tested between rounds only, so the wait can exceed stop_timeout_s by about one
  // probe and one sleep.
  while (seconds_since(started) < config.stop_timeout_s) {
    cli::check_interrupt();
    if (!probe(paths, 1.0)) {
      say("[ok] Orvel is stopped.");
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(config.poll_s));
  }

  // Still answering. The process is ended only when the daemon itself says it
  // is the process the record names, so a reused process id or another
  // program answering on the port is never killed.
  const auto pid_field = info->find("pid");
  const bool pid_is_integer = pid_field != info->end() && pid_field->is_number_integer();
  std::optional<Json> answer;
  try {
    if (conn) answer = wire_call(conn->host, conn->port, conn->token, "ping", std::nullopt, 1.0);
  } catch (const ServiceError&) {
  } catch (const platform::SocketError&) {
  }
  // Without a connection no ping was sent, so a missing answer proves nothing; testing conn keeps
  // that case from being reported as stopped.
  if (conn && !answer) {
    say("[ok] Orvel is stopped.");
    return 0;
  }
  bool names_pid = false;
  if (answer && pid_is_integer) {
    const auto result = answer->find("result");
    if (result != answer->end() && result->is_object()) {
      const auto pid = result->find("pid");
      // Both ids must be JSON integers and equal: 4120 in the record matches 4120 in the answer,
      // but not "4120".
      names_pid = pid != result->end() && pid->is_number_integer() && *pid == *pid_field;
    }
  }
  // names_pid implies that pid_field is an integer, so get is valid here. A failed kill falls
  // through to the error below, which leaves the discovery record in place for a later attempt.
  if (names_pid && _terminate(pid_field->get<long long>())) {
    complain(
        "[warning] Orvel did not answer, so it was stopped abruptly. Nothing is lost: memories are written as they "
        "are made.");
    remove_leftover(paths);
    return 0;
  }
  complain("[error] could not stop Orvel (process " + _shown(*info, "pid") + "). See " + paths.log_path.string() +
           ".");
  return 1;
}

}  // namespace orvel::service
