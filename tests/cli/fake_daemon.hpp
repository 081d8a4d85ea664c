#pragma once
// A scripted TCP peer on loopback that answers each connection's request line
// with a reply chosen by a callback (or stays silent), for the RPC client,
// probe, status and stop tests.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/platform/file_lock.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/socket.hpp"
#include "orvel/cli/service.hpp"
#include "orvel/storage/store_lock.hpp"

namespace orvel::cli::testing {

class FakeDaemon {
 public:
  // Given the request line, the bytes to send back (then the connection is
  // closed), or nothing to stay silent until the daemon stops.
  using Reply = std::function<std::optional<std::string>(const std::string& request)>;

  // With `before_reading`, each connection gets reply("") at once and is
  // closed without its request being read (as a daemon over its connection
  // limit turns one away).
  explicit FakeDaemon(Reply reply, bool before_reading = false)
      : reply_(std::move(reply)), before_reading_(before_reading) {
    listener_ = platform::TcpListener::bind("127.0.0.1", 0, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    wake_.notify();
    listener_.close();
    thread_.join();
  }

  int port() const { return listener_.port(); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // A discovery record naming this daemon.
  base::Json record(long long pid = 4242) const {
    base::Json r = base::Json::object();
    r["version"] = 2;
    r["host"] = "127.0.0.1";
    r["port"] = port();
    r["pid"] = pid;
    r["auth_token"] = std::string(64, 'a');
    r["engine"] = "orvel";
    return r;
  }

 private:
  void serve() {
    using namespace std::chrono_literals;
    while (!wake_.notified()) {
      auto conn = listener_.accept(std::chrono::steady_clock::now() + 10s, &wake_);
      if (!conn) continue;
      if (before_reading_) {
        if (const auto answer = reply_("")) {
          try {
            conn->send_all(*answer, std::chrono::steady_clock::now() + 5s, &wake_);
          } catch (const platform::SocketError&) {
          }
        }
        conn->close();
        continue;
      }
      std::string request;
      char buf[4096];
      while (request.find('\n') == std::string::npos) {
        const auto got = conn->recv_some(buf, sizeof buf, std::chrono::steady_clock::now() + 5s, &wake_);
        if (got.status != platform::RecvResult::Status::data) break;
        request.append(buf, got.size);
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      const auto answer = reply_(request);
      if (!answer) {
        char sink[16];
        conn->recv_some(sink, sizeof sink, std::chrono::steady_clock::now() + 30s, &wake_);
        continue;
      }
      try {
        conn->send_all(*answer, std::chrono::steady_clock::now() + 5s, &wake_);
      } catch (const platform::SocketError&) {
      }
      conn->shutdown();
    }
  }

  Reply reply_;
  bool before_reading_ = false;
  platform::TcpListener listener_;
  platform::WakeEvent wake_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

// Written as the daemon writes it: the user's own file, 0600.
inline void write_discovery(const cli::Paths& paths, const std::string& text) {
  std::filesystem::create_directories(paths.discovery_dir);
  platform::AtomicWriteOptions options;
  options.mode = 0600;
  platform::write_file_atomic(paths.discovery_path, text, options);
}

// The store's lock, held by this process but naming `pid` as its holder,
// running `program`: what the commands do to the holder (signals) reaches
// that process, never the test.
inline platform::FileLock hold_store_for(const cli::Paths& paths, long long pid,
                                         const std::string& program = "orvel-server") {
  std::filesystem::create_directories(paths.db_path.parent_path());
  auto lock = platform::FileLock::try_acquire(storage::StoreLock::lock_path(paths.db_path));
  if (!lock) throw base::Error("the store's lock is held already");
  base::Json note = base::Json::object();
  note["pid"] = pid;
  note["program"] = program;
  lock->write_note(base::dumps(note) + "\n");
  return std::move(*lock);
}

// The answer of a daemon over its connection limit.
inline constexpr const char* BUSY_ANSWER = "{\"id\": null, \"error\": {\"code\": -1, \"message\": \"server busy\"}}\n";

// An answer line to a ping: {"id": 1, "result": {"alive": true, "pid": ..., "engine": "orvel"}}.
inline std::string ping_answer(long long pid) {
  return "{\"id\": 1, \"result\": {\"alive\": true, \"pid\": " + std::to_string(pid) + ", \"engine\": \"orvel\"}}\n";
}

}  // namespace orvel::cli::testing
