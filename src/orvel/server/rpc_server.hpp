#pragma once
// OrvelRpcServer: the daemon's local RPC server.
//
// It listens on a loopback TCP port, publishes a discovery file (host, port,
// process id and bearer token) in the data directory's runtime folder, and
// serves each client connection on a thread of its own: newline-terminated
// JSON requests {id, method, params, auth_token} in, one JSON answer line
// {id, result} or {id, error: {code, message}} out per request, in order.
//
// Threads: the accept thread "orvel-rpc-acpt", one "orvel-rpc-conn" per
// connection (at most `max_connections` at once; a connection beyond that
// gets the one line BUSY_ANSWER and is closed), and the one-shot timer
// "orvel-rpc-stop" of a `shutdown` request. An accept that fails for want of
// descriptors or memory is logged and tried again after a short pause; only a
// stop ends the accept thread.
//
// Memory before the token check: a request line is parsed before its token
// can be checked, so lines longer than `large_line_bytes` are parsed only
// while they hold one of `large_line_slots` slots shared by every connection
// (LineBudget), and give it back once the token has been checked. The server owns them all: start() runs before the server is
// shared with other threads; stop() is non-blocking and may then be called
// any number of times from any thread; join() waits until every one has ended.
// stop() wakes idle connections, which close without an answer; a request
// that is being served is answered first.
//
// Logger: orvel.server.rpc.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/base/json.hpp"
#include "orvel/server/line_budget.hpp"

namespace orvel::server {

class OrvelEngine;

using base::Json;

inline constexpr std::string_view MEMSDK_PROTOCOL_VERSION = "2.3";
inline constexpr std::string_view _DISCOVERY_FILENAME = ".orvel_daemon.json";
inline constexpr int _DISCOVERY_VERSION = 2;
inline constexpr int _AUTH_ERROR_CODE = -4;
inline constexpr int _MALFORMED_ERROR_CODE = -3;
inline constexpr int _METHOD_ERROR_CODE = -1;
inline constexpr std::size_t _AUTH_TOKEN_BYTES = 32;
// Longest request line (without its newline); a longer one closes the
// connection unanswered.
inline constexpr std::size_t _MAX_REQUEST_SIZE = 4194304;
inline constexpr std::size_t _RECV_CHUNK = 4096;
inline constexpr double _KEEPALIVE_IDLE_S = 120.0;
inline constexpr std::string_view ENGINE_NAME = "orvel";
inline constexpr std::string_view DEFAULT_HOST = "127.0.0.1";
inline constexpr std::string_view DEFAULT_DISCOVERY_DIR = "data/orvel/runtime";
inline constexpr int LISTEN_BACKLOG = 16;
// The line a connection over the cap gets before it is closed, so that a
// client can tell a busy server from an absent one.
inline constexpr std::string_view BUSY_ANSWER =
    R"({"id": null, "error": {"code": -1, "message": "server busy"}})";

struct RpcServerOptions {
  // Connections served at once; one more is closed as soon as it is accepted.
  std::size_t max_connections = 64;
  // Time a new connection has for its whole first request line.
  std::chrono::milliseconds first_line_timeout{10'000};
  // Time without a byte while waiting for a later request, and the limit of
  // one answer's send (but for a refusal's, below).
  std::chrono::milliseconds idle_timeout{static_cast<std::int64_t>(_KEEPALIVE_IDLE_S * 1000)};
  // The limit of sending the answer to a line refused before its method ran
  // (malformed, or without the token). Such an answer can echo the line's
  // id and so be larger than the line; a client that does not read it holds
  // its connection for no longer than this.
  std::chrono::milliseconds refusal_send_timeout{5'000};
  // How long an answer still being sent at stop may take.
  std::chrono::milliseconds stop_send_grace{2'000};
  // Delay between a `shutdown` request and the stop.
  std::chrono::milliseconds shutdown_delay{200};
  // Longest accept wait before the accept thread looks at the stop flag.
  std::chrono::milliseconds accept_timeout{500};
  // Longest request line, without its newline (tests lower it).
  std::size_t max_request_size = _MAX_REQUEST_SIZE;
  // Lines longer than this are parsed under the server-wide budget.
  std::size_t large_line_bytes = 64 * 1024;
  // Large lines parsed at once, before their token is checked, across all
  // connections.
  std::size_t large_line_slots = 2;
  // The pause after an accept that failed for want of descriptors or memory.
  std::chrono::milliseconds accept_error_pause{100};
};

class OrvelRpcServer {
 public:
  // A method: the request's params object in, the result value out.
  using Handler = std::function<Json(const Json& params)>;

  // Opens nothing and starts nothing. `discovery_dir` empty: DEFAULT_DISCOVERY_DIR
  // relative to the working directory. With `auth` a fresh 64-hex-digit token
  // is made from the system's secure random source.
  explicit OrvelRpcServer(OrvelEngine& engine, std::string host = std::string(DEFAULT_HOST), int port = 0,
                          std::string discovery_dir = "", bool auth = true, RpcServerOptions options = {});
  // Stops and joins.
  ~OrvelRpcServer();
  OrvelRpcServer(const OrvelRpcServer&) = delete;
  OrvelRpcServer& operator=(const OrvelRpcServer&) = delete;

  // The bound port; 0 before start().
  int port() const;
  const std::string& host() const;
  bool auth() const;
  // Empty when auth is off.
  const std::string& auth_token() const;
  const std::filesystem::path& discovery_path() const;

  // Initialises the engine, binds and listens, writes the discovery file and
  // starts the accept thread. Called once; errors reach the caller (a failed
  // bind leaves no file and no thread). The accept thread is started first:
  // where the system refuses it, the server neither binds nor listens
  // (base::Error naming the cause and the limits).
  void start();
  // start(), then waits in slices of 1 s until stopped, then stop() and join().
  void serve_forever();
  // Sets the stop flag (for good), closes the listening socket, wakes idle
  // connections and removes the discovery file while it names this server.
  // Never fails, never waits for a thread.
  void stop() noexcept;
  // Waits until the accept thread, every connection thread and the shutdown
  // timer have ended. After stop(); never from one of the server's threads.
  void join();
  // The stop flag.
  bool stopped() const;
  // Waits at most `limit` until a stop() has completed (the listening socket
  // closed, the discovery file removed); returns whether one has.
  bool wait_stopped(std::chrono::milliseconds limit) const;
  // Connections being served now.
  std::size_t connection_count() const;
  // The accounting of the large-line budget.
  LineBudgetStats large_line_stats() const;

  // ---- protocol (the method table and the server's own methods) ----
  // The handler of `method` called with `params` (an empty object when it is
  // not one). Throws base::Error "Unknown method: '<name>' (Orvel serves the
  // locked 11-verb surface)" for a name not in the table; a handler's error
  // passes unchanged.
  Json _dispatch(const Json& method, const Json& params);
  Json _status(const Json& params);
  Json _shutdown(const Json& params);
  // The answer line (without its newline) to one request line (without its
  // newline), which it takes over and frees once parsed. `close_after` tells
  // whether the connection closes after it (a malformed request, a failed
  // authentication). Nothing, and the connection closes, when the server
  // stopped while a large line waited for its turn to be parsed.
  std::optional<std::string> _answer(std::string line, bool& close_after);

 private:
  // Takes the budget's slot for a line of `size` bytes when it needs one;
  // false when the server stopped first.
  bool _take_parse_turn(std::size_t size, LineBudget::Slot& slot);

  struct State;
  std::unique_ptr<State> _state;
};

}  // namespace orvel::server
