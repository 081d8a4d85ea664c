/*
 * Runs one blocking libcurl GET and turns its callbacks into a FetchResult or a single exception.
 * http_get first checks the address with parse_url, then sets up a transfer whose callbacks share
 * one TransferState on its stack. on_header builds the chain of answers, and on_body consults the
 * newest of them to decide whether a piece reaches the caller's writer. The callbacks can only
 * stop libcurl through their return value, so they note the reason in the state, and http_get
 * reads it once the transfer has ended.
 */
#include "orvel/platform/http_fetch.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "orvel/base/text.hpp"

namespace orvel::platform {
namespace {

// call_once makes concurrent first fetches wait for one global set-up. http_get gets here through
// parse_url, hence before it creates its easy handle.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

// The scheme and host as libcurl itself reads them, so the checks and the
// connection agree on what the address means.
std::optional<UrlParts> parse_url(std::string_view url) {
  curl_init_once();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  // With flags 0 libcurl guesses no scheme, so "example.com/x" is refused rather than read as
  // http.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts parts;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
    char* value = nullptr;
    if (curl_url_get(handle.get(), part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    *out = orvel::base::ascii_lower(value);
    // The string belongs to libcurl's allocator, so curl_free must release it, after the copy is
    // made.
    curl_free(value);
  }
  return parts;
}

struct TransferState {
  const ChunkWriter* write = nullptr;
  std::uint64_t max_bytes = 0;
  FetchResult result;
  bool too_large = false;
  std::exception_ptr write_error;  // exceptions must not cross libcurl
  const std::function<void()>* keep_going = nullptr;

  // The headers of an answer arrive before its body, so the last entry in the chain is the answer
  // whose body is being delivered.
  bool final_ok() const {
    return !result.chain.empty() && result.chain.back().status >= 200 && result.chain.back().status < 300;
  }
};

std::size_t on_header(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<TransferState*>(ud);
  const std::size_t len = size * n;
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each status line starts a new answer, so a 302 followed by a 200 leaves two entries. In
  // "HTTP/1.1 404 Not Found" the first space is at 8, and the three characters from 9 give 404.
  if (line.substr(0, 5) == "HTTP/") {
    HttpAnswer answer;
    if (const auto sp = line.find(' '); sp != std::string_view::npos) {
      answer.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    }
    t->result.chain.push_back(std::move(answer));
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos && !t->result.chain.empty()) {
    // A name repeated within one answer keeps its last value.
    t->result.chain.back().headers[orvel::base::ascii_lower(line.substr(0, colon))] =
        std::string(orvel::base::py_strip(line.substr(colon + 1)));
  }
  // Any other count would make libcurl fail the transfer.
  return len;
}

std::size_t on_body(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<TransferState*>(ud);
  const std::size_t len = size * n;
  if (!t->final_ok()) return len;  // the body of a redirect or an error page: dropped
  // Checked before writing, so the writer never receives more than the cap. With max_bytes 100 and
  // 90 already written, a piece of 10 passes and one of 11 ends the transfer.
  if (t->result.bytes + len > t->max_bytes) {
    t->too_large = true;
    return 0;
  }
  try {
    (*t->write)(std::string_view(buf, len));
  } catch (...) {
    t->write_error = std::current_exception();
    return 0;
  }
  t->result.bytes += len;
  return len;
}

// A non-zero return aborts the transfer. The exception shares write_error with on_body, so
// http_get rethrows either in the same way.
int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<TransferState*>(ud);
  try {
    (*t->keep_going)();
  } catch (...) {
    t->write_error = std::current_exception();
    return 1;
  }
  return 0;
}

}  // namespace

// The lookup is exact and stored names are lower-case, so `lower_name` must be too. Empty values
// are passed over here, while last_header returns whatever the final answer holds.
std::string FetchResult::first_header(const std::string& lower_name) const {
  for (const auto& answer : chain) {
    auto it = answer.headers.find(lower_name);
    if (it != answer.headers.end() && !it->second.empty()) return it->second;
  }
  return {};
}

std::string FetchResult::last_header(const std::string& lower_name) const {
  if (chain.empty()) return {};
  auto it = chain.back().headers.find(lower_name);
  return it == chain.back().headers.end() ? std::string() : it->second;
}

bool is_loopback_url(std::string_view url) {
  const auto parts = parse_url(url);
  if (!parts) return false;
  const std::string& host = parts->host;
  // libcurl keeps the brackets around an IPv6 host, hence "[::1]".
  if (host == "localhost" || host == "[::1]") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  return false;
}

// A failure midway does not undo earlier calls to `write`: the caller may already hold part of the
// body and has to discard it.
FetchResult http_get(const std::string& url, const ChunkWriter& write, const FetchOptions& options) {
  const auto parts = parse_url(url);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http")) {
    throw FetchError("not an http(s) address: " + orvel::base::py_repr(url), 0);
  }
  TransferState t;
  t.write = &write;
  t.max_bytes = options.max_bytes;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) throw FetchError("cannot start a transfer", 0);
  CURL* curl = handle.get();
  char error_text[CURL_ERROR_SIZE] = {};
  // Both conditions are needed: a fetch that starts at https is never redirected to http, even
  // with the option set.
  const bool http_redirects = options.allow_http_redirects && parts->scheme == "http";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, http_redirects ? "http,https" : "https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.low_speed_seconds);
  if (options.total_timeout_seconds > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, options.total_timeout_seconds);
  if (options.keep_going) {
    t.keep_going = &options.keep_going;
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    // libcurl leaves the progress callback uncalled until NOPROGRESS is switched off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  // A server on this machine (a mirror, a test) is never reached through a proxy.
  if (is_loopback_url(url)) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

  // The recorded causes come before `rc`, which after a callback stopped the transfer would only
  // report a generic write or abort error.
  if (t.write_error) std::rethrow_exception(t.write_error);
  if (t.too_large) {
    throw FetchError("the answer is larger than " + std::to_string(options.max_bytes) + " bytes", status);
  }
  if (rc != CURLE_OK) {
    throw FetchError(error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc)), status);
  }
  // libcurl counts a delivered 404 as a success here, so the status needs its own check.
  if (status < 200 || status >= 300) throw FetchError("HTTP status " + std::to_string(status), status);
  return std::move(t.result);
}

}  // namespace orvel::platform
