// Access counters, the staging queue and raw statements.
#include <set>
#include <thread>

#include "orvel/base/json.hpp"
#include "sqlite_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::testing {
namespace {

class SQLiteStagingTest : public SQLiteTest {
 public:
  void SetUp() override { store = open_store(); }
  // Drains for real: the tasks whose ids it returns are gone from the queue.
  std::vector<std::string> drained_ids(std::int64_t max_items) {
    std::vector<std::string> out;
    for (auto& t : store->staging_drain(max_items)) out.push_back(t.task_id);
    return out;
  }
  std::shared_ptr<storage::SQLiteBackend> store;
};

TEST_F(SQLiteStagingTest, CounterFlushPatchesColumnsAndRecord) {
  ASSERT_TRUE(store->save_node(node("a", "content of a here")));
  const auto stamp = store->get_meta_value("last_modified");
  // Moves the clock on so that a rewritten last_modified would differ from the stamp taken above.
  clock_.advance(5);
  EXPECT_EQ(store->batch_update_counters({}), 0);
  // Two updates go in and 1 comes back: an id with no node is passed over without failing the
  // batch.
  EXPECT_EQ(store->batch_update_counters({{"a", 9, "2025-02-03T04:05:06+00:00"},
                                          {"unknown", 1, "2025-02-03T04:05:06+00:00"}}),
            1);
  EXPECT_EQ(scalar_int(*store, "SELECT access_count FROM nodes WHERE id = 'a'"), 9);
  // The count lives both in a column and inside the record, so both are read, and then the loaded
  // node.
  auto record = *store->load_node_raw_dict("a");
  EXPECT_EQ(record["temporal"]["access_count"], 9);
  EXPECT_EQ(record["temporal"]["last_accessed"], "2025-02-03T04:05:06+00:00");
  auto n = store->load_node("a");
  EXPECT_EQ(n->temporal.access_count, 9);
  EXPECT_EQ(n->temporal.last_accessed, base::from_civil(2025, 2, 3, 4, 5, 6));
  EXPECT_EQ(store->get_meta_value("last_modified"), stamp);  // not a record write
}

TEST_F(SQLiteStagingTest, DrainOrderAndReplace) {
  EXPECT_TRUE(store->staging_drain().empty());
  EXPECT_TRUE(store->staging_enqueue("a", 1, 5, "{}", "t"));
  EXPECT_TRUE(store->staging_enqueue("b", 0, 9, "{}", "t"));
  EXPECT_TRUE(store->staging_enqueue("c", 1, 2, "{\"x\": 1}", "t"));
  // Four enqueues leave three tasks, because the same id overwrites its earlier entry, payload
  // included.
  EXPECT_TRUE(store->staging_enqueue("c", 1, 2, "{\"x\": 2}", "t2"));  // replaces
  EXPECT_EQ(store->staging_count(), 3);
  auto first = store->staging_drain(2);
  ASSERT_EQ(first.size(), 2u);
  // The lower first number goes first, then the lower second one: b (0, 9), c (1, 2), a (1, 5).
  EXPECT_EQ(first[0], (storage::StagingTask{"b", 0, 9, "{}"}));
  EXPECT_EQ(first[1], (storage::StagingTask{"c", 1, 2, "{\"x\": 2}"}));
  // A limit of 0 takes nothing, so "a" is still there for the next call, where -1 sets no limit.
  EXPECT_TRUE(drained_ids(0).empty());
  EXPECT_EQ(drained_ids(-1), std::vector<std::string>{"a"});
  EXPECT_EQ(store->staging_count(), 0);
}

TEST_F(SQLiteStagingTest, ClearCountsAndEnqueueFailureIsLogged) {
  EXPECT_EQ(store->staging_clear(), 0);
  for (auto id : {"a", "b", "c"}) store->staging_enqueue(id, 0, 0, "{}", "t");
  EXPECT_EQ(store->staging_clear(), 3);
  EXPECT_EQ(store->staging_count(), 0);

  auto other = raw_connection();
  // Holds SQLite's single write lock from another connection, so the enqueue below cannot write.
  other->exec("BEGIN IMMEDIATE");
  // Cuts the wait for that lock to 20 ms; the enqueue then gives up quickly.
  store->execute_raw("PRAGMA busy_timeout = 20");
  LogCapture logs;
  EXPECT_FALSE(store->staging_enqueue("task-123456789", 0, 0, "{}", "t"));
  // The failure comes back as false plus one warning, which shows only the first eight characters
  // of the task id.
  EXPECT_EQ(logs.count(spdlog::level::warn, "staging_enqueue failed for task-123: "), 1u);
  other->rollback();
}

TEST_F(SQLiteStagingTest, LargeDrainDeletesInPieces) {
  // One transaction around all the enqueues spares a commit for each of the 1200.
  store->_transaction([&](auto&) {
    for (int i = 0; i < 1200; ++i) store->staging_enqueue(numbered("t", i), 0, i, "{}", "t");
  });
  EXPECT_EQ(store->staging_drain(1200).size(), 1200u);
  EXPECT_EQ(store->staging_count(), 0);
}

class SQLiteStagingConcurrency : public SQLiteStagingTest {};

TEST_F(SQLiteStagingConcurrency, TwoConnectionsNeverDrainTheSameItem) {
  for (int i = 0; i < 200; ++i) store->staging_enqueue(numbered("t", i), i % 3, i, "{}", "t");
  auto second = open_store();  // another connection to the same file
  std::vector<std::string> got_a;
  std::vector<std::string> got_b;
  // Each thread has its own connection and its own output vector, so the test needs no lock; the
  // vectors are read only after both joins.
  auto drain_all = [](std::shared_ptr<storage::SQLiteBackend> b, std::vector<std::string>& out) {
    while (true) {
      // Batches of 7 make the two drains alternate many times over the 200 tasks; an empty batch
      // ends the loop.
      auto items = b->staging_drain(7);
      if (items.empty()) return;
      for (auto& t : items) out.push_back(t.task_id);
    }
  };
  std::thread ta([&] { drain_all(store, got_a); });
  std::thread tb([&] { drain_all(second, got_b); });
  ta.join();
  tb.join();
  std::set<std::string> all(got_a.begin(), got_a.end());
  // The insert fails for an id that is already in the set, which means both connections got it.
  // The final size of 200 shows that no task was lost.
  for (auto& id : got_b) EXPECT_TRUE(all.insert(id).second) << "drained twice: " << id;
  EXPECT_EQ(all.size(), 200u);
}

TEST_F(SQLiteStagingTest, ExecuteRaw) {
  auto rows = store->execute_raw("SELECT ?, ? + 1", {std::string("x"), std::int64_t{41}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rows[0][0]), "x");
  EXPECT_EQ(std::get<std::int64_t>(rows[0][1]), 42);
  EXPECT_TRUE(store->execute_raw("UPDATE metadata SET value = value WHERE key = 'none'").empty());
  // A write through execute_raw() must not leave a transaction open on the connection.
  EXPECT_FALSE(store->conn().in_transaction());
  // Bad SQL throws here, unlike staging_enqueue(), which turns its failure into false and a log
  // line.
  EXPECT_THROW(store->execute_raw("SELEKT 1"), storage::sqlite::SqliteError);
}

}  // namespace
}  // namespace orvel::testing
