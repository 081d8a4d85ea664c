// `orvel change-passphrase` and `orvel rotate-key` from the command line:
// routed to the commands with the command line's own daemon check and store.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/fake_daemon.hpp"
#include "orvel/cli/cli.hpp"
#include "orvel/cli/cli_maintenance.hpp"
#include "support/temp_dir.hpp"

namespace orvel::testing {
namespace {

class MaintenanceRouting : public ::testing::Test {
 protected:
  void SetUp() override { cli::add_maintenance_handlers(handlers); }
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
  EXPECT_EQ(daemon.requests().size(), 2u);
  EXPECT_NE(daemon.requests().front().find("\"ping\""), std::string::npos);
}

TEST_F(MaintenanceRouting, LeftoverDiscoveryRecordReachesTheDataDirectorysStore) {
  std::string record;
  {
    cli::testing::FakeDaemon gone([](const std::string&) { return std::nullopt; });
    record = gone.record().dump();
  }
  cli::testing::write_discovery(cli::resolve_paths(dir.path().string()), record);
  const auto store = cli::resolve_paths(dir.path().string()).db_path.string();
  for (const char* command : {"rotate-key", "change-passphrase"}) {
    const auto [code, err] = run(command);
    EXPECT_EQ(code, 1) << command;
    EXPECT_EQ(err, "[error] no memory store at " + store + ".\n") << command;
  }
}

}  // namespace
}  // namespace orvel::testing
