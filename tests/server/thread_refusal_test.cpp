// The daemon's engine and server when the system refuses a thread: a work
// whose own thread cannot start is that work's refusal, logged with the cause
// and the limit (or, for a verb's helpers, done on the verb's thread), and the
// server serves on; a later call tries the work again. A server whose accept
// thread cannot start does not listen, and the daemon ends before it does.
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/platform/threads.hpp"
#include "orvel/server/daemon.hpp"
#include "orvel/server/rpc_server.hpp"
#include "orvel/storage/store_lock.hpp"
#include "server/engine_fixture.hpp"
#include "server/line_client.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"
#include "support/refused_thread_starts.hpp"
#include "support/wait_until.hpp"

namespace orvel::server::testing {
namespace {

using orvel::testing::LogCapture;
using orvel::testing::RefusedThreadStarts;
namespace fs = std::filesystem;

// A process limit set for the scope where none is, so that a refusal has one
// to name; the text a refusal then gives.
class NamedProcessLimit {
 public:
  NamedProcessLimit() {
    ::getrlimit(RLIMIT_NPROC, &before_);
    rlimit set = before_;
    if (set.rlim_cur == RLIM_INFINITY) set.rlim_cur = set.rlim_max == RLIM_INFINITY ? 1000000 : set.rlim_max;
    ::setrlimit(RLIMIT_NPROC, &set);
    refusal_ = "(the thread could not be started: Resource temporarily unavailable; this user's process limit "
               "(RLIMIT_NPROC) is " +
               std::to_string(set.rlim_cur);
  }
  ~NamedProcessLimit() { ::setrlimit(RLIMIT_NPROC, &before_); }
  NamedProcessLimit(const NamedProcessLimit&) = delete;
  NamedProcessLimit& operator=(const NamedProcessLimit&) = delete;
  const std::string& refusal() const { return refusal_; }

 private:
  rlimit before_{};
  std::string refusal_;
};

class ThreadRefusedTest;

struct RefusedWork {
  const char* name;
  // Before any start is refused (the server not started yet).
  std::function<void(ThreadRefusedTest&)> prepare;
  // With every start refused: the work, which must not throw.
  std::function<void(ThreadRefusedTest&)> refused;
  // What is logged: the work, then the refusal's text; none: no line.
  const char* logged;
  // With starts allowed again: what then holds (the work made on a new call).
  std::function<void(ThreadRefusedTest&)> after;
};

class ThreadRefusedTest : public EngineTest, public ::testing::WithParamInterface<RefusedWork> {
 public:
  using EngineTest::engine_;
  using EngineTest::reopen;
  using EngineTest::sqlite;

  void start_server() {
    server_ = std::make_unique<OrvelRpcServer>(*engine_, "127.0.0.1", 0, (dir_.path() / "runtime").string(), true);
    server_->start();
  }
  void TearDown() override {
    client_.reset();
    if (server_) {
      server_->stop();
      server_->join();
    }
    EngineTest::TearDown();
  }
  Json request(const std::string& method) const {
    Json r = Json::object();
    r["id"] = 1;
    r["method"] = method;
    r["params"] = Json::object();
    r["auth_token"] = server_->auth_token();
    return r;
  }
  // Whether a new connection is served.
  bool serves() {
    LineClient client(server_->port());
    const Json answer = client.call(request("ping"));
    return answer.contains("result") && answer["result"].value("alive", false);
  }

  // Memories in the store without a stored vector, as an import leaves them.
  void store_without_vectors(int count) {
    Json items = Json::array();
    for (int i = 0; i < count; ++i) items.push_back("A memory about the harbour, number " + std::to_string(i));
    ASSERT_EQ(engine_->remember_batch(items)["stored"], count);
    sqlite()->execute_raw("UPDATE nodes SET embedding = NULL");
    reopen();
  }

  LogCapture logs{spdlog::level::debug};
  NamedProcessLimit limit;
  std::unique_ptr<OrvelRpcServer> server_;
  std::optional<LineClient> client_;
};

const RefusedWork kWorks[] = {
    {"embedding_pass", [](ThreadRefusedTest& t) { t.store_without_vectors(12); },
     [](ThreadRefusedTest& t) { t.engine_->start_embedding_backfill(); },
     "OrvelEngine: the embedding of stored memories without a vector is not made now: its thread could not be "
     "started ",
     [](ThreadRefusedTest& t) {
       EXPECT_EQ(t.sqlite()->count_nodes_without_embedding(), 12);
       t.engine_->start_embedding_backfill();
       EXPECT_TRUE(orvel::testing::wait_until(
           [&] { return t.logs.count("embedded 12 stored memories that had no vector") == 1; }))
           << t.logs.text();
     }},
    {"owed_rebuild", [](ThreadRefusedTest& t) { t.sqlite()->owe_rebuild(); },
     [](ThreadRefusedTest& t) { t.engine_->start_owed_reclaim(); },
     "is not made now: its thread could not be started ", [](ThreadRefusedTest& t) {
       EXPECT_EQ(t.sqlite()->owed_rebuilds().size(), 1u) << "the rebuild stays owed";
       t.engine_->start_owed_reclaim();
       EXPECT_TRUE(orvel::testing::wait_until(
           [&] { return t.logs.count("is done: its free space is given back") == 1; }))
           << t.logs.text();
       EXPECT_TRUE(t.sqlite()->owed_rebuilds().empty());
     }},
    {"connection", [](ThreadRefusedTest&) {},
     [](ThreadRefusedTest& t) {
       LineClient client(t.server_->port());
       client.send(base::dumps(t.request("ping")) + "\n");
       EXPECT_TRUE(client.closed_without_answer());
     },
     "OrvelRpcServer: could not start a connection thread ", [](ThreadRefusedTest&) {}},
    {"shutdown_timer",
     [](ThreadRefusedTest& t) {
       t.start_server();
       t.client_.emplace(t.server_->port());
     },
     [](ThreadRefusedTest& t) {
       const Json answer = t.client_->call(t.request("shutdown"));
       ASSERT_TRUE(answer.contains("error")) << answer.dump();
       EXPECT_EQ(answer["error"]["code"], -1);
       EXPECT_NE(answer["error"]["message"].get<std::string>().find(
                     "the stop could not be timed: its thread could not be started " + t.limit.refusal()),
                 std::string::npos)
           << answer.dump();
       EXPECT_FALSE(t.server_->stopped());
     },
     nullptr,
     [](ThreadRefusedTest& t) {
       // The same connection's next shutdown stops the server.
       EXPECT_TRUE(t.client_->call(t.request("shutdown"))["result"]["stopping"].get<bool>());
       EXPECT_TRUE(t.server_->wait_stopped(std::chrono::seconds(60)));
     }},
    {"batch_helpers", [](ThreadRefusedTest&) {},
     [](ThreadRefusedTest& t) {
       // Three blocks: one embedded ahead and written beside the next, in turn.
       Json items = Json::array();
       for (int i = 0; i < 300; ++i) items.push_back("A batch memory about the lighthouse, number " + std::to_string(i));
       const Json answer = t.engine_->remember_batch(items);
       EXPECT_EQ(answer["stored"], 300) << answer.dump();
       EXPECT_EQ(t.logs.count("no block is embedded ahead: its thread could not be started " + t.limit.refusal()), 2u)
           << t.logs.text();
     },
     "orvel remember_batch: the blocks are written as they come: the writer's thread could not be started ",
     [](ThreadRefusedTest& t) { EXPECT_EQ(t.sqlite()->count_nodes_without_embedding(), 0); }},
};

TEST_P(ThreadRefusedTest, TheWorkIsRefusedAndTheServerServesOn) {
  const RefusedWork& work = GetParam();
  work.prepare(*this);
  if (!server_) start_server();
  ASSERT_TRUE(serves());
  logs.clear();
  {
    RefusedThreadStarts refused(0);
    work.refused(*this);
  }
  if (work.logged != nullptr) {
    EXPECT_EQ(logs.count(std::string(work.logged) + limit.refusal()), 1u) << logs.text();
  }
  if (!server_->stopped()) {
    EXPECT_TRUE(serves());
  }
  work.after(*this);
}

INSTANTIATE_TEST_SUITE_P(Works, ThreadRefusedTest, ::testing::ValuesIn(kWorks),
                         [](const ::testing::TestParamInfo<RefusedWork>& info) { return info.param.name; });

// A server whose accept thread cannot start neither listens nor says it
// does; one made afterwards listens.
TEST_F(EngineTest, AServerWithoutItsAcceptThreadDoesNotListen) {
  NamedProcessLimit limit;
  const fs::path runtime = dir_.path() / "runtime";
  {
    OrvelRpcServer server(*engine_, "127.0.0.1", 0, runtime.string(), true);
    {
      RefusedThreadStarts refused(0);
      try {
        server.start();
        ADD_FAILURE() << "the server started";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("OrvelRpcServer: the thread that accepts connections could not be "
                                             "started " +
                                             limit.refusal()),
                  std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("so the server does not listen"), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(server.port(), 0);
    EXPECT_FALSE(fs::exists(server.discovery_path()));
  }
  OrvelRpcServer again(*engine_, "127.0.0.1", 0, runtime.string(), true);
  again.start();
  LineClient client(again.port());
  Json ping = Json::object();
  ping["id"] = 1;
  ping["method"] = "ping";
  ping["auth_token"] = again.auth_token();
  EXPECT_EQ(client.call(ping)["result"]["alive"], true);
  again.stop();
  again.join();
}

// The daemon ends before it listens: no discovery file, no listening line,
// its store let go, and a text naming the limit.
TEST(DaemonThreadRefused, WithoutItsAcceptThreadTheDaemonEndsBeforeItListens) {
  orvel::testing::TempDir dir;
  orvel::testing::StoreSettingsHidden no_key;
  orvel::testing::EnvScope env;
  env.set("ORVEL_ALLOW_PLAINTEXT", "1");
  env.set("HF_HUB_OFFLINE", "1");
  env.set("HUGGINGFACE_HUB_CACHE", (dir.path() / "hub").string());
  NamedProcessLimit limit;
  const fs::path data = dir.path() / "data";
  int status = -1;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    RefusedThreadStarts refused(0);
    status = daemon_main({"--data-dir", data.string(), "--embedding-provider", "mock", "--log-level", "WARNING"});
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1) << err;
  EXPECT_NE(err.find("[orvel.server] FATAL: OrvelRpcServer: the thread that accepts connections could not be "
                     "started " +
                     limit.refusal()),
            std::string::npos)
      << err;
  EXPECT_EQ(out.find("listening on"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(data / "runtime" / ".orvel_daemon.json"));
  EXPECT_FALSE(storage::StoreLock::holder(data / "db" / "orvel_memory.db"));
}

}  // namespace
}  // namespace orvel::server::testing
