// `orvel start` as a program on a terminal (a pseudo-terminal): the
// recovery-key banner of a first boot by key command, a passphrase typed too
// short, a recovery key without any passphrase, and a key command that asks
// on the terminal.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "cli/cli_fixture.hpp"
#include "support/exec_vectors.hpp"
#include "orvel/platform/process.hpp"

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

PtyRun run_on_pty(const std::vector<std::string>& args, const platform::Environment& env,
                  const std::vector<std::pair<std::string, std::string>>& answers = {}) {
  orvel::testing::ExecVectors exec(ORVEL_CLI_PROGRAM, args, env);

  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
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

// A key command that asks on the terminal (as `age -d` or `openssl enc -d`
// do, reading /dev/tty) shows its prompt there and gets the answer typed.
TEST_F(PtyStartTest, AKeyCommandAsksOnTheTerminal) {
  const auto script = dir_.write("ask.sh",
                                 "#!/bin/sh\nprintf 'Key for the store: ' >/dev/tty\n"
                                 "IFS= read -r key </dev/tty\nprintf '%s' \"$key\"\n");
  fs::permissions(script, fs::perms::owner_all);
  auto env = environment();
  env["ORVEL_STORAGE_KEY_SOURCE"] = "command";
  env["ORVEL_STORAGE_KEY_COMMAND"] = script.string();
  // Asked once for the foreground unlock and once more by the first boot.
  const auto run = run_on_pty({"start", "--data-dir", data_dir()}, env,
                              {{"Key for the store: ", "correct horse battery"},
                               {"Key for the store: ", "correct horse battery"}});
  EXPECT_NE(run.output.find("Key for the store: "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("FIRST BOOT -- SAVE THIS OFFLINE RECOVERY KEY:"), std::string::npos) << run.output;
  EXPECT_TRUE(cli::_store_is_encrypted(cli::resolve_paths(data_dir()).db_path));
}

}  // namespace
}  // namespace orvel::cli::testing

#endif
