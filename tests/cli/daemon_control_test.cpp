// The foreground unlock of `orvel start`, and start, status and stop of the
// real daemon.
#include <gtest/gtest.h>

#include "cli/cli_fixture.hpp"
#include "orvel/base/env.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/storage/store_lock.hpp"
#include "support/wait_until.hpp"

namespace orvel::cli::testing {
namespace {

class PrepareSecretsTest : public ::testing::Test {
 protected:
  cli::Paths paths(const std::string& data = "data") const {
    return cli::resolve_paths((dir_.path() / data).string());
  }

  // Prepares the data directory `data` with `typed` as the prompt's answer;
  // the result, output and the daemon environment after it.
  Captured prepare(platform::Environment& env, std::optional<std::string> typed = std::nullopt,
                   const std::string& data = "data") {
    auto config = test_settings().service;
    config.store_open.prompt = [typed, this](bool first_boot) -> std::optional<SecureBuffer> {
      prompted_first_boot_.push_back(first_boot);
      if (!typed) return std::nullopt;
      return SecureBuffer(security::crypto::ByteView(*typed));
    };
    return capture([&] { return cli::_prepare_secrets(paths(data), env, config); });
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
  EXPECT_EQ(env["ORVEL_STORAGE_PASSWORD"], "correct horse battery");  // the daemon takes what the command gave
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

// Whichever source gave the passphrase, the daemon's environment carries it
// as ORVEL_STORAGE_PASSWORD and names no key source, so the daemon and the
// backups it schedules never run the key command: it runs once per start,
// also when the first boot is done here. A source that fails with nothing
// typed instead is refused here.
TEST_F(PrepareSecretsTest, TheDaemonGetsThePassphraseResolvedAndNoKeySource) {
  const fs::path runs = dir_.path() / "runs";
  const auto counting = dir_.write("count.sh", "#!/bin/sh\necho run >> '" + runs.string() +
                                                   "'\nprintf '%s' 'correct horse battery'\n");
  fs::permissions(counting, fs::perms::owner_all);
  struct Case {
    const char* name;
    bool encrypted;                       // the store is encrypted before the start
    std::optional<std::string> command;   // ORVEL_STORAGE_KEY_SOURCE=command with this command
    std::optional<std::string> password;  // ORVEL_STORAGE_PASSWORD
    std::optional<std::string> typed;     // the prompt's answer
    int code;
    std::optional<std::string> handed;  // ORVEL_STORAGE_PASSWORD for the daemon
    int command_runs;
    std::string err;  // the refusal
  };
  const Case cases[] = {
      {"the environment, first boot", false, std::nullopt, "correct horse battery", std::nullopt, 0,
       "correct horse battery", 0, ""},
      {"a key command, first boot", false, counting.string(), std::nullopt, std::nullopt, 0, "correct horse battery",
       1, ""},
      {"a key command, encrypted store", true, counting.string(), std::nullopt, std::nullopt, 0,
       "correct horse battery", 1, ""},
      {"a key command and a passphrase in the environment", false, counting.string(), "not this one", std::nullopt,
       0, "correct horse battery", 1, ""},
      {"a key source that fails (no command), a passphrase typed", true, "", std::nullopt, "typed at the prompt",
       0, "typed at the prompt", 0, ""},
      {"a key source that fails (no command), nothing typed", false, "", "not this one", std::nullopt, 3,
       "not this one", 0, "key_source='command' but ORVEL_STORAGE_KEY_COMMAND / key_command is empty\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = "case" + std::to_string(n++);
    if (c.encrypted) {
      orvel::testing::EnvScope first{{"ORVEL_STORAGE_PASSWORD", "correct horse battery"}};
      platform::Environment unused;
      ASSERT_EQ(prepare(unused, std::nullopt, data).code, 0);
      ASSERT_TRUE(cli::_store_is_encrypted(paths(data).db_path));
    }
    fs::remove(runs);
    orvel::testing::EnvScope scope;
    platform::Environment env{{"TAVO_STORAGE_KEY_COMMAND", "an older name's command"}};
    if (c.command) {
      scope.set("ORVEL_STORAGE_KEY_SOURCE", "command");
      scope.set("ORVEL_STORAGE_KEY_COMMAND", *c.command);
      env["ORVEL_STORAGE_KEY_SOURCE"] = "command";
      env["ORVEL_STORAGE_KEY_COMMAND"] = *c.command;
    }
    if (c.password) {
      scope.set("ORVEL_STORAGE_PASSWORD", *c.password);
      env["ORVEL_STORAGE_PASSWORD"] = *c.password;
    }
    const auto r = prepare(env, c.typed, data);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code != 0) {
      EXPECT_EQ(r.err, c.err);
    }
    const auto handed = env.find("ORVEL_STORAGE_PASSWORD");
    EXPECT_EQ(handed == env.end() ? std::nullopt : std::optional<std::string>(handed->second), c.handed);
    if (c.code == 0) {
      for (const char* name : {"ORVEL_STORAGE_KEY_SOURCE", "ORVEL_STORAGE_KEY_COMMAND", "TAVO_STORAGE_KEY_COMMAND"})
        EXPECT_FALSE(env.count(name)) << name << " reaches the daemon";
      EXPECT_TRUE(cli::_store_is_encrypted(paths(data).db_path));
    }
    const auto ran = platform::read_file_if_exists(runs);
    EXPECT_EQ(ran ? lines_of(*ran).size() : 0u, static_cast<std::size_t>(c.command_runs));
  }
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

// The environment of the process `pid`, as it started.
platform::Environment environment_of(int pid) {
  platform::Environment env;
  const std::string raw = platform::read_file("/proc/" + std::to_string(pid) + "/environ");
  std::size_t start = 0;
  while (start < raw.size()) {
    const auto end = raw.find('\0', start);
    const std::string entry = raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return env;
}

// The real daemon on a store kept encrypted under a key command: the start
// runs the command once, for its first boot and for the daemon together;
// the daemon gets the passphrase in its environment and no key source, and
// its scheduled backup, which inherits that environment, seals with it. A
// passphrase in the environment beside the key command is not the one
// handed on.
TEST(DaemonControl, TheDaemonAndItsBackupsTakeThePassphraseTheStartResolved) {
  orvel::testing::TempDir dir;
  SecretFreeEnv secrets;
  const fs::path runs = dir.path() / "runs";
  const auto script = dir.write("key.sh", "#!/bin/sh\necho run >> '" + runs.string() +
                                              "'\nprintf '%s' 'correct horse battery'\n");
  fs::permissions(script, fs::perms::owner_all);
  // The daemon's environment is this process's own: no model is fetched,
  // and the schedule's first check comes at once.
  ProcessEnvScope process{{"HF_HUB_OFFLINE", "1"},
                          {"HUGGINGFACE_HUB_CACHE", (dir.path() / "hub").string()},
                          {"ORVEL_BACKUP_FIRST_CHECK_SECONDS", "0.1"},
                          {"ORVEL_BACKUP_CHECK_SECONDS", "3600"},
                          {"ORVEL_STORAGE_KEY_SOURCE", "command"},
                          {"ORVEL_STORAGE_KEY_COMMAND", script.string()}};
  secrets.env.set("ORVEL_STORAGE_KEY_SOURCE", "command");
  secrets.env.set("ORVEL_STORAGE_KEY_COMMAND", script.string());
  auto settings = mock_daemon_settings();
  // The machine's own fingerprint and key cost, which the daemon unlocks with.
  settings.service.store_open = server::StoreOpenOptions{};
  settings.service.store_open.key_display_ready = [] { return true; };
  settings.service.store_open.prompt = [](bool) { return std::optional<SecureBuffer>(); };
  const std::string data_dir = (dir.path() / "data").string();
  const auto paths = cli::resolve_paths(data_dir);
  const fs::path ledger = paths.data_dir / "backups" / "backup_ledger.jsonl";
  // A daemon left by a failed assertion is stopped all the same.
  struct StopAtTheEnd {
    const std::string& data_dir;
    const CliSettings& settings;
    ~StopAtTheEnd() { run_cli({"stop", "--data-dir", data_dir}, {}, settings); }
  } stop_at_the_end{data_dir, settings};

  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "the encrypted store, a passphrase in the environment too" : "the first boot");
    if (second) {
      process.set("ORVEL_STORAGE_PASSWORD", "not this one");
      secrets.env.set("ORVEL_STORAGE_PASSWORD", "not this one");
      fs::remove(ledger);
    }
    const auto started = run_cli({"start", "--data-dir", data_dir}, {}, settings);
    ASSERT_EQ(started.code, 0) << started.err << platform::read_file_if_exists(paths.log_path).value_or("");
    EXPECT_EQ(started.out.find("FIRST BOOT") != std::string::npos, !second) << started.out;
    EXPECT_NE(started.out.find("[ok] Orvel is running."), std::string::npos) << started.out;
    EXPECT_EQ(lines_of(platform::read_file(runs)).size(), second ? 2u : 1u) << "the key command ran again";

    const auto record = read_discovery(paths);
    ASSERT_TRUE(record);
    const int pid = (*record)["pid"].get<int>();
    const auto env = environment_of(pid);
    EXPECT_EQ(env.count("ORVEL_STORAGE_PASSWORD") ? env.at("ORVEL_STORAGE_PASSWORD") : "", "correct horse battery");
    for (const auto& [name, value] : env)
      EXPECT_FALSE(name.ends_with("STORAGE_KEY_SOURCE") || name.ends_with("STORAGE_KEY_COMMAND")) << name;
    const auto holder = storage::StoreLock::holder(paths.db_path);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, pid);
    EXPECT_TRUE(holder->is_daemon());

    // The scheduled backup seals with the same passphrase, running no command.
    std::optional<base::Json> row;
    EXPECT_TRUE(orvel::testing::wait_until([&] {
      const auto text = platform::read_file_if_exists(ledger);
      if (!text || text->empty() || text->back() != '\n') return false;
      row = base::loads(lines_of(*text).front());
      return true;
    })) << platform::read_file_if_exists(paths.log_path).value_or("");
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["ok"], true) << row->dump();
    EXPECT_EQ((*row)["label"], "scheduled");
    EXPECT_EQ(lines_of(platform::read_file(runs)).size(), second ? 2u : 1u) << "the backup ran the key command";

    const auto stopped = run_cli({"stop", "--data-dir", data_dir}, {}, settings);
    EXPECT_EQ(stopped.out, "[ok] Orvel is stopped.\n") << stopped.err;
  }
}

#endif

}  // namespace
}  // namespace orvel::cli::testing
