#pragma once
// Runs a piece of a test in a forked child, for what changes the whole
// process (signal dispositions, the interrupt flag's handlers, the current
// folder).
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

#include <gtest/gtest.h>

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

// What a body run by in_empty_folder() calls with what went wrong.
using Note = std::function<void(const std::string& what)>;

// Runs `body` in a forked child whose current folder is `cwd`, a new, empty
// folder below `dir`, within `deadline`; each note it makes, and an error it
// lets through, is a failure here, as is a child that ends otherwise than
// with 0.
inline void in_empty_folder(const std::filesystem::path& dir,
                            const std::function<void(const std::filesystem::path& cwd, const Note& note)>& body,
                            std::chrono::seconds deadline = std::chrono::seconds(60)) {
  const auto report = reported_by_child(
      dir / "report",
      [&](std::ostream& out) {
        const std::filesystem::path cwd = dir / "cwd";
        std::filesystem::create_directory(cwd);
        if (::chdir(cwd.c_str()) != 0) return 2;
        int notes = 0;
        body(cwd, [&](const std::string& what) { out << "wrong" << ++notes << " " << std::quoted(what) << "\n"; });
        return 0;
      },
      deadline);
  EXPECT_EQ(report.status, 0) << "the child's status (" << CHILD_PAST_DEADLINE << ": past its deadline)";
  for (const auto& [key, what] : report.seen) ADD_FAILURE() << key << ": " << what;
}

}  // namespace orvel::testing
