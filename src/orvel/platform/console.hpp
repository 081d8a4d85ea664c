#pragma once
// The command line's two output streams and its interruption check.
//
// Lines for the user go out whole and are flushed at once, so that they keep
// their order with what a child or a prompt writes to the same terminal.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "orvel/base/errors.hpp"
#include "orvel/platform/signals.hpp"

namespace orvel::platform {

// Standard output: "[ok] ", "[note] ", "[important] " lines and reports.
inline void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
// say() for a line that must not be lost: true only when it got out whole
// (errno says why not), whatever earlier lines met. A signal that arrives
// while it is written (Ctrl+C) does not cut it short.
bool say_checked(std::string_view line);
// Standard error: "[error] ", "[warning] " lines.
inline void complain(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// The user pressed Ctrl+C (or SIGTERM or SIGHUP came): the operation unwinds
// through its clean-up and the program ends with the shell's status for the
// signal, 128 + its number (130 for Ctrl+C). Subclasses say which wait the
// interrupt ended.
class Interrupted : public base::Error {
 public:
  Interrupted() : base::Error("interrupted") {}

 protected:
  explicit Interrupted(const std::string& message) : base::Error(message) {}
};
inline constexpr int EXIT_INTERRUPTED = 128 + SIGINT;
// The status for the signal that raised the interrupt flag (130 when none did).
inline int interrupted_exit_status() noexcept {
  const int signum = interrupt_signal();
  return 128 + (signum != 0 ? signum : SIGINT);
}

// Throws Interrupted while the flag is up. A command's failure while the
// flag is up is the interrupt, whatever error the interrupted wait raised (a
// probe's, a key command's, a read's): a command calls this before it
// reports a failure, and the command line ends it as interrupted.
inline void check_interrupt() {
  if (platform::interrupt_requested()) throw Interrupted();
}

}  // namespace orvel::platform
