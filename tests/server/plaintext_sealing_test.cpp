// A plaintext store that a start with a passphrase seals holds none of its
// memories' text in clear in its files (the store, its -wal and -shm): while
// the daemon, or a host's engine, serves it, after a kill -9, and once the
// next start serves; also when a kill came between the sealing's commit and
// its clearing.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/core/memory_node.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/setup.hpp"
#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "server/terminal_daemon.hpp"
#include "support/env_scope.hpp"
#include "support/in_child.hpp"
#include "support/temp_dir.hpp"

namespace orvel::server::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSealingPassphrase = "correct horse battery";
constexpr const char* kMemoryWord = "Halvardkeeper";
constexpr int kPlainMemories = 300;

class PlaintextSealingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ORVEL_STORAGE_KEY_SOURCE", "ORVEL_STORAGE_KEY_COMMAND", "ORVEL_RECOVERY_KEY",
                             "TAVO_RECOVERY_KEY", "ORVEL_ALLOW_PLAINTEXT", "ORVEL_DISABLE_EXTENSION", "ORVEL_RERANK"})
      env_.unset(name);
    env_.set("ORVEL_STORAGE_PASSWORD", kSealingPassphrase);
    env_.set("HF_HUB_OFFLINE", "1");
    env_.set("HUGGINGFACE_HUB_CACHE", (dir_.path() / "hub").string());
    make_plaintext_store();
  }

  fs::path data_dir() const { return dir_.path() / "data"; }
  fs::path store() const { return data_dir() / "db" / "orvel_memory.db"; }
  fs::path log() const { return dir_.path() / "daemon.log"; }

  // kPlainMemories memories in a plaintext store, every third one long enough to
  // spill into overflow pages, closed in order.
  void make_plaintext_store() const {
    auto plain = storage::SQLiteBackend::open(store());
    std::vector<storage::NodePtr> nodes;
    for (int i = 0; i < kPlainMemories; ++i) {
      std::string text =
          std::string(kMemoryWord) + " " + std::to_string(i) + " keeps the lighthouse log in the red tin";
      if (i % 3 == 0) text += " " + std::string(3000, '~') + " " + kMemoryWord;
      nodes.push_back(std::make_shared<core::MemoryNode>(text));
    }
    ASSERT_EQ(plain->save_nodes_bulk(nodes), kPlainMemories);
    plain->close();
    ASSERT_FALSE(files_in_clear().empty());
  }

  // The store's files that hold the memories' word.
  std::vector<std::string> files_in_clear() const {
    std::vector<std::string> out;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path file = store().string() + suffix;
      const auto bytes = platform::read_file_if_exists(file);
      if (bytes && bytes->find(kMemoryWord) != std::string::npos) out.push_back(file.filename().string());
    }
    return out;
  }

  // The opening a host makes: this machine's binding, the real key cost
  // (the daemon opens what it seals), a terminal taken as ready for the key.
  static StoreOpenOptions host_options() {
    StoreOpenOptions options;
    options.key_display_ready = [] { return true; };
    return options;
  }

  // A host's engine on the store as open_server_storage hands it over.
  std::unique_ptr<OrvelEngine> host_engine() const {
    auto engine = std::make_unique<OrvelEngine>(store().string(), "mock",
                                                open_server_storage(store().string(), host_options()));
    engine->initialize();
    return engine;
  }

  // In a child: the host's first encrypted open, stopped by SIGKILL between
  // the sealing's last commit and the clearing. The files are left as that
  // kill leaves them, the sealing done and its clear-text copies still there.
  void kill_between_sealing_and_clearing() const {
    const int status = orvel::testing::status_of_child([this] {
      storage::EncryptedSQLiteBackend::_set_sealed_hook([] { ::raise(SIGKILL); });
      open_server_storage(store().string(), host_options());
      return 0;
    });
    ASSERT_EQ(status, -SIGKILL);
    ASSERT_FALSE(files_in_clear().empty()) << "the kill came after the clearing";
  }

  platform::Environment daemon_environment() const {
    auto env = platform::without_storage_secrets(platform::current_environment());
    env.erase("ORVEL_ALLOW_PLAINTEXT");
    env["ORVEL_STORAGE_PASSWORD"] = kSealingPassphrase;
    env["HF_HUB_OFFLINE"] = "1";
    env["HUGGINGFACE_HUB_CACHE"] = (dir_.path() / "hub").string();
    env["ORVEL_BACKUP_DISABLED"] = "1";
    return env;
  }
  std::vector<std::string> daemon_args() const {
    return {"--data-dir", data_dir().string(), "--embedding-provider", "mock", "--log-level", "INFO"};
  }

#ifdef ORVEL_SERVER_PROGRAM
  // A daemon that unlocks the store (no terminal needed), checked once it
  // serves, then stopped.
  void expect_next_daemon_start_serves_nothing_in_clear() const {
    platform::SpawnOptions options;
    options.program = ORVEL_SERVER_PROGRAM;
    options.args = daemon_args();
    options.env = daemon_environment();
    options.input = platform::ChildInput::null_device;
    options.capture_stderr = true;
    auto daemon = platform::ChildProcess::spawn(options);
    const auto line = daemon.read_line(Clock::now() + 60s);
    ASSERT_TRUE(line) << daemon.communicate(Clock::now() + 5s).err;
    ASSERT_EQ(line->rfind("[orvel.server] listening on ", 0), 0u) << *line;
    EXPECT_EQ(files_in_clear(), std::vector<std::string>{}) << "while the next start serves";
    ASSERT_TRUE(daemon.terminate());
    const auto out = daemon.communicate(Clock::now() + 30s);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.err.find("[SEC-HEAL] Auto-encrypted"), std::string::npos) << out.err;
  }
#endif

  // Through the library: every memory is there, nothing in clear while the
  // engine serves, and the engine closed.
  void expect_next_host_start_serves_nothing_in_clear() const {
    auto engine = host_engine();
    EXPECT_EQ(files_in_clear(), std::vector<std::string>{}) << "while the next start serves";
    const auto nodes = engine->storage()->load_all_nodes();
    EXPECT_EQ(nodes.size(), static_cast<std::size_t>(kPlainMemories));
    for (const auto& node : nodes) EXPECT_EQ(node->content.rfind(kMemoryWord, 0), 0u) << node->content;
    engine->close();
  }

  orvel::testing::TempDir dir_;
  orvel::testing::EnvScope env_;
};

#ifdef ORVEL_SERVER_PROGRAM

// orvel-server started directly on a terminal, with a passphrase, seals the
// plaintext store at its first boot and clears what the rows left in clear
// before it listens: nothing while it serves, after a kill -9, or at the
// next start.
TEST_F(PlaintextSealingTest, TheDaemonSealsAPlaintextStoreAndLeavesNothingInClear) {
  {
    TerminalDaemon daemon(daemon_args(), daemon_environment(), log());
    ASSERT_TRUE(daemon.shows("[orvel.server] listening on ")) << daemon.output() << platform::read_file(log());
    EXPECT_NE(daemon.output().find("FIRST BOOT -- SAVE THIS OFFLINE RECOVERY KEY:"), std::string::npos)
        << daemon.output();
    const std::string logged = platform::read_file(log());
    EXPECT_NE(logged.find("[SEC-HEAL] Auto-encrypted 300 plaintext nodes on boot"), std::string::npos) << logged;
    EXPECT_NE(logged.find("INFO orvel.storage.encrypted_sqlite_backend: [SEC-HEAL] Cleared the clear-text copies of "
                          "300 sealed rows out of orvel_memory.db and its write-ahead log"),
              std::string::npos)
        << logged;
    EXPECT_EQ(files_in_clear(), std::vector<std::string>{}) << "while it serves";
    daemon.signal(SIGKILL);
    daemon.finish();
  }
  EXPECT_EQ(files_in_clear(), std::vector<std::string>{}) << "after the kill";
  expect_next_daemon_start_serves_nothing_in_clear();
}

// A kill between the sealing's commit and its clearing, then the daemon's
// start: what the kill left in clear is gone once it serves.
TEST_F(PlaintextSealingTest, AKillBeforeTheClearingLeavesNothingInClearOnceTheDaemonServes) {
  kill_between_sealing_and_clearing();
  expect_next_daemon_start_serves_nothing_in_clear();
}

#endif  // ORVEL_SERVER_PROGRAM

// The same through the library: open_server_storage, then the engine, in a
// child that is killed while it serves.
TEST_F(PlaintextSealingTest, AHostsEngineSealsAPlaintextStoreAndLeavesNothingInClear) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto engine = host_engine();
    const char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    for (;;) ::pause();  // serving until the kill
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char byte = 0;
  const bool serving = ::poll(&p, 1, 120'000) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (serving) {
    EXPECT_EQ(files_in_clear(), std::vector<std::string>{}) << "while it serves";
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(serving) << "the host's engine did not start";
  EXPECT_EQ(files_in_clear(), std::vector<std::string>{}) << "after the kill";
  expect_next_host_start_serves_nothing_in_clear();
}

TEST_F(PlaintextSealingTest, AKillBeforeTheClearingLeavesNothingInClearOnceAHostsEngineServes) {
  kill_between_sealing_and_clearing();
  expect_next_host_start_serves_nothing_in_clear();
}

}  // namespace
}  // namespace orvel::server::testing
