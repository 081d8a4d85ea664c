// A plaintext store sealed at its first encrypted open keeps none of its
// memories' text in clear in its files (the store, its -wal and -shm) once
// the open is done, also where a kill stopped an earlier open between the
// sealing and its clearing, and once a reader that held the clearing up is
// done.
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "orvel/platform/files.hpp"
#include "orvel/platform/signals.hpp"
#include "orvel/storage/one_time_pass.hpp"
#include "storage/encrypted_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/wait_until.hpp"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;
using storage::EdgePtr;
using storage::EncryptedSQLiteBackend;
using storage::NodePtr;

constexpr const char* kClearWord = "Halvardkeeper";
constexpr int kClearMemories = 300;

// The store's files that hold `word`.
std::vector<std::string> files_holding(const fs::path& store, const std::string& word) {
  std::vector<std::string> out;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path file = store.string() + suffix;
    const auto bytes = platform::read_file_if_exists(file);
    if (bytes && bytes->find(word) != std::string::npos) out.push_back(file.filename().string());
  }
  return out;
}

// Unsets the hook however the test ends.
struct SealedHook {
  explicit SealedHook(std::function<void()> hook) { EncryptedSQLiteBackend::_set_sealed_hook(std::move(hook)); }
  ~SealedHook() { EncryptedSQLiteBackend::_set_sealed_hook({}); }
  SealedHook(const SealedHook&) = delete;
  SealedHook& operator=(const SealedHook&) = delete;
};

class SealClearingTest : public EncryptedStoreTest {
 protected:
  // A plaintext store of kClearMemories memories (every third one long
  // enough to spill into overflow pages) and a chain of edges, closed in
  // order.
  void make_plaintext_store() {
    auto plain = open_store();
    std::vector<NodePtr> nodes;
    for (int i = 0; i < kClearMemories; ++i) {
      std::string text =
          std::string(kClearWord) + " " + std::to_string(i) + " keeps the lighthouse log in the red tin";
      if (i % 3 == 0) text += std::string(3000, '.') + kClearWord;
      nodes.push_back(node(numbered("m", i), text));
    }
    ASSERT_EQ(plain->save_nodes_bulk(nodes), kClearMemories);
    std::vector<EdgePtr> edges;
    for (int i = 1; i < kClearMemories; ++i)
      edges.push_back(edge(numbered("e", i), numbered("m", i - 1), numbered("m", i)));
    ASSERT_EQ(plain->save_edges_bulk(edges), kClearMemories - 1);
    plain->close();
    ASSERT_FALSE(files_holding(store_path(), kClearWord).empty());
  }

  static void expect_every_memory(EncryptedSQLiteBackend& store) {
    EXPECT_EQ(store.count_nodes(), kClearMemories);
    EXPECT_EQ(store.count_edges(), kClearMemories - 1);
    for (int i : {0, 1, kClearMemories - 1}) {
      auto n = store.load_node(numbered("m", i));
      ASSERT_NE(n, nullptr) << i;
      EXPECT_EQ(n->content.rfind(std::string(kClearWord) + " " + std::to_string(i) + " ", 0), 0u) << i;
    }
  }
};

TEST_F(SealClearingTest, TheOpenThatSealsLeavesNothingInClear) {
  make_plaintext_store();
  LogCapture logs;
  auto store = open_encrypted();
  EXPECT_EQ(logs.count(spdlog::level::info, "[SEC-HEAL] Auto-encrypted 300 plaintext nodes on boot"), 1u)
      << logs.text();
  EXPECT_EQ(logs.count(spdlog::level::info, "[SEC-HEAL] Cleared the clear-text copies of 599 sealed rows out of "
                                            "store.db and its write-ahead log"),
            1u)
      << logs.text();
  // Each pass of the heal said before it began, with its size, and ended.
  std::vector<std::string> passes;
  for (const auto& record : logs.records())
    if (record.message.find("one-time pass") == 0) passes.push_back(record.message.substr(0, record.message.find(" (")));
  EXPECT_EQ(passes, (std::vector<std::string>{
                        "one-time pass under way: the heal of store.db: sealing the 300 memories stored in clear",
                        "one-time pass ended: the heal of store.db: sealing the 300 memories stored in clear",
                        "one-time pass under way: the heal of store.db: sealing the 299 links stored in clear",
                        "one-time pass ended: the heal of store.db: sealing the 299 links stored in clear",
                        "one-time pass under way: the heal of store.db: rewriting the store",
                        "one-time pass ended: the heal of store.db: rewriting the store",
                    }))
      << logs.text();
  // While it is open, as a kill now would leave it.
  EXPECT_EQ(files_holding(store_path(), kClearWord), std::vector<std::string>{});
  expect_every_memory(*store);
  store->close();

  // An open of the sealed store rewrites nothing.
  logs.clear();
  open_encrypted()->close();
  EXPECT_FALSE(logs.contains("[SEC-HEAL]")) << logs.text();
  EXPECT_FALSE(logs.contains("one-time pass")) << logs.text();
}

// A stop that comes once the heal has sealed the rows (raised here between
// the sealing and its clearing) ends the opening before the rewrite that
// clears their clear-text copies away: the rows stay sealed, the rewrite is
// owed, and the rebuild that a later start makes takes the mark away.
TEST_F(SealClearingTest, AStopBeforeTheClearingLeavesTheRewriteOwed) {
  make_plaintext_store();
  {
    struct FlagDown {
      ~FlagDown() { platform::clear_interrupt_flag(); }
    } flag_down;
    SealedHook hook([] { platform::raise_interrupt_flag(SIGTERM); });
    LogCapture logs;
    EXPECT_THROW(open_encrypted(), storage::OpeningStopped);
    EXPECT_EQ(logs.count(spdlog::level::warn, "[SEC-HEAL] the opening stopped before the clear-text copies of 599 "
                                              "sealed rows were cleared out of store.db: the rebuild of the store "
                                              "that clears them is owed"),
              1u)
        << logs.text();
    EXPECT_FALSE(logs.contains("one-time pass under way: the heal of store.db: rewriting")) << logs.text();
  }
  LogCapture logs;
  auto store = open_encrypted();
  EXPECT_FALSE(logs.contains("[SEC-HEAL]")) << "the rows were sealed before the stop: " << logs.text();
  EXPECT_FALSE(store->owed_rebuilds().empty());
  EXPECT_TRUE(store->vacuum());
  EXPECT_TRUE(store->owed_rebuilds().empty());
  EXPECT_EQ(files_holding(store_path(), kClearWord), std::vector<std::string>{});
  expect_every_memory(*store);
}

// A kill between the sealing's last commit and its clearing leaves the
// files as they are at that point: a copy of them taken there is what the
// next start finds.
class KilledStoreTest : public SealClearingTest {
 protected:
  fs::path killed() const { return dir_ / "killed" / "store.db"; }

  void kill_before_the_clearing() {
    make_plaintext_store();
    fs::create_directories(killed().parent_path());
    bool stopped = false;
    {
      SealedHook hook([&] {
        stopped = true;
        for (const char* suffix : {"", "-wal", "-shm"}) {
          const fs::path from = store_path().string() + suffix;
          if (fs::exists(from)) fs::copy_file(from, killed().string() + suffix);
        }
      });
      open_encrypted()->close();
    }
    ASSERT_TRUE(stopped);
    ASSERT_FALSE(files_holding(killed(), kClearWord).empty()) << "the copy shows no state the clearing had to mend";
  }
};

TEST_F(KilledStoreTest, TheNextOpenLeavesNothingInClear) {
  kill_before_the_clearing();
  LogCapture logs;
  auto store = EncryptedSQLiteBackend::open(killed().string(), keys().by_passphrase(), options());
  EXPECT_FALSE(logs.contains("[SEC-HEAL]")) << "the kill came after the sealing: " << logs.text();
  EXPECT_EQ(files_holding(killed(), kClearWord), std::vector<std::string>{});
  expect_every_memory(*store);
}

// Opened through a symbolic link, the log SQLite keeps beside the link's
// target is the one folded in.
TEST_F(KilledStoreTest, TheNextOpenThroughALinkLeavesNothingInClear) {
  kill_before_the_clearing();
  const fs::path link = dir_ / "link.db";
  fs::create_symlink(killed(), link);
  auto store = EncryptedSQLiteBackend::open(link.string(), keys().by_passphrase(), options());
  EXPECT_EQ(files_holding(killed(), kClearWord), std::vector<std::string>{});
  expect_every_memory(*store);
}

// Another connection reading an older snapshot holds the truncation up: the
// store says so ([IBA-2]) and finishes once the reader is done. So it goes
// for the open that seals (met first by the fold of the heal's log, before
// the rewrite) and for the open after a kill.
TEST_F(KilledStoreTest, AReaderHoldsTheClearingUpUntilItIsDone) {
  kill_before_the_clearing();
  struct Case {
    const char* name;
    fs::path store;
    spdlog::level::level_enum level;
    const char* said;
    const char* also;  // none when null
  };
  const Case cases[] = {
      {"the open that seals", store_path(), spdlog::level::info,
       "[IBA-2] the write-ahead log of store.db could not be truncated at open: another connection is reading the "
       "store",
       "[SEC-HEAL] Rewrote store.db without the clear-text copies of 599 sealed rows"},
      {"the open after a kill", killed(), spdlog::level::info,
       "[IBA-2] the write-ahead log of store.db could not be truncated at open: another connection is reading the "
       "store",
       nullptr},
  };
  // The store the copy was taken from is sealed by now: made plaintext
  // again for the first case.
  fs::remove(store_path());
  fs::remove(store_path().string() + "-wal");
  fs::remove(store_path().string() + "-shm");
  make_plaintext_store();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage::sqlite::OpenOptions o;
    o.busy_timeout_ms = 1000;
    storage::sqlite::Connection reader(c.store.string(), o);
    reader.exec("BEGIN");
    ASSERT_TRUE(reader.query_one("SELECT COUNT(*) FROM nodes"));

    LogCapture logs;
    auto store = EncryptedSQLiteBackend::open(c.store.string(), keys().by_passphrase(), options());
    EXPECT_EQ(logs.count(c.level, c.said), 1u) << logs.text();
    if (c.also) {
      EXPECT_EQ(logs.count(spdlog::level::info, c.also), 1u) << logs.text();
    }
    EXPECT_TRUE(store->reclaim_pending());

    reader.rollback();
    reader.close();
    EXPECT_TRUE(wait_until([&] { return !store->reclaim_pending(); }));
    EXPECT_TRUE(logs.contains("[IBA-2] the pending truncation of store.db's write-ahead log is done")) << logs.text();
    EXPECT_EQ(files_holding(c.store, kClearWord), std::vector<std::string>{});
    expect_every_memory(*store);
  }
}

}  // namespace
}  // namespace orvel::testing
