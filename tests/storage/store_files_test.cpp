// Which names are a store's files: what a backup or an export must never
// replace, and what import, restore or a switch must not take for a store.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/base/digest.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_files.hpp"
#include "orvel/storage/store_lock.hpp"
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
