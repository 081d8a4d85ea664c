// The daemon's entry run in this process with a scripted backup schedule:
// a schedule that fails to start is logged, the daemon serves, and the stop
// order still stops it.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/socket.hpp"
#include "orvel/server/daemon.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace orvel::server::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using base::Json;

// The counters sit outside the schedule because the factory gives ownership of it away; the test
// reads them after the daemon's thread has been joined. They are atomic since the daemon may touch
// them from other threads.
struct ScheduleLog {
  std::atomic<int> made{0};
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
};

class ScriptedSchedule : public BackupSchedule {
 public:
  // Keeps a reference, so the log must outlive the schedule.
  ScriptedSchedule(ScheduleLog& log, bool fail_start) : log_(log), fail_start_(fail_start) {}
  void start() override {
    // Counted before the throw, so a start that fails still shows as started == 1.
    ++log_.started;
    if (fail_start_) throw base::Error("the backup folder is not writable");
  }
  void stop(double) override { ++log_.stopped; }

 private:
  ScheduleLog& log_;
  bool fail_start_;
};

class DaemonScheduleTest : public ::testing::Test {
 protected:
  // The daemon runs in this process and sees this environment, so the variables are set before a
  // test body can launch it.
  void SetUp() override {
    env_.set("ORVEL_ALLOW_PLAINTEXT", "1");
    env_.set("HF_HUB_OFFLINE", "1");
    env_.set("HUGGINGFACE_HUB_CACHE", (dir_.path() / "hub").string());
  }

  // Runs the daemon on a thread, stops it with a shutdown request once it
  // serves, and returns its exit status.
  int serve_and_shut_down(const ScheduleFactory& factory) {
    const auto data_dir = dir_.path() / "data";
    // Stays -1 until daemon_main returns, which tells "never returned" from a real exit status.
    std::atomic<int> status{-1};
    std::atomic<bool> ended{false};
    std::thread daemon([&] {
      status = daemon_main({"--data-dir", data_dir.string(), "--embedding-provider", "mock", "--log-level",
                            "WARNING"},
                           factory);
      // Set after status, so whoever sees ended as true also sees the final status.
      ended = true;
    });
    // The file's appearance is the sign that the daemon serves; it also carries the port and token
    // needed to reach it.
    const auto discovery = data_dir / "runtime" / ".orvel_daemon.json";
    const auto deadline = Clock::now() + 60s;
    // Checking ended lets a daemon that quits during startup end the wait at once instead of after
    // 60 s.
    while (!std::filesystem::exists(discovery) && !ended && Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    if (!std::filesystem::exists(discovery)) {
      daemon.join();
      ADD_FAILURE() << "the daemon did not serve; it ended with status " << status.load();
      return status;
    }
    const Json record = base::loads(platform::read_file(discovery));
    auto stream = platform::TcpStream::connect("127.0.0.1", record["port"], Clock::now() + 5s);
    Json request = Json::object();
    request["id"] = 1;
    request["method"] = "shutdown";
    request["auth_token"] = record["auth_token"];
    // The newline ends the request. No reply is read: the join below is what waits for the
    // shutdown to finish.
    stream.send_all(base::dumps(request) + "\n", Clock::now() + 5s);
    daemon.join();
    EXPECT_FALSE(std::filesystem::exists(discovery));
    return status;
  }

  // Declared first, so it is destroyed last, after the members that follow.
  orvel::testing::TempDir dir_;
  // An unencrypted store that no key source of the developer's shell turns into a first boot.
  orvel::testing::StoreSettingsHidden no_key_;
  orvel::testing::EnvScope env_;
};

TEST_F(DaemonScheduleTest, AScheduleThatFailsToStartIsLoggedAndStillStopped) {
  orvel::testing::LogCapture logs;
  ScheduleLog log;
  std::string seen_store;
  // Runs during daemon_main on the daemon's thread. The plain string seen_store needs no lock
  // because the test reads it only after the join.
  const auto factory = [&](const std::string& db_path, const std::string&) -> std::unique_ptr<BackupSchedule> {
    ++log.made;
    seen_store = db_path;
    return std::make_unique<ScriptedSchedule>(log, true);
  };
  EXPECT_EQ(serve_and_shut_down(factory), 0);
  EXPECT_EQ(log.made, 1);
  EXPECT_EQ(log.started, 1);
  EXPECT_EQ(log.stopped, 1);
  EXPECT_EQ(std::filesystem::path(seen_store), dir_.path() / "data" / "db" / "orvel_memory.db");
  // The tail of the expected line is the text thrown by ScriptedSchedule::start().
  EXPECT_EQ(logs.count(spdlog::level::err,
                       "[BACKUP] scheduled backups could NOT be started, so nothing will back this store up on its "
                       "own: the backup folder is not writable"),
            1u)
      << logs.text();
}

TEST_F(DaemonScheduleTest, SwitchedOffSchedulesAreNeitherStartedNorStopped) {
  ScheduleLog log;
  const auto factory = [&](const std::string&, const std::string&) -> std::unique_ptr<BackupSchedule> {
    ++log.made;
    // A null schedule stands for backups switched off: made still reaches 1, while started and
    // stopped stay 0.
    return nullptr;
  };
  EXPECT_EQ(serve_and_shut_down(factory), 0);
  EXPECT_EQ(log.made, 1);
  EXPECT_EQ(log.started, 0);
  EXPECT_EQ(log.stopped, 0);
}

}  // namespace
}  // namespace orvel::server::testing
