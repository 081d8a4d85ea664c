// Forget's reclaim beside another reader of the store, and its order of work:
// everything the erasure needs is read before the store deletes anything.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string_view>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/core/graph.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/storage/pending_reclaim.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "server/engine_fixture.hpp"
#include "storage/fake_backend.hpp"
#include "storage/reclaim_step_hook.hpp"
#include "support/log_capture.hpp"
#include "support/wait_until.hpp"

namespace orvel::server::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(EngineTest, ForgetBesideAReaderConcurrencyAnswersAtOnceAndTheTextLeavesOnceTheReaderGoes) {
  const std::string marker = "MARKER-51c7 the locker code is 4471";
  const std::string id = remember_id(marker);
  remember_id("A memory that stays.");
  sqlite()->checkpoint_truncate();
  const auto on_disk = [&] { return occurrences_on_disk(db_path_, marker); };
  ASSERT_GT(on_disk(), 0);
  // Another process reads the store (a backup's snapshot, an export).
  storage::sqlite::Connection reader(db_path_);
  reader.exec("BEGIN");
  ASSERT_TRUE(reader.query_one("SELECT COUNT(*) FROM nodes"));

  const auto asked = std::chrono::steady_clock::now();
  const Json r = engine_->forget(id);
  const auto answered_in = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["erased_node_ids"], Json::array({id}));
  EXPECT_EQ(r["reclaimed"], false) << "the reader keeps the text in the files for now";
  // Answered without waiting for the reader (the store's busy timeout is
  // 30 s): the rest of the reclaim waits.
  EXPECT_LT(answered_in, std::chrono::seconds(10));
  EXPECT_TRUE(sqlite()->reclaim_pending());
  EXPECT_GT(on_disk(), 0);
  EXPECT_EQ(engine_->search("locker code")["total_matches"], 0);

  reader.rollback();
  reader.close();
  ASSERT_TRUE(orvel::testing::wait_until([&] { return !sqlite()->reclaim_pending(); }));
  EXPECT_EQ(on_disk(), 0);
}

std::int64_t freelist_pages(const std::string& db_path) {
  storage::sqlite::Connection reader(db_path);
  return std::get<std::int64_t>(reader.query_one("PRAGMA freelist_count")->at(0));
}

// A forget whose rebuild fails (a full disk) answers what became of the
// text: with the log folded in it has left every file, else not; each later
// forget tries the rebuild again and says so while it still cannot, and the
// next start makes it once there is room. A forget asked without its
// reclaim answers without the key.
TEST_F(EngineTest, AForgetWhoseRebuildFailsSaysWhetherItsTextLeftAndTheRebuildIsMadeAfterTheStartConcurrency) {
  struct Case {
    const char* name;
    bool fold_fails;
  };
  const std::string text_tail(30000, 'z');
  int n = 0;
  for (const Case& c : {Case{"the log folded in", false}, Case{"the fold failing too", true}}) {
    SCOPED_TRACE(c.name);
    const std::string marker = "MARKER-c41" + std::to_string(n++) + " the alarm code is 2208";
    const std::string id = remember_id(marker + text_tail);
    const std::string other = remember_id("Another memory to forget " + std::to_string(n));
    remember_id("A memory that stays " + std::to_string(n));
    sqlite()->checkpoint_truncate();
    ASSERT_GT(occurrences_on_disk(db_path_, marker), 0);
    orvel::testing::LogCapture logs;
    {
      orvel::testing::StepHook full_disk([&](std::string_view step, const std::string&) {
        if (step == "rebuild") throw std::runtime_error("database or disk is full");
        if (step == "fold" && c.fold_fails) throw std::runtime_error("disk I/O error");
      });
      const Json r = engine_->forget(id);
      ASSERT_FALSE(r.contains("error")) << r.dump();
      EXPECT_EQ(r["erased_node_ids"], Json::array({id}));
      EXPECT_EQ(r["reclaimed"], !c.fold_fails) << r.dump();
      if (!c.fold_fails) {
        EXPECT_EQ(occurrences_on_disk(db_path_, marker), 0);
        EXPECT_EQ(fs::file_size(db_path_ + "-wal"), 0u);
      }
      // A later forget tries the rebuild again, and says so.
      const Json again = engine_->forget(other);
      EXPECT_EQ(again["reclaimed"], !c.fold_fails) << again.dump();
      EXPECT_EQ(logs.count(spdlog::level::warn,
                           "is owed, tried again at the daemon's next start, at a host's call of "
                           "start_owed_reclaim() or reclaim_space(), or at the next forget"),
                2u)
          << logs.text();
    }
    ASSERT_TRUE(orvel::testing::wait_until([&] { return !sqlite()->reclaim_pending(); })) << logs.text();
    EXPECT_EQ(occurrences_on_disk(db_path_, marker), 0);
    ASSERT_EQ(sqlite()->owed_rebuilds().size(), 1u);

    // Without its reclaim: the answer as it was, nothing reclaimed or owed anew.
    const Json unreclaimed = engine_->forget(remember_id("Forgotten without a reclaim " + std::to_string(n)), "",
                                             false, /*reclaim=*/false);
    EXPECT_FALSE(unreclaimed.contains("reclaimed")) << unreclaimed.dump();
    EXPECT_EQ(unreclaimed.size(), 5u) << unreclaimed.dump();

    // The next start: the rebuild is made once asked (the daemon asks once it
    // listens), in the background.
    reopen();
    ASSERT_GT(freelist_pages(db_path_), 0);
    logs.clear();
    engine_->start_owed_reclaim();
    EXPECT_EQ(logs.count(spdlog::level::info, "is made in the background"), 1u) << logs.text();
    // The reclaim thread takes the owed mark away before it folds the log
    // in, and says it is done only once the fold has returned: the line is
    // what the checks of the files wait for.
    ASSERT_TRUE(orvel::testing::wait_until(
        [&] { return logs.count(spdlog::level::info, "is done: its free space is given back") > 0; }))
        << logs.text();
    EXPECT_TRUE(sqlite()->owed_rebuilds().empty()) << logs.text();
    EXPECT_EQ(freelist_pages(db_path_), 0);
    EXPECT_EQ(fs::file_size(db_path_ + "-wal"), 0u);
  }
}

// A host's engine that forgets while another process reads the store, and
// is closed before that reader ends, owes the store's rebuild and says where
// it is made. Its next start makes none (a start also serves imports, which
// write beside it); the host's call after its start makes it:
// start_owed_reclaim() in the background, reclaim_space() before it returns.
TEST_F(EngineTest, ARebuildAHostsCloseLeftOwedIsMadeByItsCallAfterTheStartConcurrency) {
  struct Case {
    const char* name;
    bool background;
  };
  for (const Case& c : {Case{"start_owed_reclaim()", true}, Case{"reclaim_space()", false}}) {
    SCOPED_TRACE(c.name);
    const std::string marker = std::string("MARKER-9d2") + (c.background ? "a" : "b") + " the safe code is 7314";
    const std::string id = remember_id(marker);
    remember_id(std::string("A memory that stays beside the safe code ") + c.name);
    sqlite()->checkpoint_truncate();
    orvel::testing::LogCapture logs;
    {
      storage::sqlite::Connection reader(db_path_);
      reader.exec("BEGIN");
      ASSERT_TRUE(reader.query_one("SELECT COUNT(*) FROM nodes"));
      EXPECT_EQ(engine_->forget(id)["reclaimed"], false);
      engine_->close();
      reader.rollback();
    }
    EXPECT_EQ(logs.count(spdlog::level::warn,
                         "until the rebuild now owed for it is made, at the daemon's next start, at a host's call of "
                         "start_owed_reclaim() or reclaim_space(), or at the next forget"),
              1u)
        << logs.text();

    engine_ = make_engine();
    engine_->initialize();
    EXPECT_EQ(sqlite()->owed_rebuilds().size(), 1u) << "the start makes no rebuild";
    logs.clear();
    if (c.background) {
      engine_->start_owed_reclaim();
      ASSERT_TRUE(orvel::testing::wait_until(
          [&] { return logs.count(spdlog::level::info, "is done: its free space is given back") > 0; }))
          << logs.text();
    } else {
      engine_->reclaim_space();
    }
    EXPECT_TRUE(sqlite()->owed_rebuilds().empty()) << logs.text();
    EXPECT_EQ(freelist_pages(db_path_), 0);
    EXPECT_EQ(occurrences_on_disk(db_path_, marker), 0);
  }
  // The README tells a host so.
  std::ifstream in(orvel::testing::source_path("README.md"));
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string flowing;  // its lines joined by blanks
  for (char ch : readme) flowing += ch == '\n' ? ' ' : ch;
  EXPECT_NE(flowing.find("after its start, a host calls `start_owed_reclaim()` to have an owed rebuild made in the "
                         "background, as the daemon does, or `reclaim_space()` to make it and wait"),
            std::string::npos);
}

// A store whose page-in of one node fails (a read error, a record that no
// longer opens); batch reads leave that node out, so it stays a stub.
class PageInFailingBackend : public orvel::testing::FakeBackend {
 public:
  std::string failing_id;

  storage::NodePtr load_node(const std::string& id) override {
    if (!failing_id.empty() && id == failing_id) throw std::runtime_error("disk I/O error");
    return FakeBackend::load_node(id);
  }
  storage::NodeBatch load_nodes_batch(const std::vector<std::string>& ids) override {
    std::vector<std::string> readable;
    for (const auto& id : ids)
      if (id != failing_id) readable.push_back(id);
    return FakeBackend::load_nodes_batch(readable);
  }
};

TEST_F(EngineTest, ForgetWhoseLinkedStubCannotBePagedInDeletesNothing) {
  struct Case {
    const char* name;
    bool forget_successor;  // else the predecessor; the other one fails to page in
  };
  for (const Case& c : {Case{"forget the successor", true}, Case{"forget the predecessor", false}}) {
    SCOPED_TRACE(c.name);
    engine_->close();
    auto store = std::make_shared<PageInFailingBackend>();
    StorageBoot boot;
    boot.backend = store;
    engine_ = std::make_unique<OrvelEngine>(db_path_, "mock", boot);
    engine_->set_reranker(settled_rerank_stage());
    const std::string old_belief = remember_id("The meeting is on Tuesday.");
    const std::string new_belief = remember_id("The meeting moved to Thursday.");
    ASSERT_EQ(engine_->supersede(old_belief, new_belief)["linked"], true);
    // A new engine on the same store holds both as stubs; one cannot be read.
    const std::string target = c.forget_successor ? new_belief : old_belief;
    const std::string linked = c.forget_successor ? old_belief : new_belief;
    store->failing_id = linked;
    engine_ = std::make_unique<OrvelEngine>(db_path_, "mock", boot);
    engine_->set_reranker(settled_rerank_stage());
    engine_->initialize();
    ASSERT_FALSE(graph().is_materialized_id(linked));

    const Json failed = engine_->forget(target);
    ASSERT_EQ(failed["error_type"], "backend_error") << failed.dump();
    EXPECT_TRUE(store->node_exists(target));
    EXPECT_TRUE(graph().has_node(target));
    EXPECT_TRUE(engine_->service()->embedding_matrix().has(target));
    EXPECT_EQ(store->calls_of("delete_node"), 0);

    store->failing_id.clear();
    const Json retried = engine_->forget(target);
    ASSERT_FALSE(retried.contains("error")) << retried.dump();
    EXPECT_FALSE(store->node_exists(target));
    EXPECT_FALSE(graph().has_node(target));
    EXPECT_TRUE(store->node_exists(linked));
  }
}

}  // namespace
}  // namespace orvel::server::testing
