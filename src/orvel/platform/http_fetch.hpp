#pragma once
// HTTP(S) downloads through libcurl.
//
// One GET per call, redirects followed (at most 10) but never to a weaker
// protocol than the caller allows, certificate and host-name checks always
// on, connect, low-speed and optional overall time-outs, a cap on the body
// size. An address on
// this machine's loopback is never reached through a proxy.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/platform/files.hpp"

namespace orvel::platform {

// A transfer failed: no answer (the message is the transport's reason), an
// answer outside 2xx ("HTTP status 404"), or a body over the cap.
class FetchError : public orvel::base::Error {
 public:
  FetchError(const std::string& message, long status) : Error(message), status_(status) {}
  // The final answer's HTTP status; 0 when there was none.
  long status() const { return status_; }

 private:
  long status_;
};

struct FetchOptions {
  std::string user_agent = "orvel";
  long connect_timeout_seconds = 30;
  // A transfer that moves fewer than `low_speed_bytes` per second for
  // `low_speed_seconds` is abandoned (with 1 byte: no data for that long).
  long low_speed_bytes = 1;
  long low_speed_seconds = 30;
  // The whole transfer, connection included, ends after this many seconds;
  // 0: no overall limit.
  long total_timeout_seconds = 0;
  // Called while the transfer runs, about once a second and as data comes;
  // an exception it throws ends the transfer and reaches the caller
  // unchanged (a caller that must stop, say at Ctrl+C).
  std::function<void()> keep_going;
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
  // Redirects go to https only. With this set, an http address may also be
  // redirected to another http address.
  bool allow_http_redirects = false;
};

struct HttpAnswer {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
};

struct FetchResult {
  std::vector<HttpAnswer> chain;  // every answer along the redirects, the final one last
  std::uint64_t bytes = 0;        // body bytes handed to the writer

  // The first non-empty value of a header along the chain, or "".
  std::string first_header(const std::string& lower_name) const;
  // The final answer's value of a header, or "".
  std::string last_header(const std::string& lower_name) const;
};

// GETs `url` (http or https only) and hands the body of the final 2xx answer
// to `write` in pieces. Throws FetchError as described above; an exception
// thrown by `write` ends the transfer and reaches the caller unchanged.
FetchResult http_get(const std::string& url, const ChunkWriter& write, const FetchOptions& options = {});

// Whether the host of `url` is this machine's loopback: "localhost", an
// address in 127.0.0.0/8 or ::1. False for an address that does not parse.
bool is_loopback_url(std::string_view url);

}  // namespace orvel::platform
