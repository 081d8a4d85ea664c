// A forget's tombstone is in the store no later than its memory leaves it,
// in a plaintext and in an encrypted store: a reader of the store while the
// space reclaim runs (or fails), or while an archived memory's payload leaves
// the sidecar, finds the tombstone; a tombstone the store refuses keeps the
// memory (and the memories of a cascade not deleted yet), the forget fails,
// and a switch's look-up still answers the memory.
#include <functional>
#include <future>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "orvel/security/crypto/symmetric.hpp"
#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/encryption.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "server/engine_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::server::testing {
namespace {

// A store that runs a hook as its space reclaim starts, as a node's forget
// starts (before its tombstone) and as a node's deletion starts (the
// encrypted store's forget of an archived node deletes through delete_node,
// after its tombstone is in).
template <typename Base>
class WatchedStore : public Base {
 public:
  using Base::Base;
  storage::ForgetOutcome forget_node(const storage::TombstoneEntry& tombstone, std::source_location caller) override {
    if (on_forget) on_forget(tombstone.node_id);
    return Base::forget_node(tombstone, caller);
  }
  std::unordered_map<std::string, std::vector<std::string>> load_switch_identities(
      const std::vector<std::string>& node_ids) override {
    if (on_identities) on_identities();
    return Base::load_switch_identities(node_ids);
  }
  storage::VacuumOutcome vacuum_files() override {
    if (on_vacuum) on_vacuum();
    return Base::vacuum_files();
  }
  bool delete_node(const std::string& node_id, std::source_location caller) override {
    if (on_delete) on_delete(node_id);
    return Base::delete_node(node_id, caller);
  }
  std::function<void()> on_vacuum;
  std::function<void(const std::string&)> on_forget;
  std::function<void(const std::string&)> on_delete;
  std::function<void()> on_identities;
};

using PlainStore = WatchedStore<storage::SQLiteBackend>;
using SealedStore = WatchedStore<storage::EncryptedSQLiteBackend>;

class ForgetTombstoneTest : public EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    start();
  }
  // Closes the engine and starts a new one on new store objects, as a
  // daemon's next start does.
  void start() {
    engine_->close();
    if (encrypted()) {
      auto manager = std::make_shared<storage::StorageEncryptionManager>();
      manager->_activate_dek(key_.view());
      sealed_ = storage::SQLiteBackend::open<SealedStore>(db_path_, manager);
      store_ = sealed_;
    } else {
      plain_ = storage::SQLiteBackend::open<PlainStore>(db_path_);
      store_ = plain_;
    }
    StorageBoot boot;
    boot.backend = store_;
    boot.encrypted = encrypted();
    engine_ = std::make_unique<OrvelEngine>(db_path_, "mock", boot);
    engine_->set_reranker(settled_rerank_stage());
    engine_->initialize();
  }
  bool encrypted() const { return GetParam(); }
  void on_vacuum(std::function<void()> hook) {
    if (plain_) plain_->on_vacuum = std::move(hook);
    if (sealed_) sealed_->on_vacuum = std::move(hook);
  }
  void on_forget(std::function<void(const std::string&)> hook) {
    if (plain_) plain_->on_forget = std::move(hook);
    if (sealed_) sealed_->on_forget = std::move(hook);
  }
  void on_identities(std::function<void()> hook) {
    if (plain_) plain_->on_identities = std::move(hook);
    if (sealed_) sealed_->on_identities = std::move(hook);
  }

  // A memory written from a switch's record; its id.
  std::string switched(const std::string& text, const std::string& record) {
    return remember_with_context(text, line_of(record)).value("node_id", std::string());
  }
  static std::string line_of(const std::string& record) {
    return "imported_from=mem0 source_id=" + record + " source_created_at=2024-03-01";
  }

  // What another connection to the store file sees.
  bool row_seen(const char* sql, const std::string& id) const {
    storage::sqlite::OpenOptions options;
    options.read_only = true;
    storage::sqlite::Connection reader(db_path_, options);
    return reader.query_one(sql, {id}).has_value();
  }
  bool tombstone_seen(const std::string& id) const {
    return row_seen("SELECT 1 FROM tombstones WHERE node_id = ?", id);
  }
  bool node_seen(const std::string& id) const { return row_seen("SELECT 1 FROM nodes WHERE id = ?", id); }
  void refuse_tombstones_of(const std::string& id) const {
    storage::sqlite::Connection(db_path_).exec(
        ("CREATE TRIGGER refuse_tombstone BEFORE INSERT ON tombstones WHEN NEW.node_id = '" + id +
         "' BEGIN SELECT RAISE(ABORT, 'tombstone refused'); END")
            .c_str());
  }
  void accept_tombstones() const { storage::sqlite::Connection(db_path_).exec("DROP TRIGGER refuse_tombstone"); }

  security::crypto::SecureBuffer key_ = security::crypto::generate_symmetric_key();
  std::shared_ptr<PlainStore> plain_;
  std::shared_ptr<SealedStore> sealed_;
  std::shared_ptr<storage::StorageBackend> store_;
};

TEST_P(ForgetTombstoneTest, ATombstoneTheStoreRefusesKeepsTheMemoryAndTheForgetFails) {
  struct Case {
    const char* name;
    bool cascade;
    bool refuse_root;  // else the derived memory's, which a cascade deletes first
    bool child_erased;
  };
  const Case cases[] = {
      {"one memory", false, true, false},
      {"cascade, the last tombstone refused", true, true, true},
      {"cascade, the first tombstone refused", true, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = " (case " + std::to_string(n) + ")";
    const std::string record = "r" + std::to_string(n++);
    const std::string root = switched("The locker at the station opens with 7713" + suffix, record);
    const std::string child = remember_id("A note derived from the locker memory" + suffix);
    ASSERT_EQ(engine_->connect(child, root, "derives_from")["relation"], "derives_from");
    refuse_tombstones_of(c.refuse_root ? root : child);

    const Json failed = engine_->forget(root, "", c.cascade);
    ASSERT_EQ(failed["error_type"], "backend_error") << failed.dump();
    EXPECT_NE(failed["error"].get<std::string>().find("tombstone refused"), std::string::npos) << failed.dump();
    EXPECT_FALSE(engine_->show(root).contains("error"));
    EXPECT_TRUE(node_seen(root));
    EXPECT_FALSE(tombstone_seen(root));
    EXPECT_EQ(!engine_->show(child).contains("error"), !c.child_erased);
    EXPECT_EQ(node_seen(child), !c.child_erased);
    EXPECT_EQ(tombstone_seen(child), c.child_erased);
    // The record the kept memory came from is still answered with it.
    const Json again = remember_with_context("The locker at the station opens with 7713" + suffix, line_of(record));
    EXPECT_EQ(again.value("node_id", std::string()), root) << again.dump();

    accept_tombstones();
    const Json retried = engine_->forget(root, "", c.cascade);
    ASSERT_FALSE(retried.contains("error")) << retried.dump();
    EXPECT_FALSE(node_seen(root));
    EXPECT_TRUE(tombstone_seen(root));
    const Json forgotten = remember_with_context("The locker at the station opens with 7713" + suffix, line_of(record));
    EXPECT_EQ(forgotten.value("forgotten", false), true) << forgotten.dump();
  }
}

// While the reclaim runs, the store holds the tombstone and no longer the
// memory; a reclaim that fails changes neither, nor the answer. An archived
// memory of an encrypted store has its tombstone before its payload leaves
// the sidecar.
TEST_P(ForgetTombstoneTest, TheTombstoneIsInTheStoreBeforeTheMemoryGoesAndBeforeTheReclaim) {
  for (const bool reclaim_fails : {false, true}) {
    SCOPED_TRACE(reclaim_fails ? "the reclaim fails" : "the reclaim held");
    const std::string text = std::string("The safe deposit box number is ") + (reclaim_fails ? "4471" : "9902");
    const std::string id = switched(text, reclaim_fails ? "s1" : "s2");
    if (sealed_) {
      ASSERT_GT(sealed_->archive_node(id), 0);
      bool seen_before_delete = false;
      sealed_->on_delete = [&](const std::string& deleting) {
        if (deleting != id) return;
        seen_before_delete = true;
        EXPECT_TRUE(tombstone_seen(id));
        EXPECT_TRUE(sealed_->is_archived(id)) << "its payload is still in the sidecar";
      };
      struct Reset {
        SealedStore& store;
        ~Reset() { store.on_delete = nullptr; }
      } reset{*sealed_};
      ASSERT_FALSE(engine_->forget(id).contains("error"));
      EXPECT_TRUE(seen_before_delete);
      EXPECT_TRUE(tombstone_seen(id));
      continue;
    }
    bool held = false;
    on_vacuum([&] {
      held = true;
      EXPECT_TRUE(tombstone_seen(id));
      EXPECT_FALSE(node_seen(id));
      if (reclaim_fails) throw std::runtime_error("disk I/O error");
    });
    const Json r = engine_->forget(id);
    on_vacuum(nullptr);
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_TRUE(held);
    EXPECT_EQ(r["storage_deletions"], 1);
    EXPECT_EQ(r["reclaimed"], !reclaim_fails);
    EXPECT_TRUE(tombstone_seen(id));
    EXPECT_FALSE(node_seen(id));
    // The log was left to the reclaim only while it was to come.
    const auto pages = plain_->execute_raw("PRAGMA wal_autocheckpoint");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(std::get<std::int64_t>(pages[0].at(0)), storage::WAL_AUTOCHECKPOINT_PAGES);
  }
}

// A forget a kill cut short (its tombstone in, its memory not yet deleted:
// the state an encrypted store's forget passes through) is finished at the
// next start as the forget would have finished it: the memory's archived
// payload, row, edges and vector go, the memory retired behind it is current
// again, in memory and in the store, and its tombstone stays as it was
// written; its text leaves the files at once and the rebuild is owed.
TEST_P(ForgetTombstoneTest, AForgetCutShortBetweenItsTombstoneAndItsDeletionIsFinishedAtTheStart) {
  const std::string older = remember_id("The office is on the second floor.");
  const std::string text = "MARKER-9e1f The office moved to the fourth floor, room 4471.";
  const std::string target = remember_id(text);
  const std::string linked = remember_id("The printer is next to the kitchen.");
  ASSERT_EQ(engine_->supersede(older, target)["linked"], true);
  ASSERT_EQ(engine_->connect(linked, target, "semantic")["relation"], "semantic");
  if (sealed_) {
    ASSERT_GT(sealed_->archive_node(target), 0);
  }
  // The forget's first step, and nothing after it.
  const std::string forgotten_at = "2026-01-02T03:04:05+00:00";
  ASSERT_EQ(store_->record_tombstones({storage::TombstoneEntry{target, forgotten_at, {"kept-identity-of-the-record"}}}),
            1);
  ASSERT_TRUE(node_seen(target));

  orvel::testing::LogCapture logs;
  start();
  EXPECT_EQ(logs.count(spdlog::level::info, "finished 1 forget(s) cut short"), 1u) << logs.text();
  EXPECT_EQ(engine_->show(target)["error_type"], "not_found");
  EXPECT_FALSE(node_seen(target));
  EXPECT_FALSE(engine_->service()->embedding_matrix().has(target));
  EXPECT_FALSE(row_seen("SELECT 1 FROM edges WHERE ?1 IN (source_node, target_node)", target));
  EXPECT_EQ(engine_->show(older)["state"], "active");
  EXPECT_EQ(engine_->show(older)["superseded_by"], "");
  storage::sqlite::Connection reader(db_path_);
  EXPECT_EQ(std::get<std::string>(reader.query_one("SELECT forgotten_at FROM tombstones WHERE node_id = ?", {target})->at(0)),
            forgotten_at);
  EXPECT_EQ(store_->load_switch_identities({target})[target], std::vector<std::string>{"kept-identity-of-the-record"});
  if (sealed_) {
    EXPECT_FALSE(storage::sqlite::Connection(sealed_->cold_path())
                     .query_one("SELECT 1 FROM cold_nodes WHERE id = ?", {target})
                     .has_value());
  } else {
    EXPECT_EQ(occurrences_on_disk(db_path_, "MARKER-9e1f"), 0);
  }
  auto* store = dynamic_cast<storage::SQLiteBackend*>(store_.get());
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(store->owed_rebuilds().empty());
  EXPECT_EQ(engine_->forget(target)["error_type"], "not_found");

  // Once done, the next start finds nothing to finish; the memory retired
  // behind the forgotten one was stored current.
  logs.clear();
  start();
  EXPECT_EQ(logs.count("forget(s) cut short"), 0u) << logs.text();
  EXPECT_EQ(engine_->show(older)["state"], "active");
  EXPECT_EQ(engine_->show(linked)["content"], "The printer is next to the kitchen.");
}

// A host's close() (from another thread) that cuts a forget short, at every
// step of the forget where it can land: the answer says what became of the
// forget, and the next start agrees with it. Before anything is deleted (as
// the forget reads what the store keeps of the records the memory came
// from) and before a memory's tombstone,
// nothing of that memory was erased; after it (an encrypted store commits
// the tombstone before it deletes an archived memory), the memory and its
// tombstone stay and the next start finishes the forget; between the
// memories of a cascade, those deleted before it were erased and the rest
// stays; after every deletion, the forget holds and only the reclaim did
// not happen.
TEST_P(ForgetTombstoneTest, ACloseConcurrencyThatCutsAForgetShortIsSaidInItsAnswer) {
  enum class At { identities, forget, deletion, reclaim };
  struct Case {
    const char* name;
    bool cascade;
    At at;
    bool at_root;  // else at the derived memory, which a cascade deletes first
    bool sealed_only;
    // What the answer says, after "forget cut short by the engine's close: ",
    // "the store could not delete node <id>: " (but at the identities) and
    // the store's failure; none: the forget held.
    const char* said;
    bool root_erased;  // by the next start at the latest
    bool child_erased;
  };
  const Case cases[] = {
      {"before the deletions", true, At::identities, true, false, "; nothing was erased", false, false},
      {"before the tombstone", false, At::forget, true, false, "; nothing was erased", false, false},
      {"after the tombstone", false, At::deletion, true, true,
       "; its tombstone is stored, and the next start finishes its forget", true, false},
      {"a cascade, before its first tombstone", true, At::forget, false, false, "; nothing was erased", false, false},
      {"a cascade, between its memories", true, At::forget, true, false,
       "; 1 node(s) of the cascade were erased before it and the rest is kept: forget again after the next start "
       "to finish",
       false, true},
      {"a cascade, after its first tombstone", true, At::deletion, false, true,
       "; its tombstone is stored, and the next start finishes its forget; the rest is kept: forget again after "
       "the next start to finish",
       false, true},
      {"a cascade, after its last tombstone", true, At::deletion, true, true,
       "; its tombstone is stored, and the next start finishes its forget; 1 node(s) of the cascade were erased "
       "before it",
       true, true},
      {"after the deletions", true, At::reclaim, true, false, nullptr, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.sealed_only && !encrypted()) continue;
    SCOPED_TRACE(c.name);
    const std::string suffix = " (case " + std::to_string(n++) + ")";
    const std::string root = switched("The code of the garden shed is 5580" + suffix, "g" + std::to_string(n));
    const std::string child = remember_id("A note drawn from the garden shed memory" + suffix);
    ASSERT_EQ(engine_->connect(child, root, "derives_from")["relation"], "derives_from");

    // The close, from another thread, as the forget reaches the step.
    const std::string at = c.at_root ? root : child;
    // Only an archived memory's deletion comes after its tombstone's commit.
    if (c.at == At::deletion) {
      ASSERT_GT(sealed_->archive_node(at), 0);
    }
    bool closed = false;
    const auto close_now = [&] {
      closed = true;
      std::async(std::launch::async, [&] { engine_->close(); }).get();
    };
    const auto close_at = [&](const std::string& id) {
      if (id == at && !closed) close_now();
    };
    if (c.at == At::identities) on_identities(close_now);
    if (c.at == At::forget) on_forget(close_at);
    if (c.at == At::deletion) sealed_->on_delete = close_at;
    if (c.at == At::reclaim) on_vacuum(close_now);
    const Json r = engine_->forget(root, "", c.cascade);
    on_identities(nullptr);
    on_forget(nullptr);
    on_vacuum(nullptr);
    if (sealed_) sealed_->on_delete = nullptr;
    ASSERT_TRUE(closed);

    if (!c.said) {
      ASSERT_FALSE(r.contains("error")) << r.dump();
      EXPECT_EQ(r["erased_node_ids"], Json::array({root, child}));
      EXPECT_EQ(r["reclaimed"], false) << "the closed store reclaimed nothing";
    } else {
      ASSERT_EQ(r["error_type"], "backend_error") << r.dump();
      const std::string text = r["error"];
      const std::string head = "forget cut short by the engine's close: " +
                               (c.at == At::identities ? "" : "the store could not delete node " + at + ": ");
      EXPECT_TRUE(text.starts_with(head)) << text;
      EXPECT_TRUE(text.ends_with(c.said)) << text;
    }
    EXPECT_EQ(tombstone_seen(root), c.root_erased);
    EXPECT_EQ(tombstone_seen(child), c.child_erased);

    orvel::testing::LogCapture logs;
    start();
    EXPECT_EQ(logs.count(spdlog::level::info, "forget(s) cut short"), c.at == At::deletion ? 1u : 0u) << logs.text();
    EXPECT_EQ(engine_->show(root).value("error_type", ""), c.root_erased ? "not_found" : "") << c.name;
    EXPECT_EQ(engine_->show(child).value("error_type", ""), c.child_erased ? "not_found" : "") << c.name;
    EXPECT_EQ(node_seen(root), !c.root_erased);
    EXPECT_EQ(node_seen(child), !c.child_erased);
    EXPECT_EQ(tombstone_seen(root), c.root_erased);
    EXPECT_EQ(tombstone_seen(child), c.child_erased);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, ForgetTombstoneTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "encrypted" : "plaintext"); });

// An archived memory whose payload cannot leave the sidecar stays, readable,
// and so does no tombstone of it.
TEST_F(EngineTest, AnArchivedMemoryWhosePayloadStaysKeepsNoTombstone) {
  engine_->close();
  const security::crypto::SecureBuffer key = security::crypto::generate_symmetric_key();
  auto manager = std::make_shared<storage::StorageEncryptionManager>();
  manager->_activate_dek(key.view());
  auto store = storage::EncryptedSQLiteBackend::open(db_path_, manager);
  StorageBoot boot;
  boot.backend = store;
  boot.encrypted = true;
  engine_ = std::make_unique<OrvelEngine>(db_path_, "mock", boot);
  engine_->set_reranker(settled_rerank_stage());
  engine_->initialize();
  const std::string id = remember_id("The archived combination is 31-07-55");
  ASSERT_GT(store->archive_node(id), 0);
  storage::sqlite::Connection(store->cold_path())
      .exec("CREATE TRIGGER keep_payload BEFORE DELETE ON cold_nodes BEGIN SELECT RAISE(ABORT, 'read-only'); END");

  const Json failed = engine_->forget(id);
  ASSERT_EQ(failed["error_type"], "backend_error") << failed.dump();
  EXPECT_EQ(engine_->show(id).value("content", std::string()), "The archived combination is 31-07-55");
  storage::sqlite::Connection reader(db_path_);
  EXPECT_FALSE(reader.query_one("SELECT 1 FROM tombstones WHERE node_id = ?", {id}).has_value());
}

}  // namespace
}  // namespace orvel::server::testing
