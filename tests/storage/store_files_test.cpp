// Which names are a store's files: what a backup or an export must never
// replace, and what import, restore or a switch must not take for a store.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/base/digest.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_files.hpp"
#include "orvel/storage/store_lock.hpp"
#include "orvel/storage/store_setup.hpp"
#include "storage/migration_fixture.hpp"
#include "support/temp_dir.hpp"

namespace orvel::storage {
namespace {

namespace fs = std::filesystem;

const std::string kSnapshotTail = "20261214T110000Z-4242-0123abcd.snapshot";

// A store reached through a link made before it (the data directory's
// db/orvel_memory.db, say, leading to real/x.db): SQLite and the lock put
// their files beside the target, the cold tier lies beside the link's name.
// A name of either counts, through any spelling of the folder; a link named
// as the path is not followed, and other names beside the store are free.
TEST(StoreFileNames, AStoreAndItsFilesByAnySpelling) {
  orvel::testing::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "data" / "db");
  platform::write_file_atomic(dir / "real" / "x.db", "store");
  const fs::path store = dir / "data" / "db" / "orvel_memory.db";
  fs::create_symlink(dir / "real" / "x.db", store);
  fs::create_directory_symlink(dir / "real", dir / "real-link");
  fs::create_symlink(dir / "real" / "x.db", dir / "real" / "pointer");

  struct Case {
    fs::path path;
    const char* role;  // nullptr: none of the store's files
  };
  const std::vector<Case> cases = {
      {store, ""},
      {dir / "data" / "db" / ".." / "db" / "orvel_memory.db", ""},
      {dir / "real" / "x.db", ""},
      {dir / "real-link" / "x.db", ""},
      {dir / "real-link" / "x.db-wal", "the write-ahead log"},
      {dir / "real" / "x.db-shm", "the shared-memory index"},
      {dir / "real" / "x.db-journal", "the rollback journal"},
      {dir / "real" / "x.db.lock", "the lock file"},
      {dir / "data" / "db" / "orvel_memory.db.cold", "the cold tier"},
      {dir / "data" / "db" / "orvel_memory.db.cold-wal", "the write-ahead log of the cold tier"},
      {dir / "real" / ("." + std::string("x.db.backup-") + kSnapshotTail), "a backup's snapshot"},
      {dir / "real" / (".x.db.backup-" + kSnapshotTail + ".lock"), "the lock file of a backup's snapshot"},
      {dir / "real" / ("." + base::sha256_hex("x.db").substr(0, 16) + ".backup-" + kSnapshotTail + "-journal"),
       "the rollback journal of a backup's snapshot"},
      {dir / "real" / "pointer", nullptr},
      {dir / "real" / "x.db.cold.lock", nullptr},
      {dir / "real" / "x.db.bak", nullptr},
      {dir / "real" / "x.db-wal.gz", nullptr},
      {dir / "real" / (".x.db.backup-" + kSnapshotTail + ".old"), nullptr},
      {dir / "elsewhere" / "x.db", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto named = names_store_file(store, c.path);
    ASSERT_EQ(named.has_value(), c.role != nullptr);
    if (!named) continue;
    EXPECT_EQ(named->role, c.role);
    EXPECT_EQ(named->store, store);
  }
}

// An SQLite database at `path`, as a store is.
void make_database(const fs::path& path) {
  sqlite::Connection con(path.string());
  con.exec("CREATE TABLE t(x)");
  con.close();
}

// The companion of a store is a name beside an SQLite file of that store's
// name (by its header; an empty file counts, as SQLite opens it as a store),
// the longest suffix first; beside an ordinary file, or none, the name is
// free for a store of its own. A snapshot's name, in either form, is found
// through the files beside it; so is a link that leads to a companion. A
// lock file that a process holds counts whatever lies beside it.
TEST(StoreFileNames, ACompanionIsTheNameOfAFileOfAStoreBesideIt) {
  orvel::testing::TempDir dir;
  const std::string long_name = std::string(200, 'l') + ".db";
  for (const std::string& name : {std::string("s.db"), std::string("s.db.cold"), long_name})
    make_database(dir / name);
  platform::write_file_atomic(dir / "groceries", "milk, bread");
  platform::write_file_atomic(dir / "work", "to do");
  platform::write_file_atomic(dir / "empty", "");
  fs::create_directories(dir / "folder.db");
  fs::create_symlink(dir / "s.db-wal", dir / "to-the-log");
  fs::create_symlink(dir / "s.db", dir / "to-the-store");
  const StoreLock held = StoreLock::acquire(dir / "held", "orvel import");
  platform::write_file_atomic(dir / "free.lock", "");

  using Kind = StoreFileName::Kind;
  struct Case {
    std::string name;
    std::string store;  // empty: none
    std::string role;
    Kind kind = Kind::OfAStore;
  };
  const std::vector<Case> cases = {
      {"s.db-wal", "s.db", "the write-ahead log"},
      {"s.db.lock", "s.db", "the lock file"},
      {"s.db.cold", "s.db", "the cold tier"},
      {"s.db.cold-wal", "s.db", "the write-ahead log of the cold tier"},
      {"s.db.cold.lock", "s.db.cold", "the lock file"},
      {".s.db.backup-" + kSnapshotTail + "-wal", "s.db", "the write-ahead log of a backup's snapshot"},
      {"." + base::sha256_hex(long_name).substr(0, 16) + ".backup-" + kSnapshotTail, long_name,
       "a backup's snapshot"},
      {"to-the-log", "s.db", "the write-ahead log"},
      {"to-the-store.cold", "to-the-store", "the cold tier"},
      {"empty-wal", "empty", "the write-ahead log"},
      {"empty-journal", "empty", "the rollback journal"},
      {"held.lock", "held.lock", "", Kind::HeldLock},
      {"s.db", "", ""},
      {"empty", "", ""},
      {"t.db-wal", "", ""},
      {"my-journal", "", ""},
      {"folder.db.lock", "", ""},
      {"groceries.cold", "", ""},
      {"work.lock", "", ""},
      {"free.lock", "", ""},
      {".t.db.backup-" + kSnapshotTail, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = companion_of_a_store(dir / c.name);
    ASSERT_EQ(found.has_value(), !c.store.empty());
    if (!found) continue;
    EXPECT_EQ(found->store, dir / c.store);
    EXPECT_EQ(found->role, c.role);
    EXPECT_EQ(found->kind, c.kind);
  }
  EXPECT_EQ(companion_of_a_store(dir / "held.lock")->describe(dir / "held.lock"),
            (dir / "held.lock").string() + " is the lock file of a store, held by 'orvel import' (process " +
                std::to_string(::getpid()) + ")");
  const StoreFileName log{dir / "s.db", "the write-ahead log"};
  EXPECT_EQ(log.describe(dir / "s.db-wal"),
            (dir / "s.db-wal").string() + " is the write-ahead log of the store " + (dir / "s.db").string());
  EXPECT_EQ((StoreFileName{"s.db", ""}).describe("s.db"), "s.db is the store itself");
  EXPECT_EQ((StoreFileName{"s.db", ""}).describe("./s.db"), "./s.db is the store s.db itself");
}

// An output is placed only where it lands on no store's file, whichever
// store, however its path is spelt: the folders it makes (here for a `..`)
// go again when it is refused, and a FIFO at its name is refused without
// waiting for a writer. A link at the name is the output's to replace; so
// is an ordinary file beside an ordinary file, whatever its name.
TEST(StoreFileNames, AnOutputIsPlacedOnlyWhereItLandsOnNoStoresFile) {
  orvel::testing::TempDir dir;
  const fs::path read = dir / "read.db";
  make_database(read);
  make_database(dir / "other.db");
  platform::write_file_atomic(dir / "empty", "");
  platform::write_file_atomic(dir / "groceries", "milk, bread");
  platform::write_file_atomic(dir / "work", "to do");
  platform::write_file_atomic(dir / "old.orvelbak", "ORVELBAK an earlier container");
  fs::create_directories(dir / "sub");
  fs::create_symlink(dir / "other.db", dir / "link-to-other");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const StoreLock held = StoreLock::acquire(dir / "held", "orvel import");

  const std::string never = ", and a test never replaces a store or one of its files; nothing was written";
  struct Case {
    std::string out;       // below `dir`
    std::string refusal;   // after the path; empty: placed
  };
  const std::vector<Case> cases = {
      {"read.db", " is the store itself" + never},
      {"nx/../read.db-wal", " is the write-ahead log of the store " + read.string() + never},
      {"nx/ny/../../other.db", " is an SQLite database (a store)" + never},
      {"nx/../other.db.lock", " is the lock file of the store " + (dir / "nx" / ".." / "other.db").string() + never},
      {"empty", " is an empty file, which SQLite opens as a store" + never},
      {"nx/../empty-journal", " is the rollback journal of the store " + (dir / "nx/../empty").string() + never},
      {"held.lock", " is the lock file of a store, held by 'orvel import' (process " + std::to_string(::getpid()) +
                        ")" + never},
      {"fifo", " is not a regular file, and a test replaces only a file; nothing was written"},
      {"sub", " is a folder, and a test is one file: name that file; nothing was written"},
      {"nx/", " is a folder, and a test is one file: name that file; nothing was written"},
      {"groceries.cold", ""},
      {"work.lock", ""},
      {"old.orvelbak", ""},
      {"link-to-other", ""},
      {"nx/../new.orvelbak", ""},
  };
  std::vector<std::string> before;
  for (const auto& entry : fs::directory_iterator(dir.path())) before.push_back(entry.path().filename().string());
  std::sort(before.begin(), before.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const fs::path out = dir / c.out;
    try {
      const OutputPlace place = place_output(read, out, "a test");
      EXPECT_EQ(c.refusal, "") << "placed";
      EXPECT_EQ(place.folder.identity(), platform::identity_of(dir.path()));
      EXPECT_EQ(place.name, out.filename().string());
      std::error_code ec;
      fs::remove(dir / "nx", ec);
    } catch (const OutputRefused& refused) {
      EXPECT_EQ(refused.what(), out.string() + c.refusal);
    }
    std::vector<std::string> after;
    for (const auto& entry : fs::directory_iterator(dir.path())) after.push_back(entry.path().filename().string());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
  }
}

// A snapshot's every file fits the file-name limit, whatever the store's
// name; the name of a short one keeps the store's name.
TEST(StoreFileNames, SnapshotNamesFitTheFileNameLimit) {
  for (const std::size_t length : {1u, 150u, 196u, 197u, 242u}) {
    SCOPED_TRACE(length);
    const std::string store(length, 'n');
    const BackupSnapshotNames names(store);
    const std::string name = names.name("20261214T110000Z", 4194304, "0123abcd");
    EXPECT_LE(name.size() + std::string("-journal").size(), FILE_NAME_MAX);
    EXPECT_EQ(name.rfind("." + store + ".backup-", 0) == 0, length <= 196) << name;
    EXPECT_EQ(names.length_of(name + "-journal"), name.size());
    EXPECT_EQ(names.snapshot_of(name + ".lock"), name);
    EXPECT_EQ(store_file_role(store, name + ".lock"), "the lock file of a backup's snapshot");
  }
}

}  // namespace
}  // namespace orvel::storage

namespace orvel::storage {
namespace {

namespace fs = std::filesystem;

void make_table(const fs::path& path, const std::vector<std::string>& statements) {
  sqlite::Connection con(path.string());
  for (const std::string& sql : statements) con.exec(sql.c_str());
  con.close();
}

// A store's file, or one of its SQLite files or its cold tier's, that has
// another name is found, spelt beside the caller's spelling of the store (or
// beside the file its links lead to, where SQLite keeps its files), and its
// names counted; the store lock, a backup's snapshot, a folder and a file
// with one name are none of it. Only stat() looks: nothing is made.
TEST(StoreFileNames, AStoreFileWithAnotherNameIsFoundWhereSQLiteWouldWriteIt) {
  orvel::testing::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "data" / "db");
  fs::create_directories(dir / "elsewhere");
  const fs::path store = dir / "data" / "db" / "orvel_memory.db";
  const fs::path linked = dir / "data" / "db" / "linked.db";  // a link to real/x.db
  fs::create_symlink(dir / "real" / "x.db", linked);
  struct Case {
    std::string name;
    fs::path store;           // as the caller names it
    fs::path file;            // the file given another name
    fs::path shown;           // the path named in the refusal; empty: none
    std::uintmax_t names = 2;
  };
  const std::vector<Case> cases = {
      {"the store", store, store, store},
      {"its log", store, dir / "data" / "db" / "orvel_memory.db-wal", dir / "data" / "db" / "orvel_memory.db-wal"},
      {"its index", store, dir / "data" / "db" / "orvel_memory.db-shm", dir / "data" / "db" / "orvel_memory.db-shm"},
      {"its journal", store, dir / "data" / "db" / "orvel_memory.db-journal",
       dir / "data" / "db" / "orvel_memory.db-journal"},
      {"its cold tier", store, dir / "data" / "db" / "orvel_memory.db.cold",
       dir / "data" / "db" / "orvel_memory.db.cold"},
      {"the cold tier's log", store, dir / "data" / "db" / "orvel_memory.db.cold-wal",
       dir / "data" / "db" / "orvel_memory.db.cold-wal"},
      {"the cold tier's journal", store, dir / "data" / "db" / "orvel_memory.db.cold-journal",
       dir / "data" / "db" / "orvel_memory.db.cold-journal"},
      {"three names", store, store, store, 3},
      {"the store through a link", linked, dir / "real" / "x.db", linked},
      {"the log beside the link's target", linked, dir / "real" / "x.db-wal", dir / "real" / "x.db-wal"},
      {"the cold tier beside the link", linked, dir / "data" / "db" / "linked.db.cold",
       dir / "data" / "db" / "linked.db.cold"},
      {"the store's lock", store, dir / "data" / "db" / "orvel_memory.db.lock", {}},
      {"a backup's snapshot", store, dir / "data" / "db" / ".orvel_memory.db.backup-20261214T110000Z-1-0123abcd.snapshot",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::write_file_atomic(c.file, "bytes");
    for (std::uintmax_t n = 1; n < c.names; ++n)
      fs::create_hard_link(c.file, dir / "elsewhere" / ("other-" + std::to_string(n)));
    const auto found = store_file_with_other_names(c.store);
    if (c.shown.empty()) {
      EXPECT_FALSE(found) << found->path;
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->path, c.shown);
      EXPECT_EQ(found->names, c.names);
      try {
        refuse_linked_store(c.store);
        ADD_FAILURE() << "not refused";
      } catch (const StoreFileLinked& exc) {
        EXPECT_EQ(std::string(exc.what()),
                  c.shown.string() + " has " + std::to_string(c.names) +
                      " names (hard links): Orvel writes a store only through its one name; remove the other name "
                      "or make it a copy; nothing was written");
      }
    }
    fs::remove_all(dir / "elsewhere");
    fs::create_directories(dir / "elsewhere");
    EXPECT_FALSE(store_file_with_other_names(c.store)) << "the file has one name again";
    fs::remove(c.file);
  }
  // The caller's spelling names the store and the files beside it.
  platform::write_file_atomic(dir / "data" / "db" / "orvel_memory.db-wal", "log");
  fs::create_hard_link(dir / "data" / "db" / "orvel_memory.db-wal", dir / "elsewhere" / "log");
  EXPECT_EQ(store_file_with_other_names(store, "data/db/orvel_memory.db")->path, "data/db/orvel_memory.db-wal");
  fs::remove(dir / "elsewhere" / "log");
  // A folder has as many names as it has folders in it, and is no store's file.
  fs::create_directories(dir / "folder" / "a" / "b");
  EXPECT_FALSE(store_file_with_other_names(dir / "folder"));
  EXPECT_FALSE(store_file_with_other_names(dir / "folder" / ""));
  EXPECT_FALSE(store_file_with_other_names(dir / "none" / "orvel_memory.db"));
}

// A reader refuses a store file with another name unless the store's lock
// beside the name it was given is held: through a link at that name to the
// held store, as through the name itself; through the other name, or with
// no holder, it is refused with the reader's text. Looking makes no file,
// the lock's included, beside either name.
TEST(StoreFileNames, AReaderTakesAStoreWithAnotherNameOnlyThroughTheNameItIsHeldBy) {
  orvel::testing::TempDir dir;
  fs::create_directories(dir / "elsewhere");
  const fs::path served = dir / "served.db";
  const fs::path other = dir / "elsewhere" / "copy.db";
  const fs::path through_link = dir / "link.db";
  make_table(served, {"CREATE TABLE t(x)"});
  fs::create_hard_link(served, other);
  fs::create_symlink(served, through_link);
  const auto refusal = [](const fs::path& path) {
    return path.string() +
           " has 2 names (hard links): Orvel reads a store only through its one name: what was written through its "
           "other name is not seen; remove the other name or make it a copy; nothing was written";
  };
  const auto files = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) out.push_back(entry.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = files();
  struct Case {
    const char* name;
    fs::path read;
    bool taken;
  };
  const Case unheld[] = {{"the first name", served, false},
                         {"the other name", other, false},
                         {"a link to the first name", through_link, false}};
  const Case held[] = {{"the held name", served, true},
                       {"the other name", other, false},
                       {"a link to the held name", through_link, true}};
  const auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    const auto found = store_file_read_through_other_names(c.read);
    EXPECT_EQ(!found, c.taken);
    try {
      refuse_linked_store_read(c.read);
      EXPECT_TRUE(c.taken) << "not refused";
    } catch (const LinkedStoreNotRead& exc) {
      EXPECT_FALSE(c.taken);
      EXPECT_EQ(std::string(exc.what()), refusal(c.read));
      EXPECT_EQ(exc.file().names, 2u);
    }
  };
  for (const auto& c : unheld) check(c);
  EXPECT_EQ(files(), before);
  {
    auto lock = StoreLock::acquire(served, DAEMON_LOCK_PROGRAM);
    for (const auto& c : held) check(c);
  }
  fs::remove(other);
  EXPECT_FALSE(store_file_read_through_other_names(served)) << "one name again";
}

// A writer's connection refuses a store file with another name before
// SQLite opens anything (so no log, index or lock appears under either
// name), and so does a store's backend; a read-only connection (a reader
// beside the daemon) opens it.
TEST(StoreFileNames, AWritersConnectionRefusesAFileWithAnotherName) {
  orvel::testing::TempDir dir;
  const fs::path store = dir / "store.db";
  make_table(store, {"CREATE TABLE t(x)", "INSERT INTO t VALUES (1)"});
  fs::create_hard_link(store, dir / "copy.db");
  const std::string bytes = platform::read_file(store);
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir.path())) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = names();
  for (const fs::path& path : {store, dir / "copy.db"}) {
    SCOPED_TRACE(path.string());
    sqlite::OpenOptions writer;
    writer.one_name = true;
    EXPECT_THROW(sqlite::Connection(path.string(), writer), StoreFileLinked);
    EXPECT_THROW(SQLiteBackend::open<SQLiteBackend>(path.string()), StoreFileLinked);
    EXPECT_EQ(names(), before);
    EXPECT_EQ(platform::read_file(store), bytes);
    sqlite::OpenOptions reader;
    reader.read_only = true;
    reader.one_name = true;
    sqlite::Connection read(path.string(), reader);
    EXPECT_TRUE(read.query_one("SELECT x FROM t"));
  }
  fs::remove(dir / "copy.db");
  sqlite::OpenOptions writer;
  writer.one_name = true;
  sqlite::Connection one(store.string(), writer);
  EXPECT_TRUE(one.query_one("SELECT x FROM t"));
}

// Another program's database is found by its tables: those of a file with
// tables but no store's mark, SQLite's own left out, in name order. A store
// (also one that holds tables this version does not know, or only the key
// envelope a first start writes), a database without tables, an empty or
// missing file, a text file and a folder are none; a metadata table of
// another text, or a version that is no version, is no store's mark. Read without making anything beside the file,
// also a WAL database that no one has open.
TEST(StoreFileNames, AnotherProgramsDatabaseIsKnownByItsTables) {
  orvel::testing::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> statements;  // empty: the file is written as `text`
    std::vector<std::string> tables;      // found; empty: taken for a store or nothing
    std::string text = {};
  };
  const std::vector<Case> cases = {
      {"bookmarks", {"CREATE TABLE bookmarks(url)", "INSERT INTO bookmarks VALUES ('x')"}, {"bookmarks"}},
      {"bookmarks in WAL",
       {"PRAGMA journal_mode = WAL", "CREATE TABLE bookmarks(url)", "INSERT INTO bookmarks VALUES ('x')"},
       {"bookmarks"}},
      {"several", {"CREATE TABLE visits(x)", "CREATE TABLE places(x)", "CREATE TABLE bookmarks(x)",
                   "CREATE INDEX i ON visits(x)", "CREATE VIEW v AS SELECT 1", "CREATE TABLE t(x PRIMARY KEY)"},
       {"bookmarks", "places", "t", "visits"}},
      {"a metadata table of its own", {"CREATE TABLE metadata(name, size)"}, {"metadata"}},
      {"a metadata table without the mark", {"CREATE TABLE metadata(key, value)", "INSERT INTO metadata VALUES ('a', 'b')"},
       {"metadata"}},
      {"a store", {"CREATE TABLE metadata(key, value)", "INSERT INTO metadata VALUES ('schema_version', '1.2.0')",
                   "CREATE TABLE nodes(id)"}, {}},
      {"a later version's store",
       {"CREATE TABLE metadata(key, value)", "INSERT INTO metadata VALUES ('schema_version', '9.0.0')",
        "CREATE TABLE nodes(id)", "CREATE TABLE tomorrow(x)"},
       {}},
      {"a first start's envelope",
       {std::string(CREATE_METADATA_SQL), "INSERT INTO metadata VALUES ('wrapped_dek', 'x')"},
       {}},
      {"an envelope's key in a metadata table of its own",
       {"CREATE TABLE metadata(key, value)", "INSERT INTO metadata VALUES ('wrapped_dek', 'x')"},
       {"metadata"}},
      {"a schema version that is no version",
       {"CREATE TABLE metadata(key, value)", "INSERT INTO metadata VALUES ('schema_version', 'banana')",
        "CREATE TABLE nodes(id)"},
       {"metadata", "nodes"}},
      {"no table", {"PRAGMA user_version = 7"}, {}},
      {"only SQLite's own", {"CREATE TABLE t(x INTEGER PRIMARY KEY AUTOINCREMENT)", "INSERT INTO t VALUES (NULL)",
                             "DROP TABLE t"}, {}},
      {"empty", {}, {}, ""},
      {"a text file", {}, {}, "groceries: milk, bread\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name;
    fs::create_directories(folder);
    const fs::path file = folder / "app.sqlite";
    if (c.statements.empty())
      platform::write_file_atomic(file, c.text);
    else
      make_table(file, c.statements);
    const std::string bytes = platform::read_file(file);
    EXPECT_EQ(foreign_database_tables(file), c.tables);
    EXPECT_EQ(platform::read_file(file), bytes);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"app.sqlite"}) << "a file was made beside it";
  }
  // Through a link; and what is no file at all.
  fs::create_symlink(dir / "bookmarks" / "app.sqlite", dir / "link.db");
  EXPECT_EQ(foreign_database_tables(dir / "link.db"), std::vector<std::string>{"bookmarks"});
  EXPECT_TRUE(foreign_database_tables(dir / "missing.db").empty());
  EXPECT_TRUE(foreign_database_tables(dir / "empty").empty());
  // A WAL database that its program holds open is read beside it, through
  // the files it keeps.
  {
    sqlite::Connection held((dir / "bookmarks in WAL" / "app.sqlite").string());
    held.exec("INSERT INTO bookmarks VALUES ('y')");
    EXPECT_EQ(foreign_database_tables(dir / "bookmarks in WAL" / "app.sqlite"), std::vector<std::string>{"bookmarks"});
  }

  EXPECT_EQ(not_a_store_text("fs/app.sqlite", {"bookmarks"}),
            "fs/app.sqlite is not an Orvel store (it holds the table bookmarks)");
  EXPECT_EQ(not_a_store_text("a.db", {"a", "b"}), "a.db is not an Orvel store (it holds the tables a and b)");
  EXPECT_EQ(not_a_store_text("a.db", {"a", "b", "c"}), "a.db is not an Orvel store (it holds the tables a, b and c)");
  EXPECT_EQ(not_a_store_text("a.db", {"a", "b", "c", "d", "e"}),
            "a.db is not an Orvel store (it holds the tables a, b, c and 2 more)");
}

}  // namespace
}  // namespace orvel::storage

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;

// Every name in the store's folder with the bytes it holds.
std::map<std::string, std::string> folder_bytes(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder))
    out[entry.path().filename().string()] = platform::read_file(entry.path());
  return out;
}

// The in-place migrations that rewrite a store (encrypting, decrypting,
// upgrading the key envelope) refuse one whose file, or its cold tier, has
// another name, before they open anything; the check of an encrypted store
// reads it all the same.
TEST_F(MigrationTest, InPlaceMigrationsRefuseAStoreWhoseFileHasAnotherName) {
  write_plain_store(2, 1);
  const fs::path store = store_path();
  const fs::path other = store.parent_path().parent_path() / "other-name.db";
  const auto refused = [&](const std::function<void()>& migrate, const fs::path& named) {
    const auto before = folder_bytes(store.parent_path());
    try {
      migrate();
      ADD_FAILURE() << "not refused";
    } catch (const storage::StoreFileLinked& exc) {
      EXPECT_EQ(exc.file().path, named);
      EXPECT_EQ(exc.file().names, 2u);
    }
    EXPECT_EQ(folder_bytes(store.parent_path()), before);
  };
  const auto encrypt = [&] { storage::encrypt_database(store, kPassphrase, kFingerprint, "", false, fast()); };
  fs::create_hard_link(store, other);
  refused(encrypt, store);
  fs::remove(other);
  platform::write_file_atomic(store.string() + ".cold", "a cold tier");
  fs::create_hard_link(store.string() + ".cold", other);
  refused(encrypt, store.string() + ".cold");
  fs::remove(other);
  fs::remove(store.string() + ".cold");

  encrypt();
  fs::create_hard_link(store, other);
  refused([&] { storage::decrypt_database(store, kPassphrase, kFingerprint, fast()); }, store);
  refused([&] { storage::upgrade_to_envelope(store, kPassphrase, kFingerprint, "", fast()); }, store);
  refused([&] { storage::upgrade_envelope_to_pq(store, kPassphrase, kFingerprint, fast()); }, store);
  EXPECT_TRUE(storage::verify_database(store, kPassphrase, kFingerprint, 10, fast())["all_passed"].get<bool>());
  fs::remove(other);
  EXPECT_EQ(storage::decrypt_database(store, kPassphrase, kFingerprint, fast())["nodes_decrypted"], 2);
}

}  // namespace
}  // namespace orvel::testing
