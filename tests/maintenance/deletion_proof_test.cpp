// The deletion demonstrator: its report, the raw-byte scans and full runs on
// a plain and an encrypted store.
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/core/graph.hpp"
#include "orvel/maintenance/deletion_proof.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/encryption.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "storage/encryption_fixture.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

namespace orvel::testing {
namespace {

// Whatever follows the last newline is added even when nothing does, so n newlines give n + 1
// entries. The fixed line indexes in the report test rely on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', start)) {
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

TEST(DeletionProofReport, LayoutAndVerdict) {
  maintenance::DeletionProof p;
  p.db_path = "/tmp/x/orvel_memory.db";
  // A negative count is printed as it is, next to the wanted 0, and not hidden or turned into 0.
  p.after_peer_edge_count = -1;
  p.before_id_scan.hits.insert_or_assign("orvel_memory.db", 2);
  p.before_id_scan.hits.insert_or_assign("orvel_memory.db-wal", 1);
  p.erased_node_ids = {"abc"};
  const auto empty = lines_of(p.to_report());
  // The report has 37 lines before the checks and 3 after them. With no checks yet that makes 40,
  // and the verdict is the last line but one, index 38.
  EXPECT_EQ(empty.size(), 37u + 3u);
  // Having no checks must not count as having passed them all, or a proof that was never evaluated
  // would look successful.
  EXPECT_FALSE(p.passed());
  EXPECT_EQ(empty[empty.size() - 2],
            "  VERDICT: NOT PROVEN -- DELETION NOT PROVEN -- residue detected (see checks)");
  EXPECT_EQ(empty[13], "  canary ID in raw files:        {'orvel_memory.db': 2, 'orvel_memory.db-wal': 1}  (total 3)");
  EXPECT_EQ(empty[16], "  erased node ids:               ['abc']");
  EXPECT_EQ(empty[24], "  peer edges (orphan check):     -1   (want 0)");
  for (std::size_t i : {0u, 3u, 9u, 15u, 21u, 29u, 32u, 36u}) EXPECT_EQ(empty[i].size(), 72u) << i;

  // build_checks supplies the sixteen names from the proof's fields. The loop then forces them to
  // true, so that passed() and the layout are tested apart from the rules. Each name is already
  // present, so assigning replaces a value and adds no entry.
  p.checks = maintenance::build_checks(p);
  EXPECT_EQ(p.checks.size(), 16u);
  for (const auto& [name, ok] : p.checks.items()) p.checks.insert_or_assign(name, true);
  EXPECT_TRUE(p.passed());
  // A single failed check is enough to lose the verdict. Reassigning keeps its place in the order,
  // so it is still found at index 37 + 8 = 45.
  p.checks.insert_or_assign("after: peer not orphaned (0 dangling edges)", false);
  const auto one_false = lines_of(p.to_report());
  EXPECT_EQ(one_false.size(), 37u + 16u + 3u);
  EXPECT_EQ(one_false[37 + 8], "  [FAIL] after: peer not orphaned (0 dangling edges)");
  p.encrypted = true;
  // An encrypted store has four checks fewer.
  EXPECT_EQ(maintenance::build_checks(p).size(), 12u);
}

TEST(DeletionProofScan, CountsAcrossPiecesAndCompanionFiles) {
  TempDir dir;
  const auto db = dir.path() / "orvel_memory.db";
  // With 1048573 filler bytes the marker starts three bytes before the 1 MiB boundary: "MAR" ends
  // one piece and "KER" begins the next. Searching each piece alone would miss it, and a careless
  // overlap could count it twice.
  std::string big((std::size_t{1} << 20) - 3, 'x');
  big += "MARKER";  // straddles the first piece's end
  big += "..MARKER..";
  std::ofstream(db, std::ios::binary) << big;
  std::ofstream(dir.path() / "orvel_memory.db-wal", std::ios::binary) << "MARKER";
  std::ofstream(dir.path() / "orvel_memory.db-shm", std::ios::binary) << "nothing";
  const auto scan = maintenance::_scan_files(db, "MARKER", "canary-id");
  // The third argument is only the label the result carries; the second is the text searched for.
  EXPECT_EQ(scan.marker, "canary-id");
  // The -shm file holds no match and so gets no entry, not an entry of zero.
  ASSERT_EQ(scan.hits.size(), 2u);
  EXPECT_EQ(*scan.hits.find("orvel_memory.db"), 2);
  EXPECT_EQ(*scan.hits.find("orvel_memory.db-wal"), 1);
  EXPECT_EQ(scan.total(), 3);
  // Reopening truncates the store file, and the temporary stream closes at the end of the
  // statement, before the scan reads it. In seven letters the matches start at 0 and 3, with one
  // letter left over; overlapping matches would number five.
  std::ofstream(db, std::ios::binary) << "aaaaaaa";
  EXPECT_EQ(maintenance::_scan_files(db, "aaa", "x").total(), 2);  // non-overlapping
}

class DeletionProofRun : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("ORVEL_DISABLE_EXTENSION");
    env_.set("ORVEL_RERANK", "0");
    env_.set("HF_HUB_OFFLINE", "1");
    env_.set("HUGGINGFACE_HUB_CACHE", (dir_.path() / "hub").string());
    // The "db" directory is not created here; the encrypted test makes it itself before opening
    // its backend.
    db_path_ = (dir_.path() / "db" / "orvel_memory.db").string();
  }
  void TearDown() override {
    // The pointer is still null when a test stops before it builds its engine.
    if (engine_) engine_->close();
  }
  void expect_proven(const maintenance::DeletionProof& p, std::size_t checks) {
    EXPECT_EQ(p.checks.size(), checks);
    for (const auto& [name, ok] : p.checks.items()) EXPECT_TRUE(ok) << name << "\n" << p.to_report();
    EXPECT_TRUE(p.passed());
    // The canary and the control are gone, from the store and the graph; the peer stays.
    EXPECT_EQ(engine_->storage()->count_nodes(), 1);
    // Store and graph are counted separately, since a node could be gone from one and linger in
    // the other.
    EXPECT_EQ(engine_->graph()->node_count(), 1u);
    EXPECT_TRUE(engine_->storage()->load_tombstones().empty());
    EXPECT_FALSE(engine_->show(p.peer_id).contains("error"));
  }

  TempDir dir_;
  EnvScope env_;
  std::string db_path_;
  // Declared last and so destroyed first, while the environment and the directory holding its
  // store still exist.
  std::unique_ptr<server::OrvelEngine> engine_;
};

TEST_F(DeletionProofRun, PlainStoreGivesSixteenChecks) {
  engine_ = std::make_unique<server::OrvelEngine>(db_path_, "mock");
  const auto p = maintenance::prove_deletion(*engine_, std::string("PRD1-CANARY-given"));
  EXPECT_EQ(p.canary, "PRD1-CANARY-given");
  EXPECT_FALSE(p.encrypted);
  expect_proven(p, 16);
  // The control is deleted without secure deletion and its text is still found afterwards. This
  // shows that the scan can see residue, so finding none for the canary means something.
  EXPECT_TRUE(p.control_residue_after_delete);
  // The control's plain delete left the store deleting securely again.
  auto* store = dynamic_cast<storage::SQLiteBackend*>(engine_->storage().get());
  ASSERT_NE(store, nullptr);
  const auto rows = store->execute_raw("PRAGMA secure_delete");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(rows[0][0]), 1);
}

TEST_F(DeletionProofRun, EncryptedStoreGivesTwelveChecks) {
  std::filesystem::create_directories(std::filesystem::path(db_path_).parent_path());
  auto manager = std::make_shared<storage::StorageEncryptionManager>(fast_options());
  // The keys must be set up before the backend is opened with this manager.
  manager->first_boot_setup(kPassphrase, kSalt, kFingerprint, "off");
  server::StorageBoot boot;
  boot.backend = storage::EncryptedSQLiteBackend::open(db_path_, manager);
  boot.encrypted = true;
  engine_ = std::make_unique<server::OrvelEngine>(db_path_, "mock", std::move(boot));
  const auto p = maintenance::prove_deletion(*engine_);
  // A canary that is not given is generated: the 12-character prefix and 32 more characters.
  EXPECT_EQ(p.canary.rfind("PRD1-CANARY-", 0), 0u);
  EXPECT_EQ(p.canary.size(), 12u + 32u);
  EXPECT_TRUE(p.encrypted);
  // Even before the deletion the text is not readable in the raw files, so its absence afterwards
  // would prove nothing here.
  EXPECT_FALSE(p.before_content_scan.present());
  expect_proven(p, 12);
}

// What the demonstrator certifies is what a forget on its own leaves: the
// forgotten text is in none of the store's files afterwards, whether it was
// still in the write-ahead log or already in the store file.
TEST_F(DeletionProofRun, ForgetAloneLeavesNoTextOnDisk) {
  engine_ = std::make_unique<server::OrvelEngine>(db_path_, "mock");
  for (const bool checkpointed : {false, true}) {
    // Each round has its own text, so a leftover from the first cannot be mistaken for one from
    // the second.
    const std::string canary = checkpointed ? "PRD1-CANARY-older-memory" : "PRD1-CANARY-newer-memory";
    const auto remembered = engine_->remember("SECRET::" + canary + "::END");
    ASSERT_TRUE(remembered.contains("node_id")) << remembered.dump();
    const std::string id = remembered["node_id"].get<std::string>();
    // Moves the text out of the write-ahead log into the store file, so the second round has to
    // clean the main file.
    if (checkpointed) engine_->storage()->checkpoint_truncate();
    // The text must be on disk before the forget, or not finding it later would be no evidence.
    ASSERT_TRUE(maintenance::_scan_files(db_path_, canary, "canary").present()) << checkpointed;
    const auto forgotten = engine_->forget(id, std::string("test"), true);
    ASSERT_EQ(forgotten["erased_node_ids"], nlohmann::json::array({id})) << forgotten.dump();
    const auto scan = maintenance::_scan_files(db_path_, canary, "canary");
    EXPECT_FALSE(scan.present()) << checkpointed << ": " << scan.total();
  }
}

}  // namespace
}  // namespace orvel::testing
