// The RPC server's lifecycle: discovery file, stop and join, the connection
// cap and time-outs, and requests in flight at stop.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "server/rpc_fixture.hpp"
#include "support/wait_until.hpp"

namespace orvel::server::testing {
namespace {

using base::Json;

bool is_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Tests of stops racing other threads run under the thread checker too.
using RpcConcurrency = RpcTest;

// Whether a connect to the port is refused. A connect to a closed port from the
// ephemeral range can now and then pick that same port as its own and join
// itself, so one refusal in three tries counts.
bool port_refuses(int port) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      platform::TcpStream::connect("127.0.0.1", port, std::chrono::steady_clock::now() + 2s);
    } catch (const platform::SocketError&) {
      return true;
    }
  }
  return false;
}

TEST_F(RpcTest, DiscoveryRecordNamesThisServer) {
  ASSERT_NE(server_->port(), 0);
  const std::string text = platform::read_file(server_->discovery_path());
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  const Json record = base::loads(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "host", "port", "pid", "auth_token", "tls_enabled",
                                            "cert_path", "engine"}));
  EXPECT_EQ(record["version"], 2);
  EXPECT_EQ(record["host"], "127.0.0.1");
  EXPECT_EQ(record["port"], server_->port());
  EXPECT_EQ(record["pid"], platform::current_pid());
  EXPECT_EQ(record["auth_token"], server_->auth_token());
  EXPECT_EQ(record["tls_enabled"], false);
  EXPECT_TRUE(record["cert_path"].is_null());
  EXPECT_EQ(record["engine"], "orvel");
  EXPECT_EQ(server_->auth_token().size(), 64u);
  EXPECT_TRUE(is_lower_hex(server_->auth_token()));
  struct stat st {};
  ASSERT_EQ(::stat(server_->discovery_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the record in the runtime folder: no temporary left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path() / "runtime")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(RpcTest, WithoutAuthTheRecordHoldsNoToken) {
  stop_server();
  start_server(false);
  const Json record = base::loads(platform::read_file(server_->discovery_path()));
  EXPECT_TRUE(record["auth_token"].is_null());
}

TEST_F(RpcTest, EveryServerHasItsOwnToken) {
  OrvelRpcServer other(*engine_, "127.0.0.1", 0, (dir_.path() / "other").string());
  EXPECT_EQ(other.port(), 0);
  EXPECT_NE(other.auth_token(), server_->auth_token());
  EXPECT_EQ(other.discovery_path(), dir_.path() / "other" / ".orvel_daemon.json");
}

TEST_F(RpcConcurrency, RepeatedAndConcurrentStopsEndCleanly) {
  const auto path = server_->discovery_path();
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 8; ++i) stoppers.emplace_back([this] { server_->stop(); });
  for (auto& t : stoppers) t.join();
  server_->stop();
  server_->join();
  server_->join();
  EXPECT_TRUE(server_->stopped());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(port_refuses(server_->port()));
}

TEST_F(RpcTest, StopLeavesAnotherServersDiscoveryFile) {
  Json record = base::loads(platform::read_file(server_->discovery_path()));
  record["pid"] = platform::current_pid() + 100000;
  platform::write_file_atomic(server_->discovery_path(), base::dumps(record));
  server_->stop();
  EXPECT_TRUE(std::filesystem::exists(server_->discovery_path()));
  // A server that never started names no file at all.
  OrvelRpcServer unstarted(*engine_, "127.0.0.1", 0, (dir_.path() / "runtime").string());
  unstarted.stop();
  EXPECT_TRUE(unstarted.stopped());
  EXPECT_TRUE(std::filesystem::exists(server_->discovery_path()));
  EXPECT_THROW(unstarted.start(), base::Error);
}

TEST_F(RpcTest, FailedBindLeavesNoFileAndReachesTheCaller) {
  const auto runtime = dir_.path() / "second";
  OrvelRpcServer second(*engine_, "127.0.0.1", server_->port(), runtime.string());
  EXPECT_THROW(second.start(), platform::SocketError);
  EXPECT_FALSE(std::filesystem::exists(runtime / ".orvel_daemon.json"));
}

TEST_F(RpcConcurrency, ShutdownAnswersThenStops) {
  auto c = client();
  const auto started = std::chrono::steady_clock::now();
  const Json answer = c.call(request("shutdown"));
  EXPECT_EQ(answer["result"], Json::parse(R"({"stopping": true, "pid": )" + std::to_string(platform::current_pid()) +
                                          R"(, "engine": "orvel"})"));
  EXPECT_TRUE(server_->wait_stopped(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  EXPECT_FALSE(std::filesystem::exists(server_->discovery_path()));
  EXPECT_TRUE(port_refuses(server_->port()));
  // The idle connection is shut by the stop.
  EXPECT_TRUE(c.closed_without_answer());
}

// Connection 65 gets the one busy line and is closed, so a client can tell a
// busy daemon from an absent one; a slot that frees up is taken again.
TEST_F(RpcTest, ConnectionsBeyondTheCapGetTheBusyLineAndClose) {
  stop_server();
  RpcServerOptions options;
  options.first_line_timeout = 120s;
  ASSERT_EQ(options.max_connections, 64u);
  start_server(true, options);
  std::vector<std::unique_ptr<LineClient>> held;
  for (int i = 0; i < 64; ++i) held.push_back(std::make_unique<LineClient>(client()));
  EXPECT_EQ(held.front()->call(request("ping"))["result"]["alive"], true);
  for (int i = 0; i < 3000 && server_->connection_count() < 64; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->connection_count(), 64u);

  auto over = client();
  over.send(base::dumps(request("ping")) + "\n");
  EXPECT_EQ(over.line(), std::optional<std::string>(std::string(BUSY_ANSWER)));
  EXPECT_EQ(std::string(BUSY_ANSWER), R"({"id": null, "error": {"code": -1, "message": "server busy"}})");
  EXPECT_TRUE(over.closed_without_answer());
  // One that says nothing gets the same line.
  auto silent = client();
  EXPECT_EQ(silent.line(), std::optional<std::string>(std::string(BUSY_ANSWER)));
  EXPECT_TRUE(silent.closed_without_answer());

  held.front().reset();
  for (int i = 0; i < 3000 && server_->connection_count() > 63; ++i) std::this_thread::sleep_for(10ms);
  auto next = client();
  EXPECT_EQ(next.call(request("ping"))["result"]["alive"], true);
}

// 64 connections without the token, each with a large line of nested values:
// every line is parsed under the server-wide budget, never more of them at
// once than its slots, and each is refused; short lines never touch the budget,
// and a large line with the token is served.
TEST_F(RpcConcurrency, LargeLinesBeforeTheTokenCheckShareASmallBudget) {
  stop_server();
  RpcServerOptions options;
  options.large_line_bytes = 4096;
  options.large_line_slots = 2;
  options.first_line_timeout = 120s;
  start_server(true, options);
  std::string nested = "[";
  for (int i = 0; i < 8000; ++i) nested += i == 0 ? "[{}]" : ",[{}]";
  nested += "]";
  const auto line = [&nested](const std::string& token) {
    return R"({"id": 5, "method": "ping", "params": )" + nested + R"(, "auth_token": ")" + token + "\"}\n";
  };
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<LineClient>(client()));
    clients.back()->send(line("not the token"));
  }
  for (auto& c : clients) {
    const Json answer = c->answer(60s);
    EXPECT_EQ(answer["id"], 5);
    EXPECT_EQ(answer["error"]["code"], -4);
  }
  const LineBudgetStats stats = server_->large_line_stats();
  EXPECT_EQ(stats.slots, 2u);
  EXPECT_EQ(stats.admitted, 64u);
  EXPECT_LE(stats.peak, 2u);
  EXPECT_EQ(stats.in_use, 0u);
  EXPECT_EQ(stats.waiting, 0u);

  clients.clear();
  for (int i = 0; i < 3000 && server_->connection_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  auto c = client();
  EXPECT_EQ(c.call(request("ping"))["result"]["alive"], true);
  EXPECT_EQ(server_->large_line_stats().admitted, 64u);
  c.send(line(server_->auth_token()));
  EXPECT_EQ(c.answer()["result"]["alive"], true);
  EXPECT_EQ(server_->large_line_stats().admitted, 65u);
  EXPECT_EQ(server_->large_line_stats().in_use, 0u);
}

TEST_F(RpcTest, SilentConnectionsTimeOut) {
  stop_server();
  RpcServerOptions options;
  options.first_line_timeout = 200ms;
  options.idle_timeout = 400ms;
  start_server(true, options);
  auto silent = client();
  EXPECT_TRUE(silent.closed_without_answer(5s));
  // After its first request a connection may idle for the longer limit.
  auto talker = client();
  EXPECT_EQ(talker.call(request("ping"))["result"]["alive"], true);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(talker.call(request("ping"))["result"]["alive"], true);
  EXPECT_TRUE(talker.closed_without_answer(5s));
}

// The answer to a line refused before its method runs can echo the line's
// id and so outgrow it: a client that sends such a line and never reads
// holds its connection for the refusal's short send limit only, not the
// idle limit, and the server goes on serving others.
TEST_F(RpcTest, ARefusalNobodyReadsIsDroppedAfterItsShortLimit) {
  stop_server();
  RpcServerOptions options;
  options.idle_timeout = 1h;
  options.first_line_timeout = 1h;
  options.refusal_send_timeout = 100ms;
  options.max_request_size = 64u << 20;
  start_server(true, options);
  // Far more than the socket buffers of both ends hold, so the send blocks.
  const std::string id(24u << 20, 'x');
  auto reader_less = client();
  reader_less.send(R"({"id": ")" + id + R"(", "method": "ping", "auth_token": "not the token"})" + "\n");
  bool dropped = false;
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       !dropped && std::chrono::steady_clock::now() < until;) {
    dropped = server_->connection_count() == 0;
    if (!dropped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(dropped) << "the refused connection is still held";
  EXPECT_EQ(client().call(request("ping"))["result"]["alive"], true);
}

// A retriever that holds each recall until released, or for a minute at most
// so that a test that fails before releasing it still ends.
class GateRetriever : public RecallRetriever {
 public:
  std::vector<RecallRow> retrieve(const std::string&, core::MemoryGraph&, const RetrievalContext&) override {
    entered = true;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!released.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return {};
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
};

TEST_F(RpcConcurrency, InFlightRequestsAreAnsweredBeforeStopReturns) {
  remember_id("The spare key hangs by the door.");
  auto gate = std::make_shared<GateRetriever>();
  engine_->set_retriever(gate);
  auto busy = client();
  auto idle = client();
  EXPECT_EQ(idle.call(request("ping"))["result"]["alive"], true);
  Json params = Json::object();
  params["query"] = "anything";
  busy.send(base::dumps(request("sdk_recall", params, "in-flight")) + "\n");
  ASSERT_TRUE(orvel::testing::wait_until([&] { return gate->entered.load(); }));

  server_->stop();
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    server_->join();
    joined = true;
  });
  EXPECT_TRUE(idle.closed_without_answer());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(joined.load()) << "join returned while a request was being served";
  gate->released = true;
  const Json answer = busy.answer();
  EXPECT_EQ(answer["id"], "in-flight");
  EXPECT_TRUE(answer.contains("result")) << answer.dump();
  joiner.join();
  EXPECT_TRUE(joined.load());
  EXPECT_EQ(server_->connection_count(), 0u);
  EXPECT_TRUE(busy.closed_without_answer());
}

// Many clients at once on one engine: every write lands once and every
// answer belongs to its own request.
TEST_F(RpcConcurrency, ManyClientsShareTheEngine) {
  constexpr int kClients = 6;
  constexpr int kWrites = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t)
    threads.emplace_back([&, t] {
      auto c = client();
      for (int i = 0; i < kWrites; ++i) {
        Json params = Json::object();
        params["content"] = "Client " + std::to_string(t) + " wrote memory number " + std::to_string(i) + ".";
        const Json stored = c.call(request("sdk_remember", params, t * 100 + i));
        if (stored["id"] != t * 100 + i || !stored["result"].contains("node_id")) ++failures;
        Json query = Json::object();
        query["query"] = "memory number";
        const Json found = c.call(request("sdk_recall", query, -i));
        if (found["id"] != -i || found["result"].contains("error")) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(graph().node_count(), static_cast<std::size_t>(kClients * kWrites));
}

}  // namespace
}  // namespace orvel::server::testing
