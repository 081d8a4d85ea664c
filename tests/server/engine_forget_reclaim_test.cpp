// Forget's reclaim beside another reader of the store, and its order of work:
// everything the erasure needs is read before the store deletes anything.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/core/graph.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "server/engine_fixture.hpp"
#include "storage/fake_backend.hpp"
#include "support/wait_until.hpp"

namespace orvel::server::testing {
namespace {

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
