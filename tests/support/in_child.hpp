#pragma once
// Runs a piece of a test in a forked child, for what changes the whole
// process (signal dispositions, the interrupt flag's handlers).
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace orvel::testing {

// The exit status of a child that runs `body` and ends with what it returns
// (minus the signal's number when a signal ends it).
inline int status_of_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace orvel::testing
