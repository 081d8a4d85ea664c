#pragma once
// Runs a piece of a benchmark in a forked child and reads its peak resident
// size, so that what one measurement holds does not count in the next.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <type_traits>

namespace orvel::bench {

// Runs `work` in a child process; its peak resident size in MiB, or a
// negative number when it failed (it threw, or returned false).
template <typename F>
double peak_mib_in_child(F&& work) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 0;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>)
        work();
      else
        code = work() ? 0 : 1;
    } catch (const std::exception& exc) {
      std::fprintf(stderr, "%s\n", exc.what());
      code = 2;
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1.0;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace orvel::bench
