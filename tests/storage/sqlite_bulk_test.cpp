// Bulk row insertion, bulk write sessions, the bulk-load window and bulk edge
// deletion.
#include <atomic>
#include <csignal>
#include <set>
#include <stdexcept>
#include <thread>

#include "orvel/platform/console.hpp"
#include "orvel/platform/signals.hpp"
#include "sqlite_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::testing {
namespace {

// Drives the bulk write paths of the SQLite backend and checks what they report as well as what
// they store. A plain bulk save leaves out rows it cannot write and commits the others, while a
// bulk write session commits or rolls back everything written in its scope as a unit. In both, ids
// that did not reach the disk end up in an unsaved set, so a caller can keep them dirty for the
// next flush. The remaining tests cover the window that drops and rebuilds edge indexes, bulk edge
// deletion, and sessions written from another thread.
class SQLiteBulkTest : public SQLiteTest {
 public:
  // The store is opened with a cipher that the test keeps hold of, so a test can name one node id
  // whose sealing fails.
  void SetUp() override {
    cipher = std::make_shared<FakeCipher>();
    store = storage::SQLiteBackend::open<CipherBackend>(store_path(), options(), cipher);
  }
  // Ids run from prefix0 upward and repeat between calls, so a second call with the same prefix
  // offers the same rows again.
  std::vector<storage::NodePtr> nodes(int n, const std::string& prefix = "node-") {
    std::vector<storage::NodePtr> out;
    for (int i = 0; i < n; ++i) out.push_back(node(prefix + std::to_string(i), numbered("content ", i)));
    return out;
  }
  // Reads the schema itself instead of asking the backend, so it shows which edge indexes really
  // exist at that moment.
  std::set<std::string> index_names() {
    std::set<std::string> out;
    for (auto& r : store->execute_raw("SELECT name FROM sqlite_master WHERE type = 'index' AND "
                                      "name LIKE 'idx_edges_%'"))
      out.insert(std::get<std::string>(r[0]));
    return out;
  }
  std::shared_ptr<FakeCipher> cipher;
  std::shared_ptr<storage::SQLiteBackend> store;
};

TEST_F(SQLiteBulkTest, NodeBatchWithStubsAndAnUnbuildableRow) {
  auto batch = nodes(7, "good-node-");
  auto bad = node("unbuildable-node", "cannot be sealed");
  bad->content_embedding = std::vector<float>{1.0f};
  cipher->fail_id = "unbuildable-node";
  // The failing row sits among good ones, so the test also shows that rows after it are still
  // written.
  batch.insert(batch.begin() + 3, bad);
  batch.push_back(core::MemoryNode::from_stub(base::Json{{"id", "stub-1"}}));
  // Stubs at both ends bring the batch to 10: 7 good nodes, 1 unbuildable and 2 stubs.
  batch.insert(batch.begin(), core::MemoryNode::from_stub(base::Json{{"id", "stub-2"}}));
  ASSERT_EQ(batch.size(), 10u);

  LogCapture logs;
  EXPECT_EQ(store->save_nodes_bulk(batch), 7);
  // Stubs are passed over without being reported as unsaved; only the node that failed to build is
  // listed.
  EXPECT_EQ(store->last_unsaved_node_ids(), storage::IdSet{"unbuildable-node"});
  EXPECT_EQ(store->count_nodes(), 7);
  // The log shortens ids to their first 8 characters, so unbuildable-node appears as unbuilda.
  EXPECT_EQ(logs.count(spdlog::level::warn, "[i-0096] skipping unsavable node unbuilda: "), 1u)
      << logs.text();
  // The total of 10 counts the stubs too, although they were never candidates for writing.
  EXPECT_EQ(logs.count(spdlog::level::warn,
                       "[i-0096] bulk node save: 1/10 node(s) unsavable, RETAINED dirty for the "
                       "next flush (S1482)"),
            1u);
}

TEST_F(SQLiteBulkTest, EdgeBatchWithAForeignKeyFailure) {
  // Nine edges that link each node to the next need ten nodes, node-0 to node-9.
  ASSERT_EQ(store->save_nodes_bulk(nodes(10)), 10);
  std::vector<storage::EdgePtr> edges;
  for (int i = 0; i < 9; ++i)
    edges.push_back(edge(numbered("edge-", i), numbered("node-", i), numbered("node-", i + 1)));
  // Only the target of this edge is absent. The foreign key rejects that one row, and the edges
  // after it in the batch are still saved.
  edges.insert(edges.begin() + 4, edge("orphan-edge", "node-1", "missing-node"));
  LogCapture logs;
  EXPECT_EQ(store->save_edges_bulk(edges), 9);
  EXPECT_EQ(store->count_edges(), 9);
  EXPECT_EQ(store->last_unsaved_edge_ids(), storage::IdSet{"orphan-edge"});
  EXPECT_EQ(logs.count(spdlog::level::warn,
                       "[i-0096] skipping unsavable edge orphan-e (node-1 -> missing-): "
                       "IntegrityError: FOREIGN KEY constraint failed"),
            1u)
      << logs.text();
  EXPECT_EQ(logs.count(spdlog::level::warn,
                       "[i-0096] bulk edge save: 1/10 edge(s) unsavable, retained dirty for the next "
                       "flush (by cause: 1x IntegrityError: FOREIGN KEY constraint failed)"),
            1u);
}

TEST_F(SQLiteBulkTest, UnsavableEdgesAreGroupedByCause) {
  std::vector<storage::EdgeFailure> failures;
  failures.emplace_back(edge("first", "a", "b"), "ValueError: one");
  for (int i = 0; i < 7; ++i) failures.emplace_back(edge(numbered("e", i), "a", "b"), "IntegrityError: two");
  LogCapture logs;
  storage::log_unsavable_edges(failures, 20, "bulk edge save");
  // At most five edges are listed for each cause: one for the first cause and five of the seven
  // for the second, which leaves the 2 further edges in the next line.
  EXPECT_EQ(logs.count("[i-0096] skipping unsavable edge"), 6u);  // 1 + 5
  EXPECT_EQ(logs.count("[i-0096] ... and 2 further edge(s) with the same cause: IntegrityError: two"), 1u);
  EXPECT_TRUE(logs.contains(
      "[i-0096] bulk edge save: 8/20 edge(s) unsavable, retained dirty for the next flush (by "
      "cause: 1x ValueError: one; 7x IntegrityError: two)"));
  logs.clear();
  failures.resize(6);  // exactly five of the second cause: no further line
  storage::log_unsavable_edges(failures, 6, "x");
  EXPECT_EQ(logs.count("further edge(s)"), 0u);
  logs.clear();
  // With no failures the summary line is still written, with an empty list of causes, so the
  // caller decides whether to call this at all.
  storage::log_unsavable_edges({}, 3, "x");
  EXPECT_EQ(logs.records().size(), 1u);
  EXPECT_TRUE(logs.contains("[i-0096] x: 0/3 edge(s) unsavable, retained dirty for the next flush (by cause: )"));
}

TEST_F(SQLiteBulkTest, EmptyWriteLockedStubOnlyAndFailedBatches) {
  EXPECT_EQ(store->save_nodes_bulk({}), 0);
  EXPECT_EQ(store->save_edges_bulk({}), 0);
  // An empty batch returns before any transaction starts, so not even the modification stamp is
  // written.
  EXPECT_EQ(store->get_meta_value("last_modified"), std::nullopt);

  store->set_incident_write_lock(true);
  EXPECT_EQ(store->save_nodes_bulk(nodes(3)), 0);
  // Under the write lock nothing is stored, but each id is reported as unsaved so that the nodes
  // are not taken for flushed.
  EXPECT_EQ(store->last_unsaved_node_ids(), (storage::IdSet{"node-0", "node-1", "node-2"}));
  EXPECT_EQ(store->save_edges_bulk({edge("x", "a", "b")}), 0);
  EXPECT_EQ(store->last_unsaved_edge_ids(), storage::IdSet{"x"});
  store->set_incident_write_lock(false);

  // A batch of stubs has nothing to write and nothing to report, yet unlike an empty batch it
  // opens a transaction and leaves a stamp.
  EXPECT_EQ(store->save_nodes_bulk({core::MemoryNode::from_stub(base::Json{{"id", "s"}})}), 0);
  EXPECT_TRUE(store->last_unsaved_node_ids().empty());
  EXPECT_NE(store->get_meta_value("last_modified"), std::nullopt);  // the transaction ran

  auto other = raw_connection();
  // A second connection takes SQLite's single write lock, so the store cannot begin its own write
  // transaction.
  other->exec("BEGIN IMMEDIATE");
  // The short timeout makes the save give up after about 20 ms instead of waiting out the usual
  // period.
  store->execute_raw("PRAGMA busy_timeout = 20");
  LogCapture logs;
  EXPECT_EQ(store->save_nodes_bulk(nodes(2)), 0);
  EXPECT_EQ(store->last_unsaved_node_ids(), (storage::IdSet{"node-0", "node-1"}));
  // The count is 0 because the transaction never got as far as writing a row; the unsaved set
  // still names both nodes.
  EXPECT_EQ(logs.count(spdlog::level::err,
                       "[i-0096] bulk node save transaction failed, 0 node(s) rolled back and "
                       "RETAINED dirty: OperationalError: database is locked"),
            1u)
      << logs.text();
  other->rollback();
  EXPECT_EQ(store->count_nodes(), 0);
}

TEST_F(SQLiteBulkTest, SessionCommitsOnceAndReportsUnsavableEdges) {
  auto session = store->bulk_write_session([&](const auto& s) {
    s->write_nodes(nodes(3));
    // The second edge points at a node that does not exist. It is recorded as a failure and does
    // not end the scope, so the three nodes and e1 are still committed.
    s->write_edges({edge("e1", "node-0", "node-1"), edge("bad", "node-0", "nowhere")});
  });
  EXPECT_FALSE(session->write_locked);
  EXPECT_EQ(session->saved_nodes, 3);
  EXPECT_EQ(session->saved_edges, 1);
  EXPECT_EQ(session->unsaved_edge_ids, storage::IdSet{"bad"});
  ASSERT_EQ(session->edge_failures.size(), 1u);
  EXPECT_EQ(session->edge_failures[0].second, "IntegrityError: FOREIGN KEY constraint failed");
  EXPECT_EQ(session->rolled_back, std::nullopt);
  EXPECT_EQ(store->count_nodes(), 3);
  EXPECT_EQ(store->count_edges(), 1);
  // After its scope a session writes nothing.
  session->write_nodes(nodes(1, "late-"));
  EXPECT_EQ(store->count_nodes(), 3);
  // The late write does not throw; it reports its node as unsaved, so the caller can still retry
  // it.
  EXPECT_TRUE(session->unsaved_node_ids.contains("late-0"));
}

TEST_F(SQLiteBulkTest, SessionWithoutWritesStampsAndWriteLockedSessionWritesNothing) {
  store->bulk_write_session([](const auto&) {});
  EXPECT_NE(store->get_meta_value("last_modified"), std::nullopt);
  const auto stamp = store->get_meta_value("last_modified");
  // Moves the clock on so that a new stamp would differ from the saved one; otherwise the final
  // comparison could pass even after a write.
  clock_.advance(3);
  store->set_incident_write_lock(true);
  LogCapture logs;
  // Kept outside the scope because the call throws and so returns no session to inspect.
  std::shared_ptr<storage::BulkWriteSession> held;
  EXPECT_THROW(store->bulk_write_session([&](const auto& s) {
    held = s;
    s->write_nodes(nodes(3));
    throw std::runtime_error("caller fails");
  }),
               std::runtime_error);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->write_locked);
  EXPECT_EQ(held->saved_nodes, 0);
  EXPECT_EQ(held->unsaved_node_ids.size(), 3u);
  // The caller's error passes through, but with no transaction there was nothing to roll back, so
  // neither this field nor the log mentions one.
  EXPECT_EQ(held->rolled_back, std::nullopt);
  EXPECT_FALSE(logs.contains("[S1551]"));
  EXPECT_EQ(store->get_meta_value("last_modified"), stamp);
}

TEST_F(SQLiteBulkTest, GuardRefusalRunsNoScope) {
  // The mark is written through the sealing store; the plain store opened next then refuses to
  // write into the same database.
  store->set_meta_value("encrypted", "true");
  auto plain = open_store();
  bool ran = false;
  EXPECT_THROW(plain->bulk_write_session([&](const auto&) { ran = true; }),
               storage::PermanentPersistError);
  EXPECT_FALSE(ran);
  // The refusal must come without leaving a transaction open, or the connection would go on
  // holding it after the throw.
  EXPECT_FALSE(plain->conn().in_transaction());
}

TEST_F(SQLiteBulkTest, SessionErrorRollsBackAsAUnit) {
  LogCapture logs;
  std::shared_ptr<storage::BulkWriteSession> held;
  auto batch = nodes(4);
  batch.push_back(batch[0]);  // offered twice, counted once
  EXPECT_THROW(store->bulk_write_session([&](const auto& s) {
    held = s;
    s->write_nodes(batch);
    s->write_edges({edge("e1", "node-0", "node-1")});
    throw std::runtime_error("writer failed");
  }),
               std::runtime_error);
  EXPECT_EQ(store->count_nodes(), 0);
  EXPECT_EQ(store->count_edges(), 0);
  // The counter went up while the scope ran; the rollback sets it back to 0 and moves the ids to
  // the unsaved sets.
  EXPECT_EQ(held->saved_nodes, 0);
  EXPECT_EQ(held->unsaved_node_ids.size(), 4u);
  EXPECT_EQ(held->unsaved_edge_ids, storage::IdSet{"e1"});
  // The recorded cause is the exception's type followed by its message, and the same text ends the
  // log line.
  EXPECT_EQ(held->rolled_back, "runtime_error: writer failed");
  EXPECT_EQ(logs.count(spdlog::level::err,
                       "[S1551] bulk write session failed, 4 node(s) and 1 edge(s) rolled back and "
                       "RETAINED dirty: runtime_error: writer failed"),
            1u);
}

// A stop that cuts a batch short (a wait it ended, or any failure while its
// flag is up) rolls the batch back like any failure, but notes it at debug:
// only a roll-back of the batch's own is an error line.
TEST_F(SQLiteBulkTest, ARollBackTheStopCausedIsNoErrorLine) {
  struct Case {
    const char* name;
    bool interrupted;  // the cause is the interrupted wait itself
    bool flag_up;
    // The expected outcome: either of the two flags above is enough to blame the stop, and only a
    // case with neither gives an error line.
    bool by_the_stop;
  };
  const Case cases[] = {
      {"an interrupted wait", true, true, true},
      {"an interrupted wait, the flag already cleared", true, false, true},
      {"a failure while the stop flag is up", false, true, true},
      {"a failure of its own", false, false, false},
  };
  // Lowers the flag when the inner block ends, whichever way it ends, so that a raised flag cannot
  // leak into the next case or another test.
  struct FlagDown {
    ~FlagDown() { platform::clear_interrupt_flag(); }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    std::shared_ptr<storage::BulkWriteSession> held;
    {
      FlagDown flag_down;
      const auto body = [&](const std::shared_ptr<storage::BulkWriteSession>& s) {
        held = s;
        s->write_nodes(nodes(2));
        s->write_edges({edge("e1", "node-0", "node-1")});
        // The flag goes up only after the writes, so there are already 2 nodes and 1 edge to roll
        // back.
        if (c.flag_up) platform::raise_interrupt_flag(SIGTERM);
        if (c.interrupted) throw platform::Interrupted();
        // The third and fourth cases throw this same error, so the flag alone decides at which
        // level the rollback is logged.
        throw std::runtime_error("database is locked");
      };
      if (c.interrupted)
        EXPECT_THROW(store->bulk_write_session(body), platform::Interrupted);
      else
        EXPECT_THROW(store->bulk_write_session(body), std::runtime_error);
    }
    ASSERT_TRUE(held);
    EXPECT_EQ(store->count_nodes(), 0);
    EXPECT_EQ(store->count_edges(), 0);
    // The data is treated alike in all four cases; only the log level depends on the cause.
    EXPECT_EQ(held->saved_nodes, 0);
    EXPECT_EQ(held->unsaved_node_ids, (storage::IdSet{"node-0", "node-1"}));
    EXPECT_EQ(held->unsaved_edge_ids, storage::IdSet{"e1"});
    EXPECT_TRUE(held->rolled_back.has_value());
    EXPECT_EQ(logs.count(spdlog::level::err, "[S1551] bulk write session failed, 2 node(s) and 1 edge(s)"),
              c.by_the_stop ? 0u : 1u)
        << logs.text();
    EXPECT_EQ(logs.count(spdlog::level::debug,
                         "[S1551] bulk write session cut short by the stop signal, 2 node(s) and 1 edge(s) rolled "
                         "back and RETAINED dirty: "),
              c.by_the_stop ? 1u : 0u)
        << logs.text();
  }
}

TEST_F(SQLiteBulkTest, BulkLoadWindowDefersAndRebuildsTheEdgeIndexes) {
  const std::set<std::string> all{"idx_edges_source", "idx_edges_target", "idx_edges_type"};
  LogCapture logs;
  {
    auto window = store->bulk_load();
    EXPECT_TRUE(index_names().empty());
    EXPECT_TRUE(logs.contains(
        "[bulk-load] deferred 3 edge index(es): idx_edges_source, idx_edges_target, idx_edges_type"));
    {
      // Opening a second window while the first is active is allowed, although the indexes are
      // already gone.
      auto second = store->bulk_load();  // lists all three again
      EXPECT_EQ(second.dropped().size(), 3u);
    }
    // The inner window rebuilt all three as it left its scope; it does not wait for the outer one.
    EXPECT_EQ(index_names(), all);  // rebuilt while the first is still open
    window.leave();
  }
  EXPECT_EQ(index_names(), all);
  // One rebuild came from the inner window and one from the explicit leave. The outer window's
  // destructor, which has also run by now, added no third.
  EXPECT_EQ(logs.count("[bulk-load] rebuilt 3 edge index(es)"), 2u);

  // A scope ended by an error still rebuilds.
  try {
    // The throw leaves the block before any explicit leave, so the rebuild has to come from the
    // window's destructor during unwinding.
    auto window = store->bulk_load();
    throw std::runtime_error("load failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(index_names(), all);
}

TEST_F(SQLiteBulkTest, FailedRebuildIsLoggedAndRepairedAtTheNextOpening) {
  auto window = store->bulk_load();
  // Closing the store under an open window takes away the connection the rebuild needs.
  store->close();
  LogCapture logs;
  // The failure is logged and not thrown, so a caller that leaves the window has only the log to
  // learn that the indexes are missing.
  window.leave();
  EXPECT_EQ(logs.count(spdlog::level::err, "[bulk-load] REBUILD FAILED"), 1u);
  // Opening the database again creates the missing indexes, so a failed rebuild lasts no longer
  // than the next start.
  auto reopened = open_store();
  std::set<std::string> names;
  for (auto& r : reopened->execute_raw("SELECT name FROM sqlite_master WHERE name LIKE 'idx_edges_%'"))
    names.insert(std::get<std::string>(r[0]));
  EXPECT_EQ(names.size(), 3u);
}

TEST_F(SQLiteBulkTest, DeleteEdgesBulk) {
  ASSERT_EQ(store->save_nodes_bulk(nodes(3)), 3);
  ASSERT_EQ(store->save_edges_bulk({edge("e1", "node-0", "node-1"), edge("e2", "node-1", "node-2"),
                                    edge("e3", "node-2", "node-0")}),
            3);
  EXPECT_EQ(store->delete_edges_bulk({}), 0);
  store->set_incident_write_lock(true);
  EXPECT_EQ(store->delete_edges_bulk({"e1"}), 0);
  store->set_incident_write_lock(false);
  LogCapture logs;
  // Unknown ids are no error; they add nothing to the count.
  EXPECT_EQ(store->delete_edges_bulk({"zz", "yy"}), 0);
  // The count is of rows removed, not ids passed: e1 is given twice but deleted once, so three ids
  // give 2.
  EXPECT_EQ(store->delete_edges_bulk({"e1", "e1", "e2"}), 2);
  EXPECT_EQ(store->count_edges(), 1);
  EXPECT_FALSE(logs.contains("[S1550b]"));
}

TEST_F(SQLiteBulkTest, SealingBackendWritesSealedVectorsInBulk) {
  auto batch = nodes(2);
  batch[0]->content_embedding = std::vector<float>(384, 0.5f);
  ASSERT_EQ(store->save_nodes_bulk(batch), 2);
  auto blob = std::get<storage::sqlite::Blob>(scalar(*store, "SELECT embedding FROM nodes WHERE id = 'node-0'"));
  // 384 floats of 4 bytes make 1536 bytes, so the stored blob is 36 bytes longer than the bare
  // vector.
  EXPECT_EQ(blob.size(), 1572u);
  // Loading undoes the sealing and must give back the vector exactly, not approximately.
  EXPECT_EQ(store->load_nodes_batch({"node-0"})[0].second->content_embedding, batch[0]->content_embedding);
}

// ---------------------------------------------------------------------------

class SQLiteBulkConcurrency : public SQLiteBulkTest {};

TEST_F(SQLiteBulkConcurrency, WriterThreadDrivesTheSession) {
  // The engine's batch remember: the scope opens on this thread, a writer
  // thread writes the blocks, the first writer error is raised in the scope.
  std::shared_ptr<storage::BulkWriteSession> held;
  // An exception that escapes a thread's function ends the whole process, so the writer stores it
  // here and the scope's own thread throws it again.
  std::exception_ptr writer_error;
  LogCapture logs;
  EXPECT_THROW(store->bulk_write_session([&](const auto& s) {
    held = s;
    std::thread writer([&] {
      try {
        s->write_nodes(nodes(5));
        s->write_edges({edge("e1", "node-0", "node-1")});
        throw std::runtime_error("embedding worker died");
      } catch (...) {
        writer_error = std::current_exception();
      }
    });
    // The join must come first: it makes the stored error visible to this thread and keeps the
    // writer from outliving the scope, after which the session writes nothing.
    writer.join();
    // Without this rethrow the scope would end normally and commit the blocks written before the
    // failure.
    if (writer_error) std::rethrow_exception(writer_error);
  }),
               std::runtime_error);
  EXPECT_EQ(store->count_nodes(), 0);
  EXPECT_EQ(held->saved_nodes, 0);
  EXPECT_EQ(held->unsaved_node_ids.size(), 5u);
  EXPECT_EQ(held->unsaved_edge_ids, storage::IdSet{"e1"});
  EXPECT_EQ(logs.count("[S1551]"), 1u);

  // And a clean run from the writer thread commits.
  auto ok = store->bulk_write_session([&](const auto& s) {
    // The same node ids are offered again; the first run was rolled back, so all five are new
    // rows.
    std::thread writer([&] { s->write_nodes(nodes(5)); });
    writer.join();
  });
  EXPECT_EQ(ok->saved_nodes, 5);
  EXPECT_EQ(store->count_nodes(), 5);
}

}  // namespace
}  // namespace orvel::testing
