#pragma once
// Runs a piece of a test in a forked child, for what changes the whole
// process (signal dispositions, the interrupt flag's handlers).
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <ostream>
#include <string>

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

// What a child reported: its exit status, and what it wrote as lines of a
// key and a value (a value with blanks in quotes, std::quoted).
struct ChildReport {
  int status = 0;
  std::map<std::string, std::string> seen;
};

// Runs `body` in a forked child that writes its lines to `out` (a file at
// `report`); an error it lets through is reported under "error". Then reads
// the lines back.
inline ChildReport reported_by_child(const std::filesystem::path& report, const std::function<int(std::ostream&)>& body) {
  ChildReport result;
  result.status = status_of_child([&]() -> int {
    std::ofstream out(report);
    try {
      return body(out);
    } catch (const std::exception& e) {
      out << "error " << std::quoted(e.what()) << "\n";
      return 0;
    }
  });
  std::ifstream in(report);
  for (std::string key, value; in >> key >> std::quoted(value);) result.seen[key] = value;
  return result;
}

}  // namespace orvel::testing
