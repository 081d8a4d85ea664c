// The foreground unlock of `orvel start`, and start, status and stop of the
// real daemon.
#include <gtest/gtest.h>

#include "cli/cli_fixture.hpp"
#include "orvel/base/env.hpp"
#include "orvel/platform/files.hpp"

namespace orvel::cli::testing {
namespace {

class PrepareSecretsTest : public ::testing::Test {
 protected:
  cli::Paths paths() const { return cli::resolve_paths((dir_.path() / "data").string()); }

  // Prepares with `typed` as the prompt's answer; the result, output and the
  // daemon environment after it.
  Captured prepare(platform::Environment& env, std::optional<std::string> typed = std::nullopt) {
    auto config = test_settings().service;
    config.store_open.prompt = [typed, this](bool first_boot) -> std::optional<SecureBuffer> {
      prompted_first_boot_.push_back(first_boot);
      if (!typed) return std::nullopt;
      return SecureBuffer(security::crypto::ByteView(*typed));
    };
    return capture([&] { return cli::_prepare_secrets(paths(), env, config); });
  }

  void use_key_command(const std::string& passphrase) {
    const auto script = dir_.write("key.sh", "#!/bin/sh\nprintf '%s' '" + passphrase + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    env_.env.set("ORVEL_STORAGE_KEY_SOURCE", "command");
    env_.env.set("ORVEL_STORAGE_KEY_COMMAND", script.string());
  }

  orvel::testing::TempDir dir_;
  SecretFreeEnv env_;
  std::vector<bool> prompted_first_boot_;
};

TEST_F(PrepareSecretsTest, FirstBootByKeyCommandThenReBindingByRecoveryKey) {
  use_key_command("correct horse battery");
  platform::Environment env;
  auto first = prepare(env);
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_TRUE(prompted_first_boot_.empty());
  EXPECT_NE(first.out.find("FIRST BOOT -- SAVE THIS OFFLINE RECOVERY KEY:"), std::string::npos) << first.out;
  EXPECT_FALSE(env.count("ORVEL_STORAGE_PASSWORD"));  // the daemon runs the key command itself
  EXPECT_TRUE(cli::_store_is_encrypted(paths().db_path));
  const auto banner = lines_of(first.out);
  std::string key;
  for (std::size_t i = 0; i + 1 < banner.size(); ++i)
    if (banner[i].empty() && banner[i + 1].rfind("    ", 0) == 0 && key.empty()) key = banner[i + 1].substr(4);
  ASSERT_FALSE(key.empty()) << first.out;

  // A second start with the passphrase at hand does nothing in the foreground.
  auto again = prepare(env);
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "");

  // The recovery key re-binds the store and never reaches the daemon.
  env_.env.set("ORVEL_RECOVERY_KEY", key);
  platform::Environment with_key{{"ORVEL_RECOVERY_KEY", "   "}, {"TAVO_RECOVERY_KEY", "ignored"}};
  EXPECT_EQ(prepare(with_key).code, 0);  // blanks: no recovery asked for
  platform::Environment rebind{{"TAVO_RECOVERY_KEY", key}};
  const auto rebound = prepare(rebind);
  ASSERT_EQ(rebound.code, 0) << rebound.err;
  EXPECT_NE(rebound.out.find("RECOVERY REBIND COMPLETE -- NEW RECOVERY KEY:"), std::string::npos) << rebound.out;
  EXPECT_FALSE(rebind.count("TAVO_RECOVERY_KEY"));
  EXPECT_FALSE(rebind.count("ORVEL_RECOVERY_KEY"));
}

TEST_F(PrepareSecretsTest, RefusalsEndWithThree) {
  // Seven characters typed at the first-boot prompt.
  platform::Environment env;
  const auto short_one = prepare(env, "seven77");
  EXPECT_EQ(short_one.code, 3);
  EXPECT_EQ(prompted_first_boot_, std::vector<bool>{true});
  EXPECT_EQ(short_one.err, "Password must be at least 8 characters\n");
  EXPECT_FALSE(cli::_store_is_encrypted(paths().db_path));

  // A recovery key alone, for an encrypted store, without any passphrase.
  use_key_command("correct horse battery");
  ASSERT_EQ(prepare(env).code, 0);
  env_.env.unset("ORVEL_STORAGE_KEY_SOURCE");
  env_.env.unset("ORVEL_STORAGE_KEY_COMMAND");
  env_.env.unset("ORVEL_STORAGE_PASSWORD");
  env_.env.set("ORVEL_RECOVERY_KEY", "AAAA-BBBB");
  platform::Environment with_key{{"ORVEL_RECOVERY_KEY", "AAAA-BBBB"}};
  const auto alone = prepare(with_key);
  EXPECT_EQ(alone.code, 3);
  EXPECT_EQ(alone.err.rfind("ORVEL_RECOVERY_KEY is set but no passphrase is available.", 0), 0u) << alone.err;
  EXPECT_EQ(with_key.count("ORVEL_RECOVERY_KEY"), 1u);

  // A typed passphrase for an encrypted store goes to the daemon unchecked.
  env_.env.unset("ORVEL_RECOVERY_KEY");
  platform::Environment typed;
  EXPECT_EQ(prepare(typed, "whatever it is").code, 0);
  EXPECT_EQ(typed["ORVEL_STORAGE_PASSWORD"], "whatever it is");
  EXPECT_EQ(prompted_first_boot_.back(), false);
}

#ifdef ORVEL_SERVER_PROGRAM

// The real daemon with the mock provider on a plaintext store.
TEST(DaemonControl, StartStatusStopOfTheRealDaemon) {
  orvel::testing::TempDir dir;
  SecretFreeEnv secrets;
  // The daemon's environment is this process's own: no model is fetched.
  ProcessEnvScope offline{{"HF_HUB_OFFLINE", "1"}, {"HUGGINGFACE_HUB_CACHE", (dir.path() / "hub").string()}};
  const auto settings = mock_daemon_settings();
  const std::string data_dir = (dir.path() / "data").string();
  const auto paths = cli::resolve_paths(data_dir);

  const auto started = run_cli({"start", "--data-dir", data_dir}, {}, settings);
  EXPECT_EQ(started.code, 0) << started.err << platform::read_file_if_exists(paths.log_path).value_or("");
  EXPECT_NE(started.out.find("[ok] Orvel is running.\n     Address  127.0.0.1:"), std::string::npos) << started.out;
  EXPECT_NE(started.out.find("     Store    " + paths.db_path.string() + "\n"), std::string::npos);

  const auto again = run_cli({"start", "--data-dir", data_dir}, {}, settings);
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out.rfind("[ok] Orvel is already running on 127.0.0.1:", 0), 0u);

  const auto status = run_cli({"status", "--data-dir", data_dir}, {}, settings);
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(status.out.find("     Memories 0\n     Links    0\n     Storage  not encrypted\n"), std::string::npos)
      << status.out;

  const auto stopped = run_cli({"stop", "--data-dir", data_dir}, {}, settings);
  EXPECT_EQ(stopped.code, 0);
  EXPECT_EQ(stopped.out, "[ok] Orvel is stopped.\n");
  EXPECT_EQ(run_cli({"status", "--data-dir", data_dir}, {}, settings).code, 1);
  EXPECT_FALSE(fs::exists(paths.discovery_path));
}

#endif

}  // namespace
}  // namespace orvel::cli::testing
