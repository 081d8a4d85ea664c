#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "orvel/base/errors.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/signals.hpp"
#include "orvel/platform/terminal.hpp"
#include "support/in_child.hpp"
#include "support/temp_dir.hpp"

namespace orvel::platform {
namespace {

using namespace std::chrono_literals;

TEST(StopSignals, SignalsReachTheWaitingThread) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  {
    StopSignals signals;
    EXPECT_THROW(StopSignals(), base::Error);
    EXPECT_EQ(signals.wait(20ms), 0);
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ(signals.wait(5s), SIGTERM);
    std::thread sender([] { ::kill(::getpid(), SIGINT); });
    EXPECT_EQ(signals.wait(5s), SIGINT);
    sender.join();
    EXPECT_EQ(signals.wait(10ms), 0);

    // Only while asked to does a stop signal raise the interrupt flag too.
    clear_interrupt_flag();
    for (const bool interrupting : {false, true, false}) {
      SCOPED_TRACE(interrupting);
      signals.interrupt_waits(interrupting);
      ASSERT_EQ(::raise(SIGTERM), 0);
      EXPECT_EQ(signals.wait(5s), SIGTERM);
      EXPECT_EQ(interrupt_requested(), interrupting);
      clear_interrupt_flag();
    }
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// SIGINT with the flag installed raises the flag and makes the wake
// descriptor readable, so that a wait polling it ends at once; lowering the
// flag empties it again.
TEST(InterruptFlag, SignalRaisesTheFlagAndWakesWaiters) {
  install_interrupt_flag();
  clear_interrupt_flag();
  const int wake = interrupt_wake_fd();
  ASSERT_GE(wake, 0);
  auto readable = [wake](int ms) {
    pollfd p{wake, POLLIN, 0};
    int rc;
    while ((rc = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return rc > 0;
  };
  EXPECT_FALSE(readable(0));
  std::thread sender([] { ::kill(::getpid(), SIGINT); });
  EXPECT_TRUE(readable(5000));
  sender.join();
  EXPECT_TRUE(interrupt_requested());
  clear_interrupt_flag();
  EXPECT_FALSE(interrupt_requested());
  EXPECT_FALSE(readable(0));
  raise_interrupt_flag();
  EXPECT_TRUE(readable(0));
  clear_interrupt_flag();
}

using orvel::testing::status_of_child;

// Ctrl+C, SIGTERM and SIGHUP each raise the flag, and the first to come
// names the status the command ends with; a signal the process inherited as
// ignored (nohup, a job a shell starts in the background) stays ignored,
// also while a hidden prompt waits. Each case runs in a child of its own.
TEST(InterruptFlag, StopSignalsRaiseItUnlessInheritedAsIgnored) {
  struct Case {
    const char* name;
    int ignored;  // 0: none
    std::vector<int> sent;
    int status;  // as the child ends: 128 + the signal, or 0 when none counted
  };
  const std::vector<Case> cases = {
      {"Ctrl+C", 0, {SIGINT}, 130},
      {"SIGTERM", 0, {SIGTERM}, 143},
      {"SIGHUP", 0, {SIGHUP}, 129},
      {"SIGHUP, then SIGTERM", 0, {SIGHUP, SIGTERM}, 129},
      {"SIGHUP inherited as ignored", SIGHUP, {SIGHUP}, 0},
      {"SIGINT inherited as ignored", SIGINT, {SIGINT}, 0},
      {"SIGHUP ignored, then SIGTERM", SIGHUP, {SIGHUP, SIGTERM}, 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of_child([&c] {
                if (c.ignored != 0) ::signal(c.ignored, SIG_IGN);
                clear_interrupt_flag();
                install_interrupt_flag();
                for (const int signum : c.sent) ::raise(signum);
                if (!interrupt_requested()) return inherited_as_ignored(c.ignored) ? 0 : 1;
                return interrupted_exit_status();
              }),
              c.status);
  }

  // Ctrl+C at a hidden prompt of a process that ignores SIGINT: the prompt
  // goes on waiting, and takes the line typed afterwards.
  EXPECT_EQ(status_of_child([] {
              ::signal(SIGINT, SIG_IGN);
              install_interrupt_flag();
              int master = -1;
              int slave = -1;
              if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 2;
              const pthread_t reader = ::pthread_self();
              std::thread typist([&] {
                std::string shown;
                char buf[64];
                while (shown.find("P: ") == std::string::npos) {
                  const ssize_t n = ::read(master, buf, sizeof buf);
                  if (n <= 0) return;
                  shown.append(buf, static_cast<std::size_t>(n));
                }
                ::pthread_kill(reader, SIGINT);
                std::this_thread::sleep_for(200ms);
                [[maybe_unused]] const auto written = ::write(master, "typed\n", 6);
              });
              char line[64];
              const HiddenRead result = read_hidden_line(slave, slave, "P: ", line);
              typist.join();
              const bool took_it = result.status == HiddenRead::Status::ok && std::string(line, result.length) == "typed";
              return took_it && !interrupt_requested() && inherited_as_ignored(SIGINT) ? 0 : 1;
            }),
            0);
}

// Which of SIGINT, SIGTERM, SIGHUP and SIGPIPE (bits 1, 2, 4, 8) a process
// ignores, from the SigIgn line of its /proc status; 64 when there is none.
int ignored_bits(const std::string& proc_status) {
  const auto at = proc_status.find("SigIgn:");
  if (at == std::string::npos) return 64;
  const unsigned long long mask = std::stoull(proc_status.substr(at + 7), nullptr, 16);
  int bits = 0;
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
  for (int i = 0; i < 4; ++i)
    if ((mask >> (signals[i] - 1)) & 1) bits |= 1 << i;
  return bits;
}

// A child of the command starts with exactly the stop signals ignored that
// the command inherited as ignored (nohup, a background job), however it is
// started; SIGPIPE, which the command ignores on its own account, is back at
// its default. Each case runs in a process of its own.
TEST(InterruptFlag, ChildrenKeepTheIgnoresTheCommandInherited) {
  orvel::testing::TempDir dir;
  enum class Way { child, detached, double_forked };
  const std::vector<std::vector<int>> ignored_sets = {{}, {SIGINT}, {SIGTERM}, {SIGHUP}, {SIGINT, SIGHUP}};
  int n = 0;
  for (const auto& ignored : ignored_sets) {
    int want = 0;
    for (const int signum : ignored) want |= signum == SIGINT ? 1 : signum == SIGTERM ? 2 : 4;
    for (const Way way : {Way::child, Way::detached, Way::double_forked}) {
      SCOPED_TRACE(::testing::Message() << "ignored bits " << want << ", way " << static_cast<int>(way));
      const std::string out_path = (dir / ("status" + std::to_string(n++))).string();
      EXPECT_EQ(status_of_child([&] {
                  for (const int signum : ignored) ::signal(signum, SIG_IGN);
                  install_interrupt_flag();
                  ignore_sigpipe();
                  std::string text;
                  if (way == Way::child) {
                    SpawnOptions spawn;
                    spawn.program = "/bin/cat";
                    spawn.args = {"/proc/self/status"};
                    spawn.env = current_environment();
                    spawn.input = ChildInput::null_device;
                    ChildProcess child = ChildProcess::spawn(spawn);
                    text = child.communicate(std::chrono::steady_clock::now() + 30s).out;
                  } else {
                    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                    DetachedSpawn spawn;
                    spawn.program = "/bin/cat";
                    spawn.args = {"/proc/self/status"};
                    spawn.env = current_environment();
                    spawn.output_fd = out;
                    spawn.double_fork = way == Way::double_forked;
                    DetachedProcess process = DetachedProcess::spawn(spawn);
                    ::close(out);
                    const auto until = std::chrono::steady_clock::now() + 30s;
                    while (way == Way::detached ? !process.poll() : process_running(process.pid())) {
                      if (std::chrono::steady_clock::now() > until) return 100;
                      std::this_thread::sleep_for(5ms);
                    }
                    text = read_file(out_path);
                  }
                  return ignored_bits(text);
                }),
                want);
    }
  }
}

// A child's death by a stop signal is the command's interrupt only when the
// command takes that signal itself: the flag then goes up for it (the first
// signal stays). One inherited as ignored, another signal, or an exit status
// is the child's own ending. The daemon's stop signals count only while its
// waits end on them.
TEST(InterruptFlag, AChildsDeathIsTheInterruptOnlyForASignalTheCommandTakes) {
  struct Case {
    const char* name;
    int ignored;  // 0: none
    ExitCode code;
    bool counts;
    int flag;  // the interrupt flag's signal afterwards
  };
  const std::vector<Case> cases = {
      {"SIGINT", 0, -SIGINT, true, SIGINT},
      {"SIGTERM", 0, -SIGTERM, true, SIGTERM},
      {"SIGHUP", 0, -SIGHUP, true, SIGHUP},
      {"SIGINT inherited as ignored", SIGINT, -SIGINT, false, 0},
      {"SIGTERM inherited as ignored", SIGTERM, -SIGTERM, false, 0},
      {"SIGHUP inherited as ignored", SIGHUP, -SIGHUP, false, 0},
      {"SIGTERM, SIGHUP inherited as ignored", SIGHUP, -SIGTERM, true, SIGTERM},
      {"SIGKILL", 0, -SIGKILL, false, 0},
      {"an exit status", 0, 143, false, 0},
      {"an end that could not be read", 0, EXIT_NOT_READ, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of_child([&c] {
                if (c.ignored != 0) ::signal(c.ignored, SIG_IGN);
                install_interrupt_flag();
                const bool counted = counts_as_interrupt(c.code);
                return counted == c.counts && interrupt_signal() == c.flag ? 0 : 1;
              }),
              0);
  }
  // A real child that SIGTERM ends, with the flag installed: its death is the
  // command's interrupt, with SIGTERM's status.
  EXPECT_EQ(status_of_child([] {
              install_interrupt_flag();
              SpawnOptions spawn;
              spawn.program = "/bin/sh";
              spawn.args = {"-c", "kill -TERM $$; sleep 5"};
              spawn.env = current_environment();
              spawn.input = ChildInput::null_device;
              ChildProcess child = ChildProcess::spawn(spawn);
              const ChildOutput out = child.communicate(std::chrono::steady_clock::now() + 30s);
              return out.exit_code == -SIGTERM && counts_as_interrupt(out.exit_code) ? interrupted_exit_status() : 1;
            }),
            143);
  // Started with SIGCHLD ignored, the kernel reaps the children itself: how a
  // child ended cannot be read, and that is never a death by a signal (SIGHUP
  // among them), until SIGCHLD is back at its default.
  const struct {
    const char* name;
    bool set_back;
    const char* script;
    ExitCode code;
    int flag;
  } reaped[] = {
      {"an exit, SIGCHLD ignored", false, "exit 3", EXIT_NOT_READ, 0},
      {"SIGHUP, SIGCHLD ignored", false, "kill -HUP $$; sleep 5", EXIT_NOT_READ, 0},
      {"an exit, SIGCHLD set back", true, "exit 3", 3, 0},
      {"SIGHUP, SIGCHLD set back", true, "kill -HUP $$; sleep 5", -SIGHUP, SIGHUP},
  };
  for (const auto& c : reaped) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of_child([&c] {
                ::signal(SIGCHLD, SIG_IGN);
                install_interrupt_flag();
                if (c.set_back) default_sigchld();
                SpawnOptions spawn;
                spawn.program = "/bin/sh";
                spawn.args = {"-c", c.script};
                spawn.env = current_environment();
                spawn.input = ChildInput::null_device;
                ChildProcess child = ChildProcess::spawn(spawn);
                const ChildOutput out = child.communicate(std::chrono::steady_clock::now() + 30s);
                if (out.exit_code != c.code) return 1;
                return counts_as_interrupt(out.exit_code) == (c.flag != 0) && interrupt_signal() == c.flag ? 0 : 2;
              }),
              0);
  }
  // The daemon's stop signals: only while they end its waits.
  EXPECT_EQ(status_of_child([] {
              StopSignals signals;
              if (counts_as_interrupt(-SIGTERM)) return 1;
              signals.interrupt_waits(true);
              return counts_as_interrupt(-SIGTERM) && interrupt_signal() == SIGTERM ? 0 : 2;
            }),
            0);
}

// A pseudo-terminal: the test types on the master side, the code reads the
// slave side as its terminal.
struct Pty {
  Pty() {
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  // What the terminal showed, waiting until `needle` appears (or 5 s).
  std::string shown_until(const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (output.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buf[256];
        const auto n = ::read(master, buf, sizeof(buf));
        if (n > 0) output.append(buf, static_cast<std::size_t>(n));
      }
    }
    return output;
  }
  bool echo_on() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  int master = -1;
  int slave = -1;
  std::string output;
};

TEST(HiddenRead, ReadsALineUnseenAndRestoresEcho) {
  Pty pty;
  ASSERT_TRUE(pty.echo_on());
  char buf[64];
  HiddenRead result;
  std::thread reader([&] { result = read_hidden_line(pty.slave, pty.slave, "Secret: ", buf); });
  pty.shown_until("Secret: ");
  const std::string typed = "  my pass phrase \n";
  ASSERT_EQ(::write(pty.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  reader.join();
  EXPECT_EQ(result.status, HiddenRead::Status::ok);
  EXPECT_EQ(std::string(buf, result.length), "  my pass phrase ");
  EXPECT_TRUE(pty.echo_on());
  const std::string shown = pty.shown_until("\n");
  EXPECT_EQ(shown.find("pass phrase"), std::string::npos) << shown;
  EXPECT_TRUE(is_terminal(pty.slave));
}

// Ctrl+C during the read, or the process's interrupt flag up before the read
// or raised while it waits (a stop that a daemon turns into an interrupt),
// ends it as interrupted with echo back on, and the flag up.
TEST(HiddenRead, AnInterruptEndsTheReadAndRestoresEcho) {
  enum class Way { ctrl_c, flag_before, flag_during };
  for (const Way way : {Way::ctrl_c, Way::flag_before, Way::flag_during}) {
    SCOPED_TRACE(static_cast<int>(way));
    Pty pty;
    char buf[64];
    if (way == Way::flag_before) raise_interrupt_flag();
    HiddenRead result;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      result = read_hidden_line(pty.slave, pty.slave, "Secret: ", buf);
      done = true;
    });
    pty.shown_until("Secret: ");
    // The read is in progress (its handler is in place once the prompt shows).
    if (way == Way::ctrl_c) ::pthread_kill(reader.native_handle(), SIGINT);
    if (way == Way::flag_during) raise_interrupt_flag();
    for (int i = 0; i < 500 && !done.load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(done.load()) << "the read went on waiting for a line";
    if (!done.load()) {
      ASSERT_EQ(::write(pty.master, "\n", 1), 1);
    }
    reader.join();
    EXPECT_EQ(result.status, HiddenRead::Status::interrupted);
    EXPECT_TRUE(pty.echo_on());
    // The process's own interrupt flag learns of the Ctrl+C the prompt took.
    EXPECT_TRUE(interrupt_requested());
    clear_interrupt_flag();
  }
}

TEST(HiddenRead, InputThatIsNoTerminal) {
  struct Case {
    std::string input;
    std::size_t buffer;
    HiddenRead::Status status;
    std::string line;
  };
  const Case cases[] = {
      {"line one\nline two\n", 64, HiddenRead::Status::ok, "line one"},
      {"\n", 64, HiddenRead::Status::ok, ""},
      {"no line end", 64, HiddenRead::Status::end_of_input, ""},
      {"abcdefgh\n", 4, HiddenRead::Status::too_long, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.input);
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::write(in[1], tc.input.data(), tc.input.size()), static_cast<ssize_t>(tc.input.size()));
    ::close(in[1]);
    std::string buf(tc.buffer, '\0');
    const auto result = read_hidden_line(in[0], out[1], "P: ", std::span<char>(buf.data(), buf.size()));
    EXPECT_EQ(result.status, tc.status);
    EXPECT_EQ(buf.substr(0, result.length), tc.line);
    EXPECT_FALSE(is_terminal(in[0]));
    ::close(in[0]);
    ::close(out[0]);
    ::close(out[1]);
  }
}

// An answer typed at a question: one line, the rest of the input left for
// whoever reads next; a last line without its end counts; Ctrl+C ends it.
TEST(LineReadTest, ReadsOneLineAndStopsOnAnInterrupt) {
  struct Case {
    std::string input;
    bool interrupt;
    LineRead::Status status;
    std::string line;
    std::string left;  // what a later read still finds
  };
  const Case cases[] = {
      {"yes\nmore\n", false, LineRead::Status::ok, "yes", "more\n"},
      {"no line end", false, LineRead::Status::ok, "no line end", ""},
      {"", false, LineRead::Status::end_of_input, "", ""},
      {"abcdefghijklmnopqrstuvwxyz\nnext", false, LineRead::Status::too_long, "", "next"},
      {"yes\n", true, LineRead::Status::interrupted, "", "yes\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.input);
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::write(in[1], tc.input.data(), tc.input.size()), static_cast<ssize_t>(tc.input.size()));
    ::close(in[1]);
    if (tc.interrupt) raise_interrupt_flag();
    const LineRead result = read_line(in[0], 16);
    clear_interrupt_flag();
    EXPECT_EQ(result.status, tc.status);
    EXPECT_EQ(result.line, tc.line);
    std::string left(64, '\0');
    const ssize_t n = ::read(in[0], left.data(), left.size());
    EXPECT_EQ(left.substr(0, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), tc.left);
    ::close(in[0]);
  }
}

}  // namespace
}  // namespace orvel::platform
