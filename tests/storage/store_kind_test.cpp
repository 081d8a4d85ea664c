// What a file at a store's path is: a store, what a set-up cut short left, a
// database without tables or another program's database, told by the
// tables and indexes a set-up makes (with their texts) and the metadata keys
// it writes; a hot rollback journal is rolled back before the file is judged.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/platform/files.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_kind.hpp"
#include "orvel/storage/store_setup.hpp"
#include "storage/hot_journal.hpp"
#include "support/temp_dir.hpp"

namespace orvel::storage {
namespace {

namespace fs = std::filesystem;
using Is = StoreKind::Is;

void run_statements(const fs::path& path, const std::vector<std::string>& statements) {
  sqlite::Connection con(path.string());
  for (const std::string& sql : statements) con.exec(sql.c_str());
  con.close();
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The statements of a set-up up to (not with) the first one that contains `until`.
std::vector<std::string> set_up_until(std::string_view until) {
  std::vector<std::string> out;
  for (const auto& sql : set_up_statements()) {
    if (!until.empty() && sql.find(until) != std::string::npos) break;
    out.push_back(sql);
  }
  return out;
}

std::vector<std::string> with(std::vector<std::string> statements, const std::vector<std::string>& more) {
  statements.insert(statements.end(), more.begin(), more.end());
  return statements;
}

const std::string kMetadata(CREATE_METADATA_SQL);
const std::string kStamps =
    "INSERT INTO metadata VALUES ('created_at', '2026-01-01T00:00:00+00:00'), ('schema_version', '2.0.0'), "
    "('tombstone_coverage_start', '2026-01-01T00:00:00+00:00')";
const std::string kEnvelope =
    "INSERT INTO metadata VALUES ('encrypted', 'true'), ('encryption_version', '2.0'), ('wrapped_dek', 'd3JhcA=='), "
    "('wrapped_dek_recovery', 'cmVjb3Zlcnk='), ('hw_fingerprint_hash', 'ab'), ('encryption_salt', '00'), "
    "('instance_uuid', 'u')";

// Each state a set-up cut short leaves (this version's steps, an earlier
// version's one by one), the stores beside them, and what is another
// program's: read as they stand, with nothing made beside them.
TEST(StoreKind, TellsAStoreACutSetUpAndAnotherProgramsDatabaseApart) {
  orvel::testing::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> statements;
    Is is;
    bool envelope = false;
    std::vector<std::string> tables = {};
    bool seal_owed = false;
    bool only_stamps = false;
  };
  const std::vector<Case> cases = {
      {"an empty metadata table", {kMetadata}, Is::cut_set_up},
      {"a key envelope and no schema", {kMetadata, kEnvelope}, Is::cut_set_up, true},
      {"the plaintext acknowledgement", {kMetadata, "INSERT INTO metadata VALUES ('plaintext_acknowledged', '1')"},
       Is::cut_set_up},
      {"tables made one by one, before the stamps", set_up_until("idx_nodes_state"), Is::cut_set_up},
      {"part of the MS-1 columns", set_up_until("salience_score"), Is::cut_set_up},
      {"the whole schema without its version",
       with(set_up_statements(), {"INSERT INTO metadata VALUES ('created_at', '2026-01-01T00:00:00+00:00')"}),
       Is::cut_set_up},
      {"what a first opening writes, beside a cut set-up's tables",
       with(set_up_until("idx_nodes_kind"),
            {"INSERT INTO metadata VALUES ('" + std::string(SQLiteBackend::EMBEDDING_MODEL_META_KEY) +
                 "', 'all-MiniLM-L6-v2'), ('" + std::string(SWITCH_TOMBSTONES_SETTLED_META_KEY) +
                 "', '2026-01-01T00:00:00+00:00')"}),
       Is::cut_set_up},
      {"the schema without its last indexes", with(set_up_until("idx_nodes_superseded_by"), {kStamps}), Is::store,
       false, {}, false, true},
      {"the schema and what a first opening writes",
       with(set_up_statements(),
            {kStamps, "INSERT INTO metadata VALUES ('" + std::string(SQLiteBackend::EMBEDDING_MODEL_META_KEY) +
                          "', 'all-MiniLM-L6-v2'), ('" + std::string(SWITCH_TOMBSTONES_SETTLED_META_KEY) +
                          "', '2026-01-01T00:00:00+00:00')"}),
       Is::store, false, {}, false, true},
      {"a plaintext start's empty store",
       with(set_up_statements(), {kStamps, "INSERT INTO metadata VALUES ('plaintext_acknowledged', '1')"}),
       Is::store},
      {"an empty store that forgot a memory",
       with(set_up_statements(), {kStamps, "INSERT INTO tombstones VALUES ('n', '2026-01-01T00:00:00+00:00')"}),
       Is::store},
      {"an import's empty store, its seal owed",
       with(set_up_statements(),
            {kStamps, "INSERT INTO metadata VALUES ('" + std::string(SEAL_OWED_META_KEY) + "', '{}')"}),
       Is::store, false, {}, true},
      {"an envelope, then the schema", with(set_up_statements(), {kEnvelope, kStamps}), Is::store, true},
      {"a store whose import's sealing is owed",
       with(set_up_statements(),
            {kStamps, "INSERT INTO nodes (id, content, data) VALUES ('n', 'x', '{}')",
             "INSERT INTO metadata VALUES ('" + std::string(SEAL_OWED_META_KEY) + "', 'now')"}),
       Is::store, false, {}, true},
      {"a set-up's tables with a memory in them, before the stamps",
       with(set_up_until("idx_nodes_kind"), {"INSERT INTO nodes (id, content, data) VALUES ('n', 'x', '{}')"}),
       Is::foreign, false, {"edges", "metadata", "nodes"}},
      {"a key no set-up writes", {kMetadata, "INSERT INTO metadata VALUES ('favourite', 'tea')"}, Is::foreign, false,
       {"metadata"}},
      {"a schema version that is no version beside a set-up's tables",
       with(set_up_until("idx_nodes_kind"), {"INSERT INTO metadata VALUES ('schema_version', 'banana')"}),
       Is::foreign, false, {"edges", "metadata", "nodes"}},
      {"another program's empty nodes and edges beside a metadata table",
       {kMetadata, "CREATE TABLE nodes (id INTEGER PRIMARY KEY, label TEXT)",
        "CREATE TABLE edges (a INTEGER, b INTEGER)"},
       Is::foreign, false, {"edges", "metadata", "nodes"}},
      {"an index of another program's on a set-up's table",
       {kMetadata, std::string(CREATE_NODES_SQL), "CREATE INDEX by_content ON nodes(content)"}, Is::foreign, false,
       {"metadata", "nodes"}},
      {"no table", {"PRAGMA user_version = 7"}, Is::no_tables},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name;
    fs::create_directories(folder);
    const fs::path file = folder / "orvel_memory.db";
    run_statements(file, c.statements);
    const std::string bytes = platform::read_file(file);
    const StoreKind kind = store_kind(file);
    EXPECT_EQ(kind.is, c.is);
    EXPECT_EQ(kind.envelope, c.envelope);
    EXPECT_EQ(kind.tables, c.tables);
    EXPECT_EQ(kind.seal_owed, c.seal_owed);
    EXPECT_EQ(kind.only_stamps, c.only_stamps);
    EXPECT_EQ(kind.not_made(), c.is == Is::no_tables || (c.is == Is::cut_set_up && !c.envelope));
    EXPECT_EQ(kind.not_made_with_key(), kind.not_made() || c.only_stamps);
    EXPECT_EQ(kind.owes_seal(), c.seal_owed && !c.envelope);
    EXPECT_EQ(platform::read_file(file), bytes);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"orvel_memory.db"}) << "a file was made beside it";
    if (c.is == Is::foreign) {
      EXPECT_THROW(refuse_not_a_store(file), NotAStore);
    } else {
      EXPECT_NO_THROW(refuse_not_a_store(file));
    }
  }

  // What the store's own backends make, and what is no database at all.
  const fs::path made = dir / "made.db";
  SQLiteBackend::open<SQLiteBackend>(made.string())->close();
  EXPECT_EQ(store_kind(made).is, Is::store);
  EXPECT_EQ(store_kind(dir / "missing.db").is, Is::nothing);
  platform::write_file_atomic(dir / "empty.db", "");
  EXPECT_EQ(store_kind(dir / "empty.db").is, Is::nothing);
  EXPECT_TRUE(store_kind(dir / "empty.db").not_made());
  platform::write_file_atomic(dir / "notes.txt", "groceries: milk, bread\n");
  EXPECT_EQ(store_kind(dir / "notes.txt").is, Is::not_a_database);
}

// A write cut short by a kill leaves a hot rollback journal, which a
// read-only connection cannot roll back: it is rolled back (as the file's own
// program would at its next open) before the file is judged, whether it is
// what a set-up left or another program's database. A journal that cannot be
// rolled back is named in the refusal, with what to do, and so is one beside
// a reader's own connection.
TEST(StoreKind, AHotJournalIsRolledBackBeforeTheFileIsJudged) {
  orvel::testing::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> before;  // committed
    std::string cut;                  // the write a kill cuts short
    Is is;
  };
  const std::vector<Case> cases = {
      {"a cut set-up", {kMetadata, "INSERT INTO metadata VALUES ('plaintext_acknowledged', '1')"}, kEnvelope,
       Is::cut_set_up},
      {"another program's database", {"CREATE TABLE bookmarks (url TEXT)", "INSERT INTO bookmarks VALUES ('a')"},
       "INSERT INTO bookmarks VALUES ('b')", Is::foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (c.name + ".db");
    run_statements(file, c.before);
    orvel::testing::leave_hot_journal(file, c.cut);
    const fs::path journal = file.string() + "-journal";
    {
      sqlite::OpenOptions read_only;
      read_only.read_only = true;
      sqlite::Connection reader(file.string(), read_only);
      EXPECT_THROW(reader.query_one("SELECT count(*) FROM sqlite_master"), sqlite::SqliteError) << "not hot";
      // A reader's own connection cannot roll it back: it says so, and names
      // the journal, which stays.
      try {
        (void)read_store_kind(reader);
        ADD_FAILURE() << "read beside a hot journal";
      } catch (const StoreUnreadable& exc) {
        EXPECT_NE(std::string(exc.what()).find("the rollback journal " + journal.string() + " beside it"),
                  std::string::npos)
            << exc.what();
      }
      EXPECT_TRUE(fs::exists(journal));
    }
    const StoreKind kind = store_kind(file);
    EXPECT_EQ(kind.is, c.is);
    EXPECT_FALSE(kind.envelope) << "the write cut short was kept";
    EXPECT_FALSE(fs::exists(journal));
  }

  const fs::path stuck = dir / "stuck.db";
  run_statements(stuck, {kMetadata});
  fs::create_directory(stuck.string() + "-journal");
  try {
    (void)store_kind(stuck, "shown.db");
    ADD_FAILURE() << "a file that could not be read was judged";
  } catch (const StoreUnreadable& exc) {
    const std::string text = exc.what();
    EXPECT_EQ(text.rfind("shown.db could not be read to tell whether it is an Orvel store (", 0), 0u) << text;
    EXPECT_NE(text.find("): the rollback journal " + stuck.string() +
                        "-journal beside it holds a write that was cut short, and it could not be rolled back here. "
                        "If this data directory has never held memories (a set-up cut short), remove both files and "
                        "run the command again; otherwise copy both elsewhere before anything else"),
              std::string::npos)
        << text;
  }
}

// A WAL database whose log lies beside it without its index (no process has
// it open) is read with its log, and nothing is written: the file and its
// log stay byte for byte as they were, and no index is left beside it. So
// is one beside a rollback journal, which is none of its writes.
TEST(StoreKind, AWalDatabaseWithItsLogAndNoIndexIsReadWithoutMakingOne) {
  orvel::testing::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> statements;
    bool journal_beside;
    Is is;
    std::vector<std::string> tables;
  };
  const std::vector<Case> cases = {
      {"another program's", {"CREATE TABLE bookmarks (url TEXT)"}, false, Is::foreign, {"bookmarks"}},
      {"another program's, a journal beside it",
       {"CREATE TABLE bookmarks (url TEXT)", "INSERT INTO bookmarks VALUES ('a')"}, true, Is::foreign, {"bookmarks"}},
      {"a store", with(set_up_statements(), {kStamps}), false, Is::store, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path app = dir / c.name / "app" / "app.sqlite";
    const fs::path copy = dir / c.name / "copy" / "app.sqlite";
    fs::create_directories(app.parent_path());
    fs::create_directories(copy.parent_path());
    sqlite::Connection con(app.string());
    con.exec("PRAGMA journal_mode = WAL");
    con.exec("PRAGMA wal_autocheckpoint = 0");
    for (const auto& sql : c.statements) con.exec(sql.c_str());
    // The database and its log as a kill leaves them, without the index.
    fs::copy_file(app, copy);
    fs::copy_file(app.string() + "-wal", copy.string() + "-wal");
    con.close();
    if (c.journal_beside) platform::write_file_atomic(copy.string() + "-journal", std::string(4096, 'j'));
    const std::string bytes = platform::read_file(copy);
    const std::string log = platform::read_file(copy.string() + "-wal");
    ASSERT_FALSE(log.empty());
    const StoreKind kind = store_kind(copy);
    EXPECT_EQ(kind.is, c.is);
    EXPECT_EQ(kind.tables, c.tables);
    EXPECT_FALSE(fs::exists(copy.string() + "-shm"));
    EXPECT_EQ(platform::read_file(copy), bytes) << "the log was folded into the file";
    ASSERT_TRUE(fs::exists(copy.string() + "-wal")) << "the log was taken away";
    EXPECT_EQ(platform::read_file(copy.string() + "-wal"), log);
    if (c.journal_beside) {
      EXPECT_EQ(platform::read_file(copy.string() + "-journal"), std::string(4096, 'j'));
    }
    if (c.is == Is::foreign) {
      EXPECT_THROW(refuse_not_a_store(copy), NotAStore);
    }
  }
}

}  // namespace
}  // namespace orvel::storage
