// Where a backup copies its store: beside the store, owner-only, never into
// the backup folder; what killed backups left there goes with the next one.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "backup/backup_fixture.hpp"
#include "orvel/base/digest.hpp"
#include "orvel/platform/file_lock.hpp"
#include "orvel/storage/store_files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace orvel::backup::testing {
namespace {

using cli::testing::run_cli;
using orvel::testing::LogCapture;

constexpr std::string_view kPlaceCanary = "CANARY-9a41-in-clear";
constexpr const char* kSnapshotPrefix = ".orvel_memory.db.backup-";

class SnapshotPlaceTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir_ / "data"; }
  fs::path store() const { return data() / "db" / "orvel_memory.db"; }
  fs::path media() const { return dir_ / "media"; }

  // A store of memories that carry the canary, encrypted or not; the
  // passphrase is set either way (a backup needs one).
  void canary_store(bool encrypted) {
    fs::create_directories(store().parent_path());
    std::vector<Json> nodes;
    for (int i = 0; i < 50; ++i)
      nodes.push_back(memory_node(orvel::testing::num_id("n", i), std::string(kPlaceCanary) + " " + std::to_string(i)));
    fill_store(store(), nodes);
    env_.env.set("ORVEL_STORAGE_PASSWORD", "pass phrase");
    if (encrypted) transfer::_encrypt_target(store(), cli::testing::test_unlock());
  }
  static bool holds_canary(const fs::path& file) {
    return platform::read_file(file).find(kPlaceCanary) != std::string::npos;
  }
  // The names in `folder`, sorted.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Whether `name` is one of the store's own files or one of the backup's
  // files beside it.
  static bool beside_the_store(const std::string& name) {
    return name.rfind("orvel_memory.db", 0) == 0 || name.rfind(kSnapshotPrefix, 0) == 0;
  }

  orvel::testing::TempDir dir_;
  cli::testing::SecretFreeEnv env_;
};

// `orvel backup --out` of either kind of store: the backup folder only ever
// gets the container (through its temporary sibling); the snapshot and its
// lock come and go beside the store.
TEST_F(SnapshotPlaceTest, TheOutCommandCopiesTheStoreBesideItNeverIntoTheBackupFolder) {
  cli::CommandHandlers handlers;
  cli::add_backup_handlers(handlers, cheap_settings());
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted store" : "plaintext store");
    fs::remove_all(dir_ / "data");
    fs::remove_all(media());
    fs::create_directories(media());
    canary_store(encrypted);
    cli::testing::Captured r;
    std::vector<std::string> made_beside;
    const std::vector<std::string> made_in_media = names_created_during(media(), [&] {
      made_beside = names_created_during(store().parent_path(), [&] {
        r = run_cli({"backup", "--data-dir", data().string(), "--out", (media() / "p.orvelbak").string()}, handlers);
      });
    });
    ASSERT_EQ(r.code, 0) << r.err;
    for (const auto& name : made_in_media)
      EXPECT_TRUE(name == "p.orvelbak" || name.rfind(".p.orvelbak.tmp-", 0) == 0) << name;
    bool snapshot_made = false;
    for (const auto& name : made_beside) {
      EXPECT_TRUE(beside_the_store(name)) << name;
      snapshot_made = snapshot_made || (name.rfind(kSnapshotPrefix, 0) == 0 && name.ends_with(".snapshot"));
    }
    EXPECT_TRUE(snapshot_made);
    EXPECT_EQ(names_in(media()), std::vector<std::string>{"p.orvelbak"});
    EXPECT_FALSE(holds_canary(media() / "p.orvelbak"));
    for (const auto& name : names_in(store().parent_path())) EXPECT_EQ(name.rfind(kSnapshotPrefix, 0), std::string::npos);
  }
}

// A scheduled run of either kind of store: while it runs (right after its
// container is in place) its snapshot lies beside the store, owner-only and
// held, the status reads it there as a backup under way, and nothing in the
// backup folder holds a memory in clear; after the run nothing of it is left.
TEST_F(SnapshotPlaceTest, ARunCopiesTheStoreBesideItAndTheStatusFindsItThere) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted store" : "plaintext store");
    fs::remove_all(dir_ / "data");
    fs::remove_all(media());
    canary_store(encrypted);
    RunOptions options;
    options.write = cheap_write();
    options.passphrase_resolver = [] { return std::string("backup phrase"); };
    bool looked = false;
    options.write.replaced = [&] {
      looked = true;
      const auto snapshots = store_snapshots(store());
      ASSERT_EQ(snapshots.size(), 1u);
      EXPECT_EQ(snapshots[0].path.parent_path(), store().parent_path());
      EXPECT_TRUE(snapshots[0].held);
      // The folder's run lock names it, so that a kill now is told as a run's.
      EXPECT_EQ(platform::read_file(media() / std::string(RUN_LOCK_NAME)), snapshots[0].name + "\n");
      struct stat st {};
      ASSERT_EQ(::stat(snapshots[0].path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // The clear copy of a plaintext store is this one, beside the store.
      EXPECT_EQ(holds_canary(snapshots[0].path), !encrypted);
      for (const auto& name : names_in(media())) {
        EXPECT_EQ(name.find("snapshot"), std::string::npos) << name;
        EXPECT_FALSE(holds_canary(media() / name)) << name;
      }
      const Json running = backup_status(media(), store())["in_progress"];
      EXPECT_EQ(running["snapshot"], snapshots[0].name);
      EXPECT_EQ(running["likely_abandoned"], false);
      const auto shown = cli::testing::capture([&] { return cli::_print_backup_status(media(), store()); });
      EXPECT_NE(shown.out.find("     A backup is running now ("), std::string::npos) << shown.out;
    };
    const Json record = run_backup_inline(store(), media(), options);
    ASSERT_EQ(record["ok"], true) << record.dump();
    EXPECT_TRUE(looked);
    EXPECT_TRUE(store_snapshots(store()).empty());
    for (const auto& name : names_in(store().parent_path())) EXPECT_TRUE(beside_the_store(name)) << name;
    for (const auto& name : names_in(store().parent_path())) EXPECT_EQ(name.rfind(kSnapshotPrefix, 0), std::string::npos);
    EXPECT_TRUE(backup_status(media(), store())["in_progress"].is_null());
  }
}

// What killed backups left beside the store (a snapshot with SQLite's
// companions and its lock, or a lock alone) goes with the next backup, `--out`
// or scheduled; a snapshot a running backup holds stays, and so do files
// that are no backup's. So does what earlier builds left in the old places,
// in their two forms only, each with SQLite's -wal, -shm and -journal:
// "<container>.snapshot-tmp.db" beside the container written again (and, for
// a run, beside any container of its folder), and ".snapshot-<stamp>.db" in a
// backup folder that a run takes. Another program's files of like names stay.
TEST_F(SnapshotPlaceTest, ABackupRemovesWhatKilledBackupsLeftAndSparesAHeldSnapshot) {
  struct Case {
    const char* name;
    bool scheduled;
    std::vector<std::string> earlier;  // copies of earlier builds, removed
    std::vector<std::string> kept;     // files of like names in the folder that stay
    std::vector<std::string> stages;   // unfinished containers of killed backups, removed
  };
  const std::vector<Case> cases = {
      {"--out", false, {"p.orvelbak.snapshot-tmp.db"},
       {"other.orvelbak", "other.orvelbak.snapshot-tmp.db", ".snapshot-20260101T000000Z.db", ".snapshot-notes.db",
        ".snapshot-notes.db-wal", "draft.snapshot-tmp.db", ".other.orvelbak.tmp-0123456789ab",
        ".p.orvelbak.tmp-notes", ".p.orvelbak.tmp-0123456789ab.bak", ".orvel-memories-20261214T110000Z.orvelbak.tmp-0123456789ab"},
       {".p.orvelbak.tmp-0123456789ab", ".p.orvelbak.tmp-00000000beef"}},
      {"scheduled run", true, {".snapshot-20260101T000000Z.db", "kept.orvelbak.snapshot-tmp.db"},
       {"kept.orvelbak", ".snapshot-notes.db", ".snapshot-notes.db-wal", ".snapshot-2026.db", "draft.snapshot-tmp.db",
        "draft.snapshot-tmp.db-journal", ".kept.orvelbak.tmp-0123456789ab",
        ".orvel-memories-2026.orvelbak.tmp-0123456789ab", ".orvel-memories-20261214T110000Z.orvelbak.tmp-notes"},
       {".orvel-memories-20261214T110000Z.orvelbak.tmp-0123456789ab"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "data");
    fs::remove_all(media());
    fs::create_directories(media());
    canary_store(false);
    const fs::path beside = store().parent_path();
    const fs::path killed = beside / ".orvel_memory.db.backup-20261214T110000Z-4242-0123abcd.snapshot";
    const fs::path lock_only = beside / ".orvel_memory.db.backup-20261214T110500Z-4243-89abcdef.snapshot.lock";
    const fs::path live = beside / ".orvel_memory.db.backup-20261214T111000Z-4244-00000000.snapshot";
    for (const char* suffix : {"", "-wal", "-shm", "-journal", ".lock"})
      platform::write_file_atomic(killed.string() + suffix, "a killed backup's");
    platform::write_file_atomic(lock_only, "");
    platform::write_file_atomic(live, "a running backup's");
    platform::write_file_atomic(live.string() + "-wal", "its log");
    const auto held = platform::FileLock::try_acquire(live.string() + ".lock");
    ASSERT_TRUE(held);
    const std::vector<std::string> foreign = {".orvel_memory.db.backup-notes.txt",
                                              ".other.db.backup-20261214T110000Z-4242-0123abcd.snapshot",
                                              "notes.snapshot"};
    for (const auto& name : foreign) platform::write_file_atomic(beside / name, "not a backup's");
    for (const auto& name : c.earlier)
      for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        platform::write_file_atomic(media() / (name + suffix), std::string(kPlaceCanary));
    for (const auto& name : c.kept) platform::write_file_atomic(media() / name, "not ours");
    for (const auto& name : c.stages) platform::write_file_atomic(media() / name, "a killed backup's container");

    LogCapture logs;
    if (c.scheduled) {
      RunOptions options;
      options.write = cheap_write();
      options.passphrase_resolver = [] { return std::string("p"); };
      ASSERT_EQ(run_backup_inline(store(), media(), options)["ok"], true);
    } else {
      write_backup(store(), media() / "p.orvelbak", "p", cheap_write());
    }

    std::vector<std::string> expected = {live.filename().string(), live.filename().string() + "-wal",
                                         live.filename().string() + ".lock", "orvel_memory.db"};
    expected.insert(expected.end(), foreign.begin(), foreign.end());
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> left = names_in(beside);
    // The store's own log and index, which reading it may leave.
    std::erase_if(left, [](const std::string& name) { return name.rfind("orvel_memory.db-", 0) == 0; });
    EXPECT_EQ(left, expected);
    EXPECT_EQ(platform::read_file(live), "a running backup's");
    EXPECT_EQ(logs.count(spdlog::level::warn, "[BACKUP] removed " + killed.filename().string() + " beside the store"),
              1u)
        << logs.text();
    for (const auto& name : c.earlier) {
      EXPECT_EQ(logs.count(spdlog::level::warn, "[BACKUP] removed " + (media() / name).string() + ", a copy of"), 1u)
          << logs.text();
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(media() / (name + suffix)));
    }
    for (const auto& name : c.stages) {
      EXPECT_EQ(logs.count(spdlog::level::warn, "[BACKUP] removed " + (media() / name).string() +
                                                    ", the unfinished container of a backup that was killed while "
                                                    "it wrote it"),
                1u)
          << logs.text();
      EXPECT_FALSE(fs::exists(media() / name));
    }
    EXPECT_EQ(logs.count(spdlog::level::warn, "[BACKUP] removed "), 1u + c.earlier.size() + c.stages.size())
        << logs.text();
    for (const auto& name : c.kept) EXPECT_EQ(platform::read_file(media() / name), "not ours") << name;
    for (const auto& name : names_in(media())) EXPECT_FALSE(holds_canary(media() / name)) << name;
  }
}

// A backup killed while it writes its container leaves the unfinished
// container under its temporary name. The next backup into that folder
// removes it when it is of its own naming (a backup to the same name; a
// scheduled pass or run, for a run's container), and never while a run
// holds the folder's run lock.
TEST_F(SnapshotPlaceTest, AKilledBackupsUnfinishedContainerGoesWithTheNextBackupIntoItsFolder) {
  canary_store(false);
  const std::string run_container = "orvel-memories-20261214T110000Z.orvelbak";
  struct Case {
    const char* name;
    std::string killed;  // the container the killed backup wrote
    bool locked;         // another run holds the folder's run lock
    std::function<void()> next;
    bool removed;
  };
  const auto backup_to = [this](const std::string& name) {
    return [this, name] { write_backup(store(), media() / name, "p", cheap_write()); };
  };
  const auto pass = [this] {
    int launches = 0;
    BackupScheduler::Hooks hooks;
    hooks.launch = [&launches](const fs::path&, const fs::path&, long long, const std::string&, int) {
      ++launches;
      return Json{{"started", true}, {"pid", 5}, {"error", nullptr}};
    };
    BackupScheduler scheduler(store().string(), media(), SchedulerSettings{}, hooks);
    scheduler.run_once();
  };
  const auto run = [this] {
    RunOptions options;
    options.write = cheap_write();
    options.passphrase_resolver = [] { return std::string("p"); };
    run_backup_inline(store(), media(), options);
  };
  const std::vector<Case> cases = {
      {"a backup to the same name", "p.orvelbak", false, backup_to("p.orvelbak"), true},
      {"a backup to another name", "p.orvelbak", false, backup_to("q.orvelbak"), false},
      {"the scheduler's next pass", run_container, false, pass, true},
      {"the next run", run_container, false, run, true},
      {"the scheduler's pass, a run's container of the same name", "p.orvelbak", false, pass, false},
      {"a backup to the same name while a run holds the folder", "p.orvelbak", true, backup_to("p.orvelbak"), false},
      {"the scheduler's pass while a run holds the folder", run_container, true, pass, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(media());
    fs::create_directories(media());
    // Killed once the whole container is written under its temporary name.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      WriteOptions write = cheap_write();
      write.before_rename = [&ready] {
        (void)::write(ready[1], "k", 1);
        ::pause();
      };
      write_backup(store(), media() / c.killed, "p", write);
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::vector<std::string> left = names_in(media());
    ASSERT_EQ(left.size(), 1u);
    const std::string stage = left[0];
    EXPECT_EQ(platform::temp_sibling_target(stage), c.killed);
    EXPECT_GT(fs::file_size(media() / stage), 0u);

    std::optional<platform::FileLock> held;
    if (c.locked) held = platform::FileLock::try_acquire(media() / std::string(RUN_LOCK_NAME));
    LogCapture logs;
    c.next();
    EXPECT_EQ(fs::exists(media() / stage), !c.removed);
    EXPECT_EQ(logs.count(spdlog::level::warn, "[BACKUP] removed " + (media() / stage).string() +
                                                  ", the unfinished container of a backup that was killed while it "
                                                  "wrote it"),
              c.removed ? 1u : 0u)
        << logs.text();
  }
}

// The backup folder swapped for a link to another folder while a backup
// writes into it: `orvel backup --out` and a run each fail and say why, and
// neither the moved folder nor the link's target keeps anything of them (a
// run's ledger row and run lock stay in the folder it ran in); an earlier
// container stays as it was.
TEST_F(SnapshotPlaceTest, ABackupWhoseFolderIsMovedFailsAndLeavesNothingOfItAnywhere) {
  canary_store(false);
  const fs::path moved = dir_ / "moved";
  const fs::path elsewhere = dir_ / "elsewhere";
  enum class When { Placed, BeforeRename, AfterRename };
  struct Case {
    const char* name;
    bool run;
    bool command;
    When when;
    std::string error;  // after "<media> was moved or replaced meanwhile: it no longer leads to the folder "
  };
  const std::string stopped = "it named, so the backup stopped; nothing was written";
  const std::vector<Case> cases = {
      {"--out, before the rename", false, false, When::BeforeRename, stopped},
      {"orvel backup --out, before the rename", false, true, When::BeforeRename, stopped},
      {"a run, before the container is placed", true, false, When::Placed,
       "the backup was to be written into, so the backup stopped; nothing was written"},
      {"a run, before the rename", true, false, When::BeforeRename, stopped},
      {"a run, after the rename, before its verification", true, false, When::AfterRename,
       "it named, so the run stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& folder : {media(), moved, elsewhere}) fs::remove_all(folder);
    fs::create_directories(media());
    fs::create_directories(elsewhere);
    platform::write_file_atomic(media() / "old.orvelbak", "an earlier container");
    int swaps = 0;
    const auto swap = [&] {
      ++swaps;
      fs::rename(media(), moved);
      fs::create_directory_symlink(elsewhere, media());
    };
    WriteOptions write = cheap_write();
    if (c.when == When::BeforeRename) write.before_rename = swap;
    if (c.when == When::AfterRename) write.replaced = swap;
    const std::string error =
        media().string() + " was moved or replaced meanwhile: it no longer leads to the folder " + c.error;
    std::vector<std::string> left_behind = {"old.orvelbak"};
    if (c.run) {
      RunOptions options;
      options.write = write;
      options.passphrase_resolver = [&] {
        if (c.when == When::Placed) swap();
        return std::string("p");
      };
      const Json r = run_backup_inline(store(), media(), options);
      EXPECT_EQ(r["ok"], false);
      const std::string kind = c.when == When::AfterRename ? "RuntimeError: " : "BackupError: ";
      EXPECT_EQ(r["error"], kind + error) << r.dump();
      EXPECT_EQ(r.contains("container_removed"), c.when == When::AfterRename) << r.dump();
      left_behind.push_back(std::string(RUN_LOCK_NAME));
      left_behind.push_back(std::string(LEDGER_NAME));
      const std::vector<Json> rows = read_ledger(moved);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0]["error"], r["error"]);
    } else if (c.command) {
      cli::BackupSettings settings = cheap_settings();
      settings.write.before_rename = swap;
      cli::CommandHandlers handlers;
      cli::add_backup_handlers(handlers, settings);
      const auto r =
          run_cli({"backup", "--data-dir", data().string(), "--out", (media() / "p.orvelbak").string()}, handlers);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "[error] " + error + "\n");
    } else {
      try {
        write_backup(store(), media() / "p.orvelbak", "p", write);
        ADD_FAILURE() << "the backup went through";
      } catch (const BackupError& e) {
        EXPECT_EQ(std::string(e.what()), error);
      }
    }
    EXPECT_EQ(swaps, 1);
    std::sort(left_behind.begin(), left_behind.end());
    EXPECT_EQ(names_in(moved), left_behind);
    EXPECT_EQ(platform::read_file(moved / "old.orvelbak"), "an earlier container");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(store_snapshots(store()).empty());
  }
}

// A store whose name is long (here 200 bytes) is backed up: its snapshot is
// named by a digest of the store's name, so every file of the snapshot fits
// the file-name limit, and the status reader and the clean-up know that form
// and the long one an earlier build wrote, which the next backup removes.
TEST_F(SnapshotPlaceTest, AStoreWithALongNameIsBackedUpWithinTheFileNameLimit) {
  const std::string name = std::string(197, 's') + ".db";
  const fs::path db = data() / "db" / name;
  fs::create_directories(db.parent_path());
  chain_store(db, 5);
  const std::string digest = "." + base::sha256_hex(name).substr(0, 16) + ".backup-";
  // What killed backups left: one of the form the earlier build wrote (its
  // "-journal" was too long a name, so the backup failed), one of the digest
  // form; and the digest-form snapshot of another store, which stays.
  const fs::path earlier = db.parent_path() / ("." + name + ".backup-20261214T110000Z-4242-0123abcd.snapshot");
  const fs::path digested = db.parent_path() / (digest + "20261214T120000Z-4243-89abcdef.snapshot");
  const std::string others =
      "." + base::sha256_hex("other.db").substr(0, 16) + ".backup-20261214T120000Z-4244-00000000.snapshot";
  // (Written in place: a temporary sibling's name would be too long.)
  for (const fs::path& left : {earlier, digested}) {
    platform::write_private_file(left, "a killed backup's");
    platform::write_private_file(left.string() + ".lock", "");
  }
  platform::write_file_atomic(db.parent_path() / others, "another store's");
  const Json leftover = backup_status(media(), db)["in_progress"];
  EXPECT_EQ(leftover["snapshot"], digested.filename().string());
  EXPECT_EQ(leftover["likely_abandoned"], true);
  EXPECT_EQ(store_snapshots(db).size(), 2u);

  WriteResult written;
  const std::vector<std::string> made = names_created_during(db.parent_path(), [&] {
    written = write_backup(db, media() / "long.orvelbak", "p", cheap_write());
  });
  bool snapshot_made = false;
  for (const auto& file : made) {
    EXPECT_LE(file.size(), storage::FILE_NAME_MAX) << file;
    snapshot_made = snapshot_made || (file.rfind(digest, 0) == 0 && file.ends_with(".snapshot"));
  }
  EXPECT_TRUE(snapshot_made);
  EXPECT_EQ(written.node_count, 5);
  std::vector<std::string> left = names_in(db.parent_path());
  std::erase_if(left, [&](const std::string& file) { return file.rfind(name, 0) == 0; });
  EXPECT_EQ(left, std::vector<std::string>{others});
  EXPECT_EQ(read_backup(media() / "long.orvelbak", "p").header["node_count"], 5);
}

// A store whose folder takes no new file cannot be backed up: the backup
// says where it needed room, and writes no container.
TEST_F(SnapshotPlaceTest, AStoreFolderThatTakesNoFileFailsTheBackup) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  canary_store(false);
  fs::permissions(store().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  struct Restore {
    fs::path folder;
    ~Restore() { fs::permissions(folder, fs::perms::owner_all); }
  } restore{store().parent_path()};
  try {
    write_backup(store(), media() / "p.orvelbak", "p", cheap_write());
    ADD_FAILURE() << "the backup went through";
  } catch (const platform::FileError& exc) {
    EXPECT_NE(std::string(exc.what()).find("a backup copies the store beside it first, and " +
                                           store().parent_path().string() + " takes no new file"),
              std::string::npos)
        << exc.what();
  }
  EXPECT_FALSE(fs::exists(media() / "p.orvelbak"));
}

}  // namespace
}  // namespace orvel::backup::testing
