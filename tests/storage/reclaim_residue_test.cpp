// After a node is deleted and the store reclaimed (vacuum), none of its text
// is left in the bytes of the store file or its write-ahead log: not when the
// text was only in the log, nor when a checkpoint had already copied it into
// the store file, nor, once the reader goes, when another connection was
// reading the file at the time of the reclaim (the store and the sidecar).
// The copy a reclaim rebuilds a file into is made in that file's folder.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iomanip>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>
#include <memory>
#include <ostream>
#include <string>

#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

#include "orvel/platform/process.hpp"
#include "orvel/storage/cold_tier.hpp"
#include "orvel/storage/store_health.hpp"
#include "orvel/storage/store_lock.hpp"
#include "storage/encrypted_fixture.hpp"
#include "storage/reclaim_step_hook.hpp"
#include "support/in_child.hpp"
#include "support/log_capture.hpp"
#include "support/small_file_system.hpp"
#include "support/wait_until.hpp"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;

// Occurrences of `marker` in the file's bytes (0 for a missing file).
std::int64_t occurrences(const fs::path& file, const std::string& marker) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return 0;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::int64_t n = 0;
  for (auto at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + marker.size())) ++n;
  return n;
}

struct ResidueCase {
  const char* name;
  bool encrypted;           // the marker is then the node's id (its text is sealed)
  bool checkpoint_first;    // the text reached the store file before the delete

  friend void PrintTo(const ResidueCase& c, std::ostream* os) { *os << c.name; }
};

class ReclaimResidue : public EncryptedStoreTest, public ::testing::WithParamInterface<ResidueCase> {
 public:
  std::int64_t on_disk(const std::string& marker) {
    return occurrences(store_path(), marker) + occurrences(fs::path(store_path().string() + "-wal"), marker);
  }
};

TEST_P(ReclaimResidue, VacuumLeavesNoDeletedTextInTheStoreOrItsLog) {
  std::shared_ptr<storage::SQLiteBackend> store;
  if (GetParam().encrypted)
    store = open_encrypted();
  else
    store = open_store();
  const std::string id = "forgotten-node-7f3a9c";
  const std::string text = "SECRET-MARKER-4b1e-text of the forgotten memory";
  const std::string marker = GetParam().encrypted ? id : text;
  ASSERT_TRUE(store->save_node(node("kept", "a memory that stays")));
  ASSERT_TRUE(store->save_node(node(id, text)));
  if (GetParam().checkpoint_first) {
    store->checkpoint_truncate();
    ASSERT_GT(occurrences(store_path(), marker), 0) << "the probe must see the text in the store file";
  } else {
    ASSERT_GT(occurrences(fs::path(store_path().string() + "-wal"), marker), 0)
        << "the probe must see the text in the log";
  }

  ASSERT_TRUE(store->delete_node(id));
  ASSERT_TRUE(store->vacuum());
  EXPECT_EQ(on_disk(marker), 0);
  EXPECT_EQ(store->load_node("kept")->content, "a memory that stays");
}

INSTANTIATE_TEST_SUITE_P(
    EveryStoreAndAge, ReclaimResidue,
    ::testing::Values(ResidueCase{"plain_text_in_the_log", false, false},
                      ResidueCase{"plain_text_in_the_store_file", false, true},
                      ResidueCase{"encrypted_id_in_the_log", true, false},
                      ResidueCase{"encrypted_id_in_the_store_file", true, true}),
    [](const ::testing::TestParamInfo<ResidueCase>& info) { return std::string(info.param.name); });

// ---- beside a reader ---------------------------------------------------------------------

// The file a reclaim works on: the store, the cold sidecar on its own, or
// the cold sidecar of an encrypted store.
struct Reclaimable {
  fs::path path;
  const char* table;
  std::string marker;  // what must leave the file and its log
  std::function<void()> erase;  // deletes the record holding the text
  std::function<bool()> reclaim;
  std::function<bool()> pending;
  std::function<std::string()> kept;  // the record that stays
  std::function<void()> close;
  // The store the file belongs to, opened again (a later start); none for a
  // sidecar on its own, which has no store to keep what is owed.
  std::function<std::shared_ptr<storage::SQLiteBackend>()> reopen;
  std::string_view owed_key;
};

struct ReaderCase {
  enum class Subject { store, sidecar, sidecar_of_a_store };
  const char* name;
  Subject subject;
  bool close_while_reading;

  friend void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }
};

// A store whose owed rebuilds are looked at from another connection.
class OwedMarksTest : public EncryptedStoreTest {
 public:
  // The owed marks another connection sees in the store.
  std::set<std::string> owed_seen() {
    std::set<std::string> keys;
    auto reader = raw_connection(1000);
    for (const auto& row : reader->query("SELECT key FROM metadata WHERE key LIKE '%rebuild_owed_since'"))
      keys.insert(std::get<std::string>(row.at(0)));
    return keys;
  }
};

class ReclaimBesideAReaderConcurrency : public OwedMarksTest, public ::testing::WithParamInterface<ReaderCase> {
 public:
  static constexpr const char* kText = "SECRET-MARKER-9d2c-text that must leave the disk";
  static constexpr const char* kArchivedId = "archived-node-6b0e4f";

  Reclaimable subject(ReaderCase::Subject kind) {
    using Subject = ReaderCase::Subject;
    if (kind == Subject::sidecar) {
      auto tier = std::make_shared<storage::ColdTier>(store_path().string() + ".cold");
      tier->put("kept", std::string("a payload that stays"));
      tier->put("gone", std::string(kText));
      return Reclaimable{tier->path(), "cold_nodes", kText, [tier] { tier->drop("gone"); },
                         [tier] { return tier->vacuum(); }, [tier] { return tier->reclaim_pending(); },
                         [tier] { return tier->get("kept"); }, [tier] { tier->close(); }, nullptr, {}};
    }
    if (kind == Subject::sidecar_of_a_store) {
      // The payload is sealed: what is in clear in the sidecar is its id.
      auto store = open_encrypted();
      EXPECT_TRUE(store->save_node(node("kept", "a memory that stays")));
      EXPECT_TRUE(store->save_node(node(kArchivedId, kText)));
      EXPECT_GT(store->archive_node(kArchivedId), 0);
      EXPECT_TRUE(store->vacuum());
      return Reclaimable{store->cold_path(), "cold_nodes", kArchivedId,
                         [store] { EXPECT_TRUE(store->delete_node(kArchivedId)); },
                         [store] { return store->vacuum(); }, [store] { return store->reclaim_pending(); },
                         [store] { return store->load_node("kept")->content; }, [store] { store->close(); },
                         [this]() -> std::shared_ptr<storage::SQLiteBackend> { return open_encrypted(); },
                         storage::COLD_REBUILD_OWED_META_KEY};
    }
    auto store = open_store();
    EXPECT_TRUE(store->save_node(node("kept", "a memory that stays")));
    EXPECT_TRUE(store->save_node(node("gone", kText)));
    store->checkpoint_truncate();
    return Reclaimable{store_path(), "nodes", kText, [store] { EXPECT_TRUE(store->delete_node("gone")); },
                       [store] { return store->vacuum(); }, [store] { return store->reclaim_pending(); },
                       [store] { return store->load_node("kept")->content; }, [store] { store->close(); },
                       [this]() -> std::shared_ptr<storage::SQLiteBackend> { return open_store(); },
                       storage::REBUILD_OWED_META_KEY};
  }

  static std::int64_t on_disk(const Reclaimable& file) {
    return occurrences(file.path, file.marker) + occurrences(fs::path(file.path.string() + "-wal"), file.marker);
  }
};

TEST_P(ReclaimBesideAReaderConcurrency, TheTextLeavesEveryFileOnceTheReaderGoes) {
  const ReaderCase& c = GetParam();
  Reclaimable file = subject(c.subject);
  const std::string stays = c.subject == ReaderCase::Subject::sidecar ? "a payload that stays" : "a memory that stays";
  // Another process reading the file (a backup, an export, a health report)
  // keeps a snapshot that still holds the text.
  storage::sqlite::Connection reader(file.path.string());
  reader.exec("BEGIN");
  ASSERT_TRUE(reader.query_one(std::string("SELECT COUNT(*) FROM ") + file.table));
  LogCapture logs;

  file.erase();
  // No wait for the reader (both files wait 30 s for a busy lock otherwise):
  // the truncation is left pending, said once.
  for (int call = 0; call < 2; ++call) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(file.reclaim());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10)) << "call " << call;
  }
  EXPECT_TRUE(file.pending());
  EXPECT_GT(on_disk(file), 0) << "the reader's snapshot keeps the text for now";
  EXPECT_EQ(logs.count(spdlog::level::warn, "could not be truncated"), 1u) << logs.text();
  EXPECT_EQ(file.kept(), stays);
  if (file.reopen) {
    // While the retry waits for the reader, the store holds the mark that
    // the fold is owed, and the store-health report shows it, as its owner
    // has the store open.
    EXPECT_EQ(owed_seen(), std::set<std::string>{std::string(file.owed_key)});
    EXPECT_EQ(raw_count("metadata WHERE key LIKE '%rebuild_owed_reader_held'"), 1);
    auto held = storage::StoreLock::acquire(store_path(), "test");
    const std::string report = storage::format_report(storage::measure_store_health(store_path().string()));
    const std::string name = file.path.filename().string();
    EXPECT_NE(report.find("  [RECLAIM] the fold of " + name + "'s log is owed since "), std::string::npos) << report;
    EXPECT_NE(report.find(" (a reader holds the log while Orvel has the store open): the forgotten text is still on "
                          "disk, in " + name + " or its log, " + name +
                          "-wal, until the log is folded in once the reader is done (Orvel retries it in the "
                          "background)"),
              std::string::npos)
        << report;
  }

  if (c.close_while_reading) {
    // Closing ends the retries; what could not be done is said, and owed
    // in the store as a failed rebuild is.
    file.close();
    EXPECT_GE(logs.count(spdlog::level::warn, "still untruncated"), 1u) << logs.text();
    if (!file.reopen) {
      EXPECT_EQ(logs.count(spdlog::level::warn, "still untruncated"), 1u) << logs.text();
      reader.rollback();
      return;
    }
    EXPECT_EQ(logs.count(spdlog::level::warn,
                         "the rebuild now owed for it is made, at the daemon's next start, at a host's call of "
                         "start_owed_reclaim() or reclaim_space(), or at the next forget"),
              1u)
        << logs.text();
    EXPECT_EQ(owed_seen(), std::set<std::string>{std::string(file.owed_key)});
    // The store-health report says what is owed, and why: the fold, which
    // the reader held up, not a rebuild short of room.
    const auto fold_reported = [&] {
      const std::string report = storage::format_report(storage::measure_store_health(store_path().string()));
      const std::string name = file.path.filename().string();
      EXPECT_NE(report.find("  [RECLAIM] the fold of " + name + "'s log is owed since "), std::string::npos) << report;
      EXPECT_NE(report.find(" (a reader held the store when Orvel closed it): the forgotten text is still on disk, in " +
                            name + " or its log, " + name + "-wal, until the log is folded in " +
                            std::string(storage::OWED_REBUILD_IS_MADE)),
                std::string::npos)
          << report;
      EXPECT_EQ(report.find("could not make it"), std::string::npos) << report;
    };
    fold_reported();
    {
      // Started again while the reader still reads: a forget's reclaim
      // makes the rebuild, but not the fold, which is owed again at the close.
      auto again = file.reopen();
      EXPECT_FALSE(again->vacuum());
      EXPECT_TRUE(again->reclaim_pending());
      again->close();
      EXPECT_EQ(owed_seen(), std::set<std::string>{std::string(file.owed_key)});
      EXPECT_GT(on_disk(file), 0);
      fold_reported();
    }
    reader.rollback();
    reader.close();
    // The next start, the reader gone, makes the rebuild owed (as the
    // daemon's start does) and folds the log in.
    logs.clear();
    auto next = file.reopen();
    next->finish_owed_rebuild_in_background();
    ASSERT_TRUE(wait_until([&] { return logs.contains("is done: its free space is given back"); })) << logs.text();
    EXPECT_EQ(on_disk(file), 0);
    EXPECT_EQ(fs::file_size(fs::path(file.path.string() + "-wal")), 0u);
    EXPECT_TRUE(owed_seen().empty());
    EXPECT_EQ(raw_count("metadata WHERE key LIKE '%rebuild_owed_reader_held'"), 0);
    EXPECT_FALSE(next->reclaim_pending());
    EXPECT_EQ(next->load_node("kept")->content, stays);
    next->close();
    EXPECT_EQ(logs.count(spdlog::level::warn, ""), 0u) << logs.text();
    return;
  }
  reader.rollback();
  reader.close();
  ASSERT_TRUE(wait_until([&] { return !file.pending(); })) << logs.text();
  EXPECT_EQ(on_disk(file), 0);
  EXPECT_EQ(fs::file_size(fs::path(file.path.string() + "-wal")), 0u);
  if (file.reopen) {
    // The retry that folded the log in took the mark away.
    EXPECT_TRUE(owed_seen().empty());
    EXPECT_EQ(raw_count("metadata WHERE key LIKE '%rebuild_owed_reader_held'"), 0);
  }
  EXPECT_EQ(file.kept(), stays);
  EXPECT_TRUE(file.reclaim());
  file.close();
  EXPECT_EQ(logs.count(spdlog::level::warn, "still untruncated"), 0u) << logs.text();
  if (file.reopen) {
    EXPECT_TRUE(owed_seen().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    StoreAndSidecar, ReclaimBesideAReaderConcurrency,
    ::testing::Values(ReaderCase{"store", ReaderCase::Subject::store, false},
                      ReaderCase{"sidecar", ReaderCase::Subject::sidecar, false},
                      ReaderCase{"sidecar_of_a_store", ReaderCase::Subject::sidecar_of_a_store, false},
                      ReaderCase{"store_closed_while_read", ReaderCase::Subject::store, true},
                      ReaderCase{"sidecar_closed_while_read", ReaderCase::Subject::sidecar, true},
                      ReaderCase{"sidecar_of_a_store_closed_while_read", ReaderCase::Subject::sidecar_of_a_store,
                                 true}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

using SQLiteReclaimInASmallFolder = EncryptedStoreTest;

// ---- a rebuild that fails ------------------------------------------------------------------

struct FailedRebuildCase {
  const char* name;
  bool encrypted;
  bool sidecar;     // the cold sidecar's rebuild fails, else the store's
  bool fold_fails;  // and that file's log cannot be folded in either

  friend void PrintTo(const FailedRebuildCase& c, std::ostream* os) { *os << c.name; }
};

class FailedRebuildConcurrency : public OwedMarksTest, public ::testing::WithParamInterface<FailedRebuildCase> {
 public:
  // Occurrences in the store, the sidecar and their logs.
  std::int64_t on_disk(const std::string& marker) {
    std::int64_t n = 0;
    for (const std::string& file : {store_path().string(), store_path().string() + ".cold"})
      n += occurrences(file, marker) + occurrences(file + "-wal", marker);
    return n;
  }
};

// The rebuild fails as on a folder without room for the copy: the log is
// folded in all the same, which takes the deleted text out of every file and
// empties the log, unless the fold fails too; the rebuild is owed in the
// store from before it began (a kill during it keeps that), said with the
// folder that needs room, and done by the next reclaim that can.
TEST_P(FailedRebuildConcurrency, TheLogIsFoldedInAndTheRebuildIsOwedUntilOneSucceeds) {
  const FailedRebuildCase& c = GetParam();
  std::shared_ptr<storage::SQLiteBackend> store;
  if (c.encrypted)
    store = open_encrypted();
  else
    store = open_store();
  const std::string id = "forgotten-node-51d8e0";
  const std::string text = "SECRET-MARKER-77aa-" + std::string(20000, 'q');
  const std::string marker = c.encrypted ? id : text.substr(0, 24);
  ASSERT_TRUE(store->save_node(node("kept", "a memory that stays")));
  ASSERT_TRUE(store->save_node(node(id, text)));
  if (auto* sealed = dynamic_cast<storage::EncryptedSQLiteBackend*>(store.get())) {
    ASSERT_GT(sealed->archive_node(id), 0);
  }
  ASSERT_TRUE(store->vacuum());
  ASSERT_GT(on_disk(marker), 0);
  ASSERT_TRUE(store->delete_node(id));

  const std::string failing = store_path().string() + (c.sidecar ? ".cold" : "");
  const std::string owed_key(c.sidecar ? storage::COLD_REBUILD_OWED_META_KEY : storage::REBUILD_OWED_META_KEY);
  std::set<std::string> owed_while_rebuilding;
  std::atomic<int> folds_tried{0};
  LogCapture logs;
  {
    // The fold fails for as long as the hook is in place, also when the
    // background retry tries it again (on its own thread).
    StepHook hook([&](std::string_view step, const std::string& path) {
      if (path != failing) return;
      if (step == "rebuild") {
        owed_while_rebuilding = owed_seen();
        throw std::runtime_error("database or disk is full");
      }
      if (step == "fold" && c.fold_fails) {
        ++folds_tried;
        throw std::runtime_error("disk I/O error");
      }
    });
    const storage::VacuumOutcome outcome = store->vacuum_files();
    EXPECT_FALSE(outcome.rebuilt);
    EXPECT_EQ(outcome.cleared, !c.fold_fails);
    EXPECT_EQ(owed_while_rebuilding.count(owed_key), 1u) << "owed before the rebuild began";
    EXPECT_EQ(owed_seen(), std::set<std::string>{owed_key});
    const std::string folder = fs::canonical(store_path().parent_path()).string();
    EXPECT_EQ(logs.count(spdlog::level::warn, "needs about"), 1u) << logs.text();
    EXPECT_TRUE(logs.contains("MB free in " + folder + " (twice the size of " + fs::path(failing).filename().string()))
        << logs.text();
    if (c.fold_fails) {
      // Once the retry has tried too, the text is still there: nothing has
      // folded the log in behind the failed step.
      ASSERT_TRUE(wait_until([&] { return folds_tried >= 2; })) << logs.text();
      EXPECT_TRUE(store->reclaim_pending());
      EXPECT_GT(on_disk(marker), 0);
    }
  }
  // The step works again: the retry folds the log in.
  if (c.fold_fails) {
    ASSERT_TRUE(wait_until([&] { return !store->reclaim_pending(); })) << logs.text();
  }
  EXPECT_EQ(on_disk(marker), 0);
  EXPECT_EQ(fs::file_size(failing + "-wal"), 0u);
  EXPECT_EQ(store->load_node("kept")->content, "a memory that stays");

  // The next reclaim that can rebuild does, and nothing is owed any more.
  logs.clear();
  const storage::VacuumOutcome later = store->vacuum_files();
  EXPECT_TRUE(later.rebuilt);
  EXPECT_TRUE(later.cleared);
  EXPECT_TRUE(owed_seen().empty());
  EXPECT_EQ(logs.count(spdlog::level::warn, ""), 0u) << logs.text();
  EXPECT_EQ(fs::file_size(store_path().string() + "-wal"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    StoreAndSidecar, FailedRebuildConcurrency,
    ::testing::Values(FailedRebuildCase{"plain_store", false, false, false},
                      FailedRebuildCase{"plain_store_and_its_fold", false, false, true},
                      FailedRebuildCase{"encrypted_store", true, false, false},
                      FailedRebuildCase{"sidecar", true, true, false},
                      FailedRebuildCase{"sidecar_and_its_fold", true, true, true}),
    [](const ::testing::TestParamInfo<FailedRebuildCase>& info) { return std::string(info.param.name); });

// ---- a folder without the room for a rebuild ---------------------------------------------

// A store in a folder with room for its log but not for its rebuild (a
// file system of its own, 12 MB, where the machine allows one): the rebuild
// is not tried, since what it would write to the log before failing takes
// the room the fold needs; the fold takes the text out of the file and
// empties the log; the rebuild stays owed, and is made once there is room.
TEST_F(SQLiteReclaimInASmallFolder, ARebuildWithoutTheRoomIsOwedAndTheFoldStillClearsTheText) {
  const fs::path folder = store_path().parent_path();
  fs::create_directories(folder);
  const fs::path report = dir_ / "report.txt";
  const std::string marker = "SECRET-MARKER-0c5e the gate code is 9184";
  const ChildReport child = reported_by_child(report, [&](std::ostream& out) -> int {
    if (const int mounted = mount_small_file_system(folder, "16m"); mounted != 0) return mounted;
    LogCapture logs;
    auto store = open_store();
    const std::string filler(8000, 'f');
    std::vector<storage::NodePtr> nodes;
    for (int i = 0; i < 300; ++i) nodes.push_back(node(numbered("node-", i), numbered("memory ", i) + filler));
    nodes.push_back(node("gone", marker));
    store->save_nodes_bulk(nodes);
    store->checkpoint_truncate();
    const std::int64_t rebuilt = storage::rebuilt_bytes(store->conn());
    // Room for the log, about the store's size, but not for twice it.
    const fs::path ballast = folder / "ballast";
    fill_leaving(folder, ballast, static_cast<std::uint64_t>(rebuilt));
    out << "before " << occurrences(store_path(), marker) << "\n";
    store->delete_node("gone");
    const storage::VacuumOutcome first = store->vacuum_files();
    out << "first " << first.rebuilt << first.cleared << "\n";
    out << "text " << occurrences(store_path(), marker) + occurrences(fs::path(store_path().string() + "-wal"), marker)
        << "\n";
    out << "log " << fs::file_size(store_path().string() + "-wal") << "\n";
    out << "owed " << store->owed_rebuilds().size() << "\n";
    out << "said " << logs.count(spdlog::level::warn, "there is not the room for it") << "\n";
    fs::remove(ballast);
    const storage::VacuumOutcome second = store->vacuum_files();
    out << "second " << second.rebuilt << second.cleared << "\n";
    out << "owed-after " << store->owed_rebuilds().size() << "\n";
    out << "free-pages " << std::get<std::int64_t>(store->conn().query_one("PRAGMA freelist_count")->at(0)) << "\n";
    store->close();
    return 0;
  });
  if (child.status == 77) GTEST_SKIP() << "this machine allows no file system of a test's own";
  ASSERT_EQ(child.status, 0);
  auto seen = child.seen;
  ASSERT_EQ(seen.count("error"), 0u) << seen["error"];
  EXPECT_EQ(seen["before"], "1");
  EXPECT_EQ(seen["first"], "01") << "not rebuilt, and the text has left the files";
  EXPECT_EQ(seen["text"], "0");
  EXPECT_EQ(seen["log"], "0");
  EXPECT_EQ(seen["owed"], "1");
  EXPECT_EQ(seen["said"], "1");
  EXPECT_EQ(seen["second"], "11");
  EXPECT_EQ(seen["owed-after"], "0");
  EXPECT_EQ(seen["free-pages"], "0");
}

// ---- a close beside a reclaim -------------------------------------------------------------

// The backends with their connection lock at hand, as a closer holds it (the
// encrypted backend's close takes it before it closes the store).
template <class Backend>
class Lockable : public Backend {
 public:
  using Backend::Backend;
  storage::InstrumentedRLock& connection_lock() { return this->_db_lock; }
};

class ReclaimAndCloseConcurrency : public EncryptedStoreTest, public ::testing::WithParamInterface<bool> {};

// A close by a thread that holds the connection lock, while a reclaim waits
// for that lock on the reclaim thread: the close ends without waiting for the
// reclaim, and the reclaim then fails as on a closed store.
TEST_P(ReclaimAndCloseConcurrency, ACloseThatHoldsTheLockDoesNotWaitForAReclaimWaitingForIt) {
  std::shared_ptr<storage::SQLiteBackend> store;
  std::function<storage::InstrumentedRLock&()> lock;
  if (GetParam()) {
    auto sealed = storage::SQLiteBackend::open<Lockable<storage::EncryptedSQLiteBackend>>(
        store_path().string(), keys().by_passphrase(), options());
    lock = [sealed]() -> storage::InstrumentedRLock& { return sealed->connection_lock(); };
    store = sealed;
  } else {
    auto plain = storage::SQLiteBackend::open<Lockable<storage::SQLiteBackend>>(store_path().string(), options());
    lock = [plain]() -> storage::InstrumentedRLock& { return plain->connection_lock(); };
    store = plain;
  }
  ASSERT_TRUE(store->save_node(node("gone", "a memory to forget")));
  ASSERT_TRUE(store->delete_node("gone"));

  std::promise<void> locked;
  std::promise<void> asked;
  auto closed = std::async(std::launch::async, [&] {
    std::lock_guard<storage::InstrumentedRLock> held(lock());
    locked.set_value();
    asked.get_future().wait();
    // Time for the reclaim thread to reach the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    store->close();
  });
  locked.get_future().wait();
  auto reclaimed = std::async(std::launch::async, [&] { return store->vacuum(); });
  asked.set_value();
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the close waits for the reclaim, which waits for the close's lock";
  ASSERT_EQ(reclaimed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(reclaimed.get());
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, ReclaimAndCloseConcurrency, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "encrypted" : "plain");
                         });

// ---- where the rebuilt copy goes ----------------------------------------------------------

// Watches, while SQLite runs statements, for the files the process holds open
// that have no name any more (temporary files, removed from their folder as
// soon as they are open), and notes their folders and the thread that runs
// the statement. Every connection opened while it exists gets a page cache of
// 64 KiB (the store's own connection takes its 32 MB again at opening, which
// the test then narrows): a store larger than its cache, as a real store is,
// so that a VACUUM's copy leaves the cache and shows itself as a file.
class TempFileWatch {
 public:
  struct Seen {
    std::string folder;
    std::string thread;
  };

  TempFileWatch() {
    for (const auto& file : deleted_files()) before_.insert(file);
    current() = this;
    EXPECT_EQ(sqlite3_auto_extension(hook()), SQLITE_OK);
  }
  ~TempFileWatch() {
    sqlite3_cancel_auto_extension(hook());
    current() = nullptr;
  }
  TempFileWatch(const TempFileWatch&) = delete;
  TempFileWatch& operator=(const TempFileWatch&) = delete;

  static void narrow_cache(sqlite3* db) {
    sqlite3_exec(db, "PRAGMA cache_size = -64", nullptr, nullptr, nullptr);
    sqlite3_progress_handler(db, 20, on_progress, nullptr);
  }
  // Distinct temporary files seen, by name.
  std::map<std::string, Seen> seen() const {
    std::lock_guard held(mu_);
    return seen_;
  }

 private:
  static TempFileWatch*& current() {
    static TempFileWatch* watch = nullptr;
    return watch;
  }
  static void (*hook())() { return reinterpret_cast<void (*)()>(&on_connection); }
  static int on_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
    narrow_cache(db);
    return SQLITE_OK;
  }
  static std::vector<std::string> deleted_files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
      const auto target = fs::read_symlink(entry.path(), ec);
      const std::string text = ec ? std::string() : target.string();
      constexpr std::string_view kDeleted = " (deleted)";
      if (text.starts_with('/') && text.ends_with(kDeleted)) out.push_back(text.substr(0, text.size() - kDeleted.size()));
    }
    return out;
  }
  static int on_progress(void*) {
    TempFileWatch* watch = current();
    if (watch == nullptr) return 0;
    for (const auto& file : deleted_files()) {
      std::lock_guard held(watch->mu_);
      if (watch->before_.count(file) || watch->seen_.count(file)) continue;
      watch->seen_[file] = Seen{fs::path(file).parent_path().string(), platform::current_thread_name()};
    }
    return 0;
  }

  mutable std::mutex mu_;
  std::set<std::string> before_;
  std::map<std::string, Seen> seen_;
};

struct CopyCase {
  const char* name;
  enum class Kind { store, store_and_sidecar, one_time_conversion } kind;
  std::size_t copies;   // one per file the reclaim rebuilds
  const char* thread;   // where the copy is made
  bool through_a_link = false;  // the store's path is a link to a file in another folder

  friend void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }
};

class ReclaimCopy : public EncryptedStoreTest, public ::testing::WithParamInterface<CopyCase> {};

// A reclaim's rebuilt copy of a file goes to disk, not into memory, in the
// folder of the file it rebuilds (where the store's path leads), never the
// system's temporary folder, and nothing of it stays there; the store's
// reclaims run on its reclaim thread, whichever thread asks.
TEST_P(ReclaimCopy, IsMadeInTheStoresFolderAndLeavesNothingThere) {
  const CopyCase& c = GetParam();
  TempFileWatch watch;
  const std::string filler(2000, 'x');
  std::shared_ptr<storage::SQLiteBackend> store;
  fs::path folder = store_path().parent_path();
  if (c.through_a_link) {
    folder = dir_ / "elsewhere";
    fs::create_directories(folder);
    fs::create_directories(store_path().parent_path());
    fs::create_symlink(folder / "store.db", store_path());
  }
  if (c.kind == CopyCase::Kind::one_time_conversion) {
    // A store made without incremental auto-vacuum, converted by one VACUUM.
    fs::create_directories(store_path().parent_path());
    storage::sqlite::Connection raw(store_path().string(), {});
    raw.exec("PRAGMA auto_vacuum = NONE");
    raw.exec("CREATE TABLE filler (b TEXT)");
    for (int i = 0; i < 300; ++i) raw.execute("INSERT INTO filler VALUES (?)", {numbered("row ", i) + filler});
  } else {
    store = c.kind == CopyCase::Kind::store ? open_store() : open_encrypted();
    store->execute_raw("PRAGMA cache_size = -64");
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(store->save_node(node(numbered("node-", i), numbered("memory ", i) + filler)));
    if (auto* encrypted = dynamic_cast<storage::EncryptedSQLiteBackend*>(store.get())) {
      for (int i = 0; i < 150; ++i) ASSERT_GT(encrypted->archive_node(numbered("node-", i)), 0);
    }
    ASSERT_TRUE(store->delete_node("node-7"));
    ASSERT_TRUE(store->delete_node("node-200"));
  }
  std::set<std::string> files_before;
  for (const auto& entry : fs::directory_iterator(folder)) files_before.insert(entry.path().filename());

  if (store) {
    ASSERT_TRUE(store->vacuum());
  } else {
    ASSERT_TRUE(storage::ensure_incremental_autovacuum(store_path()).converted);
  }

  const auto seen = watch.seen();
  EXPECT_EQ(seen.size(), c.copies);
  for (const auto& [file, where] : seen) {
    EXPECT_EQ(where.folder, fs::canonical(folder).string()) << file;
    EXPECT_EQ(where.thread, c.thread == nullptr ? platform::current_thread_name() : c.thread) << file;
  }
  std::set<std::string> files_after;
  for (const auto& entry : fs::directory_iterator(folder)) files_after.insert(entry.path().filename());
  EXPECT_EQ(files_after, files_before);
  if (store) {
    EXPECT_EQ(store->load_node("node-8")->content, numbered("memory ", 8) + filler);
    EXPECT_EQ(store->load_node("node-201")->content, numbered("memory ", 201) + filler);
    EXPECT_EQ(store->load_node("node-7"), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryReclaim, ReclaimCopy,
    ::testing::Values(CopyCase{"store", CopyCase::Kind::store, 1, "orvel-vacuum"},
                      CopyCase{"store_through_a_link", CopyCase::Kind::store, 1, "orvel-vacuum", true},
                      CopyCase{"store_and_sidecar", CopyCase::Kind::store_and_sidecar, 2, "orvel-vacuum"},
                      CopyCase{"one_time_conversion", CopyCase::Kind::one_time_conversion, 1, nullptr}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvel::testing
