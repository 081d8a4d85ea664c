// The RPC client: one request line out, one answer line back.
#include "orvel/cli/rpc_client.hpp"

#include <chrono>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "orvel/base/text.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/socket.hpp"

namespace orvel::cli {

namespace {

constexpr std::size_t RECV_CHUNK = 65536;

// Zero, negative, NaN and infinite values all give a deadline of now, so infinity does not mean
// waiting forever.
platform::SocketDeadline deadline_after(double seconds) {
  const auto span = std::chrono::duration<double>(std::isfinite(seconds) && seconds > 0 ? seconds : 0.0);
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
}

// Reads until the first line feed, the end of the connection or the cap.
std::string read_answer(platform::TcpStream& stream, double timeout, std::size_t max_answer) {
  std::string buffer;
  std::size_t scanned = 0;
  char chunk[RECV_CHUNK];
  for (;;) {
    // The deadline starts anew for each receive: it bounds the silence between chunks, not the
    // whole answer.
    const auto got = stream.recv_some(chunk, sizeof chunk, deadline_after(timeout));
    using Status = platform::RecvResult::Status;
    // An answer cut off before its line feed is still returned; the caller's parser judges it.
    if (got.status == Status::end_of_input) break;
    if (got.status == Status::timed_out) throw platform::SocketTimeout("timed out");
    if (got.status != Status::data)
      throw platform::SocketError(std::string("receive failed: ") + std::strerror(got.error), got.error);
    buffer.append(chunk, got.size);
    // Starts past the bytes already searched, so a long answer is not scanned again with each
    // chunk.
    const auto lf = buffer.find('\n', scanned);
    if (lf != std::string::npos) {
      // Drops the line feed and whatever came after it.
      buffer.resize(lf);
      break;
    }
    scanned = buffer.size();
    // Stops a peer that sends on without a line feed; the buffer passes the cap by one chunk at
    // most.
    if (buffer.size() > max_answer)
      throw ServiceError("the engine sent an answer longer than " + std::to_string(max_answer) +
                         " bytes; it was not read");
  }
  // Catches the line that ended inside the chunk that passed the cap: with a cap of 100, a line of
  // 150 bytes in one chunk leaves the loop before the check there. Exactly 100 bytes is accepted.
  if (buffer.size() > max_answer)
    throw ServiceError("the engine sent an answer longer than " + std::to_string(max_answer) +
                       " bytes; it was not read");
  return buffer;
}

}  // namespace

bool is_server_busy(const Json& answer) {
  if (!answer.is_object()) return false;
  const auto error = answer.find("error");
  if (error == answer.end() || !error->is_object()) return false;
  const auto code = error->find("code");
  const auto message = error->find("message");
  // Types are tested before get(), which throws on a mismatch; a code of -1.0 does not count.
  return code != error->end() && code->is_number_integer() && code->get<long long>() == -1 &&
         message != error->end() && message->is_string() && message->get<std::string>() == SERVER_BUSY_MESSAGE;
}

Json wire_call(const std::string& host, int port, const std::string& token, const std::string& method,
               const std::optional<Json>& params, double timeout, std::size_t max_answer) {
  Json request = Json::object();
  request["id"] = 1;
  request["method"] = method;
  // Params that are absent, empty or not an object all go out as {}.
  request["params"] = (params && params->is_object() && !params->empty()) ? *params : Json::object();
  request["auth_token"] = token;
  const std::string line = base::dumps(request) + "\n";

  // Every wait on the daemon also ends on Ctrl+C, SIGTERM and SIGHUP: one
  // that stopped or hung would hold the command for the whole time-out.
  auto stream = platform::TcpStream::connect(host, port, deadline_after(timeout), true);
  std::string answer;
  try {
    stream.send_all(line, deadline_after(timeout));
  } catch (const platform::SocketTimeout&) {
    // A send that timed out is not followed by a read, which could wait as long again.
    throw;
  } catch (const platform::SocketError&) {
    // The daemon may have answered and closed before it read the request.
    std::string early;
    try {
      early = read_answer(stream, timeout, max_answer);
    } catch (const platform::Interrupted&) {
      // Must come before the handler below, which would take a stop signal for a missing answer.
      throw;
    } catch (const std::exception&) {
      early.clear();
    }
    // Rethrows the send's error, not the failed read's, since the inner handler has ended.
    if (early.empty()) throw;
    answer = std::move(early);
  }
  // Skipped when an early answer was already read above.
  if (answer.empty()) answer = read_answer(stream, timeout, max_answer);
  stream.close();

  // Also reached when the answer is a bare line feed.
  if (answer.empty()) throw ServiceError("the engine closed the connection without answering");
  Json value;
  try {
    value = base::loads(answer);
  } catch (const base::ValueError& exc) {
    throw ServiceError(std::string("the engine sent something unreadable: ") + exc.what());
  }
  // Valid JSON such as [1] is refused too, so callers can look up keys without a type check.
  if (!value.is_object()) throw ServiceError("the engine sent something unreadable");
  return value;
}

}  // namespace orvel::cli
