// Advisory file locks: one holder at a time, the holder's note, and a lock
// that no child process inherits.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "orvel/platform/file_lock.hpp"
#include "orvel/platform/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvel::platform::FileLock;
using orvel::testing::TempDir;

TEST(FileLock, TheHoldersNoteIsReadableWhileItHolds) {
  TempDir dir;
  const fs::path path = dir / "store.lock";
  // Looking creates nothing.
  EXPECT_FALSE(FileLock::held_note(path));
  EXPECT_FALSE(FileLock::is_held(path));
  EXPECT_FALSE(fs::exists(path));
  {
    auto lock = FileLock::try_acquire(path);
    ASSERT_TRUE(lock);
    EXPECT_EQ(FileLock::held_note(path), std::optional<std::string>(""));  // nothing written yet
    lock->write_note("a first, longer note");
    lock->write_note("short");
    EXPECT_EQ(FileLock::held_note(path), std::optional<std::string>("short"));  // replaced whole
    EXPECT_TRUE(FileLock::is_held(path));
    EXPECT_FALSE(FileLock::try_acquire(path)) << "a second holder in the same process";
  }
  // Released with its holder; the file and its stale note stay, unread.
  EXPECT_FALSE(FileLock::held_note(path));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(FileLock::try_acquire(path));
}

// A FIFO at a lock file's name holds no one's lock, and looking at it does
// not wait for a writer.
TEST(FileLock, AFifoAtTheNameIsLookedAtWithoutWaiting) {
  TempDir dir;
  const fs::path fifo = dir / "store.db.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(FileLock::is_held(fifo));
  EXPECT_EQ(FileLock::held_note(fifo), std::nullopt);
}

// A holder that removes its lock file lets the next taker make a new one,
// and never removes a file that another holder has made since.
TEST(FileLock, AHolderRemovesOnlyItsOwnLockFile) {
  TempDir dir;
  const fs::path path = dir / "store.lock";
  auto first = FileLock::try_acquire(path);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->remove_file());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(FileLock::is_held(path));
  auto next = FileLock::try_acquire(path);
  ASSERT_TRUE(next);
  next->write_note("next");
  EXPECT_FALSE(first->remove_file());
  first.reset();
  EXPECT_EQ(FileLock::held_note(path), std::optional<std::string>("next"));
}

// A child started while the lock is held (the daemon's backup child) does not
// keep it once its parent lets go.
TEST(FileLock, AChildProcessDoesNotInheritTheLock) {
  TempDir dir;
  const fs::path path = dir / "store.lock";
  auto lock = FileLock::try_acquire(path);
  ASSERT_TRUE(lock);
  orvel::platform::SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"30"};
  options.input = orvel::platform::ChildInput::null_device;
  auto child = orvel::platform::ChildProcess::spawn(options);
  lock.reset();
  EXPECT_FALSE(child.poll()) << "the child should still run";
  EXPECT_FALSE(FileLock::is_held(path));
  EXPECT_TRUE(FileLock::try_acquire(path));
}

}  // namespace
