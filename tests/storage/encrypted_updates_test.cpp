// Column-only node updates, counters patched inside the sealed record, the
// content search, the index walk and the paged edge read of the encrypted
// backend.
#include <string>

#include "storage/encrypted_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/num_id.hpp"

namespace orvel::testing {
namespace {

using EncryptedUpdatesTest = EncryptedStoreTest;

// The node is saved with classification FACT and state ACTIVE. Later reads are split between SQL
// on the columns and `load_node`, so the test shows which of the two copies an update reaches.
TEST_F(EncryptedUpdatesTest, StateUpdatesTouchTheColumnsOnly) {
  auto store = open_encrypted();
  auto n = node("s1", "stateful");
  n->epistemic.classification = core::EpistemicClassification::FACT;
  ASSERT_TRUE(store->save_node(n));
  EXPECT_EQ(store->update_node_states_bulk({}), 0);
  // Each entry is id, state, superseding id and classification. The result is 2 although no node
  // "ghost" was saved, so it must not be read as the number of rows that changed.
  EXPECT_EQ(store->update_node_states_bulk({{"s1", "historical", std::string("s2"), std::nullopt},
                                            {"ghost", "retracted", std::nullopt, std::nullopt}}),
            2);
  EXPECT_EQ(scalar_text(*store, "SELECT state FROM nodes WHERE id = 's1'"), "historical");
  EXPECT_EQ(scalar_text(*store, "SELECT superseded_by FROM nodes WHERE id = 's1'"), "s2");
  // The s1 entry passed no classification, and the saved "fact" survives: an empty optional here
  // means leave the column alone.
  EXPECT_EQ(scalar_text(*store, "SELECT epistemic_classification FROM nodes WHERE id = 's1'"), "fact");
  // The stub shows the columns; the full read the sealed record.
  EXPECT_EQ(store->load_node_stubs()[0]["state"], "historical");
  // The bulk update does not seal the record again, so a full read still gives the state from the
  // time of saving, even though the column says "historical".
  EXPECT_EQ(store->load_node("s1")->state, core::NodeState::ACTIVE);
  // The two optionals behave differently when empty. Without a superseding id the column goes back
  // to NULL, wiping "s2", while an empty classification would have kept the old value.
  store->update_node_states_bulk({{"s1", "active", std::nullopt, std::string("assumption")}});
  EXPECT_TRUE(storage::sqlite::is_null(scalar(*store, "SELECT superseded_by FROM nodes WHERE id = 's1'")));
  EXPECT_EQ(scalar_text(*store, "SELECT epistemic_classification FROM nodes WHERE id = 's1'"), "assumption");
}

TEST_F(EncryptedUpdatesTest, CountersReachTheSealedRecord) {
  auto store = open_encrypted();
  ASSERT_TRUE(store->save_node(node("c1", "counted")));
  auto c2 = node("c2", "archived");
  ASSERT_TRUE(store->save_node(c2));
  ASSERT_TRUE(store->save_node(node("c3", "damaged")));
  ASSERT_GT(store->archive_node("c2"), 0);
  // 'AAAA' decodes to three bytes, fewer than the 28 that any sealed value needs, so c3's record
  // can't be opened for patching while its columns stay writable.
  store->execute_raw("UPDATE nodes SET data = 'AAAA' WHERE id = 'c3'");
  LogCapture logs;
  const std::string when = "2025-03-04T05:06:07+00:00";
  // Four entries give 2. The archived c2 is left out of the count although its column does change,
  // and "missing" has no row at all. c3 counts because its columns were written before the record
  // failed.
  EXPECT_EQ(store->batch_update_counters(
                {{"c1", 9, when}, {"c2", 4, when}, {"c3", 2, when}, {"missing", 1, when}}),
            2);  // c1, and c3 whose record could not be patched
  EXPECT_TRUE(logs.contains("Counter data sync failed for node c3 (columns updated OK)")) << logs.text();
  auto c1 = store->load_node("c1");
  EXPECT_EQ(c1->temporal.access_count, 9);
  EXPECT_EQ(base::format_iso(c1->temporal.last_accessed), when);
  EXPECT_EQ(scalar_int(*store, "SELECT access_count FROM nodes WHERE id = 'c2'"), 4);
  EXPECT_EQ(store->load_node("c2")->temporal.access_count, c2->temporal.access_count);  // the sidecar copy stays
  EXPECT_EQ(scalar_int(*store, "SELECT access_count FROM nodes WHERE id = 'c3'"), 2);
  EXPECT_EQ(store->count_nodes(), 3);  // nothing purged
}

TEST_F(EncryptedUpdatesTest, ContentSearchOpensEveryRecord) {
  auto store = open_encrypted();
  // The literal is split after \x9f because a hex escape takes in every hex digit that follows,
  // and the "e" would become part of it.
  ASSERT_TRUE(store->save_node(node("u1", "Stra\xc3\x9f" "e and \xc3\x89t\xc3\xa9")));
  ASSERT_TRUE(store->save_node(node("u2", "nothing here")));
  // The query differs from the stored word in the case of each letter, accented ones included, so
  // a match needs case folding beyond ASCII.
  const auto hits = store->search_nodes_by_content("\xc3\xa9T\xc3\x89");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]->id, "u1");
  EXPECT_EQ(store->search_nodes_by_content("", 1).size(), 1u);
  // Both nodes contain the empty string, yet a limit of 0 still gives one hit, the same as a limit
  // of 1. Callers can't use 0 to mean none or unlimited.
  EXPECT_EQ(store->search_nodes_by_content("", 0).size(), 1u);
}

TEST_F(EncryptedUpdatesTest, TheIndexWalkHarvestsAndNeverDeletes) {
  auto store = open_encrypted();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store->save_node(node(num_id("w", i), "indexed content long enough")));
  store->execute_raw("UPDATE nodes SET data = '' WHERE id = 'w1'");
  store->execute_raw("UPDATE nodes SET data = 'QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=' WHERE id = 'w3'");
  LogCapture logs;
  auto walk = store->iter_node_index_fields(2);
  std::vector<std::string> ids;
  std::size_t readable = 0;
  while (auto row = walk.next()) {
    ids.push_back(row->node_id);
    // A row whose record can't be opened is still yielded with its id, only without domains, so
    // the walk covers w1 and w3 too and five rows minus two damaged ones leaves three readable.
    if (row->domains) {
      ++readable;
      EXPECT_TRUE(row->fingerprint.has_value());
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"w0", "w1", "w2", "w3", "w4"}));
  EXPECT_EQ(readable, 3u);
  // The damage is reported once with a total, not once per row.
  EXPECT_EQ(logs.count(spdlog::level::warn,
                       "[IBA-24] 2 node rows were unreadable during blob-index harvest; their domain/project entries "
                       "stay absent (rows left intact -- an index build does not purge)"),
            1u)
      << logs.text();
  EXPECT_EQ(store->count_nodes(), 5);
}

TEST_F(EncryptedUpdatesTest, EdgesArePagedInIdOrder) {
  auto store = open_encrypted();
  ASSERT_TRUE(store->save_node(node("a", "one end")));
  ASSERT_TRUE(store->save_node(node("b", "other end")));
  std::vector<std::shared_ptr<core::MemoryEdge>> edges;
  for (int i = 0; i < 5001; ++i) edges.push_back(edge(num_id("e", 10000 + i), "a", "b"));
  ASSERT_EQ(store->save_edges_bulk(edges), 5001);
  const auto all = store->load_all_edges();
  ASSERT_EQ(all.size(), 5001u);
  // Strict order rules out duplicates as well as misplaced rows. With the size check it proves
  // 5001 distinct edges, none repeated or dropped where one page meets the next.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1]->id, all[i]->id);
  EXPECT_EQ(store->load_edges_for_node("b").size(), 5001u);
}

TEST_F(EncryptedUpdatesTest, ARecordThatOpensButDoesNotParseIsSkipped) {
  auto store = open_encrypted();
  auto& enc = store->encryption_manager();
  ASSERT_TRUE(store->save_node(node("ok", "fine")));
  ASSERT_TRUE(store->save_node(node("bad", "will be replaced")));
  ASSERT_TRUE(store->save_edge(edge("good-edge", "ok", "bad")));
  ASSERT_TRUE(store->save_edge(edge("bad-edge", "bad", "ok")));
  // The replacement is sealed with the real key for the right type and id, so decryption succeeds
  // and the failure comes from the content: an array where a node object is needed, and below it
  // an edge with nothing but an id.
  store->execute_raw("UPDATE nodes SET data = ? WHERE id = 'bad'", {enc.encrypt_record("[1, 2]", "nodes", "bad")});
  store->execute_raw("UPDATE edges SET data = ? WHERE id = 'bad-edge'",
                     {enc.encrypt_record("{\"id\": \"bad-edge\"}", "edges", "bad-edge")});
  LogCapture logs;
  EXPECT_EQ(store->load_all_nodes().size(), 1u);
  EXPECT_EQ(store->load_nodes_batch({"ok", "bad"}).size(), 1u);
  EXPECT_EQ(store->load_all_edges().size(), 1u);
  // Both edges touch "ok", so the single result shows that this read skips the bad one as well.
  EXPECT_EQ(store->load_edges_for_node("ok").size(), 1u);
  EXPECT_TRUE(logs.contains("Skipping unreadable node bad:")) << logs.text();
  EXPECT_TRUE(logs.contains("Skipping unreadable edge bad-edge:")) << logs.text();
  // Skipping leaves the rows in place; the counts still include the unreadable node and edge.
  EXPECT_EQ(store->count_nodes(), 2);
  EXPECT_EQ(store->count_edges(), 2);
  EXPECT_THROW(store->load_node("bad"), std::exception);  // a single read reports it
}

}  // namespace
}  // namespace orvel::testing
