// The `orvel` program's direct switch into a store that does not exist yet:
// with a key source configured it makes the store encrypted before the first
// memory is written, shows the recovery key once, and no file under the data
// directory holds a memory's text at any point, also when a stop signal ends
// the run; without one the store is plaintext, as an import makes it, and
// the command says so.
#include <signal.h>

#include <functional>

#include <gtest/gtest.h>

#include "cli/cli_fixture.hpp"
#include "cli/program_run.hpp"
#include "embeddings/tiny_model.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/storage/offline_opener.hpp"

#if defined(ORVEL_CLI_PROGRAM) && defined(ORVEL_SERVER_PROGRAM) && defined(ORVEL_EMBED_WORKER_PROGRAM)

namespace orvel::cli::testing {
namespace {

struct WatchedRun : ProgramRun {
  bool text_seen = false;  // a file under the data directory held a memory's text during the run
};

// Runs `program` with `args` and `env`, looking under `data` for `text`
// while it runs; sends `signum` (0: none) once `when` holds of its standard
// error so far.
WatchedRun run_watched(const char* program, const std::vector<std::string>& args, const platform::Environment& env,
                       const fs::path& folder, const fs::path& data, const std::string& text, int signum = 0,
                       const std::function<bool(const std::string&)>& when = {}) {
  WatchedRun run;
  const auto ready = [&] {
    if (!run.text_seen && any_file_holds(data, text)) run.text_seen = true;
    return signum != 0 && when(platform::read_file_if_exists(folder / "err.txt").value_or(""));
  };
  static_cast<ProgramRun&>(run) = run_signalled(args, env, folder, ready, {signum, To::program, {}}, 0, program);
  return run;
}

// A supermemory export of `count` memories with an earlier version each, all
// of whose texts hold "CANARY".
fs::path canary_export(const orvel::testing::TempDir& dir, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    base::Json entry = {{"id", "e" + std::to_string(i)},
                        {"memory", "CANARY fact number " + std::to_string(i)},
                        {"version", 2},
                        {"history", base::Json::array({{{"id", "p" + std::to_string(i)},
                                                        {"memory", "CANARY early fact " + std::to_string(i)},
                                                        {"version", 1}}})}};
    text += entry.dump() + "\n";
  }
  return dir.write("canary.jsonl", text);
}

class SwitchIntoANewStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cache_ = new orvel::testing::TempDir();
    embeddings_testing::write_cached_model(cache_->path(), "sentence-transformers/all-MiniLM-L6-v2",
                                           embeddings_testing::sentence_model_files(16));
  }
  static void TearDownTestSuite() {
    delete cache_;
    cache_ = nullptr;
  }
  platform::Environment env() const {
    auto env = platform::without_storage_secrets(platform::current_environment());
    env.erase("ORVEL_ALLOW_PLAINTEXT");
    env["HUGGINGFACE_HUB_CACHE"] = cache_->path().string();
    env["HF_HUB_OFFLINE"] = "1";
    env["ORVEL_RERANK"] = "off";
    return env;
  }
  static orvel::testing::TempDir* cache_;
  orvel::testing::TempDir dir_;
};
orvel::testing::TempDir* SwitchIntoANewStore::cache_ = nullptr;

constexpr const char* kKeyHeadline = "[important] the new store is encrypted.";

TEST_F(SwitchIntoANewStore, WithAKeySourceTheStoreIsEncryptedFromItsFirstRecord) {
  const fs::path source = canary_export(dir_, 150);
  struct Case {
    const char* name;
    bool key_command;
    int signum;  // 0: the run goes to its end
  };
  const std::vector<Case> cases = {{"passphrase", false, 0},
                                   {"key command", true, 0},
                                   {"passphrase, SIGTERM in the first pass", false, SIGTERM},
                                   {"key command, SIGHUP in the first pass", true, SIGHUP}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_.path() / ("case" + std::to_string(n++));
    const fs::path data = folder / "data";
    fs::create_directories(folder);
    auto environment = env();
    if (c.key_command) {
      environment["ORVEL_STORAGE_KEY_SOURCE"] = "command";
      environment["ORVEL_STORAGE_KEY_COMMAND"] = "printf '%s' 'correct horse battery'";
    } else {
      environment["ORVEL_STORAGE_PASSWORD"] = "correct horse battery";
    }
    const WatchedRun run = run_watched(
        ORVEL_CLI_PROGRAM, {"switch", "--from", "supermemory", "--path", source.string(), "--data-dir", data.string()},
        environment, folder, data, "CANARY", c.signum,
        [](const std::string& err) { return err.find("  ... 100/300") != std::string::npos; });
    EXPECT_FALSE(run.text_seen) << "a memory's text in clear under " << data << " during the run";
    EXPECT_FALSE(any_file_holds(data, "CANARY")) << "a memory's text in clear under " << data;
    // The key was shown once, before the first memory went in.
    const auto key_at = run.out.find(kKeyHeadline);
    ASSERT_NE(key_at, std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.out.find(kKeyHeadline, key_at + 1), std::string::npos) << run.out;
    if (c.signum != 0) {
      EXPECT_EQ(run.status, 128 + c.signum) << run.err;
      EXPECT_TRUE(run.err.ends_with("orvel: interrupted\n")) << run.err;
    } else {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_NE(run.out.find("  imported   : 300 memories\n"), std::string::npos) << run.out;
      EXPECT_EQ(run.err.find("storage=plaintext"), std::string::npos) << run.err;
    }

    // The store opens with its key, and not with another.
    const fs::path store = cli::resolve_paths(data.string()).db_path;
    EXPECT_TRUE(cli::_store_is_encrypted(store));
    {
      orvel::testing::EnvScope key{{"ORVEL_STORAGE_PASSWORD", "correct horse battery"}};
      key.unset("ORVEL_STORAGE_KEY_SOURCE");
      auto backend = storage::open_encrypted_backend_for_tooling(store);
      EXPECT_GT(backend->count_nodes(), 0);
      backend->close();
    }
    {
      orvel::testing::EnvScope key{{"ORVEL_STORAGE_PASSWORD", "another passphrase"}};
      key.unset("ORVEL_STORAGE_KEY_SOURCE");
      EXPECT_ANY_THROW(storage::open_encrypted_backend_for_tooling(store));
    }
    if (c.signum != 0) continue;
    // The daemon opens it with the same key source and serves every memory.
    const fs::path discovery = cli::resolve_paths(data.string()).discovery_path;
    const WatchedRun daemon =
        run_watched(ORVEL_SERVER_PROGRAM, {"--data-dir", data.string()}, environment, folder, data, "CANARY", SIGTERM,
                    [&](const std::string&) { return fs::exists(discovery); });
    EXPECT_EQ(daemon.status, 0) << daemon.err;
    EXPECT_NE(daemon.err.find("OrvelEngine initialized (300 nodes"), std::string::npos) << daemon.err;
    EXPECT_NE(daemon.err.find("storage=encrypted"), std::string::npos) << daemon.err;
    EXPECT_FALSE(daemon.text_seen);
  }
}

TEST_F(SwitchIntoANewStore, WithoutAKeySourceTheStoreIsPlaintextAndSaysSo) {
  const fs::path source = canary_export(dir_, 5);
  const fs::path data = dir_.path() / "data";
  const WatchedRun run = run_watched(
      ORVEL_CLI_PROGRAM, {"switch", "--from", "supermemory", "--path", source.string(), "--data-dir", data.string()},
      env(), dir_.path(), data, "CANARY");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find(kKeyHeadline), std::string::npos) << run.out;
  const fs::path store = cli::resolve_paths(data.string()).db_path;
  EXPECT_FALSE(cli::_store_is_encrypted(store));
  EXPECT_NE(run.err.find(cli::_unencrypted_store_note(store.string())), std::string::npos) << run.err;
}

}  // namespace
}  // namespace orvel::cli::testing

#endif
