// The daemon on a store that `orvel import` made from an export file (which
// carries no vectors): it embeds the imported memories in the background
// while it serves, so recall finds each by its text, with no memory's text
// left in clear in an encrypted store; a stop during that pass keeps what it
// wrote and the next start finishes it; a provider that cannot embed ends
// the pass with one warning and the daemon serves on.
#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "cli/cli_fixture.hpp"
#include "embeddings/tiny_model.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/server/engine.hpp"
#include "server/line_client.hpp"
#include "support/wait_until.hpp"

#if defined(ORVEL_CLI_PROGRAM) && defined(ORVEL_SERVER_PROGRAM) && defined(ORVEL_EMBED_WORKER_PROGRAM)

namespace orvel::cli::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using base::Json;

constexpr const char* kImportPassphrase = "correct horse battery";

std::string canary_text(int i) { return "CANARY memory number " + std::to_string(i) + " about the harbour"; }

// Runs a program to its end.
platform::ChildOutput run_to_end(const char* program, std::vector<std::string> args, platform::Environment env) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.env = std::move(env);
  options.input = platform::ChildInput::null_device;
  options.capture_stderr = true;
  auto child = platform::ChildProcess::spawn(options);
  auto out = child.communicate(Clock::now() + 120s);
  EXPECT_FALSE(out.timed_out);
  return out;
}

// orvel-server on `data`, its standard error (the log) in `log`, stopped
// with SIGTERM at the latest when dropped.
class ServedStore {
 public:
  ServedStore(const fs::path& data, std::vector<std::string> extra, platform::Environment env, fs::path log)
      : data_(data), log_(std::move(log)) {
    std::vector<std::string> args = {"--data-dir", data.string(), "--log-level", "INFO"};
    args.insert(args.end(), extra.begin(), extra.end());
    const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    platform::SpawnOptions options;
    options.program = ORVEL_SERVER_PROGRAM;
    options.args = std::move(args);
    options.env = std::move(env);
    options.input = platform::ChildInput::null_device;
    options.stderr_fd = fd;
    child_.emplace(platform::ChildProcess::spawn(options));
    ::close(fd);
  }
  ~ServedStore() {
    if (child_ && !stopped_) stop();
  }

  std::string log() const { return platform::read_file_if_exists(log_).value_or(""); }
  bool serving() const { return fs::exists(cli::resolve_paths(data_.string()).discovery_path); }
  bool wait_serving() {
    return orvel::testing::wait_until([&] { return serving() || !platform::process_running(child_->pid()); }) &&
           serving();
  }

  // One request; the answer's result (or its error object).
  Json call(const std::string& method, Json params = Json::object()) const {
    const Json record = base::loads(platform::read_file(cli::resolve_paths(data_.string()).discovery_path));
    Json request = {{"id", 1}, {"method", method}, {"params", std::move(params)}, {"auth_token", record["auth_token"]}};
    const Json answer = server::testing::LineClient(record["port"].get<int>()).call(request, 60s);
    if (!answer.is_object()) return answer;
    return answer.contains("result") ? answer["result"] : answer["error"];
  }
  std::int64_t embedded_count() const { return call("sdk_status").value("embedded_count", std::int64_t{-1}); }
  int pid() const { return child_->pid(); }
  int port() const {
    return base::loads(platform::read_file(cli::resolve_paths(data_.string()).discovery_path))["port"].get<int>();
  }
  std::string token() const {
    return base::loads(platform::read_file(cli::resolve_paths(data_.string()).discovery_path))["auth_token"];
  }

  // SIGTERM; the exit status, and how long the stop took.
  std::pair<int, Clock::duration> stop(std::chrono::seconds limit = 60s) {
    const auto asked = Clock::now();
    EXPECT_TRUE(child_->terminate());
    return ended(asked, limit);
  }
  // The exit status once it has ended (killed after `limit`), and how long
  // it took since `asked`.
  std::pair<int, Clock::duration> ended(Clock::time_point asked, std::chrono::seconds limit) {
    stopped_ = true;
    const auto out = child_->communicate(asked + limit);
    EXPECT_FALSE(out.timed_out) << "still running " << limit.count() << " s after the stop";
    if (out.timed_out) {
      child_->kill_and_wait();
      return {-1, Clock::now() - asked};
    }
    return {out.exit_code, Clock::now() - asked};
  }

 private:
  fs::path data_;
  fs::path log_;
  std::optional<platform::ChildProcess> child_;
  bool stopped_ = false;
};

class ImportedStoreDaemon : public ::testing::Test {
 protected:
  platform::Environment env(bool encrypted) const {
    auto env = platform::without_storage_secrets(platform::current_environment());
    env.erase("ORVEL_ALLOW_PLAINTEXT");
    env["HUGGINGFACE_HUB_CACHE"] = (dir_.path() / "hub").string();
    env["HF_HUB_OFFLINE"] = "1";
    env["ORVEL_RERANK"] = "off";
    if (encrypted) env["ORVEL_STORAGE_PASSWORD"] = kImportPassphrase;
    return env;
  }

  // `count` memories remembered by an engine, exported as `orvel export`
  // writes them and imported into the data directory `data` by `orvel
  // import` (encrypted with a key source).
  void imported_store(const fs::path& data, int count, bool encrypted) {
    const fs::path source = dir_.path() / "source";
    {
      server::OrvelEngine engine(cli::resolve_paths(source.string()).db_path.string(), "mock");
      engine.initialize();
      for (int start = 0; start < count; start += static_cast<int>(server::MAX_BATCH_ITEMS)) {
        Json items = Json::array();
        for (int i = start; i < std::min(count, start + static_cast<int>(server::MAX_BATCH_ITEMS)); ++i)
          items.push_back(canary_text(i));
        engine.remember_batch(items);
      }
      engine.close();
    }
    const std::string file = (dir_.path() / "memories.jsonl.gz").string();
    const auto exported = run_to_end(ORVEL_CLI_PROGRAM, {"export", "--data-dir", source.string(), "--out", file},
                                      env(false));
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    const auto imported =
        run_to_end(ORVEL_CLI_PROGRAM, {"import", "--data-dir", data.string(), "--in", file}, env(encrypted));
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    fs::remove_all(source);
    fs::remove(file);
  }

  // The engine that makes the source store loads no cross-encoder.
  orvel::testing::EnvScope offline_{{"HF_HUB_OFFLINE", "1"}, {"ORVEL_RERANK", "off"}};
  orvel::testing::TempDir dir_;
};

std::vector<std::string> matching_lines(const std::string& log, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(log))
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

TEST_F(ImportedStoreDaemon, EmbedsTheImportedMemoriesSoRecallFindsThem) {
  constexpr int kCount = 40;
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plaintext");
    const fs::path data = dir_.path() / (encrypted ? "encrypted" : "plaintext");
    ASSERT_NO_FATAL_FAILURE(imported_store(data, kCount, encrypted));
    std::vector<std::string> extra = {"--embedding-provider", "mock"};
    if (!encrypted) extra.emplace_back("--allow-plaintext");
    ServedStore daemon(data, extra, env(encrypted), dir_.path() / "daemon.log");
    ASSERT_TRUE(daemon.wait_serving()) << daemon.log();
    bool text_seen = false;
    EXPECT_TRUE(orvel::testing::wait_until([&] {
      if (encrypted && any_file_holds(data, "CANARY")) text_seen = true;
      return daemon.embedded_count() == kCount;
    })) << daemon.log();
    const Json status = daemon.call("sdk_status");
    EXPECT_EQ(status["node_count"], kCount);
    EXPECT_EQ(status["embedded_count"], kCount);
    for (const int i : {0, 17, kCount - 1}) {
      const Json recalled = daemon.call("sdk_recall", {{"query", canary_text(i)}, {"limit", 3}});
      ASSERT_FALSE(recalled["nodes"].empty()) << recalled.dump();
      EXPECT_EQ(recalled["nodes"][0]["content"], canary_text(i)) << recalled.dump();
    }
    const auto [status_code, took] = daemon.stop();
    EXPECT_EQ(status_code, 0) << daemon.log();
    const std::string log = daemon.log();
    EXPECT_EQ(matching_lines(log, "OrvelEngine: embedding 40 stored memories that have no vector").size(), 1u) << log;
    EXPECT_EQ(matching_lines(log, "OrvelEngine: embedded 40 stored memories that had no vector").size(), 1u) << log;
    EXPECT_EQ(matching_lines(log, " WARNING orvel.server.engine").size(), 0u) << log;
    EXPECT_NE(log.find(encrypted ? "storage=encrypted" : "storage=plaintext"), std::string::npos) << log;
    if (!encrypted) continue;
    EXPECT_FALSE(text_seen) << "a memory's text in clear under " << data << " while the daemon ran";
    EXPECT_FALSE(any_file_holds(data, "CANARY")) << "a memory's text in clear under " << data;
    // The next start loads every vector, each sealed.
    ServedStore again(data, extra, env(true), dir_.path() / "again.log");
    ASSERT_TRUE(again.wait_serving()) << again.log();
    EXPECT_EQ(again.stop().first, 0);
    EXPECT_NE(again.log().find("OrvelEngine: loaded 40 nodes, 40 embeddings"), std::string::npos) << again.log();
    EXPECT_EQ(again.log().find("PLAINTEXT"), std::string::npos) << again.log();
    EXPECT_EQ(again.log().find("stored memories that have no vector"), std::string::npos) << again.log();
  }
}

// The stop comes as soon as the pass has begun: the daemon ends at once with
// status 0, keeping the vectors it wrote; the next start embeds only the rest.
TEST_F(ImportedStoreDaemon, AStopDuringThePassKeepsWhatItWroteAndTheNextStartFinishes) {
  constexpr int kCount = 10000;
  const fs::path data = dir_.path() / "data";
  ASSERT_NO_FATAL_FAILURE(imported_store(data, kCount, false));
  const std::vector<std::string> extra = {"--embedding-provider", "mock", "--allow-plaintext"};
  std::int64_t first = 0;
  {
    ServedStore daemon(data, extra, env(false), dir_.path() / "first.log");
    ASSERT_TRUE(orvel::testing::wait_until(
        [&] { return daemon.log().find("stored memories that have no vector") != std::string::npos; }))
        << daemon.log();
    const auto [status_code, took] = daemon.stop();
    EXPECT_EQ(status_code, 0) << daemon.log();
    EXPECT_LT(took, 10s);
    const std::string log = daemon.log();
    std::smatch m;
    static const std::regex stopped("stopped after (\\d+) of 10000 \\(the background pass was stopped\\)");
    static const std::regex finished("embedded 10000 stored memories that had no vector");
    if (std::regex_search(log, m, stopped))
      first = std::stoll(m[1]);
    else if (std::regex_search(log, finished))
      first = kCount;  // a pass quicker than the signal
    else
      ADD_FAILURE() << "the pass's end is not logged:\n" << log;
    EXPECT_EQ(matching_lines(log, " WARNING orvel.server.engine").size(), 0u) << log;
  }
  ServedStore daemon(data, extra, env(false), dir_.path() / "second.log");
  ASSERT_TRUE(daemon.wait_serving()) << daemon.log();
  EXPECT_TRUE(orvel::testing::wait_until([&] { return daemon.embedded_count() == kCount; })) << daemon.log();
  EXPECT_EQ(daemon.stop().first, 0);
  const std::string log = daemon.log();
  EXPECT_NE(log.find("OrvelEngine: loaded 10000 nodes, " + std::to_string(first) + " embeddings"), std::string::npos)
      << log;
  if (first < kCount) {
    const std::string rest = std::to_string(kCount - first);
    EXPECT_EQ(matching_lines(log, "OrvelEngine: embedding " + rest + " stored memories that have no vector").size(), 1u)
        << log;
    EXPECT_EQ(matching_lines(log, "OrvelEngine: embedded " + rest + " stored memories that had no vector").size(), 1u)
        << log;
  }
}

// The default provider with a model whose weights do not load: the pass
// ends with one warning saying why, and the daemon serves on.
TEST_F(ImportedStoreDaemon, AProviderThatCannotEmbedEndsThePassWithOneWarning) {
  auto files = embeddings_testing::sentence_model_files(16);
  files["model.safetensors"] = "these are not the weights of a model";
  embeddings_testing::write_cached_model(dir_.path() / "hub", "sentence-transformers/all-MiniLM-L6-v2", files);
  constexpr int kCount = 30;
  const fs::path data = dir_.path() / "data";
  ASSERT_NO_FATAL_FAILURE(imported_store(data, kCount, false));
  ServedStore daemon(data, {"--allow-plaintext"}, env(false), dir_.path() / "daemon.log");
  ASSERT_TRUE(daemon.wait_serving()) << daemon.log();
  const std::string warning = "OrvelEngine: the embedding of stored memories without a vector stopped after 0 of 30";
  ASSERT_TRUE(orvel::testing::wait_until([&] { return daemon.log().find(warning) != std::string::npos; }))
      << daemon.log();
  EXPECT_TRUE(daemon.call("ping").contains("pid")) << "it serves";
  const Json found = daemon.call("sdk_search", {{"pattern", "number 17 "}});
  EXPECT_EQ(found["total_matches"], 1) << found.dump();
  EXPECT_EQ(daemon.stop().first, 0);
  const std::string log = daemon.log();
  const auto warnings = matching_lines(log, " WARNING orvel.server.engine");
  ASSERT_EQ(warnings.size(), 1u) << log;
  EXPECT_NE(warnings[0].find(warning + " (the embedding provider failed: "), std::string::npos) << warnings[0];
  // Why, as the provider said it (the worker's last words, over several lines).
  EXPECT_NE(log.find("); the next start embeds the rest\n", log.find(warning)), std::string::npos) << log;
}

// A stop of `daemon` while its worker does not answer (stopped by SIGSTOP,
// already or now) and a recall waits on it, by SIGTERM or by `orvel stop` (a
// `shutdown` request): the daemon ends within a few seconds with status 0
// and logs no failure; the worker goes with it.
void stop_while_the_worker_hangs(ServedStore& daemon, const fs::path& data, bool by_request,
                                 const platform::Environment& env) {
  const auto children = platform::process_descendants(daemon.pid());
  ASSERT_EQ(children.size(), 1u) << "the worker alone";
  const int worker = children.front();
  ASSERT_EQ(::kill(worker, SIGSTOP), 0);
  // The recall waits on the worker once it seeks its seeds (the query's vector).
  const std::size_t recalls_before = matching_lines(daemon.log(), "[retrieve] finding seeds").size();
  server::testing::LineClient recall(daemon.port());
  const Json request = {
      {"id", 7}, {"method", "sdk_recall"}, {"params", {{"query", canary_text(3)}}}, {"auth_token", daemon.token()}};
  recall.send(base::dumps(request) + "\n");
  ASSERT_TRUE(orvel::testing::wait_until([&] {
    return matching_lines(daemon.log(), "[retrieve] finding seeds").size() > recalls_before;
  })) << daemon.log();
  std::this_thread::sleep_for(200ms);

  const auto asked = Clock::now();
  if (by_request) {
    const auto stopped = run_to_end(ORVEL_CLI_PROGRAM, {"stop", "--data-dir", data.string()}, env);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
    EXPECT_NE(stopped.out.find("[ok] Orvel is stopped."), std::string::npos) << stopped.out << stopped.err;
  } else {
    ASSERT_TRUE(platform::terminate_process(daemon.pid()));
  }
  const auto [status, took] = daemon.ended(asked, 20s);
  EXPECT_EQ(status, 0) << daemon.log();
  EXPECT_LT(took, 5s) << daemon.log();
  // The recall failed as stopped, when its answer went out before the connection closed.
  if (const auto answer = recall.line(5s)) {
    EXPECT_TRUE(base::loads(*answer)["result"].contains("error")) << *answer;
  }
  EXPECT_FALSE(platform::process_running(worker));
  const std::string log = daemon.log();
  for (const char* failure : {" WARNING orvel.server.", " WARNING orvel.embeddings.", " ERROR "})
    EXPECT_EQ(matching_lines(log, failure).size(), 0u) << log;
}

// The default provider's worker stops answering while the pass and a recall
// wait on it, and again, with the pass done, while a recall waits on it
// alone: each stop ends the daemon at once, the pass keeps what it wrote,
// and the next start opens the store and goes on.
TEST_F(ImportedStoreDaemon, AStopEndsTheDaemonWhenItsEmbeddingWorkerHangs) {
  embeddings_testing::write_cached_model(dir_.path() / "hub", "sentence-transformers/all-MiniLM-L6-v2",
                                         embeddings_testing::sentence_model_files(16));
  constexpr int kCount = 3000;
  // The daemon starts no child but its worker.
  auto daemon_env = env(false);
  daemon_env["ORVEL_BACKUP_DISABLED"] = "1";
  for (const bool by_request : {false, true}) {
    SCOPED_TRACE(by_request ? "orvel stop" : "SIGTERM");
    const fs::path data = dir_.path() / (by_request ? "by-request" : "by-signal");
    ASSERT_NO_FATAL_FAILURE(imported_store(data, kCount, false));
    {
      ServedStore daemon(data, {"--allow-plaintext"}, daemon_env, dir_.path() / "pass.log");
      // The worker stops answering as soon as it is ready, with the pass under way.
      ASSERT_TRUE(orvel::testing::wait_until(
          [&] { return daemon.log().find("Embedding subprocess ready") != std::string::npos; }, 60s, 1ms))
          << daemon.log();
      ASSERT_NO_FATAL_FAILURE(stop_while_the_worker_hangs(daemon, data, by_request, daemon_env));
      EXPECT_EQ(matching_lines(daemon.log(), "(the program is stopping); the next start embeds the rest").size(), 1u)
          << daemon.log();
    }
    {
      // The next start finishes the pass; then its worker hangs under a recall alone.
      ServedStore again(data, {"--allow-plaintext"}, daemon_env, dir_.path() / "recall.log");
      ASSERT_TRUE(again.wait_serving()) << again.log();
      EXPECT_EQ(again.call("sdk_status")["node_count"], kCount) << again.log();
      ASSERT_TRUE(orvel::testing::wait_until([&] { return again.embedded_count() == kCount; })) << again.log();
      ASSERT_NO_FATAL_FAILURE(stop_while_the_worker_hangs(again, data, by_request, daemon_env));
    }
    ServedStore last(data, {"--allow-plaintext"}, daemon_env, dir_.path() / "last.log");
    ASSERT_TRUE(last.wait_serving()) << last.log();
    const Json found = last.call("sdk_search", {{"pattern", "number 17 "}});
    EXPECT_EQ(found["total_matches"], 1) << found.dump();
    EXPECT_EQ(last.stop().first, 0) << last.log();
    EXPECT_NE(last.log().find("OrvelEngine: loaded 3000 nodes, 3000 embeddings"), std::string::npos) << last.log();
  }
}

}  // namespace
}  // namespace orvel::cli::testing

#endif
