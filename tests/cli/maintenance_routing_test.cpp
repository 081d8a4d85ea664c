// `orvel change-passphrase` and `orvel rotate-key` from the command line:
// routed to the commands with the command line's own daemon check and store.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cli/fake_daemon.hpp"
#include "orvel/cli/cli.hpp"
#include "orvel/cli/cli_maintenance.hpp"
#include "orvel/platform/signals.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace orvel::testing {
namespace {

// Runs the key maintenance commands in-process through `cli::main`, with handlers registered in
// `SetUp`, and compares exit code and standard error exactly. Each test first prepares the
// temporary data directory: a discovery record with a live or a departed daemon behind it, or a
// small store whose key command blocks. `run` then passes that directory to the command.
class MaintenanceRouting : public ::testing::Test {
 protected:
  void SetUp() override { cli::add_maintenance_handlers(handlers); }
  // The hooks are set through a free function, not held by the fixture, so they are reset here to
  // keep them from reaching later tests.
  void TearDown() override { maintenance::set_command_hooks({}); }

  // (exit code, standard error) of `orvel <command> --data-dir <dir>`.
  std::pair<int, std::string> run(const std::string& command) {
    ::testing::internal::CaptureStderr();
    const int code = cli::main({command, "--data-dir", dir.path().string()}, handlers);
    return {code, ::testing::internal::GetCapturedStderr()};
  }

  TempDir dir;
  cli::CommandHandlers handlers;
};

TEST_F(MaintenanceRouting, RefusedWhileTheDaemonAnswers) {
  cli::testing::FakeDaemon daemon([](const std::string&) { return cli::testing::ping_answer(4242); });
  cli::testing::write_discovery(cli::resolve_paths(dir.path().string()), daemon.record().dump());
  const std::pair<const char*, const char*> cases[] = {{"rotate-key", "rotate the data key"},
                                                       {"change-passphrase", "change your passphrase"}};
  for (const auto& [command, what] : cases) {
    const auto [code, err] = run(command);
    EXPECT_EQ(code, 2) << command;
    EXPECT_EQ(err, std::string("[error] Orvel is running. Stop it first, then ") + what + ":\n    orvel stop\n");
  }
  // One request per command: each is refused after a single ping.
  EXPECT_EQ(daemon.requests().size(), 2u);
  EXPECT_NE(daemon.requests().front().find("\"ping\""), std::string::npos);
}

TEST_F(MaintenanceRouting, LeftoverDiscoveryRecordReachesTheDataDirectorysStore) {
  std::string record;
  {
    // The record is copied out before this scope ends the daemon, so it outlives the process side
    // it describes and nothing answers for it.
    cli::testing::FakeDaemon gone([](const std::string&) { return std::nullopt; });
    record = gone.record().dump();
  }
  cli::testing::write_discovery(cli::resolve_paths(dir.path().string()), record);
  const auto store = cli::resolve_paths(dir.path().string()).db_path.string();
  for (const char* command : {"rotate-key", "change-passphrase"}) {
    const auto [code, err] = run(command);
    // Status 1 instead of 2 shows that the daemon check let the command through to the store
    // lookup.
    EXPECT_EQ(code, 1) << command;
    EXPECT_EQ(err, "[error] no memory store at " + store + ".\n") << command;
  }
}

// Ctrl+C while the key command runs ends either command with status 130 and
// the interruption's line, instead of a prompt or a missing-passphrase error.
TEST_F(MaintenanceRouting, AnInterruptedKeyCommandEndsWith130) {
  const auto paths = cli::resolve_paths(dir.path().string());
  std::filesystem::create_directories(paths.db_path.parent_path());
  {
    // The inner scope closes this connection before the commands open the same file.
    storage::sqlite::Connection store(paths.db_path.string());
    store.exec("CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT)");
    store.exec("INSERT INTO metadata VALUES ('wrapped_dek', 'c2VhbGVk')");
  }
  const auto ready = dir / "ready";
  EnvScope env;
  env.unset("ORVEL_STORAGE_PASSWORD");
  env.set("ORVEL_STORAGE_KEY_SOURCE", "command");
  // `ready` appears only once the key command is running, and `exec` makes the sleep replace the
  // shell instead of running as its child.
  env.set("ORVEL_STORAGE_KEY_COMMAND", "touch '" + ready.string() + "'; exec sleep 60");
  for (const char* command : {"rotate-key", "change-passphrase"}) {
    SCOPED_TRACE(command);
    // A `ready` left by the first command would trigger the second interrupt before its key
    // command had started.
    std::filesystem::remove(ready);
    // Set up before `run`, which blocks this thread until the command ends.
    auto ctrl_c = std::make_optional<InterruptOnceReady>(ready);
    const auto [code, err] = run(command);
    ctrl_c.reset();
    // 128 + SIGINT (2) = 130.
    EXPECT_EQ(code, 130);
    EXPECT_EQ(err, "orvel: interrupted\n");
  }
}

}  // namespace
}  // namespace orvel::testing
