// The contract's defaults, its metadata record, cursors, scoped use and the
// default readers, over backends that implement only the abstract operations.
#include "orvel/storage/backend.hpp"

#include <type_traits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/core/node_spec.hpp"
#include "orvel/storage/memory_backend.hpp"
#include "storage/fake_backend.hpp"
#include "storage/node_factory.hpp"
#include "support/fake_clock.hpp"
#include "support/num_id.hpp"

namespace orvel::storage {
namespace {

using base::Json;
using testing::FakeBackend;
using testing::make_edge;
using testing::make_node;

static_assert(std::is_abstract_v<StorageBackend>,
              "a backend that leaves an operation unimplemented cannot be constructed");
// Both checks run at compile time, so dropping either base stops the build instead of failing a
// test later.
static_assert(std::is_base_of_v<base::Error, PermanentPersistError>);
static_assert(std::is_base_of_v<std::runtime_error, PermanentPersistError>);

// The writing calls below get non-empty input, so a false, 0 or empty answer means the input was
// not kept, not that there was nothing to keep. None of the calls may throw.
TEST(StorageContractDefaults, KeepNothingAndNeverFail) {
  MemoryBackend b;
  // False tells the caller the entry was not staged. Enqueuing comes first, so that the empty
  // drain and the zero count after it say something about this entry.
  EXPECT_FALSE(b.staging_enqueue("t1", 1, 1, "{}", "2026-01-01T00:00:00+00:00"));
  EXPECT_TRUE(b.staging_drain().empty());
  EXPECT_EQ(b.staging_count(), 0);
  EXPECT_EQ(b.staging_clear(), 0);
  EXPECT_EQ(b.batch_update_counters({{"n", 3, "2026-01-01T00:00:00+00:00"}}), 0);
  EXPECT_EQ(b.update_embeddings_bulk({{"n", std::vector<float>{1.0f, 2.0f}}}), 0);
  EXPECT_TRUE(b.get_recent_node_ids().empty());
  // Doing nothing still counts as success here, whereas the writes around it answer false or 0.
  EXPECT_TRUE(b.vacuum());
  EXPECT_EQ(b.tombstone_coverage_start(), std::nullopt);
  EXPECT_EQ(b.record_tombstones({{"n", "2026-01-01T00:00:00+00:00"}}), 0);
  EXPECT_EQ(b.restore_tombstones({{"n", "x"}}, std::nullopt), 0);
  // A coverage start given without a single tombstone also counts as nothing restored.
  EXPECT_EQ(b.restore_tombstones({}, std::string("2026-01-01T00:00:00+00:00")), 0);
  EXPECT_EQ(b.drop_tombstones({"n"}), 0);
  EXPECT_TRUE(b.load_tombstones().empty());
  // The default cursor exists but has ended by its first step, so callers can loop over it without
  // a special case.
  EXPECT_FALSE(b.iter_node_index_fields().next().has_value());
  // These three numbers are what a backend gets when it sets no warmup limits of its own, so
  // changing a default changes the warmup of such backends.
  EXPECT_EQ(b.warmup_window_hours(), 24);
  EXPECT_EQ(b.warmup_max_recent(), 500);
  EXPECT_EQ(b.warmup_max_goal_tree(), 200);
}

// The edges a to c and c to a cover both directions at node a, and the loop on c touches only c.
// Deleting a must therefore take e1 and e2 and leave e3: 3 edges become 1.
TEST(StorageContractNodes, DeleteRemovesIncidentEdgesAndSaveReplaces) {
  MemoryBackend b;
  auto a = make_node("alpha node content", {}, "a");
  auto c = make_node("gamma node content", {}, "c");
  ASSERT_TRUE(b.save_node(a));
  ASSERT_TRUE(b.save_node(c));
  ASSERT_TRUE(b.save_edge(make_edge("a", "c", "e1")));
  ASSERT_TRUE(b.save_edge(make_edge("c", "a", "e2")));
  ASSERT_TRUE(b.save_edge(make_edge("c", "c", "e3")));
  EXPECT_EQ(b.count_edges(), 3);

  // Saving an id already stored replaces it: the count does not grow.
  ASSERT_TRUE(b.save_node(make_node("alpha replaced content", {}, "a")));
  EXPECT_EQ(b.count_nodes(), 2);
  EXPECT_EQ(b.load_node("a")->content, "alpha replaced content");

  // One call removes the node and its incident edges; the caller does not delete the edges first.
  EXPECT_TRUE(b.delete_node("a"));
  EXPECT_TRUE(b.load_edges_for_node("a").empty());
  EXPECT_EQ(b.count_edges(), 1);
  // Deleting again answers false, and reading a missing node or edge gives a null pointer, so
  // absence is an ordinary answer and not an error.
  EXPECT_FALSE(b.delete_node("a"));
  EXPECT_EQ(b.load_node("a"), nullptr);
  EXPECT_FALSE(b.delete_edge("e1"));
  EXPECT_EQ(b.load_edge("e1"), nullptr);
}

TEST(StorageMetadataRecord, DefaultsAndTimeForms) {
  StorageMetadata m("json");
  const Json d = m.to_dict();
  // The dumped text is compared, not the values alone, so key order, spacing and the nulls for
  // unset fields are part of what must stay the same.
  EXPECT_EQ(base::dumps(d),
            R"({"backend_type": "json", "path": null, "node_count": 0, "edge_count": 0, )"
            R"("created_at": null, "last_modified": null, "version": "1.0.0", "extra": {}})");

  m.created_at = StoreTime(base::from_civil(2026, 3, 4, 5, 6, 7));
  // The last argument is in microseconds: 89 is written as .000089, padded to six digits, while
  // the time above with none is written without a fraction.
  m.last_modified = StoreTime(base::from_civil(2026, 3, 4, 5, 6, 7, 89));
  EXPECT_EQ(m.to_dict()["created_at"], "2026-03-04T05:06:07+00:00");
  EXPECT_EQ(m.to_dict()["last_modified"], "2026-03-04T05:06:07.000089+00:00");
  m.created_at = StoreTime::parse("2026-03-04 05:06:07");
  EXPECT_EQ(m.to_dict()["created_at"], "2026-03-04T05:06:07");  // no offset read, none written
  // A time with an offset is moved to UTC as it is read: 07:06:07 at +02:00 becomes
  // 05:06:07+00:00.
  EXPECT_EQ(StoreTime::parse("2026-03-04T07:06:07+02:00").iso(), "2026-03-04T05:06:07+00:00");
  // Text that is no time raises an error instead of leaving the field unset.
  EXPECT_THROW(StoreTime::parse("yesterday"), base::ValueError);

  // Each record owns its extra mapping.
  StorageMetadata one("sqlite"), two("sqlite");
  (*one.extra)["journal_mode"] = "WAL";
  EXPECT_TRUE(two.extra->empty());
  // The mapping is reached through a dereference, so a copy that shared it would compile just as
  // well. Adding a key to the copy must leave the first record with its single journal_mode entry.
  StorageMetadata copy = one;
  (*copy.extra)["encrypted"] = true;
  EXPECT_EQ(one.extra->size(), 1u);
}

TEST(StorageCursor, ReadsNothingBeforeTheFirstStepAndSurfacesErrorsThere) {
  int opened = 0;
  // The producer counts its runs through the captured reference, which shows when the cursor calls
  // it: not at creation, once at the first step, and not again for the second item.
  Cursor<int> c = Cursor<int>::over([&] {
    ++opened;
    return std::vector<int>{1, 2};
  });
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(c.next(), 1);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(c.next(), 2);
  // The end is stable: asking again after the last item gives nullopt again and does not start the
  // sequence over.
  EXPECT_EQ(c.next(), std::nullopt);
  EXPECT_EQ(c.next(), std::nullopt);

  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // returning void.
  Cursor<int> failing = Cursor<int>::over([]() -> std::vector<int> {
    throw std::runtime_error("store gone");
  });
  EXPECT_THROW(failing.next(), std::runtime_error);
  EXPECT_EQ(failing.next(), std::nullopt);  // a cursor that raised is finished

  // Default readers: creating the cursor reads nothing from the store.
  FakeBackend b;
  auto stubs = b.iter_node_stubs(5);
  // This cursor is created before the failure is set up further down, so its later error can only
  // come from a read made at its own first step.
  auto embeddings = b.load_node_embeddings();
  EXPECT_EQ(b.calls["load_all_nodes"], 0);
  EXPECT_EQ(stubs.next(), std::nullopt);
  // Exactly one read has happened: the first step of the stub cursor caused it, and the untouched
  // embeddings cursor added none.
  EXPECT_EQ(b.calls["load_all_nodes"], 1);
  b.fail_with["load_all_nodes"] = "read failed";
  EXPECT_THROW(embeddings.next(), std::runtime_error);
}

// Three paths are walked in turn: the body returns, the body throws, and both the body and close
// throw. The count of close calls carries over from one to the next.
TEST(StorageScopedUse, ClosesOnEveryPathAndKeepsTheRightError) {
  FakeBackend b;
  // The body's result comes back through use_backend; 0 is the node count of the empty backend.
  EXPECT_EQ(use_backend(b, [](StorageBackend& s) { return s.count_nodes(); }), 0);
  EXPECT_EQ(b.close_calls, 1);

  // When close succeeds, the body's own error reaches the caller with its type unchanged, and the
  // backend has still been closed.
  EXPECT_THROW(use_backend(b, [](StorageBackend&) { throw base::KeyError("body failed"); }),
               base::KeyError);
  EXPECT_EQ(b.close_calls, 2);

  b.fail_with["close"] = "close failed";
  try {
    use_backend(b, [](StorageBackend&) { throw base::KeyError("body failed"); });
    // FAIL records the failure and returns from the test, so it does not land in the handler
    // below.
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "close failed");  // close's error in place of the body's
  }
}

// 1201 ids make chunks of 500, 500 and 201, so the case covers full chunks as well as a short last
// one.
TEST(StorageIdChunks, CutsInOrderWithoutLosingIds) {
  std::vector<std::string> ids;
  // Each id carries its index, so the first id of a chunk shows its offset: chunk 1 must begin
  // with id500, with nothing lost or repeated at the cut.
  for (int i = 0; i < 1201; ++i) ids.push_back("id" + std::to_string(i));
  const auto chunks = chunk_ids(ids);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 500u);
  EXPECT_EQ(chunks[2].size(), 201u);
  EXPECT_EQ(chunks[1].front(), "id500");
  // No ids means no chunks, not one empty chunk, so a loop over the chunks does no work.
  EXPECT_TRUE(chunk_ids({}).empty());
}

class DefaultReadersTest : public ::testing::Test {
 protected:
  // The clock stands before the backend because members are initialised in declaration order and
  // the backend takes the clock in its constructor. Each test gets a fresh pair.
  testing::FakeClock clock{base::from_civil(2026, 5, 1, 12)};
  FakeBackend b{clock};
};

// The first node sets the flags and times that the row must carry; the second differs in having a
// spec, so has_spec is seen both as 0 and as 1.
TEST_F(DefaultReadersTest, StubRowsCarryTheIndexedColumns) {
  auto n = make_node("stub source content", {"work"}, "n1", clock);
  n->is_gateway = true;
  n->significant = false;
  n->cluster_id = "c9";
  n->temporal.last_accessed = base::from_civil(2026, 5, 1, 11, 0, 0, 250000);
  auto with_spec = make_node("spec carrying node", {}, "n2", clock);
  with_spec->spec = core::NodeSpec{"goal", {}};
  b.save_node(n);
  b.save_node(with_spec);

  const auto rows = b.load_node_stubs();
  ASSERT_EQ(rows.size(), 2u);
  const Json& r = rows[0];
  std::vector<std::string> keys;
  // The keys are gathered as a list, so the comparison fixes their order as well as their names.
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "content", "memory_kind", "epistemic_classification", "state",
                      "created_at", "accessibility", "salience_score", "cluster_id", "is_gateway",
                      "last_accessed", "access_count", "superseded_by", "supersedes",
                      "significant", "decay_resistance", "has_spec", "sensitivity"}));
  EXPECT_EQ(r["id"], "n1");
  EXPECT_EQ(r["content"], "stub source content");
  EXPECT_EQ(r["state"], "active");
  EXPECT_EQ(r["memory_kind"], "semantic");
  EXPECT_EQ(r["created_at"], "2026-05-01T12:00:00+00:00");
  EXPECT_EQ(r["last_accessed"], "2026-05-01T11:00:00.250000+00:00");
  // Flags come out as 0 or 1, as an integer column would hold them. The type check is needed to
  // rule out a JSON true.
  EXPECT_TRUE(r["is_gateway"].is_number_integer());
  EXPECT_EQ(r["is_gateway"], 1);
  EXPECT_EQ(r["significant"], 0);
  EXPECT_EQ(r["has_spec"], 0);
  EXPECT_EQ(r["cluster_id"], "c9");
  // An unset link is present as null; the key is not left out of the row.
  EXPECT_TRUE(r["superseded_by"].is_null());
  // Rows follow the order of saving, so the node with the spec is the second row.
  EXPECT_EQ(rows[1]["has_spec"], 1);

  // A stub node built from the row is not materialised and has no
  // consolidation time.
  auto stub = core::MemoryNode::from_stub(r, clock);
  EXPECT_FALSE(stub->_materialized);
  EXPECT_FALSE(stub->temporal.consolidated_at.has_value());

  // The cursor hands out the same rows whatever the batch size.
  for (int i = 0; i < 10; ++i) b.save_node(make_node(orvel::testing::num_id("filler node ", i), {}, orvel::testing::num_id("f", i), clock));
  // Two nodes and ten fillers make 12 rows, which a batch size of 5 does not divide evenly, so a
  // short last batch must not be lost. The first and last ids check that the order holds too.
  auto cursor = b.iter_node_stubs(5);
  std::vector<std::string> ids;
  while (auto row = cursor.next()) ids.push_back((*row)["id"].get<std::string>());
  ASSERT_EQ(ids.size(), 12u);
  EXPECT_EQ(ids[0], "n1");
  EXPECT_EQ(ids[11], "f9");
}

TEST_F(DefaultReadersTest, BatchLoadKeepsFirstAppearanceAndSkipsMissing) {
  b.save_node(make_node("stored node content", {}, "s1", clock));
  // An id asked for twice comes back once, and an unknown id is left out without an error. The
  // result can thus be shorter than the request, so callers must match by the id in each pair and
  // not by position.
  const auto batch = b.load_nodes_batch({"s1", "missing", "s1"});
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].first, "s1");
  EXPECT_TRUE(b.load_nodes_batch({}).empty());
}

TEST_F(DefaultReadersTest, EmbeddingsSkipNodesWithout) {
  auto a = make_node("embedded node one", {}, "a", clock);
  a->content_embedding = std::vector<float>{0.5f, -1.0f};
  b.save_node(a);
  b.save_node(make_node("plain node two", {}, "b", clock));
  // Node b has no vector and gives no pair at all, not a pair with an empty vector. Both numbers
  // of node a are exact in binary, so comparing floats for equality holds.
  const auto pairs = b.load_node_embeddings().collect();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, "a");
  EXPECT_EQ(pairs[0].second, (std::vector<float>{0.5f, -1.0f}));
}

TEST_F(DefaultReadersTest, ContentAndDomainScans) {
  // Searching an empty backend is an ordinary case that gives an empty list.
  EXPECT_TRUE(b.search_nodes_by_content("x").empty());
  b.save_node(make_node("Tea with MILK", {"Kitchen"}, "1", clock));
  b.save_node(make_node("milk run", {"errands"}, "2", clock));
  b.save_node(make_node("nothing here", {"kitchen"}, "3", clock));
  b.save_node(make_node("Milky way", {}, "4", clock));

  // Case does not count in content, so MILK, milk and Milky match in nodes 1, 2 and 4. The limit
  // of 2 keeps the first two in the order of saving.
  auto hits = b.search_nodes_by_content("milk", 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]->id, "1");
  EXPECT_EQ(hits[1]->id, "2");
  // Empty text is contained in every content, so it matches all four nodes.
  EXPECT_EQ(b.search_nodes_by_content("").size(), 4u);
  EXPECT_EQ(b.search_nodes_by_content("MILK").size(), 3u);

  // Domains are compared exactly, unlike content: node 1 is filed under Kitchen with a capital and
  // is left out.
  auto in_kitchen = b.search_nodes_by_domain("kitchen");
  ASSERT_EQ(in_kitchen.size(), 1u);  // case counts
  EXPECT_EQ(in_kitchen[0]->id, "3");
}

}  // namespace
}  // namespace orvel::storage
