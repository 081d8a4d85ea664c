// Boot-time reads: stub rows, index fields and the lineage read.
#include <algorithm>
#include <thread>

#include "orvel/core/node_metadata.hpp"
#include "sqlite_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::testing {
namespace {

// Checks the reads that build a graph at start-up: paged cursors over stub rows and index fields,
// the lineage lookup, and the demand-paged load that puts stubs into a graph. A fresh store is
// opened for each test and filled through ordinary saves, or through raw SQL where a row must be
// one that a save would not produce. Cursors are lazy, so several tests act between two reads of
// the same cursor. Log lines are captured where a damaged row should be reported without stopping
// the load.
class SQLiteBootTest : public SQLiteTest {
 public:
  void SetUp() override { store = open_store(); }
  // Ids are padded to five digits so that text order equals numeric order: n00009 sorts before
  // n00010, which unpadded numbers would not do.
  void fill(int n) {
    std::vector<storage::NodePtr> batch;
    char buf[32];
    for (int i = 0; i < n; ++i) {
      std::snprintf(buf, sizeof buf, "n%05d", i);
      batch.push_back(node(buf, std::string("content of node ") + buf));
    }
    // A fatal assertion returns only from this helper, so the calling test goes on after a short
    // save.
    ASSERT_EQ(store->save_nodes_bulk(batch), n);
  }
  std::shared_ptr<storage::SQLiteBackend> store;
};

TEST_F(SQLiteBootTest, KeysetPagingAtThePageBoundary) {
  // With a page of 2000, the first count fills one page exactly and the second leaves a single row
  // for the next page. With a page of 7, both counts end in a partial page: 2000 is 285 pages and
  // 5 rows.
  for (int n : {2000, 2001}) {
    SCOPED_TRACE(n);
    store->clear_all();
    fill(n);
    for (std::int64_t page : {std::int64_t{2000}, std::int64_t{7}}) {
      auto stubs = store->iter_node_stubs(page).collect();
      ASSERT_EQ(stubs.size(), static_cast<std::size_t>(n));
      // The strict comparison fails on a row repeated across a page boundary as well as on one out
      // of order; together with the size check it shows that no row was lost.
      for (std::size_t i = 1; i < stubs.size(); ++i)
        ASSERT_LT(stubs[i - 1]["id"].get<std::string>(), stubs[i]["id"].get<std::string>());
      EXPECT_EQ(store->iter_node_index_fields(page).collect().size(), static_cast<std::size_t>(n));
    }
  }
  // A page size of zero ends at once with no rows, although the table still holds 2001.
  EXPECT_TRUE(store->iter_node_stubs(0).collect().empty());
}

TEST_F(SQLiteBootTest, StubRecordsCarryTheColumnsAsStored) {
  auto n = node("b", "content of b");
  n->significant = true;
  n->spec = core::NodeSpec{"goal", core::JsonBox()};
  n->temporal.consolidated_at = base::from_civil(2025, 3, 1);
  ASSERT_TRUE(store->save_node(n));
  ASSERT_TRUE(store->save_node(node("A", "content of A")));
  ASSERT_TRUE(store->save_node(node("a", "content of a")));

  auto stubs = store->iter_node_stubs().collect();
  ASSERT_EQ(stubs.size(), 3u);
  EXPECT_EQ(stubs[0]["id"], "A");  // byte-wise order
  EXPECT_EQ(stubs[1]["id"], "a");
  const base::Json& b = stubs[2];
  // Collects the keys in iteration order, so the comparison covers the order of the columns as
  // well as their names.
  std::vector<std::string> keys;
  for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, std::vector<std::string>(storage::SQLiteBackend::_STUB_COLUMNS.begin(),
                                           storage::SQLiteBackend::_STUB_COLUMNS.end()));
  EXPECT_EQ(b["content"], "content of b");
  // Flags arrive as the integers SQLite stores, not as JSON booleans; from_stub turns them back
  // into bool further down.
  EXPECT_EQ(b["significant"], 1);
  EXPECT_EQ(b["has_spec"], 1);
  EXPECT_TRUE(b["cluster_id"].is_null());
  EXPECT_EQ(b["created_at"], "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(b["consolidated_at"], "2025-03-01T00:00:00+00:00");
  EXPECT_EQ(store->load_node_stubs().size(), 3u);

  auto stub = core::MemoryNode::from_stub(b);
  // A node built from a stub is marked as not materialized even though this row carried its
  // content.
  EXPECT_FALSE(stub->_materialized);
  EXPECT_EQ(stub->id, "b");
  EXPECT_TRUE(stub->significant);
}

TEST_F(SQLiteBootTest, IndexFieldsYieldTheContentFingerprintOfPlainRows) {
  auto n = node("a", "  a memory long enough to fingerprint  ");
  n->context.mut().domain = {"work", "rust"};
  n->provenance.mut().source_project = "orvel";
  ASSERT_TRUE(store->save_node(n));
  ASSERT_TRUE(store->save_node(node("short", "tiny")));
  auto rows = store->iter_node_index_fields().collect();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].node_id, "a");
  EXPECT_EQ(rows[0].domains, (std::vector<std::string>{"work", "rust"}));
  EXPECT_EQ(rows[0].source_project, "orvel");
  // The stored text has blanks at both ends, yet its fingerprint equals that of the trimmed text.
  EXPECT_EQ(rows[0].fingerprint, core::content_fingerprint("a memory long enough to fingerprint"));
  EXPECT_EQ(rows[1].fingerprint, std::nullopt);  // under 10 characters
  // A readable row without domains gives an empty list, while an unreadable one gives no list at
  // all; the next test relies on that difference.
  ASSERT_TRUE(rows[1].domains);
  EXPECT_TRUE(rows[1].domains->empty());
}

TEST_F(SQLiteBootTest, UnreadableRowsAreYieldedAndSummedUpOnce) {
  ASSERT_TRUE(store->save_node(node("c", "content of c here")));
  // Raw SQL is used because save_node would write a proper record. Neither this data nor that of
  // row b parses as JSON, and both ids sort before c, so the cursor meets the unreadable rows
  // first.
  store->execute_raw("INSERT INTO nodes (id, content, data) VALUES ('a', 'x', '')");
  store->execute_raw("INSERT INTO nodes (id, content, data) VALUES ('b', 'x', 'sealed-bytes')");
  LogCapture logs;
  auto cursor = store->iter_node_index_fields();
  auto first = cursor.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->node_id, "a");
  EXPECT_FALSE(first->domains);
  EXPECT_FALSE(first->fingerprint);
  EXPECT_FALSE(logs.contains("[IBA-24]"));  // only once the sequence is spent
  // Draining the cursor yields b and c, and reaching the end writes one warning that counts a and
  // b together.
  auto rest = cursor.collect();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_FALSE(rest[0].domains);
  EXPECT_TRUE(rest[1].domains);
  EXPECT_EQ(logs.count(spdlog::level::warn,
                       "[IBA-24] 2 node rows were unreadable during blob-index harvest; their "
                       "domain/project entries stay absent"),
            1u);
}

TEST_F(SQLiteBootTest, ARecordThatIsNotAnObjectEndsTheHarvest) {
  // This data is valid JSON but an array, which is treated more harshly than text that does not
  // parse: the cursor throws instead of yielding an empty entry.
  store->execute_raw("INSERT INTO nodes (id, content, data) VALUES ('a', 'x', '[1, 2]')");
  auto cursor = store->iter_node_index_fields();
  EXPECT_THROW(cursor.next(), base::TypeError);
  // The throw also ends the cursor, so a caller cannot resume after the offending row.
  EXPECT_TRUE(cursor.finished());
}

TEST_F(SQLiteBootTest, ARowWhoseTextDoesNotDecodeIsSkippedAndTheOthersAreIndexed) {
  for (const char* id : {"a", "bad", "c"}) {
    auto n = node(id, std::string("a memory long enough, node ") + id);
    n->context.mut().domain = {"work"};
    ASSERT_TRUE(store->save_node(n));
  }
  // Bytes that are no text, as a writer that never checked could leave them.
  store->execute_raw(
      "UPDATE nodes SET content = CAST(X'61206d656d6f72792068656c6420617320ff20627974657321' AS TEXT) "
      "WHERE id = 'bad'");
  LogCapture logs(spdlog::level::info);
  auto graph = store->load_graph_demand_paged(/*extended_warmup=*/false);  // nodes stay stubs
  // The bad row is still a node of the graph; it is missing only from the index, which is why the
  // summary below speaks of 2 rows.
  EXPECT_EQ(graph->node_count(), 3u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "[IBA-24] node bad holds text that is not valid UTF-8; left out of "
                                            "the blob-index completion"),
            1u)
      << logs.text();
  EXPECT_FALSE(logs.contains("blob-index completion failed"));
  EXPECT_TRUE(logs.contains("blob-index completion in ")) << logs.text();
  EXPECT_TRUE(logs.contains("-- 2 rows, 2 nodes indexed, 2 with domains")) << logs.text();
  auto in_work = graph->ids_by_any_domain("work");
  // Sorted first because the test does not depend on the order in which the domain index returns
  // ids.
  std::sort(in_work.begin(), in_work.end());
  EXPECT_EQ(in_work, (std::vector<std::string>{"a", "c"}));
}

TEST_F(SQLiteBootTest, BootStubsCarryTheStoredExpiry) {
  const auto expiry = base::from_civil(2026, 6, 1, 12);
  auto n = node("expiring", "a memory that expires on the first of june");
  n->set_expiration(expiry, core::ExpirationPolicy::HARD_DELETE);
  ASSERT_TRUE(store->save_node(n));
  ASSERT_TRUE(store->save_node(node("lasting", "a memory without an expiry")));
  auto graph = store->load_graph_demand_paged(/*extended_warmup=*/false);
  // The thin lookup returns the stub as it is, so the expiry seen here must have come from the
  // boot read and not from a later full load.
  const auto stub = graph->get_node_thin("expiring");
  EXPECT_FALSE(stub->_materialized);
  EXPECT_EQ(stub->temporal.expires_at, expiry);
  EXPECT_EQ(stub->get_expiration_policy(), core::ExpirationPolicy::HARD_DELETE);
  EXPECT_FALSE(graph->get_node_thin("lasting")->has_expiration());
  // Confirms that none of the lookups above caused a node to be loaded in full.
  EXPECT_EQ(graph->materialized_count(), 0u);
}

TEST_F(SQLiteBootTest, PagingSeesRowsAddedAboveTheKeyBetweenPages) {
  fill(4);
  // With two rows to a page, the first page holds n00000 and n00001, and only the first of them is
  // taken before the table changes.
  auto cursor = store->iter_node_stubs(2);
  EXPECT_EQ((*cursor.next())["id"], "n00000");
  ASSERT_TRUE(store->save_node(node("zzz", "added between pages")));
  ASSERT_TRUE(store->save_node(node("a-below", "added below the key")));
  auto rest = cursor.collect();
  // The rest is n00001, n00002, n00003 and zzz. The row a-below sorts before the last key read, so
  // this pass never returns to it.
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest.back()["id"], "zzz");
}

TEST_F(SQLiteBootTest, SupersessionPredecessors) {
  auto old1 = node("old1", "first belief here");
  old1->superseded_by = "new";
  auto old2 = node("old2", "second belief here");
  old2->superseded_by = "new";
  ASSERT_EQ(store->save_nodes_bulk({old1, old2, node("new", "the new belief")}), 3);
  EXPECT_TRUE(store->offers_find_supersession_predecessors());
  auto preds = store->find_supersession_predecessors("new");
  std::sort(preds.begin(), preds.end());
  EXPECT_EQ(preds, (std::vector<std::string>{"old1", "old2"}));
  // The lookup runs from the newer node to the older ones; old1 is itself superseded but replaces
  // nothing.
  EXPECT_TRUE(store->find_supersession_predecessors("old1").empty());
  EXPECT_TRUE(store->find_supersession_predecessors("").empty());
}

TEST_F(SQLiteBootTest, DemandPagedGraphLoadsFromTheStore) {
  auto a = node("a", "first memory content");
  auto b = node("b", "second memory content");
  // Nodes go in before the edge because the edge table has foreign keys on both ends.
  ASSERT_EQ(store->save_nodes_bulk({a, b}), 2);
  ASSERT_TRUE(store->save_edge(edge("ab", "a", "b")));
  auto graph = store->load_graph_demand_paged();
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->node_count(), 2u);
  EXPECT_EQ(graph->edge_count(), 1u);
  // Unlike the thin lookup, this one hands back the node with its full content.
  auto full = graph->get_node("a");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->content, "first memory content");
}

}  // namespace
}  // namespace orvel::testing
