/*
 * Runs a program or a function in a forked child under limits and gathers its exit status and
 * output. A caller first asks limited_user for a user id, hands over the needed files with
 * give_to, then calls run_limited; run_under_address_limit needs no such user. Each run ends in
 * launch, which opens the output files, counts the user's tasks, forks, and polls the child until
 * it ends or its time is up. In the child, become sets the limits and drops root before the
 * program or function starts. Failures before that start show as exit statuses 125 to 127.
 */
#include "support/process_limit.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "orvel/platform/files.hpp"
#include "support/exec_vectors.hpp"
#include "support/temp_dir.hpp"

namespace orvel::testing {

namespace fs = std::filesystem;

namespace {

// Far above the ids a system gives its users, one span of process ids wide
// (Linux gives at most 2^22), so each process id names its own user id.
constexpr std::uint64_t kFirstUid = 0x60000000;
constexpr std::uint64_t kSpan = std::uint64_t{1} << 22;
// Candidates stay below 0x60000000 + 8 * 2^22 = 0x62000000, so each fits a 32-bit uid_t and gid_t.
constexpr int kSpans = 8;

// Whether the id map at `map` (/proc/self/uid_map) holds `id`.
bool mapped(const char* map, std::uint64_t id) {
  // With the line "0 100000 65536", id 65535 is mapped and 65536 is not. Testing id >= inside
  // first keeps the unsigned subtraction from wrapping. A map that cannot be opened holds no id.
  std::ifstream in(map);
  for (std::uint64_t inside = 0, outside = 0, count = 0; in >> inside >> outside >> count;)
    if (id >= inside && id - inside < count) return true;
  return false;
}

// The numeric entries of `dir`.
std::vector<std::string> numbered(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Processes and threads come and go while /proc is read, so the error_code forms end the walk
  // with the names found so far, where a throwing iterator would fail the test.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) out.push_back(name);
  }
  return out;
}

// The four user ids (real, effective, saved, file system) of the task whose
// status file is `status`; empty when it is gone.
std::vector<std::uint64_t> uids_of(const fs::path& status) {
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 0; fields >> id;) ids.push_back(id);
    return ids;
  }
  return {};
}

// Whether a process has `uid` as any of its user ids.
bool in_use(std::uint64_t uid) {
  for (const std::string& pid : numbered("/proc"))
    for (const std::uint64_t id : uids_of(fs::path("/proc") / pid / "status"))
      if (id == uid) return true;
  return false;
}

void write_text(int fd, const char* text) {
  // write may take only part of the text, so the rest is sent from `at` on. It is a plain system
  // call without buffers or allocation, which a child forked from a threaded process can still
  // make before exec.
  const std::size_t n = std::strlen(text);
  for (std::size_t at = 0; at < n;) {
    const ssize_t w = ::write(fd, text + at, n - at);
    if (w <= 0) return;
    at += static_cast<std::size_t>(w);
  }
}

// In the child: the limits, then the user (which drops root's exemption from
// the process limit; none: the child stays this process's user). Ends the
// child with 125 where one cannot be had.
void become(const LimitedUser* user, std::optional<rlim_t> limit, std::optional<rlim_t> address_space) {
  // Soft and hard limit are set alike, so the program cannot raise its limit once root is gone.
  // Raising a hard limit here may need the privilege that the user switch gives up.
  if (address_space) {
    const rlimit as{*address_space, *address_space};
    if (::setrlimit(RLIMIT_AS, &as) != 0) {
      write_text(2, "process_limit: setrlimit(RLIMIT_AS) failed\n");
      ::_exit(125);
    }
  }
  if (limit) {
    const rlimit nproc{*limit, *limit};
    if (::setrlimit(RLIMIT_NPROC, &nproc) != 0) {
      write_text(2, "process_limit: setrlimit(RLIMIT_NPROC) failed\n");
      ::_exit(125);
    }
  }
  if (user == nullptr) return;
  // Groups, then group id, then user id: after setresuid the child is no longer root and could not
  // change its groups. All three user ids are set, so no saved id leads back to root.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(user->gid, user->gid, user->gid) != 0 ||
      ::setresuid(user->uid, user->uid, user->uid) != 0) {
    write_text(2, "process_limit: could not switch to the test's own user\n");
    ::_exit(125);
  }
}

// Runs `in_child` (which never returns) in a forked child that `become`s
// `user` (none: stays this process's) under the limits, and waits for it;
// `stop_when` as LimitedProgram's.
LimitedRun launch(const LimitedUser* user, std::optional<unsigned> tasks, std::optional<rlim_t> address_space,
                  int seconds, const std::function<void()>& in_child,
                  const std::function<bool(const std::string&)>& stop_when = {}, int stop_signal = SIGTERM) {
  TempDir logs;
  const std::string out_path = (logs.path() / "out.txt").string();
  const std::string err_path = (logs.path() / "err.txt").string();
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || null < 0) throw std::system_error(errno, std::generic_category(), "process_limit: open");
  std::optional<rlim_t> limit;
  // Counted right before the fork, while the child does not yet belong to this user: with 3 tasks
  // already running and `tasks` at 5 the limit is 8. Without a user of its own, `tasks` has no
  // effect.
  if (tasks && user != nullptr) limit = static_cast<rlim_t>(tasks_of(user->uid) + *tasks);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(125);
    become(user, limit, address_space);
    in_child();
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  ::close(null);
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "process_limit: fork");
  ::setpgid(pid, pid);  // also made in the child: whichever comes first
  LimitedRun run;
  int status = 0;
  bool ended = false;
  bool stopped = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < until) {
    // Asked about every 10 ms with the whole error file so far, until it first holds; the signal
    // then goes once, to the child alone, and the same deadline still applies.
    if (stop_when && !stopped && stop_when(platform::read_file_if_exists(err_path).value_or(""))) {
      ::kill(pid, stop_signal);
      stopped = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    run.timed_out = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  // Nothing the run started outlives it into the next one's count.
  ::kill(-pid, SIGKILL);
  run.out = platform::read_file_if_exists(out_path).value_or("");
  run.err = platform::read_file_if_exists(err_path).value_or("");
  return run;
}

}  // namespace

std::optional<LimitedUser> limited_user(std::string& why_not) {
  static std::once_flag once;
  static std::optional<LimitedUser> user;
  static std::string refusal;
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      refusal = "the test runs as user " + std::to_string(::geteuid()) +
                ", not as root: it cannot run a program as a user of its own, and the other processes of its "
                "own user (other tests among them) would count against the limit";
      return;
    }
    const auto pid = static_cast<std::uint64_t>(::getpid());
    for (int span = 0; span < kSpans; ++span) {
      // Process id 5000 gives 1610612736 + 5000 = 1610617736 in span 0; if that is unmapped or
      // taken, span 1 gives 4194304 more, 1614812040.
      const std::uint64_t id = kFirstUid + static_cast<std::uint64_t>(span) * kSpan + pid % kSpan;
      if (!mapped("/proc/self/uid_map", id) || !mapped("/proc/self/gid_map", id) || in_use(id)) continue;
      const LimitedUser candidate{static_cast<uid_t>(id), static_cast<gid_t>(id)};
      // The switch is tried in a child because it cannot be undone: done here, the test process
      // itself would lose root.
      const pid_t child = ::fork();
      if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(candidate.gid, candidate.gid, candidate.gid) != 0 ||
            ::setresuid(candidate.uid, candidate.uid, candidate.uid) != 0)
          ::_exit(1);
        ::_exit(0);
      }
      int status = 0;
      while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      // A fork that failed leaves status at 0, which reads as a clean exit, so child < 0 has to be
      // tested as well.
      if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        refusal = "the system does not let the test switch to a user of its own (setresuid to " +
                  std::to_string(id) + " failed)";
        return;
      }
      user = candidate;
      return;
    }
    refusal = "no user id of its own is free and mapped here for the test (from " + std::to_string(kFirstUid) + ")";
  });
  if (!user) why_not = refusal;
  return user;
}

void give_to(const LimitedUser& user, const fs::path& path) {
  const auto own = [&user](const fs::path& p) {
    if (::lchown(p.c_str(), user.uid, user.gid) != 0)
      throw std::system_error(errno, std::generic_category(), "process_limit: lchown " + p.string());
  };
  own(path);
  std::error_code ec;
  // symlink_status looks at the link itself, so a `path` that is a link to a folder stops here;
  // the recursive iterator does not enter linked folders by default either.
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  for (const auto& entry : fs::recursive_directory_iterator(path)) own(entry.path());
}

std::size_t tasks_of(uid_t uid) {
  std::size_t n = 0;
  for (const std::string& pid : numbered("/proc")) {
    const fs::path tasks = fs::path("/proc") / pid / "task";
    for (const std::string& tid : numbered(tasks)) {
      // A process with four threads adds 4, one for each folder under task. The first id is the
      // real one; a thread that ended meanwhile yields no ids and is not counted.
      const auto ids = uids_of(tasks / tid / "status");
      if (!ids.empty() && ids.front() == uid) ++n;
    }
  }
  return n;
}

std::string LimitedRun::describe() const {
  std::string text = timed_out ? "timed out" : status < 0 ? "signal " + std::to_string(-status)
                                                          : "exit " + std::to_string(status);
  constexpr std::size_t kTail = 2000;
  text += "; its standard error ends:\n" + (err.size() > kTail ? err.substr(err.size() - kTail) : err);
  return text;
}

namespace {

// The program where another user reaches it. A build folder may lie below a
// folder only its owner enters (a checkout cloned into a `mktemp -d` folder),
// so the programs of its folder (a program runs the ones beside it) are
// linked, or copied, once per test process into a folder every user enters,
// removed as the process ends.
std::string reachable_program(const std::string& program) {
  static std::mutex mu;
  // The children that launch forks leave by _exit, which runs no static destructors, so they do
  // not delete this folder under the test process.
  static TempDir staged;
  static std::map<fs::path, fs::path> folders;  // a program's folder, and where its programs are reached
  std::error_code ec;
  const fs::path source(program);
  if (!source.is_absolute() || !fs::is_regular_file(source, ec)) return program;
  std::lock_guard<std::mutex> hold(mu);
  auto [at, made] = folders.try_emplace(source.parent_path());
  if (made) {
    const auto open_to_all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
    // The new entry is already in the map, so size() names the first folder "1" and the next "2";
    // programs of equal name from different folders do not collide.
    at->second = staged.path() / std::to_string(folders.size());
    fs::create_directories(at->second);
    // A TempDir comes from mkdtemp, open to its owner only; both levels must let others enter, yet
    // only the owner may write.
    fs::permissions(staged.path(), open_to_all);
    fs::permissions(at->second, open_to_all);
    for (const auto& entry : fs::directory_iterator(source.parent_path())) {
      if (!entry.is_regular_file() || (entry.status().permissions() & fs::perms::owner_exec) == fs::perms::none)
        continue;
      const fs::path reached = at->second / entry.path().filename();
      // A hard link cannot cross file systems, for instance; `ec` then leads to a copy, and a copy
      // that fails throws.
      fs::create_hard_link(entry.path(), reached, ec);
      if (ec) fs::copy_file(entry.path(), reached);
    }
  }
  return (at->second / source.filename()).string();
}

LimitedRun run_program(const LimitedUser* user, const LimitedProgram& run, std::optional<unsigned> tasks,
                       std::optional<rlim_t> address_space, int seconds) {
  ExecVectors exec(user != nullptr ? reachable_program(run.program) : run.program, run.args, run.env);
  const std::string cwd = run.cwd.string();
  return launch(
      user, tasks, address_space, seconds,
      [&] {
        // This happens after the user switch, so the limited user itself must be able to enter the
        // folder.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
          write_text(2, "process_limit: cannot enter the run's folder\n");
          ::_exit(126);
        }
        ::execve(exec.program(), exec.argv(), exec.envp());
        write_text(2, "process_limit: execve failed\n");
        ::_exit(127);
      },
      run.stop_when, run.stop_signal);
}

}  // namespace

LimitedRun run_limited(const LimitedUser& user, const LimitedProgram& run, std::optional<unsigned> tasks,
                       int seconds) {
  return run_program(&user, run, tasks, std::nullopt, seconds);
}

LimitedRun run_under_address_limit(const LimitedProgram& run, rlim_t limit_bytes, int seconds) {
  return run_program(nullptr, run, std::nullopt, limit_bytes, seconds);
}

LimitedRun run_limited(const LimitedUser& user, const std::function<int()>& body, std::optional<unsigned> tasks,
                       int seconds) {
  return launch(&user, tasks, std::nullopt, seconds, [&] {
    int code = 0;
    try {
      // Only the low 8 bits of the result reach the parent: 256 would read as 0.
      code = body();
    } catch (const std::exception& e) {
      std::cerr << "process_limit: the body threw: " << e.what() << "\n";
      code = 124;
    }
    // _exit flushes nothing, so what the body left in the C++ and C buffers is pushed out here, or
    // it would be missing from the run's output.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(code);
  });
}

std::optional<std::string> sanitizer_refusal() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return std::string(
      "the sanitizer's runtime starts tasks of its own in the program (the leak check's at its end), which the "
      "process limit counts against it");
#else
  return std::nullopt;
#endif
}

}  // namespace orvel::testing
