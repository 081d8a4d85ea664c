#pragma once
// A program run as a process of its own under an address-space limit
// (RLIMIT_AS, which its children inherit), with a deadline.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "support/exec_vectors.hpp"

namespace orvel::testing {

struct LimitedRun {
  // Its exit status, or 128 + the signal that ended it; none when it had not
  // ended by its deadline (it was then killed).
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs `program` with `args` and exactly `env` under an address-space limit
// of `limit_bytes`, in a process group of its own, its standard output and
// error in files in `dir`. Once `serving` holds (when given) it is sent
// SIGTERM, once. Waits at most `deadline` for it to end; then the group is
// killed (the program's children with it).
inline LimitedRun run_under_address_limit(const std::string& program, const std::vector<std::string>& args,
                                          const platform::Environment& env, rlim_t limit_bytes,
                                          const std::filesystem::path& dir, std::chrono::seconds deadline,
                                          const std::function<bool()>& serving = {}) {
  ExecVectors exec(program, args, env);
  const std::string out_path = (dir / "limited.out").string();
  const std::string err_path = (dir / "limited.err").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const rlimit limit{limit_bytes, limit_bytes};
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
    ::execve(exec.program(), exec.argv(), exec.envp());
    ::_exit(127);
  }
  LimitedRun run;
  if (pid < 0) return run;
  ::setpgid(pid, pid);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto until = std::chrono::steady_clock::now() + deadline;
  bool ended = false;
  bool told = false;
  while (!ended && pidfd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd watch{pidfd, POLLIN, 0};
    // A program that serves is looked at every 20 ms.
    const int slice = serving && !told ? 20 : static_cast<int>(left.count());
    ended = ::poll(&watch, 1, std::min<int>(slice, static_cast<int>(left.count()))) == 1;
    if (!ended && serving && !told && serving()) {
      ::kill(pid, SIGTERM);
      told = true;
    }
  }
  if (!ended) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) ::close(pidfd);
  if (ended) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = platform::read_file_if_exists(out_path).value_or("");
  run.err = platform::read_file_if_exists(err_path).value_or("");
  return run;
}

}  // namespace orvel::testing
