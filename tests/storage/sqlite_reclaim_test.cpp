// Space reclaim: vacuum, incremental reclaim, tail truncation and the
// one-time auto-vacuum conversion.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sqlite_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;

// Checks how a store hands disk space back: by a full vacuum, by a bounded reclaim of free pages,
// by cutting bytes past the end of the database image, and by converting a file to incremental
// auto-vacuum. The fixture provides the starting states, a large freelist or a file whose
// auto-vacuum mode was fixed before a backend saw it. Several tests compare the physical file size
// with the image size SQLite reports, because the two part when a tail exists or when a smaller
// image is still only in the log. Log captures begin or are cleared after the setup, so their
// counts cover only the calls under test.
class SQLiteReclaimTest : public SQLiteTest {
 public:
  // page_count x page_size of the store file, read through its own connection.
  std::int64_t image_size() {
    // Asking SQLite instead of the file system counts pages committed to the log but not yet
    // checkpointed, and ignores bytes past the last page.
    auto c = raw_connection(1000);
    auto pc = std::get<std::int64_t>((*c->query_one("PRAGMA page_count"))[0]);
    auto ps = std::get<std::int64_t>((*c->query_one("PRAGMA page_size"))[0]);
    return pc * ps;
  }
  void make_freelist(storage::SQLiteBackend& b, int rows) {
    // With 4096-byte pages a 4000-byte blob fills a leaf page by itself, so the number of rows is
    // roughly the number of pages freed later.
    b.execute_raw("CREATE TABLE filler (b BLOB)");
    b.execute_raw(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) INSERT INTO "
        "filler SELECT zeroblob(4000) FROM n",
        {std::int64_t{rows}});
    // In incremental mode the emptied pages go to the freelist and the image keeps its length
    // until a reclaim asks for them.
    b.execute_raw("DELETE FROM filler");
  }
  // A store file in auto-vacuum mode `mode`, made before any backend opens it.
  void make_plain_file(int mode) {
    fs::create_directories(store_path().parent_path());
    storage::sqlite::Connection raw(store_path().string(), {});
    // The mode must be chosen before the first table exists; after that SQLite needs a VACUUM to
    // leave NONE.
    raw.exec(mode == 1 ? "PRAGMA auto_vacuum = FULL" : "PRAGMA auto_vacuum = NONE");
    raw.exec("CREATE TABLE filler (b BLOB)");
    raw.exec("INSERT INTO filler VALUES (zeroblob(100000))");
  }
};

TEST_F(SQLiteReclaimTest, TailBoundary) {
  { auto store = open_store(); store->save_node(node("a", "some content here")); }
  // Measured once, so each case sets an absolute length and does not depend on what the case
  // before it left.
  const std::int64_t image = image_size();
  struct Case {
    std::int64_t tail;
    std::int64_t cut;
  };
  // The minimum is inclusive: a tail one byte shorter stays whole, and one of exactly the minimum
  // is cut entirely.
  const Case cases[] = {{storage::DEFAULT_MIN_TAIL_BYTES - 1, 0},
                        {storage::DEFAULT_MIN_TAIL_BYTES, storage::DEFAULT_MIN_TAIL_BYTES},
                        {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    fs::resize_file(store_path(), static_cast<std::uintmax_t>(image + c.tail));  // sparse tail
    LogCapture logs;
    EXPECT_EQ(storage::reclaim_file_tail(store_path()), c.cut);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(store_path())), image + c.tail - c.cut);
    EXPECT_EQ(logs.count("[i-0076] reclaimed"), c.cut ? 1u : 0u) << logs.text();
  }
  // A missing file yields 0 and must not be created, which a default SQLite open would do.
  EXPECT_EQ(storage::reclaim_file_tail(dir_ / "missing.db"), 0);
  EXPECT_FALSE(fs::exists(dir_ / "missing.db"));
  // The store still opens and reads after the cut.
  auto store = open_store();
  EXPECT_EQ(store->count_nodes(), 1);
}

TEST_F(SQLiteReclaimTest, ACheckpointThatShrinksTheFileIsReported) {
  auto store = open_store();
  store->execute_raw("PRAGMA wal_autocheckpoint = 0");  // the log keeps what follows
  make_freelist(*store, 1500);
  // Moves the filler pages into the main file first, so that the file is large before the vacuum
  // shrinks the image.
  store->execute_raw("PRAGMA wal_checkpoint(TRUNCATE)");
  store->execute_raw("PRAGMA incremental_vacuum");  // a smaller image, so far only in the log
  const auto before = static_cast<std::int64_t>(fs::file_size(store_path()));
  const std::int64_t image = image_size();
  // Guards the setup: 1500 freed pages of 4096 bytes are about 6.1 million bytes, well above the 4
  // million required here.
  ASSERT_GT(before - image, 1000 * 4000);
  LogCapture logs;
  // The checkpoint itself cuts the file; the call still reports what it gave back.
  EXPECT_EQ(storage::reclaim_file_tail(store_path(), 1), before - image);
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(store_path())), image);
  EXPECT_EQ(logs.count(spdlog::level::info, "[i-0076] reclaimed "), 1u) << logs.text();
  EXPECT_EQ(store->count_nodes(), 0);
}

TEST_F(SQLiteReclaimTest, WalBusySkipsAndNothingIsCutWhileAnotherWriterHoldsTheStore) {
  auto store = open_store();
  store->save_node(node("a", "some content here"));
  const auto image = image_size();
  // The tail is just long enough to be cut, so the 0 expected below can only come from the busy
  // log.
  fs::resize_file(store_path(), static_cast<std::uintmax_t>(image + storage::DEFAULT_MIN_TAIL_BYTES));
  const auto size = fs::file_size(store_path());
  auto reader = raw_connection(1000);
  // BEGIN is deferred in SQLite; the snapshot is taken by the first read, so the SELECT must come
  // before the second save.
  reader->exec("BEGIN");
  reader->query_one("SELECT COUNT(*) FROM nodes");  // pins an older snapshot
  store->save_node(node("b", "more content here"));
  LogCapture logs;
  EXPECT_EQ(storage::reclaim_file_tail(store_path(), storage::DEFAULT_MIN_TAIL_BYTES, 50), 0);
  EXPECT_EQ(logs.count(spdlog::level::info, "[i-0076] tail reclaim skipped: WAL busy (store.db)"), 1u)
      << logs.text();
  EXPECT_EQ(fs::file_size(store_path()), size);
  reader->rollback();
}

TEST_F(SQLiteReclaimTest, IncrementalReclaimReasons) {
  auto memory = open_memory();
  EXPECT_EQ(memory->incremental_reclaim().reason, "memory_db");

  auto store = open_store();
  // A page limit of zero or less turns the reclaim off, whatever the freelist holds.
  EXPECT_EQ(store->incremental_reclaim(0).reason, "disabled");
  EXPECT_EQ(store->incremental_reclaim(-5).reason, "disabled");
  make_freelist(*store, 1500);
  const std::int64_t before = scalar_int(*store, "PRAGMA freelist_count");
  // More than 1000 free pages ensures that the limit of 100, not an exhausted freelist, decides
  // how much is freed.
  ASSERT_GT(before, 1000);

  // One page short of the threshold: nothing runs, yet both freelist counts are still reported.
  auto below = store->incremental_reclaim(100, before + 1);
  EXPECT_FALSE(below.ran);
  EXPECT_EQ(below.reason, "below_threshold");
  EXPECT_EQ(below.freelist_before, before);
  EXPECT_EQ(below.freelist_after, before);

  // A freelist equal to the threshold qualifies. With 1500 free pages, for example, a limit of 100
  // would leave 1400.
  auto done = store->incremental_reclaim(100, before);
  EXPECT_TRUE(done.ran);
  EXPECT_EQ(done.reason, "reclaimed");
  EXPECT_EQ(done.pages_freed, 100);
  EXPECT_EQ(done.freelist_after, before - 100);
  EXPECT_EQ(done.bytes_freed, 100 * scalar_int(*store, "PRAGMA page_size"));
  EXPECT_EQ(scalar_int(*store, "PRAGMA freelist_count"), before - 100);
}

TEST_F(SQLiteReclaimTest, ReclaimInsideATransactionJoinsItWithoutCommitting) {
  auto store = open_store();
  make_freelist(*store, 1200);
  EXPECT_THROW(store->_transaction([&](auto& c) {
    // This row is the probe: had the reclaim committed, the row would survive the rollback caused
    // by the throw.
    c.execute("INSERT INTO metadata (key, value) VALUES ('inside', 'x')");
    store->incremental_reclaim(10, 1);
    EXPECT_TRUE(c.in_transaction());
    throw std::runtime_error("scope fails");
  }),
               std::runtime_error);
  EXPECT_EQ(store->get_meta_value("inside"), std::nullopt);
}

TEST_F(SQLiteReclaimTest, StoreNotInIncrementalMode) {
  make_plain_file(0);
  auto store = open_store();
  // The threshold of 0 rules out a short freelist as the reason, leaving only the mode.
  EXPECT_EQ(store->incremental_reclaim(100, 0).reason, "not_incremental");
}

TEST_F(SQLiteReclaimTest, VacuumReportsAndLogsFailure) {
  auto store = open_store();
  EXPECT_TRUE(store->vacuum());
  LogCapture logs;
  // SQLite refuses VACUUM inside a transaction; the backend turns that into false and one warning
  // instead of an exception.
  store->_transaction([&](auto&) { EXPECT_FALSE(store->vacuum()); });
  EXPECT_EQ(logs.count(spdlog::level::warn, "vacuum failed"), 1u);
}

// Reclaims asked from several threads at once, beside their writes, run one
// after another, each caller answered once its own is done; a close while
// some are still asked waits for the one under way, and the others fail as
// on a closed store: nothing hangs.
TEST_F(SQLiteReclaimTest, VacuumsAskedFromManyThreadsConcurrency) {
  auto store = open_store();
  constexpr int kThreads = 4;
  constexpr int kRounds = 4;
  // Built before the threads start, with ids unique to thread and round, so no thread deletes
  // another's node.
  std::vector<std::vector<storage::NodePtr>> batches(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int r = 0; r < kRounds; ++r)
      batches[t].push_back(node(numbered("thread-" + std::to_string(t) + "-", r), "a memory to forget"));
  ASSERT_TRUE(store->save_node(node("kept", "a memory that stays")));
  std::atomic<int> reclaimed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (const auto& n : batches[t]) {
        EXPECT_TRUE(store->save_node(n));
        EXPECT_TRUE(store->delete_node(n->id));
        if (store->vacuum()) ++reclaimed;
      }
    });
  for (auto& t : threads) t.join();
  // All 4 x 4 = 16 calls must succeed; a reclaim dropped because another was running would lower
  // the count.
  EXPECT_EQ(reclaimed.load(), kThreads * kRounds);
  EXPECT_EQ(store->count_nodes(), 1);

  std::vector<std::thread> late;
  // Results are ignored because each call may finish before the close or fail after it; what
  // matters is that every join returns.
  for (int t = 0; t < kThreads; ++t) late.emplace_back([&] { store->vacuum(); });
  store->close();
  for (auto& t : late) t.join();
  EXPECT_FALSE(store->vacuum());
}

TEST_F(SQLiteReclaimTest, AutoVacuumConversion) {
  LogCapture logs;
  auto missing = storage::ensure_incremental_autovacuum(dir_ / "missing.db");
  EXPECT_EQ(missing.reason, "missing");
  EXPECT_EQ(logs.records().size(), 0u);

  { auto fresh = open_store(); }
  auto already = storage::ensure_incremental_autovacuum(store_path());
  EXPECT_EQ(already.reason, "already_incremental");
  EXPECT_EQ(already.mode, 2);
  EXPECT_EQ(already.bytes_before, 0);
  // Removes the whole folder, so no log or other side file outlives the store it belonged to.
  fs::remove_all(store_path().parent_path());

  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    fs::remove_all(store_path().parent_path());
    make_plain_file(mode);
    const auto size = static_cast<std::int64_t>(fs::file_size(store_path()));
    logs.clear();
    // The budget is inclusive: size - 1 refuses and reports the mode found, while the exact size
    // converts the same file, which shows that the refusal left it unconverted.
    auto over = storage::ensure_incremental_autovacuum(store_path(), size - 1);
    EXPECT_EQ(over.reason, "over_budget");
    EXPECT_EQ(over.mode, mode);
    EXPECT_EQ(over.bytes_before, size);
    EXPECT_EQ(logs.count(spdlog::level::warn, "one-time conversion budget"), 1u);
    auto converted = storage::ensure_incremental_autovacuum(store_path(), size);
    EXPECT_TRUE(converted.converted);
    EXPECT_EQ(converted.reason, "converted");
    EXPECT_EQ(converted.mode, 2);
    EXPECT_EQ(converted.bytes_before, size);
    EXPECT_EQ(logs.count(spdlog::level::info, "converted to auto_vacuum=INCREMENTAL"), 1u);
  }
}

}  // namespace
}  // namespace orvel::testing
