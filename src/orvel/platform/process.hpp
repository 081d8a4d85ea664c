#pragma once
// Child processes and process readings.
//
// A child is started from an explicit program path and argument list (never
// searched on PATH; a shell only where the caller names one) with a complete
// environment map. Its standard output is a pipe to the parent; its standard
// input is a pipe, the null device or the parent's own; its standard error
// goes to a pipe, to a file the caller opened or to the parent's own. A child
// may lead a process group of its own, so that everything it starts can be
// ended with it. Every descriptor the parent creates is
// close-on-exec, and the child closes every descriptor above 2 before it runs,
// so nothing else leaks into it. SIGPIPE is ignored in the parent from the
// first spawn on, so writing to a child that has gone fails with EPIPE
// instead of killing the parent; the child gets the default disposition back.
// A signal this process inherited as ignored stays ignored in its children.
//
// Every read, write and wait takes a deadline or a time limit. The reads,
// writes and communicate() also end on an interrupt from the keyboard (the
// process's interrupt flag, signals.hpp): they throw Interrupted
// (console.hpp), which is neither a ProcessError nor a time-out, and leave
// the child as it is, so that the caller can end it (and what it started)
// before it passes the interruption on. wait_for() and the kills do not look
// at the flag: clean-up after an interrupt still works (wait_for_or_interrupt
// is the wait that does). A child started with a StopEvent of its owner's
// (SpawnOptions::stop) has the same waits end on that event too.
//
// Process readings (resident memory, descendants, liveness) come from /proc.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/base/errors.hpp"

namespace orvel::platform {

class StopEvent;

using SteadyTime = std::chrono::steady_clock::time_point;

// A process call failed. `code()` holds the errno value (0 when none).
class ProcessError : public orvel::base::Error {
 public:
  ProcessError(const std::string& message, int code) : Error(message), code_(code) {}
  int code() const { return code_; }
  // The other end of a pipe is closed (EPIPE).
  bool broken_pipe() const;

 private:
  int code_;
};

// A read or write did not complete before its deadline.
class ProcessTimeout : public ProcessError {
 public:
  explicit ProcessTimeout(const std::string& message) : ProcessError(message, 0) {}
};

// Name -> value; the environment a child receives, exactly.
using Environment = std::map<std::string, std::string>;

// A copy of this process's own environment (not the in-process overlay).
Environment current_environment();

// Whether an environment variable carries a storage secret that a child must
// not inherit unless it needs it: *_STORAGE_PASSWORD, *_RECOVERY_KEY,
// *_STORAGE_KEY_COMMAND, *_STORAGE_KEY_SOURCE (any case).
bool is_storage_secret_name(std::string_view name);
// `env` without the storage secrets.
Environment without_storage_secrets(Environment env);

// Where a child's standard input comes from.
enum class ChildInput {
  pipe,         // a pipe the parent writes (write_all, close_stdin)
  null_device,  // /dev/null: the child reads end of input at once
  inherit,      // the parent's own standard input
};

struct SpawnOptions {
  std::filesystem::path program;   // run as given: no shell, no PATH search
  std::vector<std::string> args;   // argv[1..]; argv[0] is the program path
  Environment env;                 // the child's whole environment
  ChildInput input = ChildInput::pipe;
  // Standard error into a pipe the parent reads through communicate();
  // stderr_fd is then not used.
  bool capture_stderr = false;
  // Descriptor that becomes the child's standard error; -1 inherits the parent's.
  int stderr_fd = -1;
  // The child leads a new process group, so kill_group() also reaches every
  // process it starts (unless one of them leaves the group on purpose).
  bool new_process_group = false;
  // The child's working folder; none: the parent's.
  std::optional<std::filesystem::path> cwd;
  // Its owner's stop (signals.hpp): the waits on this child end on it as on
  // the interrupt flag. Must outlive the child's handle.
  const StopEvent* stop = nullptr;
};

// How a child ended, read the way Python's subprocess reports it: the exit
// status, or minus the number of the signal that ended it.
using ExitCode = int;
// The code of a child whose end could not be read: something else reaped it
// (SIGCHLD ignored makes the kernel do so). Neither an exit status (0 to 255)
// nor a signal (negative), so it is never taken for a success or for a death
// by a signal: it is the child's failure.
inline constexpr ExitCode EXIT_NOT_READ = 256;
// The code as messages give it: the number, or "unknown" for EXIT_NOT_READ.
std::string exit_code_text(ExitCode code);

// What communicate() gathered.
struct ChildOutput {
  bool timed_out = false;        // the deadline passed first; nothing below is set
  ExitCode exit_code = 0;        // how the child ended
  std::string out;               // all of its standard output
  std::string err;               // all of its standard error (when captured)
};

class ChildProcess {
 public:
  // Starts the child. Throws ProcessError (errno of the failing call) when the
  // pipes cannot be made or the program cannot be started.
  static ChildProcess spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pipes; a child that is still running is killed and reaped, so
  // a dropped handle never leaves a process or a zombie behind.
  ~ChildProcess();

  int pid() const { return pid_; }

  // --- standard input ---
  // Writes all of `data` to the child's input. Throws ProcessTimeout when the
  // deadline passes first, ProcessError (broken_pipe() when the child has
  // closed its end) on failure.
  void write_all(std::string_view data, SteadyTime deadline);
  // Closes the parent's end of the child's input (the child reads end of input).
  void close_stdin();

  // --- standard output ---
  // The next line without its line feed; at end of output a last unterminated
  // piece is returned as a line, then nothing. Throws ProcessTimeout when no
  // complete line arrived before the deadline, ProcessError when the line
  // grows beyond `max_length` bytes or the read fails.
  std::optional<std::string> read_line(SteadyTime deadline, std::size_t max_length = 64u << 20);
  // Whether the line the latest read_line() returned was that last
  // unterminated piece: the output ended (the child exited or closed it)
  // before the line's line feed came. False after a whole line, and when
  // read_line() returned nothing.
  bool last_line_unterminated() const { return last_line_unterminated_; }
  // Reads exactly `n` bytes into `out` unless output ends first; returns the
  // number of bytes read. Throws ProcessTimeout / ProcessError.
  std::size_t read_exact(char* out, std::size_t n, SteadyTime deadline);
  // Bytes already read from the pipe and not yet handed out.
  std::size_t buffered() const { return buf_.size() - buf_pos_; }

  // --- status ---
  // The exit code when the child has ended (reaps it), else nothing.
  std::optional<ExitCode> poll();
  // Waits at most `limit` for the child to end.
  std::optional<ExitCode> wait_for(std::chrono::milliseconds limit);
  // wait_for() that also ends on the interrupt flag (and the owner's stop):
  // throws Interrupted when either is up before or during the wait and the
  // child has not ended; the child is left as it is.
  std::optional<ExitCode> wait_for_or_interrupt(std::chrono::milliseconds limit);
  // SIGTERM / SIGKILL. False when the signal could not be sent (already reaped
  // or gone); never throws.
  bool terminate() noexcept;
  bool kill() noexcept;
  // Kills the child if it still runs and reaps it; returns its exit code.
  ExitCode kill_and_wait() noexcept;
  // SIGKILL to the child's whole process group (a child started with
  // new_process_group). False when the group has already gone; throws
  // ProcessError when the signal cannot be sent for another reason or the
  // child leads no group of its own.
  bool kill_group();
  // SIGKILL to the child and to every process it started that is still its
  // descendant, for a child that shares this process's group (and so cannot
  // be ended through a group of its own). The tree is stopped first, so that
  // nothing it starts meanwhile escapes the kill. False when the child has
  // already been reaped; throws ProcessError when the process table cannot
  // be read.
  bool kill_tree();

  // Reads standard output and, when captured, standard error as they come,
  // until both have ended and the child has exited, or until the deadline.
  // On time-out the child is left as it is and what was read stays here, so a
  // later call (after a kill, say) goes on from there. Throws ProcessError
  // when an output grows beyond `max_bytes` or a read fails, Interrupted when
  // the interrupt flag is up (the child is left as on a time-out).
  ChildOutput communicate(SteadyTime deadline, std::size_t max_bytes = std::size_t{16} << 20);

 private:
  ChildProcess() = default;
  void release() noexcept;
  bool fill(SteadyTime deadline);

  int pid_ = -1;
  const StopEvent* stop_ = nullptr;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool group_leader_ = false;
  std::optional<ExitCode> exit_code_;
  std::string buf_;
  std::size_t buf_pos_ = 0;
  bool eof_ = false;
  bool last_line_unterminated_ = false;
  std::string err_buf_;
};

// The descriptor number on which a detached process finds the descriptor
// its starter passed it (DetachedSpawn::passed_fd).
inline constexpr int PASSED_FD = 3;

// A process started to outlive its starter: a session of its own (no
// controlling terminal, outside the starter's process group, so a Ctrl+C at
// the starter's terminal does not reach it), standard input on the null
// device, standard output and standard error on `output_fd`, no other
// descriptor but the one passed on purpose. Dropping the handle leaves the
// process running.
struct DetachedSpawn {
  std::filesystem::path program;   // run as given: no shell, no PATH search
  std::vector<std::string> args;   // argv[1..]
  Environment env;                 // the whole environment
  int output_fd = -1;              // standard output and standard error; -1: the null device
  // Started through an intermediate process that ends at once, so the
  // process is not this one's child (no zombie to reap); pid() is then the
  // real process's id, and a program that cannot run is still reported here.
  // poll() knows nothing of such a process.
  bool double_fork = false;
  // The working folder (double_fork only); none: the starter's.
  std::optional<std::filesystem::path> cwd;
  // A descriptor of the starter's that the process gets as PASSED_FD, open
  // across the exec (a lock it takes over, say); -1: none.
  int passed_fd = -1;
};

class DetachedProcess {
 public:
  // Starts the process; a program that cannot be run (missing, not
  // executable) is reported here as ProcessError with exec's errno.
  static DetachedProcess spawn(const DetachedSpawn& options);

  int pid() const { return pid_; }
  // The exit code once the process has ended (reaps it), else nothing.
  std::optional<ExitCode> poll();

 private:
  int pid_ = -1;
  std::optional<ExitCode> exit_code_;
};

// SIGKILL to the process `pid` (never to a group: pid must be positive).
// True when the signal was delivered.
bool kill_process(long long pid) noexcept;
// SIGTERM to the process `pid`, asking it to end (never to a group: pid
// must be positive). True when the signal was delivered.
bool terminate_process(long long pid) noexcept;

// Whether a child that ended with `code` was ended by a stop signal (SIGINT,
// SIGTERM, SIGHUP) that this process takes itself (signal_raises_interrupt,
// signals.hpp): its death is then this process's interrupt, and the
// interrupt flag is raised for that signal when it is not up yet (a signal
// to the process group reaches both, in either order). A death by any other
// signal, or by one this process does not take (inherited as ignored, say),
// is the child's own failure: false.
bool counts_as_interrupt(ExitCode code) noexcept;
// The exit code of a command run through `sh -c` read as the child's own: a
// shell whose command died of a signal ends with 128 + the signal's number,
// given here as minus that number (as though the shell had died of it, which
// it does when the signal reaches it too); any other code as it is.
ExitCode through_shell(ExitCode code) noexcept;

// The first absolute folder of PATH (environment overlay first) that holds
// an executable `name`; empty and relative entries are skipped, so the
// current folder never supplies a program. Nothing when there is none.
std::optional<std::filesystem::path> find_on_path(std::string_view name);
// The first of /usr/sbin, /usr/bin, /sbin and /bin that holds an executable
// `name` (the system folders, never PATH); an absolute path is taken as it is
// when executable. Nothing when there is none.
std::optional<std::filesystem::path> find_system_program(std::string_view name);

// One run of a system program: `args[0]` is looked up with
// find_system_program and run directly (no shell) with the other entries as
// its arguments, this process's environment without storage secrets and its
// standard input; both outputs are captured. After `timeout` the program is
// killed and ProcessTimeout "Command '<args>' timed out after <n> seconds" is
// thrown; a program that cannot be found is ProcessError "[Errno 2] No such
// file or directory: '<name>'" (ENOENT). An interrupt from the keyboard
// kills the program and throws Interrupted.
struct ProgramRun {
  ExitCode exit_code = 0;
  std::string out;
  std::string err;
};
ProgramRun run_system_program(const std::vector<std::string>& args, std::chrono::milliseconds timeout);

// Ignores SIGPIPE in this process (idempotent; spawn calls it).
void ignore_sigpipe();
// Sets SIGCHLD back to its default. A program that waits for its children
// calls it first thing: with SIGCHLD ignored (as some supervisors and host
// programs leave it for their children) the kernel reaps every child itself,
// and how one ended can no longer be read.
void default_sigchld();
// Ignores SIGINT in this process for the rest of its life.
void ignore_interrupt();

// Redirects this process's file descriptor 1 to its standard error and
// returns a stdio stream on a private duplicate of the original standard
// output, fully buffered. From then on only what is written to that stream
// reaches the real standard output; stray writes to stdout land on stderr.
std::FILE* take_stdout();

// The id of this process.
int current_pid();
// The operating system's name in lower case ("linux").
std::string os_name();
// The processor architecture this program was built for, as release package
// platform tags spell it ("x86_64", "aarch64", "i686", ...).
std::string build_architecture();
// The version of the GNU C library this process runs on (major, minor);
// nothing when it is not the GNU C library or the version does not read.
std::optional<std::pair<int, int>> c_library_version();
// The path of the running program (/proc/self/exe), nothing when unknown.
std::optional<std::filesystem::path> current_executable();
// The current user's home folder: HOME (environment overlay first) when set
// and not empty, else the user database's entry. Throws ProcessError when
// neither gives one.
std::filesystem::path user_home_directory();
// Whether `path` is a regular file this process may execute.
bool is_executable_file(const std::filesystem::path& path);

// A new directory under the system's temporary directory, named
// <prefix>XXXXXX and 0700, that only this user can enter. Throws ProcessError.
std::filesystem::path create_private_temp_dir(std::string_view prefix);

// --- process readings (/proc) ---
// Whether the process exists and has not ended (a zombie counts as ended).
bool process_running(int pid);
// The ids of every descendant of `pid` (children, grandchildren, ...).
// Throws ProcessError when the process table cannot be read.
std::vector<int> process_descendants(int pid);
// Resident memory of one process in bytes. Throws ProcessError when it cannot
// be read (the process has gone, or no /proc).
std::uint64_t process_resident_bytes(int pid);

// Logical processors this process may run on (its CPU affinity), or all
// processors when the affinity cannot be read; 0 when neither is known.
unsigned usable_processor_count() noexcept;

// The machine's physical memory in bytes: what is available to new work and
// the total. Nothing when it cannot be read (no /proc/meminfo, or a value
// missing from it).
struct SystemMemory {
  std::uint64_t available = 0;
  std::uint64_t total = 0;
};
std::optional<SystemMemory> system_memory();

// Names the calling thread for the operating system's tools (ps, top, gdb);
// a name longer than 15 bytes is cut there. Failures are ignored.
void set_current_thread_name(std::string_view name) noexcept;
// The calling thread's name as the operating system knows it.
std::string current_thread_name();

// The current call stack, innermost `max_frames` frames below the caller,
// outermost first, one line per frame ending in a line feed.
std::string render_call_stack(int max_frames);

}  // namespace orvel::platform
