// The RPC server's lifecycle: start, the accept thread, the connection
// threads with their line framing, stop and join, and the discovery file.
#include "orvel/server/rpc_server.hpp"

#include <atomic>
#include <condition_variable>
#include <list>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/socket.hpp"
#include "orvel/platform/threads.hpp"
#include "orvel/platform/unwinding_reserve.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/rpc_methods.hpp"

namespace orvel::server {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const base::Logger& rpc_server_logger() {
  static const base::Logger& logger = base::get_logger("orvel.server.rpc");
  return logger;
}

struct Connection {
  platform::TcpStream stream;
  platform::Thread thread;
  std::atomic<bool> finished{false};
};

const char* py_bool(bool value) { return value ? "True" : "False"; }

}  // namespace

struct OrvelRpcServer::State {
  State(OrvelEngine& e, std::string h, int p, std::string dir, bool a, RpcServerOptions o)
      : engine(e), host(std::move(h)), requested_port(p), auth(a), options(o) {
    discovery_dir = dir.empty() ? fs::path(DEFAULT_DISCOVERY_DIR) : fs::path(dir);
    discovery_path = discovery_dir / std::string(_DISCOVERY_FILENAME);
    if (auth) token = base::hex_encode(base::random_bytes(_AUTH_TOKEN_BYTES).data(), _AUTH_TOKEN_BYTES);
  }

  OrvelEngine& engine;
  std::string host;
  int requested_port;
  std::atomic<int> port{0};
  bool auth;
  std::string token;
  fs::path discovery_dir;
  fs::path discovery_path;
  RpcServerOptions options;
  detail::MethodTable handlers;
  LineBudget large_lines{options.large_line_slots};

  // The stop flag: set once, never cleared; `wake` fires with it so that
  // waits on sockets end at once.
  std::atomic<bool> stop_flag{false};
  // Set once a stop() has closed the socket and removed the file.
  bool stop_done = false;
  mutable std::mutex stop_mu;
  mutable std::condition_variable stop_cv;
  platform::WakeEvent wake;
  std::mutex discovery_mu;

  platform::TcpListener listener;
  bool started = false;
  platform::Thread accept_thread;
  // The accept thread starts before the socket listens and waits here until
  // start() hands it the listener (`listening`) or gives up (`abandoned`).
  std::mutex accept_start_mu;
  std::condition_variable accept_start_cv;
  bool listening = false;
  bool abandoned = false;
  mutable std::mutex conns_mu;
  std::list<std::unique_ptr<Connection>> conns;
  std::mutex timer_mu;
  platform::Thread timer;

  // ---- threads ----
  // The accept thread's body: waits for the listener, then accepts.
  void accept_when_listening(OrvelRpcServer& server);
  void hand_accept_thread_the_listener(bool listens);
  void accept_loop(OrvelRpcServer& server);
  void start_connection(OrvelRpcServer& server, platform::TcpStream& accepted) noexcept;
  void serve_connection(OrvelRpcServer& server, Connection& conn);
  std::optional<std::string> read_line(platform::TcpStream& stream, std::string& buffer,
                                       std::optional<platform::SocketDeadline> line_deadline);
  void reap_finished();
  std::size_t live_connections() const;
  void refuse_busy(platform::TcpStream& stream);
  void pause_accepting();

  // ---- discovery file ----
  void write_discovery() const;
  void remove_discovery_if_ours() noexcept;
};

OrvelRpcServer::OrvelRpcServer(OrvelEngine& engine, std::string host, int port, std::string discovery_dir,
                               bool auth, RpcServerOptions options)
    : _state(std::make_unique<State>(engine, std::move(host), port, std::move(discovery_dir), auth, options)) {
  _state->handlers = detail::rpc_method_table(engine, *this);
}

OrvelRpcServer::~OrvelRpcServer() {
  stop();
  try {
    join();
  } catch (const std::exception& exc) {
    rpc_server_logger()->debug("OrvelRpcServer: joining its threads failed: {}", exc.what());
  }
}

int OrvelRpcServer::port() const { return _state->port.load(); }
const std::string& OrvelRpcServer::host() const { return _state->host; }
bool OrvelRpcServer::auth() const { return _state->auth; }
const std::string& OrvelRpcServer::auth_token() const { return _state->token; }
const fs::path& OrvelRpcServer::discovery_path() const { return _state->discovery_path; }

bool OrvelRpcServer::stopped() const { return _state->stop_flag.load(); }

bool OrvelRpcServer::wait_stopped(std::chrono::milliseconds limit) const {
  std::unique_lock held(_state->stop_mu);
  return _state->stop_cv.wait_for(held, limit, [this] { return _state->stop_done; });
}

std::size_t OrvelRpcServer::connection_count() const { return _state->live_connections(); }

LineBudgetStats OrvelRpcServer::large_line_stats() const { return _state->large_lines.stats(); }

bool OrvelRpcServer::_take_parse_turn(std::size_t size, LineBudget::Slot& slot) {
  if (size <= _state->options.large_line_bytes) return true;
  slot = _state->large_lines.acquire();
  return static_cast<bool>(slot);
}

// ---- start ---------------------------------------------------------------------------------

void OrvelRpcServer::start() {
  State& st = *_state;
  if (st.started) throw base::Error("OrvelRpcServer: start() is called once");
  if (st.stop_flag) throw base::Error("OrvelRpcServer: a stopped server does not start again");
  st.engine.initialize();
  // The accept thread first: a server that cannot start it never listens.
  try {
    st.accept_thread = platform::start_thread([this] { _state->accept_when_listening(*this); });
  } catch (const std::exception& exc) {
    throw base::Error("OrvelRpcServer: the thread that accepts connections could not be started (" +
                      platform::thread_start_refusal(exc) + "), so the server does not listen");
  }
  try {
    st.listener = platform::TcpListener::bind(st.host, st.requested_port, LISTEN_BACKLOG);
    st.port = st.listener.port();
    st.started = true;
    st.write_discovery();
  } catch (...) {
    st.hand_accept_thread_the_listener(false);
    st.accept_thread.join_logged("OrvelRpcServer: the accept thread");
    throw;
  }
  st.hand_accept_thread_the_listener(true);
  rpc_server_logger()->info("OrvelRpcServer listening on {}:{} (auth={}, discovery={})", st.host, st.port.load(),
                            py_bool(st.auth), st.discovery_path.string());
}

void OrvelRpcServer::serve_forever() {
  start();
  while (!wait_stopped(std::chrono::milliseconds(1000))) {
  }
  stop();
  join();
}

// ---- stop and join ---------------------------------------------------------------------------

void OrvelRpcServer::stop() noexcept {
  State& st = *_state;
  st.stop_flag = true;
  st.wake.notify();
  st.large_lines.close();
  st.listener.close();
  st.remove_discovery_if_ours();
  {
    std::lock_guard held(st.stop_mu);
    st.stop_done = true;
  }
  st.stop_cv.notify_all();
}

void OrvelRpcServer::join() {
  State& st = *_state;
  // The threads' bodies keep their own errors: what one lets through ended
  // it (its connection closed), and is logged.
  st.accept_thread.join_logged("OrvelRpcServer: the accept thread");
  std::list<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard held(st.conns_mu);
    conns.swap(st.conns);
  }
  for (auto& conn : conns) conn->thread.join_logged("OrvelRpcServer: a connection thread");
  platform::Thread timer;
  {
    std::lock_guard held(st.timer_mu);
    timer = std::move(st.timer);
  }
  timer.join_logged("OrvelRpcServer: the stop's timer");
}

// ---- the server's own methods ---------------------------------------------------------------

Json OrvelRpcServer::_status(const Json&) {
  Json out = _state->engine.status();
  if (out.contains("error")) return out;
  out["memsdk_protocol_version"] = std::string(MEMSDK_PROTOCOL_VERSION);
  out["engine"] = std::string(ENGINE_NAME);
  return out;
}

Json OrvelRpcServer::_shutdown(const Json&) {
  {
    State& st = *_state;
    std::lock_guard held(st.timer_mu);
    // One timer serves every shutdown request; a later one finds it running.
    // One that cannot be started is the request's error: the server serves on.
    if (!st.timer.joinable()) {
      try {
        st.timer = platform::start_thread([this] {
          platform::set_current_thread_name("orvel-rpc-stop");
          wait_stopped(_state->options.shutdown_delay);
          stop();
        });
      } catch (const std::exception& exc) {
        throw base::Error("the stop could not be timed: its thread could not be started (" +
                          platform::thread_start_refusal(exc) + ")");
      }
    }
  }
  Json out = Json::object();
  out["stopping"] = true;
  out["pid"] = platform::current_pid();
  out["engine"] = std::string(ENGINE_NAME);
  return out;
}

Json OrvelRpcServer::_dispatch(const Json& method, const Json& params) {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const Json& empty = *new Json(Json::object());
  const Json& args = params.is_object() ? params : empty;
  if (method.is_string()) {
    const auto& name = method.get_ref<const std::string&>();
    for (const auto& [entry, handler] : _state->handlers)
      if (entry == name) return handler(args);
  }
  const std::string shown = method.is_string() ? base::py_repr(method.get_ref<const std::string&>())
                                               : base::py_str(method);
  throw base::Error("Unknown method: " + shown + " (Orvel serves the locked 11-verb surface)");
}

// ---- accept thread ------------------------------------------------------------------------------

void OrvelRpcServer::State::reap_finished() {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard held(conns_mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->finished.load()) {
        done.push_back(std::move(*it));
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& conn : done) conn->thread.join_logged("OrvelRpcServer: a connection thread");
}

std::size_t OrvelRpcServer::State::live_connections() const {
  std::lock_guard held(conns_mu);
  std::size_t n = 0;
  for (const auto& conn : conns)
    if (!conn->finished.load()) ++n;
  return n;
}

void OrvelRpcServer::State::refuse_busy(platform::TcpStream& stream) {
  try {
    // A fresh connection's send buffer is empty: the line goes out at once.
    stream.send_all(std::string(BUSY_ANSWER) + "\n", Clock::now() + std::chrono::milliseconds(200), &wake);
    // What the client sent already is read away, so that the close ends the
    // connection in order (a close over unread bytes resets it).
    char sink[4096];
    for (int i = 0; i < 16; ++i)
      if (stream.recv_some(sink, sizeof sink, Clock::now()).status != platform::RecvResult::Status::data) break;
  } catch (const platform::SocketError&) {
    // The client is gone already.
  }
  stream.close();
}

void OrvelRpcServer::State::pause_accepting() {
  std::unique_lock held(stop_mu);
  stop_cv.wait_for(held, options.accept_error_pause, [this] { return stop_done; });
}

void OrvelRpcServer::State::hand_accept_thread_the_listener(bool listens) {
  {
    std::lock_guard held(accept_start_mu);
    listening = listens;
    abandoned = !listens;
  }
  accept_start_cv.notify_all();
}

void OrvelRpcServer::State::accept_when_listening(OrvelRpcServer& server) {
  {
    std::unique_lock held(accept_start_mu);
    accept_start_cv.wait(held, [this] { return listening || abandoned; });
    if (abandoned) return;
  }
  accept_loop(server);
}

void OrvelRpcServer::State::start_connection(OrvelRpcServer& server, platform::TcpStream& accepted) noexcept {
  try {
    auto conn = std::make_unique<Connection>();
    conn->stream = std::move(accepted);
    Connection* c = conn.get();
    std::lock_guard held(conns_mu);
    conns.push_back(std::move(conn));
    try {
      c->thread = platform::start_thread([this, &server, c] {
        // Closed and counted out however the connection ends.
        struct Finished {
          Connection& conn;
          ~Finished() {
            conn.stream.close();
            conn.finished = true;
          }
        } finished{*c};
        serve_connection(server, *c);
      });
    } catch (...) {
      accepted = std::move(c->stream);  // closed once the refusal is said
      conns.pop_back();
      throw;
    }
  } catch (const std::exception& exc) {
    // The connection is dropped (said first, then closed); the server goes on
    // accepting.
    try {
      rpc_server_logger()->error("OrvelRpcServer: could not start a connection thread ({}); connection closed",
                                 platform::thread_start_refusal(exc));
    } catch (...) {
    }
    accepted.close();
  }
}

void OrvelRpcServer::State::accept_loop(OrvelRpcServer& server) {
  platform::set_current_thread_name("orvel-rpc-acpt");
  bool refusing = false;
  bool starved = false;
  while (!stop_flag.load()) {
    try {
      reap_finished();
      std::optional<platform::TcpStream> accepted;
      try {
        accepted = listener.accept(Clock::now() + options.accept_timeout, &wake);
      } catch (const platform::SocketError& exc) {
        if (!platform::is_transient_accept_error(exc.code())) {
          // The listening socket failed for good (closed under it, among others).
          rpc_server_logger()->debug("OrvelRpcServer: accept thread ends: {}", exc.what());
          return;
        }
        // Out of descriptors or memory for now: the client waits in the backlog
        // until a connection ends and frees what it held.
        if (!starved)
          rpc_server_logger()->warn("OrvelRpcServer: cannot accept a connection now ({}); trying again", exc.what());
        else
          rpc_server_logger()->debug("OrvelRpcServer: accept still failing: {}", exc.what());
        starved = true;
        pause_accepting();
        continue;
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& exc) {
        rpc_server_logger()->debug("OrvelRpcServer: accept thread ends: {}", exc.what());
        return;
      }
      if (!accepted) continue;
      if (starved) rpc_server_logger()->info("OrvelRpcServer: accepting connections again");
      starved = false;
      // What an earlier shortage took of the program's reserve for unwinding
      // (here or on a connection's thread) is kept aside again.
      platform::refill_memory_for_unwinding();
      if (stop_flag.load()) return;  // the connection closes with `accepted`
      if (live_connections() >= options.max_connections) {
        if (!refusing)
          rpc_server_logger()->warn(
              "OrvelRpcServer: {} connections are open, the most it serves; answering new connections \"server "
              "busy\" until one ends",
              options.max_connections);
        refusing = true;
        refuse_busy(*accepted);
        continue;
      }
      refusing = false;
      start_connection(server, *accepted);
    } catch (const std::bad_alloc&) {
      // Memory is short for now, as descriptors may be: the server tries again
      // after a pause (a connection in hand is closed with it).
      try {
        if (!starved) rpc_server_logger()->warn("OrvelRpcServer: cannot accept a connection now ({}); trying again",
                                                platform::out_of_memory_text());
      } catch (...) {
      }
      starved = true;
      pause_accepting();
    }
  }
}

// ---- connection threads ---------------------------------------------------------------------------

std::optional<std::string> OrvelRpcServer::State::read_line(platform::TcpStream& stream, std::string& buffer,
                                                            std::optional<platform::SocketDeadline> line_deadline) {
  const std::size_t cap = options.max_request_size;
  std::size_t scanned = 0;
  for (;;) {
    // A receive can bring the newline of a line already past the cap: the
    // line's length is checked, not only the bytes held before a receive.
    const auto newline = buffer.find('\n', scanned);
    if (newline != std::string::npos) {
      if (newline > cap) return std::nullopt;
      std::string line;
      if (newline + 1 >= buffer.size() - newline - 1) {
        // A line longer than what follows it takes the buffer's memory over;
        // only the rest is copied.
        std::string rest = buffer.substr(newline + 1);
        buffer.resize(newline);
        line = std::move(buffer);
        buffer = std::move(rest);
      } else {
        line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
      }
      return line;
    }
    scanned = buffer.size();
    if (buffer.size() > cap) return std::nullopt;
    const std::size_t held = buffer.size();
    buffer.resize(held + _RECV_CHUNK);
    const auto got = stream.recv_some(buffer.data() + held, _RECV_CHUNK,
                                      line_deadline.value_or(Clock::now() + options.idle_timeout), &wake);
    const bool data = got.status == platform::RecvResult::Status::data;
    buffer.resize(held + (data ? got.size : 0));
    if (!data) return std::nullopt;
  }
}

void OrvelRpcServer::State::serve_connection(OrvelRpcServer& server, Connection& conn) {
  platform::set_current_thread_name("orvel-rpc-conn");
  try {
    std::string buffer;
    // The first request must arrive whole within its own limit; later ones
    // may idle up to the idle limit between bytes.
    std::optional<platform::SocketDeadline> line_deadline = Clock::now() + options.first_line_timeout;
    while (!stop_flag.load()) {
      auto line = read_line(conn.stream, buffer, line_deadline);
      if (!line) return;
      line_deadline.reset();
      bool close_after = false;
      std::optional<std::string> answer = server._answer(std::move(*line), close_after);
      line.reset();
      if (!answer) return;
      answer->push_back('\n');
      // A refusal is sent under its own short limit: it can be larger than
      // the line it answers, and a client without the token must not hold a
      // connection for the idle limit by not reading it.
      const auto send_limit = close_after ? options.refusal_send_timeout : options.idle_timeout;
      try {
        conn.stream.send_all(*answer, Clock::now() + send_limit, &wake, options.stop_send_grace);
      } catch (const platform::SocketError&) {
        return;  // the client is gone or does not read: no answer, no log line
      }
      if (close_after) return;
    }
  } catch (const std::exception& exc) {
    rpc_server_logger()->debug("OrvelRpcServer: connection ended by an error: {}", exc.what());
  }
}

// ---- discovery file -------------------------------------------------------------------------------

void OrvelRpcServer::State::write_discovery() const {
  fs::create_directories(discovery_dir);
  Json record = Json::object();
  record["version"] = _DISCOVERY_VERSION;
  record["host"] = host;
  record["port"] = port.load();
  record["pid"] = platform::current_pid();
  record["auth_token"] = auth ? Json(token) : Json(nullptr);
  record["tls_enabled"] = false;
  record["cert_path"] = nullptr;
  record["engine"] = std::string(ENGINE_NAME);
  platform::AtomicWriteOptions write_options;
  write_options.mode = 0600;
  try {
    platform::write_file_atomic(discovery_path, base::dumps(record), write_options);
  } catch (const platform::FileError& exc) {
    if (!platform::is_disk_full_error(exc.code())) throw;
    // Nothing finds a daemon without its record: it stops, and says why.
    const auto full = platform::full_disk_text(discovery_dir, std::numeric_limits<std::uintmax_t>::max());
    throw platform::FileError(std::string(exc.what()) + "; " +
                                  full.value_or("the disk holding " + discovery_dir.string() + " is full") +
                                  ", so the daemon cannot write the record 'orvel' finds it by, and it stops: free "
                                  "some room there and start it again",
                              exc.code());
  }
}

void OrvelRpcServer::State::remove_discovery_if_ours() noexcept {
  // Only a file this server wrote goes: a later daemon on the same data
  // directory may have replaced it with its own.
  std::lock_guard held(discovery_mu);
  try {
    if (port.load() == 0) return;
    const auto text = platform::read_file_if_exists(discovery_path);
    if (!text) return;
    Json record;
    try {
      record = base::loads(*text);
    } catch (const base::ValueError&) {
      return;
    }
    const auto pid = record.find("pid");
    const auto bound = record.find("port");
    if (!record.is_object() || pid == record.end() || bound == record.end() || !pid->is_number_integer() ||
        !bound->is_number_integer())
      return;
    if (pid->get<std::int64_t>() != platform::current_pid() || bound->get<std::int64_t>() != port.load()) return;
    platform::remove_file(discovery_path);
  } catch (const std::exception& exc) {
    rpc_server_logger()->debug("OrvelRpcServer: discovery file not removed: {}", exc.what());
  }
}

}  // namespace orvel::server
