// The local RPC server against a raw TCP line echo in the same process, over
// the same socket layer (a thread per connection on both servers), on 1, 8
// and 64 authenticated connections with one request in flight each:
//  - ping: requests per second and p99; counter ping_vs_echo = ping rate /
//    echo rate on the same number of connections (goal >= 0.5);
//  - sdk_recall on 1,000 memories (mock provider): requests per second, p99
//    and recall_vs_echo.
// Every benchmark counts `errors`: answers missing, malformed, or carrying an
// error (goal 0 at 64 connections). Each server runs for ORVEL_BENCH_SECONDS
// (default 1) per benchmark, in four phases taken by turns with the other.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_main.hpp"
#include "orvel/base/env.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/log.hpp"
#include "orvel/platform/socket.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/rpc_server.hpp"
#include "memory_text.hpp"
#include "support/temp_dir.hpp"

namespace {

using orvel::base::Json;
using orvel::platform::RecvResult;
using orvel::platform::TcpListener;
using orvel::platform::TcpStream;
using orvel::bench::memory_text;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMemories = 1000;

std::chrono::milliseconds phase_length() {
  if (const char* v = std::getenv("ORVEL_BENCH_SECONDS")) return std::chrono::milliseconds(std::atol(v) * 1000);
  return 1000ms;
}

// Reads newline-terminated lines from a stream.
class LineReader {
 public:
  explicit LineReader(TcpStream& stream) : stream_(stream) {}
  // The next line without its newline (status `data`), or how the wait
  // for it ended.
  RecvResult::Status next(std::string& line, Clock::time_point deadline) {
    for (;;) {
      const auto newline = buffer_.find('\n', start_);
      if (newline != std::string::npos) {
        line.assign(buffer_, start_, newline - start_);
        start_ = newline + 1;
        if (start_ == buffer_.size()) {
          buffer_.clear();
          start_ = 0;
        }
        return RecvResult::Status::data;
      }
      char chunk[4096];
      const auto got = stream_.recv_some(chunk, sizeof(chunk), deadline);
      if (got.status != RecvResult::Status::data) return got.status;
      buffer_.append(chunk, got.size);
    }
  }

 private:
  TcpStream& stream_;
  std::string buffer_;
  std::size_t start_ = 0;
};

// A raw line echo: every line that arrives goes back as it is.
class EchoServer {
 public:
  EchoServer() : listener_(TcpListener::bind("127.0.0.1", 0, 128)) {
    accept_ = std::thread([this] {
      while (!wake_.notified()) {
        auto conn = listener_.accept(Clock::now() + 500ms, &wake_);
        if (!conn) continue;
        std::lock_guard held(mu_);
        auto stream = std::make_shared<TcpStream>(std::move(*conn));
        conns_.emplace_back([this, stream] { serve(*stream); });
      }
    });
  }
  ~EchoServer() {
    wake_.notify();
    listener_.close();
    accept_.join();
    std::lock_guard held(mu_);
    for (auto& t : conns_) t.join();
  }
  int port() const { return listener_.port(); }

 private:
  void serve(TcpStream& stream) {
    LineReader reader(stream);
    std::string line;
    for (;;) {
      // An idle client is waited for as long as the RPC server waits.
      const auto deadline = Clock::now() + 120s;
      auto got = RecvResult::Status::timed_out;
      while (got == RecvResult::Status::timed_out && Clock::now() < deadline) {
        if (wake_.notified()) return;
        got = reader.next(line, std::min(deadline, Clock::now() + 200ms));
      }
      if (got != RecvResult::Status::data) return;
      line.push_back('\n');
      try {
        stream.send_all(line, Clock::now() + 120s);
      } catch (const orvel::platform::SocketError&) {
        return;
      }
    }
  }

  TcpListener listener_;
  orvel::platform::WakeEvent wake_;
  std::thread accept_;
  std::mutex mu_;
  std::list<std::thread> conns_;
};

// One engine with 1,000 memories, its RPC server and the echo server, made
// once for every benchmark of the program.
struct Servers {
  Servers() {
    orvel::server::OrvelEngine& e = engine();
    Json items = Json::array();
    for (std::size_t i = 0; i < kMemories; ++i) items.push_back(memory_text(i));
    e.remember_batch(items);
    rpc = std::make_unique<orvel::server::OrvelRpcServer>(e, "127.0.0.1", 0, (dir.path() / "runtime").string());
    rpc->start();
  }
  ~Servers() {
    rpc->stop();
    rpc->join();
    engine_->close();
  }
  orvel::server::OrvelEngine& engine() {
    if (!engine_) {
      engine_ = std::make_unique<orvel::server::OrvelEngine>((dir.path() / "db" / "orvel_memory.db").string(), "mock");
      engine_->initialize();
    }
    return *engine_;
  }

  orvel::testing::TempDir dir;
  std::unique_ptr<orvel::server::OrvelEngine> engine_;
  std::unique_ptr<orvel::server::OrvelRpcServer> rpc;
  EchoServer echo;
};

Servers& servers() {
  static Servers s;
  return s;
}

// What the phases against one server brought, summed.
struct PhaseResult {
  long answered = 0;
  double seconds = 0;
  long errors = 0;
  std::vector<double> latencies_us;

  double rate() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
  double p99_us() {
    if (latencies_us.empty()) return 0;
    std::sort(latencies_us.begin(), latencies_us.end());
    return latencies_us[std::min(latencies_us.size() - 1, latencies_us.size() * 99 / 100)];
  }
};

using AnswerCheck = bool (*)(const std::string& answer);

bool echo_ok(const std::string&) { return true; }

bool rpc_ok(const std::string& answer) {
  try {
    const Json parsed = orvel::base::loads(answer);
    const auto result = parsed.find("result");
    return result != parsed.end() && !(result->is_object() && result->contains("error"));
  } catch (const std::exception&) {
    return false;
  }
}

// `connections` clients, each sending `line` and waiting for its answer, over
// and over for `length`; what they saw is added to `out`.
void run_phase(int port, int connections, const std::string& line, AnswerCheck check,
               std::chrono::milliseconds length, PhaseResult& out) {
  // The connections of an earlier phase have ended on the server too.
  for (int i = 0; i < 500 && servers().rpc->connection_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  std::vector<std::unique_ptr<TcpStream>> streams;
  for (int i = 0; i < connections; ++i)
    streams.push_back(std::make_unique<TcpStream>(TcpStream::connect("127.0.0.1", port, Clock::now() + 5s)));
  std::atomic<bool> go{false};
  std::atomic<long> answered{0};
  std::atomic<long> errors{0};
  std::mutex mu;
  std::vector<std::thread> clients;
  Clock::time_point started;
  for (int i = 0; i < connections; ++i)
    clients.emplace_back([&, i] {
      TcpStream& stream = *streams[static_cast<std::size_t>(i)];
      LineReader reader(stream);
      std::vector<double> mine;
      std::string answer;
      while (!go.load()) std::this_thread::yield();
      const auto end = started + length;
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        try {
          stream.send_all(line, t0 + 30s);
        } catch (const std::exception&) {
          ++errors;
          break;
        }
        if (reader.next(answer, t0 + 30s) != RecvResult::Status::data) {
          ++errors;
          break;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!check(answer)) ++errors;
        ++answered;
      }
      std::lock_guard held(mu);
      out.latencies_us.insert(out.latencies_us.end(), mine.begin(), mine.end());
    });
  started = Clock::now();
  go = true;
  for (auto& t : clients) t.join();
  out.seconds += std::chrono::duration<double>(Clock::now() - started).count();
  out.answered += answered.load();
  out.errors += errors.load();
}

std::string request_line(const std::string& method, const Json& params) {
  Json r = Json::object();
  r["id"] = 1;
  r["method"] = method;
  r["params"] = params;
  r["auth_token"] = servers().rpc->auth_token();
  return orvel::base::dumps(r) + "\n";
}

void report(benchmark::State& state, PhaseResult& rpc, PhaseResult& echo, const char* ratio_name) {
  state.counters["requests_per_s"] = rpc.rate();
  state.counters["p99_us"] = rpc.p99_us();
  state.counters["echo_requests_per_s"] = echo.rate();
  state.counters["echo_p99_us"] = echo.p99_us();
  state.counters[ratio_name] = echo.rate() > 0 ? rpc.rate() / echo.rate() : 0;
  state.counters["errors"] = static_cast<double>(rpc.errors + echo.errors);
}

// The echo and the RPC server, each on state.range(0) connections sending
// `line`, in short phases taken by turns so that both meet the same machine
// load.
void compare_with_echo(benchmark::State& state, const std::string& line, const char* ratio_name) {
  constexpr int kRounds = 4;
  const int connections = static_cast<int>(state.range(0));
  const auto length = phase_length() / kRounds;
  PhaseResult rpc, echo;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      run_phase(servers().echo.port(), connections, line, echo_ok, length, echo);
      run_phase(servers().rpc->port(), connections, line, rpc_ok, length, rpc);
    }
  }
  report(state, rpc, echo, ratio_name);
}

void BM_Ping(benchmark::State& state) {
  compare_with_echo(state, request_line("ping", Json::object()), "ping_vs_echo");
}
BENCHMARK(BM_Ping)->Arg(1)->Arg(8)->Arg(64)->ArgName("connections")->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

void BM_Recall(benchmark::State& state) {
  Json params = Json::object();
  params["query"] = "meeting about the garden budget";
  params["limit"] = 5;
  compare_with_echo(state, request_line("sdk_recall", params), "recall_vs_echo");
}
BENCHMARK(BM_Recall)->Arg(1)->Arg(8)->Arg(64)->ArgName("connections")->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  orvel::base::set_log_level(spdlog::level::err);
  return orvel::bench::run_engine_benchmarks(argc, argv);
}
