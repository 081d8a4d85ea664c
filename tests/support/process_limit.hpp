#pragma once
// Programs (or a piece of a test) run as an ordinary user under a process
// limit, as `prlimit --nproc` runs them. The kernel counts RLIMIT_NPROC over
// every task (thread) of a real user id on the machine, and does not hold
// root to it: so a run switches to a user id of this test process's own,
// that no other process uses (another test process, from another checkout
// at the same time, derives another), and its limit is set to the tasks that
// user runs at that moment plus the run's own. The files a run needs are
// made that user's first (give_to). Tests that use this are registered to
// run alone (suites named *ProcessLimit*).
#include <sys/resource.h>
#include <sys/types.h>

#include <csignal>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvel/platform/process.hpp"

namespace orvel::testing {

struct LimitedUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

// This test process's user for limited runs; std::nullopt where there can be
// none here, with the reason in `why_not` (a test skips with it): the test
// does not run as root, or the system does not let it switch to another
// user.
std::optional<LimitedUser> limited_user(std::string& why_not);

// `path` and everything below it made `user`'s (links themselves, not what
// they lead to).
void give_to(const LimitedUser& user, const std::filesystem::path& path);

// The tasks (threads) of every process whose real user id is `uid`, counted
// from /proc.
std::size_t tasks_of(uid_t uid);

struct LimitedRun {
  int status = -1;         // the exit status; -signal where a signal ended it
  bool timed_out = false;  // ended by force after its time
  std::string out;
  std::string err;
  // "exit 1", "signal 11", "timed out", and the end of the standard error.
  std::string describe() const;
};

struct LimitedProgram {
  std::string program;
  std::vector<std::string> args;
  platform::Environment env;  // the whole environment
  std::filesystem::path cwd;  // "" : the test's own
  // Where set, asked while the program runs with its standard error so far;
  // once it holds, `stop_signal` goes to the program (a daemon that serves,
  // then is stopped).
  std::function<bool(const std::string& err)> stop_when;
  int stop_signal = SIGTERM;
};

// Runs `run` as `user` with its standard input on /dev/null, in a process
// group of its own, with RLIMIT_NPROC at the tasks `user` runs right before
// plus `tasks` (the run's own, its first thread included; std::nullopt: no
// limit), ended by force (the whole group) after `seconds`.
LimitedRun run_limited(const LimitedUser& user, const LimitedProgram& run, std::optional<unsigned> tasks,
                       int seconds = 60);
// The same with `body` in a forked child of this process; its result is the
// exit status, and what it writes to its standard output and error (flushed
// at its end) is the run's.
LimitedRun run_limited(const LimitedUser& user, const std::function<int()>& body, std::optional<unsigned> tasks,
                       int seconds = 60);

// Runs `run` as this process's user under an address-space limit
// (RLIMIT_AS, which its children inherit) of `limit_bytes`, otherwise as
// run_limited() runs it.
LimitedRun run_under_address_limit(const LimitedProgram& run, rlim_t limit_bytes, int seconds = 60);

// Why programs cannot be run under the limit in this build, or std::nullopt:
// a sanitizer's runtime starts tasks of its own in the program (the leak
// check's at its end), which the limit counts against the program.
std::optional<std::string> sanitizer_refusal();

}  // namespace orvel::testing
