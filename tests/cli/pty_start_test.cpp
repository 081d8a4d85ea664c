// `orvel start` as a program on a terminal (a pseudo-terminal): the
// recovery-key banner of a first boot by key command, a passphrase typed too
// short, a recovery key without any passphrase, a key command that asks on
// the terminal, once per start, for the daemon too, and status and stop
// while the start waits at its key command.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "cli/cli_fixture.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/storage/store_lock.hpp"
#include "support/exec_vectors.hpp"
#include "support/wait_until.hpp"

#ifdef ORVEL_CLI_PROGRAM

namespace orvel::cli::testing {
namespace {

using namespace std::chrono_literals;

// One run of the program with its standard streams on a pseudo-terminal.
// `answers` are typed, in order, each once `after` text has appeared.
struct PtyRun {
  int exit_code = -1;
  std::string output;
};

// `cwd`, when given, is the program's current folder.
PtyRun run_on_pty(const std::vector<std::string>& args, const platform::Environment& env,
                  const std::vector<std::pair<std::string, std::string>>& answers = {},
                  const std::string& program = ORVEL_CLI_PROGRAM, const fs::path& cwd = {}) {
  orvel::testing::ExecVectors exec(program, args, env);

  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(exec.program(), exec.argv(), exec.envp());
    ::_exit(127);
  }
  PtyRun run;
  if (pid < 0) return run;
  std::size_t next_answer = 0;
  std::size_t answered_at = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the program and its children have closed the terminal
      run.output.append(buf, static_cast<std::size_t>(n));
    }
    if (next_answer < answers.size() &&
        run.output.find(answers[next_answer].first, answered_at) != std::string::npos) {
      answered_at = run.output.find(answers[next_answer].first, answered_at) + answers[next_answer].first.size();
      const std::string line = answers[next_answer].second + "\n";
      [[maybe_unused]] const auto written = ::write(master, line.data(), line.size());
      ++next_answer;
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class PtyStartTest : public ::testing::Test {
 protected:
  platform::Environment environment() const {
    auto env = platform::without_storage_secrets(platform::current_environment());
    env.erase("ORVEL_ALLOW_PLAINTEXT");
    env["HF_HUB_OFFLINE"] = "1";
    env["HUGGINGFACE_HUB_CACHE"] = (dir_.path() / "hub").string();
    return env;
  }
  std::string data_dir() const { return (dir_.path() / "data").string(); }
#ifdef ORVEL_SERVER_PROGRAM
  // `orvel` beside an `orvel-server` that runs the daemon with the mock
  // provider, as an install has them side by side; the path of `orvel`.
  fs::path install_with_mock_daemon() const {
    const fs::path bin = dir_.path() / "bin";
    if (fs::exists(bin / "orvel")) return bin / "orvel";
    fs::create_directories(bin);
    fs::copy_file(ORVEL_CLI_PROGRAM, bin / "orvel");
    const auto server = dir_.write("bin/orvel-server", std::string("#!/bin/sh\nexec '") + ORVEL_SERVER_PROGRAM +
                                                           "' --embedding-provider mock \"$@\"\n");
    fs::permissions(server, fs::perms::owner_all);
    return bin / "orvel";
  }
#endif

  orvel::testing::TempDir dir_;
};

TEST_F(PtyStartTest, BannerAndRefusalsOnATerminal) {
  // Seven characters typed twice at the first-boot prompt: refused, status 3.
  const auto short_one = run_on_pty({"start", "--data-dir", data_dir()}, environment(),
                                    {{"New storage passphrase (hidden): ", "seven77"},
                                     {"Confirm passphrase: ", "seven77"}});
  EXPECT_EQ(short_one.exit_code, 3) << short_one.output;
  EXPECT_NE(short_one.output.find("Password must be at least 8 characters"), std::string::npos) << short_one.output;
  EXPECT_EQ(short_one.output.find("seven77"), std::string::npos) << "the passphrase was echoed";

  // A first boot by key command: the banner shows the new key here.
  const auto script = dir_.write("key.sh", "#!/bin/sh\nprintf '%s' 'correct horse battery'\n");
  fs::permissions(script, fs::perms::owner_all);
  auto with_command = environment();
  with_command["ORVEL_STORAGE_KEY_SOURCE"] = "command";
  with_command["ORVEL_STORAGE_KEY_COMMAND"] = script.string();
  const auto first = run_on_pty({"start", "--data-dir", data_dir()}, with_command);
  EXPECT_NE(first.output.find("FIRST BOOT -- SAVE THIS OFFLINE RECOVERY KEY:"), std::string::npos) << first.output;
  EXPECT_TRUE(cli::_store_is_encrypted(cli::resolve_paths(data_dir()).db_path));

  // A recovery key alone, no passphrase typed: refused, status 3, no daemon.
  auto with_key = environment();
  with_key["ORVEL_RECOVERY_KEY"] = "AAAA-BBBB";
  const auto alone = run_on_pty({"start", "--data-dir", data_dir()}, with_key,
                                {{"Storage passphrase (hidden): ", ""}});
  EXPECT_EQ(alone.exit_code, 3) << alone.output;
  EXPECT_NE(alone.output.find("ORVEL_RECOVERY_KEY is set but no passphrase is available."), std::string::npos)
      << alone.output;
  EXPECT_EQ(alone.output.find("Starting Orvel..."), std::string::npos);
}

// While `orvel start` waits at its key command, on a terminal (the command
// reads /dev/tty) or from a script, it holds the store: status says Orvel is
// starting and exits 0, and stop sends the start SIGTERM, which ends it and
// its key command before any daemon is spawned, and says Orvel is stopped.
TEST_F(PtyStartTest, StatusAndStopWhileTheStartWaitsAtItsKeyCommand) {
  for (const bool on_terminal : {true, false}) {
    SCOPED_TRACE(on_terminal ? "on a terminal" : "from a script");
    const fs::path folder = dir_.path() / (on_terminal ? "terminal" : "script");
    fs::create_directories(folder);
    const fs::path key_pid = folder / "key.pid";
    const auto script =
        dir_.write(folder.filename().string() + "-key.sh",
                   "#!/bin/sh\necho $$ > '" + key_pid.string() + ".tmp'\nmv '" + key_pid.string() + ".tmp' '" +
                       key_pid.string() + "'\n" +
                       (on_terminal ? "IFS= read -r key </dev/tty\n" : "sleep 30\nkey=late\n") +
                       "printf '%s' \"$key\"\n");
    fs::permissions(script, fs::perms::owner_all);
    auto env = environment();
    env["ORVEL_STORAGE_KEY_SOURCE"] = "command";
    env["ORVEL_STORAGE_KEY_COMMAND"] = script.string();
    const std::string data = (folder / "data").string();
    const std::vector<std::string> args = {"start", "--data-dir", data};

    int exit_code = -1;
    std::string output;
    std::thread runner([&] {
      if (on_terminal) {
        const auto run = run_on_pty(args, env);
        exit_code = run.exit_code;
        output = run.output;
        return;
      }
      platform::SpawnOptions options;
      options.program = ORVEL_CLI_PROGRAM;
      options.args = args;
      options.env = env;
      options.input = platform::ChildInput::null_device;
      options.capture_stderr = true;
      auto start = platform::ChildProcess::spawn(options);
      const auto out = start.communicate(std::chrono::steady_clock::now() + 60s);
      exit_code = out.exit_code;
      output = out.out + out.err;
    });
    const bool waiting = orvel::testing::wait_until([&] { return fs::exists(key_pid); });
    EXPECT_TRUE(waiting) << "the key command never ran";
    const auto status = capture([&] { return cli::status(data); });
    const auto stop = capture([&] { return cli::stop(data); });
    runner.join();
    if (!waiting) continue;

    EXPECT_EQ(status.code, 0) << status.out;
    EXPECT_EQ(status.out.rfind("Orvel is starting: 'orvel start' (process ", 0), 0u) << status.out;
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(stop.out, "[ok] Orvel is stopped.\n");
    EXPECT_EQ(exit_code, 128 + SIGTERM) << output;
    EXPECT_NE(output.find("orvel: interrupted"), std::string::npos) << output;
    EXPECT_EQ(output.find("Starting Orvel..."), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(cli::resolve_paths(data).log_path)) << "a daemon was started";
    EXPECT_FALSE(storage::StoreLock::holder(cli::resolve_paths(data).db_path));
    EXPECT_TRUE(orvel::testing::process_ends(std::stoi(platform::read_file(key_pid))))
        << "the key command outlived the start";
  }
}

#ifdef ORVEL_SERVER_PROGRAM

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A key command that asks on the terminal (as `age -d` or `openssl enc -d`
// do, reading /dev/tty) shows its prompt there once per start, and the
// daemon, which has no terminal, comes up with the answer: on the first
// boot, which `orvel start` does here, and on the encrypted store after it.
TEST_F(PtyStartTest, AKeyCommandAsksOnTheTerminalOncePerStart) {
  const fs::path orvel = install_with_mock_daemon();
  const fs::path runs = dir_.path() / "runs";
  const auto script = dir_.write("ask.sh", "#!/bin/sh\necho run >> '" + runs.string() +
                                               "'\nprintf 'Key for the store: ' >/dev/tty\n"
                                               "IFS= read -r key </dev/tty\nprintf '%s' \"$key\"\n");
  fs::permissions(script, fs::perms::owner_all);
  auto env = environment();
  env["ORVEL_STORAGE_KEY_SOURCE"] = "command";
  env["ORVEL_STORAGE_KEY_COMMAND"] = script.string();
  env["ORVEL_BACKUP_DISABLED"] = "1";

  for (const bool first_boot : {true, false}) {
    SCOPED_TRACE(first_boot ? "first boot" : "the encrypted store");
    const auto run = run_on_pty({"start", "--data-dir", data_dir()}, env,
                                {{"Key for the store: ", "correct horse battery"}}, orvel.string());
    const auto log = platform::read_file_if_exists(cli::resolve_paths(data_dir()).log_path).value_or("");
    EXPECT_EQ(run.exit_code, 0) << run.output << log;
    EXPECT_NE(run.output.find("[ok] Orvel is running."), std::string::npos) << run.output << log;
    EXPECT_EQ(occurrences(run.output, "Key for the store: "), 1u) << run.output;
    EXPECT_EQ(run.output.find("FIRST BOOT -- SAVE THIS OFFLINE RECOVERY KEY:") != std::string::npos, first_boot);
    EXPECT_EQ(lines_of(platform::read_file_if_exists(runs).value_or("")).size(), first_boot ? 1u : 2u);
    EXPECT_TRUE(cli::_store_is_encrypted(cli::resolve_paths(data_dir()).db_path));
    const auto stopped = capture([&] { return cli::stop(data_dir()); });
    EXPECT_EQ(stopped.out, "[ok] Orvel is stopped.\n") << stopped.err;
  }
}

// The README's set-up as a newcomer follows it: `orvel start` in a folder
// that holds nothing yet, with the default data directory or a relative
// one, whose folders it makes. Encrypted, with the passphrase from the
// environment and typed at the prompt, and in clear: each starts the
// daemon on the store in that folder, and `orvel stop` stops it.
TEST_F(PtyStartTest, StartsInAnEmptyFolderOnARelativeDataDirectory) {
  const fs::path orvel = install_with_mock_daemon();
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string data;  // the data directory, relative to the folder
    std::optional<std::string> passphrase_env;
    std::vector<std::pair<std::string, std::string>> typed;
    bool in_clear;
  };
  const std::string passphrase = "correct horse battery";
  const Row rows[] = {
      {"encrypted, the passphrase from the environment", {"start"}, "data/orvel", passphrase, {}, false},
      {"encrypted, the passphrase typed",
       {"start", "--data-dir", "x13"},
       "x13",
       std::nullopt,
       {{"New storage passphrase (hidden): ", passphrase}, {"Confirm passphrase: ", passphrase}},
       false},
      {"in clear, nothing typed at the prompt",
       {"start", "--data-dir", "x13"},
       "x13",
       std::nullopt,
       {{"New storage passphrase (hidden): ", ""}},
       true},
  };
  int run = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path folder = dir_.path() / ("empty" + std::to_string(++run));
    fs::create_directories(folder);
    auto env = environment();
    env["ORVEL_BACKUP_DISABLED"] = "1";
    if (row.passphrase_env) env["ORVEL_STORAGE_PASSWORD"] = *row.passphrase_env;
    if (row.in_clear) env["ORVEL_ALLOW_PLAINTEXT"] = "1";
    const auto started = run_on_pty(row.args, env, row.typed, orvel.string(), folder);
    const auto paths = cli::resolve_paths((folder / row.data).string());
    const auto log = platform::read_file_if_exists(paths.log_path).value_or("");
    EXPECT_EQ(started.exit_code, 0) << started.output << log;
    EXPECT_NE(started.output.find("[ok] Orvel is running."), std::string::npos) << started.output << log;
    EXPECT_EQ(started.output.find("in use by"), std::string::npos) << started.output;
    EXPECT_EQ(started.output.find("FIRST BOOT -- SAVE THIS OFFLINE RECOVERY KEY:") != std::string::npos,
              !row.in_clear)
        << started.output;
    EXPECT_TRUE(fs::is_regular_file(paths.db_path)) << "the store is made in the folder the start ran in";
    EXPECT_EQ(cli::_store_is_encrypted(paths.db_path), !row.in_clear);
    const auto stopped = capture([&] { return cli::stop((folder / row.data).string()); });
    EXPECT_EQ(stopped.out, "[ok] Orvel is stopped.\n") << stopped.err;
    EXPECT_FALSE(storage::StoreLock::holder(paths.db_path));
  }
}

#endif

}  // namespace
}  // namespace orvel::cli::testing

#endif
