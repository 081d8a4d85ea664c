// The node row and the single-node operations and queries.
#include <set>
#include <thread>

#include <sqlite3.h>

#include "orvel/base/json.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/storage/memory_backend.hpp"
#include "sqlite_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::testing {
namespace {

using storage::sqlite::Blob;
using storage::sqlite::Value;

// Gives each test a newly opened store and a way to read a node's row as SQLite holds it. Checks
// on columns go through row_of rather than load_node, since a load merges the columns with the
// JSON record and would hide which of the two a value came from.
class SQLiteNodeTest : public SQLiteTest {
 public:
  void SetUp() override { store = open_store(); }
  // Tests index the result by position in this select list: 1 is content, 6 the data JSON, 17
  // has_spec, 19 the embedding. A column added anywhere but at the end shifts those numbers. An
  // unknown id gives an empty vector, so check the size before indexing where the row may be
  // absent.
  std::vector<Value> row_of(const std::string& id) {
    auto rows = store->execute_raw(
        "SELECT id, content, memory_kind, epistemic_classification, state, created_at, data, "
        "accessibility, salience_score, cluster_id, is_gateway, last_accessed, access_count, "
        "superseded_by, supersedes, significant, decay_resistance, has_spec, sensitivity, "
        "embedding, consolidated_at FROM nodes WHERE id = ?",
        {id});
    return rows.empty() ? std::vector<Value>{} : rows[0];
  }
  std::shared_ptr<storage::SQLiteBackend> store;
};

TEST_F(SQLiteNodeTest, NodeRowGolden) {
  auto n = node("node-0001", "caf\xc3\xa9 au lait");
  n->memory_kind = core::MemoryKind::EPISODIC;
  n->epistemic.classification = core::EpistemicClassification::FACT;
  n->cluster_id = "c1";
  n->is_gateway = true;
  n->temporal.access_count = 3;
  // The last argument is microseconds: 250000 shows up as ".250000" in the column, while
  // created_at, on a whole second, is written with no fraction at all.
  n->temporal.last_accessed = base::from_civil(2025, 1, 2, 3, 4, 5, 250000);
  n->superseded_by = "node-0002";
  n->decay_resistance = 2.0;
  n->accessibility = 0.75;
  n->content_embedding = std::vector<float>{1.0f, -2.5f};
  ASSERT_TRUE(store->save_node(n));

  auto row = row_of("node-0001");
  ASSERT_EQ(row.size(), 21u);
  EXPECT_EQ(std::get<std::string>(row[0]), "node-0001");
  EXPECT_EQ(std::get<std::string>(row[1]), "caf\xc3\xa9 au lait");  // content kept as it is
  EXPECT_EQ(std::get<std::string>(row[2]), "episodic");
  EXPECT_EQ(std::get<std::string>(row[3]), "fact");
  EXPECT_EQ(std::get<std::string>(row[4]), "active");
  EXPECT_EQ(std::get<std::string>(row[5]), "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(std::get<double>(row[7]), 0.75);
  EXPECT_EQ(std::get<double>(row[8]), n->salience.score);
  EXPECT_EQ(std::get<std::string>(row[9]), "c1");
  EXPECT_EQ(std::get<std::int64_t>(row[10]), 1);
  EXPECT_EQ(std::get<std::string>(row[11]), "2025-01-02T03:04:05.250000+00:00");
  EXPECT_EQ(std::get<std::int64_t>(row[12]), 3);
  EXPECT_EQ(std::get<std::string>(row[13]), "node-0002");
  // An unset reference is stored as NULL, whereas the unset flags in columns 15 and 17 are stored
  // as 0.
  EXPECT_TRUE(storage::sqlite::is_null(row[14]));
  EXPECT_EQ(std::get<std::int64_t>(row[15]), 0);
  EXPECT_EQ(std::get<double>(row[16]), 2.0);
  EXPECT_EQ(std::get<std::int64_t>(row[17]), 0);
  EXPECT_TRUE(storage::sqlite::is_null(row[18]));
  // The vector is packed as 32-bit little-endian floats with no header: 1.0f is 0x3F800000, so its
  // bytes run 00 00 80 3F, and -2.5f is 0xC0200000, giving 00 00 20 C0. Two floats make eight
  // bytes.
  EXPECT_EQ(std::get<Blob>(row[19]), (Blob{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}));
  EXPECT_TRUE(storage::sqlite::is_null(row[20]));

  // The data JSON: the record without content and embedding, in the record's
  // own key order, Python's separators, non-ASCII escaped, record-form times.
  base::Json expected = n->to_dict();
  expected.erase("content_embedding");
  expected.erase("content");
  const std::string data = std::get<std::string>(row[6]);
  // Compared as text, not as parsed JSON, so a change in key order or separators fails here too.
  EXPECT_EQ(data, base::dumps(expected));
  EXPECT_EQ(data.find("\"content\""), std::string::npos);
  EXPECT_EQ(data.find("content_embedding"), std::string::npos);
  EXPECT_NE(data.find("\"created_at\": \"2025-01-02 03:04:05+00:00\""), std::string::npos);
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // test: the id has to be the first key.
  EXPECT_EQ(data.rfind("{\"id\": \"node-0001\", ", 0), 0u);

  // Content and vector are absent from the JSON, so equality with the saved node holds only if the
  // load takes both from their columns.
  auto back = store->load_node("node-0001");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *n);
}

// A text in the record takes there what it takes as UTF-8, in every script,
// not its escapes' six or twelve bytes a character.
TEST_F(SQLiteNodeTest, NonAsciiInsideTheRecordIsKeptAsUtf8) {
  auto n = node("n1", "text");
  // The cluster id is used because it stays inside the JSON record, unlike content, which has a
  // column of its own. Its non-ASCII characters take two, two, three and four bytes; the last
  // would need a surrogate pair, twelve bytes, if escaped.
  n->cluster_id = "caf\xc3\xa9 \xd0\xb6 \xe6\x98\xa5 \xf0\x9f\x94\x91";
  ASSERT_TRUE(store->save_node(n));
  const std::string data = std::get<std::string>(row_of("n1")[6]);
  EXPECT_NE(data.find("\"cluster_id\": \"caf\xc3\xa9 \xd0\xb6 \xe6\x98\xa5 \xf0\x9f\x94\x91\""), std::string::npos) << data;
  EXPECT_EQ(data.find("\\u"), std::string::npos) << data;
  EXPECT_EQ(store->load_node("n1")->cluster_id, n->cluster_id);
}

// Both sources are made to disagree on content, and the vector is left in the record alone.
// json('[0.5]') matters in the update: without it json_set would store the list as a quoted string
// instead of an array.
TEST_F(SQLiteNodeTest, ColumnsWinOverTheRecordOnRead) {
  ASSERT_TRUE(store->save_node(node("n1", "column text")));
  // A record that still carries content and a vector, as older rows may.
  store->execute_raw(
      "UPDATE nodes SET data = json_set(data, '$.content', 'record text', "
      "'$.content_embedding', json('[0.5]')), embedding = NULL WHERE id = 'n1'");
  auto n = store->load_node("n1");
  EXPECT_EQ(n->content, "column text");
  // With a NULL embedding column, the load falls back to the vector in the record.
  ASSERT_TRUE(n->content_embedding);
  EXPECT_EQ(*n->content_embedding, std::vector<float>{0.5f});
  // Once the column holds a vector it takes precedence: 2.0 is read back, not the record's 0.5.
  store->update_embeddings_bulk({{"n1", std::vector<float>{2.0f}}});
  EXPECT_EQ(*store->load_node("n1")->content_embedding, std::vector<float>{2.0f});
}

// A second save under the same id must update the row in place. If it deleted and reinserted the
// row, the edge that refers to it could be lost through the foreign key, which the edge count at
// the end would show.
TEST_F(SQLiteNodeTest, SaveReplacesEveryColumnAndKeepsEdges) {
  ASSERT_TRUE(store->save_node(node("a", "first content")));
  ASSERT_TRUE(store->save_node(node("b", "second content")));
  ASSERT_TRUE(store->save_edge(edge("e1", "a", "b")));
  auto changed = node("a", "changed content");
  changed->state = core::NodeState::HISTORICAL;
  changed->cluster_id = "k";
  ASSERT_TRUE(store->save_node(changed));
  auto row = row_of("a");
  EXPECT_EQ(std::get<std::string>(row[1]), "changed content");
  EXPECT_EQ(std::get<std::string>(row[4]), "historical");
  EXPECT_EQ(std::get<std::string>(row[9]), "k");
  EXPECT_EQ(store->count_nodes(), 2);
  EXPECT_EQ(store->count_edges(), 1);
}

// Two saves that leave no trace but answer differently: a stub is reported as true though nothing
// is written, a row that cannot be built as false. In both cases last_modified stays unset,
// because the stamp belongs to a real write.
TEST_F(SQLiteNodeTest, StubSaveWritesNothingAndUnbuildableRowIsFalse) {
  auto stub = core::MemoryNode::from_stub(base::Json{{"id", "s1"}, {"content", "x"}});
  EXPECT_TRUE(store->save_node(stub));
  EXPECT_FALSE(store->node_exists("s1"));
  EXPECT_EQ(store->get_meta_value("last_modified"), std::nullopt);

  auto cipher = std::make_shared<FakeCipher>();
  cipher->fail_encrypt = true;
  // A second database file, so the counts and the missing stamp below concern this backend alone.
  auto sealing = storage::SQLiteBackend::open<CipherBackend>(dir_ / "other.db", options(), cipher);
  auto n = node("n1", "has a vector");
  n->content_embedding = std::vector<float>{1.0f};
  EXPECT_FALSE(sealing->save_node(n));
  EXPECT_EQ(sealing->count_nodes(), 0);
  EXPECT_EQ(sealing->get_meta_value("last_modified"), std::nullopt);
}

// The sentinel is "[ENCRYPTED:" plus the node's own id plus "]". Saving it would replace the real
// text with a placeholder, so the text is stored first and must still be there after both refused
// saves.
TEST_F(SQLiteNodeTest, ContentStillSealedInMemoryIsNeverWritten) {
  ASSERT_TRUE(store->save_node(node("s", "the real text")));
  auto unopened = node("s", "[ENCRYPTED:s]");
  EXPECT_FALSE(store->save_node(unopened));
  // Of the two nodes only t is written, hence 1: the bulk save leaves out the refused node and
  // carries on with the rest. For t the sentinel names s, so it does not match its own id.
  EXPECT_EQ(store->save_nodes_bulk({unopened, node("t", "[ENCRYPTED:s]")}), 1);
  EXPECT_EQ(store->load_node("s")->content, "the real text");
  EXPECT_EQ(store->load_node("t")->content, "[ENCRYPTED:s]") << "another node's sentinel is just text";
  // The in-memory backend keeps the same rule, and a refused node leaves no entry behind.
  storage::MemoryBackend memory;
  EXPECT_FALSE(memory.save_node(unopened));
  EXPECT_EQ(memory.save_nodes_bulk({unopened}), 0);
  EXPECT_EQ(memory.load_node("s"), nullptr);
}

TEST_F(SQLiteNodeTest, DeleteNodeRemovesItsEdgesAndTellsFailureFromUnknown) {
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(store->save_node(node(id, std::string("content ") + id)));
  // Node a is the source of one edge and the target of another, so deletion has to cover both
  // directions; bc does not touch a and is the one edge left.
  ASSERT_TRUE(store->save_edge(edge("ab", "a", "b")));
  ASSERT_TRUE(store->save_edge(edge("ca", "c", "a")));
  ASSERT_TRUE(store->save_edge(edge("bc", "b", "c")));
  const auto stamp = store->get_meta_value("last_modified");
  // The test clock moves only when told to. Without this step the delete would write the same
  // stamp as the saves, and the check that it changed would fail.
  clock_.advance(10);
  EXPECT_TRUE(store->delete_node("a"));
  EXPECT_EQ(store->count_edges(), 1);
  EXPECT_TRUE(store->load_edges_for_node("a").empty());
  const auto after = store->get_meta_value("last_modified");
  EXPECT_NE(after, stamp);
  // Time moves again so that an unchanged stamp proves the delete of an unknown id wrote none,
  // rather than wrote an equal one.
  clock_.advance(10);
  EXPECT_FALSE(store->delete_node("a"));
  EXPECT_EQ(store->get_meta_value("last_modified"), after);

  // A delete that cannot run is an error, not "no such node".
  auto other = raw_connection();
  // BEGIN IMMEDIATE takes the write lock at once on a second connection, so the store's delete
  // finds the database busy. The 20 ms timeout set next keeps that wait short.
  other->exec("BEGIN IMMEDIATE");
  store->execute_raw("PRAGMA busy_timeout = 20");
  LogCapture logs;
  EXPECT_THROW(store->delete_node("b"), storage::sqlite::SqliteError);
  EXPECT_TRUE(logs.contains("delete_node failed for b"));
  // Releases the lock; b and its edge bc must have survived the failed delete.
  other->rollback();
  EXPECT_TRUE(store->node_exists("b"));
  EXPECT_EQ(store->count_edges(), 1);
}

TEST_F(SQLiteNodeTest, LoadNodesBatch) {
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(store->save_node(node(id, std::string("content ") + id)));
  // These two rows go in by raw SQL because the data column must hold text that is not a JSON
  // record.
  store->execute_raw("INSERT INTO nodes (id, content, data) VALUES ('empty', 'x', '')");
  store->execute_raw("INSERT INTO nodes (id, content, data) VALUES ('broken', 'x', 'not json')");
  EXPECT_TRUE(store->load_nodes_batch({}).empty());
  EXPECT_TRUE(store->load_nodes_batch({"", ""}).empty());

  LogCapture logs;
  // Results follow the order of the request, not of the table. The repeated "a" counts once, at
  // its first place, and the unknown id is dropped, as are the two unreadable rows, so six ids
  // give c and a.
  auto batch = store->load_nodes_batch({"c", "nope", "a", "empty", "broken", "a"});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].first, "c");
  EXPECT_EQ(batch[1].first, "a");
  EXPECT_EQ(batch[1].second->content, "content a");
  EXPECT_EQ(logs.count(spdlog::level::warn, "Skipping node empty: empty JSON data"), 1u);
  EXPECT_EQ(logs.count(spdlog::level::debug, "Skipping unreadable node broken"), 1u);
}

TEST_F(SQLiteNodeTest, LoadNodesBatchChunksBelowTheVariableLimit) {
  std::vector<core::MemoryNodePtr> nodes;
  std::vector<std::string> ids;
  for (int i = 0; i < 1500; ++i) {
    nodes.push_back(node(numbered("n", i), numbered("content number ", i)));
    ids.push_back(nodes.back()->id);
  }
  // Saving comes before the limit is lowered, so only the load is tested against it. With 999
  // variables allowed, 1500 ids need at least two statements, and the count shows that no chunk
  // was lost.
  ASSERT_EQ(store->save_nodes_bulk(nodes), 1500);
  store->execute_raw("PRAGMA busy_timeout = 1000");
  // Lower the connection's limit so one unchunked statement would fail.
  sqlite3_limit(store->conn().handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 999);
  auto batch = store->load_nodes_batch(ids);
  EXPECT_EQ(batch.size(), 1500u);
}

TEST_F(SQLiteNodeTest, RawDictAndQueries) {
  auto a = node("a", "Alpha BETA gamma");
  ASSERT_TRUE(store->save_node(a));
  // Each save gets its own second; with equal creation times the newest-first order c, b, a would
  // not be determined.
  clock_.advance(1);
  ASSERT_TRUE(store->save_node(node("b", "alpha 100% sure")));
  clock_.advance(1);
  ASSERT_TRUE(store->save_node(node("c", "unrelated")));

  auto raw = store->load_node_raw_dict("a");
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["id"], "a");
  EXPECT_FALSE(raw->contains("content"));
  EXPECT_EQ(store->load_node_raw_dict("zzz"), std::nullopt);
  store->execute_raw("UPDATE nodes SET data = 'not json' WHERE id = 'c'");
  // An unreadable record gives the same answer as an unknown id: no value, and no exception.
  EXPECT_EQ(store->load_node_raw_dict("c"), std::nullopt);
  // Puts valid JSON back into c, borrowed from b, so that the later count of all three nodes can
  // hold.
  store->execute_raw("UPDATE nodes SET data = ? WHERE id = 'c'",
                     {std::get<std::string>(row_of("b")[6])});

  EXPECT_EQ(store->get_recent_node_ids(), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(store->get_recent_node_ids(2), (std::vector<std::string>{"c", "b"}));
  // Zero means no rows, while a negative limit means no limit, as in SQLite's LIMIT clause.
  EXPECT_TRUE(store->get_recent_node_ids(0).empty());
  EXPECT_EQ(store->get_recent_node_ids(-1).size(), 3u);

  // Collects the ids in a set, so the search checks don't depend on result order.
  auto ids_of = [](const std::vector<storage::NodePtr>& v) {
    std::set<std::string> out;
    for (auto& n : v) out.insert(n->id);
    return out;
  };
  EXPECT_EQ(ids_of(store->search_nodes_by_content("beta")), (std::set<std::string>{"a"}));
  EXPECT_EQ(ids_of(store->search_nodes_by_content("alpha")), (std::set<std::string>{"a", "b"}));
  // The % and _ in a query act as LIKE wildcards, and case is ignored. "a%a" needs two a's with
  // anything between, so "unrelated", with one, is out. "0_%" needs a 0 and at least one more
  // character, which "100% sure" has.
  EXPECT_EQ(ids_of(store->search_nodes_by_content("a%a")), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(ids_of(store->search_nodes_by_content("0_%")), (std::set<std::string>{"b"}));
  EXPECT_EQ(store->search_nodes_by_content("alpha", 1).size(), 1u);
  EXPECT_EQ(store->load_all_nodes().size(), 3u);
  EXPECT_TRUE(store->node_exists("a"));
  EXPECT_FALSE(store->node_exists("zzz"));
  EXPECT_EQ(store->load_node("zzz"), nullptr);
}

// A host's node class with two spec-carrying fields.
class TwoSpecNode : public core::MemoryNode {
 public:
  using MemoryNode::MemoryNode;
  static constexpr std::string_view CLASS_NAME = "TwoSpecNode";
  static constexpr std::string_view FIELDS[] = {"goal_text", "plan_text"};
  static constexpr std::span<const std::string_view> SPEC_FIELD_NAMES{FIELDS};
  std::optional<std::string> goal_text;
  std::optional<std::string> plan_text;

  // Copies as the derived class; a copy made as a plain MemoryNode would drop both text fields.
  std::shared_ptr<MemoryNode> clone() const override { return std::make_shared<TwoSpecNode>(*this); }
  std::span<const std::string_view> spec_field_names() const override { return SPEC_FIELD_NAMES; }
  // Three answers are kept apart: no value for a name this class does not have, JSON null for a
  // field that is unset, and the text for one that is set.
  std::optional<base::Json> spec_field(std::string_view name) const override {
    const std::optional<std::string>* f = name == "goal_text"   ? &goal_text
                                          : name == "plan_text" ? &plan_text
                                                                : nullptr;
    if (!f) return std::nullopt;
    return *f ? base::Json(**f) : base::Json(nullptr);
  }
};

TEST_F(SQLiteNodeTest, HasSpecFollowsTheNodesOwnClass) {
  auto plain = node("plain", "no spec here");
  ASSERT_TRUE(store->save_node(plain));
  EXPECT_EQ(std::get<std::int64_t>(row_of("plain")[17]), 0);
  auto with_spec = node("spec", "has a spec");
  with_spec->spec = core::NodeSpec{"goal", core::JsonBox()};
  ASSERT_TRUE(store->save_node(with_spec));
  EXPECT_EQ(std::get<std::int64_t>(row_of("spec")[17]), 1);
  // Starts from a bare node; the assignment that follows copies only the base part of an ordinary
  // node and leaves the two text fields alone.
  auto host = std::make_shared<TwoSpecNode>(core::MemoryNode::Bare{});
  *static_cast<core::MemoryNode*>(host.get()) = *node("host", "host node");
  host->goal_text = "win";
  // One set field is enough: goal_text is given, plan_text is not, and the node class has to be
  // asked for its own fields to find it. The host node is never saved, so the list below holds
  // just "spec".
  EXPECT_EQ(storage::SQLiteBackend::_has_any_spec(*host), 1);
  EXPECT_EQ(store->list_spec_node_ids(), std::vector<std::string>{"spec"});
}

}  // namespace
}  // namespace orvel::testing
