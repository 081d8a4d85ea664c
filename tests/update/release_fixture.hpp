/*
 * Builds small release packages in memory, serves them over HTTP from a background thread, and
 * supplies the update code with hooks whose answers a test can set. A test publishes packages on
 * the server, gives its address to a harness, runs the update code with the harness's hooks, and
 * then reads the captured streams, the recorded backups and the request log. The server's tables
 * are shared by the test and the request handlers under one mutex. The hooks point back into the
 * harness, so it has to stay alive and in place while they are in use.
 */
#pragma once
// A release host served on loopback, release packages built in the test, and
// update hooks that capture the output and keep everything in a temporary folder.
#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvel/base/digest.hpp"
#include "orvel/update/update.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

namespace orvel::update_testing {

namespace fs = std::filesystem;

// One entry of a release package.
struct ZipEntry {
  std::string name;
  // A symlink keeps its target here; a folder's content is not written at all.
  std::string content;
  enum class Kind { file, dir, symlink } kind = Kind::file;
  unsigned perm = 0644;
};

// A zip archive with stored (uncompressed) entries, so a test can find and
// change an entry's bytes.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=store");
  // libarchive writes straight into this 1 MiB buffer (1 << 20 = 1048576 bytes) and holds its
  // address, so a package has to fit and the string must not be resized before the archive is
  // closed.
  std::string out(1 << 20, '\0');
  // libarchive updates this count through the pointer it is given, so it is final only after the
  // close.
  std::size_t used = 0;
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    switch (e.kind) {
      case ZipEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes in before the header is written, because libarchive takes no more data for
        // an entry than its header declares.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ZipEntry::Kind::dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case ZipEntry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
    }
    archive_entry_set_perm(entry, e.perm);
    archive_write_header(a, entry);
    if (e.kind == ZipEntry::Kind::file) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory, so it has to happen before `used` is read.
  archive_write_close(a);
  archive_write_free(a);
  // Drops the unused zero bytes behind the archive, so digests and downloads cover the package
  // alone.
  out.resize(used);
  return out;
}

// `marker` changes only the bytes of bin/orvel, so two packages of the same version can still have
// different digests. The defaults for 1.3.0 give the text "#!engine 1.3.0 new".
inline std::string engine_package(const std::string& version, const std::string& marker = "new") {
  return make_zip({{"bin/orvel", "#!engine " + version + " " + marker + "\n", ZipEntry::Kind::file, 0755},
                   {"lib/", "", ZipEntry::Kind::dir, 0755},
                   {"lib/orvel/engine.dat", "engine data " + version}});
}

// The form sha256sum prints: the hex digest, two spaces, the name. The name is not checked, so a
// test can also list one that the update code has to refuse.
inline std::string manifest_line(const std::string& name, const std::string& bytes) {
  return orvel::base::sha256_hex(bytes) + "  " + name + "\n";
}

// Serves <root>/CHECKSUMS.txt, <root>/CHANGELOG.md and the package files.
class ReleaseServer {
 public:
  // The handler settles each request in a fixed order: log, delay, redirect, forced status,
  // missing file, hook, then the body. A redirect therefore wins over a status set for the same
  // name, and either of them keeps the file's hook from running.
  ReleaseServer() {
    server_.Get(R"(/rel/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1];
      std::unique_lock lock(mutex_);
      // Logged before anything can turn the request away, so requests() also shows those answered
      // with an error.
      requests_.push_back(name);
      if (delay_.count() > 0) {
        // The delay is copied and the lock dropped for the sleep, so the test can use the server
        // meanwhile. The lookups come after it and see changes made during the wait.
        const auto d = delay_;
        lock.unlock();
        std::this_thread::sleep_for(d);
        lock.lock();
      }
      if (auto r = redirects_.find(name); r != redirects_.end()) {
        res.set_redirect(r->second, 302);
        return;
      }
      if (auto s = statuses_.find(name); s != statuses_.end()) {
        res.status = s->second;
        res.set_content("error page", "text/plain");
        return;
      }
      auto f = files_.find(name);
      if (f == files_.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      // The hook runs with mutex_ held, which is not recursive, so a hook must not call this
      // server's own methods.
      if (auto hook = on_request_.find(name); hook != on_request_.end()) hook->second();
      if (auto t = trickles_.find(name); t != trickles_.end()) {
        // One byte per step, for as long as the client reads.
        const std::string body = f->second;
        // The provider runs after this handler has returned and given up the lock, so it gets its
        // own copies of the body and the step.
        const auto step = t->second;
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [body, step](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   std::this_thread::sleep_for(step);
                                   // A failed write returns false, which ends the response once
                                   // the client has gone.
                                   return sink.write(body.data() + offset, 1);
                                 });
        return;
      }
      res.set_content(f->second, "application/octet-stream");
    });
    // The system picks a free port here, before the thread starts, so base() is right as soon as
    // the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The wait after this makes sure the server is running before a destructor can call stop().
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReleaseServer() {
    // Stopping makes the listen call return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rel/"; }
  int port() const { return port_; }

  void put(const std::string& name, const std::string& content) {
    std::lock_guard lock(mutex_);
    files_[name] = content;
  }
  // The status stays for the life of the server: a later put() of the same name does not lift it,
  // only another fail() changes it.
  void fail(const std::string& name, int status) {
    std::lock_guard lock(mutex_);
    statuses_[name] = status;
  }
  void redirect(const std::string& name, const std::string& to) {
    std::lock_guard lock(mutex_);
    redirects_[name] = to;
  }
  // Runs `hook` on the server's thread when `name` is asked for, before its body goes out.
  void on_request(const std::string& name, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_request_[name] = std::move(hook);
  }
  // Sends the body of `name` one byte per `step`.
  void trickle(const std::string& name, std::chrono::milliseconds step) {
    std::lock_guard lock(mutex_);
    trickles_[name] = step;
  }
  // Affects later requests only, since a body already on its way has its own step.
  void stop_trickle(const std::string& name) {
    std::lock_guard lock(mutex_);
    trickles_.erase(name);
  }
  void delay(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    delay_ = d;
  }
  // Returns a copy, so a caller can loop over it while new requests are being logged.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // A manifest listing the given packages (name -> bytes), which it also serves.
  void publish(const std::vector<std::pair<std::string, std::string>>& packages, const std::string& extra = "") {
    std::string manifest = "# release manifest\n";
    for (const auto& [name, bytes] : packages) {
      manifest += manifest_line(name, bytes);
      put(name, bytes);
    }
    // The manifest goes in last, when the packages it lists can already be fetched. `extra`
    // follows the package lines as it is.
    put("CHECKSUMS.txt", manifest + extra);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards the tables, the delay and the request log; mutable so that requests() can lock it while
  // const.
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> statuses_;
  std::map<std::string, std::string> redirects_;
  std::map<std::string, std::function<void()>> on_request_;
  std::map<std::string, std::chrono::milliseconds> trickles_;
  std::chrono::milliseconds delay_{0};
  std::vector<std::string> requests_;
};

// Update hooks for one test: output captured, installed versions and the
// backup writer set by the test, download folders and the prefix in a
// temporary folder, the base address pointed at `base`.
struct Harness {
  orvel::testing::TempDir tmp;
  orvel::testing::EnvScope env;
  std::ostringstream out, err;
  // The hooks read this and the other fields when they are called, so a test can change them
  // between two runs.
  std::string engine = "1.2.0";
  // Empty means that the extension is not installed.
  std::optional<std::string> weave;
  // Still 0 after a run when no download folder was asked for.
  int download_dirs = 0;
  bool terminal = false;
  std::vector<std::string> answers;
  std::string passphrase = "pw";
  struct BackupCall {
    std::string db, out, passphrase, engine_version;
  };
  std::vector<BackupCall> backups;
  std::vector<std::string> doors{"passphrase", "recovery key"};
  orvel::update::UpdateHooks hooks;

  explicit Harness(const std::string& base) {
    env.set(std::string(orvel::update::ENV_BASE_URL), base);
    fs::create_directories(prefix());
    // Hooks not replaced below keep their default behaviour.
    hooks = orvel::update::default_hooks();
    hooks.out = &out;
    hooks.err = &err;
    hooks.dist_version = [this](std::string_view dist) -> std::optional<std::string> {
      if (dist == "orvel") return engine;
      if (dist == "orvel-weave") return weave;
      return std::nullopt;
    };
    hooks.engine_version = [this] { return engine; };
    hooks.secrets_from_env = [this] { return orvel::update::StoreSecrets{passphrase, ""}; };
    hooks.write_backup = [this](const std::string& db, const std::string& o, const std::string& pw,
                                const std::string& version) {
      // An empty passphrase is how a test gets a failed backup. Otherwise the call is only
      // recorded and no file is written.
      if (pw.empty()) {
        throw std::runtime_error("a backup is encrypted, so it needs your passphrase; set ORVEL_STORAGE_PASSWORD");
      }
      backups.push_back({db, o, pw, version});
      orvel::update::BackupStats s;
      s.node_count = 3;
      s.edge_count = 2;
      s.doors = doors;
      return s;
    };
    hooks.stdin_is_terminal = [this] { return terminal; };
    hooks.read_line = [this] {
      // Running out of answers throws, because an empty string would count as the user pressing
      // Enter.
      if (answers.empty()) throw std::runtime_error("end of input");
      std::string a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
    hooks.make_download_dir = [this] {
      // Counted first, so the folders are numbered from 1.
      ++download_dirs;
      const fs::path dir = tmp.path() / ("orvel-update-" + std::to_string(download_dirs));
      fs::create_directories(dir);
      return dir;
    };
    hooks.install_prefix = [this] { return prefix(); };
    hooks.fetch_timeout_seconds = 5;
  }

  fs::path prefix() const { return tmp.path() / "prefix"; }
};

// Every file and folder under `root` with its content ("" for folders and
// links are marked), to compare a tree before and after.
inline std::map<std::string, std::string> snapshot_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    // Links are tested first because is_directory() follows them, and a link to a folder would
    // pass for the folder itself.
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      // The slash keeps an empty folder apart from an empty file of the same name.
      out[rel + "/"] = "";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

}  // namespace orvel::update_testing
