// The `orvel` program's direct switch into a store that does not exist yet:
// with a key source configured it makes the store encrypted before the first
// memory is written, shows the recovery key once, and no file under the data
// directory holds a memory's text at any point, also when a stop signal ends
// the run; without one the store is plaintext, as an import makes it, and
// the command says so. A store path that is a symbolic link is decided on
// where the link leads.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "cli/cli_fixture.hpp"
#include "cli/program_run.hpp"
#include "embeddings/tiny_model.hpp"
#include "orvel/cli/rpc_client.hpp"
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

// The folders left in `tmp` that the embedding provider makes for its
// workers' logs.
std::vector<std::string> embed_log_folders(const fs::path& tmp) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(tmp))
    if (entry.path().filename().string().starts_with("orvel-embed-")) out.push_back(entry.path().string());
  return out;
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
    // The embedding worker's log folder goes when the worker ends, however the run ends.
    const fs::path tmp = folder / "tmp";
    fs::create_directories(tmp);
    environment["TMPDIR"] = tmp.string();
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
    EXPECT_EQ(embed_log_folders(tmp), std::vector<std::string>{});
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
    EXPECT_EQ(embed_log_folders(tmp), std::vector<std::string>{});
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

// The permission bits of `path` itself (a link is not followed); 0 when it
// is not there.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The content of one memory the daemon on `data` serves, asked through its
// wire once it answers; empty when it served none.
std::string served_memory(const fs::path& data) {
  const auto record = cli::read_discovery(cli::resolve_paths(data.string()));
  if (!record) return {};
  try {
    const cli::Connection at = cli::connection_of(*record);
    const Json listed = cli::wire_call(at.host, at.port, at.token, "sdk_nodes", Json{{"limit", 1}}, 10.0);
    const Json& nodes = listed.at("result").at("nodes");
    if (nodes.empty()) return {};
    const Json shown =
        cli::wire_call(at.host, at.port, at.token, "sdk_show", Json{{"node_id", nodes[0].at("node_id")}}, 10.0);
    return shown.at("result").value("content", std::string());
  } catch (const std::exception&) {
    return {};  // not answering yet
  }
}

// A store path that is a symbolic link, to nothing yet or to an empty file
// (made readable by the umask), given as --db or as the db/orvel_memory.db of
// a --data-dir: the switch makes the store where the link leads, owner-only,
// as it makes a new store at a plain path. With a passphrase it is encrypted
// from its first record, its key shown once, no file holds a memory's text,
// and the daemon on it with that passphrase serves its memories (for a --db
// store, through a data directory whose store is a link to it). Without a key
// source it is plaintext and says so, with the advice that fits the store;
// a second run with a passphrase then writes into it in clear and says that.
TEST_F(SwitchIntoANewStore, ThroughALinkTheStoreIsMadeWhereTheLinkLeads) {
  const fs::path source = canary_export(dir_, 5);
  struct Case {
    const char* name;
    bool to_empty_file;
    bool data_dir;
    bool passphrase;
  };
  const std::vector<Case> cases = {
      {"--db, a link to nothing, passphrase", false, false, true},
      {"--db, a link to an empty file, passphrase", true, false, true},
      {"--data-dir, a link to nothing, passphrase", false, true, true},
      {"--data-dir, a link to an empty file, passphrase", true, true, true},
      {"--db, a link to nothing, no key source", false, false, false},
      {"--data-dir, a link to an empty file, no key source", true, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_.path() / ("link" + std::to_string(n++));
    const fs::path real = folder / "real";
    const fs::path target = real / "store.db";
    const fs::path data = folder / "data";
    const fs::path link = c.data_dir ? cli::resolve_paths(data.string()).db_path : folder / "F" / "link.db";
    fs::create_directories(real);
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
    if (c.to_empty_file) {
      platform::write_file_atomic(target, "");
      fs::permissions(target, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    }
    auto environment = env();
    if (c.passphrase) environment["ORVEL_STORAGE_PASSWORD"] = "correct horse battery";
    std::vector<std::string> args = {"switch", "--from", "supermemory", "--path", source.string()};
    if (c.data_dir) {
      args.insert(args.end(), {"--data-dir", data.string()});
    } else {
      args.insert(args.end(), {"--db", link.string()});
    }
    const WatchedRun run = run_watched(ORVEL_CLI_PROGRAM, args, environment, folder, real, "CANARY");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("  imported   : 10 memories\n"), std::string::npos) << run.out;
    EXPECT_TRUE(fs::is_symlink(link));
    for (const std::string suffix : {"", "-wal", "-shm"}) {
      const fs::path file = target.string() + suffix;
      if (suffix.empty() || fs::exists(file)) {
        EXPECT_EQ(mode_of(file), 0600u) << file;
      }
    }
    EXPECT_EQ(cli::_store_is_encrypted(link), c.passphrase);
    const auto key_at = run.out.find(kKeyHeadline);
    if (!c.passphrase) {
      EXPECT_EQ(key_at, std::string::npos) << run.out;
      EXPECT_EQ(run.err.find("[warning]"), run.err.rfind("[warning]")) << run.err;
      EXPECT_NE(run.err.find(cli::_unencrypted_store_note(link.string()) + "\n"), std::string::npos) << run.err;
      const bool advice_for_db = run.err.find("make it that file of a data directory") != std::string::npos;
      EXPECT_EQ(advice_for_db, !c.data_dir) << run.err;

      // Run again with a passphrase: the store exists unencrypted and stays
      // so, and the run says it writes in clear, before anything else.
      environment["ORVEL_STORAGE_PASSWORD"] = "correct horse battery";
      const WatchedRun again = run_watched(ORVEL_CLI_PROGRAM, args, environment, folder, real, "CANARY");
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(again.out.find(kKeyHeadline), std::string::npos) << again.out;
      const auto said = lines_of(again.err);
      ASSERT_FALSE(said.empty());
      EXPECT_EQ(said[0], cli::_unencrypted_target_warning(link.string()));
      EXPECT_EQ(std::count_if(said.begin(), said.end(), [](const std::string& line) { return line.starts_with("["); }),
                1)
          << again.err;
      EXPECT_FALSE(cli::_store_is_encrypted(link));
      continue;
    }
    ASSERT_NE(key_at, std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.out.find(kKeyHeadline, key_at + 1), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("[warning]"), std::string::npos) << run.err;
    EXPECT_FALSE(run.text_seen) << "a memory's text in clear under " << real << " during the run";
    EXPECT_FALSE(any_file_holds(real, "CANARY"));
    EXPECT_FALSE(any_file_holds(link.parent_path(), "CANARY"));

    // The daemon serves it with the same passphrase; a --db store is made the
    // store of a data directory by a link to it.
    const fs::path served = c.data_dir ? data : folder / "served";
    if (!c.data_dir) {
      fs::create_directories(cli::resolve_paths(served.string()).db_path.parent_path());
      fs::create_symlink(target, cli::resolve_paths(served.string()).db_path);
    }
    std::string memory;
    const WatchedRun daemon =
        run_watched(ORVEL_SERVER_PROGRAM, {"--data-dir", served.string()}, environment, folder, real, "CANARY",
                    SIGTERM, [&](const std::string&) {
                      memory = served_memory(served);
                      return !memory.empty();
                    });
    EXPECT_EQ(daemon.status, 0) << daemon.err;
    EXPECT_EQ(memory.rfind("CANARY ", 0), 0u) << memory;
    EXPECT_NE(daemon.err.find("storage=encrypted"), std::string::npos) << daemon.err;
    EXPECT_FALSE(daemon.text_seen);
  }
}

// A key command chosen but not given is configured all the same: the switch
// refuses to make a new store for it, with the daemon's reason, ends with 2
// and makes nothing, a passphrase set beside it or not.
TEST_F(SwitchIntoANewStore, AKeySourceThatCannotBeUsedMakesNoStore) {
  const fs::path source = canary_export(dir_, 2);
  for (const bool with_passphrase : {false, true}) {
    SCOPED_TRACE(with_passphrase ? "a passphrase set too" : "no passphrase");
    const fs::path folder = dir_.path() / (with_passphrase ? "with" : "without");
    const fs::path data = folder / "data";
    fs::create_directories(folder);
    auto environment = env();
    environment["ORVEL_STORAGE_KEY_SOURCE"] = "command";
    if (with_passphrase) environment["ORVEL_STORAGE_PASSWORD"] = "correct horse battery";
    const WatchedRun run = run_watched(
        ORVEL_CLI_PROGRAM, {"switch", "--from", "supermemory", "--path", source.string(), "--data-dir", data.string()},
        environment, folder, data, "CANARY");
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.err, "[error] could not open the store at " + cli::resolve_paths(data.string()).db_path.string() +
                           ": key_source='command' but ORVEL_STORAGE_KEY_COMMAND / key_command is empty\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(cli::resolve_paths(data.string()).db_path));
    EXPECT_FALSE(any_file_holds(data, "CANARY"));
  }
}

}  // namespace
}  // namespace orvel::cli::testing

#endif
