#pragma once
// orvel-server run as a process with its standard output on a
// pseudo-terminal, as a user starts it on a terminal (a first boot shows its
// recovery key only there).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/base/errors.hpp"
#include "orvel/platform/process.hpp"
#include "support/exec_vectors.hpp"

#ifdef ORVEL_SERVER_PROGRAM

namespace orvel::server::testing {

inline constexpr char kHoldOutput = '\x13';     // XOFF: the terminal takes no more output
inline constexpr char kReleaseOutput = '\x11';  // XON

// orvel-server with its standard output on a pseudo-terminal. Either all
// three standard streams are the terminal (its controlling one, so a typed
// Ctrl+C reaches the daemon), or only standard output is, with standard
// input on the null device and standard error in `log`.
class TerminalDaemon {
 public:
  using Clock = std::chrono::steady_clock;
  using Path = std::filesystem::path;

  TerminalDaemon(const std::vector<std::string>& args, const platform::Environment& env,
                 const std::optional<Path>& log = std::nullopt, bool hold_output = false) {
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
    for (const auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
      if (output_.find(needle) != std::string::npos) return true;
      if (!read_some()) break;
    }
    return output_.find(needle) != std::string::npos;
  }

  // Reads the terminal to its end and waits for the daemon's exit status
  // (-1 when it did not end within 60 s, or not by itself).
  int finish() {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until && read_some()) {
    }
    while (Clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return *exit_code_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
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

}  // namespace orvel::server::testing

#endif  // ORVEL_SERVER_PROGRAM
