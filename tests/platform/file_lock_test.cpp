// Advisory file locks: one holder at a time, the holder's note, and a lock
// that no child process inherits; shared locks on a byte, seen without
// writing, beside a whole-file lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "orvel/platform/file_lock.hpp"
#include "orvel/platform/process.hpp"
#include "support/in_child.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvel::platform::ByteLock;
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

// A child that runs for a while, started while a lock is held, so that what
// it inherited can be looked at.
orvel::platform::ChildProcess spawn_sleeper() {
  orvel::platform::SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"30"};
  options.input = orvel::platform::ChildInput::null_device;
  return orvel::platform::ChildProcess::spawn(options);
}

// A child started while the lock is held (the daemon's backup child) does not
// keep it once its parent lets go.
TEST(FileLock, AChildProcessDoesNotInheritTheLock) {
  TempDir dir;
  const fs::path path = dir / "store.lock";
  auto lock = FileLock::try_acquire(path);
  ASSERT_TRUE(lock);
  auto child = spawn_sleeper();
  lock.reset();
  EXPECT_FALSE(child.poll()) << "the child should still run";
  EXPECT_FALSE(FileLock::is_held(path));
  EXPECT_TRUE(FileLock::try_acquire(path));
}

// ---- a shared lock on a byte ------------------------------------------------------------

constexpr std::int64_t kByte = std::int64_t{1} << 30;

// The file's bytes and times, to show that looking changed nothing.
struct Seen {
  std::uintmax_t size;
  fs::file_time_type written;
  friend bool operator==(const Seen&, const Seen&) = default;
};
Seen seen(const fs::path& path) { return Seen{fs::file_size(path), fs::last_write_time(path)}; }

// A byte held shared is seen held, by another look in this process and by
// another process, until its holder lets go; looking creates, locks and
// writes nothing; other bytes are free.
TEST(ByteLock, AHeldByteIsSeenWithoutWritingUntilItsHolderLetsGo) {
  TempDir dir;
  const fs::path path = dir / "store.db.lock";
  EXPECT_FALSE(ByteLock::is_held(path, kByte));
  EXPECT_FALSE(ByteLock::try_hold_shared(path, kByte)) << "no file: none is made";
  EXPECT_FALSE(fs::exists(path));
  { std::ofstream(path) << "{\"pid\": 1}\n"; }
  const Seen before = seen(path);
  {
    auto held = ByteLock::try_hold_shared(path, kByte);
    ASSERT_TRUE(held);
    EXPECT_TRUE(ByteLock::is_held(path, kByte));
    EXPECT_FALSE(ByteLock::is_held(path, kByte + 1));
    EXPECT_FALSE(ByteLock::is_held(path, 0));
    EXPECT_EQ(orvel::testing::status_of_child([&] { return ByteLock::is_held(path, kByte) ? 0 : 1; }), 0)
        << "another process sees it held";
    // A second shared holder; the first letting go leaves the byte held.
    auto second = ByteLock::try_hold_shared(path, kByte);
    ASSERT_TRUE(second);
    held.reset();
    EXPECT_TRUE(ByteLock::is_held(path, kByte));
  }
  EXPECT_FALSE(ByteLock::is_held(path, kByte));
  EXPECT_EQ(orvel::testing::status_of_child([&] { return ByteLock::is_held(path, kByte) ? 0 : 1; }), 1);
  EXPECT_EQ(seen(path), before);
}

// The byte lock and the whole-file lock on one file do not meet, whichever
// comes first, and descriptors of the file opened and closed beside it (a
// look at the whole-file lock's holder) do not drop it.
TEST(ByteLock, LivesBesideAWholeFileLockOnTheSameFile) {
  TempDir dir;
  const fs::path path = dir / "store.db.lock";
  auto whole = FileLock::try_acquire(path);
  ASSERT_TRUE(whole);
  whole->write_note("the holder");
  auto byte = ByteLock::try_hold_shared(path, kByte);
  ASSERT_TRUE(byte) << "taken beside the whole-file lock";
  EXPECT_TRUE(FileLock::is_held(path));
  EXPECT_EQ(FileLock::held_note(path), std::optional<std::string>("the holder"));
  const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ::close(other);
  EXPECT_TRUE(ByteLock::is_held(path, kByte)) << "kept across another descriptor's close";
  whole->write_note("a new note");  // rewritten whole: the byte stays held
  EXPECT_TRUE(ByteLock::is_held(path, kByte));
  whole.reset();
  EXPECT_TRUE(ByteLock::is_held(path, kByte)) << "the whole-file lock's release leaves the byte held";
  auto again = FileLock::try_acquire(path);
  EXPECT_TRUE(again) << "the byte lock does not keep the whole-file lock from being taken";
}

// What is at the name is not followed or waited on: a link, a FIFO.
TEST(ByteLock, NoLockIsTakenOrSeenOnWhatIsNoRegularFile) {
  TempDir dir;
  const fs::path target = dir / "target";
  { std::ofstream(target) << "x"; }
  const fs::path link = dir / "link.lock";
  fs::create_symlink(target, link);
  auto on_target = ByteLock::try_hold_shared(target, kByte);
  ASSERT_TRUE(on_target);
  EXPECT_FALSE(ByteLock::is_held(link, kByte));
  EXPECT_FALSE(ByteLock::try_hold_shared(link, kByte));
  const fs::path fifo = dir / "fifo.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(ByteLock::is_held(fifo, kByte));
  EXPECT_FALSE(ByteLock::try_hold_shared(fifo, kByte));
}

// A child started while the byte is held does not keep it.
TEST(ByteLock, AChildProcessDoesNotInheritTheLock) {
  TempDir dir;
  const fs::path path = dir / "store.db.lock";
  { std::ofstream(path) << ""; }
  auto held = ByteLock::try_hold_shared(path, kByte);
  ASSERT_TRUE(held);
  auto child = spawn_sleeper();
  held.reset();
  EXPECT_FALSE(child.poll()) << "the child should still run";
  EXPECT_FALSE(ByteLock::is_held(path, kByte));
}

}  // namespace
