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
#include "orvel/platform/signals.hpp"
#include "orvel/platform/terminal.hpp"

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

// The exit status of a child that runs `body` and ends with what it returns.
int status_of_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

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
