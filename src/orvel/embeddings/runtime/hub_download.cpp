/*
 * Downloads the listed files of one model into a cache folder made of blobs/, snapshots/ and
 * refs/. download_model checks its input and then calls fetch for one file after another; fetch
 * streams the body through transfer, which hashes and checks it, and stores it as blobs/<etag>.
 * The commit id in the first successful answer pins the later requests and names the snapshot
 * directory, which link_file fills with links to the blobs. The order matters: blobs first, then
 * the snapshot, then the ref, so a ref written here names a snapshot that is already in place.
 */
#include "orvel/embeddings/runtime/hub_download.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <vector>

#include "orvel/base/digest.hpp"
#include "orvel/base/env.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/embeddings/runtime/errors.hpp"
#include "orvel/embeddings/runtime/hub_internal.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/http_fetch.hpp"

namespace fs = std::filesystem;

namespace orvel::embeddings::runtime {
namespace {

const orvel::base::Logger& hub_download_logger() {
  static const orvel::base::Logger& log = orvel::base::get_logger("orvel.embeddings.runtime");
  return log;
}

constexpr const char* kDefaultEndpoint = "https://huggingface.co";
// No model file we load comes near this; a server that sends more is refused.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{8} << 30;

// Eight random bytes become 16 hex characters, enough that downloads running side by side do not
// pick the same temporary name in practice.
std::string random_suffix() {
  const auto bytes = orvel::base::random_bytes(8);
  return orvel::base::hex_encode(bytes.data(), bytes.size());
}

// The length must be exactly n, so transfer can tell a SHA-256 (64 digits) from a shorter id such
// as a 40-digit Git hash. Upper-case digits pass too, which is why transfer lowers the ETag before
// comparing.
bool is_hex(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Removes a directory tree on scope exit unless released.
struct Cleanup {
  fs::path path;
  // Switched off once the directory has been renamed away and nothing is left to remove.
  bool armed = true;
  ~Cleanup() {
    if (!armed || path.empty()) return;
    // With an error_code, remove_all does not throw filesystem_error, which would end the process
    // if it left a destructor. A directory that stays behind is only logged.
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) hub_download_logger()->debug("model download: cannot remove {}: {}", path.string(), ec.message());
  }
};

// The weak marker goes first because the quotes sit behind it: W/"abc" becomes "abc" and then abc.
// A lone quote character is too short to be a pair and is left for the component check in
// transfer.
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
  orvel::platform::FetchOptions fetch;
  fetch.user_agent = "orvel/0.1";
  fetch.connect_timeout_seconds = o.connect_timeout_seconds;
  fetch.low_speed_bytes = 1024;
  fetch.low_speed_seconds = o.low_speed_seconds;
  fetch.max_bytes = kMaxFileBytes;
  // Never follow a redirect to a weaker (or another) protocol.
  fetch.allow_http_redirects = endpoint.rfind("http://", 0) == 0;
  // Hashing the chunks as they pass saves a second read of the finished file.
  orvel::base::Sha256Stream sha;
  orvel::platform::FetchResult t;
  try {
    t = orvel::platform::http_get(
        url,
        [&](std::string_view chunk) {
          write(chunk);
          sha.update(chunk);
        },
        fetch);
  } catch (const orvel::platform::FetchError& e) {
    // A missing file leaves as its own type because only download_model knows whether the file was
    // required.
    if (e.status() == 404) throw NotOnHub{};
    throw DownloadError("downloading " + label + " failed: " + e.what());
  }
  Fetched f;
  // A redirect chain gives several sets of headers. The commit and the x-linked values are looked
  // up with first_header, while the plain ETag and Content-Length, used as fallbacks, come from
  // last_header, since the last response is the one whose body was received.
  f.commit = t.first_header("x-repo-commit");
  f.etag = t.first_header("x-linked-etag");
  if (f.etag.empty()) f.etag = t.last_header("etag");
  f.etag = normalize_etag(f.etag);
  // The ETag becomes a file name under blobs/ and the commit a directory name under snapshots/, so
  // a value with a slash or a leading dot has to stop here, before a path is built from it.
  if (!detail::is_safe_component(f.etag)) {
    throw DownloadError("downloading " + label + " failed: the hub sent no usable ETag");
  }
  if (!detail::is_safe_component(f.commit)) {
    throw DownloadError("downloading " + label + " failed: the hub sent no usable commit id");
  }
  std::string size_text = t.first_header("x-linked-size");
  if (size_text.empty()) size_text = t.last_header("content-length");
  // Without either size header this check is skipped. Otherwise the text must parse to exactly the
  // number of bytes received; the sign is tested before the cast because -1 would turn into a huge
  // unsigned number.
  if (!size_text.empty()) {
    const auto expected = orvel::base::try_py_int(size_text);
    if (!expected || *expected < 0 || static_cast<std::uint64_t>(*expected) != t.bytes) {
      throw DownloadError("downloading " + label + " failed: received " + std::to_string(t.bytes) +
                          " bytes, the hub announced " + size_text);
    }
  }
  // Only an ETag of 64 hex digits is taken as the SHA-256 of the content. For other ETags the size
  // is the only thing compared.
  if (is_hex(f.etag, 64)) {
    const std::string got = sha.hex_digest();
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
  // The final name is unknown until the response brings the ETag. The temporary file sits in
  // blobs/ itself, so the rename below stays within one directory and needs no copy.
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
  // A blob already stored under this ETag is replaced.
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
  // The steps up are the slashes in the name plus two, for the commit directory and snapshots/.
  // "config.json" needs 2; "1_Pooling/config.json" needs 3, the first of which leaves 1_Pooling.
  const auto depth = static_cast<std::size_t>(std::count(name.begin(), name.end(), '/')) + 2;
  for (std::size_t i = 0; i < depth; ++i) target /= "..";
  target /= "blobs";
  target /= etag;
  const fs::path tmp = dst.parent_path() / (".tmp-" + random_suffix());
  // Creating a link fails when the name is taken, but a rename replaces what is there. Going
  // through a temporary name therefore lets this function refresh an existing entry without a
  // moment in which it is missing.
  fs::create_symlink(target, tmp, ec);
  if (ec) {
    hub_download_logger()->debug("model download: cannot link {} ({}); copying", dst.string(), ec.message());
    ec.clear();
    // The source is named through blobs, not target, because target is relative to the link's own
    // directory and would be resolved against the working directory here.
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
  // An empty option counts as unset, and so does an empty HF_ENDPOINT.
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
  // File names and the revision end up in URLs and paths, so they are checked before the offline
  // test and before anything is created on disk.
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
    // The first file that is found sets the commit; a missing optional file has already gone on to
    // the next round and leaves it empty.
    if (commit.empty()) {
      commit = r.commit;
    } else if (r.commit != commit) {
      // Blobs fetched so far stay on disk, but no snapshot or ref has been made for them yet.
      throw DownloadError("downloading " + label + " failed: the repository changed during the download");
    }
    got.emplace_back(std::string(f.name), r.etag);
  }
  // Happens when the list is empty or holds only optional files the hub lacks. Without a commit
  // there is no name for the snapshot directory.
  if (commit.empty()) throw DownloadError("model " + repo + " has none of the files it needs");
  sync_quietly(blobs);

  const fs::path snap = folder / "snapshots" / commit;
  if (!fs::exists(snap, ec)) {
    // Assemble beside snapshots/ and move in whole: a half-built snapshot never counts as cached.
    const fs::path staging = folder / ".incomplete-snapshots" / random_suffix();
    Cleanup cleanup{staging};
    fs::create_directories(staging, ec);
    if (ec) throw DownloadError("cannot create " + staging.string() + ": " + ec.message());
    // The staging directory lies two levels below the model folder, just like snapshots/<commit>,
    // so the relative links made here still reach blobs/ after the rename.
    for (const auto& [name, etag] : got) link_file(staging, name, blobs, etag);
    for (const auto& [name, etag] : got) sync_quietly((staging / fs::path(name)).parent_path());
    fs::create_directories(snap.parent_path(), ec);
    fs::rename(staging, snap, ec);
    if (ec) {
      // A second error_code keeps the rename's own error in ec for the messages below.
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
    // The snapshot may have been made for a shorter list of files, so each fetched file is added
    // or replaced and its other entries stay.
    for (const auto& [name, etag] : got) link_file(snap, name, blobs, etag);
  }
  // With revision "main" and commit "abc", refs/main then holds abc. A caller who asked for the
  // commit id itself gave no name to record.
  if (options.revision != commit) write_ref(folder, options.revision, commit);
  hub_download_logger()->info("model {} cached (revision {}, {} files)", repo, orvel::base::short_id(commit), got.size());
  return snap;
}

}  // namespace orvel::embeddings::runtime
