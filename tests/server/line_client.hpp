#pragma once
// A client connection to an RPC server over real loopback TCP, reading its
// answers line by line.
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/platform/socket.hpp"

namespace orvel::server::testing {

using namespace std::chrono_literals;

// One client connection, reading answers line by line.
class LineClient {
 public:
  explicit LineClient(int port)
      : stream_(platform::TcpStream::connect("127.0.0.1", port, std::chrono::steady_clock::now() + 5s)) {}

  void send(std::string_view bytes) { stream_.send_all(bytes, std::chrono::steady_clock::now() + 30s); }
  // Ends the sending side: the server reads end of input.
  void finish_sending() { ::shutdown(stream_.fd(), SHUT_WR); }

  // The next answer line; nothing when the server closed the connection
  // first (or `limit` passed, which fails the test).
  std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string out = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return out;
      }
      char chunk[65536];
      const auto got = stream_.recv_some(chunk, sizeof(chunk), deadline);
      if (got.status == platform::RecvResult::Status::data) {
        buffer_.append(chunk, got.size);
        continue;
      }
      EXPECT_NE(got.status, platform::RecvResult::Status::timed_out) << "no answer within the limit";
      return std::nullopt;
    }
  }
  // The next answer, parsed.
  base::Json answer(std::chrono::milliseconds limit = 10s) {
    auto text = line(limit);
    if (!text) {
      ADD_FAILURE() << "the connection closed without an answer";
      return nullptr;
    }
    return base::loads(*text);
  }
  // Sends one request line and reads its answer.
  base::Json call(const base::Json& request, std::chrono::milliseconds limit = 10s) {
    send(base::dumps(request) + "\n");
    return answer(limit);
  }
  // True when the server closes the connection without sending anything more.
  bool closed_without_answer(std::chrono::milliseconds limit = 10s) {
    if (!buffer_.empty()) return false;
    return !line(limit).has_value() && buffer_.empty();
  }

 private:
  platform::TcpStream stream_;
  std::string buffer_;
};

}  // namespace orvel::server::testing
