#include "orvel/embeddings/runtime/hub_download.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/env.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/embeddings/runtime/errors.hpp"
#include "orvel/embeddings/runtime/hub_internal.hpp"
#include "orvel/platform/files.hpp"

namespace fs = std::filesystem;

namespace orvel::embeddings::runtime {
namespace {

const orvel::base::Logger& hub_download_logger() {
  static const orvel::base::Logger log = orvel::base::get_logger("orvel.embeddings.runtime");
  return log;
}

constexpr const char* kDefaultEndpoint = "https://huggingface.co";
// No model file we load comes near this; a server that sends more is refused.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{8} << 30;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string random_suffix() {
  const auto bytes = orvel::base::random_bytes(8);
  return orvel::base::hex_encode(bytes.data(), bytes.size());
}

bool is_hex(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool is_loopback(const std::string& endpoint) {
  const auto start = endpoint.find("://") + 3;
  if (endpoint.compare(start, 5, "[::1]") == 0) return true;
  const auto host = endpoint.substr(start, endpoint.find_first_of(":/", start) - start);
  return host == "localhost" || host.rfind("127.", 0) == 0;
}

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
};

struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() {
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw orvel::base::Error("SHA-256 unavailable");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    return orvel::base::hex_encode(md, len);
  }
};

struct Transfer {
  std::vector<Response> chain;
  const orvel::platform::ChunkWriter* write = nullptr;
  Sha256 sha;
  std::uint64_t bytes = 0;
  std::exception_ptr write_error;  // exceptions must not cross libcurl

  bool current_ok() const { return !chain.empty() && chain.back().status >= 200 && chain.back().status < 300; }
  // The first non-empty value of a header along the redirect chain.
  std::string first(const std::string& name) const {
    for (const auto& r : chain) {
      auto it = r.headers.find(name);
      if (it != r.headers.end() && !it->second.empty()) return it->second;
    }
    return {};
  }
  std::string last(const std::string& name) const {
    if (chain.empty()) return {};
    auto it = chain.back().headers.find(name);
    return it == chain.back().headers.end() ? std::string() : it->second;
  }
};

std::size_t on_header(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    Response r;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      r.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    }
    t->chain.push_back(std::move(r));
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos && !t->chain.empty()) {
    t->chain.back().headers[orvel::base::ascii_lower(line.substr(0, colon))] =
        std::string(orvel::base::py_strip(line.substr(colon + 1)));
  }
  return len;
}

std::size_t on_write(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  if (!t->current_ok()) return len;  // an error page: read and dropped
  if (t->bytes + len > kMaxFileBytes) return 0;
  try {
    (*t->write)(std::string_view(buf, len));
  } catch (...) {
    t->write_error = std::current_exception();
    return 0;
  }
  t->sha.update(buf, len);
  t->bytes += len;
  return len;
}

// Removes a directory tree on scope exit unless released.
struct Cleanup {
  fs::path path;
  bool armed = true;
  ~Cleanup() {
    if (!armed || path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) hub_download_logger()->debug("model download: cannot remove {}: {}", path.string(), ec.message());
  }
};

std::string normalize_etag(std::string e) {
  if (e.rfind("W/", 0) == 0) e.erase(0, 2);
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
  return e;
}

struct Fetched {
  bool found = false;
  std::string etag;
  std::string commit;
};

// Signals a 404 out of the write: an optional file the repository lacks.
struct NotOnHub {};

// Runs the transfer of `url`, handing the body to `write`, and checks it.
Fetched transfer(const std::string& url, const std::string& label, const orvel::platform::ChunkWriter& write,
                 const DownloadOptions& o, const std::string& endpoint) {
  global_init();
  Transfer t;
  t.write = &write;
  CURL* curl = curl_easy_init();
  if (!curl) throw DownloadError("cannot start a transfer");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> guard(curl, &curl_easy_cleanup);
  const bool https = endpoint.rfind("https://", 0) == 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Never follow a redirect to a weaker (or another) protocol.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, o.connect_timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, o.low_speed_seconds);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "orvel/0.1");
  // A hub on this machine (a mirror, a test) is never reached through a proxy.
  if (is_loopback(endpoint)) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

  if (t.write_error) std::rethrow_exception(t.write_error);
  if (rc != CURLE_OK) {
    throw DownloadError("downloading " + label + " failed: " + curl_easy_strerror(rc));
  }
  if (status == 404) throw NotOnHub{};
  if (status < 200 || status >= 300) {
    throw DownloadError("downloading " + label + " failed: HTTP status " + std::to_string(status));
  }
  Fetched f;
  f.commit = t.first("x-repo-commit");
  f.etag = t.first("x-linked-etag");
  if (f.etag.empty()) f.etag = t.last("etag");
  f.etag = normalize_etag(f.etag);
  if (!detail::is_safe_component(f.etag)) {
    throw DownloadError("downloading " + label + " failed: the hub sent no usable ETag");
  }
  if (!detail::is_safe_component(f.commit)) {
    throw DownloadError("downloading " + label + " failed: the hub sent no usable commit id");
  }
  std::string size_text = t.first("x-linked-size");
  if (size_text.empty()) size_text = t.last("content-length");
  if (!size_text.empty()) {
    const auto expected = orvel::base::try_py_int(size_text);
    if (!expected || *expected < 0 || static_cast<std::uint64_t>(*expected) != t.bytes) {
      throw DownloadError("downloading " + label + " failed: received " + std::to_string(t.bytes) +
                          " bytes, the hub announced " + size_text);
    }
  }
  if (is_hex(f.etag, 64)) {
    const std::string got = t.sha.hex();
    if (got != orvel::base::ascii_lower(f.etag)) {
      throw DownloadError("downloading " + label + " failed: SHA-256 mismatch (expected " + f.etag + ", got " + got +
                          ")");
    }
  }
  f.found = true;
  return f;
}

// Downloads one file into blobs/<etag>; found = false when the repository
// lacks it. A failed or refused transfer leaves nothing behind.
Fetched fetch(const std::string& url, const std::string& label, const fs::path& blobs, const DownloadOptions& o,
              const std::string& endpoint) {
  const fs::path tmp = blobs / (".incomplete-" + random_suffix());
  Fetched f;
  try {
    // Written through a temporary sibling and synced: `tmp` appears only whole and checked.
    orvel::platform::write_file_atomic(
        tmp, [&](const orvel::platform::ChunkWriter& write) { f = transfer(url, label, write, o, endpoint); });
  } catch (const NotOnHub&) {
    return Fetched{};
  } catch (const orvel::platform::FileError& e) {
    throw DownloadError("cannot store " + label + ": " + e.what());
  }
  std::error_code ec;
  fs::rename(tmp, blobs / f.etag, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    throw DownloadError("cannot store " + label + ": " + ec.message());
  }
  return f;
}

// Puts `name` into the snapshot directory `snap` as a link to the blob
// (a copy where links cannot be made), through a temporary name.
void link_file(const fs::path& snap, const std::string& name, const fs::path& blobs, const std::string& etag) {
  const fs::path dst = snap / fs::path(name);
  std::error_code ec;
  fs::create_directories(dst.parent_path(), ec);
  if (ec) throw DownloadError("cannot create " + dst.parent_path().string() + ": " + ec.message());
  // Relative target: up to the model folder, then blobs/<etag>.
  fs::path target;
  const auto depth = static_cast<std::size_t>(std::count(name.begin(), name.end(), '/')) + 2;
  for (std::size_t i = 0; i < depth; ++i) target /= "..";
  target /= "blobs";
  target /= etag;
  const fs::path tmp = dst.parent_path() / (".tmp-" + random_suffix());
  fs::create_symlink(target, tmp, ec);
  if (ec) {
    hub_download_logger()->debug("model download: cannot link {} ({}); copying", dst.string(), ec.message());
    ec.clear();
    fs::copy_file(blobs / etag, tmp, ec);
    if (ec) throw DownloadError("cannot store " + dst.string() + ": " + ec.message());
  }
  fs::rename(tmp, dst, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    throw DownloadError("cannot store " + dst.string() + ": " + ec.message());
  }
}

void write_ref(const fs::path& folder, const std::string& ref, const std::string& commit) {
  std::error_code ec;
  fs::create_directories(folder / "refs", ec);
  try {
    orvel::platform::write_file_atomic(folder / "refs" / ref, commit);
  } catch (const orvel::platform::FileError& e) {
    throw DownloadError(std::string("cannot record the revision: ") + e.what());
  }
}

// fsync of a folder we just changed; a failure only weakens crash safety.
void sync_quietly(const fs::path& dir) {
  try {
    orvel::platform::sync_dir(dir);
  } catch (const std::exception& e) {
    hub_download_logger()->debug("model download: {}", e.what());
  }
}

}  // namespace

std::string hub_endpoint(const DownloadOptions& options) {
  std::string e = options.endpoint.value_or("");
  if (e.empty()) {
    auto env = orvel::base::get_env("HF_ENDPOINT");
    e = env && !env->empty() ? *env : kDefaultEndpoint;
  }
  while (!e.empty() && e.back() == '/') e.pop_back();
  if (!(e.rfind("https://", 0) == 0 || e.rfind("http://", 0) == 0) || e.find_first_of(" \t\r\n") != std::string::npos) {
    throw orvel::base::ValueError("hub endpoint must be an http(s) URL: " + orvel::base::py_repr(e));
  }
  return e;
}

fs::path download_model(std::string_view model_id, std::span<const ModelFile> files, const DownloadOptions& options) {
  const std::string repo = hub_repo_id(model_id);
  for (const auto& f : files) validate_repo_file_name(f.name);
  if (!detail::is_safe_component(options.revision)) {
    throw orvel::base::ValueError("invalid revision: " + orvel::base::py_repr(options.revision));
  }
  if (hub_offline()) {
    throw ModelNotCachedError("model " + std::string(model_id) +
                              " is not in the local model cache and the hub is offline (HF_HUB_OFFLINE)");
  }
  const std::string endpoint = hub_endpoint(options);
  const fs::path folder = hub_cache_root() / repo_folder_name(repo);
  const fs::path blobs = folder / "blobs";
  std::error_code ec;
  fs::create_directories(blobs, ec);
  if (ec) throw DownloadError("cannot create " + blobs.string() + ": " + ec.message());

  hub_download_logger()->info("downloading model {} from {}", repo, endpoint);
  std::string commit;
  std::vector<std::pair<std::string, std::string>> got;  // file, etag
  for (const auto& f : files) {
    // After the first answer, ask for that very commit so all files match.
    const std::string url =
        endpoint + "/" + repo + "/resolve/" + (commit.empty() ? options.revision : commit) + "/" + std::string(f.name);
    const std::string label = repo + "/" + std::string(f.name);
    Fetched r = fetch(url, label, blobs, options, endpoint);
    if (!r.found) {
      if (f.required) throw DownloadError("downloading " + label + " failed: not found on the hub (HTTP 404)");
      hub_download_logger()->debug("model download: {} is not in the repository", label);
      continue;
    }
    if (commit.empty()) {
      commit = r.commit;
    } else if (r.commit != commit) {
      throw DownloadError("downloading " + label + " failed: the repository changed during the download");
    }
    got.emplace_back(std::string(f.name), r.etag);
  }
  if (commit.empty()) throw DownloadError("model " + repo + " has none of the files it needs");
  sync_quietly(blobs);

  const fs::path snap = folder / "snapshots" / commit;
  if (!fs::exists(snap, ec)) {
    // Assemble beside snapshots/ and move in whole: a half-built snapshot never counts as cached.
    const fs::path staging = folder / ".incomplete-snapshots" / random_suffix();
    Cleanup cleanup{staging};
    fs::create_directories(staging, ec);
    if (ec) throw DownloadError("cannot create " + staging.string() + ": " + ec.message());
    for (const auto& [name, etag] : got) link_file(staging, name, blobs, etag);
    for (const auto& [name, etag] : got) sync_quietly((staging / fs::path(name)).parent_path());
    fs::create_directories(snap.parent_path(), ec);
    fs::rename(staging, snap, ec);
    if (ec) {
      std::error_code exists_ec;
      if (!fs::is_directory(snap, exists_ec)) {
        throw DownloadError("cannot store the snapshot " + snap.string() + ": " + ec.message());
      }
      // Another process got there first: complete its snapshot file by file.
      hub_download_logger()->debug("model download: snapshot {} appeared meanwhile ({})", snap.string(), ec.message());
      for (const auto& [name, etag] : got) link_file(snap, name, blobs, etag);
    } else {
      cleanup.armed = false;
      sync_quietly(snap.parent_path());
    }
    std::error_code ignore;
    fs::remove(folder / ".incomplete-snapshots", ignore);  // only when empty
  } else {
    for (const auto& [name, etag] : got) link_file(snap, name, blobs, etag);
  }
  if (options.revision != commit) write_ref(folder, options.revision, commit);
  hub_download_logger()->info("model {} cached (revision {}, {} files)", repo, orvel::base::short_id(commit), got.size());
  return snap;
}

}  // namespace orvel::embeddings::runtime
