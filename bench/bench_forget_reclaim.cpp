// What the daemon's memory keeps after forgets that come from many
// connections. Each forget reclaims the store's space (a VACUUM that rebuilds
// the whole file); the daemon serves every connection on a thread of its own.
// On a store of about 100 MB (plaintext, and encrypted), one forget from a
// first connection gives the baseline (it holds the page cache and one
// reclaim); then one forget from each of 32 further connections, all kept
// open, as threads that stay until the end. Counters: the store's size, the
// resident memory after the start, after the first forget (baseline) and
// after the 32 others, `rss_ratio` = after / baseline (goal <= 1.5), and the
// mean time of one of the 32 forgets.
//
// Each case runs in a process of its own, and the store is written by
// another one before it, so that no memory of the writing or of an earlier
// case is counted.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_main.hpp"
#include "orvel/base/env.hpp"
#include "orvel/base/log.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/security/crypto/symmetric.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/encryption.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "keyed_store.hpp"
#include "peak_rss.hpp"
#include "scratch_dir.hpp"
#include "store_records.hpp"
#include "support/in_child.hpp"

namespace {

using orvel::server::Json;
using orvel::server::OrvelEngine;
using Clock = std::chrono::steady_clock;

constexpr double kStoreBytes = 100e6;
constexpr std::size_t kPiece = 2000;           // nodes written per step
constexpr std::size_t kContentChars = 3000;    // about 5 KB of store per node
constexpr int kConnections = 32;

struct Figures {
  double store_mb = 0;
  double rss_start_mb = 0;
  double rss_baseline_mb = 0;
  double rss_after_mb = 0;
  double forget_s = 0;
  bool failed = false;
};

using orvel::bench::open_store;

double file_bytes(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0.0 : static_cast<double>(size);
}

// Writes memories into a new store until its file holds about kStoreBytes.
int fill(const std::string& path, const orvel::security::crypto::SecureBuffer* key) {
  auto store = open_store(path, key);
  std::size_t written = 0;
  while (file_bytes(path) < kStoreBytes) {
    auto records = orvel::bench::make_store_records(kPiece, 0, kContentChars);
    for (auto& node : records.nodes) node->content = "memory " + std::to_string(written++) + " " + node->content;
    if (store->save_nodes_bulk(records.nodes) != static_cast<std::int64_t>(kPiece)) return 1;
    store->checkpoint_truncate();
  }
  store->close();
  return 0;
}

// A connection's thread: it serves one forget, then stays (the connection
// is still open) until the end.
class Connection {
 public:
  Connection(OrvelEngine& engine, std::string id)
      : released_(release_.get_future().share()),
        thread_([this, &engine, id = std::move(id)] {
          answered_.set_value(engine.forget(id));
          released_.wait();
        }) {}
  ~Connection() {
    release_.set_value();
    thread_.join();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Json answer() { return answered_.get_future().get(); }

 private:
  std::promise<Json> answered_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::thread thread_;
};

Figures measure(const std::string& path, const orvel::security::crypto::SecureBuffer* key) {
  Figures f;
  f.store_mb = file_bytes(path) / 1e6;
  orvel::server::StorageBoot boot;
  boot.backend = open_store(path, key);
  boot.encrypted = key != nullptr;
  OrvelEngine engine(path, "mock", boot);
  engine.initialize();
  const std::vector<std::string> ids = engine.graph()->node_ids();
  if (ids.size() < kConnections + 1) {
    f.failed = true;
    return f;
  }
  f.rss_start_mb = orvel::bench::rss_mb();
  std::vector<std::unique_ptr<Connection>> open;
  open.push_back(std::make_unique<Connection>(engine, ids[0]));
  f.failed |= open.back()->answer().contains("error");
  f.rss_baseline_mb = orvel::bench::rss_mb();
  const auto started = Clock::now();
  for (int k = 1; k <= kConnections; ++k) {
    open.push_back(std::make_unique<Connection>(engine, ids[static_cast<std::size_t>(k)]));
    f.failed |= open.back()->answer().contains("error");
  }
  f.forget_s = std::chrono::duration<double>(Clock::now() - started).count() / kConnections;
  f.rss_after_mb = orvel::bench::rss_mb();
  open.clear();
  engine.close();
  return f;
}

// `measure` in a child process, its figures handed back through a pipe.
Figures measure_in_child(const std::string& path, const orvel::security::crypto::SecureBuffer* key) {
  Figures f;
  int fds[2];
  if (::pipe(fds) != 0) {
    f.failed = true;
    return f;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Figures mine = measure(path, key);
    const bool sent = ::write(fds[1], &mine, sizeof mine) == static_cast<ssize_t>(sizeof mine);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  const bool got = pid > 0 && ::read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  ::close(fds[0]);
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) f.failed = true;
  return f;
}

void BM_ForgetsFromManyConnections(benchmark::State& state) {
  orvel::base::set_log_level(spdlog::level::err);
  const bool encrypted = state.range(0) == 1;
  const auto key = orvel::security::crypto::generate_symmetric_key();
  Figures f;
  for (auto _ : state) {
    state.PauseTiming();
    orvel::bench::ScratchDir dir("orvel-bench-forget-");
    const std::string path = (dir.path() / "db" / "orvel_memory.db").string();
    const int filled = orvel::testing::status_of_child([&] { return fill(path, encrypted ? &key : nullptr); });
    state.ResumeTiming();
    f = filled == 0 ? measure_in_child(path, encrypted ? &key : nullptr) : Figures{0, 0, 0, 0, 0, true};
  }
  if (f.failed) state.SkipWithError("a store write or a forget failed");
  state.SetLabel(encrypted ? "encrypted" : "plaintext");
  state.counters["store_mb"] = f.store_mb;
  state.counters["rss_start_mb"] = f.rss_start_mb;
  state.counters["rss_baseline_mb"] = f.rss_baseline_mb;
  state.counters["rss_after_mb"] = f.rss_after_mb;
  state.counters["rss_ratio"] = f.rss_baseline_mb > 0 ? f.rss_after_mb / f.rss_baseline_mb : 0;
  state.counters["forget_s"] = f.forget_s;
}
BENCHMARK(BM_ForgetsFromManyConnections)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return orvel::bench::run_engine_benchmarks(argc, argv); }
