// Opening: connection settings, schema creation, migration of older stores,
// the encrypted-store marker and the plaintext write guard.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <set>
#include <string_view>

#include "orvel/platform/files.hpp"
#include "orvel/platform/signals.hpp"
#include "orvel/storage/one_time_pass.hpp"
#include "orvel/storage/store_setup.hpp"
#include "sqlite_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::testing {
namespace {

using storage::sqlite::Value;

// Checks what opening a store settles before records are used: file permissions, connection
// settings, tables and indexes, migration of older layouts, and whether plaintext records are
// refused. Many tests prepare a file through a bare connection or an earlier opening, close it,
// then open a backend and inspect the result with SQL, metadata and captured log lines. The close
// matters, because the encrypted marker, the migration and the index repair all act at opening.
// The helpers here read the schema from SQLite itself, so the expectations do not rest on what the
// backend says about its own format.
std::set<std::string> schema_names(storage::SQLiteBackend& b, const char* type) {
  std::set<std::string> out;
  // Leaves out SQLite's internal objects, such as the automatic indexes behind text primary keys,
  // which would otherwise appear among the named ones.
  for (auto& r : b.execute_raw("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE "
                               "'sqlite_%'",
                               {std::string(type)}))
    out.insert(std::get<std::string>(r[0]));
  return out;
}

std::vector<std::string> node_columns(storage::SQLiteBackend& b) {
  std::vector<std::string> out;
  // Rows come in table order, so comparing the vectors checks the position of each column as well
  // as its name.
  for (auto& r : b.execute_raw("SELECT name FROM pragma_table_info('nodes')"))
    out.push_back(std::get<std::string>(r[0]));
  return out;
}

class SQLiteSchemaTest : public SQLiteTest {};

TEST_F(SQLiteSchemaTest, NewStoreHasTheWholeFormat) {
  LogCapture logs;
  auto store = open_store();
  EXPECT_TRUE(std::filesystem::exists(store_path()));
  // Comparing whole sets makes an unexpected extra table fail as well as a missing one.
  EXPECT_EQ(schema_names(*store, "table"),
            (std::set<std::string>{"metadata", "nodes", "edges", "staging_queue", "tombstones"}));
  EXPECT_EQ(schema_names(*store, "index"),
            (std::set<std::string>{"idx_nodes_kind", "idx_nodes_state", "idx_nodes_classification",
                                   "idx_edges_source", "idx_edges_target", "idx_edges_type",
                                   "idx_staging_priority_order", "idx_nodes_has_spec",
                                   "idx_nodes_is_gateway", "idx_nodes_cluster",
                                   "idx_nodes_superseded_by", "idx_nodes_created_at"}));
  // The first seven columns are the base table; the other fourteen are the ones the migration logs
  // as added, in the same order. A new store thus goes through the same column step as an old one.
  EXPECT_EQ(node_columns(*store),
            (std::vector<std::string>{"id", "content", "memory_kind", "epistemic_classification",
                                      "state", "created_at", "data", "accessibility",
                                      "salience_score", "cluster_id", "is_gateway",
                                      "last_accessed", "access_count", "superseded_by",
                                      "supersedes", "significant", "decay_resistance", "has_spec",
                                      "sensitivity", "embedding", "consolidated_at"}));
  EXPECT_EQ(store->get_meta_value("schema_version"), "2.0.0");
  EXPECT_EQ(store->get_meta_value("created_at"), "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(store->get_meta_value("tombstone_coverage_start"), "2025-01-02T03:04:05+00:00");
  // Creating the schema does not count as a modification, so this key has no row yet.
  EXPECT_EQ(store->get_meta_value("last_modified"), std::nullopt);
  ASSERT_TRUE(store->created_at());
  EXPECT_EQ(store->created_at()->iso(), "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(logs.count(
                "MS-1 schema migration: added columns ['accessibility', 'salience_score', "
                "'cluster_id', 'is_gateway', 'last_accessed', 'access_count', 'superseded_by', "
                "'supersedes', 'significant', 'decay_resistance', 'has_spec', 'sensitivity', "
                "'embedding', 'consolidated_at']"),
            1u);
  EXPECT_TRUE(logs.contains("MS-1 schema migration complete (v2.0.0)"));
  // With no rows there is nothing to fill, so the column step must not announce a backfill.
  EXPECT_FALSE(logs.contains("Backfilling"));
}

TEST_F(SQLiteSchemaTest, ConnectionSettingsOfAFileStore) {
  auto store = open_store();
  EXPECT_EQ(scalar_int(*store, "PRAGMA auto_vacuum"), storage::AUTO_VACUUM_INCREMENTAL);
  EXPECT_EQ(scalar_text(*store, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar_int(*store, "PRAGMA foreign_keys"), 1);
  // In milliseconds, so a blocked statement waits up to 30 seconds for a lock.
  EXPECT_EQ(scalar_int(*store, "PRAGMA busy_timeout"), 30000);
  // A negative value is a size in KiB, not a number of pages: about 32 MB of cache whatever the
  // page size.
  EXPECT_EQ(scalar_int(*store, "PRAGMA cache_size"), -32000);
  EXPECT_EQ(scalar_int(*store, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(scalar_int(*store, "PRAGMA temp_store"), 2);   // MEMORY
  EXPECT_EQ(scalar_int(*store, "PRAGMA secure_delete"), 1);
  // Counted in log pages: 20000 with 4096-byte pages lets the log reach about 82 MB before an
  // automatic checkpoint is tried.
  EXPECT_EQ(scalar_int(*store, "PRAGMA wal_autocheckpoint"), 20000);
  auto meta = store->get_metadata();
  EXPECT_EQ(meta.backend_type, "sqlite");
  EXPECT_EQ(meta.path, store_path().string());
  EXPECT_EQ((*meta.extra)["journal_mode"], "WAL");
}

TEST_F(SQLiteSchemaTest, ANewStoreFileAndItsLogAreOwnerOnly) {
  namespace fs = std::filesystem;
  auto store = open_store();
  ASSERT_TRUE(store->save_node(node("n1", "private memory content")));
  // Masks out the owner's bits, so the checks below pass only if no bit at all is set for group or
  // others.
  const auto group_or_other = fs::perms::group_all | fs::perms::others_all;
  EXPECT_EQ(fs::status(store_path()).permissions() & group_or_other, fs::perms::none);
  const fs::path wal = store_path().string() + "-wal";
  // Must be looked at while the store is open, since SQLite normally deletes the log when the last
  // connection closes.
  ASSERT_TRUE(fs::exists(wal));
  EXPECT_EQ(fs::status(wal).permissions() & group_or_other, fs::perms::none);
  // An existing store keeps the permissions it has.
  store->close();
  // Widened by hand, so the reopening would reveal a backend that tightens files it did not
  // create.
  fs::permissions(store_path(), fs::perms::group_read, fs::perm_options::add);
  store = open_store();
  EXPECT_NE(fs::status(store_path()).permissions() & fs::perms::group_read, fs::perms::none);
  store->close();

  // A store path that is a link to nothing yet: the store is made at the
  // link's target, owner-only too.
  const fs::path link = dir_ / "db" / "linked.db";
  const fs::path target = dir_ / "elsewhere" / "real.db";
  // Only the target's folder exists; the file itself has to come from the opening through the
  // link.
  fs::create_directories(target.parent_path());
  fs::create_symlink(target, link);
  auto linked = storage::SQLiteBackend::open(link, options());
  ASSERT_TRUE(linked->save_node(node("n1", "private memory content")));
  linked->close();
  ASSERT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::status(target).permissions() & group_or_other, fs::perms::none);

  // An empty file holds no store yet: one the umask left readable, at the
  // path or where a link leads, is made owner-only before the first write.
  const fs::path empty_target = dir_ / "elsewhere" / "empty.db";
  const fs::path empty_link = dir_ / "db" / "empty-link.db";
  fs::create_symlink(empty_target, empty_link);
  for (const fs::path& file : {dir_ / "db" / "empty.db", empty_target}) {
    platform::write_file_atomic(file, "");
    // The bits are added explicitly so that the case does not depend on the umask of the test run.
    fs::permissions(file, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  }
  for (const fs::path& path : {dir_ / "db" / "empty.db", empty_link}) {
    SCOPED_TRACE(path.string());
    auto made = storage::SQLiteBackend::open(path, options());
    ASSERT_TRUE(made->save_node(node("n1", "private memory content")));
    made->close();
    // status() follows links, so for the linked path this checks the file at the far end.
    EXPECT_EQ(fs::status(path).permissions() & group_or_other, fs::perms::none);
  }
  // The link must survive: making the file owner-only may not replace the link with a regular
  // file.
  EXPECT_TRUE(fs::is_symlink(empty_link));
}

// A store path whose links go round, or run past the 40 the kernel follows
// (SQLite itself would follow such a chain to its end and make the store
// there), is refused before SQLite opens it, and no file is made.
TEST_F(SQLiteSchemaTest, AStorePathWhoseLinksGoRoundIsRefused) {
  namespace fs = std::filesystem;
  const fs::path folder = dir_ / "links";
  fs::create_directories(folder / "end");
  // The targets are relative to the folder: round.db leads to loop and loop leads back to
  // round.db, so no walk ever ends.
  fs::create_symlink("loop", folder / "round.db");
  fs::create_symlink("round.db", folder / "loop");
  // One link more than the limit of 40, with an existing folder at its end, so only the count can
  // be the reason for the refusal.
  const fs::path chain = link_chain(folder, 41, "end/store.db");
  for (const fs::path& path : {folder / "round.db", chain}) {
    SCOPED_TRACE(path.string());
    try {
      // The close runs only if the opening wrongly succeeds; the failure is then recorded and the
      // remaining path is still tried.
      storage::SQLiteBackend::open(path, options())->close();
      ADD_FAILURE() << "opened";
    } catch (const platform::FileError& e) {
      EXPECT_EQ(e.code(), ELOOP);
      // The message names the path the caller gave, not the link at which the walk stopped.
      EXPECT_EQ(std::string(e.what()), path.string() + ": too many symbolic links (a loop, or more than 40)");
    }
  }
  EXPECT_TRUE(fs::is_empty(folder / "end")) << "a store was made at the chain's end";
}

// A store is only ever a regular file: a FIFO at the name is refused at once
// (SQLite's own open would wait there for a writer), read-only or not.
TEST_F(SQLiteSchemaTest, AStoreThatIsNoRegularFileIsRefusedWithoutWaiting) {
  const std::filesystem::path fifo = dir_ / "store.fifo";
  // Nothing ever opens the writing end, so an ordinary blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "read-write");
    storage::sqlite::OpenOptions o;
    o.read_only = read_only;
    try {
      // Uses the connection directly, which shows that the refusal sits below the backend and
      // covers other users of that class too.
      storage::sqlite::Connection conn(fifo.string(), o);
      ADD_FAILURE() << "opened";
    } catch (const storage::sqlite::SqliteError& e) {
      EXPECT_EQ(std::string(e.what()), fifo.string() + " is not a regular file");
    }
  }
}

TEST_F(SQLiteSchemaTest, MemoryStoreGetsOnlyTheInMemorySettings) {
  auto store = open_memory();
  EXPECT_EQ(scalar_int(*store, "PRAGMA foreign_keys"), 1);
  // SQLite cannot use a write-ahead log for an in-memory database, so asking for WAL would leave
  // this mode in place.
  EXPECT_EQ(scalar_text(*store, "PRAGMA journal_mode"), "memory");
  EXPECT_EQ(scalar_int(*store, "PRAGMA cache_size"), -32000);
  auto meta = store->get_metadata();
  EXPECT_EQ(meta.path, std::nullopt);
  EXPECT_EQ((*meta.extra)["journal_mode"], "memory");
  EXPECT_EQ(meta.version, "2.0.0");
  // Opening in memory must not even create the folder that a file store would use.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "db"));
}

TEST_F(SQLiteSchemaTest, ExistingStoreKeepsItsAutoVacuumModeAndMmapIsApplied) {
  std::filesystem::create_directories(store_path().parent_path());
  {
    storage::sqlite::Connection raw(store_path().string(), {});
    // Creating a table writes the header and fixes the mode, so the backend's own choice comes too
    // late without a full VACUUM.
    raw.exec("CREATE TABLE filler (x INTEGER)");  // a non-empty file in mode NONE
  }
  auto o = options();
  // 256 MiB (256 x 1024 x 1024 bytes), checked below as the limit SQLite reports for this
  // connection.
  o.mmap_size = 268435456;
  o.timeout = 5.0;
  auto store = storage::SQLiteBackend::open(store_path(), o);
  EXPECT_EQ(scalar_int(*store, "PRAGMA auto_vacuum"), 0);
  EXPECT_EQ(scalar_int(*store, "PRAGMA mmap_size"), 268435456);
  // The requested timeout of 5.0 does not lower the wait, which stays at 30000 ms.
  EXPECT_EQ(scalar_int(*store, "PRAGMA busy_timeout"), 30000);
}

TEST_F(SQLiteSchemaTest, AnEmptyFileCountsAsNew) {
  std::filesystem::create_directories(store_path().parent_path());
  // Zero bytes means no header, so the auto-vacuum mode can still be chosen as for a file that
  // does not exist.
  dir_.write("db/store.db", "");
  auto store = open_store();
  EXPECT_EQ(scalar_int(*store, "PRAGMA auto_vacuum"), storage::AUTO_VACUUM_INCREMENTAL);
}

TEST_F(SQLiteSchemaTest, ReopeningACurrentStoreDoesNoSchemaWork) {
  { auto first = open_store(); }
  // An hour passes, so an opening that stamped the creation time again would show 04:04:05 below.
  clock_.advance(3600);
  LogCapture logs;
  auto store = open_store();
  EXPECT_EQ(logs.records().size(), 0u) << logs.text();
  EXPECT_EQ(store->created_at()->iso(), "2025-01-02T03:04:05+00:00");
}

TEST_F(SQLiteSchemaTest, AMissingIndexIsRecreatedAtOpening) {
  {
    auto store = open_store();
    // Everything else stays current, so neither the version nor the columns hint that something is
    // missing.
    store->execute_raw("DROP INDEX idx_edges_type");
  }
  LogCapture logs;
  auto store = open_store();
  EXPECT_TRUE(schema_names(*store, "index").contains("idx_edges_type"));
  // The index comes back without the column migration running, which would have logged this
  // prefix.
  EXPECT_FALSE(logs.contains("MS-1"));
}

TEST_F(SQLiteSchemaTest, MigratesAStoreMadeBeforeTheIndexedColumns) {
  std::filesystem::create_directories(store_path().parent_path());
  {
    storage::sqlite::Connection raw(store_path().string(), {});
    raw.exec("CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT)");
    raw.exec(
        "CREATE TABLE nodes (id TEXT PRIMARY KEY, content TEXT NOT NULL, memory_kind TEXT, "
        "epistemic_classification TEXT, state TEXT, created_at TEXT, data JSON NOT NULL)");
    raw.exec("INSERT INTO metadata VALUES ('created_at', '2024-05-01T10:00:00+00:00')");
    raw.exec("INSERT INTO metadata VALUES ('schema_version', '1.0.0')");
    // The three records differ on purpose: this one has nested salience and temporal values, a
    // spec and a real embedding; the next has a top-level accessibility and an empty embedding;
    // the last has only the gateway flag.
    raw.execute("INSERT INTO nodes VALUES (?, ?, 'semantic', 'fact', 'active', ?, ?)",
                {std::string("a"), std::string("alpha"), std::string("2024-05-01T10:00:00+00:00"),
                 std::string(R"({"id": "a", "content_embedding": [0.5, 0.25], "spec": {"kind": "goal", "data": {}}, "salience": {"score": 0.9}, "temporal": {"access_count": 4}})")});
    raw.execute("INSERT INTO nodes VALUES (?, ?, 'semantic', 'fact', 'active', ?, ?)",
                {std::string("b"), std::string("beta"), std::string("2024-05-01T10:00:00+00:00"),
                 std::string(R"({"id": "b", "accessibility": 0.3, "content_embedding": []})")});
    raw.execute("INSERT INTO nodes VALUES (?, ?, 'semantic', 'fact', 'active', ?, ?)",
                {std::string("c"), std::string("gamma"), std::string("2024-05-01T10:00:00+00:00"),
                 std::string(R"({"id": "c", "is_gateway": true})")});
  }
  LogCapture logs;
  auto store = open_store();
  EXPECT_TRUE(logs.contains("  Backfilling 3 nodes from JSON data..."));
  // Only the first record counts: the empty list in the second and the absent one in the third
  // produce no blob.
  EXPECT_TRUE(logs.contains("  Backfilled 1 embeddings to BLOB column"));
  EXPECT_EQ(store->get_meta_value("schema_version"), "2.0.0");
  // The stamp already in the old store wins over the time of the migration.
  EXPECT_EQ(store->get_meta_value("created_at"), "2024-05-01T10:00:00+00:00");
  auto blob = scalar(*store, "SELECT embedding FROM nodes WHERE id = 'a'");
  ASSERT_TRUE(std::holds_alternative<storage::sqlite::Blob>(blob));
  // Embeddings are stored as little-endian 32-bit floats: 0.5 is 0x3F000000, giving 00 00 00 3F,
  // and 0.25 is 0x3E800000, giving 00 00 80 3E.
  EXPECT_EQ(std::get<storage::sqlite::Blob>(blob),
            (storage::sqlite::Blob{0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0x3E}));
  EXPECT_EQ(scalar_int(*store, "SELECT has_spec FROM nodes WHERE id = 'a'"), 1);
  EXPECT_EQ(scalar_int(*store, "SELECT has_spec FROM nodes WHERE id = 'b'"), 0);
  // An empty embedding becomes NULL rather than a zero-length blob.
  EXPECT_TRUE(storage::sqlite::is_null(scalar(*store, "SELECT embedding FROM nodes WHERE id = 'b'")));
  EXPECT_EQ(std::get<double>(scalar(*store, "SELECT salience_score FROM nodes WHERE id = 'a'")), 0.9);
  // A record without a salience score gets 0.5, and one without an accessibility gets 1.0, as
  // checked next for the first record.
  EXPECT_EQ(std::get<double>(scalar(*store, "SELECT salience_score FROM nodes WHERE id = 'b'")), 0.5);
  EXPECT_EQ(std::get<double>(scalar(*store, "SELECT accessibility FROM nodes WHERE id = 'a'")), 1.0);
  EXPECT_EQ(std::get<double>(scalar(*store, "SELECT accessibility FROM nodes WHERE id = 'b'")), 0.3);
  EXPECT_EQ(scalar_int(*store, "SELECT access_count FROM nodes WHERE id = 'a'"), 4);
  EXPECT_EQ(scalar_int(*store, "SELECT is_gateway FROM nodes WHERE id = 'c'"), 1);
  EXPECT_EQ(store->list_spec_node_ids(), std::vector<std::string>{"a"});
  EXPECT_TRUE(schema_names(*store, "table").contains("tombstones"));
}

TEST_F(SQLiteSchemaTest, MigrationOfNonJsonRecordsSkipsBothBackfillsAndStillStamps) {
  std::filesystem::create_directories(store_path().parent_path());
  {
    storage::sqlite::Connection raw(store_path().string(), {});
    raw.exec(
        "CREATE TABLE nodes (id TEXT PRIMARY KEY, content TEXT NOT NULL, memory_kind TEXT, "
        "epistemic_classification TEXT, state TEXT, created_at TEXT, data JSON NOT NULL)");
    // The data is no JSON, so no value can be extracted from it. There is no metadata table
    // either, so the migration has to create one before it can stamp the version.
    raw.exec("INSERT INTO nodes VALUES ('x', '[ENCRYPTED]', NULL, NULL, NULL, NULL, 'gAAAA-sealed')");
  }
  LogCapture logs;
  auto store = open_store();
  EXPECT_TRUE(logs.contains("  SQL backfill skipped (encrypted/non-JSON data)."));
  EXPECT_TRUE(logs.contains("  Embedding backfill skipped (encrypted/non-JSON data)."));
  EXPECT_EQ(store->get_meta_value("schema_version"), "2.0.0");
  // With both backfills skipped, this value cannot come from the record; it is the column's
  // default.
  EXPECT_EQ(std::get<double>(scalar(*store, "SELECT accessibility FROM nodes WHERE id = 'x'")), 1.0);
}

// A stop asked just before the migration's backfill ends the opening with
// nothing of the migration kept; the next opening adds the columns and fills
// them (the encrypted store's migration is held to the same in its tests).
TEST_F(SQLiteSchemaTest, AStopBeforeTheBackfillLeavesTheWholeMigrationToTheNextOpening) {
  std::filesystem::create_directories(store_path().parent_path());
  {
    storage::sqlite::Connection raw(store_path().string(), {});
    raw.exec(
        "CREATE TABLE nodes (id TEXT PRIMARY KEY, content TEXT NOT NULL, memory_kind TEXT, "
        "epistemic_classification TEXT, state TEXT, created_at TEXT, data JSON NOT NULL)");
    // The new column has something to receive, so a migration that added it without filling it
    // would be noticed.
    raw.exec(R"(INSERT INTO nodes (id, content, data) VALUES ('old', 'x', '{"id": "old", "superseded_by": "new"}'))");
  }
  {
    // The hook raises the stop flag at a named step of the setup, which places the stop exactly,
    // with no real signal and no timing involved.
    storage::set_setup_step_hook([](std::string_view at) {
      if (at == "schema: stamped") platform::raise_interrupt_flag(SIGTERM);
    });
    // Removes the hook and clears the flag when the block ends. Without this the second opening
    // below would be stopped in the same way, and the flag could leak into later tests.
    struct Reset {
      ~Reset() {
        storage::set_setup_step_hook({});
        platform::clear_interrupt_flag();
      }
    } reset;
    EXPECT_THROW(open_store(), storage::OpeningStopped);
  }
  // Looks through a bare connection because opening a backend would run the migration again. An
  // empty result shows that the added columns were rolled back with the rest.
  EXPECT_EQ(raw_connection(1000)->query("SELECT 1 FROM pragma_table_info('nodes') WHERE name = 'superseded_by'").size(),
            0u);
  auto store = open_store();
  // The second opening does both halves, adding the column and copying the value out of the JSON.
  EXPECT_EQ(scalar(*store, "SELECT superseded_by FROM nodes WHERE id = 'old'"), Value(std::string("new")));
  EXPECT_EQ(store->get_meta_value("schema_version"), "2.0.0");
}

TEST_F(SQLiteSchemaTest, EncryptedMarkerValues) {
  struct Case {
    std::optional<std::string> value;
    bool refused;
  };
  // The marker is compared without regard to case or surrounding spaces, as "  yes " shows. An
  // empty value counts the same as no row.
  const Case cases[] = {{"true", true},  {"TRUE", true},     {"  yes ", true}, {"1", true},
                        {"false", false}, {"0", false},      {"", false},      {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<no row>"));
    {
      auto store = open_store();
      // The file is shared by all cases, so the previous marker must go first. This works even
      // after a refusing case, because the guard covers records and not metadata.
      store->execute_raw("DELETE FROM metadata WHERE key = 'encrypted'");
      if (c.value) store->set_meta_value("encrypted", *c.value);
    }
    // A second opening is needed: the marker is read at opening, so the instance that wrote it
    // would not change its answer.
    auto store = open_store();
    EXPECT_EQ(store->refuses_plaintext_records(), c.refused);
  }
}

TEST_F(SQLiteSchemaTest, MarkerTestFailsClosedButAMissingMetadataTableMeansPlain) {
  auto store = open_store();
  // Without the table there can be no marker, so the answer is a plain false and not an error.
  store->execute_raw("DROP TABLE metadata");
  EXPECT_FALSE(store->_detect_encrypted_marker());
  // A metadata table that cannot be read is an error, never "not encrypted".
  store->execute_raw("CREATE VIEW metadata AS SELECT 1 AS other_column");
  EXPECT_THROW(store->_detect_encrypted_marker(), storage::sqlite::SqliteError);
}

TEST_F(SQLiteSchemaTest, GuardRefusesPlaintextRecordsButNotMetadata) {
  {
    auto store = open_store();
    // Written in an opening of its own; the guard below belongs to the next instance, which finds
    // the marker at the start.
    store->set_meta_value("encrypted", "true");
  }
  auto store = open_store();
  try {
    store->_guard_plaintext_record_write("edge");
    FAIL() << "no refusal";
  } catch (const storage::PermanentPersistError& e) {
    const std::string msg = e.what();
    // rfind from position 0 succeeds only at the very start, so this tests a prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(msg.rfind("Refusing to write a plaintext edge into encrypted DB '" +
                            store_path().string() + "' with the PLAIN SQLite backend",
                        0),
              0u)
        << msg;
    EXPECT_NE(msg.find("(Metadata reads/writes remain allowed.)"), std::string::npos);
  }
  auto stub = core::MemoryNode::from_stub(base::Json::object());
  EXPECT_THROW(store->save_node(stub), storage::PermanentPersistError);  // guard before stub test
  EXPECT_THROW(store->save_edge(edge("e", "a", "b")), storage::PermanentPersistError);
  store->set_incident_write_lock(true);
  // With the lock set the save returns false and does not throw, which proves that the lock is
  // looked at first. The lock is lifted again before the metadata check.
  EXPECT_FALSE(store->save_node(node("n", "content of n")));  // write lock before the guard
  store->set_incident_write_lock(false);
  store->set_meta_value("k", "v");
  EXPECT_EQ(store->get_meta_value("k"), "v");
}

TEST_F(SQLiteSchemaTest, MarkerWrittenAfterOpeningIsNotSeenByTheRecordGuard) {
  auto store = open_memory();
  store->set_meta_value("encrypted", "yes");
  EXPECT_FALSE(store->refuses_plaintext_records());  // noted at opening only
}

TEST_F(SQLiteSchemaTest, CloseTwiceAndUseAfterClose) {
  auto store = open_store();
  store->close();
  // A second close must do nothing, so an owner may close explicitly and let a later cleanup close
  // again.
  store->close();
  // Use after closing surfaces as an ordinary database error the caller can catch.
  EXPECT_THROW(store->count_nodes(), storage::sqlite::SqliteError);
}

TEST_F(SQLiteSchemaTest, CheckSameThreadRefusesOtherThreads) {
  auto o = options();
  o.check_same_thread = true;
  auto store = storage::SQLiteBackend::open(store_path(), o);
  // The thread that opened the store may use it, so the refusal below is due to the other thread
  // alone.
  EXPECT_EQ(store->count_nodes(), 0);
  // The expectation sits inside the thread because an exception leaving a thread function would
  // end the whole process.
  std::thread other([&] { EXPECT_THROW(store->count_nodes(), storage::sqlite::SqliteError); });
  other.join();
}

TEST_F(SQLiteSchemaTest, FactoryBuildsTheSqliteBackend) {
  storage::BackendOptions o;
  o.path = store_path().string();
  // The factory options take this size as text, unlike the backend's own options, which take a
  // number.
  o.mmap_size = std::string("0");
  auto backend = storage::create_storage_backend("sqlite", o);
  // The factory returns the general interface, so the cast is what proves which backend was built.
  ASSERT_TRUE(std::dynamic_pointer_cast<storage::SQLiteBackend>(backend));
  EXPECT_EQ(backend->get_metadata().backend_type, "sqlite");
  EXPECT_TRUE(std::filesystem::exists(store_path()));
}

}  // namespace
}  // namespace orvel::testing
