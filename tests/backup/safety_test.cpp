// What a backup or restore leaves on disk when it is killed or when it
// succeeds: nothing of an encrypted store's contents in clear, and no work
// file beside a restored store.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "backup/backup_fixture.hpp"
#include "orvel/platform/files.hpp"
#include "support/temp_dir.hpp"

namespace orvel::backup::testing {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::string_view kCanary = "CANARY-5e1d7c-never-in-clear";
constexpr const char* kStorePassphrase = "correct horse battery";

class BackupSafetySlowTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir_ / "data"; }
  fs::path store() const { return data() / "orvel_memory.db"; }
  fs::path dest() const { return data() / "backups"; }

  // An encrypted store whose every memory carries the canary.
  void canary_store(int n) {
    fs::create_directories(data());
    std::vector<Json> nodes, edges;
    const std::string filler(600, 'f');
    for (int i = 0; i < n; ++i)
      nodes.push_back(memory_node(orvel::testing::num_id("n", i),
                                  std::string(kCanary) + " " + std::to_string(i) + " " + filler));
    for (int i = 1; i < n; ++i)
      edges.push_back(memory_edge(orvel::testing::num_id("e", i), orvel::testing::num_id("n", i - 1),
                                  orvel::testing::num_id("n", i)));
    fill_store(store(), nodes, edges);
    env_.env.set("ORVEL_STORAGE_PASSWORD", kStorePassphrase);
    recovery_key_ = transfer::_encrypt_target(store(), cli::testing::test_unlock());
  }

  // Files under the data folder that hold the canary as it stands.
  std::vector<std::string> files_with_canary() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(data())) {
      if (!entry.is_regular_file()) continue;
      if (platform::read_file(entry.path()).find(kCanary) != std::string::npos) found.push_back(entry.path().string());
    }
    return found;
  }

  // One backup run in a child process; returns its pid.
  pid_t start_run() const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      backup::RunOptions options;
      options.write = cheap_write();
      options.passphrase_resolver = [] { return std::string("backup phrase"); };
      const Json record = backup::run_backup_inline(store(), dest(), options);
      ::_exit(record.value("ok", false) ? 0 : 1);
    }
    return pid;
  }

  orvel::testing::TempDir dir_;
  cli::testing::SecretFreeEnv env_;
  std::string recovery_key_;
};

TEST_F(BackupSafetySlowTest, KilledRunsLeaveNoPlaintextUnderTheDataFolder) {
  canary_store(3000);
  ASSERT_TRUE(files_with_canary().empty());

  // A whole run, for its length.
  const auto t0 = Steady::now();
  pid_t pid = start_run();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto whole = Steady::now() - t0;
  EXPECT_TRUE(files_with_canary().empty());

  // Killed at points spread over a run: before the snapshot, while copying,
  // exporting, sealing and writing, and while verifying.
  for (const double at : {0.02, 0.15, 0.3, 0.45, 0.6, 0.75, 0.9}) {
    pid = start_run();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::duration_cast<Steady::duration>(whole * at));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(files_with_canary(), std::vector<std::string>{}) << "killed at " << at << " of a run";
  }
  // Only whole containers, a sealed container's unfinished temporary file a
  // killed run left, and the folder's own files are there (a run's snapshot
  // lies beside the store); a run after the kills still succeeds.
  for (const auto& entry : fs::directory_iterator(dest())) {
    const std::string name = entry.path().filename().string();
    const bool known = entry.path().extension() == ".orvelbak" ||
                       (name.rfind(".orvel-memories-", 0) == 0 && name.find(".orvelbak.tmp-") != std::string::npos) ||
                       name == "backup_ledger.jsonl" || name == std::string(backup::RUN_LOCK_NAME);
    EXPECT_TRUE(known) << name;
  }
  for (const auto& entry : fs::directory_iterator(dest())) {
    if (entry.path().extension() == ".orvelbak") {
      EXPECT_TRUE(verify_backup(entry.path(), "backup phrase").ok);
    }
  }
  pid = start_run();
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // That run removed the snapshots the killed ones left beside the store,
  // with their companions and locks, and the unfinished containers they
  // left in the backup folder.
  for (const auto& entry : fs::directory_iterator(data()))
    EXPECT_EQ(entry.path().filename().string().rfind(".orvel_memory.db.backup-", 0), std::string::npos) << entry.path();
  for (const auto& entry : fs::directory_iterator(dest()))
    EXPECT_EQ(entry.path().filename().string().find(".orvelbak.tmp-"), std::string::npos) << entry.path();
}

TEST_F(BackupSafetySlowTest, RestoreCreatesNothingBesideTheStore) {
  canary_store(40);
  const fs::path container = dir_ / "b.orvelbak";
  write_backup(store(), container, kStorePassphrase, cheap_write());
  cli::CommandHandlers handlers;
  cli::add_backup_handlers(handlers, cheap_settings());

  // Into an encrypted store (a passphrase is configured), then, opened by
  // the recovery key alone, into a plain one.
  for (const bool encrypted : {true, false}) {
    if (!encrypted) {
      env_.env.unset("ORVEL_STORAGE_PASSWORD");
      env_.env.set("ORVEL_RECOVERY_KEY", recovery_key_);
    }
    const fs::path target_dir = dir_ / (encrypted ? "sealed" : "plain");
    fs::create_directories(target_dir);
    const fs::path target = target_dir / "orvel_memory.db";
    cli::testing::Captured r;
    const auto names = names_created_during(target_dir, [&] {
      r = cli::testing::run_cli({"restore", "--in", container.string(), "--db", target.string()}, handlers);
    });
    ASSERT_EQ(r.code, 0) << r.err;
    // Only the store and its companions (its lock, which names only the
    // restoring process); SQLite's rollback journal only while the new file
    // is still empty, before its write-ahead log exists.
    bool wal_seen = false;
    for (const auto& name : names) {
      const bool journal = name == "orvel_memory.db-journal";
      EXPECT_TRUE(name == "orvel_memory.db" || name == "orvel_memory.db-wal" || name == "orvel_memory.db-shm" ||
                  name == "orvel_memory.db.lock" || (journal && !wal_seen))
          << name << (encrypted ? " (encrypted target)" : " (plain target)");
      wal_seen = wal_seen || name == "orvel_memory.db-wal";
    }
    EXPECT_TRUE(wal_seen);

    // The restored store exports the source's records.
    env_.env.set("ORVEL_STORAGE_PASSWORD", kStorePassphrase);
    const fs::path again = dir_ / (encrypted ? "again-sealed.orvelbak" : "again-plain.orvelbak");
    write_backup(target, again, kStorePassphrase, cheap_write());
    const auto records = [](const std::string& raw) {
      auto lines = cli::testing::lines_of(raw);
      return std::vector<std::string>(lines.begin() + 1, lines.end() - 1);  // without header and footer
    };
    EXPECT_EQ(records(read_backup(again, kStorePassphrase).raw), records(read_backup(container, kStorePassphrase).raw));
    if (encrypted) {
      for (const auto& entry : fs::directory_iterator(target_dir))
        EXPECT_EQ(platform::read_file(entry.path()).find(kCanary), std::string::npos) << entry.path();
    }
  }
}

}  // namespace
}  // namespace orvel::backup::testing
