// orvel-server stopped by a signal while it starts: it ends with status 0,
// stores the envelope of a recovery key it has shown before it goes, and
// leaves the store either unlocked by that key's envelope or untouched.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/server/setup.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_lock.hpp"
#include "server/terminal_daemon.hpp"
#include "support/temp_dir.hpp"

#ifdef ORVEL_SERVER_PROGRAM

namespace orvel::server::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassphrase = "correct horse battery";

class DaemonBootStopTest : public ::testing::Test {
 protected:
  fs::path data_dir() const { return dir_.path() / "data"; }
  fs::path store() const { return data_dir() / "db" / "orvel_memory.db"; }
  fs::path discovery() const { return data_dir() / "runtime" / ".orvel_daemon.json"; }
  fs::path log() const { return dir_.path() / "daemon.log"; }

  platform::Environment environment() const {
    auto env = platform::without_storage_secrets(platform::current_environment());
    env.erase("ORVEL_ALLOW_PLAINTEXT");
    env["HF_HUB_OFFLINE"] = "1";
    env["HUGGINGFACE_HUB_CACHE"] = (dir_.path() / "hub").string();
    env["ORVEL_BACKUP_DISABLED"] = "1";
    return env;
  }
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"--data-dir", data_dir().string(), "--embedding-provider", "mock",
                                  "--log-level", "INFO"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // The store's data key as wrapped under its recovery key; empty while
  // there is none. Each new recovery key changes it.
  std::string envelope() const {
    try {
      const auto meta = _read_meta(store().string());
      const auto it = meta.find("wrapped_dek_recovery");
      return it == meta.end() ? "" : it->second;
    } catch (const std::exception&) {
      return "";  // the store file is being made
    }
  }

  // The daemon stopped and nothing of it is left holding the store.
  void expect_gone() const {
    EXPECT_FALSE(storage::StoreLock::holder(store())) << "the store's lock outlived the daemon";
    EXPECT_FALSE(fs::exists(discovery()));
  }

  orvel::testing::TempDir dir_;
};

// The key in a banner: the line after the empty one below the heading.
std::string banner_key(const std::string& shown, const std::string& heading) {
  const auto at = shown.find(heading);
  if (at == std::string::npos) return "";
  const auto from = shown.find("\n    ", at);
  if (from == std::string::npos) return "";
  const auto to = shown.find_first_of("\r\n", from + 5);
  return shown.substr(from + 5, to - from - 5);
}

// Whether the store's write lock is held elsewhere (a transaction of the
// daemon's is open).
bool write_lock_held(const fs::path& store) {
  try {
    storage::sqlite::OpenOptions options;
    options.create = false;
    options.busy_timeout_ms = 0;
    storage::sqlite::Connection probe(store.string(), options);
    probe.exec("BEGIN IMMEDIATE");
    probe.rollback();
    return false;
  } catch (const storage::sqlite::SqliteError& exc) {
    return exc.code() == SQLITE_BUSY;
  }
}

// SIGTERM while a first boot, then a re-binding, shows its new recovery key,
// which comes before the transaction that stores the key's envelope commits:
// the daemon's output is held at the banner (its envelope's transaction open)
// while the signal comes. The banner shows in full, then the envelope is
// stored, the daemon ends with 0 without listening, and the store opens with
// the passphrase afterwards.
TEST_F(DaemonBootStopTest, AStopWhileANewKeyIsShownStoresItsEnvelopeFirst) {
  struct Way {
    const char* heading;
    bool rebinding;
  };
  const Way ways[] = {{"FIRST BOOT -- SAVE THIS OFFLINE RECOVERY KEY:", false},
                      {"RECOVERY REBIND COMPLETE -- NEW RECOVERY KEY:", true}};
  std::string key;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.heading);
    auto env = environment();
    env["ORVEL_STORAGE_PASSWORD"] = kPassphrase;
    if (way.rebinding) env["ORVEL_RECOVERY_KEY"] = key;
    const std::string old_envelope = envelope();
    ASSERT_EQ(old_envelope.empty(), !way.rebinding);

    TerminalDaemon daemon(args(), env, log(), /*hold_output=*/true);
    // The envelope's transaction is open; the daemon goes no further than
    // its first write to the terminal, the banner.
    bool held = false;
    for (const auto until = Clock::now() + 60s; !held && Clock::now() < until;) {
      held = write_lock_held(store());
      if (!held) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(held) << platform::read_file(log());
    EXPECT_EQ(envelope(), old_envelope) << "the envelope was stored before its key was shown";
    daemon.signal(SIGTERM);
    daemon.type(std::string(1, kReleaseOutput));
    EXPECT_EQ(daemon.finish(), 0) << platform::read_file(log());
    ASSERT_NE(envelope(), old_envelope) << platform::read_file(log());
    ASSERT_FALSE(envelope().empty()) << platform::read_file(log());

    const std::string new_key = banner_key(daemon.output(), way.heading);
    EXPECT_FALSE(new_key.empty()) << daemon.output();
    EXPECT_NE(daemon.output().find("then 'orvel start'."), std::string::npos) << "the banner was cut short";
    EXPECT_EQ(daemon.output().find("listening on"), std::string::npos) << daemon.output();
    EXPECT_NE(platform::read_file(log()).find("[orvel.server] stopped while starting: SIGTERM came once it had "
                                              "opened the store, which is closed again"),
              std::string::npos)
        << platform::read_file(log());
    expect_gone();
    key = new_key;
  }

  // The passphrase opens the store the daemon was stopped on.
  auto env = environment();
  env["ORVEL_STORAGE_PASSWORD"] = kPassphrase;
  platform::SpawnOptions options;
  options.program = ORVEL_SERVER_PROGRAM;
  options.args = args({"--log-level", "WARNING"});
  options.env = env;
  options.input = platform::ChildInput::null_device;
  options.capture_stderr = true;
  auto serving = platform::ChildProcess::spawn(options);
  const auto line = serving.read_line(Clock::now() + 60s);
  ASSERT_TRUE(line) << serving.communicate(Clock::now() + 5s).err;
  EXPECT_EQ(line->rfind("[orvel.server] listening on ", 0), 0u) << *line;
  ASSERT_TRUE(serving.terminate());
  EXPECT_EQ(serving.communicate(Clock::now() + 30s).exit_code, 0);
}

// A stop while the key command runs, before anything was written: the
// command is cut short, no envelope is made (the store file is not even
// made), and the daemon ends with 0 saying where it stopped.
TEST_F(DaemonBootStopTest, AStopWhileTheKeyCommandRunsWritesNothing) {
  for (const int signum : {SIGTERM, SIGINT}) {
    const std::string name = signum == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(name);
    auto env = environment();
    env["ORVEL_STORAGE_KEY_SOURCE"] = "command";
    // The command stops the daemon (its parent), then takes its time.
    env["ORVEL_STORAGE_KEY_COMMAND"] =
        "kill -" + name.substr(3) + " $PPID; sleep 30; printf '%s' '" + std::string(kPassphrase) + "'";
    platform::SpawnOptions options;
    options.program = ORVEL_SERVER_PROGRAM;
    options.args = args();
    options.env = env;
    options.input = platform::ChildInput::null_device;
    options.capture_stderr = true;
    const auto started = Clock::now();
    auto daemon = platform::ChildProcess::spawn(options);
    const auto out = daemon.communicate(Clock::now() + 60s);
    ASSERT_FALSE(out.timed_out);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_LT(Clock::now() - started, 25s) << "the key command was waited for";
    EXPECT_EQ(out.out, "");
    EXPECT_NE(out.err.find("[orvel.server] stopped while starting: " + name +
                           " came while it opened the store, which was not opened: key_command was interrupted"),
              std::string::npos)
        << out.err;
    EXPECT_FALSE(fs::exists(store()));
    expect_gone();
  }
}

// At the first-boot prompt, a typed Ctrl+C or a SIGTERM ends the daemon
// with 0, before the store is touched: even with the plaintext opt-out, no
// plaintext store is made in place of the passphrase that was not given.
TEST_F(DaemonBootStopTest, AStopAtThePassphrasePromptEndsTheStart) {
  struct Case {
    const char* name;
    bool typed;
  };
  for (const Case& c : {Case{"SIGINT", true}, Case{"SIGTERM", false}}) {
    SCOPED_TRACE(c.name);
    TerminalDaemon daemon(args({"--allow-plaintext"}), environment());
    ASSERT_TRUE(daemon.shows("New storage passphrase (hidden): ")) << daemon.output();
    if (c.typed)
      daemon.type("\x03");
    else
      daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.finish(), 0) << daemon.output();
    EXPECT_NE(daemon.output().find(std::string("[orvel.server] stopped while starting: ") + c.name +
                                   " came while it opened the store, which was not opened: stopped at the "
                                   "passphrase prompt"),
              std::string::npos)
        << daemon.output();
    EXPECT_EQ(daemon.output().find("Confirm passphrase"), std::string::npos);
    EXPECT_FALSE(fs::exists(store()));
    expect_gone();
  }
}

}  // namespace
}  // namespace orvel::server::testing

#endif  // ORVEL_SERVER_PROGRAM
