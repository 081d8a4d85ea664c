/*
 * Starts programs through posix_spawn or a double fork, exchanges data with them over pipes, reads
 * how they ended, and answers questions about processes and the machine, largely from /proc. A
 * spawn checks its strings in ExecVectors, sets up descriptors and signal state, and hands back an
 * object that holds the pid. ChildProcess also owns the parent's pipe ends, which are
 * non-blocking: its transfers wait in poll_or_interrupt, so a deadline, an interrupt or the
 * caller's stop event can end them. read_line, read_exact and communicate draw on one buffer and
 * may follow each other. The signals recorded in self_ignored are shared by the spawn paths, which
 * give them back to children at their defaults.
 */
#include "orvel/platform/process.hpp"


#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif
#include <poll.h>
#include <sched.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "orvel/base/env.hpp"
#include "orvel/base/text.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/poll_wait.hpp"
#include "orvel/platform/signals.hpp"

extern char** environ;

namespace orvel::platform {

namespace fs = std::filesystem;

namespace {

// Takes the error number as an argument instead of reading errno, because callers often close
// descriptors before they throw and close() may overwrite errno. posix_spawn results, which are
// returned and not put in errno, pass through here too.
[[noreturn]] void fail(const std::string& what, int err) {
  throw ProcessError(what + ": " + std::strerror(err), err);
}

// Marks the descriptor as gone after closing it. A second call is then a no-op and cannot close an
// unrelated file that has since been given the same number.
void close_fd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Folds both kinds of ending into one number: a normal exit gives 0 to 255, death by a signal
// gives the negated signal number. A child killed by SIGKILL (9) yields -9, one that called
// exit(9) yields 9.
ExitCode decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return EXIT_NOT_READ;
}

// The exit code of the child `pid` once it has ended (it is reaped then),
// nullopt while it runs. One reaped elsewhere (SIGCHLD ignored) has ended:
// EXIT_NOT_READ.
std::optional<ExitCode> reap_if_ended(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode_status(status);
    // With WNOHANG, 0 means that the child exists but has not changed state yet.
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    if (errno == ECHILD) return EXIT_NOT_READ;
    fail("waitpid failed", errno);
  }
}

using detail::remaining_ms;

using detail::poll_or_interrupt;

// Waits until `fd` is ready for `events`; false when the deadline passed.
// Throws Interrupted on an interrupt from the keyboard or on `stop`.
bool wait_ready(int fd, short events, SteadyTime deadline, const StopEvent* stop) {
  // The result says that a read or write is worth trying, not that it will succeed. Callers loop
  // back to the system call and learn of an end or an error there.
  pollfd p{fd, events, 0};
  return poll_or_interrupt(&p, 1, deadline, stop) > 0;
}

// Waits until `child` has ended or the deadline passes, whichever is first;
// throws Interrupted on an interrupt from the keyboard, or on `stop`, while
// the child runs.
std::optional<ExitCode> wait_exit_or_interrupt(ChildProcess& child, SteadyTime deadline, const StopEvent* stop) {
  // The pause doubles from 200 microseconds up to a cap of 20 milliseconds: 200, 400, 800, 1600,
  // 3200, 6400, 12800, then 20000. A short-lived child is noticed quickly and a long wait costs
  // few wake-ups.
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    // Asked before the interrupt and the deadline are looked at: a child that has already ended
    // yields its exit code even when an interrupt is pending, and a deadline in the past still
    // gets one look.
    if (auto rc = child.poll()) return rc;
    check_interrupt();
    if (stop != nullptr && stop->raised()) throw Interrupted();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // Sleeps no longer than the time left, so the last pause does not overshoot the deadline by a
    // full step.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

// The program, argument and environment arrays of an exec, checked for
// characters no exec can carry.
struct ExecVectors {
  // Builds the pointer arrays over strings that this object owns. It must therefore outlive the
  // exec or spawn call that reads argv and envp. Throws ValueError before any process is created.
  ExecVectors(const std::filesystem::path& program_path, const std::vector<std::string>& args,
              const Environment& env)
      : program(program_path.string()), args_copy(args) {
    env_entries.reserve(env.size());
    for (const auto& [name, value] : env) {
      // An '=' in a name would move the border between name and value, and a NUL would cut the
      // entry short, since exec reads C strings. The message carries the name but never the value,
      // which may be a secret.
      if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
          value.find('\0') != std::string::npos) {
        throw orvel::base::ValueError("illegal environment variable for a child: " + name);
      }
      env_entries.push_back(name + "=" + value);
    }
    // Pointers are taken after the last entry is in place. Growing the vector moves its strings,
    // and a short string keeps its characters inside the object, so an earlier pointer could
    // dangle.
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The program path serves as argv[0]; the caller's arguments start at argv[1].
    argv.push_back(program.data());
    for (auto& a : args_copy) {
      if (a.find('\0') != std::string::npos) throw orvel::base::ValueError("illegal argument for a child");
      argv.push_back(a.data());
    }
    // exec finds the end of both arrays by a null pointer, so the terminator has to come last.
    argv.push_back(nullptr);
  }
  // A copy would hold strings of its own while its argv and envp still pointed into the source
  // object.
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;

  std::string program;
  std::vector<std::string> args_copy;
  std::vector<std::string> env_entries;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// Adds the flag to those already set. The two ends of a pipe are separate open file descriptions,
// so making the parent's end non-blocking leaves the child's end blocking, as ordinary programs
// expect.
void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) fail("fcntl failed", errno);
}

// Picks the numeric entries, process or thread ids, out of a /proc listing; "." and ".." and names
// such as "meminfo" fail. An empty string is not a number.
bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Reads a small /proc file whole; nothing when it cannot be opened or read.
std::optional<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  // Reads to the end of input instead of asking for a size, because /proc files generally report a
  // size of 0.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) return std::nullopt;
    return out;
  }
}

// The children of every thread of `pid` from /proc/<pid>/task/<tid>/children;
// nothing when the kernel does not offer those files.
std::optional<std::vector<int>> children_from_task_files(int pid) {
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(task_dir.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<int> out;
  // Tells "no children" from "cannot know": one readable children file is enough for an answer,
  // even an empty one. With none readable the result is nullopt and the caller turns to the full
  // scan.
  bool any = false;
  while (dirent* e = ::readdir(dir)) {
    if (!all_digits(e->d_name)) continue;
    auto text = read_proc_file(task_dir + "/" + e->d_name + "/children");
    // A thread may end between the listing and the open, so a single missing file is skipped.
    if (!text) continue;
    any = true;
    std::istringstream in(*text);
    int child = 0;
    while (in >> child) out.push_back(child);
  }
  ::closedir(dir);
  if (!any) return std::nullopt;
  return out;
}

// Parent id and state of a process from its stat line; the command name may
// hold blanks and parentheses, so parsing starts after the last ')'.
bool parse_stat(const std::string& stat, char& state, int& ppid) {
  // For "42 (a) b) S 7 1" the last ')' is the one after "b", so the rest is " S 7 1" and gives
  // state S and parent 7. Searching for the first ')' would read "b" as the state.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 1));
  return static_cast<bool>(rest >> state >> ppid);
}


// The signals this process ignores on its own account (SIGPIPE from the
// first spawn on, SIGINT in the embedding worker), one bit each: its
// children get them back at their defaults. A signal the process inherited
// as ignored is not among them and stays ignored in its children too (nohup,
// a background job); one it handles goes back to its default at exec.
std::atomic<unsigned> self_ignored{0};

// Valid for signals 1 to 31, which fit an unsigned of 32 bits; shifting by 32 or more is
// undefined.
constexpr unsigned signal_bit(int signum) { return 1u << static_cast<unsigned>(signum); }

// Records the signal only if it was not already ignored when inherited. That is what later keeps a
// nohup-style setting alive in children while the process's own choice is undone for them.
void ignore_on_own_account(int signum) {
  if (!inherited_as_ignored(signum)) self_ignored.fetch_or(signal_bit(signum));
  ::signal(signum, SIG_IGN);
}

// The signals a spawned child gets back at their defaults.
sigset_t child_signal_defaults() {
  sigset_t defaults;
  sigemptyset(&defaults);
  const unsigned mine = self_ignored.load();
  // Stops at 31 because signal_bit has no room for the real-time signals above it.
  for (int signum = 1; signum < 32; ++signum)
    if ((mine & signal_bit(signum)) != 0) sigaddset(&defaults, signum);
  return defaults;
}

}  // namespace

// Separates "the child no longer reads its input" from other errors. write_all reports it both for
// an input already closed on this side and for a pipe whose reader is gone.
bool ProcessError::broken_pipe() const { return code_ == EPIPE; }

Environment current_environment() {
  Environment env;
  // Splits at the first '=', so "A=b=c" becomes the name A with the value "b=c". Entries without
  // '=' or with an empty name are dropped; ExecVectors would refuse an empty name later.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// With SIGPIPE ignored, writing to a child that has gone fails with EPIPE instead of ending this
// process. The once_flag makes repeated calls, one per spawn, leave the signal's disposition alone
// after the first.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ignore_on_own_account(SIGPIPE); });
}

void ignore_interrupt() { ignore_on_own_account(SIGINT); }

// While SIGCHLD is ignored the kernel reaps children by itself and waitpid answers ECHILD, which
// turns into EXIT_NOT_READ. The default keeps an ended child until its status has been collected.
void default_sigchld() { ::signal(SIGCHLD, SIG_DFL); }

std::string exit_code_text(ExitCode code) { return code == EXIT_NOT_READ ? "unknown" : std::to_string(code); }

// --- ChildProcess ---------------------------------------------------------------

ChildProcess ChildProcess::spawn(const SpawnOptions& options) {
  ignore_sigpipe();
  if (options.program.empty()) throw ProcessError("cannot start a child: no program given", EINVAL);

  // Validated before the pipes are made, so a refused argument leaves no descriptor behind. It
  // stays in scope until posix_spawn has returned, because argv and envp point into it.
  ExecVectors exec(options.program, options.args, options.env);
  const std::string& program = exec.program;
  auto& argv = exec.argv;
  auto& envp = exec.envp;

  // [0] read end, [1] write end; -1 where the stream is not a pipe.
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Works at any stage of the set-up: ends not yet opened are -1 and close_fd passes over them.
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  auto make_pipe = [&](int* p) {
    // Close-on-exec keeps these ends out of children started at the same time by other threads. A
    // stray copy of a write end would hold back the end of output for as long as that other child
    // lives.
    if (::pipe2(p, O_CLOEXEC) != 0) {
      const int err = errno;
      close_all();
      fail("cannot create a pipe", err);
    }
  };
  if (options.input == ChildInput::pipe) make_pipe(in_pipe);
  make_pipe(out_pipe);
  if (options.capture_stderr) make_pipe(err_pipe);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  int rc = 0;
  // For ChildInput::inherit neither branch applies, and the child keeps this process's own
  // standard input.
  if (options.input == ChildInput::pipe) {
    rc = posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else if (options.input == ChildInput::null_device) {
    rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // dup2 gives the child a copy without close-on-exec, so the stream survives the exec while the
  // original pipe descriptor does not.
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // Capturing wins over stderr_fd when both are given. With neither, the child writes to this
  // process's standard error.
  if (rc == 0 && options.capture_stderr) {
    rc = posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  } else if (rc == 0 && options.stderr_fd >= 0) {
    rc = posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, 2);
  }
  // Nothing but the three standard streams reaches the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // File actions run in the order they were added, and before the exec. A relative program path is
  // therefore resolved against the new directory, not the caller's.
  if (rc == 0 && options.cwd) rc = posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  const sigset_t defaults = child_signal_defaults();
  // The signal mask survives an exec. Without the reset, a child started from a thread that blocks
  // signals would begin with them blocked and might never see a SIGTERM.
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group numbered like the child's own pid, which is what lets kill_group
    // address the group by pid_.
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  }
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty_mask);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so rc goes to fail() and errno is not consulted.
  // rc also carries the first failure of the preparation steps, each of which is skipped once it
  // is non-zero.
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    fail("cannot start " + program, rc);
  }

  // From here the object owns the process. Pid and descriptors are stored before set_nonblocking
  // can throw, so on a failure its destructor closes the pipes and kills and reaps the child.
  ChildProcess child;
  child.pid_ = pid;
  child.stop_ = options.stop;
  child.group_leader_ = options.new_process_group;
  // The child's ends must not stay open here. If the parent kept a write end of the output pipe,
  // reading would never come to an end after the child exits.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  child.stdin_fd_ = in_pipe[1];
  child.stdout_fd_ = out_pipe[0];
  child.stderr_fd_ = err_pipe[0];
  if (child.stdin_fd_ >= 0) set_nonblocking(child.stdin_fd_);
  set_nonblocking(child.stdout_fd_);
  if (child.stderr_fd_ >= 0) set_nonblocking(child.stderr_fd_);
  return child;
}

// --- DetachedProcess -------------------------------------------------------------

namespace {

// Writes all of `n` bytes; only async-signal-safe calls (used after fork).
void write_fully(int fd, const void* data, std::size_t n) noexcept {
  // Gives up silently on an error other than EINTR: the caller is a forked process about to exit
  // and has no other channel to report on.
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Reads up to `n` bytes until end of input.
std::size_t read_fully(int fd, void* data, std::size_t n) noexcept {
  char* p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// fork, setsid, fork again, exec: the grandchild's pid and, when its exec
// fails, the errno come back through a close-on-exec pipe.
int spawn_double_forked(const DetachedSpawn& options, const ExecVectors& exec) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) fail("cannot start " + exec.program, errno);
  // Read before the fork, so the forked process works from a plain local copy.
  const unsigned mine = self_ignored.load();
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    fail("cannot start " + exec.program, err);
  }
  if (middle == 0) {
    ::close(report[0]);
    ::setsid();
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) {
      const int err = errno;
      // A pid of 0 says that no grandchild was started; the errno that follows it explains why.
      const int none = 0;
      write_fully(report[1], &none, sizeof none);
      write_fully(report[1], &err, sizeof err);
      ::_exit(127);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    // Standard output and standard error both come from this one descriptor, so they share a file
    // offset and append after each other instead of overwriting.
    const int out = options.output_fd >= 0 ? options.output_fd : ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0) {
      const int err = errno;
      const int none = 0;
      write_fully(report[1], &none, sizeof none);
      write_fully(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The session leader is the middle process, which exits at once. The grandchild belongs to the
    // session without leading it and so cannot acquire a controlling terminal by opening one.
    const pid_t child = ::fork();
    if (child != 0) {
      const int pid = child > 0 ? static_cast<int>(child) : 0;
      write_fully(report[1], &pid, sizeof pid);
      if (child < 0) {
        const int err = errno;
        write_fully(report[1], &err, sizeof err);
      }
      ::_exit(child > 0 ? 0 : 127);
    }
    // As an exec after posix_spawn would find them: what this process
    // handles or ignores on its own account at its default, what it
    // inherited as ignored still ignored.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) {
      // Dispositions are settled before the mask is emptied below: a signal held back until then
      // meets its default or stays ignored, and does not run a handler carried over from the
      // parent by fork.
      if (inherited_as_ignored(sig) && (mine & signal_bit(sig)) == 0) continue;
      struct sigaction reset {};
      reset.sa_handler = SIG_DFL;
      sigemptyset(&reset.sa_mask);
      ::sigaction(sig, &reset, nullptr);
    }
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
    // The passed descriptor becomes PASSED_FD, open across the exec; the
    // report pipe moves out of its way first.
    int report_fd = report[1];
    const bool passing = options.passed_fd >= 0;
    if (passing) {
      if (report_fd == PASSED_FD) report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, PASSED_FD + 1);
      // A dup2 onto the same number changes nothing, not even close-on-exec, so a descriptor that
      // already is PASSED_FD has its flag cleared explicitly. In the other case dup2 makes a copy
      // without the flag.
      const bool placed = report_fd >= 0 && (options.passed_fd == PASSED_FD
                                                 ? ::fcntl(PASSED_FD, F_SETFD, 0) == 0
                                                 : ::dup2(options.passed_fd, PASSED_FD) == PASSED_FD);
      if (!placed) {
        const int err = errno;
        write_fully(report_fd >= 0 ? report_fd : report[1], &err, sizeof err);
        ::_exit(127);
      }
    }
    // Everything else above 2 goes, except the report pipe (close-on-exec).
    const unsigned first = passing ? PASSED_FD + 1 : 3;
    const unsigned keep = static_cast<unsigned>(report_fd);
    // Closes around the report pipe in two ranges. With nothing passed and the pipe at 5, the
    // first call closes 3 to 4 and the second everything from 6 up. With the pipe at 3 the first
    // range would be empty and is skipped.
    if (keep > first) ::close_range(first, keep - 1, 0);
    ::close_range(keep + 1, ~0U, 0);
    ::execve(exec.program.c_str(), exec.argv.data(), exec.envp.data());
    // Reached only when execve failed, since a successful exec does not return.
    const int err = errno;
    write_fully(report_fd, &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  // Reaps the middle process so that it leaves no zombie. Waiting before reading cannot block the
  // writers: the few bytes they send fit into the pipe's buffer.
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int pid = 0;
  const std::size_t got_pid = read_fully(report[0], &pid, sizeof pid);
  int err = 0;
  // Returns once the last write end is closed. A successful exec closes it without writing an
  // errno, so end of input here is the sign of success.
  const std::size_t got_err = read_fully(report[0], &err, sizeof err);
  ::close(report[0]);
  if (got_pid != sizeof pid || pid <= 0) fail("cannot start " + exec.program, got_err == sizeof err ? err : ECHILD);
  if (got_err == sizeof err) fail("cannot start " + exec.program, err);
  return pid;
}

}  // namespace

DetachedProcess DetachedProcess::spawn(const DetachedSpawn& options) {
  ignore_sigpipe();
  if (options.program.empty()) throw ProcessError("cannot start a process: no program given", EINVAL);
  ExecVectors exec(options.program, options.args, options.env);
  if (options.double_fork) {
    DetachedProcess process;
    process.pid_ = spawn_double_forked(options, exec);
    return process;
  }
  // The direct path needs an output descriptor, while the double fork falls back to /dev/null.
  if (options.output_fd < 0) throw ProcessError("cannot start a process: no output given", EBADF);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, options.output_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, options.output_fd, 2);
  // The passed descriptor becomes PASSED_FD without close-on-exec (a dup2
  // onto its own number clears the flag, as posix_spawn does it).
  const bool passing = options.passed_fd >= 0;
  // Comes after the two output copies, so an output_fd that happens to have the number PASSED_FD
  // is duplicated before this step replaces it.
  if (rc == 0 && passing) rc = posix_spawn_file_actions_adddup2(&actions, options.passed_fd, PASSED_FD);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, passing ? PASSED_FD + 1 : 3);
  const sigset_t defaults = child_signal_defaults();
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty_mask);
  // A new session: no controlling terminal, a process group of its own. The
  // exec's own failure comes back as the spawn's result.
  if (rc == 0)
    rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, exec.program.c_str(), &actions, &attr, exec.argv.data(), exec.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) fail("cannot start " + exec.program, rc);
  DetachedProcess process;
  process.pid_ = pid;
  return process;
}

std::optional<ExitCode> DetachedProcess::poll() {
  // The result is kept after the first success. A process can be reaped once; asking again would
  // fail with ECHILD, or meet another child that was given the same pid.
  if (exit_code_ || pid_ <= 0) return exit_code_;
  exit_code_ = reap_if_ended(pid_);
  return exit_code_;
}

// Searches PATH in order for a plain name; a name with a slash is refused, so a path cannot slip
// past the search. Returns the first executable regular file, or nullopt when PATH is unset or has
// no match.
std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const auto path = orvel::base::get_env("PATH");
  if (!path) return std::nullopt;
  std::size_t start = 0;
  // The position one past the end marks the finish. For "/a:/b" (5 characters) the first entry
  // ends at 2 and start becomes 3; the second has no colon, start becomes 6 and the loop stops.
  while (start <= path->size()) {
    const std::size_t colon = path->find(':', start);
    const std::string entry = path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    start = colon == std::string::npos ? path->size() + 1 : colon + 1;
    // Empty and relative entries would depend on the current directory, so they are passed over.
    if (entry.empty() || entry.front() != '/') continue;
    const std::filesystem::path candidate = std::filesystem::path(entry) / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Pids of 0 and below are refused because kill() gives them other meanings: 0 is the caller's own
// group, -1 every process it may signal. The upper check keeps the cast from cutting a large
// number down to some other pid.
bool kill_process(long long pid) noexcept {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

// Same range rules as kill_process, but SIGTERM can be handled, so true means that the signal was
// sent, not that the process has ended.
bool terminate_process(long long pid) noexcept {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

// Shells report a command killed by signal n as 128 + n. This turns it into the form of
// decode_status: 143 becomes -15 and 130 becomes -2, while 128 and ordinary codes stay. A program
// that itself exits with 143 looks the same.
ExitCode through_shell(ExitCode code) noexcept { return code > 128 && code < 128 + NSIG ? 128 - code : code; }

// Not a pure question: when the child died of SIGINT, SIGTERM or SIGHUP and that signal counts as
// an interrupt here, the interrupt flag is raised for this process too. Expects the negative form,
// so a shell's 130 has to go through through_shell first.
bool counts_as_interrupt(ExitCode code) noexcept {
  const int signum = -code;
  if (signum != SIGINT && signum != SIGTERM && signum != SIGHUP) return false;
  if (!signal_raises_interrupt(signum)) return false;
  raise_interrupt_flag(signum);
  return true;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      stop_(other.stop_),
      stdin_fd_(other.stdin_fd_),
      stdout_fd_(other.stdout_fd_),
      stderr_fd_(other.stderr_fd_),
      group_leader_(other.group_leader_),
      exit_code_(other.exit_code_),
      buf_(std::move(other.buf_)),
      buf_pos_(other.buf_pos_),
      eof_(other.eof_),
      last_line_unterminated_(other.last_line_unterminated_),
      err_buf_(std::move(other.err_buf_)) {
  // The source gives up pid and descriptors, so its destructor neither closes pipes nor kills the
  // process that now belongs to the new object.
  other.pid_ = -1;
  other.stdin_fd_ = -1;
  other.stdout_fd_ = -1;
  other.stderr_fd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is given up first: its pipes are closed, and if it has not been seen
    // to end, it is killed and reaped. Assignment can therefore block briefly.
    release();
    pid_ = other.pid_;
    stop_ = other.stop_;
    stdin_fd_ = other.stdin_fd_;
    stdout_fd_ = other.stdout_fd_;
    stderr_fd_ = other.stderr_fd_;
    group_leader_ = other.group_leader_;
    exit_code_ = other.exit_code_;
    buf_ = std::move(other.buf_);
    buf_pos_ = other.buf_pos_;
    eof_ = other.eof_;
    last_line_unterminated_ = other.last_line_unterminated_;
    err_buf_ = std::move(other.err_buf_);
    other.pid_ = -1;
    other.stdin_fd_ = -1;
    other.stdout_fd_ = -1;
    other.stderr_fd_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

// Closes the pipes, then makes sure that no running child or zombie is left behind. The exit code
// check matters: once the child has been reaped, its pid may belong to a stranger.
void ChildProcess::release() noexcept {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  if (pid_ > 0 && !exit_code_) kill_and_wait();
  pid_ = -1;
}

// Tries the write first and consults the deadline only when the pipe is full, so data that fits at
// once goes out even after the deadline. On ProcessTimeout or Interrupted a part of the data may
// already have reached the child.
void ChildProcess::write_all(std::string_view data, SteadyTime deadline) {
  if (stdin_fd_ < 0) throw ProcessError("write to a child: its input is closed", EPIPE);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(stdin_fd_, p, left);
    if (n > 0) {
      p += n;
      // A non-blocking write may take only part of the data; the loop goes on from the first byte
      // not taken.
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(stdin_fd_, POLLOUT, deadline, stop_)) throw ProcessTimeout("timed out writing to a child");
      continue;
    }
    fail("write to a child failed", n < 0 ? errno : EIO);
  }
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

// Adds at most one chunk to the buffer and reports whether anything came. Once false it stays
// false, because eof_ is remembered. It may shift the buffer's contents, so positions held by the
// caller are stale afterwards.
bool ChildProcess::fill(SteadyTime deadline) {
  if (eof_) return false;
  if (stdout_fd_ < 0) {
    eof_ = true;
    return false;
  }
  // A fully read buffer is emptied for free. Otherwise the consumed front is cut off only beyond 1
  // MiB, since erasing moves the unread rest and would be costly after every line.
  if (buf_pos_ > 0 && buf_pos_ == buf_.size()) {
    buf_.clear();
    buf_pos_ = 0;
  } else if (buf_pos_ > (1u << 20)) {
    buf_.erase(0, buf_pos_);
    buf_pos_ = 0;
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(stdout_fd_, POLLIN, deadline, stop_)) throw ProcessTimeout("timed out reading from a child");
      continue;
    }
    fail("read from a child failed", errno);
  }
}

// Returns a line without its newline; an empty line is an empty string, while nullopt means the
// end of output. A last piece without a newline is returned as a line, with
// last_line_unterminated_ set to tell the difference.
std::optional<std::string> ChildProcess::read_line(SteadyTime deadline, std::size_t max_length) {
  last_line_unterminated_ = false;
  std::size_t searched = buf_pos_;
  for (;;) {
    const auto nl = buf_.find('\n', searched);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(buf_pos_, nl - buf_pos_);
      buf_pos_ = nl + 1;
      return line;
    }
    // Bounds what is buffered while no newline turns up, so a child that never ends its line
    // cannot grow the buffer without limit.
    if (buf_.size() - buf_pos_ > max_length) {
      throw ProcessError("a line from a child exceeds " + std::to_string(max_length) + " bytes", EMSGSIZE);
    }
    // fill() may move the buffer's contents; search again from the unread start.
    const std::size_t unread_before = buf_.size() - buf_pos_;
    if (!fill(deadline)) {
      if (buf_pos_ == buf_.size()) return std::nullopt;
      std::string rest = buf_.substr(buf_pos_);
      buf_pos_ = buf_.size();
      last_line_unterminated_ = true;
      return rest;
    }
    // Bytes already searched are not searched again. If the unread start was 1048600 with 30 bytes
    // after it, fill() moves those to the front, buf_pos_ becomes 0 and the search resumes at 30.
    searched = buf_pos_ + unread_before;
  }
}

// Returns fewer than n bytes only when the output ended. After a time-out or an interrupt, bytes
// already placed in out count as consumed and are not put back.
std::size_t ChildProcess::read_exact(char* out, std::size_t n, SteadyTime deadline) {
  // Buffered bytes come first to keep the order: the direct reads below start only when the buffer
  // had less than n and is now used up.
  std::size_t got = std::min(n, buf_.size() - buf_pos_);
  if (got > 0) {
    std::memcpy(out, buf_.data() + buf_pos_, got);
    buf_pos_ += got;
  }
  // The rest goes straight from the pipe into `out`.
  while (got < n && !eof_ && stdout_fd_ >= 0) {
    const ssize_t r = ::read(stdout_fd_, out + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) {
      eof_ = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(stdout_fd_, POLLIN, deadline, stop_)) throw ProcessTimeout("timed out reading from a child");
      continue;
    }
    fail("read from a child failed", errno);
  }
  return got;
}

std::optional<ExitCode> ChildProcess::poll() {
  if (exit_code_ || pid_ <= 0) return exit_code_;
  exit_code_ = reap_if_ended(pid_);
  return exit_code_;
}

// Waits like wait_for_or_interrupt but looks at neither the interrupt flag nor the stop event. A
// limit of 0 is a single poll, and nullopt leaves the child running.
std::optional<ExitCode> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (auto rc = poll()) return rc;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

std::optional<ExitCode> ChildProcess::wait_for_or_interrupt(std::chrono::milliseconds limit) {
  return wait_exit_or_interrupt(*this, std::chrono::steady_clock::now() + limit, stop_);
}

bool ChildProcess::terminate() noexcept {
  // Once the exit code is known the pid has been given back to the system and may name another
  // process. Until then even an ended child keeps its pid reserved, so the signal cannot go
  // astray.
  if (pid_ <= 0 || exit_code_) return false;
  return ::kill(pid_, SIGTERM) == 0;
}

bool ChildProcess::kill() noexcept {
  if (pid_ <= 0 || exit_code_) return false;
  return ::kill(pid_, SIGKILL) == 0;
}

// Blocks until the child is reaped and cannot throw, as the destructor path requires. If the
// status is not available, EXIT_NOT_READ is stored, so later calls return without another signal
// or wait.
ExitCode ChildProcess::kill_and_wait() noexcept {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return EXIT_NOT_READ;
  ::kill(pid_, SIGKILL);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      exit_code_ = decode_status(status);
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    exit_code_ = EXIT_NOT_READ;
    break;
  }
  return *exit_code_;
}

// Does not look at the exit code, because members of the group can outlive the leader. Returns
// false when no member is left; other failures throw.
bool ChildProcess::kill_group() {
  if (!group_leader_) throw ProcessError("the child leads no process group of its own", EINVAL);
  if (pid_ <= 0) return false;
  // A negative pid addresses the whole process group with that number.
  if (::kill(-pid_, SIGKILL) == 0) return true;
  if (errno == ESRCH) return false;
  fail("cannot kill the process group " + std::to_string(pid_), errno);
}

// Kills the descendants as well, including those that moved to a process group of their own.
// Nothing is reaped here: the child's exit code still has to be fetched with poll or one of the
// waits.
bool ChildProcess::kill_tree() {
  if (pid_ <= 0 || exit_code_) return false;
  // A stopped process starts nothing, so the tree is stopped level by level
  // until a listing finds no new member, and only then killed.
  std::vector<int> tree;
  ::kill(pid_, SIGSTOP);
  // Bounds the search, so a tree that keeps gaining members cannot hold the loop for ever.
  constexpr int kMaxRounds = 16;
  for (int round = 0; round < kMaxRounds; ++round) {
    bool found_new = false;
    for (const int member : process_descendants(pid_)) {
      // Members stopped in an earlier round show up again in each listing; a round that adds none
      // ends the search.
      if (std::find(tree.begin(), tree.end(), member) != tree.end()) continue;
      ::kill(member, SIGSTOP);
      tree.push_back(member);
      found_new = true;
    }
    if (!found_new) break;
  }
  // SIGKILL also works on stopped processes, so none has to be continued first.
  for (const int member : tree) ::kill(member, SIGKILL);
  return ::kill(pid_, SIGKILL) == 0;
}

namespace {

// Reads what `fd` has now into `into`. False at end of output.
bool drain_available(int fd, std::string& into) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      into.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    fail("read from a child failed", errno);
  }
}

ChildOutput timed_out_output() {
  ChildOutput out;
  out.timed_out = true;
  return out;
}

}  // namespace

// Collects both streams until they end, then the exit code, all under one deadline. Standard input
// is left as it is, so for a child that reads to the end of its input, call close_stdin first. On
// a time-out the child keeps running and what was read stays in the buffers.
ChildOutput ChildProcess::communicate(SteadyTime deadline, std::size_t max_bytes) {
  auto too_large = [&](std::size_t n) {
    if (n > max_bytes) {
      throw ProcessError("the output of a child exceeds " + std::to_string(max_bytes) + " bytes", EMSGSIZE);
    }
  };
  for (;;) {
    // Both pipes are watched together. Reading one to its end first could stall: the child would
    // block on the other pipe once that is full.
    pollfd fds[2];
    nfds_t count = 0;
    const bool want_out = !eof_ && stdout_fd_ >= 0;
    if (want_out) fds[count++] = pollfd{stdout_fd_, POLLIN, 0};
    if (stderr_fd_ >= 0) fds[count++] = pollfd{stderr_fd_, POLLIN, 0};
    if (count == 0) break;
    if (poll_or_interrupt(fds, count, deadline, stop_) == 0) return timed_out_output();
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == stdout_fd_) {
        // The two streams record their end differently: eof_ for standard output, a closed
        // descriptor for standard error. Either way the stream drops out of the next round, and
        // the loop stops when neither is left.
        if (!drain_available(stdout_fd_, buf_)) eof_ = true;
        // Counts only unread bytes, so lines already taken by read_line do not use up the limit.
        // Standard error is measured against the same limit separately.
        too_large(buf_.size() - buf_pos_);
      } else {
        if (!drain_available(stderr_fd_, err_buf_)) close_fd(stderr_fd_);
        too_large(err_buf_.size());
      }
    }
  }
  // A child may close its output and go on working, so the end of both streams does not prove that
  // it has exited.
  const auto code = wait_exit_or_interrupt(*this, deadline, stop_);
  if (!code) return timed_out_output();
  ChildOutput result;
  result.exit_code = *code;
  // Handed over, not copied: the output may be a secret the caller wipes.
  buf_.erase(0, buf_pos_);
  result.out = std::move(buf_);
  // A moved-from string is valid but has no specified content, so it is cleared to keep it in step
  // with buf_pos_.
  buf_.clear();
  buf_pos_ = 0;
  result.err = std::move(err_buf_);
  err_buf_.clear();
  return result;
}

// --- system programs --------------------------------------------------------------

bool is_storage_secret_name(std::string_view name) {
  const std::string upper = orvel::base::ascii_upper(name);
  for (std::string_view suffix : {"STORAGE_PASSWORD", "RECOVERY_KEY", "STORAGE_KEY_COMMAND", "STORAGE_KEY_SOURCE"}) {
    if (upper == suffix) return true;
    // A prefix must be set off by '_': "APP_RECOVERY_KEY" matches and "MYRECOVERY_KEY" does not.
    // Upper-casing the name first makes "app_recovery_key" match too.
    if (upper.size() > suffix.size() && upper.ends_with(suffix) && upper[upper.size() - suffix.size() - 1] == '_') {
      return true;
    }
  }
  return false;
}

// Works on its own copy, so the caller's environment keeps the entries.
Environment without_storage_secrets(Environment env) {
  std::erase_if(env, [](const auto& entry) { return is_storage_secret_name(entry.first); });
  return env;
}

// Ignores PATH and looks in fixed system directories, so the environment has no say in which
// program runs. An absolute path is taken if it is executable; a relative one with a slash is
// refused.
std::optional<fs::path> find_system_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const fs::path given(name);
  if (given.is_absolute()) return is_executable_file(given) ? std::optional<fs::path>(given) : std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    fs::path candidate = fs::path(dir) / given;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Runs a program to its end and returns its exit code and both outputs. A non-zero exit code is a
// result here, not an error; exceptions stand for a program that cannot be found or started, a
// time-out, an interrupt or too much output.
ProgramRun run_system_program(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  if (args.empty()) throw ProcessError("no program given", EINVAL);
  const auto program = find_system_program(args.front());
  if (!program) {
    throw ProcessError("[Errno 2] No such file or directory: " + orvel::base::py_repr(args.front()), ENOENT);
  }
  SpawnOptions spawn;
  spawn.program = *program;
  spawn.args.assign(args.begin() + 1, args.end());
  spawn.env = without_storage_secrets(current_environment());
  spawn.input = ChildInput::inherit;
  spawn.capture_stderr = true;
  ChildProcess child = ChildProcess::spawn(spawn);
  ChildOutput output = child.communicate(std::chrono::steady_clock::now() + timeout);
  if (output.timed_out) {
    // communicate leaves a timed-out child running, so it is ended and reaped before the time-out
    // is reported.
    child.kill_and_wait();
    std::string listed = "[";
    for (std::size_t i = 0; i < args.size(); ++i) listed += (i ? ", " : "") + orvel::base::py_repr(args[i]);
    listed += "]";
    // The cast drops fractions, so a limit of 1500 ms is reported as 1 seconds.
    throw ProcessTimeout("Command '" + listed + "' timed out after " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                         " seconds");
  }
  return ProgramRun{output.exit_code, std::move(output.out), std::move(output.err)};
}

// --- this process -----------------------------------------------------------------

std::FILE* take_stdout() {
  // Moves the real standard output to a private descriptor of 3 or above, then points descriptor 1
  // at standard error. Stray prints then cannot mix with the output proper, and close-on-exec
  // keeps the private copy from children. Meant for one call: a second would duplicate the
  // redirected stream.
  const int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) fail("cannot duplicate standard output", errno);
  if (::dup2(2, 1) < 0) {
    const int err = errno;
    ::close(fd);
    fail("cannot redirect standard output", err);
  }
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    fail("cannot open a stream on standard output", err);
  }
  // Fully buffered with 64 KiB, so data appears only when the buffer fills or the caller flushes
  // or closes the stream.
  std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
  return f;
}

int current_pid() { return static_cast<int>(::getpid()); }

std::string os_name() {
  struct utsname info {};
  if (::uname(&info) != 0) return {};
  return orvel::base::ascii_lower(info.sysname);
}

// Names the target this binary was built for, not the machine it runs on: a 32-bit x86 build says
// i686 on a 64-bit kernel too.
std::string build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  return "i686";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "armv7l";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  // Tested before the plain powerpc64 case, which would match little-endian builds as well.
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__loongarch64)
  return "loongarch64";
#else
  return "unknown";
#endif
}

// Reads the version of the glibc loaded at run time, not that of the headers: "2.39" gives {2,
// 39}. Builds for another C library get nullopt.
std::optional<std::pair<int, int>> c_library_version() {
#ifdef __GLIBC__
  const std::string text = ::gnu_get_libc_version();
  int major = 0;
  int minor = 0;
  char dot = 0;
  std::istringstream in(text);
  if (in >> major >> dot >> minor && dot == '.') return std::pair{major, minor};
#endif
  return std::nullopt;
}

std::optional<fs::path> current_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

// A non-empty HOME wins over the user database, so a caller can redirect it. The strings of the
// passwd entry live in buf, and the returned path copies its text before buf goes away.
fs::path user_home_directory() {
  if (auto home = base::get_env("HOME"); home && !home->empty()) return fs::path(*home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0')
    return fs::path(found->pw_dir);
  throw ProcessError("cannot determine the home directory of the current user", rc);
}

// Directories usually carry the execute bit too, hence the test for a regular file. stat follows
// symbolic links, so a link to a program counts.
bool is_executable_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

fs::path create_private_temp_dir(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X in place, which is why it gets the string's own writable buffer,
  // and creates the directory with access for its owner alone. Removing it is left to the caller.
  if (::mkdtemp(templ.data()) == nullptr) fail("cannot create a private directory under " + base.string(), errno);
  return fs::path(templ);
}

// --- process readings -------------------------------------------------------------

bool process_running(int pid) {
  if (pid <= 0) return false;
  auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  char state = 0;
  int ppid = 0;
  if (!parse_stat(*stat, state, ppid)) return false;
  // A zombie still has a stat file but runs no more, so Z counts as ended, as do the dead states X
  // and x.
  return state != 'Z' && state != 'X' && state != 'x';
}

// Lists the descendants without pid itself, each after its parent. The reading is no snapshot:
// processes may start or end during the walk, which is why kill_tree repeats it.
std::vector<int> process_descendants(int pid) {
  // Cheap path: walk the children files down from `pid`.
  {
    std::vector<int> out;
    std::vector<int> todo{pid};
    bool ok = true;
    while (ok && !todo.empty()) {
      const int p = todo.back();
      todo.pop_back();
      auto kids = children_from_task_files(p);
      if (!kids) {
        // The process may have ended meanwhile; only the root must be there.
        if (p == pid) ok = false;
        continue;
      }
      for (int c : *kids) {
        // Skips ids already seen. Ids can be reused while the walk is under way, and without this
        // check a loop in the readings would never end.
        if (c == pid || std::find(out.begin(), out.end(), c) != out.end()) continue;
        out.push_back(c);
        todo.push_back(c);
      }
    }
    if (ok) return out;
  }
  // Otherwise scan the whole process table for parent links.
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) fail("cannot list /proc", errno);
  // Maps a parent id to its children, gathered in one pass over /proc, so the walk below needs no
  // further file reads.
  std::unordered_map<int, std::vector<int>> children;
  while (dirent* e = ::readdir(dir)) {
    if (!all_digits(e->d_name)) continue;
    const int id = std::atoi(e->d_name);
    auto stat = read_proc_file(std::string("/proc/") + e->d_name + "/stat");
    if (!stat) continue;  // ended while we looked
    char state = 0;
    int ppid = 0;
    if (parse_stat(*stat, state, ppid)) children[ppid].push_back(id);
  }
  ::closedir(dir);
  std::vector<int> out;
  std::vector<int> todo{pid};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    auto it = children.find(p);
    if (it == children.end()) continue;
    for (int c : it->second) {
      if (std::find(out.begin(), out.end(), c) != out.end() || c == pid) continue;
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

// statm counts in pages and its second field is the resident part: 2500 pages of 4096 bytes give
// 10240000.
std::uint64_t process_resident_bytes(int pid) {
  auto statm = read_proc_file("/proc/" + std::to_string(pid) + "/statm");
  if (!statm) throw ProcessError("no such process: " + std::to_string(pid), ESRCH);
  std::istringstream in(*statm);
  std::uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) throw ProcessError("cannot read the memory of process " + std::to_string(pid), EIO);
  const long page = ::sysconf(_SC_PAGESIZE);
  return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

std::optional<SystemMemory> system_memory() {
  // "MemTotal:  16318480 kB" lines; MemAvailable is the kernel's own estimate
  // of what new work can take without swapping.
  auto text = read_proc_file("/proc/meminfo");
  if (!text) return std::nullopt;
  std::optional<std::uint64_t> total, available;
  std::istringstream in(*text);
  std::string key;
  std::uint64_t value = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (!(fields >> key >> value)) continue;
    // At the end of a line the extraction leaves the old text in place. Without the reset, a line
    // that has no unit would inherit "kB" from the line before and be multiplied by 1024.
    unit.clear();
    fields >> unit;
    // 16318480 kB become 16710123520 bytes.
    const std::uint64_t bytes = unit == "kB" ? value * 1024 : value;
    if (key == "MemTotal:") total = bytes;
    else if (key == "MemAvailable:") available = bytes;
  }
  if (!total || !available) return std::nullopt;
  return SystemMemory{*available, *total};
}

std::string render_call_stack(int max_frames) {
  if (max_frames <= 0) return {};
  // One slot more than asked for, because the first holds this function's own frame, which is left
  // out of the result.
  std::vector<void*> frames(static_cast<std::size_t>(max_frames) + 1);
  const int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  char** symbols = ::backtrace_symbols(frames.data(), n);
  std::vector<std::string> lines;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    std::string line = symbols ? symbols[i] : "?";
    // "module(mangled+0x1f) [0x...]": demangle the name when there is one.
    const auto open = line.find('(');
    const auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // In "app(_Z3foov+0x1f)" the '(' is at 3 and the '+' at 11, so the 7 characters between them
    // become "foo()". In "app(+0x1f)" nothing stands between them and the line stays as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      const std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled) line.replace(open + 1, plus - open - 1, demangled);
      std::free(demangled);
    }
    lines.push_back("  " + line + "\n");
  }
  // backtrace_symbols returns a single allocation for the array and its strings, so one free
  // releases everything.
  std::free(symbols);
  std::string out;
  // Reversed, so the outermost caller comes first and the most recent call last.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it;
  return out;
}

// Counts the processors the calling thread may run on, so a restricted affinity lowers the number.
// The fallback may return 0 when the count is unknown, so callers must be ready for that.
unsigned usable_processor_count() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

void set_current_thread_name(std::string_view name) noexcept {
  char buf[16] = {};
  // Linux allows 16 bytes including the terminating NUL and refuses longer names outright, so a
  // name of 20 characters is cut to its first 15.
  const std::size_t n = std::min<std::size_t>(name.size(), sizeof buf - 1);
  std::memcpy(buf, name.data(), n);
  ::pthread_setname_np(::pthread_self(), buf);
}

std::string current_thread_name() {
  char buf[64] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace orvel::platform
