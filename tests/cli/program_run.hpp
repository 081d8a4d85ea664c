#pragma once
// The programs (`orvel`, `orvel-server`) run as processes of their own and
// sent a stop signal from outside once they are where the test wants them.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "support/exec_vectors.hpp"
#include "support/wait_until.hpp"

#ifdef ORVEL_CLI_PROGRAM

namespace orvel::cli::testing {

namespace fs = std::filesystem;

struct ProgramRun {
  int status = -1;  // the exit status, or -signal when a signal ended it
  std::string out;
  std::string err;
};

// Where a signal goes: the program alone, its process group (as Ctrl+C at
// its terminal, or SIGHUP when the terminal goes), the process whose id a
// file names (its key command), or none: its terminal hangs up (the kernel
// then sends SIGHUP, and reads of the terminal fail).
enum class To { program, group, named, hang_up };

struct Signal {
  int signum = 0;
  To to = To::program;
  fs::path pid_file;  // for To::named
};

// Runs the program (`orvel` unless another is named) in a process group of
// its own with `ignored` (0: none) ignored from its start and its standard
// input on a terminal, sends it `signal` once `ready` holds (unless it has
// ended by then), and waits for it to end.
inline ProgramRun run_signalled(const std::vector<std::string>& args, const platform::Environment& env,
                                const fs::path& dir, const std::function<bool()>& ready, const Signal& signal,
                                int ignored, const char* program = ORVEL_CLI_PROGRAM) {
  orvel::testing::ExecVectors exec(program, args, env);
  const std::string out_path = (dir / "out.txt").string();
  const std::string err_path = (dir / "err.txt").string();
  int master = -1;
  int slave = -1;
  EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (signal.to == To::hang_up) {
      // The terminal is the program's own, as in a session of its own.
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
    } else {
      ::setpgid(0, 0);
    }
    if (ignored != 0) ::signal(ignored, SIG_IGN);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(slave, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    // Only the test holds the terminal's other side, so that it can hang up.
    ::close(master);
    ::close(slave);
    ::execve(exec.program(), exec.argv(), exec.envp());
    ::_exit(127);
  }
  ::close(slave);
  ProgramRun run;
  if (pid < 0) {
    ::close(master);
    return run;
  }
  if (signal.to != To::hang_up) ::setpgid(pid, pid);
  int status = 0;
  bool ended = false;
  const bool was_ready = orvel::testing::wait_until([&] {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    return ended || ready();
  });
  EXPECT_TRUE(was_ready) << "the program never got to where it is signalled";
  if (!ended) {
    switch (signal.to) {
      case To::program: ::kill(pid, signal.signum); break;
      case To::group: ::kill(-pid, signal.signum); break;
      case To::named: ::kill(std::stoi(platform::read_file(signal.pid_file)), signal.signum); break;
      case To::hang_up:
        ::close(master);
        master = -1;
        break;
    }
    ended = orvel::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  }
  if (!ended) {
    ADD_FAILURE() << "the program did not end";
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (master >= 0) ::close(master);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  run.out = platform::read_file(out_path);
  run.err = platform::read_file(err_path);
  return run;
}

}  // namespace orvel::cli::testing

#endif
