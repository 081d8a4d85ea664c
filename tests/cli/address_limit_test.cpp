// The programs run as users run them, under address-space limits from barely
// enough to start to plenty: each command on a store of a few thousand
// memories with their vectors ends with its own error text and status, what
// it was to make not made, or succeeds; never an abort or a hang. The daemon
// either serves (and stops in order) or ends with its own text.
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/backup_fixture.hpp"
#include "cli/cli_fixture.hpp"
#include "embeddings/tiny_model.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "support/process_limit.hpp"
#include "transfer/export_text.hpp"

#if defined(ORVEL_CLI_PROGRAM) && defined(ORVEL_SERVER_PROGRAM) && defined(ORVEL_EMBED_WORKER_PROGRAM)

namespace orvel::cli::testing {
namespace {

using orvel::testing::LimitedRun;
using namespace std::chrono_literals;

constexpr int kLimitedMemories = 2000;
constexpr const char* kLimitedPassphrase = "correct horse battery";

// What every run reads: an export of kLimitedMemories memories with 384-dimension
// vectors, a plain store holding them, that store's backup, and a
// supermemory export with a small embedding model to switch it with.
struct LimitInputs {
  orvel::testing::TempDir dir;
  fs::path export_file;
  fs::path store;
  fs::path backup_file;
  fs::path switch_source;
  fs::path model_cache;
};
LimitInputs* limit_inputs = nullptr;

std::string limited_node_line(int i) {
  base::Json node = base::Json::object();
  node["record"] = "node";
  node["id"] = orvel::testing::num_id("memory-", i);
  std::string content = "memory " + std::to_string(i) + ": ";
  while (content.size() < 200) content += "the quick brown fox jumps over the lazy dog ";
  node["content"] = content;
  node["node_type"] = "fact";
  node["state"] = "active";
  base::Json vector = base::Json::array();
  for (int k = 0; k < 384; ++k) vector.push_back(static_cast<double>((i * 7919 + k * 104729) % 20001) / 10000.0 - 1.0);
  node["content_embedding"] = std::move(vector);
  return transfer::_dumps(node);
}

void make_limit_inputs() {
  limit_inputs = new LimitInputs();
  SecretFreeEnv secrets;
  std::vector<std::string> lines;
  for (int i = 0; i < kLimitedMemories; ++i) lines.push_back(limited_node_line(i));
  limit_inputs->export_file = limit_inputs->dir.write("memories.jsonl", orvel::testing::export_text(lines, kLimitedMemories, 0));
  limit_inputs->store = limit_inputs->dir.path() / "store" / "db" / "orvel_memory.db";
  const auto imported = run_cli({"import", "--db", limit_inputs->store.string(), "--in", limit_inputs->export_file.string()});
  ASSERT_EQ(imported.code, 0) << imported.err;
  limit_inputs->backup_file = limit_inputs->dir.path() / "memories.orvelbak";
  backup::write_backup(limit_inputs->store, limit_inputs->backup_file, kLimitedPassphrase, backup::testing::cheap_write());
  std::string source;
  for (int i = 0; i < 300; ++i)
    source += base::Json{{"id", "e" + std::to_string(i)}, {"memory", "the fox and the dog, fact " + std::to_string(i)}}
                  .dump() +
              "\n";
  limit_inputs->switch_source = limit_inputs->dir.write("supermemory.jsonl", source);
  limit_inputs->model_cache = limit_inputs->dir.path() / "hub";
  embeddings_testing::write_cached_model(limit_inputs->model_cache, "sentence-transformers/all-MiniLM-L6-v2",
                                         embeddings_testing::sentence_model_files(16));
}

// A store file that holds a memory.
bool store_holds_memories(const fs::path& db) {
  if (!fs::exists(db)) return false;
  storage::sqlite::OpenOptions options;
  options.read_only = true;
  options.makes_nothing = true;
  storage::sqlite::Connection conn(db.string(), options);
  return conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'nodes'") &&
         conn.query_one("SELECT 1 FROM nodes LIMIT 1");
}

struct LimitedCommand {
  const char* name;
  bool daemon;       // orvel-server, which serves until it is stopped
  bool passphrase;   // ORVEL_STORAGE_PASSWORD set
  // Its arguments, for a run in `folder` (made, empty).
  std::function<std::vector<std::string>(const fs::path& folder)> args;
  // What its success says on standard output.
  const char* succeeded;
  // After a run that failed: what it was to make is not there.
  std::function<bool(const fs::path& folder)> nothing_made;
  // The least limit it runs under, in MiB, where it needs more to start than
  // the others.
  rlim_t least_mib = 0;
};

fs::path limited_data_store(const fs::path& folder) { return folder / "data" / "db" / "orvel_memory.db"; }

const LimitedCommand kLimitedCommands[] = {
    {"import", false, false,
     [](const fs::path& f) -> std::vector<std::string> {
       return {"import", "--data-dir", (f / "data").string(), "--in", limit_inputs->export_file.string()};
     },
     "[ok] imported 2000 nodes", [](const fs::path& f) { return !store_holds_memories(limited_data_store(f)); }},
    {"restore", false, true,
     [](const fs::path& f) -> std::vector<std::string> {
       return {"restore", "--data-dir", (f / "data").string(), "--in", limit_inputs->backup_file.string()};
     },
     "[ok] restored 2000 nodes", [](const fs::path& f) { return !store_holds_memories(limited_data_store(f)); }},
    {"export", false, false,
     [](const fs::path& f) -> std::vector<std::string> {
       return {"export", "--db", limit_inputs->store.string(), "--out", (f / "out.jsonl.gz").string()};
     },
     "[ok] exported 2000 nodes", [](const fs::path& f) { return !fs::exists(f / "out.jsonl.gz"); }},
    {"backup", false, true,
     [](const fs::path& f) -> std::vector<std::string> {
       return {"backup", "--db", limit_inputs->store.string(), "--out", (f / "out.orvelbak").string()};
     },
     "[ok] backed up 2000 nodes", [](const fs::path& f) { return !fs::exists(f / "out.orvelbak"); }},
    {"verify", false, true,
     [](const fs::path&) -> std::vector<std::string> {
       return {"verify", "--in", limit_inputs->backup_file.string()};
     },
     "is sound: 2000 nodes", [](const fs::path&) { return true; }},
    {"switch", false, false,
     [](const fs::path& f) -> std::vector<std::string> {
       return {"switch", "--from", "supermemory", "--path", limit_inputs->switch_source.string(), "--data-dir",
               (f / "data").string()};
     },
     // What a switch wrote before it failed stays: it merges. Its embedding
     // worker computes with OpenBLAS, which takes a work buffer of 128 MiB at
     // its first product and, where the address space has no room for it,
     // tries again forever: the worker needs that room beside its own.
     "Switch from supermemory complete", [](const fs::path&) { return true; }, 224},
    {"daemon", true, false,
     [](const fs::path& f) -> std::vector<std::string> {
       // The store's copy, half of its memories without a vector: the daemon
       // embeds them once it serves.
       fs::create_directories(limited_data_store(f).parent_path());
       fs::copy_file(limit_inputs->store, limited_data_store(f));
       storage::sqlite::Connection(limited_data_store(f).string()).execute("UPDATE nodes SET embedding = NULL WHERE rowid % 2 = 0");
       return {"--data-dir", (f / "data").string(), "--embedding-provider", "mock", "--allow-plaintext"};
     },
     nullptr, [](const fs::path& f) { return !fs::exists(f / "data" / "runtime" / ".orvel_daemon.json"); }},
};

platform::Environment limited_environment(bool passphrase, const fs::path& folder) {
  auto env = platform::without_storage_secrets(platform::current_environment());
  env.erase("ORVEL_ALLOW_PLAINTEXT");
  env["HUGGINGFACE_HUB_CACHE"] = limit_inputs->model_cache.string();
  env["HF_HUB_OFFLINE"] = "1";
  env["ORVEL_RERANK"] = "off";
  env["ORVEL_BACKUP_DISABLED"] = "1";
  env["TMPDIR"] = folder.string();
  if (passphrase) env["ORVEL_STORAGE_PASSWORD"] = kLimitedPassphrase;
  return env;
}

// From barely enough for the programs to start to plenty, in MiB.
const rlim_t kAddressLimitsMiB[] = {160, 224, 320, 448, 640, 896, 1280, 4096};

class SlowCommandsUnderAnAddressLimit : public ::testing::TestWithParam<LimitedCommand> {
 protected:
  static void SetUpTestSuite() { make_limit_inputs(); }
  static void TearDownTestSuite() {
    delete limit_inputs;
    limit_inputs = nullptr;
  }
};

TEST_P(SlowCommandsUnderAnAddressLimit, EndWithTheirOwnErrorOrSucceed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit in an address-space limit";
#endif
  ASSERT_NE(limit_inputs, nullptr);
  ASSERT_FALSE(HasFatalFailure());
  const LimitedCommand& command = GetParam();
  int n = 0;
  for (const rlim_t mib : kAddressLimitsMiB) {
    if (mib < command.least_mib) continue;
    SCOPED_TRACE(std::string(command.name) + " under " + std::to_string(mib) + " MiB");
    const fs::path folder = limit_inputs->dir.path() / (std::string(command.name) + "-" + std::to_string(n++));
    fs::create_directories(folder);
    const fs::path discovery = folder / "data" / "runtime" / ".orvel_daemon.json";
    orvel::testing::LimitedProgram program;
    program.program = command.daemon ? ORVEL_SERVER_PROGRAM : ORVEL_CLI_PROGRAM;
    program.args = command.args(folder);
    program.env = limited_environment(command.passphrase, folder);
    if (command.daemon) program.stop_when = [&](const std::string&) { return fs::exists(discovery); };
    const LimitedRun run = orvel::testing::run_under_address_limit(program, mib << 20, 120);
    ASSERT_FALSE(run.timed_out) << "it did not end within its deadline\n" << run.err;
    EXPECT_GE(run.status, 0) << "a signal ended it\n" << run.err;
    EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
    if (run.status == 0) {
      if (command.succeeded != nullptr) {
        EXPECT_NE(run.out.find(command.succeeded), std::string::npos) << run.out;
      }
      continue;
    }
    const bool own_text = command.daemon ? run.err.find("[orvel.server] ") != std::string::npos
                                         : run.err.find("[error] ") != std::string::npos ||
                                               run.err.find("orvel: error: ") != std::string::npos ||
                                               run.out.find("Switch from supermemory") != std::string::npos;
    EXPECT_TRUE(own_text) << "status " << run.status << "\n" << run.out << run.err;
    EXPECT_TRUE(command.nothing_made(folder)) << run.out << run.err;
    // Plenty is enough for every command.
    EXPECT_LT(mib, kAddressLimitsMiB[std::size(kAddressLimitsMiB) - 1]) << run.out << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, SlowCommandsUnderAnAddressLimit, ::testing::ValuesIn(kLimitedCommands),
                         [](const ::testing::TestParamInfo<LimitedCommand>& info) { return info.param.name; });

}  // namespace
}  // namespace orvel::cli::testing

#endif
