#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/platform/console.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/signals.hpp"
#include "support/in_child.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvel::platform;
using namespace std::chrono_literals;
using orvel::testing::InterruptOnceReady;
using orvel::testing::TempDir;

SteadyTime in(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

ChildProcess sh(const std::string& script, Environment env = {{"PATH", "/usr/bin:/bin"}}, int stderr_fd = -1) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  o.env = std::move(env);
  o.stderr_fd = stderr_fd;
  return ChildProcess::spawn(o);
}

std::vector<std::string> all_lines(ChildProcess& c) {
  std::vector<std::string> out;
  while (auto line = c.read_line(in(10s))) out.push_back(*line);
  return out;
}

// The descriptor passed (the store's lock, for the daemon; a backup run's
// lock, for the scheduler's double-forked child) is the process's
// descriptor 3, open on the same file, whatever its number here (3 itself
// included, which close-on-exec would otherwise keep from the process); no
// other descriptor of this process reaches it. Each number is tried in a
// child of the test, free to take that number over.
TEST(DetachedProcessTest, ThePassedDescriptorIsItsThirdAndNoOtherIsInherited) {
  orvel::testing::TempDir dir;
  const auto passed_file = dir.write("passed.txt", "passed\n");
  const auto stray_file = dir.write("stray.txt", "");
  for (const bool double_fork : {false, true})
  for (const int number : {orvel::platform::PASSED_FD, 40}) {
    SCOPED_TRACE(::testing::Message() << "descriptor " << number << (double_fork ? ", double fork" : ""));
    const fs::path log = dir / ("out-" + std::to_string(number) + (double_fork ? "-double" : "") + ".log");
    const int status = orvel::testing::status_of_child([&] {
      const int opened = ::open(passed_file.c_str(), O_RDONLY | O_CLOEXEC);
      const int stray = ::open(stray_file.c_str(), O_RDONLY);  // not close-on-exec
      if (opened < 0 || stray < 0) return 2;
      if (opened != number) {
        if (::dup3(opened, number, O_CLOEXEC) != number) return 2;
        ::close(opened);
      }
      auto out = orvel::platform::open_private_file(log, orvel::platform::PrivateOpen::Truncate);
      orvel::platform::DetachedSpawn spawn;
      spawn.program = "/bin/sh";
      spawn.args = {"-c", "cat <&3; ls /proc/$$/fd"};
      spawn.output_fd = out.fd();
      spawn.passed_fd = number;
      spawn.double_fork = double_fork;
      auto process = orvel::platform::DetachedProcess::spawn(spawn);
      for (int i = 0; i < 500; ++i) {
        // A double-forked process is no child of this one: it is only seen to end.
        if (double_fork && !orvel::platform::process_running(process.pid())) return 0;
        if (!double_fork)
          if (const auto code = process.poll()) return *code;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return 3;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(orvel::platform::read_file_if_exists(log), std::optional<std::string>("passed\n0\n1\n2\n3\n"));
  }
}

TEST(DetachedProcessTest, RunsInASessionOfItsOwnWithItsOutputOnTheGivenFile) {
  orvel::testing::TempDir dir;
  auto out = orvel::platform::open_private_file(dir / "out.log", orvel::platform::PrivateOpen::Append);
  orvel::platform::DetachedSpawn spawn;
  spawn.program = "/bin/sh";
  spawn.args = {"-c", "echo out; echo err >&2; read x; echo \"read:$x\"; exit 5"};
  spawn.output_fd = out.fd();
  auto process = orvel::platform::DetachedProcess::spawn(spawn);
  out.close();
  EXPECT_EQ(::getsid(process.pid()), process.pid());
  std::optional<orvel::platform::ExitCode> code;
  for (int i = 0; i < 500 && !code; ++i) {
    code = process.poll();
    if (!code) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(code, 5);
  EXPECT_EQ(orvel::platform::read_file(dir / "out.log"), "out\nerr\nread:\n");

  spawn.program = dir / "missing";
  auto again = orvel::platform::open_private_file(dir / "out.log", orvel::platform::PrivateOpen::Append);
  spawn.output_fd = again.fd();
  try {
    orvel::platform::DetachedProcess::spawn(spawn);
    ADD_FAILURE() << "a missing program was started";
  } catch (const orvel::platform::ProcessError& exc) {
    EXPECT_EQ(exc.code(), ENOENT);
  }
  // Never a process group, nor every process this user may signal.
  for (const long long pid : {0LL, -1LL}) {
    EXPECT_FALSE(orvel::platform::kill_process(pid));
    EXPECT_FALSE(orvel::platform::terminate_process(pid));
  }
}

TEST(ChildProcessTest, ChildGetsExactlyTheGivenEnvironmentAndArguments) {
  SpawnOptions o;
  o.program = "/usr/bin/env";
  o.env = {{"ONLY", "1"}, {"SPACED", "a b"}};
  ChildProcess env = ChildProcess::spawn(o);
  auto lines = all_lines(env);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"ONLY=1", "SPACED=a b"}));
  EXPECT_EQ(env.wait_for(10s), 0);

  // Arguments reach the program as they are: no shell expands them.
  SpawnOptions e;
  e.program = "/bin/echo";
  e.args = {"a  b", "$HOME;ls", "*"};
  ChildProcess echo = ChildProcess::spawn(e);
  EXPECT_EQ(all_lines(echo), (std::vector<std::string>{"a  b $HOME;ls *"}));
}

TEST(ChildProcessTest, PipesRoundTripAndEndOfInput) {
  SpawnOptions o;
  o.program = "/bin/cat";
  ChildProcess cat = ChildProcess::spawn(o);
  cat.write_all("hello\nwor", in(10s));
  EXPECT_EQ(cat.read_line(in(10s)), "hello");
  EXPECT_FALSE(cat.last_line_unterminated());
  cat.write_all("ld\npartial", in(10s));
  EXPECT_EQ(cat.read_line(in(10s)), "world");
  EXPECT_FALSE(cat.last_line_unterminated());
  cat.close_stdin();
  // The unterminated rest comes back as a last line, marked as cut off by
  // the end of output, then the end.
  EXPECT_EQ(cat.read_line(in(10s)), "partial");
  EXPECT_TRUE(cat.last_line_unterminated());
  EXPECT_EQ(cat.read_line(in(10s)), std::nullopt);
  EXPECT_FALSE(cat.last_line_unterminated());
  EXPECT_EQ(cat.wait_for(10s), 0);
}

TEST(ChildProcessTest, ReadExactStopsAtEndOfOutput) {
  ChildProcess c = sh("printf 'head\\nabcdef'");
  EXPECT_EQ(c.read_line(in(10s)), "head");
  char buf[8] = {};
  EXPECT_EQ(c.read_exact(buf, 4, in(10s)), 4u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(c.read_exact(buf, 4, in(10s)), 2u);
  EXPECT_EQ(std::string(buf, 2), "ef");
}

TEST(ChildProcessTest, ReadsAndWritesHonourTheirDeadlines) {
  SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  ChildProcess quiet = ChildProcess::spawn(o);
  EXPECT_THROW(quiet.read_line(in(100ms)), ProcessTimeout);
  char b;
  EXPECT_THROW(quiet.read_exact(&b, 1, in(50ms)), ProcessTimeout);
  // sleep never reads: a write larger than the pipe buffer cannot complete.
  EXPECT_THROW(quiet.write_all(std::string(1 << 20, 'x'), in(200ms)), ProcessTimeout);
  EXPECT_EQ(quiet.wait_for(50ms), std::nullopt);
  EXPECT_EQ(quiet.kill_and_wait(), -SIGKILL);
}

TEST(ChildProcessTest, ExitCodesAndSignals) {
  ChildProcess seven = sh("exit 7");
  EXPECT_EQ(seven.wait_for(10s), 7);
  EXPECT_EQ(seven.poll(), 7);

  ChildProcess term = sh("exec sleep 30");
  EXPECT_TRUE(term.terminate());
  EXPECT_EQ(term.wait_for(10s), -SIGTERM);
  EXPECT_FALSE(term.terminate());  // already reaped: nothing is signalled

  ChildProcess killed = sh("exec sleep 30");
  EXPECT_TRUE(killed.kill());
  EXPECT_EQ(killed.wait_for(10s), -SIGKILL);
}

TEST(ChildProcessTest, WritingToAChildThatHasGoneFailsWithBrokenPipe) {
  ChildProcess gone = sh("exit 0");
  ASSERT_EQ(gone.wait_for(10s), 0);
  try {
    gone.write_all("anyone there?\n", in(10s));
    FAIL() << "write to a dead child succeeded";
  } catch (const ProcessError& e) {
    EXPECT_TRUE(e.broken_pipe()) << e.what();
  }
}

TEST(ChildProcessTest, StandardErrorGoesToTheGivenFile) {
  TempDir dir;
  const fs::path log = dir / "child.log";
  {
    FileHandle f = open_private_file(log);
    ChildProcess c = sh("echo oops >&2; echo fine", {{"PATH", "/usr/bin:/bin"}}, f.fd());
    EXPECT_EQ(all_lines(c), (std::vector<std::string>{"fine"}));
    EXPECT_EQ(c.wait_for(10s), 0);
  }
  EXPECT_EQ(read_file(log), "oops\n");
}

TEST(ChildProcessTest, OnlyTheStandardStreamsReachTheChild) {
  // A descriptor the parent opened without close-on-exec must not leak.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ChildProcess c = sh("ls /proc/$$/fd");
  auto fds = all_lines(c);
  ::close(leaky);
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(std::find(fds.begin(), fds.end(), std::to_string(leaky)), fds.end());
  for (const char* std_fd : {"0", "1", "2"}) EXPECT_NE(std::find(fds.begin(), fds.end(), std_fd), fds.end());
  EXPECT_LE(fds.size(), 4u);  // 0, 1, 2 and at most the listing's own
}

TEST(ChildProcessTest, MissingProgramFailsToStart) {
  SpawnOptions o;
  o.program = "/nonexistent/program";
  try {
    ChildProcess::spawn(o);
    FAIL() << "started a missing program";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.code(), ENOENT) << e.what();
  }
}

TEST(ChildProcessTest, DroppingARunningChildKillsAndReapsIt) {
  int pid = -1;
  {
    ChildProcess c = sh("exec sleep 30");
    pid = c.pid();
    ASSERT_TRUE(process_running(pid));
  }
  EXPECT_FALSE(process_running(pid));
  EXPECT_NE(::kill(pid, 0), 0);  // reaped, not a zombie
}

ChildProcess captured(const std::string& script, ChildInput input, bool group = false) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.input = input;
  o.capture_stderr = true;
  o.new_process_group = group;
  return ChildProcess::spawn(o);
}

TEST(ChildProcessTest, CommunicateGathersBothOutputsAndTheExitCode) {
  // Both pipes are drained together: a child filling standard error while the
  // parent waits on standard output would otherwise block.
  ChildProcess c = captured("head -c 300000 /dev/zero >&2; printf 'pass\\n'; exit 3", ChildInput::null_device);
  const ChildOutput out = c.communicate(in(10s));
  ASSERT_FALSE(out.timed_out);
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.out, "pass\n");
  EXPECT_EQ(out.err.size(), 300000u);

  // The null device gives end of input at once.
  ChildProcess reader = captured("cat; echo done", ChildInput::null_device);
  EXPECT_EQ(reader.communicate(in(10s)).out, "done\n");

  // Output beyond the bound is an error, not an unbounded buffer.
  ChildProcess big = captured("head -c 5000 /dev/zero", ChildInput::null_device);
  EXPECT_THROW(big.communicate(in(10s), 1000), ProcessError);
}

TEST(ChildProcessTest, GroupKillEndsASleepingGrandchildAndTheDrainCompletes) {
  TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  ChildProcess c = captured("sleep 30 & echo $! > '" + pid_file.string() + "'; echo started; wait",
                            ChildInput::null_device, true);
  const ChildOutput first = c.communicate(in(300ms));
  EXPECT_TRUE(first.timed_out);
  int grandchild = 0;
  for (int i = 0; i < 100 && grandchild == 0; ++i) {
    std::string text = dir.read("grandchild.pid");
    if (!text.empty() && text.back() == '\n') grandchild = std::stoi(text);
    if (grandchild == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_running(grandchild));
  EXPECT_TRUE(c.kill_group());
  // The grandchild held the pipes too; once the group is gone they end.
  const ChildOutput rest = c.communicate(in(10s));
  ASSERT_FALSE(rest.timed_out);
  EXPECT_EQ(rest.exit_code, -SIGKILL);
  EXPECT_EQ(rest.out, "started\n");
  for (int i = 0; i < 200 && process_running(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_running(grandchild));

  ChildProcess plain = captured("exit 0", ChildInput::null_device);
  EXPECT_THROW(plain.kill_group(), ProcessError);
}

// A child in this process's own group (no group to kill) is ended with
// everything it started, grandchildren included, and nothing else.
TEST(ChildProcessTest, TreeKillEndsTheDescendantsOfAChildInThisGroup) {
  TempDir dir;
  const auto pid_file = dir / "tree.pids";
  ChildProcess c = captured("sleep 30 & echo $! >> '" + pid_file.string() + "'; (sleep 30 & echo $! >> '" +
                                pid_file.string() + "'; wait) & echo started; wait",
                            ChildInput::null_device, false);
  ChildProcess bystander = sh("exec sleep 30");
  std::vector<int> tree;
  for (int i = 0; i < 500 && tree.size() < 2; ++i) {
    tree.clear();
    // The shell may not have written the file yet.
    std::string text = fs::exists(pid_file) ? dir.read("tree.pids") : std::string();
    for (std::size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1)
      tree.push_back(std::stoi(text.substr(at, lf - at)));
    if (tree.size() < 2) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_TRUE(c.kill_tree());
  const ChildOutput rest = c.communicate(in(10s));
  ASSERT_FALSE(rest.timed_out);
  EXPECT_EQ(rest.exit_code, -SIGKILL);
  for (const int member : tree) {
    for (int i = 0; i < 200 && process_running(member); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(process_running(member)) << member;
  }
  EXPECT_FALSE(bystander.poll()) << "a process outside the tree was ended";
  EXPECT_FALSE(c.kill_tree());  // already reaped
}

TEST(ChildProcessTest, InheritedInputIsTheParentsOwn) {
  // The test's standard input is whatever the runner gave it; the child sees
  // the same file (same device and inode) on its descriptor 0.
  struct stat own {};
  ASSERT_EQ(::fstat(0, &own), 0);
  ChildProcess c = captured("stat -L -c '%d:%i' /proc/self/fd/0", ChildInput::inherit);
  const ChildOutput out = c.communicate(in(10s));
  ASSERT_FALSE(out.timed_out);
  EXPECT_EQ(out.out, std::to_string(own.st_dev) + ":" + std::to_string(own.st_ino) + "\n");
}

// Ctrl+C ends every wait on a child at once: a child that sleeps for a
// minute, each wait with a deadline a minute away. The wait reports the
// interruption as such (neither a time-out nor an exit code) and leaves the
// child as it is, for the caller to end. The stop of the child's owner
// (SpawnOptions::stop) ends them the same way, and leaves the program's
// interrupt flag down.
TEST(ChildProcessTest, WaitsEndOnAnInterrupt) {
  struct Case {
    const char* name;
    std::string script;  // `touch ready` comes first
    std::function<void(ChildProcess&)> wait;
  };
  const Case cases[] = {
      {"read_line", "exec sleep 60", [](ChildProcess& c) { c.read_line(in(60s)); }},
      {"read_exact", "exec sleep 60",
       [](ChildProcess& c) {
         char b;
         c.read_exact(&b, 1, in(60s));
       }},
      // sleep never reads: a write larger than the pipe buffer blocks.
      {"write_all", "exec sleep 60", [](ChildProcess& c) { c.write_all(std::string(1 << 20, 'x'), in(60s)); }},
      {"communicate", "exec sleep 60", [](ChildProcess& c) { c.communicate(in(60s)); }},
      // Outputs closed, the child still running: the wait for its exit.
      {"communicate after the outputs closed", "exec >/dev/null 2>&1; exec sleep 60",
       [](ChildProcess& c) { c.communicate(in(60s)); }},
      {"wait_for_or_interrupt", "exec sleep 60", [](ChildProcess& c) { c.wait_for_or_interrupt(60s); }},
  };
  for (const bool by_owner : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by_owner ? ", the owner's stop" : ", the interrupt flag"));
      TempDir dir;
      StopEvent stop;
      SpawnOptions o;
      o.program = "/bin/sh";
      o.args = {"-c", "touch '" + (dir / "ready").string() + "'; " + c.script};
      o.env = {{"PATH", "/usr/bin:/bin"}};
      o.capture_stderr = true;
      o.stop = &stop;
      ChildProcess child = ChildProcess::spawn(o);
      const auto started = std::chrono::steady_clock::now();
      if (by_owner) {
        std::thread owner([&] {
          orvel::testing::wait_until([&] { return fs::exists(dir / "ready"); }, 30s);
          stop.raise();
        });
        EXPECT_THROW(c.wait(child), Interrupted);
        owner.join();
        EXPECT_FALSE(interrupt_requested());
      } else {
        InterruptOnceReady interrupt(dir / "ready");
        EXPECT_THROW(c.wait(child), Interrupted);
      }
      EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
      EXPECT_FALSE(child.poll()) << "the wait ended the child itself";
      EXPECT_EQ(child.kill_and_wait(), -SIGKILL);
    }
  }
}

// A system program is killed when the wait for it ends on the interrupt.
TEST(SystemProgramTest, AnInterruptKillsTheProgram) {
  TempDir dir;
  const auto ready = dir / "ready";
  const std::string script = "echo $$ > '" + (dir / "pid").string() + "'; touch '" + ready.string() + "'; exec sleep 60";
  {
    InterruptOnceReady interrupt(ready);
    EXPECT_THROW(run_system_program({"sh", "-c", script}, 60s), Interrupted);
  }
  const int pid = std::stoi(dir.read("pid"));
  EXPECT_FALSE(process_running(pid));
}

// A flag raised and lowered again before a wait leaves nothing behind: the
// wait runs to its deadline and reports a time-out.
TEST(ChildProcessTest, ALoweredInterruptFlagDoesNotEndAWait) {
  raise_interrupt_flag();
  clear_interrupt_flag();
  ChildProcess quiet = sh("exec sleep 30");
  EXPECT_THROW(quiet.read_line(in(100ms)), ProcessTimeout);
  EXPECT_TRUE(quiet.communicate(in(100ms)).timed_out);
}

TEST(SystemProgramTest, FoundInSystemFoldersRunWithoutShellAndBounded) {
  EXPECT_EQ(find_system_program("sh"), std::optional<fs::path>("/usr/bin/sh"));
  EXPECT_FALSE(find_system_program("no-such-program-orvel"));
  EXPECT_FALSE(find_system_program("bin/sh"));  // relative paths are not searched

  const ProgramRun run = run_system_program({"sh", "-c", "echo out; echo err >&2; exit 4"}, 10s);
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(run.out, "out\n");
  EXPECT_EQ(run.err, "err\n");

  try {
    run_system_program({"no-such-program-orvel", "-x"}, 10s);
    ADD_FAILURE();
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: 'no-such-program-orvel'");
  }
  const auto t0 = std::chrono::steady_clock::now();
  try {
    run_system_program({"sleep", "5"}, 200ms);
    ADD_FAILURE();
  } catch (const ProcessTimeout& e) {
    EXPECT_STREQ(e.what(), "Command '['sleep', '5']' timed out after 0 seconds");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(SystemProgramTest, StorageSecretsAreKeptFromChildren) {
  for (const char* name : {"ORVEL_STORAGE_PASSWORD", "tavo_recovery_key", "STORAGE_KEY_COMMAND", "X_STORAGE_KEY_SOURCE"}) {
    EXPECT_TRUE(is_storage_secret_name(name)) << name;
  }
  for (const char* name : {"STORAGE_PASSWORDS", "XSTORAGE_PASSWORD", "PATH", "RECOVERY"}) {
    EXPECT_FALSE(is_storage_secret_name(name)) << name;
  }
  const Environment env =
      without_storage_secrets({{"PATH", "/bin"}, {"ORVEL_RECOVERY_KEY", "k"}, {"ORVEL_STORAGE_PASSWORD", "p"}});
  EXPECT_EQ(env, (Environment{{"PATH", "/bin"}}));
}

TEST(ProcessReadingsTest, ResidentMemoryDescendantsAndLiveness) {
  EXPECT_GT(process_resident_bytes(current_pid()), 0u);
  // The machine's memory: some of it available, never more than there is.
  const auto memory = system_memory();
  ASSERT_TRUE(memory.has_value());
  EXPECT_GT(memory->total, 0u);
  EXPECT_GT(memory->available, 0u);
  EXPECT_LE(memory->available, memory->total);
  EXPECT_TRUE(process_running(current_pid()));
  EXPECT_THROW(process_resident_bytes(0x7ffffff0), ProcessError);
  EXPECT_FALSE(process_running(0x7ffffff0));

  ChildProcess parent = sh("sleep 30 & sleep 30 & echo started; wait");
  ASSERT_EQ(parent.read_line(in(10s)), "started");
  std::vector<int> kids;
  for (int i = 0; i < 200 && kids.size() < 2; ++i) {
    kids = process_descendants(parent.pid());
    if (kids.size() < 2) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(kids.size(), 2u);
  for (int k : kids) {
    EXPECT_TRUE(process_running(k));
    EXPECT_GT(process_resident_bytes(k), 0u);
    ::kill(k, SIGKILL);
  }
  EXPECT_EQ(parent.wait_for(10s), 0);

  // An ended child that has not been reaped yet is a zombie: not running.
  ChildProcess quick = sh("exit 0");
  const int pid = quick.pid();
  for (int i = 0; i < 500 && process_running(pid); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(process_running(pid));
}

TEST(ProcessHelpersTest, TempDirExecutableAndStack) {
  const fs::path dir = create_private_temp_dir("orvel-test-");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(dir);

  const auto self = current_executable();
  ASSERT_TRUE(self);
  EXPECT_TRUE(is_executable_file(*self));
  TempDir tmp;
  const fs::path plain = tmp / "plain";
  write_private_file(plain, "#!/bin/sh\n");  // 0600: no execute bit for anyone
  EXPECT_FALSE(is_executable_file(plain));
  EXPECT_FALSE(is_executable_file("/"));

  const std::string stack = render_call_stack(25);
  EXPECT_FALSE(stack.empty());
  EXPECT_EQ(stack.back(), '\n');
  EXPECT_LE(std::count(stack.begin(), stack.end(), '\n'), 25);
}

TEST(ProcessHelpersTest, ThreadNamesAreCutToFifteenBytes) {
  std::string short_name, long_name;
  std::thread([&] {
    set_current_thread_name("ann-build");
    short_name = current_thread_name();
    set_current_thread_name("a-name-longer-than-fifteen");
    long_name = current_thread_name();
  }).join();
  EXPECT_EQ(short_name, "ann-build");
  EXPECT_EQ(long_name, "a-name-longer-t");
}

}  // namespace
