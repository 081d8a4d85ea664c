#pragma once
// Runs a piece of a test in a forked child, for what changes the whole
// process (signal dispositions, the interrupt flag's handlers).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <ostream>
#include <string>

namespace orvel::testing {

// What a child that did not end within its deadline ends with.
inline constexpr int CHILD_PAST_DEADLINE = -SIGALRM;

// The exit status of a child that runs `body` and ends with what it returns
// (minus the signal's number when a signal ends it). With a `deadline`, a
// child still running when it passes is ended by SIGALRM
// (CHILD_PAST_DEADLINE): what could hang fails fast instead.
inline int status_of_child(const std::function<int()>& body,
                           std::chrono::seconds deadline = std::chrono::seconds(0)) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (deadline.count() > 0) {
      ::signal(SIGALRM, SIG_DFL);
      ::alarm(static_cast<unsigned>(deadline.count()));
    }
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// What a child reported: its exit status, and what it wrote as lines of a
// key and a value (a value with blanks in quotes, std::quoted).
struct ChildReport {
  int status = 0;
  std::map<std::string, std::string> seen;
};

// Runs `body` in a forked child that writes its lines to `out` (a file at
// `report`); an error it lets through is reported under "error". Then reads
// the lines back. `deadline` as for status_of_child.
inline ChildReport reported_by_child(const std::filesystem::path& report, const std::function<int(std::ostream&)>& body,
                                     std::chrono::seconds deadline = std::chrono::seconds(0)) {
  ChildReport result;
  result.status = status_of_child(
      [&]() -> int {
        std::ofstream out(report);
        try {
          return body(out);
        } catch (const std::exception& e) {
          out << "error " << std::quoted(e.what()) << "\n";
          return 0;
        }
      },
      deadline);
  std::ifstream in(report);
  for (std::string key, value; in >> key >> std::quoted(value);) result.seen[key] = value;
  return result;
}

}  // namespace orvel::testing
