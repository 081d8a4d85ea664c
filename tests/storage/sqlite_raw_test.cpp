// Raw record writes of the import path, and clearing the store.
#include <functional>

#include "orvel/base/json.hpp"
#include "sqlite_fixture.hpp"

namespace orvel::testing {
namespace {

using base::Json;
using storage::sqlite::Value;

class SQLiteRawTest : public SQLiteTest {
 public:
  void SetUp() override { store = open_store(); }
  Value col(const std::string& column, const std::string& id) {
    return scalar(*store, "SELECT " + column + " FROM nodes WHERE id = ?", {id});
  }
  std::shared_ptr<storage::SQLiteBackend> store;
};

TEST_F(SQLiteRawTest, NodeRecordDefaultsAndForms) {
  const Json minimal = {{"id", "m"}};
  const Json full = Json::parse(R"({
    "id": "f", "content": "full text", "memory_kind": "episodic", "state": "active",
    "epistemic": {"classification": "fact"},
    "temporal": {"created_at": "2025-01-02 03:04:05.250000+00:00", "access_count": 5,
                 "last_accessed": "2025-01-03 00:00:00+00:00", "consolidated_at": null},
    "salience": {"score": 0.9}, "accessibility": null, "spec": {},
    "content_embedding": [1.0, -2.5], "is_gateway": 1, "significant": ""
  })");
  const Json odd = {{"id", "o"}, {"content", 5}};
  EXPECT_EQ(store->save_nodes_raw_bulk({minimal, full, odd}), 3);

  EXPECT_EQ(std::get<std::string>(col("content", "m")), "");
  EXPECT_TRUE(storage::sqlite::is_null(col("created_at", "m")));
  EXPECT_EQ(std::get<std::int64_t>(col("access_count", "m")), 0);
  EXPECT_EQ(std::get<double>(col("salience_score", "m")), 0.5);
  EXPECT_EQ(std::get<double>(col("accessibility", "m")), 1.0);
  EXPECT_EQ(std::get<std::int64_t>(col("has_spec", "m")), 0);

  // Times land in the column form ordinary writes use.
  EXPECT_EQ(std::get<std::string>(col("created_at", "f")), "2025-01-02T03:04:05.250000+00:00");
  EXPECT_EQ(std::get<std::string>(col("last_accessed", "f")), "2025-01-03T00:00:00+00:00");
  EXPECT_TRUE(storage::sqlite::is_null(col("consolidated_at", "f")));
  EXPECT_TRUE(storage::sqlite::is_null(col("accessibility", "f")));  // a present null stays null
  EXPECT_EQ(std::get<std::int64_t>(col("has_spec", "f")), 1);       // an empty spec map counts
  EXPECT_EQ(std::get<std::int64_t>(col("is_gateway", "f")), 1);
  EXPECT_EQ(std::get<std::int64_t>(col("significant", "f")), 0);
  EXPECT_EQ(std::get<std::string>(col("epistemic_classification", "f")), "fact");
  EXPECT_EQ(std::get<storage::sqlite::Blob>(col("embedding", "f")).size(), 8u);
  const std::string data = std::get<std::string>(col("data", "f"));
  EXPECT_EQ(data.find("content_embedding"), std::string::npos);
  // The content in its column alone, as a save keeps it.
  EXPECT_EQ(data.find("\"content\""), std::string::npos) << data;
  EXPECT_EQ(std::get<std::string>(col("content", "f")), "full text");
  // Content that is not text stays in the record as the file gave it.
  EXPECT_EQ(std::get<std::string>(col("content", "o")), "5");
  EXPECT_EQ(std::get<std::string>(col("data", "o")), R"({"id": "o", "content": 5})");

  // Newest first stays right across raw and ordinary writes.
  clock_.set(base::from_civil(2025, 1, 2, 3, 4, 6));
  ASSERT_TRUE(store->save_node(node("newer", "written after")));
  EXPECT_EQ(store->get_recent_node_ids(2), (std::vector<std::string>{"newer", "f"}));
}

TEST_F(SQLiteRawTest, FailuresRollBackTheWholeCall) {
  EXPECT_THROW(store->save_nodes_raw_bulk({Json{{"id", "a"}}, Json{{"id", "b"}, {"content", nullptr}}}),
               storage::sqlite::SqliteError);
  EXPECT_EQ(store->count_nodes(), 0);
  EXPECT_THROW(store->save_nodes_raw_bulk({Json{{"content", "no id"}}}), base::KeyError);
  EXPECT_THROW(store->save_nodes_raw_bulk({Json{{"id", "a"}, {"temporal", "text"}}}), base::TypeError);

  EXPECT_EQ(store->save_nodes_raw_bulk({Json{{"id", "a"}}, Json{{"id", "b"}}}), 2);
  const Json good = {{"id", "e1"}, {"source_node", "a"}, {"target_node", "b"}};
  const Json orphan = {{"id", "e2"}, {"source_node", "a"}, {"target_node", "missing"}};
  EXPECT_THROW(store->save_edges_raw_bulk({good, orphan}), storage::sqlite::SqliteError);
  EXPECT_EQ(store->count_edges(), 0);
  EXPECT_EQ(store->count_nodes(), 2);  // the earlier call's nodes stay
  EXPECT_EQ(store->save_edges_raw_bulk({good}), 1);
  auto row = store->execute_raw("SELECT relationship_type, weight, data FROM edges")[0];
  EXPECT_TRUE(storage::sqlite::is_null(row[0]));
  EXPECT_EQ(std::get<double>(row[1]), 0.0);
  EXPECT_EQ(std::get<std::string>(row[2]), base::dumps(good));
}

// An exported record lands in the row a save of its memory writes, its
// texts in every script as UTF-8 and its content once, and reads back as it.
TEST_F(SQLiteRawTest, ExportedRecordsRoundTrip) {
  auto a = node("a", "first exported memory: caf\xc3\xa9, \xd0\xbf\xd0\xb0\xd0\xbc\xd1\x8f\xd1\x82\xd1\x8c, "
                     "\xe8\xae\xb0\xe5\xbf\x86, \xf0\x9f\x94\x91, \"quoted\"\n");
  a->content_embedding = std::vector<float>{0.5f, 0.25f};
  a->context.mut().entities = {"Z\xc3\xbcrich", "\xe6\x9d\xb1\xe4\xba\xac"};
  auto b = node("b", "second exported memory");
  auto e = edge("ab", "a", "b");
  e->relationship.type = core::RelationshipType::SUPPORTS;
  EXPECT_EQ(store->save_nodes_raw_bulk({Json::parse(base::dumps(a->to_dict())),
                                        Json::parse(base::dumps(b->to_dict()))}),
            2);
  EXPECT_EQ(store->save_edges_raw_bulk({Json::parse(base::dumps(e->to_dict()))}), 1);
  EXPECT_EQ(*store->load_node("a"), *a);
  EXPECT_EQ(*store->load_edge("ab"), *e);
  const auto saved = store->_node_row(*a);
  EXPECT_EQ(col("data", "a"), saved[6]);
  EXPECT_EQ(col("content", "a"), saved[1]);
  EXPECT_EQ(std::get<std::string>(col("data", "a")).find("\\u"), std::string::npos);
  auto row = store->execute_raw("SELECT relationship_type, weight FROM edges")[0];
  auto hook = store->_edge_row(*e);
  EXPECT_EQ(row[0], hook[3]);
  EXPECT_EQ(row[1], hook[4]);
}

TEST_F(SQLiteRawTest, EmptyLockedAndEncryptedStores) {
  EXPECT_EQ(store->save_nodes_raw_bulk({}), 0);
  store->set_incident_write_lock(true);
  EXPECT_EQ(store->save_nodes_raw_bulk({Json{{"id", "a"}}}), 0);
  EXPECT_EQ(store->save_edges_raw_bulk({Json{{"id", "e"}}}), 0);
  store->set_incident_write_lock(false);
  EXPECT_EQ(store->count_nodes(), 0);
  // A marker written after opening is still honoured by raw writes.
  store->set_meta_value("encrypted", "true");
  EXPECT_THROW(store->save_nodes_raw_bulk({Json{{"id", "a"}}}), storage::PermanentPersistError);
  EXPECT_THROW(store->save_edges_raw_bulk({Json{{"id", "e"}}}), storage::PermanentPersistError);
  EXPECT_EQ(store->save_nodes_raw_bulk({}), 0);  // empty: no refusal
}

TEST_F(SQLiteRawTest, ClearAllKeepsMetadataAndStaging) {
  EXPECT_EQ(store->save_nodes_raw_bulk({Json{{"id", "a"}}, Json{{"id", "b"}}}), 2);
  store->save_edge(edge("ab", "a", "b"));
  store->record_tombstones({{"x", "t"}});
  store->staging_enqueue("task", 0, 0, "{}", "t");
  store->set_meta_value("embedding_model", "m");
  EXPECT_TRUE(store->clear_all());
  EXPECT_EQ(store->count_nodes(), 0);
  EXPECT_EQ(store->count_edges(), 0);
  EXPECT_TRUE(store->load_tombstones().empty());
  EXPECT_EQ(store->staging_count(), 1);
  EXPECT_EQ(store->get_meta_value("embedding_model"), "m");
  store->execute_raw("DROP TABLE tombstones");
  EXPECT_TRUE(store->clear_all());
}

// The pages a bound allows: each page once in the file and once in the log.
TEST(StorePages, TheStoreAndItsLogFitTheBound) {
  const std::uint64_t per_page = 2 * 4096 + 24;
  EXPECT_EQ(storage::store_pages_within(32 + 10 * per_page, 4096), 10);
  EXPECT_EQ(storage::store_pages_within(32 + 10 * per_page - 1, 4096), 9);
  EXPECT_EQ(storage::store_pages_within(32, 4096), 0);
  EXPECT_EQ(storage::store_pages_within(0, 4096), 0);
  EXPECT_THROW(storage::store_pages_within(1 << 20, 0), base::ValueError);
  // Pages added go in the file and in the log, pages rewritten in the log.
  EXPECT_EQ(storage::store_bytes_written(10, 0, 4096), 32 + 10 * per_page);
  EXPECT_EQ(storage::store_bytes_written(10, 5, 4096), 32 + 10 * per_page + 5 * (4096 + 24));
  EXPECT_EQ(storage::store_bytes_written(-3, 0, 4096), 32u);
}

// A raw import under a bound looks at the store's size as it writes, within
// one record's identities too, so it stops about where the bound lies,
// however few the records that would take the store past it; what it wrote
// stays in the open transaction until the caller rolls it back. A memory's
// id is kept once however many identities it has: a long id with many
// short identities goes in small.
TEST_F(SQLiteRawTest, ARawImportStopsAtItsBoundAsItWrites) {
  const std::string long_id(64 << 10, 'i');
  std::vector<std::string> identities, short_identities;
  for (int i = 0; i < 400; ++i) {
    short_identities.push_back("imported_from=mem0 source_id=0-" + std::to_string(i));
    identities.push_back(short_identities.back() + " " + std::string(16 << 10, 'x'));
  }
  const Json long_node = {{"id", long_id}, {"content", "c"}, {"provenance", {{"switch_records", identities}}}};
  std::vector<Json> many_nodes, many_edges;
  for (int i = 0; i < 4000; ++i)
    many_nodes.push_back({{"id", "n" + std::to_string(i)}, {"content", std::string(2000, 'c')}});
  for (int i = 0; i < 20000; ++i)
    many_edges.push_back({{"id", "e" + std::to_string(i)}, {"source_node", "a"}, {"target_node", "b"},
                          {"note", std::string(500, 'e')}});
  struct Case {
    const char* name;
    std::function<void()> write;  // about 50 MB or more, unbounded
    bool kept;                    // what it wrote stays (tombstones go in a savepoint of their own)
  };
  const std::vector<Case> cases = {
      {"a node with a long id and many long identities", [&] { store->save_nodes_raw_bulk({long_node}); }, true},
      {"a tombstone with a long id and many long identities",
       [&] { store->restore_tombstones({{long_id, "t", identities}}, std::nullopt); }, false},
      {"many nodes in one call", [&] { store->save_nodes_raw_bulk(many_nodes); }, true},
      {"many edges in one call", [&] { store->save_edges_raw_bulk(many_edges); }, true},
  };
  const auto identity_rows = [&] {
    if (scalar_int(*store, "SELECT count(*) FROM sqlite_master WHERE name = 'switch_identities'") == 0) return 0l;
    return scalar_int(*store, "SELECT count(*) FROM switch_identities");
  };
  constexpr std::uint64_t most = 4 << 20;
  const std::int64_t most_pages = storage::store_pages_within(most, 4096);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->begin_raw_import();
    store->set_raw_import_size_limit(most);
    try {
      c.write();
      ADD_FAILURE() << "the bound was passed over";
    } catch (const storage::StoreSizeLimitPassed& exc) {
      EXPECT_EQ(exc.most_bytes(), most);
    }
    // Stopped within a few megabytes of it.
    const std::int64_t pages = scalar_int(*store, "PRAGMA page_count");
    if (c.kept) {
      EXPECT_GT(pages, most_pages);
    }
    EXPECT_LT(pages, most_pages + (4 << 20) / 4096);
    store->end_raw_import(false);
    EXPECT_EQ(store->count_nodes() + store->count_edges(), 0);
    EXPECT_TRUE(store->load_tombstones().empty());
    EXPECT_EQ(identity_rows(), 0);
  }
  // The long id with short identities: the id once in the row, its index
  // and its record, each identity beside a key of 16 bytes.
  {
    Json listed = long_node;
    listed["provenance"]["switch_records"] = short_identities;
    store->begin_raw_import();
    store->set_raw_import_size_limit(most);
    EXPECT_EQ(store->save_nodes_raw_bulk({listed}), 1);
    EXPECT_EQ(store->restore_tombstones({{long_id + "-gone", "t", short_identities}}, std::nullopt), 1);
    EXPECT_LT(scalar_int(*store, "PRAGMA page_count") * 4096, 1 << 20);
    store->end_raw_import(false);
  }
  // Within it, or without one, such writes go in.
  Json fewer = long_node;
  fewer["provenance"]["switch_records"] = std::vector<std::string>(identities.begin(), identities.begin() + 20);
  store->begin_raw_import();
  store->set_raw_import_size_limit(std::uint64_t{64} << 20);
  EXPECT_EQ(store->save_nodes_raw_bulk({fewer}), 1);
  store->set_raw_import_size_limit(std::nullopt);
  EXPECT_EQ(store->save_nodes_raw_bulk(many_nodes), 4000);
  store->end_raw_import(true);
  EXPECT_EQ(store->count_nodes(), 4001);
  EXPECT_EQ(identity_rows(), 20);
  // The bound ends with its import.
  store->begin_raw_import();
  store->end_raw_import(false);
  EXPECT_THROW(store->set_raw_import_size_limit(most), base::Error);
  EXPECT_EQ(store->record_tombstones({{long_id + "2", "t", fewer["provenance"]["switch_records"]}}), 1);
}

// The bound counts what the import adds, not the store it finds: an empty
// store whose file still holds the pages of what it held before takes a
// small import within a small bound.
TEST_F(SQLiteRawTest, ARawImportCountsWhatItAddsNotTheStoreItFinds) {
  std::vector<Json> before;
  for (int i = 0; i < 2000; ++i)
    before.push_back({{"id", "old" + std::to_string(i)}, {"content", std::string(2000, 'o')}});
  store->save_nodes_raw_bulk(before);
  store->execute_raw("DELETE FROM nodes");
  ASSERT_GT(scalar_int(*store, "PRAGMA page_count") * 4096, 4 << 20);
  store->begin_raw_import();
  store->set_raw_import_size_limit(1 << 20);
  EXPECT_EQ(store->save_nodes_raw_bulk({Json{{"id", "new"}, {"content", std::string(20000, 'n')}}}), 1);
  store->end_raw_import(true);
  EXPECT_EQ(store->count_nodes(), 1);
}

// The nodes a raw import writes that the store had forgotten before it
// began: its own tombstones of them, not those the import writes, whatever
// kind of id the record gave.
TEST_F(SQLiteRawTest, ARawImportTellsWhichOfItsNodesTheStoreHadForgotten) {
  store->record_tombstones({{"b", "t"}, {"a", "t"}, {"5", "t"}, {"other", "t"}});
  store->begin_raw_import();
  store->save_nodes_raw_bulk({Json{{"id", "a"}}, Json{{"id", "c"}}, Json{{"id", "b"}}, Json{{"id", 5}}});
  store->restore_tombstones({{"c", "t"}}, std::nullopt);
  const auto forgotten = store->raw_import_forgotten_nodes(2);
  EXPECT_EQ(forgotten.count, 3);
  EXPECT_EQ(forgotten.examples, (std::vector<std::string>{"5", "a"}));
  store->end_raw_import(false);
  // A store that kept none.
  store->execute_raw("DROP TABLE tombstones");
  store->begin_raw_import();
  store->save_nodes_raw_bulk({Json{{"id", "a"}}});
  store->restore_tombstones({{"a", "t"}}, std::nullopt);
  EXPECT_EQ(store->raw_import_forgotten_nodes(2).count, 0);
  store->end_raw_import(false);
}

}  // namespace
}  // namespace orvel::testing
