#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "orvel/base/env.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/signals.hpp"
#include "orvel/security/crypto/storage_key_source.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {

namespace crypto = orvel::security::crypto;
using namespace std::chrono_literals;
using orvel::testing::EnvScope;
using orvel::testing::LogCapture;
using orvel::testing::TempDir;

// Every storage variable unset for the scope, whatever the runner's environment holds.
struct CleanStorageEnv : EnvScope {
  CleanStorageEnv() {
    unset("ORVEL_STORAGE_PASSWORD");
    unset("ORVEL_STORAGE_KEY_SOURCE");
    unset("ORVEL_STORAGE_KEY_COMMAND");
  }
};

const crypto::KeyCommandLimits kFast{std::chrono::milliseconds(5000), std::chrono::milliseconds(0),
                                     std::chrono::milliseconds(5000)};

std::string text_of(const crypto::SecureBuffer& b) { return std::string(b.str()); }

std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const crypto::StorageEncryptionError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no StorageEncryptionError";
  return {};
}

TEST(StorageKeySource, SourceSelectionAndPrecedence) {
  CleanStorageEnv env;
  EXPECT_EQ(crypto::resolve_source().source, "env");
  EXPECT_FALSE(crypto::storage_encryption_requested());
  EXPECT_FALSE(crypto::resolve_storage_password());
  EXPECT_EQ(error_text([] { crypto::resolve_storage_password(std::nullopt, true); }),
            "Storage encryption enabled but ORVEL_STORAGE_PASSWORD not set");

  const crypto::StorageKeySettings settings{"command", "echo from-settings"};
  EXPECT_EQ(crypto::resolve_source(settings).source, "command");
  EXPECT_EQ(text_of(*crypto::resolve_storage_password(settings, false, kFast)), "from-settings");

  // A variable present but empty still wins over the settings.
  env.set("ORVEL_STORAGE_KEY_SOURCE", "");
  EXPECT_EQ(crypto::resolve_source(settings).source, "env");
  env.set("ORVEL_STORAGE_KEY_SOURCE", "  COMMAND ");
  EXPECT_EQ(crypto::resolve_source().source, "command");
  EXPECT_EQ(error_text([] { crypto::resolve_storage_password(); }),
            "key_source='command' but ORVEL_STORAGE_KEY_COMMAND / key_command is empty");
  // Configured, though it cannot be used: a new store is not to be made in clear for it.
  EXPECT_TRUE(crypto::storage_encryption_requested());
  env.set("ORVEL_STORAGE_KEY_COMMAND", "   ");
  EXPECT_TRUE(crypto::storage_encryption_requested());  // blanks count as configured
  env.set("ORVEL_STORAGE_KEY_SOURCE", "keyring");       // any other word is "env"
  EXPECT_EQ(crypto::resolve_source().source, "keyring");
  EXPECT_FALSE(crypto::storage_encryption_requested());

  // The environment passphrase is taken whole, as UTF-8 bytes.
  env.set("ORVEL_STORAGE_PASSWORD", " h\xC3\xA9llo world ");
  EXPECT_TRUE(crypto::storage_encryption_requested());
  auto first = crypto::resolve_storage_password();
  auto second = crypto::resolve_storage_password();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(text_of(*first), " h\xC3\xA9llo world ");
  first->wipe();
  EXPECT_EQ(text_of(*second), " h\xC3\xA9llo world ");  // each call a buffer of its own
}

TEST(StorageKeySource, CommandOutputIsStrippedOfAsciiBlanksOnly) {
  CleanStorageEnv env;
  auto run = crypto::run_key_command_once("printf '  secret pass\\r\\n'", kFast);
  ASSERT_TRUE(run.password);
  EXPECT_EQ(text_of(*run.password), "secret pass");
  EXPECT_EQ(run.reason, "");

  // Storage secrets of this process do not reach the command.
  orvel::base::set_process_env("ORVEL_STORAGE_PASSWORD", "leak");
  auto probe = crypto::run_key_command_once("echo \"[${ORVEL_STORAGE_PASSWORD-unset}]\"", kFast);
  orvel::base::unset_process_env("ORVEL_STORAGE_PASSWORD");
  ASSERT_TRUE(probe.password);
  EXPECT_EQ(text_of(*probe.password), "[unset]");
}

TEST(StorageKeySource, FailedRunReasons) {
  CleanStorageEnv env;
  struct Case {
    const char* command;
    const char* reason;
  };
  const std::string long_err(400, 'e');
  const std::string long_case = "printf '" + long_err + "' >&2; exit 2";
  const Case cases[] = {
      {"printf '  \\n'", "returned empty output (exit code 0)"},
      {"echo oops >&2; exit 5", "returned empty output (exit code 5; stderr: oops)"},
      // A failing command's output is never taken as the passphrase, nor shown.
      {"echo hunter2-secret; exit 1", "exited with code 1"},
  };
  for (const auto& c : cases) {
    auto run = crypto::run_key_command_once(c.command, kFast);
    EXPECT_FALSE(run.password) << c.command;
    EXPECT_EQ(run.reason, c.reason) << c.command;
  }
  auto long_run = crypto::run_key_command_once(long_case, kFast);
  EXPECT_EQ(long_run.reason, "returned empty output (exit code 2; stderr: " + long_err.substr(0, 300) + ")");
}

TEST(StorageKeySource, RetriesTwiceWithWarningsThenSucceeds) {
  CleanStorageEnv env;
  TempDir dir;
  const std::string counter = (dir / "count").string();
  env.set("ORVEL_STORAGE_KEY_SOURCE", "command");
  env.set("ORVEL_STORAGE_KEY_COMMAND", "n=$(cat '" + counter + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" +
                                           counter + "'; [ $n -ge 3 ] && echo third-time");
  LogCapture logs;
  auto password = crypto::resolve_storage_password(std::nullopt, false, kFast);
  ASSERT_TRUE(password);
  EXPECT_EQ(text_of(*password), "third-time");
  EXPECT_EQ(logs.count(spdlog::level::warn, "key_command attempt"), 2u) << logs.text();
  EXPECT_EQ(logs.count(spdlog::level::warn, "key_command attempt 1/3 returned empty output (exit code 1); retrying in 0s"),
            1u)
      << logs.text();
  EXPECT_EQ(logs.count("attempt 2/3"), 1u);

  env.set("ORVEL_STORAGE_KEY_COMMAND", "echo nope; exit 1");
  EXPECT_EQ(error_text([] { crypto::resolve_storage_password(std::nullopt, false, kFast); }),
            "key_command failed after 3 attempts: exited with code 1");
}

// Standard input on a pseudo-terminal for the scope (not the controlling
// terminal: only whether standard input is a terminal matters here).
class StdinOnTerminal {
 public:
  StdinOnTerminal() {
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    saved_ = ::dup(STDIN_FILENO);
    EXPECT_EQ(::dup2(slave_, STDIN_FILENO), STDIN_FILENO);
  }
  ~StdinOnTerminal() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    ::close(slave_);
    ::close(master_);
  }
  StdinOnTerminal(const StdinOnTerminal&) = delete;
  StdinOnTerminal& operator=(const StdinOnTerminal&) = delete;

 private:
  int master_ = -1;
  int slave_ = -1;
  int saved_ = -1;
};

// On a terminal the command belongs to this job (its process group), so it
// can read the terminal; elsewhere it runs in a group of its own.
TEST(StorageKeySource, OnATerminalTheCommandRunsInThisJob) {
  CleanStorageEnv env;
  const std::string print_group = "read -r _ _ _ _ group _ </proc/$$/stat; printf '%s' \"$group\"";
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    std::optional<StdinOnTerminal> on_terminal;
    if (terminal) on_terminal.emplace();
    auto run = crypto::run_key_command_once(print_group, kFast);
    ASSERT_TRUE(run.password) << run.reason;
    EXPECT_EQ(text_of(*run.password) == std::to_string(::getpgrp()), terminal) << text_of(*run.password);
  }
}

TEST(StorageKeySource, HungCommandDiesWithItsWholeTree) {
  CleanStorageEnv env;
  const crypto::KeyCommandLimits limits{std::chrono::milliseconds(300), std::chrono::milliseconds(0),
                                        std::chrono::milliseconds(5000)};
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    TempDir dir;
    const std::string pid_file = (dir / "child.pid").string();
    std::optional<StdinOnTerminal> on_terminal;
    if (terminal) on_terminal.emplace();
    const auto t0 = std::chrono::steady_clock::now();
    auto run = crypto::run_key_command_once("sleep 30 & echo $! > '" + pid_file + "'; wait", limits);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(run.password);
    EXPECT_EQ(run.reason, "timed out after 0.3s");
    const std::string text = dir.read("child.pid");
    ASSERT_FALSE(text.empty());
    const int grandchild = std::stoi(text);
    for (int i = 0; i < 200 && orvel::platform::process_running(grandchild); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(orvel::platform::process_running(grandchild));
  }
}

// A Ctrl+C (which also reaches a command asking on the terminal) ends the
// attempts at once instead of running the command again: one that comes while
// the command runs kills it with what it started, one that came before starts
// nothing.
TEST(StorageKeySource, AnInterruptEndsTheAttempts) {
  for (const bool while_running : {true, false}) {
    SCOPED_TRACE(while_running ? "while the command runs" : "before the first run");
    CleanStorageEnv env;
    TempDir dir;
    const auto ready = dir / "ready";
    env.set("ORVEL_STORAGE_KEY_SOURCE", "command");
    env.set("ORVEL_STORAGE_KEY_COMMAND", "echo x >> '" + (dir / "count").string() + "'; sleep 60 & echo $! > '" +
                                             (dir / "helper.pid").string() + "'; touch '" + ready.string() +
                                             "'; wait; exit 1");
    // Before the first run the flag is up already (the file then exists).
    if (!while_running) orvel::platform::raise_interrupt_flag();
    auto ctrl_c = std::make_optional<orvel::testing::InterruptOnceReady>(while_running ? ready : dir.path());
    const auto t0 = std::chrono::steady_clock::now();
    const std::string error = error_text([] { crypto::resolve_storage_password(std::nullopt, false, kFast); });
    ctrl_c.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    if (!while_running) {
      EXPECT_EQ(error, "key_command was interrupted: it was not run");
      EXPECT_FALSE(std::filesystem::exists(dir / "count"));
      continue;
    }
    EXPECT_EQ(error, "key_command was interrupted: stopped while it ran");
    EXPECT_EQ(dir.read("count"), "x\n");
    const int helper = std::stoi(dir.read("helper.pid"));
    EXPECT_TRUE(orvel::testing::process_ends(helper));
  }
}

}  // namespace
