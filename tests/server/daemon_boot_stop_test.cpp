// orvel-server stopped by a signal while it starts: it ends with status 0,
// shows a recovery key it has committed before it goes, and leaves the store
// either unlocked by that key's envelope or untouched.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/server/setup.hpp"
#include "orvel/storage/store_lock.hpp"
#include "support/exec_vectors.hpp"
#include "support/temp_dir.hpp"

#ifdef ORVEL_SERVER_PROGRAM

namespace orvel::server::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassphrase = "correct horse battery";
constexpr char kHoldOutput = '\x13';     // XOFF: the terminal takes no more output
constexpr char kReleaseOutput = '\x11';  // XON

// orvel-server with its standard output on a pseudo-terminal. Either all
// three standard streams are the terminal (its controlling one, so a typed
// Ctrl+C reaches the daemon), or only standard output is, with standard
// input on the null device and standard error in `log`.
class TerminalDaemon {
 public:
  TerminalDaemon(const std::vector<std::string>& args, const platform::Environment& env,
                 const std::optional<fs::path>& log = std::nullopt, bool hold_output = false) {
    orvel::testing::ExecVectors exec(ORVEL_SERVER_PROGRAM, args, env);

    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) throw base::Error("openpty failed");
    if (hold_output) {
      // Flow control on: the XOFF typed now blocks the daemon's first write
      // to the terminal until the XON.
      termios t{};
      ::tcgetattr(slave, &t);
      t.c_iflag |= IXON;
      ::tcsetattr(slave, TCSANOW, &t);
      type(std::string(1, kHoldOutput));
    }
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int log_fd = log ? ::open(log->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (log) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(slave, STDOUT_FILENO);
        ::dup2(log_fd, STDERR_FILENO);
      } else {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
      }
      ::close(master_);
      if (slave > STDERR_FILENO) ::close(slave);
      ::execve(exec.program(), exec.argv(), exec.envp());
      ::_exit(127);
    }
    ::close(slave);
    ::close(null_fd);
    if (log_fd >= 0) ::close(log_fd);
    if (pid_ < 0) throw base::Error("fork failed");
  }
  ~TerminalDaemon() {
    if (!exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }
  TerminalDaemon(const TerminalDaemon&) = delete;
  TerminalDaemon& operator=(const TerminalDaemon&) = delete;

  int pid() const { return pid_; }
  void type(const std::string& bytes) const {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void signal(int signum) const { ASSERT_EQ(::kill(pid_, signum), 0); }

  // Whether the terminal has shown `needle`, reading for at most 60 s.
  bool shows(const std::string& needle) {
    for (const auto until = Clock::now() + 60s; Clock::now() < until;) {
      if (output_.find(needle) != std::string::npos) return true;
      if (!read_some()) break;
    }
    return output_.find(needle) != std::string::npos;
  }

  // Reads the terminal to its end and waits for the daemon's exit status
  // (-1 when it did not end within 60 s, or not by itself).
  int finish() {
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until && read_some()) {
    }
    while (Clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return *exit_code_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  const std::string& output() const { return output_; }

 private:
  // False once the terminal has no writer left.
  bool read_some() {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) return true;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the daemon has closed the terminal
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::string output_;
};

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

// SIGTERM after a first boot, then after a re-binding, has committed a new
// envelope: the daemon's output is held at the banner while the signal
// comes, so the stop is seen at the point after the banner. The banner shows
// in full, the daemon ends with 0 without listening, and the store opens with
// the passphrase afterwards.
TEST_F(DaemonBootStopTest, AStopAfterANewKeyWasCommittedShowsTheKeyFirst) {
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
    // The new envelope is committed; the daemon goes no further than its
    // first write to the terminal.
    for (const auto until = Clock::now() + 60s; Clock::now() < until;) {
      const std::string now = envelope();
      if (!now.empty() && now != old_envelope) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(envelope(), old_envelope) << platform::read_file(log());
    ASSERT_FALSE(envelope().empty()) << platform::read_file(log());
    daemon.signal(SIGTERM);
    daemon.type(std::string(1, kReleaseOutput));
    EXPECT_EQ(daemon.finish(), 0) << platform::read_file(log());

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
