// The encrypted backend: opening, the sealed rows, single reads, the metadata
// facts, close, the factory branch, the open-time heal and the migration.
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "orvel/base/digest.hpp"
#include "orvel/base/json.hpp"
#include "orvel/platform/signals.hpp"
#include "orvel/storage/factory.hpp"
#include "orvel/storage/one_time_pass.hpp"
#include "orvel/storage/store_setup.hpp"
#include "storage/encrypted_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::testing {
namespace {

using storage::EncryptedSQLiteBackend;
using storage::sqlite::Value;

// Opening directly and opening through the factory must refuse with this same text.
const std::string kLockedRefusal = "StorageEncryptionManager must be unlocked before creating EncryptedSQLiteBackend";

// Checks the alphabet only, not length or padding. That is enough to tell a sealed value from a
// JSON record, whose braces and quotes are outside the alphabet. Empty text counts as not sealed.
bool is_base64_text(const std::string& s) {
  return !s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
                           std::string::npos;
}

// Reads the row through the fixture and not through a backend, so it also works after the store
// has been closed, as the version tests need.
std::string meta(EncryptedStoreTest& t, const std::string& key) {
  return t.raw_text("SELECT value FROM metadata WHERE key = ?", {key});
}

using EncryptedBackendTest = EncryptedStoreTest;

TEST_F(EncryptedBackendTest, ALockedManagerLeavesNoFolderNorFile) {
  auto manager = keys().by_passphrase();
  manager->lock();
  const auto folder = store_path().parent_path();
  // Without this precondition, finding no folder at the end would prove nothing about the
  // refusals.
  ASSERT_FALSE(std::filesystem::exists(folder));
  try {
    EncryptedSQLiteBackend::open(store_path().string(), manager, options());
    ADD_FAILURE() << "opened with a locked manager";
  } catch (const storage::StorageEncryptionError& e) {
    EXPECT_EQ(std::string(e.what()), kLockedRefusal);
  }
  // The factory has to refuse with the same error, and likewise before it creates the folder.
  storage::BackendOptions opts;
  opts.path = store_path().string();
  opts.encryption_manager = manager;
  try {
    storage::create_storage_backend("encrypted_sqlite", opts);
    ADD_FAILURE() << "the factory opened with a locked manager";
  } catch (const storage::StorageEncryptionError& e) {
    EXPECT_EQ(std::string(e.what()), kLockedRefusal);
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(EncryptedBackendTest, TheFactoryBuildsTheEncryptedBackend) {
  storage::BackendOptions opts;
  opts.path = store_path().string();
  // The size is given as text here and must arrive in the backend as the number 4096.
  opts.mmap_size = std::string("4096");
  opts.encryption_manager = keys().by_passphrase();
  auto backend = storage::create_storage_backend("encrypted_sqlite", opts);
  // The factory returns the general backend type, so a cast at run time is needed to see which
  // class it built.
  auto* encrypted = dynamic_cast<EncryptedSQLiteBackend*>(backend.get());
  ASSERT_NE(encrypted, nullptr);
  EXPECT_EQ(encrypted->mmap_size(), 4096);
  EXPECT_TRUE(encrypted->is_encrypted_database());
}

TEST_F(EncryptedBackendTest, NodesAreSealedWhileStubColumnsStayClear) {
  auto store = open_encrypted();
  auto n = node("n1", "the secret content");
  n->cluster_id = "c9";
  n->temporal.access_count = 4;
  // These values are exact in binary floating point, so the vector that comes back can be compared
  // for equality.
  n->content_embedding = std::vector<float>{0.5f, -1.25f, 2.0f};
  ASSERT_TRUE(store->save_node(n));
  // Raw SQL shows the columns as they are stored: content, record and vector hidden, while the
  // cluster, access count and state stay readable for queries.
  auto rows = store->execute_raw("SELECT content, data, embedding, cluster_id, access_count, state FROM nodes");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rows[0][0]), "[ENCRYPTED]");
  const std::string data = std::get<std::string>(rows[0][1]);
  EXPECT_TRUE(is_base64_text(data));
  EXPECT_EQ(data.find("secret"), std::string::npos);
  const auto& blob = std::get<storage::sqlite::Blob>(rows[0][2]);
  ASSERT_GE(blob.size(), 8u);
  EXPECT_TRUE(storage::is_encrypted_embedding(blob));
  EXPECT_EQ(std::get<std::string>(rows[0][3]), "c9");
  EXPECT_EQ(std::get<std::int64_t>(rows[0][4]), 4);
  EXPECT_EQ(std::get<std::string>(rows[0][5]), "active");

  // The opened record holds the content, not the vector.
  const auto record = store->load_node_raw_dict("n1");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["content"], "the secret content");
  EXPECT_FALSE(record->contains("content_embedding"));

  // The full load opens the record and the separately sealed vector and puts both back into one
  // node.
  auto back = store->load_node("n1");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->content, "the secret content");
  ASSERT_TRUE(back->content_embedding.has_value());
  EXPECT_EQ(*back->content_embedding, *n->content_embedding);
  // An id that is not stored gives a null pointer, not a decryption error.
  EXPECT_EQ(store->load_node("missing"), nullptr);

  // Stubs carry the placeholder.
  auto stubs = store->load_node_stubs();
  ASSERT_EQ(stubs.size(), 1u);
  // Stubs are built from the columns, where the text has been replaced; the real content needs a
  // full load.
  EXPECT_EQ(stubs[0]["content"], "[ENCRYPTED]");
}

TEST_F(EncryptedBackendTest, EdgesKeepTheirEndpointsInClear) {
  auto store = open_encrypted();
  ASSERT_TRUE(store->save_node(node("a", "first")));
  ASSERT_TRUE(store->save_node(node("b", "second")));
  auto e = edge("e1", "a", "b");
  e->weight.current = 0.25;
  ASSERT_TRUE(store->save_edge(e));
  // The bulk write is a path of its own, so its row is checked for sealing as well.
  ASSERT_EQ(store->save_edges_bulk({edge("e2", "b", "a")}), 1);
  // Sorting by id puts e1 in row 0 and e2 in row 1, which the checks below depend on.
  auto rows = store->execute_raw("SELECT source_node, target_node, relationship_type, weight, data FROM edges ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<std::string>(rows[0][0]), "a");
  EXPECT_EQ(std::get<std::string>(rows[0][1]), "b");
  EXPECT_EQ(std::get<std::string>(rows[0][2]), "semantic");
  EXPECT_EQ(std::get<double>(rows[0][3]), 0.25);
  EXPECT_TRUE(is_base64_text(std::get<std::string>(rows[0][4])));
  EXPECT_TRUE(is_base64_text(std::get<std::string>(rows[1][4])));
  auto back = store->load_edge("e1");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->to_dict(), e->to_dict());
  // Node a is the source of e1 and the target of e2. Both are found because the endpoints stay in
  // clear and can be queried without opening the records.
  EXPECT_EQ(store->load_edges_for_node("a").size(), 2u);
  EXPECT_EQ(store->load_all_edges().size(), 2u);
  // An endpoint that is not stored fails the foreign key: false, nothing written.
  EXPECT_FALSE(store->save_edge(edge("e3", "a", "ghost")));
  // Both endpoints of e4 exist, so only the write lock can be the reason for the refusal.
  store->set_incident_write_lock(true);
  EXPECT_FALSE(store->save_edge(edge("e4", "a", "b")));
  EXPECT_EQ(store->count_edges(), 2);
}

TEST_F(EncryptedBackendTest, EncryptionFactsAreStampedOnceAndReported) {
  open_encrypted()->close();
  {
    // An unchanged store opens without a write: another connection sees no commit.
    auto watcher = raw_connection(1000);
    // SQLite changes this number for a connection when another connection commits. Equal values
    // before and after the opening therefore mean that the opening committed nothing.
    auto version = [&] { return std::get<std::int64_t>((*watcher->query_one("PRAGMA data_version"))[0]); };
    const auto before = version();
    auto store = open_encrypted();
    EXPECT_EQ(version(), before);
    EXPECT_EQ(meta(*this, "encrypted"), "true");
    EXPECT_EQ(meta(*this, "encryption_version"), "2.0");
    EXPECT_EQ(meta(*this, "schema_version"), "2.1.0");
    // Both values are changed by hand so that the next opening shows which one it corrects: the
    // marker returns to true, the envelope version stays at 3.0.
    store->set_meta_value("encrypted", "1");
    store->set_meta_value("encryption_version", "3.0");
    store->close();
  }
  // A manager unlocked by recovery key names no envelope: the stored one stays,
  // and a marker that is not exactly "true" is written again.
  auto manager = keys().by_recovery();
  auto store = open_encrypted(manager);
  EXPECT_EQ(meta(*this, "encrypted"), "true");
  EXPECT_EQ(meta(*this, "encryption_version"), "3.0");
  EXPECT_TRUE(store->is_encrypted_database());

  const auto report = store->get_metadata();
  // The type reported is plain sqlite even for an encrypted store; callers must look at the
  // encrypted entry in extra to tell the two apart.
  EXPECT_EQ(report.backend_type, "sqlite");
  EXPECT_EQ(report.version, "2.1.0");
  EXPECT_EQ((*report.extra)["encrypted"], true);
  EXPECT_EQ((*report.extra)["encryption_version"], "2.0");  // the manager's, or "2.0"
  EXPECT_EQ((*report.extra)["journal_mode"], "WAL");

  // Closing the store also locks the manager that the caller passed in, so a later opening needs a
  // manager that has been unlocked again.
  store->close();
  EXPECT_FALSE(manager->is_unlocked());
  EXPECT_FALSE(manager->envelope_version().has_value());
}

TEST_F(EncryptedBackendTest, RawRecordWritesAreRefused) {
  auto store = open_encrypted();
  // to_dict gives the record in clear. Storing it as it is would put readable content into an
  // encrypted store, so the bulk write raises and leaves no row.
  base::Json record = node("r1", "raw")->to_dict();
  EXPECT_THROW(store->save_nodes_raw_bulk({record}), storage::PermanentPersistError);
  EXPECT_EQ(store->count_nodes(), 0);
}

// ---- the heal at open ----------------------------------------------------------------------

TEST_F(EncryptedBackendTest, APlaintextStoreIsSealedAtItsFirstOpen) {
  {
    auto plain = open_store();
    auto a = node("plain-a", "alpha content");
    a->content_embedding = std::vector<float>{1.0f, 2.0f};
    ASSERT_TRUE(plain->save_node(a));
    ASSERT_TRUE(plain->save_node(node("plain-b", "beta content")));
    ASSERT_TRUE(plain->save_node(node("plain-c", "gamma content")));
    ASSERT_TRUE(plain->save_edge(edge("pe1", "plain-a", "plain-b")));
    ASSERT_TRUE(plain->save_edge(edge("pe2", "plain-b", "plain-c")));
    // One identity belongs to a node and one to a tombstone. Together they make up the 2 switch
    // identities that the log reports further down.
    plain->add_switch_identities("plain-b", {"imported_from=letta source_id=b1 source_instance=alice-notes"});
    plain->record_tombstones({{"gone", "t", {"imported_from=letta source_id=p9"}}});
    plain->close();
  }
  LogCapture logs;
  auto store = open_encrypted();
  EXPECT_EQ(logs.count(spdlog::level::info, "[SEC-HEAL] Auto-encrypted 3 plaintext nodes on boot"), 1u) << logs.text();
  EXPECT_EQ(logs.count(spdlog::level::info, "[SEC-HEAL] Auto-encrypted 2 plaintext edges on boot"), 1u) << logs.text();
  EXPECT_EQ(logs.count(spdlog::level::info, "[SEC-HEAL] Auto-encrypted 2 plaintext switch identities on boot"), 1u)
      << logs.text();
  // Sealed identities are blobs, so the type of the column value alone shows that none was left as
  // text; the two reads after this check that the wording survives.
  for (const auto& row : store->execute_raw("SELECT identity FROM switch_identities"))
    EXPECT_TRUE(std::holds_alternative<storage::sqlite::Blob>(row[0]));
  EXPECT_EQ(store->load_switch_identities({"plain-b"}).at("plain-b"),
            (std::vector<std::string>{"imported_from=letta source_id=b1 source_instance=alice-notes"}));
  EXPECT_EQ(store->load_tombstone_switch_records(), (std::vector<std::string>{"imported_from=letta source_id=p9"}));
  for (const auto& row : store->execute_raw("SELECT content, data FROM nodes")) {
    EXPECT_EQ(std::get<std::string>(row[0]), "[ENCRYPTED]");
    EXPECT_TRUE(is_base64_text(std::get<std::string>(row[1])));
  }
  for (const auto& row : store->execute_raw("SELECT data FROM edges"))
    EXPECT_TRUE(is_base64_text(std::get<std::string>(row[0])));
  const auto blob = std::get<storage::sqlite::Blob>(scalar(*store, "SELECT embedding FROM nodes WHERE id = 'plain-a'"));
  EXPECT_TRUE(storage::is_encrypted_embedding(blob));
  // Only plain-a had a vector. For the others the column must remain null and not become a sealed
  // empty value.
  EXPECT_TRUE(storage::sqlite::is_null(scalar(*store, "SELECT embedding FROM nodes WHERE id = 'plain-b'")));
  auto a = store->load_node("plain-a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->content, "alpha content");
  EXPECT_EQ(*a->content_embedding, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(store->load_all_edges().size(), 2u);
  store->close();

  logs.clear();
  // A second opening finds no rows in clear and logs nothing, so the heal does not seal again what
  // it has already sealed.
  open_encrypted();
  EXPECT_FALSE(logs.contains("[SEC-HEAL]")) << logs.text();
}

TEST_F(EncryptedBackendTest, RowsTheHealCannotRebuildStayInClear) {
  {
    auto plain = open_store();
    ASSERT_TRUE(plain->save_node(node("good-node", "fine content")));
    ASSERT_TRUE(plain->save_node(node("other", "more content")));
    ASSERT_TRUE(plain->save_edge(edge("bad-edge-1", "good-node", "other")));
    plain->close();
  }
  // These two rows cannot be rebuilt: one record is not JSON, the other is JSON with nothing but
  // an id where an edge needs its endpoints too.
  raw_exec("INSERT INTO nodes (id, content, data) VALUES ('broken-row', 'readable text', 'not json')");
  raw_exec("UPDATE edges SET data = '{\"id\": \"bad-edge-1\"}' WHERE id = 'bad-edge-1'");
  LogCapture logs;
  auto store = open_encrypted();
  // The log shortens ids to eight characters, so broken-row appears as broken-r and bad-edge-1 as
  // bad-edge.
  EXPECT_TRUE(logs.contains("[SEC-HEAL] Failed to encrypt plaintext node broken-r:")) << logs.text();
  EXPECT_TRUE(logs.contains("[SEC-HEAL] Failed to encrypt plaintext edge bad-edge:")) << logs.text();
  // A row that fails keeps its text unchanged, since replacing the content without a sealed record
  // would lose it. The failure stops neither the opening nor the sealing of good-node.
  EXPECT_EQ(raw_text("SELECT content FROM nodes WHERE id = 'broken-row'"), "readable text");
  EXPECT_EQ(raw_text("SELECT data FROM edges WHERE id = 'bad-edge-1'"), "{\"id\": \"bad-edge-1\"}");
  EXPECT_EQ(raw_text("SELECT content FROM nodes WHERE id = 'good-node'"), "[ENCRYPTED]");
}

// A row in clear is sealed whatever its content column holds: a memory whose
// whole text is the placeholder itself, and a row of a store whose nodes
// table takes NULL there (an earlier layout's), its text in the record.
TEST_F(EncryptedBackendTest, RowsInClearAreSealedWhateverTheirContentColumnHolds) {
  {
    auto plain = open_store();
    ASSERT_TRUE(plain->save_node(node("ordinary", "an ordinary memory")));
    // In clear, this row has the same content column as a sealed one, so a heal that went by that
    // column alone would pass over it.
    ASSERT_TRUE(plain->save_node(node("placeholder", "[ENCRYPTED]")));
    plain->close();
  }
  ASSERT_EQ(raw_text("SELECT content FROM nodes WHERE id = 'placeholder'"), "[ENCRYPTED]");
  {
    auto raw = raw_connection(1000);
    // This setting lets the stored table definition be edited as text, so the column accepts NULL
    // while the rows stay. The connection is scoped, and later ones read the changed definition
    // afresh.
    raw->exec("PRAGMA writable_schema = ON");
    raw->execute("UPDATE sqlite_schema SET sql = replace(sql, 'content TEXT NOT NULL', 'content TEXT') WHERE name = "
                 "'nodes'");
  }
  raw_exec("INSERT INTO nodes (id, content, state, data) VALUES ('no-column', NULL, 'active', ?)",
           {node("no-column", "a memory kept in its record")->record_text(true)});
  LogCapture logs;
  auto store = open_encrypted();
  // Three nodes are ordinary, placeholder and no-column. A filter on the content column would miss
  // the last two: one equals the placeholder and the other compares as NULL.
  EXPECT_EQ(logs.count(spdlog::level::info, "[SEC-HEAL] Auto-encrypted 3 plaintext nodes on boot"), 1u) << logs.text();
  for (const auto& row : store->execute_raw("SELECT id, content, data FROM nodes")) {
    SCOPED_TRACE(std::get<std::string>(row[0]));
    // The NULL column is filled with the placeholder too, so healed rows look alike whatever they
    // held before.
    EXPECT_EQ(std::get<std::string>(row[1]), "[ENCRYPTED]");
    EXPECT_TRUE(is_base64_text(std::get<std::string>(row[2])));
  }
  const std::map<std::string, std::string> texts = {{"ordinary", "an ordinary memory"},
                                                    {"placeholder", "[ENCRYPTED]"},
                                                    {"no-column", "a memory kept in its record"}};
  for (const auto& [id, text] : texts) {
    auto loaded = store->load_node(id);
    ASSERT_NE(loaded, nullptr) << id;
    // The text comes from the sealed record. For the node called placeholder it is a real memory
    // that happens to equal the column's filler.
    EXPECT_EQ(loaded->content, text);
  }
  store->close();
  logs.clear();
  // The placeholder node must now count as sealed, or it would be healed again at each opening.
  open_encrypted();
  EXPECT_FALSE(logs.contains("[SEC-HEAL]")) << logs.text();
}

// ---- migration -------------------------------------------------------------------------------

TEST_F(EncryptedBackendTest, ANewStoreGetsEveryColumnAndTheVersion) {
  LogCapture logs;
  auto store = open_encrypted();
  // Even a new store starts with the base columns and gets the rest through the migration. The
  // message lists the 14 added columns in order, so adding or moving one changes this text.
  EXPECT_EQ(logs.count(spdlog::level::info,
                       "MS-1 encrypted schema migration: added columns ['accessibility', 'salience_score', "
                       "'cluster_id', 'is_gateway', 'last_accessed', 'access_count', 'superseded_by', 'supersedes', "
                       "'significant', 'decay_resistance', 'has_spec', 'sensitivity', 'embedding', "
                       "'consolidated_at']"),
            1u)
      << logs.text();
  EXPECT_TRUE(logs.contains("MS-1 encrypted schema migration complete (v2.1.0)"));
  // There are no rows yet, so adding the columns leaves nothing to fill.
  EXPECT_FALSE(logs.contains("Backfilling"));
  EXPECT_EQ(scalar_int(*store, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_nodes_has_spec', "
                               "'idx_nodes_is_gateway', 'idx_nodes_cluster')"),
            3);
}

TEST_F(EncryptedBackendTest, VersionsCatchUpButNeverStepBack) {
  open_encrypted()->close();
  // Only the recorded version is set back; the columns are already present, so the next opening
  // has just the number to correct.
  raw_exec("UPDATE metadata SET value = '2.0.0' WHERE key = 'schema_version'");
  LogCapture logs;
  open_encrypted()->close();
  EXPECT_EQ(logs.count(spdlog::level::info, "MS-1 encrypted: version catch-up 2.0.0 -> 2.1.0"), 1u) << logs.text();
  EXPECT_EQ(meta(*this, "schema_version"), "2.1.0");

  // A newer store, opened with a schema object missing so the migration runs.
  raw_exec("UPDATE metadata SET value = '10.0.0' WHERE key = 'schema_version'");
  raw_exec("DROP INDEX idx_nodes_created_at");
  logs.clear();
  open_encrypted()->close();
  EXPECT_FALSE(logs.contains("catch-up")) << logs.text();
  EXPECT_EQ(meta(*this, "schema_version"), "10.0.0");
}

TEST_F(EncryptedBackendTest, PlaintextFingerprintsAreBlanked) {
  open_encrypted()->close();
  // A new encrypted store has no such column, so it is added by hand to give the migration
  // something to blank.
  raw_exec("ALTER TABLE nodes ADD COLUMN content_fingerprint TEXT");
  for (const char* id : {"f1", "f2", "f3"})
    raw_exec("INSERT INTO nodes (id, content, data, content_fingerprint) VALUES (?, '[ENCRYPTED]', 'x', 'md5')",
             {std::string(id)});
  // Setting the version back makes the next opening run the migration again, which is where the
  // blanking is done.
  raw_exec("UPDATE metadata SET value = '2.0.0' WHERE key = 'schema_version'");
  LogCapture logs;
  open_encrypted()->close();
  EXPECT_EQ(logs.count(spdlog::level::warn, "[i-0118] blanked 3 plaintext content_fingerprint value(s)"), 1u)
      << logs.text();
  // The values become NULL and not empty text.
  EXPECT_EQ(std::get<std::int64_t>(raw_value("SELECT COUNT(*) FROM nodes WHERE content_fingerprint IS NULL")), 3);
  logs.clear();
  // The migration runs once more but finds no values left, so it must not warn again.
  raw_exec("UPDATE metadata SET value = '2.0.0' WHERE key = 'schema_version'");
  open_encrypted()->close();
  EXPECT_FALSE(logs.contains("blanked")) << logs.text();
}

TEST_F(EncryptedBackendTest, BootStubsCarryTheSealedRecordsExpiry) {
  const auto expiry = base::from_civil(2026, 6, 1, 12);
  auto store = open_encrypted();
  auto n = node("expiring", "a private memory that expires in june");
  n->set_expiration(expiry);
  ASSERT_TRUE(store->save_node(n));
  ASSERT_TRUE(store->save_node(node("lasting", "a private memory without an expiry")));
  auto graph = store->load_graph_demand_paged(/*extended_warmup=*/false);
  // The thin read returns the stub as it was loaded, without opening the full memory; a normal
  // read could turn it into a full node and hide what the boot supplied.
  const auto stub = graph->get_node_thin("expiring");
  EXPECT_FALSE(stub->_materialized);
  EXPECT_EQ(stub->content, "[ENCRYPTED]");
  // The expiry is available at boot although the content still shows the placeholder, so a memory
  // can be recognised as expiring before it is opened.
  EXPECT_EQ(stub->temporal.expires_at, expiry);
  // No policy was given when the expiry was set, so the stub must carry this one as the default.
  EXPECT_EQ(stub->get_expiration_policy(), core::ExpirationPolicy::MARK_DECAYED);
  EXPECT_FALSE(graph->get_node_thin("lasting")->has_expiration());
}

TEST_F(EncryptedBackendTest, TheBackfillReadsTheSealedRecords) {
  // A sealed store from before MS-1: the node table has its first seven columns only.
  auto manager = keys().by_passphrase();
  std::filesystem::create_directories(store_path().parent_path());
  {
    storage::sqlite::Connection c(store_path().string());
    c.exec(
        "CREATE TABLE nodes (id TEXT PRIMARY KEY, content TEXT NOT NULL, memory_kind TEXT, "
        "epistemic_classification TEXT, state TEXT, created_at TEXT, data JSON NOT NULL)");
    auto seal = [&](const std::string& id, const std::string& json) {
      c.execute("INSERT INTO nodes (id, content, data) VALUES (?, '[ENCRYPTED]', ?)",
                {id, manager->encrypt_record(json, "nodes", id)});
    };
    // In this record keys are present but null, or hold a number where a flag is expected, which
    // separates a null value from a missing key. It is also the only one with a vector.
    seal("nulls", R"({"id": "nulls", "content": "x", "accessibility": null, "salience": null, "cluster_id": "c1",
                     "temporal": {"access_count": 7, "last_accessed": null}, "is_gateway": 1, "spec": {"kind": "k"},
                     "content_embedding": [1.0, 2.5]})");
    // Most keys are missing here, and temporal is an array where an object is expected, so the
    // defaults have to come in.
    seal("absent", R"({"id": "absent", "content": "y", "significant": "", "temporal": []})");
    // This text passes as base64 but does not open as a sealed record, so the backfill must skip
    // the row and carry on.
    c.execute("INSERT INTO nodes (id, content, data) VALUES ('broken', '[ENCRYPTED]', 'AAAA')");
  }
  LogCapture logs;
  auto store = open_encrypted(manager);
  EXPECT_TRUE(logs.contains("  Backfilling 3 encrypted nodes (decrypt + extract)...")) << logs.text();
  EXPECT_TRUE(logs.contains("  Skip backfill for broken (decrypt/parse failed)"));
  // The skipped row still counts in the total: 2 of 3 filled, with one vector taken from the
  // record named nulls.
  EXPECT_TRUE(logs.contains("  Backfilled 2/3 nodes (1 embeddings)")) << logs.text();
  auto row = [&](const std::string& id) {
    return store->execute_raw(
        "SELECT accessibility, salience_score, cluster_id, is_gateway, access_count, last_accessed, significant, "
        "decay_resistance, has_spec FROM nodes WHERE id = ?",
        {id})[0];
  };
  const auto nulls = row("nulls");
  EXPECT_TRUE(storage::sqlite::is_null(nulls[0]));  // present and null: null, not the default
  EXPECT_EQ(std::get<double>(nulls[1]), 0.5);       // salience not an object
  EXPECT_EQ(std::get<std::string>(nulls[2]), "c1");
  EXPECT_EQ(std::get<std::int64_t>(nulls[3]), 1);
  EXPECT_EQ(std::get<std::int64_t>(nulls[4]), 7);
  EXPECT_TRUE(storage::sqlite::is_null(nulls[5]));
  // A non-empty spec object in the record becomes the flag 1; the record without a spec gets 0.
  EXPECT_EQ(std::get<std::int64_t>(nulls[8]), 1);
  const auto absent = row("absent");
  EXPECT_EQ(std::get<double>(absent[0]), 1.0);  // absent: the default
  EXPECT_EQ(std::get<double>(absent[1]), 0.5);
  EXPECT_TRUE(storage::sqlite::is_null(absent[2]));
  EXPECT_EQ(std::get<std::int64_t>(absent[4]), 0);  // temporal not an object
  EXPECT_EQ(std::get<std::int64_t>(absent[6]), 0);  // "" is not truthy
  EXPECT_EQ(std::get<double>(absent[7]), 1.0);
  EXPECT_EQ(std::get<std::int64_t>(absent[8]), 0);
  const auto blob = std::get<storage::sqlite::Blob>(scalar(*store, "SELECT embedding FROM nodes WHERE id = 'nulls'"));
  EXPECT_TRUE(storage::is_encrypted_embedding(blob));
  // The version is stamped although one row could not be read, so a broken row does not hold back
  // the migration.
  EXPECT_EQ(meta(*this, "schema_version"), "2.1.0");
}

// A stop asked just before the migration's backfill ends the opening with
// nothing of the migration kept, also when it has plaintext fingerprints to
// blank (which it commits): the next opening adds the columns and fills them
// from the sealed records, a superseded memory reading as superseded.
TEST_F(EncryptedBackendTest, AStopBeforeTheBackfillLeavesTheWholeMigrationToTheNextOpening) {
  // The hook and the interrupt flag outlive the test body, so the destructor resets both;
  // otherwise later openings would stop as well. Copying is ruled out because a copy's destructor
  // would reset them too early.
  struct StopAtTheMigration {
    StopAtTheMigration() {
      storage::set_setup_step_hook([](std::string_view at) {
        // The hook is called with the name of each setup step; raising the flag at this one places
        // the stop after the schema changes and before the backfill.
        if (at == "schema: stamped") platform::raise_interrupt_flag(SIGTERM);
      });
    }
    ~StopAtTheMigration() {
      storage::set_setup_step_hook({});
      platform::clear_interrupt_flag();
    }
    StopAtTheMigration(const StopAtTheMigration&) = delete;
    StopAtTheMigration& operator=(const StopAtTheMigration&) = delete;
  };
  for (const bool fingerprints : {false, true}) {
    SCOPED_TRACE(fingerprints ? "with fingerprints to blank" : "without fingerprints");
    // Both rounds use the same path, so the folder is emptied first and the second round does not
    // find the migrated store of the first.
    std::filesystem::remove_all(store_path().parent_path());
    std::filesystem::create_directories(store_path().parent_path());
    auto manager = keys().by_passphrase();
    {
      // A sealed store from before MS-1.
      storage::sqlite::Connection c(store_path().string());
      c.exec(fingerprints ? "CREATE TABLE nodes (id TEXT PRIMARY KEY, content TEXT NOT NULL, memory_kind TEXT, "
                            "epistemic_classification TEXT, state TEXT, created_at TEXT, data JSON NOT NULL, "
                            "content_fingerprint TEXT)"
                          : "CREATE TABLE nodes (id TEXT PRIMARY KEY, content TEXT NOT NULL, memory_kind TEXT, "
                            "epistemic_classification TEXT, state TEXT, created_at TEXT, data JSON NOT NULL)");
      // The two memories name each other, so both directions of the link can be checked after the
      // backfill.
      for (const auto& [id, json] : std::map<std::string, std::string>{
               {"old", R"({"id": "old", "content": "x", "superseded_by": "new", "accessibility": 0.25})"},
               {"new", R"({"id": "new", "content": "y", "supersedes": "old"})"}}) {
        c.execute("INSERT INTO nodes (id, content, data) VALUES (?, '[ENCRYPTED]', ?)",
                  {id, manager->encrypt_record(json, "nodes", id)});
        if (fingerprints) c.execute("UPDATE nodes SET content_fingerprint = 'md5' WHERE id = ?", {id});
      }
    }
    {
      // The stop is confined to this block. Its destructor has run by the time the store is opened
      // again below, so that opening can finish.
      const StopAtTheMigration stop;
      LogCapture logs;
      try {
        open_encrypted(manager);
        ADD_FAILURE() << "the opening went on after the stop";
      } catch (const storage::OpeningStopped& stopped) {
        EXPECT_NE(std::string(stopped.what()).find("the schema migration of store.db"), std::string::npos)
            << stopped.what();
      }
      // The stop must come before the one-time pass has announced itself, so no work was begun and
      // then abandoned.
      EXPECT_FALSE(logs.contains(std::string(storage::ONE_TIME_PASS_BEGINS))) << logs.text();
    }
    // The added column must be gone again. Had it been kept without being filled, the memory
    // called old would read as not superseded.
    EXPECT_EQ(std::get<std::int64_t>(raw_value("SELECT count(*) FROM pragma_table_info('nodes') WHERE name = ?",
                                               {std::string("superseded_by")})),
              0)
        << "the added columns were kept";

    LogCapture logs;
    auto store = open_encrypted(manager);
    // Both rows are filled at the second opening, and neither record holds a vector, hence 0
    // embeddings.
    EXPECT_TRUE(logs.contains("  Backfilled 2/2 nodes (0 embeddings)")) << logs.text();
    const auto old_row =
        store->execute_raw("SELECT superseded_by, accessibility FROM nodes WHERE id = ?", {std::string("old")});
    ASSERT_EQ(old_row.size(), 1u);
    EXPECT_EQ(old_row[0][0], Value(std::string("new")));
    EXPECT_EQ(old_row[0][1], Value(0.25));
    EXPECT_EQ(scalar(*store, "SELECT supersedes FROM nodes WHERE id = 'new'"), Value(std::string("old")));
    if (fingerprints) {
      // Both fingerprints are blanked by the end, whether the stopped opening or this one did it.
      EXPECT_EQ(scalar_int(*store, "SELECT count(*) FROM nodes WHERE content_fingerprint IS NULL"), 2);
    }
    EXPECT_EQ(meta(*this, "schema_version"), "2.1.0");
  }
}

// An encrypted store seals its vectors into the same column: a store whose
// memories carry none takes the running model as its pin, and one sealed
// vector, or an archived memory's vector (kept in its row, not in the
// sidecar), keeps another model out.
TEST_F(EncryptedBackendTest, TheModelPinSeesSealedAndArchivedVectors) {
  auto store = open_encrypted();
  // The store is empty, so this first pin binds nothing yet: as long as no vector is stored, the
  // next call can move the pin to another model.
  ASSERT_EQ(store->assert_embedding_model("mock-384d"), std::nullopt);
  ASSERT_TRUE(store->save_node(node("plain-memory", "a memory without its vector")));
  EXPECT_EQ(store->assert_embedding_model("all-MiniLM-L6-v2"), std::nullopt);
  EXPECT_EQ(meta(*this, "embedding_model"), "all-MiniLM-L6-v2");

  auto embedded = node("embedded", "a memory with its vector");
  embedded->content_embedding = std::vector<float>{0.6f, 0.8f};
  ASSERT_TRUE(store->save_node(embedded));
  ASSERT_TRUE(storage::is_encrypted_embedding(
      std::get<storage::sqlite::Blob>(store->execute_raw("SELECT embedding FROM nodes WHERE id = 'embedded'")[0][0])));
  // Archiving replaces the record with a pointer, which is why the sealed vector is checked before
  // this and the pin after it.
  ASSERT_GT(store->archive_node("embedded"), 0);
  ASSERT_TRUE(store->is_archived("embedded"));
  // Vectors from different models cannot be compared, so the other model is refused with an error,
  // and the refused call must leave the recorded pin as it was.
  EXPECT_THROW(store->assert_embedding_model("mock-384d"), base::ValueError);
  EXPECT_EQ(meta(*this, "embedding_model"), "all-MiniLM-L6-v2");
}

}  // namespace
}  // namespace orvel::testing
