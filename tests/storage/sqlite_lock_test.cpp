// InstrumentedRLock, the write-transaction scope and the incident write lock.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "sqlite_fixture.hpp"

namespace orvel::testing {
namespace {

using storage::InstrumentedRLock;

// Exercises write control from the bottom up: a recursive lock that can measure waits and holds,
// the _transaction scope built for nesting, and write groups that keep many saves in one open
// transaction. thread_totals gives wait time, hold time and number of acquisitions for the calling
// thread, and stays at zero until that thread calls measure_current_thread. A _transaction commits
// when its function returns and rolls back when it throws; inside another scope or a group it only
// settles its own part. A second connection to the same file shows what has really been committed.
TEST(SQLiteInstrumentedRLock, UnmeasuredThreadHasNoTotalsEvenWhileHolding) {
  InstrumentedRLock lock;
  ASSERT_TRUE(lock.acquire());
  EXPECT_EQ(lock.thread_totals(), std::make_tuple(0.0, 0.0, std::int64_t{0}));
  lock.release();
}

TEST(SQLiteInstrumentedRLock, NestedAcquisitionCountsOnceAndHoldEndsAtOutermostRelease) {
  InstrumentedRLock lock;
  lock.measure_current_thread();
  ASSERT_TRUE(lock.acquire());
  ASSERT_TRUE(lock.acquire());
  // Makes the hold long enough to measure, so that the total is above zero after the last release.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  lock.release();
  // The acquisition is counted as soon as the outermost acquire succeeds, but hold time is added
  // only by the release that matches it. This inner release therefore leaves the hold at exactly
  // 0.0.
  auto [wait1, hold1, n1] = lock.thread_totals();
  EXPECT_EQ(n1, 1);
  EXPECT_EQ(hold1, 0.0);  // the hold is not over yet
  lock.release();
  auto [wait2, hold2, n2] = lock.thread_totals();
  EXPECT_EQ(n2, 1);
  EXPECT_GT(hold2, 0.0);
  EXPECT_EQ(wait1, wait2);
  EXPECT_FALSE(lock.held_by_current_thread());
  // Free for another thread.
  std::thread other([&] {
    // A try without waiting, made from another thread because the owner of a recursive lock would
    // get in again even if one level were still held.
    EXPECT_TRUE(lock.acquire(false));
    lock.release();
  });
  other.join();
}

TEST(SQLiteInstrumentedRLock, RegisteringTwiceKeepsTotalsAndHoldDuringRegistrationIsNotCounted) {
  InstrumentedRLock lock;
  ASSERT_TRUE(lock.acquire());
  // The running hold began before the thread was measured, so it has no counted start, and its
  // release must add neither time nor an acquisition.
  lock.measure_current_thread();  // registered while holding
  lock.release();                 // ends a hold that was never counted
  EXPECT_EQ(lock.thread_totals(), std::make_tuple(0.0, 0.0, std::int64_t{0}));
  lock.acquire();
  lock.release();
  // Registering again must not reset the record: the one acquisition counted since the first call
  // has to remain.
  lock.measure_current_thread();
  EXPECT_EQ(std::get<2>(lock.thread_totals()), 1);
}

TEST(SQLiteInstrumentedRLock, ReleaseByNonOwnerIsAnErrorAndFreesNothing) {
  InstrumentedRLock lock;
  EXPECT_THROW(lock.release(), base::Error);
  ASSERT_TRUE(lock.acquire());
  // A thread that does not own the lock gets an error, and the owner's hold is left as it was.
  std::thread other([&] { EXPECT_THROW(lock.release(), base::Error); });
  other.join();
  EXPECT_TRUE(lock.held_by_current_thread());
  lock.release();
}

TEST(SQLiteInstrumentedRLockConcurrency, FailedAcquisitionsLeaveTheRecordUnchanged) {
  InstrumentedRLock lock;
  ASSERT_TRUE(lock.acquire());
  std::thread other([&] {
    lock.measure_current_thread();
    EXPECT_FALSE(lock.acquire(false));
    // Waits up to 10 ms and then gives up. Even that wait stays out of the totals, since only
    // successful acquisitions are recorded.
    EXPECT_FALSE(lock.acquire(true, 0.01));
    EXPECT_EQ(lock.thread_totals(), std::make_tuple(0.0, 0.0, std::int64_t{0}));
  });
  other.join();
  lock.release();
}

TEST(SQLiteInstrumentedRLockConcurrency, WaitIsCountedForAMeasuredWaiter) {
  InstrumentedRLock lock;
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    lock.acquire();
    // Set only after the lock is taken, so the main thread cannot get ahead of the holder. The 20
    // ms sleep then leaves it time to reach acquire and really wait.
    holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.release();
  });
  while (!holding) std::this_thread::yield();
  lock.measure_current_thread();
  lock.acquire();
  lock.release();
  holder.join();
  auto [wait, hold, n] = lock.thread_totals();
  EXPECT_GT(wait, 0.0);
  EXPECT_GE(hold, 0.0);
  EXPECT_EQ(n, 1);
}

TEST(SQLiteInstrumentedRLockConcurrency, SerialisesManyThreads) {
  InstrumentedRLock lock;
  // A plain int on purpose: only the lock protects it, so 4 threads * 2000 rounds reach 8000 only
  // if no two threads are inside at once.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Half of the threads are measured, so both paths through the lock run against each other.
      if (t % 2) lock.measure_current_thread();
      for (int i = 0; i < 2000; ++i) {
        // Two guards on one lock need it to be recursive; with a plain mutex the second would
        // block its own thread.
        std::lock_guard<InstrumentedRLock> outer(lock);
        std::lock_guard<InstrumentedRLock> inner(lock);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

TEST(SQLiteVersionIsOlder, ComparesDottedIntegers) {
  struct Case {
    std::optional<std::string> stored;
    bool older;
  };
  const Case cases[] = {{std::nullopt, true}, {"", true},       {"1.9.9", true},
                        {"2.0", true},        {"2.0.0", false}, {"2.1.0", false},
                        {"2.0.0-beta", true}, {"2.0.0.1", false}};
  for (const auto& c : cases)
    EXPECT_EQ(storage::_version_is_older(c.stored, "2.0.0"), c.older) << c.stored.value_or("<none>");
  // Parts are compared as numbers. As text, 10.0.0 would sort before 9.0.0 and be taken for older.
  EXPECT_FALSE(storage::_version_is_older("10.0.0", "9.0.0"));
}

// ---------------------------------------------------------------------------
// Transaction scopes

class SQLiteTransactionTest : public SQLiteTest {
 public:
  void SetUp() override {
    store = open_store();
    store->execute_raw("CREATE TABLE t (v TEXT)");
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    // Ordering by rowid returns the values in the order they were inserted, which the expected
    // lists rely on.
    for (auto& r : store->execute_raw("SELECT v FROM t ORDER BY rowid"))
      out.push_back(std::get<std::string>(r[0]));
    return out;
  }
  // Writes on the connection handed to the scope, so the insert belongs to that scope's
  // transaction.
  void put(storage::sqlite::Connection& c, const std::string& v) {
    c.execute("INSERT INTO t (v) VALUES (?)", {v});
  }
  std::shared_ptr<storage::SQLiteBackend> store;
};

TEST_F(SQLiteTransactionTest, ScopeTable) {
  // Each run drives the store through one pattern of scopes, and expected lists what table t must
  // hold afterwards.
  struct Case {
    const char* name;
    std::function<void(SQLiteTransactionTest&)> run;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"normal end commits",
       [](SQLiteTransactionTest& t) {
         t.store->_transaction([&](auto& c) { t.put(c, "a"); });
       },
       {"a"}},
      {"error rolls back and propagates",
       [](SQLiteTransactionTest& t) {
         EXPECT_THROW(t.store->_transaction([&](auto& c) {
           t.put(c, "a");
           throw std::runtime_error("boom");
         }),
                      std::runtime_error);
       },
       {}},
      {"early return commits",
       [](SQLiteTransactionTest& t) {
         int r = t.store->_transaction([&](auto& c) -> int {
           t.put(c, "a");
           // True inside a scope, so the function returns 1 here and the row "never" is not
           // written.
           if (c.in_transaction()) return 1;
           t.put(c, "never");
           return 2;
         });
         EXPECT_EQ(r, 1);
       },
       {"a"}},
      {"nested end does not commit the enclosing scope's work",
       [](SQLiteTransactionTest& t) {
         EXPECT_THROW(t.store->_transaction([&](auto& c) {
           t.put(c, "outer-1");
           // If the end of this inner scope committed, outer-1 and inner would survive the later
           // error; the empty expected list rules that out.
           t.store->_transaction([&](auto& c2) { t.put(c2, "inner"); });
           EXPECT_TRUE(c.in_transaction());  // still the outer transaction
           t.put(c, "outer-2");
           throw std::runtime_error("outer fails");
         }),
                      std::runtime_error);
       },
       {}},
      {"nested error caught by the enclosing scope undoes only the inner work",
       [](SQLiteTransactionTest& t) {
         t.store->_transaction([&](auto& c) {
           t.put(c, "outer-1");
           try {
             // The inner scope undoes its own insert before the error reaches the catch. The outer
             // transaction stays open, so outer-1 and outer-2 are both committed.
             t.store->_transaction([&](auto& c2) {
               t.put(c2, "inner");
               throw std::runtime_error("inner fails");
             });
           } catch (const std::runtime_error&) {
           }
           t.put(c, "outer-2");
         });
       },
       {"outer-1", "outer-2"}},
      {"nested error not caught rolls everything back",
       [](SQLiteTransactionTest& t) {
         EXPECT_THROW(t.store->_transaction([&](auto& c) {
           t.put(c, "outer-1");
           t.store->_transaction([&](auto& c2) {
             t.put(c2, "inner");
             throw std::runtime_error("inner fails");
           });
         }),
                      std::runtime_error);
       },
       {}},
      {"counter flush inside a scope joins it without committing",
       [](SQLiteTransactionTest& t) {
         // Saved outside the scope, so the node survives the rollback and its counter can be read
         // afterwards.
         t.store->save_node(t.node("n1", "some content here"));
         EXPECT_THROW(t.store->_transaction([&](auto& c) {
           t.put(c, "outer");
           EXPECT_EQ(t.store->batch_update_counters({{"n1", 7, "2025-02-01T00:00:00+00:00"}}), 1);
           EXPECT_TRUE(c.in_transaction());
           throw std::runtime_error("outer fails");
         }),
                      std::runtime_error);
         // The flush took part in the outer transaction, so its update is undone along with it and
         // the count is 1 again, not 7.
         EXPECT_EQ(scalar_int(*t.store, "SELECT access_count FROM nodes WHERE id = 'n1'"), 1);
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one store, so the rows committed by the previous case have to go first.
    store->execute_raw("DELETE FROM t");
    c.run(*this);
    EXPECT_EQ(rows(), c.expected);
    // Whichever way a scope ends, it must not leave a transaction open for the next case.
    EXPECT_FALSE(store->conn().in_transaction());
  }
}

TEST_F(SQLiteTransactionTest, BusyBeginPropagatesAndReleasesTheLock) {
  auto other = raw_connection();
  other->exec("BEGIN IMMEDIATE");
  store->execute_raw("PRAGMA busy_timeout = 20");
  EXPECT_THROW(store->_transaction([&](auto& c) { put(c, "x"); }), storage::sqlite::SqliteError);
  other->rollback();
  // Checked from a second thread, because on this one the recursive lock could be taken again even
  // if the failed begin had kept it.
  std::thread t([&] { EXPECT_TRUE(store->db_lock().acquire(false)); store->db_lock().release(); });
  t.join();
}

TEST_F(SQLiteTransactionTest, IncidentWriteLockStopsRecordWritesOnly) {
  store->set_incident_write_lock(true);
  EXPECT_TRUE(store->is_write_locked());
  EXPECT_FALSE(store->save_node(node("n1", "hello world content")));
  EXPECT_EQ(store->count_nodes(), 0);
  store->set_meta_value("k", "v");  // metadata writes are not stopped
  EXPECT_EQ(store->get_meta_value("k"), "v");
  store->set_incident_write_lock(false);
  EXPECT_TRUE(store->save_node(node("n1", "hello world content")));
  EXPECT_EQ(store->count_nodes(), 1);
}

TEST_F(SQLiteTransactionTest, LastModifiedStampOfAWholeSecondHasNoFraction) {
  store->save_node(node("n1", "hello world content"));
  EXPECT_EQ(store->get_meta_value("last_modified"), "2025-01-02T03:04:05+00:00");
  clock_.advance(0.25);
  store->save_node(node("n2", "another content here"));
  // A fraction is written with six digits, so 0.25 s becomes .250000, while a whole second has no
  // fraction part at all.
  EXPECT_EQ(store->get_meta_value("last_modified"), "2025-01-02T03:04:05.250000+00:00");
}

// ---------------------------------------------------------------------------
// Write groups

std::int64_t count_on(storage::sqlite::Connection& c) {
  // Counts through the connection passed in, so the result is what that connection can see, not
  // what the writer sees.
  return std::get<std::int64_t>(c.query("SELECT COUNT(*) FROM nodes")[0][0]);
}

TEST_F(SQLiteTransactionTest, WriteGroupCommitsWhenAskedAndRollsBackWhenEnded) {
  // Being a separate connection, it sees only committed rows, which makes it the witness for when
  // the group commits.
  auto reader = raw_connection(1000);
  store->begin_write_group();
  // Groups do not nest; the refused second begin leaves the first group usable.
  EXPECT_THROW(store->begin_write_group(), base::Error);
  ASSERT_TRUE(store->save_node(node("n1", "first grouped content")));
  ASSERT_TRUE(store->save_node(node("n2", "second grouped content")));
  EXPECT_EQ(store->count_nodes(), 2);  // the writer sees its own writes
  EXPECT_EQ(count_on(*reader), 0);     // nobody else does before a commit
  store->commit_write_group();
  // A commit writes out the work so far but keeps the group open, so n3 below lands in a new
  // transaction of the same group.
  EXPECT_TRUE(store->write_group_open());
  EXPECT_EQ(count_on(*reader), 2);
  ASSERT_TRUE(store->save_node(node("n3", "third grouped content")));
  // Passing false discards what was written since the last commit: n3 goes, n1 and n2 stay.
  store->end_write_group(false);
  EXPECT_FALSE(store->write_group_open());
  EXPECT_FALSE(store->conn().in_transaction());
  EXPECT_EQ(store->count_nodes(), 2);
  // Outside a group every write commits by itself again.
  ASSERT_TRUE(store->save_node(node("n4", "fourth content here")));
  EXPECT_EQ(count_on(*reader), 3);
}

TEST_F(SQLiteTransactionTest, WriteGroupStampsLastModifiedOnceAtItsCommit) {
  // The start time of 05 s plus 0.5 and 0.25, which is the moment of the commit. A stamp taken at
  // the save of n2 would read 05.5.
  const std::string stamped = "2025-01-02T03:04:05.750000+00:00";
  store->begin_write_group();
  ASSERT_TRUE(store->save_node(node("n1", "first grouped content")));
  clock_.advance(0.5);
  ASSERT_TRUE(store->save_node(node("n2", "second grouped content")));
  clock_.advance(0.25);
  store->commit_write_group();
  EXPECT_EQ(store->get_meta_value("last_modified"), stamped);
  // Moves the clock so that a needless stamp at the end of the group would show.
  clock_.advance(1);
  store->end_write_group(true);  // nothing written since the commit
  EXPECT_EQ(store->get_meta_value("last_modified"), stamped);
  store->begin_write_group();
  ASSERT_TRUE(store->save_node(node("n3", "third grouped content")));
  store->end_write_group(false);  // rolled back: neither the row nor a stamp
  EXPECT_EQ(store->get_meta_value("last_modified"), stamped);
  EXPECT_EQ(store->count_nodes(), 2);
}

TEST_F(SQLiteTransactionTest, WriteGroupKeepsAFailedWriteOutAndTheOthersIn) {
  store->begin_write_group();
  ASSERT_TRUE(store->save_node(node("n1", "first grouped content")));
  // A scope inside a group is undone on its own when it throws, while the group's transaction and
  // n1 stay in place.
  EXPECT_THROW(store->_transaction([&](auto& c) {
    put(c, "undone");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  ASSERT_TRUE(store->save_node(node("n2", "second grouped content")));
  store->end_write_group(true);
  EXPECT_EQ(store->count_nodes(), 2);
  EXPECT_EQ(rows(), std::vector<std::string>{});
}

TEST_F(SQLiteTransactionTest, WriteGroupUndoesAFailedNodeWriteWholeAndKeepsTheOthers) {
  // The refused row is inserted, a side row written, and then the statement
  // fails: all of that statement must go, and nothing else.
  store->execute_raw(
      "CREATE TRIGGER refuse_bad AFTER INSERT ON nodes WHEN NEW.id = 'bad' BEGIN "
      "INSERT INTO metadata (key, value) VALUES ('side', 'effect'); SELECT RAISE(ABORT, 'refused'); END");
  store->begin_write_group();
  ASSERT_TRUE(store->save_node(node("n1", "first grouped content")));
  EXPECT_FALSE(store->save_node(node("bad", "refused grouped content")));
  // Had the refusal ended the whole transaction, n1 would be lost and n2 would be written outside
  // the group.
  EXPECT_TRUE(store->conn().in_transaction());
  ASSERT_TRUE(store->save_node(node("n2", "second grouped content")));
  store->end_write_group(true);
  EXPECT_EQ(store->count_nodes(), 2);
  EXPECT_EQ(store->load_node("bad"), nullptr);
  // The trigger's own insert belongs to the refused statement, so it has to disappear as well.
  EXPECT_EQ(store->get_meta_value("side"), std::nullopt);
}

TEST_F(SQLiteTransactionTest, WriteGroupRolledBackBySqliteFailsEveryWriteUntilItsEnd) {
  store->begin_write_group();
  ASSERT_TRUE(store->save_node(node("n1", "first grouped content")));
  store->execute_raw("ROLLBACK");  // as SQLite does by itself on a full disk
  // No write may go on as if the lost ones had landed.
  EXPECT_FALSE(store->save_node(node("n2", "second grouped content")));
  // The failing commit also closes the group, so no separate end is needed before the store takes
  // single writes again.
  EXPECT_THROW(store->commit_write_group(), storage::sqlite::SqliteError);
  EXPECT_FALSE(store->write_group_open());
  EXPECT_EQ(store->count_nodes(), 0);
  ASSERT_TRUE(store->save_node(node("n3", "third content here")));
  EXPECT_EQ(store->count_nodes(), 1);
}

TEST_F(SQLiteTransactionTest, WriteGroupEndsWithTheStore) {
  store->begin_write_group();
  ASSERT_TRUE(store->save_node(node("n1", "first grouped content")));
  // Closing with a group open drops its uncommitted work, so the reopened store has no n1.
  store->close();
  EXPECT_FALSE(store->write_group_open());
  store = open_store();
  EXPECT_EQ(store->count_nodes(), 0);
}

}  // namespace
}  // namespace orvel::testing
