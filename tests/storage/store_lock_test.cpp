// The store lock: one holder per store, named in the refusal, taken through
// any path to the same store, and held also for a store not made yet.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/storage/store_lock.hpp"
#include "support/temp_dir.hpp"

namespace orvel::storage {
namespace {

namespace fs = std::filesystem;
using orvel::testing::TempDir;

TEST(StoreLockHolder, Describe) {
  const std::pair<StoreLockHolder, std::string> cases[] = {
      {{4242, "orvel-server"}, "the Orvel daemon (process 4242)"},
      {{4242, "orvel import"}, "'orvel import' (process 4242)"},
      {{4242, ""}, "process 4242"},
      {{0, "orvel-server"}, "another process"},
  };
  for (const auto& [holder, text] : cases) EXPECT_EQ(holder.describe(), text) << text;
}

TEST(StoreLock, OneHolderAtATimeNamedInTheRefusal) {
  TempDir dir;
  const fs::path store = dir / "db" / "orvel_memory.db";
  fs::create_directories(store.parent_path());
  EXPECT_FALSE(StoreLock::holder(store));
  {
    StoreLock held = StoreLock::acquire(store, DAEMON_LOCK_PROGRAM);
    EXPECT_TRUE(fs::exists(dir / "db" / "orvel_memory.db.lock"));
    const auto holder = StoreLock::holder(store);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, platform::current_pid());
    EXPECT_TRUE(holder->is_daemon());
    const std::string pid = std::to_string(platform::current_pid());
    try {
      StoreLock::acquire(store, "orvel-server");
      ADD_FAILURE() << "a second daemon took the store";
    } catch (const StoreInUse& exc) {
      EXPECT_EQ(std::string(exc.what()),
                "the store " + store.string() + " is in use by the Orvel daemon (process " + pid + ")");
      EXPECT_EQ(exc.holder().pid, platform::current_pid());
    }
    EXPECT_THROW(StoreLock::claim(store, "orvel import"), StoreInUse);
  }
  // The holder gone, the store is free again, for whoever comes next.
  EXPECT_FALSE(StoreLock::holder(store));
  const auto claim = StoreLock::claim(store, "orvel import");
  ASSERT_TRUE(claim);
  EXPECT_EQ(StoreLock::holder(store)->program, "orvel import");
}

TEST(StoreLock, ThePathsOfOneStoreShareOneLock) {
  TempDir dir;
  fs::create_directories(dir / "real" / "db");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const fs::path store = dir / "real" / "db" / "orvel_memory.db";
  StoreLock held = StoreLock::acquire(store, DAEMON_LOCK_PROGRAM);
  for (const fs::path& other : {dir / "link" / "db" / "orvel_memory.db", dir / "real" / "db" / ".." / "db" /
                                                                               "orvel_memory.db"}) {
    SCOPED_TRACE(other.string());
    EXPECT_TRUE(StoreLock::holder(other));
    EXPECT_THROW(StoreLock::claim(other, "orvel import"), StoreInUse);
  }
}

// A store not made yet is held too: its folder is made, owner-only, and the
// lock taken in it, so no daemon starts into a store a command is making.
// The folders go again when the command made no store there; they stay once
// it did.
TEST(StoreLock, AClaimMakesAMissingStoreFolderOwnerOnlyAndHoldsIt) {
  TempDir dir;
  const fs::path store = dir / "new" / "db" / "orvel_memory.db";
  for (const bool makes_the_store : {false, true}) {
    SCOPED_TRACE(makes_the_store);
    std::optional<StoreLock> claim = StoreLock::claim(store, "orvel import");
    ASSERT_TRUE(claim);
    ASSERT_TRUE(fs::is_directory(store.parent_path()));
    EXPECT_EQ(fs::status(store.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(store));
    const auto holder = StoreLock::holder(store);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->program, "orvel import");
    EXPECT_THROW(StoreLock::acquire(store, DAEMON_LOCK_PROGRAM), StoreInUse);
    if (makes_the_store) platform::write_file_atomic(store, "a store");
    std::optional<StoreLock> moved = std::move(claim);
    claim.reset();
    EXPECT_TRUE(StoreLock::holder(store)) << "a moved-from claim let the store go";
    moved.reset();
    EXPECT_FALSE(StoreLock::holder(store));
    EXPECT_EQ(fs::exists(dir / "new"), makes_the_store);
    EXPECT_EQ(fs::exists(store), makes_the_store);
  }
  // A folder that exists keeps its mode.
  fs::create_directories(dir / "open" / "db");
  fs::permissions(dir / "open" / "db", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(StoreLock::claim(dir / "open" / "db" / "orvel_memory.db", "orvel import"));
  EXPECT_EQ(fs::status(dir / "open" / "db").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace
}  // namespace orvel::storage
