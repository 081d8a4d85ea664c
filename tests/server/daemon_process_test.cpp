// orvel-server as a process: the listening line and the discovery file, the
// two ways to stop it, its exit statuses, and the README's shell exchange.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/socket.hpp"
#include "orvel/storage/plaintext_gate.hpp"
#include "server/line_client.hpp"
#include "support/temp_dir.hpp"

#ifdef ORVEL_SERVER_PROGRAM

namespace orvel::server::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using base::Json;

// Each test runs the server program as a child process on a data directory of its own and judges
// it from outside, by its output, its exit status and the files it leaves. A test that needs a
// serving daemon waits for the first line on standard output before it reads the discovery record,
// then takes the port and token from that record for its requests. Refused starts go through
// run(), which waits for the end. A daemon that serves must be stopped by the test, and
// communicate() then gives its exit status.
class DaemonProcessTest : public ::testing::Test {
 protected:
  // Nothing creates this directory up front, so a test can take its absence as proof that a
  // refused start wrote nothing.
  fs::path data_dir() const { return dir_.path() / "data" / "orvel"; }
  fs::path discovery() const { return data_dir() / "runtime" / ".orvel_daemon.json"; }
  fs::path store() const { return data_dir() / "db" / "orvel_memory.db"; }

  platform::Environment environment() const {
    // The child inherits the test runner's environment, so storage secrets and the plaintext
    // opt-out are taken out first. An opt-out left in the developer's shell would defeat the test
    // that expects a fresh store to be refused.
    auto env = platform::without_storage_secrets(platform::current_environment());
    env.erase("ORVEL_ALLOW_PLAINTEXT");
    // No model is fetched: the rerank stage finds an empty cache offline.
    env["HF_HUB_OFFLINE"] = "1";
    // The tests of status four also depend on this empty cache: a model already fetched on the
    // machine must not be found.
    env["HUGGINGFACE_HUB_CACHE"] = (dir_.path() / "hub").string();
    return env;
  }

  platform::ChildProcess spawn(std::vector<std::string> args, platform::Environment env,
                               const fs::path& program = ORVEL_SERVER_PROGRAM) const {
    platform::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.env = std::move(env);
    // The child reads end of file on its standard input and does not share the test runner's.
    options.input = platform::ChildInput::null_device;
    options.capture_stderr = true;
    return platform::ChildProcess::spawn(options);
  }
  platform::ChildProcess spawn(std::vector<std::string> args) const { return spawn(std::move(args), environment()); }

  // A daemon on a fresh plaintext store with the mock provider.
  platform::ChildProcess serve(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"--data-dir",     data_dir().string(), "--embedding-provider",
                                     "mock",           "--allow-plaintext", "--log-level",
                                     "WARNING"};
    // Extra options come last, after a set that is enough on its own to start a daemon.
    args.insert(args.end(), extra.begin(), extra.end());
    return spawn(args);
  }

  // Runs the daemon to its end.
  platform::ChildOutput run(std::vector<std::string> args, platform::Environment env,
                            const fs::path& program = ORVEL_SERVER_PROGRAM) const {
    auto child = spawn(std::move(args), std::move(env), program);
    auto out = child.communicate(Clock::now() + 60s);
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and do not
    // compile in a function that returns one. A caller therefore still gets the output after a
    // timeout.
    EXPECT_FALSE(out.timed_out);
    return out;
  }

  // Reads the file anew on each call, so two calls can be compared to see whether the record
  // changed. Call it only once the listening line has been read, as the file may not be there
  // before.
  Json discovery_record() const { return base::loads(platform::read_file(discovery())); }

  // GoogleTest builds a new fixture object for each test, so each test has its own TempDir.
  orvel::testing::TempDir dir_;
};

// Sends one request line and reads the answer.
Json call(int port, const Json& request) { return LineClient(port).call(request); }

TEST_F(DaemonProcessTest, ListeningLineMatchesTheDiscoveryFileAndSigtermStops) {
  auto daemon = serve();
  const auto line = daemon.read_line(Clock::now() + 60s);
  ASSERT_TRUE(line);
  const Json record = discovery_record();
  // The expected line is built from the record, so the test fixes no port and fails if the two
  // disagree on port or path.
  EXPECT_EQ(*line, "[orvel.server] listening on 127.0.0.1:" + std::to_string(record["port"].get<int>()) +
                       " (discovery=" + discovery().string() + ", auth=True)");
  EXPECT_EQ(record["pid"], daemon.pid());
  Json ping = Json::object();
  ping["id"] = 1;
  ping["method"] = "ping";
  ping["auth_token"] = record["auth_token"];
  // The pid in the answer shows that the recorded port leads to this very child and not to another
  // daemon on the machine.
  EXPECT_EQ(call(record["port"], ping)["result"]["pid"], daemon.pid());

  ASSERT_TRUE(daemon.terminate());
  // Wait for the end before looking for the discovery file: the daemon is still shutting down when
  // terminate() returns.
  const auto out = daemon.communicate(Clock::now() + 30s);
  ASSERT_FALSE(out.timed_out);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_FALSE(fs::exists(discovery()));
}

TEST_F(DaemonProcessTest, ShutdownRequestStopsWithStatusZero) {
  auto daemon = serve({"--no-auth"});
  const auto line = daemon.read_line(Clock::now() + 60s);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(", auth=False)"), std::string::npos) << *line;
  const Json record = discovery_record();
  // Without authentication the record holds a null token, and the shutdown request below is
  // accepted with no auth_token field.
  EXPECT_TRUE(record["auth_token"].is_null());
  Json shutdown = Json::object();
  shutdown["id"] = "bye";
  shutdown["method"] = "shutdown";
  // The clock starts before the request is sent, so the ten seconds cover both the answer and the
  // exit. A stop that takes 15 seconds is within the 30 that communicate() allows, yet fails the
  // later check.
  const auto asked = Clock::now();
  EXPECT_EQ(call(record["port"], shutdown)["result"]["stopping"], true);
  const auto out = daemon.communicate(Clock::now() + 30s);
  ASSERT_FALSE(out.timed_out);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_LT(Clock::now() - asked, 10s);
  EXPECT_FALSE(fs::exists(discovery()));
  EXPECT_NE(out.err.find("--no-auth"), std::string::npos) << "the open door is logged";
}

TEST_F(DaemonProcessTest, OptionErrorsEndWithStatusTwo) {
  // In turn: a port that is no number, one above the highest TCP port (65535), a host that is not
  // loopback, the same kind of host with authentication off, and an unknown option.
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "abc"},
      {"--port", "70000"},
      {"--host", "10.1.2.3"},
      {"--no-auth", "--host", "192.168.1.1"},
      {"--no-such-option"},
  };
  for (const auto& extra : cases) {
    SCOPED_TRACE(extra.front() + " " + extra.back());
    // These arguments give neither a passphrase nor a plaintext opt-out, which alone would end
    // with status 3. Getting 2 shows that the options are judged before the store.
    std::vector<std::string> args = {"--data-dir", data_dir().string(), "--embedding-provider", "mock"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto out = run(args, environment());
    EXPECT_EQ(out.exit_code, 2) << out.err;
    // rfind with position 0 can match only at the start, so this checks that the text begins with
    // the usage line.
    EXPECT_EQ(out.err.rfind("usage: orvel.server", 0), 0u) << out.err;
    EXPECT_FALSE(fs::exists(data_dir()));
  }
  // Help that was asked for goes to standard output with status 0, while the usage shown for an
  // error goes to standard error.
  const auto help = run({"--help"}, environment());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--embedding-provider"), std::string::npos);
}

TEST_F(DaemonProcessTest, RefusedStoresEndWithStatusThree) {
  const std::vector<std::string> args = {"--data-dir", data_dir().string(), "--embedding-provider", "mock",
                                         "--log-level", "ERROR"};
  // A fresh store without a passphrase or an opt-out: the gate's own words.
  const auto fresh = run(args, environment());
  EXPECT_EQ(fresh.exit_code, 3);
  // The whole of standard error is compared, so a single extra log line fails the test; the log
  // level ERROR in the arguments keeps warnings out.
  EXPECT_EQ(fresh.err, storage::_refuse_fresh_message(store()) + "\n");
  EXPECT_FALSE(fs::exists(store()));

  // A first boot whose recovery key could reach no terminal.
  auto env = environment();
  // This start is a first boot only because the refused one before it left no store behind.
  env["ORVEL_STORAGE_PASSWORD"] = "correct horse battery";
  const auto headless = run(args, env);
  EXPECT_EQ(headless.exit_code, 3);
  EXPECT_NE(headless.err.find("shown only once, on a terminal"), std::string::npos) << headless.err;
  // A store made here would have a recovery key that nobody had seen.
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(DaemonProcessTest, MissingDefaultModelEndsWithStatusFour) {
  // No provider is named, so the default applies. No passphrase or opt-out is given either, so
  // status 4 instead of 3 shows that the model is checked before the store.
  const auto out = run({"--data-dir", data_dir().string()}, environment());
  EXPECT_EQ(out.exit_code, 4) << out.err;
  EXPECT_NE(out.err.find("[orvel.server] REFUSING TO START: the default embedding provider 'sentence-transformers'"),
            std::string::npos)
      << out.err;
  EXPECT_NE(out.err.find("orvel-server --embedding-provider mock"), std::string::npos) << out.err;
  EXPECT_FALSE(fs::exists(data_dir())) << "nothing is touched before the refusal";
}

// Every provider name but the mock ones runs the embedding worker, so each
// gets the start-up check: a misspelt name without the worker beside the
// daemon, or without the model, ends with status 4 before anything is
// touched, and the refusal names it. A mock name needs neither.
TEST_F(DaemonProcessTest, EveryNameThatRunsTheWorkerIsCheckedAtStart) {
  const fs::path lone = dir_.path() / "lone" / "orvel-server";  // no worker beside it
  fs::create_directories(lone.parent_path());
  // The worker is looked for beside the running program, so a copy in an otherwise empty folder
  // cannot find it, while the program in its usual place can.
  fs::copy_file(ORVEL_SERVER_PROGRAM, lone);
  // An underscore, capital letters and an empty name: each must be quoted in the refusal just as
  // it was given, the empty one as ''.
  const struct {
    std::string provider;
    std::string quoted;
  } cases[] = {
      {"sentence_transformers", "'sentence_transformers'"},
      {"Sentence-Transformers", "'Sentence-Transformers'"},
      {"", "''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("provider '" + c.provider + "'");
    const std::vector<std::string> args = {"--data-dir", data_dir().string(), "--embedding-provider", c.provider,
                                           "--allow-plaintext"};
    const auto out = run(args, environment(), lone);
    EXPECT_EQ(out.exit_code, 4) << out.err;
    EXPECT_NE(out.err.find("[orvel.server] REFUSING TO START: the default embedding provider "
                           "'sentence-transformers' (which " +
                           c.quoted + " names too: every name but 'mock' and 'mock_embedding' does) is not installed"),
              std::string::npos)
        << out.err;
    EXPECT_NE(out.err.find("orvel-embed-worker was not found beside " + lone.string()), std::string::npos)
        << out.err;
    EXPECT_FALSE(fs::exists(data_dir())) << "nothing is touched before the refusal";
  }

  // With the worker beside it, the model the worker would load is checked.
  const auto no_model = run({"--data-dir", data_dir().string(), "--embedding-provider", "sentence_transformers",
                             "--allow-plaintext"},
                            environment());
  // This run uses the program in its usual place, so the search for the worker succeeds and the
  // check goes on to the model, which the empty cache lacks.
  EXPECT_EQ(no_model.exit_code, 4) << no_model.err;
  EXPECT_NE(no_model.err.find("is not in the model cache"), std::string::npos) << no_model.err;
  EXPECT_FALSE(fs::exists(data_dir()));

  // The lone copy again, with no worker and no model: the mock name must start all the same. The
  // refusals above left no data directory, so this is a first start.
  auto mock = spawn({"--data-dir", data_dir().string(), "--embedding-provider", "mock_embedding", "--allow-plaintext",
                     "--log-level", "WARNING"},
                    environment(), lone);
  const auto line = mock.read_line(Clock::now() + 60s);
  // The text after << is evaluated only when the assertion fails, so communicate() does not wait
  // on a daemon that is serving.
  ASSERT_TRUE(line) << mock.communicate(Clock::now() + 30s).err;
  EXPECT_EQ(line->rfind("[orvel.server] listening on ", 0), 0u) << *line;
  ASSERT_TRUE(mock.terminate());
  const auto stopped = mock.communicate(Clock::now() + 30s);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST_F(DaemonProcessTest, PortInUseEndsWithStatusOne) {
  // Port 0 lets the system choose a free port. The listener stays open until the test ends, so the
  // port is taken for the daemon's whole run.
  auto taken = platform::TcpListener::bind("127.0.0.1", 0, 4);
  const auto out = run({"--data-dir", data_dir().string(), "--embedding-provider", "mock", "--allow-plaintext",
                        "--port", std::to_string(taken.port())},
                       environment());
  EXPECT_EQ(out.exit_code, 1) << out.err;
  EXPECT_NE(out.err.find("Address already in use"), std::string::npos) << out.err;
  // A record left here would send clients to a port that belongs to another process.
  EXPECT_FALSE(fs::exists(discovery()));
}

// One daemon per store: a second one on the same data directory refuses with
// status 3, naming the first; the first serves on, and once it has ended the
// store is free for the next. The runtime folder, made wider by hand, is
// narrowed to the owner.
TEST_F(DaemonProcessTest, ASecondDaemonOnTheStoreRefusesNamingTheFirst) {
  fs::create_directories(data_dir() / "runtime");
  // This is mode 0755; the daemon must bring it to 0700 by the time it prints its listening line.
  fs::permissions(data_dir() / "runtime", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
  auto first = serve();
  ASSERT_TRUE(first.read_line(Clock::now() + 60s));
  EXPECT_EQ(fs::status(data_dir() / "runtime").permissions() & fs::perms::all, fs::perms::owner_all);
  const Json record = discovery_record();

  const auto second = run({"--data-dir", data_dir().string(), "--embedding-provider", "mock", "--allow-plaintext",
                           "--log-level", "WARNING"},
                          environment());
  EXPECT_EQ(second.exit_code, 3) << second.err;
  EXPECT_EQ(second.err, "[orvel.server] REFUSING TO START: the store " + store().string() +
                            " is in use by the Orvel daemon (process " + std::to_string(first.pid()) +
                            "); one daemon serves a store at a time.\n");
  EXPECT_EQ(second.out, "");
  // Had the second start rewritten or removed the record, clients could no longer find the daemon
  // that still serves.
  EXPECT_EQ(discovery_record(), record) << "the refused daemon touched the first one's record";
  Json ping = Json::object();
  ping["id"] = 1;
  ping["method"] = "ping";
  ping["auth_token"] = record["auth_token"];
  EXPECT_EQ(call(record["port"], ping)["result"]["pid"], first.pid());

  ASSERT_TRUE(first.terminate());
  // The first daemon must have ended before the third starts, or the third would meet a store
  // still in use.
  EXPECT_EQ(first.communicate(Clock::now() + 30s).exit_code, 0);
  auto third = serve();
  EXPECT_TRUE(third.read_line(Clock::now() + 60s)) << "the store stayed locked after its daemon ended";
  third.terminate();
  EXPECT_EQ(third.communicate(Clock::now() + 30s).exit_code, 0);
}

// Out of descriptors, the daemon cannot accept: it says so, keeps trying, and
// serves the waiting client once descriptors are to be had again.
TEST_F(DaemonProcessTest, AcceptFailuresForWantOfDescriptorsPassWithoutEndingTheDaemon) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtimes open pipes of their own to check memory, which a
  // process without a spare descriptor cannot give them.
  GTEST_SKIP() << "needs a daemon that can run without a spare descriptor";
#endif
  // Standard error goes to a file because the test has to search the log while the daemon is still
  // running.
  const fs::path log = dir_.path() / "daemon.log";
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  platform::SpawnOptions options;
  options.program = ORVEL_SERVER_PROGRAM;
  options.args = {"--data-dir", data_dir().string(), "--embedding-provider", "mock", "--allow-plaintext",
                  "--log-level", "WARNING"};
  options.env = environment();
  options.env["ORVEL_BACKUP_DISABLED"] = "1";
  options.input = platform::ChildInput::null_device;
  options.stderr_fd = log_fd;
  auto daemon = platform::ChildProcess::spawn(options);
  ::close(log_fd);
  ASSERT_TRUE(daemon.read_line(Clock::now() + 60s));
  const Json record = discovery_record();

  // No descriptor to spare: the limit is below every descriptor the daemon
  // has beyond the standard three, so one it holds only for a moment while
  // the limit is set (and closes after) frees none either.
  rlimit old_limit{};
  rlimit tight{};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &old_limit), 0);
  // A soft limit of 3 allows only descriptor numbers 0 to 2 to be newly given out, so accept()
  // fails, while descriptors already open, the listening socket among them, go on working. The
  // hard limit stays as it was, so the soft one can be raised again without privileges.
  tight.rlim_cur = 3;
  tight.rlim_max = old_limit.rlim_max;
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  // The connection succeeds although the daemon cannot accept: the kernel completes it in the
  // listening socket's queue, and the request waits there with it.
  auto stream = platform::TcpStream::connect("127.0.0.1", record["port"], Clock::now() + 5s);
  Json ping = Json::object();
  ping["id"] = "waiting";
  ping["method"] = "ping";
  ping["auth_token"] = record["auth_token"];
  stream.send_all(base::dumps(ping) + "\n", Clock::now() + 5s);
  const std::string warning = "OrvelRpcServer: cannot accept a connection now (";
  bool warned = false;
  for (const auto until = Clock::now() + 30s; !warned && Clock::now() < until;) {
    warned = platform::read_file(log).find(warning) != std::string::npos;
    if (!warned) std::this_thread::sleep_for(20ms);
  }
  // EXPECT lets the test go on to restore the limit and stop the daemon even when no warning was
  // seen.
  EXPECT_TRUE(warned) << platform::read_file(log);

  // The client does not connect again; the answer must come on the connection that was waiting all
  // along.
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &old_limit, nullptr), 0);
  std::string buffer;
  char chunk[4096];
  while (buffer.find('\n') == std::string::npos) {
    const auto got = stream.recv_some(chunk, sizeof(chunk), Clock::now() + 30s);
    // Stops the loop when the connection closes or the 30 seconds run out; without it, a missing
    // newline would keep the loop going for ever.
    ASSERT_EQ(got.status, platform::RecvResult::Status::data) << platform::read_file(log);
    buffer.append(chunk, got.size);
  }
  const Json answer = base::loads(buffer.substr(0, buffer.find('\n')));
  EXPECT_EQ(answer["id"], "waiting");
  EXPECT_EQ(answer["result"]["pid"], daemon.pid());
  EXPECT_FALSE(daemon.poll());
  ASSERT_TRUE(daemon.terminate());
  EXPECT_EQ(daemon.communicate(Clock::now() + 30s).exit_code, 0);
}

// The README's shell exchange (between its two markers), run against a daemon
// whose data directory is data/orvel below the shell's working directory.
TEST_F(DaemonProcessTest, ReadmeExchangeWorksAgainstTheDaemon) {
  const std::string readme = platform::read_file(orvel::testing::source_path("README.md"));
  // The marker and the opening fence are searched for as one string, so the snippet begins at the
  // first command. It ends just before the closing fence.
  const std::string begin = "<!-- readme-exchange -->\n```bash\n";
  const auto from = readme.find(begin);
  ASSERT_NE(from, std::string::npos) << "the README lost its exchange";
  const auto to = readme.find("```\n<!-- /readme-exchange -->", from);
  ASSERT_NE(to, std::string::npos);
  const std::string snippet = readme.substr(from + begin.size(), to - from - begin.size());

  auto daemon = serve();
  ASSERT_TRUE(daemon.read_line(Clock::now() + 60s));
  platform::SpawnOptions shell;
  shell.program = "/bin/bash";
  // After -c and its script, bash takes "readme" as $0 and the temporary directory as $1. With set
  // -e, a failing command ends the shell with a status other than 0, which the check below
  // catches.
  shell.args = {"-c", "set -e\ncd \"$1\"\n" + snippet, "readme", dir_.path().string()};
  shell.env = environment();
  shell.input = platform::ChildInput::null_device;
  shell.capture_stderr = true;
  auto bash = platform::ChildProcess::spawn(shell);
  const auto out = bash.communicate(Clock::now() + 60s);
  ASSERT_FALSE(out.timed_out);
  EXPECT_EQ(out.exit_code, 0) << out.err;

  std::vector<Json> answers;
  std::size_t at = 0;
  // One JSON answer per line, the last with or without a newline. For "A\nB", the first pass takes
  // "A" and moves to 2; the second finds no newline, takes the rest and sets the position to the
  // size, 3, which ends the loop.
  while (at < out.out.size()) {
    const auto end = out.out.find('\n', at);
    answers.push_back(base::loads(out.out.substr(at, end - at)));
    at = end == std::string::npos ? out.out.size() : end + 1;
  }
  // ASSERT, because the lines below index both answers.
  ASSERT_EQ(answers.size(), 2u) << out.out;
  const std::string id = answers[0]["result"]["node_id"];
  EXPECT_EQ(answers[0]["id"], 1);
  EXPECT_EQ(answers[1]["id"], 2);
  // The id given in the first answer must appear somewhere in the second result, which ties the
  // two requests to the same node without fixing the shape of that result.
  EXPECT_NE(answers[1]["result"].dump().find(id), std::string::npos) << answers[1].dump();
  daemon.terminate();
  EXPECT_EQ(daemon.communicate(Clock::now() + 30s).exit_code, 0);
}

}  // namespace
}  // namespace orvel::server::testing

#endif  // ORVEL_SERVER_PROGRAM
