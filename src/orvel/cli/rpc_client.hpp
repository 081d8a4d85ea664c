#pragma once
// The client side of the daemon's local RPC protocol: one connection per
// call, one request line, one answer line.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/base/errors.hpp"
#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"

namespace orvel::cli {

using base::Json;

// Daemon control failed: no usable answer, or no daemon program.
class ServiceError : public base::Error {
 public:
  using base::Error::Error;
};

// The message of the answer a daemon gives a connection beyond its limit of
// open connections: {"id": null, "error": {"code": -1, "message": "server busy"}}.
inline constexpr std::string_view SERVER_BUSY_MESSAGE = "server busy";
// Whether `answer` is that answer: the daemon runs, but took no request.
bool is_server_busy(const Json& answer);

// Largest answer line the client reads from a daemon.
inline constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{64} << 20;

// Sends one request line {id: 1, method, params, auth_token} to host:port and
// returns the first answer line as a JSON object. Throws ServiceError for no
// answer, an unreadable one or one longer than `max_answer` bytes; the
// socket's errors (platform::SocketError, SocketTimeout) reach the caller.
// `timeout` bounds the connect and each send and receive. A daemon that
// answers before it reads the request (a busy one) and closes may make the
// send fail: its answer is still read, and only when there is none does the
// send's error reach the caller.
Json wire_call(const std::string& host, int port, const std::string& token, const std::string& method,
               const std::optional<Json>& params = std::nullopt, double timeout = 5.0,
               std::size_t max_answer = MAX_ANSWER_BYTES);

}  // namespace orvel::cli
