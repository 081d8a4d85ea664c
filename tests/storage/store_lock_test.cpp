// The store lock: one holder per store, named in the refusal, taken through
// any path to the same store, and never made where no store folder is.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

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

TEST(StoreLock, AClaimWhereNoStoreFolderIsCreatesNothing) {
  TempDir dir;
  const fs::path store = dir / "new" / "db" / "orvel_memory.db";
  EXPECT_FALSE(StoreLock::claim(store, "orvel import"));
  EXPECT_FALSE(StoreLock::holder(store));
  EXPECT_FALSE(fs::exists(dir / "new"));
}

}  // namespace
}  // namespace orvel::storage
