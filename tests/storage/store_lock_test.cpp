// The store lock: one holder per store, named in the refusal, taken through
// any path to the same store, and held also for a store not made yet.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/storage/store_lock.hpp"
#include "support/in_child.hpp"
#include "support/temp_dir.hpp"

namespace orvel::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvel::testing::entries_below;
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

// A lock taken on a relative path, in the current folder, whose folders do
// not exist yet (the lock makes them) or whose store file does not: this
// process holds it by every spelling of that store, relative or absolute,
// before the store file is made and after, and by none once it is let go.
// In a child, whose current folder is an empty folder of its own.
TEST(StoreLock, ALockOnARelativePathIsHeldByEverySpellingOfItsStore) {
  struct Row {
    const char* name;
    std::string store;
    std::vector<std::string> spellings;  // relative to the current folder; its absolute one is added
    bool claim;                          // claim(), else acquire()
  };
  const std::vector<Row> rows = {
      {"claim, folders not made", "r/s/x.db", {"r/s/x.db", "./r/s/../s/x.db", "r//s/./x.db"}, true},
      {"acquire, folders not made", "r/s/x.db", {"r/s/x.db", "./r/s/../s/x.db"}, false},
      {"claim, in the current folder", "x.db", {"x.db", "./x.db", "r/../x.db"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    orvel::testing::in_empty_folder(
        dir.path(),
        [&](const fs::path& cwd, const orvel::testing::Note& note) {
          std::vector<fs::path> spellings(row.spellings.begin(), row.spellings.end());
          spellings.push_back(cwd / row.store);
          const auto look = [&](const std::string& phase, const StoreLock* lock, bool held) {
            for (const fs::path& spelling : spellings) {
              const bool in_process = StoreLock::held_in_process(spelling);
              const bool holds = lock && lock->holds(spelling);
              if (in_process != held || (lock && holds != held))
                note(phase + ", " + spelling.string() + ": held_in_process " + std::to_string(in_process) +
                     ", holds " + std::to_string(holds));
            }
          };
          {
            std::optional<StoreLock> lock;
            if (row.claim)
              lock = StoreLock::claim(row.store, "orvel import");
            else
              lock.emplace(StoreLock::acquire(row.store, DAEMON_LOCK_PROGRAM));
            if (!lock) return note("the lock was not taken");
            look("taken", &*lock, true);
            platform::write_file_atomic(row.store, "a store");  // as the open makes it
            look("store made", &*lock, true);
          }
          look("let go", nullptr, false);
        },
        std::chrono::seconds(30));
  }
}

// A store path that is a link, made before its store (the store appears at
// the link's target, where SQLite makes it): the link and the target's path
// name one lock before the store exists, so whichever comes second is
// refused, naming the first. A claim through the link makes the target's
// missing folder for the lock and takes it away again, and leaves the link.
TEST(StoreLock, ALinkToAStoreNotMadeYetSharesTheLockOfItsTarget) {
  struct Case {
    const char* name;
    const char* link_to;  // the link's target, from its folder
    const char* target;   // where the store is made, from the test's folder
    bool link_first;      // the first holder took the store through the link
    bool daemon_second;   // the second comes as the daemon does, else as a command
  };
  const Case cases[] = {
      {"link, then target", "../real/orvel_memory.db", "real/orvel_memory.db", true, false},
      {"link, then the daemon at the target", "../real/orvel_memory.db", "real/orvel_memory.db", true, true},
      {"target, then link", "../real/orvel_memory.db", "real/orvel_memory.db", false, false},
      {"target, then the daemon at the link", "../real/orvel_memory.db", "real/orvel_memory.db", false, true},
      {"a chain of links, then target", "hop", "real/orvel_memory.db", true, false},
      {"link into a folder not made yet, then target", "../new/db/orvel_memory.db", "new/db/orvel_memory.db", true,
       false},
  };
  const std::string pid = std::to_string(platform::current_pid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "db");
    fs::create_directories(dir / "real");
    const fs::path link = dir / "db" / "orvel_memory.db";
    fs::create_symlink(c.link_to, link);
    fs::create_symlink("../real/orvel_memory.db", dir / "db" / "hop");
    const fs::path target = dir / c.target;
    const fs::path first = c.link_first ? link : target;
    const fs::path second = c.link_first ? target : link;
    {
      std::optional<StoreLock> held = StoreLock::claim(first, "orvel import");
      ASSERT_TRUE(held);
      EXPECT_FALSE(fs::exists(target));
      EXPECT_TRUE(fs::exists(target.string() + ".lock"));
      if (std::string_view(c.target).starts_with("new/")) {
        EXPECT_EQ(fs::status(target.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
      }
      const auto holder = StoreLock::holder(second);
      ASSERT_TRUE(holder);
      EXPECT_EQ(holder->program, "orvel import");
      try {
        const auto lock =
            c.daemon_second ? StoreLock::acquire(second, DAEMON_LOCK_PROGRAM) : StoreLock::claim(second, "orvel start");
        ADD_FAILURE() << "a second holder took the store";
      } catch (const StoreInUse& exc) {
        EXPECT_EQ(std::string(exc.what()),
                  "the store " + second.string() + " is in use by 'orvel import' (process " + pid + ")");
      }
    }
    EXPECT_FALSE(StoreLock::holder(second));
    EXPECT_EQ(fs::read_symlink(link), c.link_to) << "the link was changed";
    EXPECT_FALSE(fs::exists(dir / "new")) << "the folder made for the lock stayed";
  }
}

// A store path whose links go round, or run longer than the kernel follows,
// names no file a store can be made at: every take of it, and the look at
// who holds it, is refused with the reason, and nothing is made or changed.
TEST(StoreLock, APathWhoseLinksGoRoundIsRefusedAndLeftAsItWas) {
  TempDir dir;
  fs::create_directories(dir / "db");
  fs::create_symlink("loop", dir / "db" / "orvel_memory.db");
  fs::create_symlink("orvel_memory.db", dir / "db" / "loop");
  const fs::path chain = orvel::testing::link_chain(dir / "chain", 41, "../new/orvel_memory.db");
  const std::vector<std::string> before = entries_below(dir.path());
  for (const fs::path& store : {dir / "db" / "orvel_memory.db", chain}) {
    SCOPED_TRACE(store.string());
    const std::string why = store.string() + ": too many symbolic links (a loop, or more than 40)";
    const std::vector<std::pair<const char*, std::function<void()>>> takes = {
        {"claim", [&] { StoreLock::claim(store, "orvel import"); }},
        {"acquire", [&] { StoreLock::acquire(store, DAEMON_LOCK_PROGRAM); }},
        {"holder", [&] { StoreLock::holder(store); }},
    };
    for (const auto& [name, take] : takes) {
      try {
        take();
        ADD_FAILURE() << name << " went on";
      } catch (const platform::FileError& exc) {
        EXPECT_EQ(exc.code(), ELOOP) << name;
        EXPECT_EQ(std::string(exc.what()), why) << name;
      }
    }
  }
  EXPECT_EQ(entries_below(dir.path()), before);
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

// A claim in a folder that is there takes away, as it lets go, what it made
// when the command made no store: the lock file it made (also beside a
// folder named as the store, or a store that was there before) and the
// empty file where there was no store, with the files SQLite made beside
// it. It never takes a lock file that was there before, a store that holds
// anything (in its file or in its log), nor a file that was there before.
TEST(StoreLock, AClaimTakesAwayTheLockFileAndTheEmptyStoreItMade) {
  struct Case {
    const char* name;
    const char* before;  // the store's file before the claim: nullptr none, else its bytes
    bool lock_before;    // a lock file was there before (no one holds it)
    std::function<void(const fs::path& store)> command;  // what the command leaves
    bool store_stays;
    bool lock_stays;
  };
  const auto write = [](const char* bytes) {
    return [bytes](const fs::path& store) { platform::write_file_atomic(store, bytes); };
  };
  const auto nothing = [](const fs::path&) {};
  const std::vector<Case> cases = {
      {"no store made", nullptr, false, nothing, false, false},
      {"a store made", nullptr, false, write("a store"), true, true},
      {"an empty file made", nullptr, false, write(""), false, false},
      {"an empty file made, with SQLite's files beside it",
       nullptr, false,
       [](const fs::path& store) {
         platform::write_file_atomic(store, "");
         platform::write_file_atomic(store.string() + "-wal", "");
         platform::write_file_atomic(store.string() + "-shm", std::string(32, '\0'));
         platform::write_file_atomic(store.string() + "-journal", "");
       },
       false, false},
      {"an empty file whose log holds a store",
       nullptr, false,
       [](const fs::path& store) {
         platform::write_file_atomic(store, "");
         platform::write_file_atomic(store.string() + "-wal", "frames");
       },
       true, true},
      {"a store there before", "a store", false, nothing, true, false},
      {"an empty file there before", "", false, nothing, true, false},
      {"a lock file there before", nullptr, true, nothing, false, true},
      {"a lock file and a store there before", "a store", true, nothing, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path store = dir / "db" / "orvel_memory.db";
    fs::create_directories(store.parent_path());
    if (c.before) platform::write_file_atomic(store, c.before);
    const fs::path lock_file = StoreLock::lock_path(store);
    if (c.lock_before) platform::write_file_atomic(lock_file, "");
    std::optional<StoreLock> claim = StoreLock::claim(store, "orvel import");
    ASSERT_TRUE(claim);
    c.command(store);
    claim.reset();
    EXPECT_FALSE(StoreLock::holder(store));
    EXPECT_EQ(fs::exists(store), c.store_stays);
    EXPECT_EQ(fs::exists(lock_file), c.lock_stays);
    if (!c.store_stays) {
      for (const char* suffix : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(store.string() + suffix)) << suffix;
    }
    EXPECT_TRUE(fs::is_directory(store.parent_path())) << "a folder that was there went";
  }
  // A folder named as the store: its lock file lies beside it, and goes.
  TempDir dir;
  fs::create_directories(dir / "folder");
  for (const fs::path& named : {dir / "folder", dir / "folder" / ""}) {
    SCOPED_TRACE(named.string());
    ASSERT_TRUE(StoreLock::claim(named, "orvel import"));
    EXPECT_EQ(entries_below(dir.path()), std::vector<std::string>{"folder"});
  }
  // A claim handed on keeps what it made: the lock file is its new holder's.
  {
    std::optional<StoreLock> claim = StoreLock::claim(dir / "handed" / "orvel_memory.db", START_LOCK_PROGRAM);
    ASSERT_TRUE(claim);
    claim->hand_over(platform::current_pid(), DAEMON_LOCK_PROGRAM);
    claim.reset();
    EXPECT_TRUE(fs::exists(StoreLock::lock_path(dir / "handed" / "orvel_memory.db")));
  }
}

// A claim handed to a child process (as `orvel start` hands the store to the
// daemon it spawns): the store never goes unheld. From the hand-over the
// note names the child, the starter holds nothing, and the lock file and the
// folders the claim made stay; the lock goes only when the child ends.
TEST(StoreLock, AClaimHandedToAChildStaysHeldUntilTheChildEnds) {
  TempDir dir;
  const fs::path store = dir / "new" / "db" / "orvel_memory.db";
  std::optional<StoreLock> claim = StoreLock::claim(store, START_LOCK_PROGRAM);
  ASSERT_TRUE(claim);
  const auto output = platform::open_private_file(dir / "child.log", platform::PrivateOpen::Truncate);
  platform::DetachedSpawn spawn;
  spawn.program = "/bin/sleep";
  spawn.args = {"30"};
  spawn.output_fd = output.fd();
  spawn.passed_fd = claim->descriptor();
  auto child = platform::DetachedProcess::spawn(spawn);
  claim->hand_over(child.pid(), DAEMON_LOCK_PROGRAM);
  EXPECT_EQ(claim->descriptor(), -1);
  claim.reset();

  const auto holder = StoreLock::holder(store);
  ASSERT_TRUE(holder) << "the store went unheld at the hand-over";
  EXPECT_EQ(holder->pid, child.pid());
  EXPECT_TRUE(holder->is_daemon());
  EXPECT_THROW(StoreLock::claim(store, "orvel import"), StoreInUse);
  EXPECT_TRUE(fs::exists(StoreLock::lock_path(store)));

  ASSERT_TRUE(platform::terminate_process(child.pid()));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!child.poll() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(child.poll());
  EXPECT_FALSE(StoreLock::holder(store));
}

// The child's side: the lock on an inherited descriptor (here a second
// descriptor of the same open lock, not close-on-exec as one that came
// across an exec) is taken over, and its note then names this process; a
// descriptor that is not open, is open on another file, is open on the lock
// file without its lock, or is this process's own (close-on-exec) is not.
TEST(StoreLock, ALockIsTakenOverOnlyFromADescriptorThatHoldsIt) {
  TempDir dir;
  const fs::path store = dir / "db" / "orvel_memory.db";
  fs::create_directories(store.parent_path());
  const fs::path lock_file = StoreLock::lock_path(store);

  EXPECT_FALSE(StoreLock::take_over(store, 987, DAEMON_LOCK_PROGRAM)) << "a descriptor that is not open";
  const fs::path other = dir.write("other", "not a lock");
  const int other_fd = ::open(other.c_str(), O_RDWR);
  ASSERT_GE(other_fd, 0);
  EXPECT_FALSE(StoreLock::take_over(store, other_fd, DAEMON_LOCK_PROGRAM));
  EXPECT_EQ(::fcntl(other_fd, F_GETFD), 0) << "another file's descriptor was not left as it was";
  ::close(other_fd);

  StoreLock starter = StoreLock::acquire(store, START_LOCK_PROGRAM);
  // This process's own descriptor of the lock: never taken from its holder.
  EXPECT_FALSE(StoreLock::take_over(store, starter.descriptor(), DAEMON_LOCK_PROGRAM));
  EXPECT_EQ(::fcntl(starter.descriptor(), F_GETFD), FD_CLOEXEC);
  // Open on the lock file, but not the descriptor that holds the lock.
  const int stranger = ::open(lock_file.c_str(), O_RDWR);
  ASSERT_GE(stranger, 0);
  EXPECT_FALSE(StoreLock::take_over(store, stranger, DAEMON_LOCK_PROGRAM));
  EXPECT_EQ(::fcntl(stranger, F_GETFD), -1) << "the stranger's descriptor was left open";
  EXPECT_EQ(StoreLock::holder(store)->program, START_LOCK_PROGRAM);

  const int inherited = ::fcntl(starter.descriptor(), F_DUPFD, 10);
  ASSERT_GE(inherited, 0);
  std::optional<StoreLock> taken = StoreLock::take_over(store, inherited, DAEMON_LOCK_PROGRAM);
  ASSERT_TRUE(taken);
  EXPECT_EQ(::fcntl(inherited, F_GETFD), FD_CLOEXEC) << "a taken-over lock would pass on to the next child";
  starter.release();
  const auto holder = StoreLock::holder(store);
  ASSERT_TRUE(holder) << "the lock went with the starter's descriptor";
  EXPECT_EQ(holder->pid, platform::current_pid());
  EXPECT_TRUE(holder->is_daemon());
  taken.reset();
  EXPECT_FALSE(StoreLock::holder(store));
}

// The store's folder is found present, then taken away under the take, as a
// claim that made it does when it lets go: the take makes the folder again
// (owner-only) and holds the lock there; when the folder keeps vanishing, it
// is refused as held by another process. A claim never goes on unlocked, and
// the daemon's take never fails otherwise.
TEST(StoreLock, ATakeWhoseFolderVanishesMakesItAgainOrRefuses) {
  struct Case {
    const char* name;
    bool claim;
    int removals;  // how many takes find the folder gone; -1: every one
  };
  const Case cases[] = {
      {"claim, folder gone twice", true, 2},
      {"claim, folder always gone", true, -1},
      {"daemon, folder gone twice", false, 2},
      {"daemon, folder always gone", false, -1},
  };
  struct ClearHook {
    ~ClearHook() { set_store_lock_take_hook(nullptr); }
  } clear_hook;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path store = dir / "new" / "db" / "orvel_memory.db";
    fs::create_directories(store.parent_path());
    int removals = c.removals;
    int takes = 0;
    set_store_lock_take_hook([&](const fs::path& lock_path) {
      EXPECT_EQ(lock_path, StoreLock::lock_path(store));
      ++takes;
      if (removals == 0) return;
      if (removals > 0) --removals;
      fs::remove_all(dir / "new");
    });
    const std::string program = c.claim ? "orvel import" : std::string(DAEMON_LOCK_PROGRAM);
    auto take = [&]() -> std::optional<StoreLock> {
      if (c.claim) return StoreLock::claim(store, program);
      return StoreLock::acquire(store, program);
    };

    if (c.removals < 0) {
      try {
        const auto lock = take();
        ADD_FAILURE() << (lock ? "held a lock file that kept vanishing" : "went on without the lock");
      } catch (const StoreInUse& exc) {
        EXPECT_EQ(std::string(exc.what()), "the store " + store.string() + " is in use by another process");
        EXPECT_EQ(exc.holder().pid, 0);
      }
      EXPECT_GT(takes, 2) << "the take was not tried again";
      EXPECT_LT(takes, 50) << "the take was tried without bound";
      continue;
    }
    std::optional<StoreLock> lock = take();
    ASSERT_TRUE(lock) << "the claim went on without the lock";
    EXPECT_EQ(takes, c.removals + 1);
    const auto holder = StoreLock::holder(store);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->program, program);
    EXPECT_EQ(fs::status(store.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    lock.reset();
    EXPECT_FALSE(StoreLock::holder(store));
    // The claim made the folders again, and takes them away with its lock.
    EXPECT_EQ(fs::exists(dir / "new"), !c.claim);
  }
}

// Takes of one new store from many threads at once, each letting it go again
// at once: a claim that made the store's folder takes it away as it lets go,
// under the feet of the takes that found it. At every moment at most one
// holds the store, and every take either holds it or is refused: none goes
// on without the lock, and none fails otherwise.
TEST(StoreLockConcurrency, TakesOfANewStoreNeverGoOnUnlocked) {
  TempDir dir;
  const fs::path store = dir / "new" / "db" / "orvel_memory.db";
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::atomic<int> held{0};
  std::atomic<int> unlocked{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        try {
          // Most take as the writing commands do; some as the daemon does.
          std::optional<StoreLock> lock;
          if (t % 4 == 3)
            lock = StoreLock::acquire(store, DAEMON_LOCK_PROGRAM);
          else
            lock = StoreLock::claim(store, "orvel import");
          if (!lock) {
            ++unlocked;
            continue;
          }
          const int now = ++holding;
          for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          ++held;
          --holding;
        } catch (const StoreInUse&) {
          // Someone else has it: the refusal the commands report.
        } catch (const std::exception& exc) {
          ++failed;
          ADD_FAILURE() << exc.what();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(unlocked.load(), 0) << "a claim went on without the lock";
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(held.load(), 0);
}

}  // namespace
}  // namespace orvel::storage
