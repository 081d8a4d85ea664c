// The daemon's entry run in this process, taking the store's lock while a
// command takes the store's folder away under it.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "orvel/server/daemon.hpp"
#include "orvel/storage/store_lock.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

namespace orvel::server::testing {
namespace {

namespace fs = std::filesystem;

// The folder vanishes at every take: the daemon refuses as it does for a
// store in use (status 3, nothing started), never with an unhandled error.
TEST(DaemonStoreLock, AFolderThatKeepsVanishingIsRefusedAsInUse) {
  orvel::testing::TempDir dir;
  orvel::testing::EnvScope env{{"ORVEL_ALLOW_PLAINTEXT", "1"},
                               {"HF_HUB_OFFLINE", "1"},
                               {"HUGGINGFACE_HUB_CACHE", (dir.path() / "hub").string()}};
  const fs::path data_dir = dir.path() / "data";
  const fs::path store = data_dir / "db" / "orvel_memory.db";
  storage::set_store_lock_take_hook([&](const fs::path&) { fs::remove_all(data_dir / "db"); });
  struct ClearHook {
    ~ClearHook() { storage::set_store_lock_take_hook(nullptr); }
  } clear_hook;

  ::testing::internal::CaptureStderr();
  const int status =
      daemon_main({"--data-dir", data_dir.string(), "--embedding-provider", "mock", "--log-level", "ERROR"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 3) << err;
  EXPECT_EQ(err, "[orvel.server] REFUSING TO START: the store " + store.string() +
                     " is in use by another process; one daemon serves a store at a time.\n");
  EXPECT_FALSE(fs::exists(store));
  EXPECT_FALSE(fs::exists(data_dir / "runtime"));
}

}  // namespace
}  // namespace orvel::server::testing
