// A memory within the export's caps stays within them through the writes
// that come after it is made: each row grows a memory near the cap by one
// later write (a revision, the embedding pass, a corroboration, a connect,
// an import's missing vector key), and the store is then exported, backed
// up and restored whole. A memory the engine makes keeps the room its own
// later writes need; a memory imported without that room takes no write
// that would pass the cap; an import takes no record that its store's
// export would write back past it. Scaled down through the caps.
#include <gtest/gtest.h>

#include "backup/backup_fixture.hpp"
#include "cli/cli_fixture.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/embeddings/provider.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/storage/export_caps.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "transfer/export_text.hpp"

namespace orvel::cli::testing::later_writes {
namespace {

using base::Json;
using server::NodePtr;

constexpr const char* kPassphrase = "pass phrase";
constexpr std::uint64_t kLineCap = 64 << 10;

transfer::ReadLimits scaled() {
  transfer::ReadLimits limits;
  limits.max_line_bytes = kLineCap;
  limits.max_line_parse_bytes = 1 << 20;
  return limits;
}

// A memory's record in this version's own export form (as `orvel export`
// writes it: no vector), its line `under` bytes under the line cap.
Json memory_under_cap(const std::string& id, std::uint64_t under, bool with_vector_key = true) {
  core::MemoryNode node("x");
  node.id = id;
  node.state = core::NodeState::ACTIVE;
  Json record = storage::node_export_record(node.to_dict(false));
  if (!with_vector_key) record.erase("content_embedding");
  const std::uint64_t bare = storage::export_dumps(record).size() - 1;
  record["content"] = std::string(kLineCap - under - bare, 'i');
  EXPECT_EQ(storage::export_dumps(record).size(), kLineCap - under);
  return record;
}

class LaterWritesCapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.env.set("HF_HUB_OFFLINE", "1");
    env_.env.set("HUGGINGFACE_HUB_CACHE", (dir_.path() / "hub").string());
    settings_.export_options.limits = scaled();
    settings_.import_options.limits = scaled();
    backup_settings_.write.limits = scaled();
    backup_settings_.import_options.limits = scaled();
    add_backup_handlers(handlers_, backup_settings_);
  }

  Captured cli(const std::vector<std::string>& args) { return run_cli(args, handlers_, settings_); }
  // A backup or a restore: with the passphrase that seals the container
  // (the stores the tests make stay in clear).
  Captured sealed_cli(const std::vector<std::string>& args) {
    env_.env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
    const Captured out = cli(args);
    env_.env.unset("ORVEL_STORAGE_PASSWORD");
    return out;
  }

  // The store `db` made by `orvel import` of a file holding `nodes`.
  Captured import_nodes(const fs::path& db, const std::vector<Json>& nodes) {
    std::vector<std::string> lines;
    for (const auto& node : nodes) lines.push_back(storage::export_dumps(node));
    const fs::path file = db.parent_path().parent_path() / "in.jsonl";
    fs::create_directories(file.parent_path());
    platform::write_file_atomic(file, orvel::testing::export_text(lines, static_cast<int>(nodes.size()), 0));
    return cli({"import", "--db", db.string(), "--in", file.string()});
  }

  // The engine on `db`, holding every memory to the scaled caps; its
  // vectors from `provider` (the mock of 384 elements when none).
  std::unique_ptr<server::OrvelEngine> open_engine(
      const fs::path& db, std::shared_ptr<embeddings::EmbeddingProvider> provider = nullptr) {
    auto engine = std::make_unique<server::OrvelEngine>(db.string(), "mock");
    if (provider) engine->set_provider(std::move(provider));
    auto stage = server::make_query_reranker();
    stage->prewarm();
    engine->set_reranker(stage);
    engine->_set_export_limits(scaled());
    engine->initialize();
    return engine;
  }

  // `orvel export`, `orvel backup` and `orvel restore` of the store at `db`
  // each succeed, and the restored store holds its `nodes` memories.
  void carried_whole(const fs::path& db, std::int64_t nodes) {
    const fs::path out = db.parent_path().parent_path() / "out";
    fs::create_directories(out);
    const auto exported = cli({"export", "--db", db.string(), "--out", (out / "mem.jsonl").string()});
    EXPECT_EQ(exported.code, 0) << exported.err;
    const auto backed_up = sealed_cli({"backup", "--db", db.string(), "--out", (out / "mem.orvelbak").string()});
    EXPECT_EQ(backed_up.code, 0) << backed_up.err;
    const fs::path target = out / "restored" / "orvel_memory.db";
    const auto restored = sealed_cli({"restore", "--db", target.string(), "--in", (out / "mem.orvelbak").string()});
    ASSERT_EQ(restored.code, 0) << restored.err;
    auto store = storage::SQLiteBackend::open<storage::SQLiteBackend>(target.string());
    EXPECT_EQ(store->count_nodes(), nodes);
    store->close();
  }

  NodePtr stored(const fs::path& db, const std::string& id) {
    auto store = storage::SQLiteBackend::open<storage::SQLiteBackend>(db.string());
    NodePtr node = store->load_node(id);
    store->close();
    return node;
  }

  orvel::testing::TempDir dir_;
  SecretFreeEnv env_;
  CliSettings settings_ = test_settings();
  BackupSettings backup_settings_ = backup::testing::cheap_settings();
  CommandHandlers handlers_;
};

// The text of `n` bytes the engine is asked to remember in probe `k`.
std::string probe_text(int k, std::size_t n) {
  std::string text = "probe " + std::to_string(k) + " ";
  text.resize(std::max(n, text.size()), 'p');
  return text;
}

TEST_F(LaterWritesCapsTest, AMemoryNearTheCapIsCarriedWholeAfterEachLaterWrite) {
  struct Row {
    std::string name;
    // Makes the store at `db` and writes the row's later write; the
    // memories the store then holds, or -1 where the import refused it.
    std::function<std::int64_t(const fs::path& db)> run;
  };
  const std::vector<Row> rows = {
      {"a revision of the largest memory the engine stores",
       [&](const fs::path& db) {
         // Vectors of one element, which every text's line takes alike: the
         // largest memory stored stands at the very edge of what the
         // engine holds a new memory to.
         auto engine = open_engine(db, std::make_shared<embeddings::MockEmbeddingProvider>(1));
         // The longest text the engine stores, found by asking it: each
         // stored probe stays.
         std::size_t stores = 1, refused = kLineCap;
         std::string largest;
         int k = 0;
         while (refused - stores > 1) {
           const std::size_t n = (stores + refused) / 2;
           const Json answer = engine->remember(probe_text(++k, n));
           if (answer.contains("error")) {
             EXPECT_TRUE(server::is_unexportable_refusal(answer)) << answer.dump().substr(0, 300);
             refused = n;
           } else {
             stores = n;
             largest = answer["node_id"];
           }
         }
         EXPECT_FALSE(largest.empty());
         const std::int64_t held = static_cast<std::int64_t>(engine->graph()->node_count());
         const std::string newer = engine->remember("the newer version")["node_id"];
         const Json linked = engine->supersede(largest, newer);
         EXPECT_EQ(linked.value("linked", false), true) << linked.dump();
         // Recalled, and so counted, too.
         engine->recall("probe");
         engine->close();
         EXPECT_EQ(stored(db, largest)->state, core::NodeState::HISTORICAL);
         return held + 1;
       }},
      {"the embedding pass over an imported memory 100 bytes under the cap",
       [&](const fs::path& db) {
         const Json small = storage::node_export_record(backup::testing::memory_node("small", "a small memory"));
         const auto imported = import_nodes(db, {memory_under_cap("big", 100), small});
         EXPECT_EQ(imported.code, 0) << imported.err;
         orvel::testing::LogCapture log;
         auto engine = open_engine(db);
         // The small one takes its vector; the big one is left without.
         EXPECT_EQ(engine->embed_stored_without_vectors(), 1);
         engine->close();
         EXPECT_EQ(log.count(spdlog::level::warn, "memory big is left without a vector: the memory 'big'"), 1u)
             << log.text();
         EXPECT_FALSE(stored(db, "big")->content_embedding);
         EXPECT_TRUE(stored(db, "small")->content_embedding);
         return 2;
       }},
      {"a corroboration of an imported memory 100 bytes under the cap",
       [&](const fs::path& db) {
         const Json big = memory_under_cap("big", 100);
         EXPECT_EQ(import_nodes(db, {big}).code, 0);
         auto engine = open_engine(db);
         const Json answer = engine->remember(big["content"].get<std::string>());
         engine->close();
         EXPECT_EQ(answer.value("node_id", ""), "big") << answer.dump().substr(0, 300);
         EXPECT_EQ(answer.value("created", true), false);
         // Neither the vector it lacked nor the counts.
         const NodePtr node = stored(db, "big");
         EXPECT_FALSE(node->content_embedding);
         EXPECT_EQ(node->epistemic.verification_count, 0);
         return 1;
       }},
      {"a connect that names an imported memory 20 bytes under the cap as supported",
       [&](const fs::path& db) {
         EXPECT_EQ(import_nodes(db, {memory_under_cap("big", 20)}).code, 0);
         auto engine = open_engine(db);
         const std::string small = engine->remember("a small memory that supports it")["node_id"];
         const Json connected = engine->connect(small, "big", "supports");
         engine->close();
         EXPECT_FALSE(connected.contains("error")) << connected.dump();
         // The edge stands; the evidence is not added, and the answer says so.
         EXPECT_EQ(connected.value("persisted", true), false) << connected.dump();
         EXPECT_EQ(connected["unsaved_node_ids"], Json::array({"big"})) << connected.dump();
         EXPECT_TRUE(stored(db, "big")->epistemic.evidence_node_ids.empty());
         return 2;
       }},
      {"an imported memory without its content_embedding key, 10 bytes under the cap",
       [&](const fs::path& db) {
         const auto imported = import_nodes(db, {memory_under_cap("big", 10, false)});
         EXPECT_EQ(imported.code, 1);
         EXPECT_EQ(imported.err.rfind("[error] import file line 2: as the export writes it back, the memory 'big' "
                                      "would take a line of the export longer than the 65536 bytes an import or a "
                                      "restore reads in one line; nothing was imported",
                                      0),
                   0u)
             << imported.err;
         EXPECT_FALSE(fs::exists(db));
         return -1;
       }},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path db = dir_.path() / ("row" + std::to_string(n++)) / "db" / "orvel_memory.db";
    fs::create_directories(db.parent_path());
    const std::int64_t nodes = row.run(db);
    if (nodes >= 0) carried_whole(db, nodes);
  }
}

// A store that holds a memory past the caps (a revision of a memory imported
// without the room it needs) is not backed up in part: the backup, the
// scheduled run and the export name the memory and how to carry the store
// whole again, and once it is forgotten as they say, it is.
TEST_F(LaterWritesCapsTest, AStoreHoldingAMemoryPastTheCapsSaysHowToCarryIt) {
  const fs::path db = dir_.path() / "work" / "db" / "orvel_memory.db";
  fs::create_directories(db.parent_path());
  ASSERT_EQ(import_nodes(db, {memory_under_cap("big", 10)}).code, 0);
  auto engine = open_engine(db);
  const std::string newer = engine->remember("what the big memory says now")["node_id"];
  ASSERT_EQ(engine->supersede("big", newer).value("linked", false), true);
  engine->close();

  const std::string refusal = "the memory 'big' would take a line of the export longer than the 65536 bytes an "
                              "import or a restore reads in one line; nothing was written. It is an earlier version "
                              "of the memory '" +
                              newer + "': forget it, the newer version stays, and the store is carried whole again";
  const fs::path out = dir_.path() / "work" / "out";
  fs::create_directories(out);
  const auto exported = cli({"export", "--db", db.string(), "--out", (out / "mem.jsonl").string()});
  EXPECT_EQ(exported.code, 1);
  EXPECT_EQ(exported.err, "[error] " + refusal + "\n");
  const auto backed_up = sealed_cli({"backup", "--db", db.string(), "--out", (out / "mem.orvelbak").string()});
  EXPECT_EQ(backed_up.code, 1);
  EXPECT_EQ(backed_up.err, "[error] " + refusal + "\n");
  EXPECT_TRUE(fs::is_empty(out));
  const fs::path dest = dir_.path() / "work" / "backups";
  const auto run =
      sealed_cli({"backup", "--scheduled-run", "--db", db.string(), "--backup-dir", dest.string(), "--json"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(base::loads(lines_of(run.out).back())["error"], "BackupError: " + refusal);
  const auto status = cli({"backup", "--status", "--backup-dir", dest.string()});
  EXPECT_NE(status.out.find(": BackupError: " + refusal), std::string::npos) << status.out;

  engine = open_engine(db);
  ASSERT_FALSE(engine->forget("big", "as the backup said").contains("error"));
  engine->close();
  carried_whole(db, 1);
}

}  // namespace
}  // namespace orvel::cli::testing::later_writes
