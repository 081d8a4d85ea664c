// `orvel import` as a program of its own, sent a signal from outside while
// its key command runs: SIGTERM and SIGHUP end it as Ctrl+C does, with
// nothing imported; a signal it inherited as ignored (as under nohup, or for
// a job a shell starts in the background) does not stop it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "cli/cli_fixture.hpp"
#include "support/exec_vectors.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "support/wait_until.hpp"

#ifdef ORVEL_CLI_PROGRAM

namespace orvel::cli::testing {
namespace {

using namespace std::chrono_literals;

struct ProgramRun {
  int status = -1;  // the exit status, or -signal when a signal ended it
  std::string out;
  std::string err;
};

// Runs the program with `ignored` (0: none) ignored from its start, sends it
// `signum` once `ready` exists, and waits for it to end.
ProgramRun run_signalled(const std::vector<std::string>& args, const platform::Environment& env, const fs::path& dir,
                         const fs::path& ready, int signum, int ignored) {
  orvel::testing::ExecVectors exec(ORVEL_CLI_PROGRAM, args, env);
  const std::string out_path = (dir / "out.txt").string();
  const std::string err_path = (dir / "err.txt").string();

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (ignored != 0) ::signal(ignored, SIG_IGN);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    ::execve(exec.program(), exec.argv(), exec.envp());
    ::_exit(127);
  }
  ProgramRun run;
  if (pid < 0) return run;
  const bool was_ready = orvel::testing::wait_until([&] { return fs::exists(ready); });
  EXPECT_TRUE(was_ready) << "the key command never ran";
  ::kill(pid, signum);
  int status = 0;
  const bool ended = orvel::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ADD_FAILURE() << "the program did not end";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  run.out = platform::read_file(out_path);
  run.err = platform::read_file(err_path);
  return run;
}

TEST(ProgramSignals, SigtermAndSighupEndAnImportUnlessInheritedAsIgnored) {
  orvel::testing::TempDir dir;
  const fs::path source = dir.path() / "source.db";
  std::vector<base::Json> nodes;
  for (int i = 0; i < 20; ++i)
    nodes.push_back({{"id", "n" + std::to_string(i)}, {"content", "CANARY " + std::to_string(i)}, {"node_type", "fact"}});
  fill_store(source, nodes);
  transfer::ExportOptions plain;
  plain.snapshot_first = false;
  const fs::path exported = dir.path() / "x.jsonl.gz";
  transfer::export_store(source, exported, plain);

  struct Case {
    const char* name;
    int signum;
    int ignored;
    int status;
  };
  const std::vector<Case> cases = {
      {"SIGTERM", SIGTERM, 0, 143},
      {"SIGHUP", SIGHUP, 0, 129},
      {"SIGHUP inherited as ignored", SIGHUP, SIGHUP, 0},
      {"SIGINT inherited as ignored", SIGINT, SIGINT, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / ("case" + std::to_string(n++));
    fs::create_directories(folder);
    const fs::path ready = folder / "ready";
    // Asks for a while (as at a prompt), then gives the passphrase.
    const fs::path script = dir.write(folder.filename().string() + "-key.sh",
                                      "#!/bin/sh\ntouch '" + ready.string() +
                                          "'\nsleep 2\nprintf '%s' 'correct horse battery'\n");
    fs::permissions(script, fs::perms::owner_all);
    auto env = platform::without_storage_secrets(platform::current_environment());
    env.erase("ORVEL_ALLOW_PLAINTEXT");
    env["ORVEL_STORAGE_KEY_SOURCE"] = "command";
    env["ORVEL_STORAGE_KEY_COMMAND"] = script.string();
    const fs::path target = folder / "data" / "orvel_memory.db";
    const ProgramRun run = run_signalled({"import", "--db", target.string(), "--in", exported.string()}, env, folder,
                                         ready, c.signum, c.ignored);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_FALSE(any_file_holds(folder, "CANARY")) << "clear text under " << folder;
    if (c.status == 0) {
      EXPECT_NE(run.out.find("[important] the restored store is encrypted."), std::string::npos) << run.out;
      EXPECT_TRUE(cli::_store_is_encrypted(target));
    } else {
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find("orvel: interrupted"), std::string::npos) << run.err;
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

}  // namespace
}  // namespace orvel::cli::testing

#endif
