// The backup, verify and restore commands, the status report, and snapshots.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <tuple>
#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "backup/backup_fixture.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/security/crypto/hardware_fingerprint.hpp"
#include "orvel/server/setup.hpp"
#include "orvel/transfer/snapshot.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "support/in_child.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace orvel::cli {
namespace {

using backup::testing::chain_store;
using testing::lines_of;
using testing::run_cli;

class BackupCommandTest : public ::testing::Test {
 protected:
  fs::path store() const { return dir_ / "db" / "orvel_memory.db"; }
  void SetUp() override {
    fs::create_directories(store().parent_path());
    add_backup_handlers(handlers_, backup::testing::cheap_settings());
  }
  // The store of `n` chained memories holding `text`, as an export file
  // (`exported`) and as a backup container (`container`), and the
  // passphrase set.
  void export_and_back_up(int n, const std::string& text = "memory") {
    chain_store(store(), n, text);
    env_.env.set("ORVEL_STORAGE_PASSWORD", "pass phrase");
    transfer::export_store(store(), exported, plain);
    backup::write_backup(store(), container, "pass phrase", backup::testing::cheap_write());
  }

  // The command line's settings and the backup commands' handlers, with
  // `adjust` applied to the two sets of settings they are made from.
  struct Commands {
    CliSettings settings;
    CommandHandlers handlers;
  };
  static Commands commands_with(const std::function<void(CliSettings&, BackupSettings&)>& adjust) {
    Commands made{testing::test_settings(), {}};
    BackupSettings backup_settings = backup::testing::cheap_settings();
    adjust(made.settings, backup_settings);
    add_backup_handlers(made.handlers, backup_settings);
    return made;
  }
  // Both importing with `import_options`.
  static Commands importing_with(const transfer::ImportOptions& import_options) {
    return commands_with([&](CliSettings& settings, BackupSettings& backup_settings) {
      settings.import_options = import_options;
      backup_settings.import_options = import_options;
    });
  }

  orvel::testing::TempDir dir_;
  testing::SecretFreeEnv env_;
  CommandHandlers handlers_;
  const fs::path exported = dir_ / "x.jsonl.gz";
  const fs::path container = dir_ / "b.orvelbak";
  const transfer::ExportOptions plain = [] {
    transfer::ExportOptions options;
    options.snapshot_first = false;
    return options;
  }();
};

TEST(BackupSizeText, RoundsHalfToEvenAndShowsRealSavings) {
  EXPECT_EQ(_backup_size_text(1536, 3072), "2 KB, 50% smaller than the raw export");
  EXPECT_EQ(_backup_size_text(2560, 0), "2 KB");
  EXPECT_EQ(_backup_size_text(994, 1000), "1 KB, 1% smaller than the raw export");
  EXPECT_EQ(_backup_size_text(4000, 3000), "4 KB");
  EXPECT_EQ(_backup_size_text(500, 1000), "0 KB, 50% smaller than the raw export");
}

TEST_F(BackupCommandTest, BackupVerifyRestoreRoundTrip) {
  chain_store(store(), 8);
  const std::string out = (dir_ / "b.orvelbak").string();
  auto r = run_cli({"backup", "--db", store().string(), "--out", out}, handlers_);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "[error] a backup is encrypted, so it needs your passphrase; set ORVEL_STORAGE_PASSWORD\n");
  EXPECT_FALSE(fs::exists(out));

  env_.env.set("ORVEL_STORAGE_PASSWORD", "pass phrase");
  r = run_cli({"backup", "--db", store().string(), "--out", out}, handlers_);
  ASSERT_EQ(r.code, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[ok] backed up 8 nodes and 7 edges to " + out + " (", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "[note] opens with your passphrase.");

  r = run_cli({"verify", "--in", out, "--deep"}, handlers_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out)[0].rfind("[ok] " + out + " is sound: 8 nodes, 7 edges, 0 deletion record(s), written by engine ", 0), 0u);
  r = run_cli({"verify", "--in", (dir_ / "none.orvelbak").string()}, handlers_);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("[error] [Errno 2] No such file or directory", 0), 0u) << r.err;

  // Restore into a folder that does not exist yet: nothing but the store and
  // its companions appears there.
  const fs::path target = dir_ / "restored" / "mystore";
  r = run_cli({"restore", "--in", out, "--db", target.string()}, handlers_);
  ASSERT_EQ(r.code, 0) << r.err;
  // The new recovery key comes first: it is shown before the store's sealing commits.
  const auto restored = lines_of(r.out);
  ASSERT_GE(restored.size(), 3u) << r.out;
  EXPECT_EQ(restored[0].rfind("[IMPORTANT] this store has a NEW recovery key.", 0), 0u) << r.out;
  EXPECT_EQ(restored[1].rfind("    ", 0), 0u) << r.out;
  EXPECT_EQ(restored[2], "[ok] restored 8 nodes and 7 edges into " + target.string());
  for (const auto& entry : fs::directory_iterator(target.parent_path()))
    EXPECT_EQ(entry.path().filename().string().rfind("mystore", 0), 0u) << entry.path();
  EXPECT_FALSE(fs::exists(dir_ / "restored" / "mystore.restore-tmp.jsonl"));
  // The restored store exports as the source does.
  const auto a = backup::read_backup(out, "pass phrase");
  r = run_cli({"backup", "--db", target.string(), "--out", (dir_ / "c.orvelbak").string()}, handlers_);
  ASSERT_EQ(r.code, 0) << r.err;
  const auto b = backup::read_backup(dir_ / "c.orvelbak", "pass phrase");
  const auto records = [](const std::string& raw) {
    auto lines = lines_of(raw);
    return std::vector<std::string>(lines.begin() + 1, lines.end() - 1);  // without header and footer
  };
  EXPECT_EQ(records(a.raw), records(b.raw));

  // A store that already holds memories is refused, the text naming what
  // brings a backup in.
  r = run_cli({"restore", "--in", out, "--db", target.string()}, handlers_);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "[error] the target store already has memories in it. An import or a restore fills only an empty store: "
            "to bring this backup in, restore it ('orvel restore') into a new data directory, pointing --data-dir (or "
            "--db) at a new path. 'orvel switch' reads other tools' memories, not an Orvel export or backup.\n");
}

// A store that a first start set up the way `orvel start` does, with
// `memories` memories sealed under its key; returns its recovery key.
std::string first_started_store(const fs::path& db, int memories) {
  const orvel::testing::EnvScope passphrase{{"ORVEL_STORAGE_PASSWORD", "first boot"}};
  server::StorageBoot boot = server::open_server_storage(db.string(), testing::test_settings().service.store_open);
  EXPECT_TRUE(boot.encrypted && boot.first_boot);
  for (int i = 0; i < memories; ++i)
    EXPECT_TRUE(boot.backend->save_node(std::make_shared<core::MemoryNode>("memory " + std::to_string(i))));
  boot.backend->close();
  boot.encryption_manager->lock();
  return boot.recovery_key_display.value_or("");
}

// A FIFO that holds `bytes` and has no writer left: whoever opens it reads
// them and then its end. Returns a reader that keeps them there meanwhile.
int fifo_holding(const fs::path& path, const std::string& bytes) {
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(writer);
  return reader;
}

// Ctrl+C once anything takes bytes out of the FIFO that `reader` holds
// open, so that a command which reads it ends (as interrupted) instead of
// waiting on the FIFO for a writer for good; lowers the flag when dropped.
class InterruptOnRead {
 public:
  explicit InterruptOnRead(int reader)
      : thread_([this, reader, held = bytes_held(reader)] {
          orvel::testing::wait_until([&] {
            int left = held;
            return done_.load() || (::ioctl(reader, FIONREAD, &left) == 0 && left < held);
          });
          if (!done_.load()) platform::raise_interrupt_flag();
        }) {}
  ~InterruptOnRead() {
    done_ = true;
    thread_.join();
    platform::clear_interrupt_flag();
  }
  InterruptOnRead(const InterruptOnRead&) = delete;
  InterruptOnRead& operator=(const InterruptOnRead&) = delete;

 private:
  static int bytes_held(int reader) {
    int held = 0;
    EXPECT_EQ(::ioctl(reader, FIONREAD, &held), 0);
    return held;
  }

  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::string read_all(int fd) {
  std::string out;
  std::array<char, 4096> chunk{};
  for (ssize_t n; (n = ::read(fd, chunk.data(), chunk.size())) > 0;)
    out.append(chunk.data(), static_cast<std::size_t>(n));
  return out;
}

// A key derivation that cannot be made (the memory it needs is refused: the
// address space is held below it) is the command's error, with its usual
// exit status, and the command leaves nothing behind: no export under its
// temporary name, no snapshot, no work file of a backup, no store made.
TEST_F(BackupCommandTest, ADerivationThatCannotBeMadeIsTheCommandsErrorAndLeavesNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
  const fs::path plain_db = dir_ / "plain" / "orvel_memory.db";
  const fs::path keyed_db = dir_ / "keyed" / "orvel_memory.db";
  for (const fs::path& db : {plain_db, keyed_db}) {
    fs::create_directories(db.parent_path());
    chain_store(db, 6);
  }
  env_.env.set("ORVEL_STORAGE_PASSWORD", "pass phrase");
  transfer::_encrypt_target(keyed_db, testing::test_unlock());
  transfer::export_store(plain_db, exported, plain);
  // A backup whose header names 1 GiB for its derivation (the most a file
  // may name), which the derivation meets before it reads anything else.
  backup::write_backup(plain_db, container, "pass phrase", backup::testing::cheap_write());
  {
    auto parts = backup::testing::split_container(platform::read_file(container));
    base::Json header = base::loads(parts.header_bytes);
    header["kdf"]["memory_cost"] = backup::_KDF_MAX_MEMORY_COST;
    base::JsonStyle style;
    style.sort_keys = true;
    style.ensure_ascii = true;
    const std::string bytes = base::dumps(header, style);
    std::string prefix = parts.prefix.substr(0, 9);
    for (int shift = 24; shift >= 0; shift -= 8) prefix.push_back(static_cast<char>((bytes.size() >> shift) & 0xFF));
    platform::write_file_atomic(container, prefix + bytes + parts.payload);
  }
  constexpr std::uint32_t kGiB = std::uint32_t{1} << 20;  // KiB
  const Commands costly = commands_with([&](CliSettings& settings, BackupSettings& backup_settings) {
    for (transfer::UnlockSettings* unlock :
         {&settings.export_options.unlock, &settings.import_options.unlock, &backup_settings.write.unlock,
          &backup_settings.import_options.unlock})
      unlock->encryption.argon2 = {kGiB, 1, 1};
    backup_settings.write.kdf_params = backup::testing::cheap_kdf(kGiB);
  });
  const fs::path out = dir_ / "out";
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"export of an encrypted store", {"export", "--db", keyed_db.string(), "--out", (out / "x.jsonl.gz").string()}},
      {"backup", {"backup", "--db", plain_db.string(), "--out", (out / "b.orvelbak").string()}},
      {"backup of an encrypted store", {"backup", "--db", keyed_db.string(), "--out", (out / "b.orvelbak").string()}},
      {"verify", {"verify", "--in", container.string()}},
      {"restore", {"restore", "--in", container.string(), "--db", (out / "orvel_memory.db").string()}},
      {"import into an encrypted store", {"import", "--in", exported.string(), "--db", (out / "orvel_memory.db").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(out);
    const auto report = orvel::testing::reported_by_child(dir_ / "report", [&](std::ostream& to) {
      // Room for the command, not for the derivation's memory.
      std::ifstream status("/proc/self/status");
      std::uint64_t kib = 0;
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmSize:")) kib = std::stoull(line.substr(7));
      const rlim_t limit = static_cast<rlim_t>(kib + (std::uint64_t{384} << 10)) * 1024;
      const rlimit as{limit, limit};
      if (::setrlimit(RLIMIT_AS, &as) != 0) return 2;
      const auto r = run_cli(c.args, costly.handlers, costly.settings);
      to << "code " << r.code << "\nerr " << std::quoted(r.err) << "\n";
      return 0;
    });
    ASSERT_EQ(report.status, 0);
    EXPECT_EQ(report.seen.at("code"), "1");
    // The command's own error line names the derivation's failure.
    const auto err = lines_of(report.seen.at("err"));
    const auto said = std::find_if(err.begin(), err.end(), [](const std::string& line) {
      return line.find("Argon2 key derivation failed: Memory allocation error") != std::string::npos;
    });
    ASSERT_NE(said, err.end()) << report.seen.at("err");
    EXPECT_EQ(said->rfind("[error] ", 0), 0u) << *said;
    EXPECT_EQ(orvel::testing::entries_below(out), std::vector<std::string>{});
    // Beside the stores: their own files, no snapshot.
    for (const fs::path& db : {plain_db, keyed_db})
      for (const std::string& name : orvel::testing::entries_below(db.parent_path()))
        EXPECT_TRUE(name == "orvel_memory.db" || name == "orvel_memory.db-wal" || name == "orvel_memory.db-shm")
            << name;
  }
}

// A store that is encrypted already holds its own key, which a file does not
// bring: import and restore refuse it at once with one line, before they
// read their file (it stays unread in its FIFO), and leave the store byte
// for byte as it was. A store that a first start set up without memories,
// and one marked encrypted by the older password-key scheme, are told to
// make way; one that holds memories is refused as full.
TEST_F(BackupCommandTest, ImportAndRestoreRefuseAnEncryptedStoreBeforeTheyReadTheirFile) {
  export_and_back_up(3);
  struct Store {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool holds_memories;
  };
  const std::vector<Store> stores = {
      {"first started", [](const fs::path& db) { first_started_store(db, 0); }, false},
      {"old scheme",
       [](const fs::path& db) {
         testing::fill_store(db, {});
         storage::sqlite::Connection conn(db.string());
         conn.exec("INSERT OR REPLACE INTO metadata (key, value) VALUES ('encrypted', 'true')");
       },
       false},
      {"first started with memories", [](const fs::path& db) { first_started_store(db, 2); }, true},
  };
  const std::vector<std::pair<std::string, fs::path>> commands = {{"import", exported}, {"restore", container}};
  for (const auto& store : stores) {
    for (const auto& [command, input] : commands) {
      SCOPED_TRACE(std::string(store.name) + ", " + command);
      const fs::path folder = dir_ / (std::string(store.name) + " " + command);
      const fs::path target = folder / "db" / "orvel_memory.db";
      fs::create_directories(target.parent_path());
      store.make(target);
      ASSERT_TRUE(fs::exists(target));
      const std::string before = platform::read_file(target);
      const bool wal = fs::exists(target.string() + "-wal");
      const bool shm = fs::exists(target.string() + "-shm");
      const std::string bytes = platform::read_file(input);
      const fs::path fifo = folder / "input";
      const int reader = fifo_holding(fifo, bytes);

      std::optional<InterruptOnRead> stop_reader(std::in_place, reader);
      const auto r = run_cli({command, "--in", fifo.string(), "--data-dir", folder.string()}, handlers_);
      stop_reader.reset();
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
      if (store.holds_memories) {
        EXPECT_EQ(r.err.rfind("[error] the target store already has memories in it.", 0), 0u) << r.err;
      } else {
        EXPECT_EQ(r.err.rfind("[error] the target store " + target.string() + " is already set up and encrypted", 0),
                  0u)
            << r.err;
        EXPECT_NE(r.err.find(": " + target.string() + ", with " + target.string() + "-wal and " + target.string() +
                             "-shm when they are there.\n"),
                  std::string::npos)
            << r.err;
      }
      EXPECT_EQ(read_all(reader), bytes) << "the input was read";
      ::close(reader);
      EXPECT_EQ(platform::read_file(target), before);
      EXPECT_EQ(fs::exists(target.string() + "-wal"), wal);
      EXPECT_EQ(fs::exists(target.string() + "-shm"), shm);
    }
  }
}

// A store that import or restore leaves unencrypted says so, once, on
// standard error: an import with no key source, and a restore by the
// recovery key alone. One encrypted through a passphrase or a key command
// does not.
TEST_F(BackupCommandTest, ImportAndRestoreSayWhenTheStoreTheyMadeIsNotEncrypted) {
  // An export, and a backup with both doors, of a store a first start encrypted.
  const std::string recovery_key = first_started_store(store(), 2);
  ASSERT_FALSE(recovery_key.empty());
  {
    const orvel::testing::EnvScope passphrase{{"ORVEL_STORAGE_PASSWORD", "first boot"}};
    transfer::ExportOptions options = plain;
    options.unlock = testing::test_unlock();
    transfer::export_store(store(), exported, options);
    backup::write_backup(store(), container, "first boot", backup::testing::cheap_write());
  }
  struct Case {
    std::string name;
    std::string command;
    std::vector<std::pair<std::string, std::string>> env;
    bool encrypted;
  };
  const std::vector<Case> cases = {
      {"import, no key source", "import", {}, false},
      {"restore by the recovery key alone", "restore", {{"ORVEL_RECOVERY_KEY", recovery_key}}, false},
      {"import with a passphrase", "import", {{"ORVEL_STORAGE_PASSWORD", "pass phrase"}}, true},
      {"restore with a passphrase", "restore", {{"ORVEL_STORAGE_PASSWORD", "first boot"}}, true},
      {"import with a key command",
       "import",
       {{"ORVEL_STORAGE_KEY_SOURCE", "command"}, {"ORVEL_STORAGE_KEY_COMMAND", "printf 'pass phrase'"}},
       true},
      {"restore with a key command and the recovery key",
       "restore",
       {{"ORVEL_RECOVERY_KEY", recovery_key},
        {"ORVEL_STORAGE_KEY_SOURCE", "command"},
        {"ORVEL_STORAGE_KEY_COMMAND", "printf 'pass phrase'"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvel::testing::EnvScope env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    const fs::path target = dir_ / c.name / "orvel_memory.db";
    const fs::path input = c.command == "import" ? exported : container;
    const auto r = run_cli({c.command, "--in", input.string(), "--db", target.string()}, handlers_);
    ASSERT_EQ(r.code, 0) << r.err;
    // An encrypted store's new recovery key comes first, shown before its sealing committed.
    EXPECT_EQ(lines_of(r.out)[c.encrypted ? 2 : 0].rfind(
                  c.command == "import" ? "[ok] imported 2 nodes" : "[ok] restored 2 nodes", 0),
              0u)
        << r.out;
    EXPECT_EQ(cli::_store_is_encrypted(target), c.encrypted);
    const auto err = lines_of(r.err);
    EXPECT_EQ(std::count(err.begin(), err.end(), _unencrypted_store_note(target.string())), c.encrypted ? 0 : 1)
        << r.err;
  }
}

// A key command chosen as the key source but not given is configured all
// the same: import and restore refuse to make the store in clear for it,
// with the reason the daemon would give, and leave nothing behind; a
// passphrase set beside it changes nothing.
TEST_F(BackupCommandTest, ImportAndRestoreRefuseANewStoreForAKeySourceThatCannotBeUsed) {
  const std::string recovery_key = first_started_store(store(), 2);
  {
    const orvel::testing::EnvScope passphrase{{"ORVEL_STORAGE_PASSWORD", "first boot"}};
    transfer::ExportOptions options = plain;
    options.unlock = testing::test_unlock();
    transfer::export_store(store(), exported, options);
    backup::write_backup(store(), container, "first boot", backup::testing::cheap_write());
  }
  for (const std::string command : {"import", "restore"}) {
    for (const bool with_passphrase : {false, true}) {
      SCOPED_TRACE(command + (with_passphrase ? ", a passphrase set too" : ""));
      orvel::testing::EnvScope env{{"ORVEL_STORAGE_KEY_SOURCE", "command"}, {"ORVEL_RECOVERY_KEY", recovery_key}};
      if (with_passphrase) env.set("ORVEL_STORAGE_PASSWORD", "first boot");
      const fs::path folder = dir_ / (command + (with_passphrase ? "-pass" : ""));
      const fs::path target = folder / "orvel_memory.db";
      const auto r = run_cli({command, "--in", (command == "import" ? exported : container).string(), "--db",
                              target.string()},
                             handlers_);
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("key_source='command' but ORVEL_STORAGE_KEY_COMMAND / key_command is empty"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find(_unencrypted_store_note(target.string())), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(target));
      EXPECT_FALSE(fs::exists(target.string() + "-wal"));
    }
  }
}

// Once the restored store's new envelope is committed, only the recovery key
// shown opens it elsewhere: a failed clean-up afterwards is a warning of its
// own, and the key is shown all the same.
TEST_F(BackupCommandTest, ImportAndRestoreShowTheRecoveryKeyWhenTheCleanUpFails) {
  export_and_back_up(5, "CANARY");

  transfer::ImportOptions import_options = testing::test_settings().import_options;
  import_options.scrub_free_pages = [](const fs::path&) { throw base::Error("disk I/O error"); };
  const auto [settings, handlers] = importing_with(import_options);

  struct Case {
    std::string command;
    std::vector<std::string> args;  // without the target
    std::string key_intro;
  };
  const std::vector<Case> cases = {
      {"import", {"import", "--in", exported.string()}, "[important] the restored store is encrypted."},
      {"restore", {"restore", "--in", container.string()}, "[IMPORTANT] this store has a NEW recovery key."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    env_.env.set("ORVEL_STORAGE_PASSWORD", "pass phrase");
    env_.env.unset("ORVEL_RECOVERY_KEY");
    const fs::path target = dir_ / c.command / "orvel_memory.db";
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--db", target.string()});
    const auto r = run_cli(args, handlers, settings);
    ASSERT_EQ(r.code, 0) << r.err;
    // The key, shown before the sealing committed, then the report.
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0].rfind(c.key_intro, 0), 0u) << lines[0];
    ASSERT_EQ(lines[1].rfind("    ", 0), 0u);
    EXPECT_EQ(lines[2].rfind(c.command == "import" ? "[ok] imported 5 nodes" : "[ok] restored 5 nodes", 0), 0u)
        << lines[2];
    EXPECT_EQ(lines_of(r.err).back(), transfer::_scrub_failed_warning(target, "disk I/O error"));
    EXPECT_NE(r.err.find("[warning] the store is encrypted, but clearing away the unencrypted copy it held before "
                         "failed (disk I/O error)"),
              std::string::npos);
    EXPECT_TRUE(cli::_store_is_encrypted(target));
    // The key shown is the one that opens the store.
    env_.env.unset("ORVEL_STORAGE_PASSWORD");
    env_.env.set("ORVEL_RECOVERY_KEY", lines[1].substr(4));
    transfer::ExportOptions by_key = plain;
    by_key.unlock = testing::test_unlock();
    EXPECT_EQ(transfer::export_store(target, dir_ / (c.command + "-back.jsonl"), by_key).node_count, 5);
  }
}

// Ctrl+C while a container is read: verify, deep or not, and restore, also
// one that comes once the import has refused the export while the restore
// winds down, end with 130 and leave the target as it was.
TEST_F(BackupCommandTest, CtrlCStopsVerifyAndRestoreWhileTheContainerIsRead) {
  export_and_back_up(50);
  const std::string in = container.string();
  // An empty store as the target, and an import that refuses the export at
  // its first line, before it takes any record.
  const fs::path target = dir_ / "target" / "orvel_memory.db";
  fs::create_directories(target.parent_path());
  testing::fill_store(target, {});
  const std::string before = platform::read_file(target);
  BackupSettings settings = backup::testing::cheap_settings();
  settings.import_options.limits.max_line_bytes = 16;
  CommandHandlers handlers;
  add_backup_handlers(handlers, settings);
  // A verify is held to the restore's caps: under these it refuses as the
  // restore does, so it runs under the usual ones as well.
  CommandHandlers usual_caps;
  add_backup_handlers(usual_caps, backup::testing::cheap_settings());
  // Ctrl+C at the moment the restore stops for the import's refusal.
  bool at_refusal = false;
  orvel::testing::LogCapture logs;
  logs.on_record([&at_refusal](const orvel::testing::LogRecord& record) {
    if (at_refusal && record.message.find("the restore stops: import file has a line longer than 16 bytes") !=
                          std::string::npos)
      platform::raise_interrupt_flag();
  });
  enum class CtrlC { none, first, at_refusal };
  struct Case {
    std::vector<std::string> args;
    CtrlC ctrl_c;
    int code;
    bool usual = false;  // under the usual caps
  };
  const std::vector<Case> cases = {
      {{"verify", "--in", in}, CtrlC::first, platform::EXIT_INTERRUPTED, true},
      {{"verify", "--in", in, "--deep"}, CtrlC::first, platform::EXIT_INTERRUPTED, true},
      {{"restore", "--in", in, "--db", target.string()}, CtrlC::first, platform::EXIT_INTERRUPTED},
      {{"restore", "--in", in, "--db", target.string()}, CtrlC::at_refusal, platform::EXIT_INTERRUPTED},
      {{"restore", "--in", in, "--db", target.string()}, CtrlC::none, 1},
      {{"verify", "--in", in, "--deep"}, CtrlC::none, 0, true},
      {{"verify", "--in", in, "--deep"}, CtrlC::none, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.back() == "--deep" ? " --deep" : "") +
                 (c.ctrl_c == CtrlC::first ? ", interrupted" : c.ctrl_c == CtrlC::at_refusal ? ", at the refusal" : "") +
                 (c.usual ? ", under the usual caps" : ""));
    if (c.ctrl_c == CtrlC::first) platform::raise_interrupt_flag();
    at_refusal = c.ctrl_c == CtrlC::at_refusal;
    const auto r = run_cli(c.args, c.usual ? usual_caps : handlers);
    const bool interrupted = platform::interrupt_requested();
    platform::clear_interrupt_flag();
    EXPECT_EQ(interrupted, c.ctrl_c != CtrlC::none);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.ctrl_c != CtrlC::none) {
      EXPECT_EQ(r.err, "orvel: interrupted\n");
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(platform::read_file(target), before);
  }
}

// After the restored records are committed, Ctrl+C no longer stops the
// store's encryption: its key is shown (before the sealing commits), then
// the restore ends as interrupted. An encryption that fails takes the unencrypted store away.
TEST_F(BackupCommandTest, ARestoreCommittedIsEncryptedOrTakenAwayNeverLeftInClear) {
  export_and_back_up(20, "CANARY");

  class FailingClock : public base::Clock {
   public:
    base::Timestamp now() const override { throw base::Error("the disk went away"); }
  };
  const FailingClock failing;
  struct Case {
    const char* name;
    bool interrupt_in_scrub;
    bool fail_encryption;
    int code;
  };
  const std::vector<Case> cases = {
      {"Ctrl+C while the free pages are cleared", true, false, platform::EXIT_INTERRUPTED},
      {"the encryption fails", false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackupSettings settings = backup::testing::cheap_settings();
    if (c.fail_encryption) settings.import_options.unlock.encryption.clock = &failing;
    settings.import_options.scrub_free_pages = [&c](const fs::path& db) {
      if (c.interrupt_in_scrub) platform::raise_interrupt_flag();
      storage::sqlite::Connection conn(db.string());
      conn.exec("VACUUM");
      conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    };
    CommandHandlers handlers;
    add_backup_handlers(handlers, settings);
    const fs::path folder = dir_ / c.name;
    const fs::path target = folder / "orvel_memory.db";
    const auto r = run_cli({"restore", "--in", container.string(), "--db", target.string()}, handlers);
    platform::clear_interrupt_flag();
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_FALSE(testing::any_file_holds(folder, "CANARY")) << "clear text under " << folder;
    if (c.fail_encryption) {
      EXPECT_FALSE(fs::exists(target));
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(lines_of(r.err).back(),
                "[error] could not encrypt the restored store: Migration failed: the disk went away. Nothing was "
                "restored: the unencrypted copy was taken away again.");
      continue;
    }
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0].rfind("[IMPORTANT] this store has a NEW recovery key.", 0), 0u) << lines[0];
    EXPECT_EQ(lines[2].rfind("[ok] restored 20 nodes", 0), 0u) << lines[2];
    EXPECT_TRUE(cli::_store_is_encrypted(target));
    const auto err = lines_of(r.err);
    ASSERT_GE(err.size(), 2u);
    EXPECT_EQ(err[err.size() - 2], "[note] interrupted after the restore was committed: " + target.string() +
                                       " holds every record of the file, encrypted, and the recovery key above "
                                       "opens it.");
    EXPECT_EQ(err.back(), "orvel: interrupted");
  }
}

// Ctrl+C while the key command runs stops the command: it does not go on as
// if no passphrase were configured.
TEST_F(BackupCommandTest, CtrlCWhileTheKeyCommandRunsStopsTheCommand) {
  const fs::path ready = dir_ / "ready";
  env_.env.set("ORVEL_STORAGE_KEY_SOURCE", "command");
  env_.env.set("ORVEL_STORAGE_KEY_COMMAND", "touch '" + ready.string() + "'; exec sleep 60");
  auto ctrl_c = std::make_optional<orvel::testing::InterruptOnceReady>(ready);
  const auto r = run_cli({"verify", "--in", (dir_ / "b.orvelbak").string()}, handlers_);
  ctrl_c.reset();
  EXPECT_EQ(r.code, platform::EXIT_INTERRUPTED) << r.err;
  EXPECT_EQ(r.err, "orvel: interrupted\n");
}

// Runs `run` with standard output on `fd`, capturing standard error.
testing::Captured with_stdout_on(int fd, const std::function<int()>& run) {
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::testing::internal::CaptureStderr();
  testing::Captured c;
  try {
    c.code = run();
  } catch (...) {
    c.code = -1;
  }
  // What could not go out must not reach the real standard output later.
  __fpurge(stdout);
  std::clearerr(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  c.err = ::testing::internal::GetCapturedStderr();
  return c;
}

// A new recovery key that cannot be shown is a failure: it is shown before
// the envelope it opens is stored, so the sealing rolls back, the store is
// taken away again (nothing is left in clear, nor encrypted under a key no
// one saw), and the command ends with 1.
TEST_F(BackupCommandTest, ANewRecoveryKeyThatCannotBeShownFailsTheCommand) {
  platform::ignore_sigpipe();
  export_and_back_up(5);

  struct Sink {
    std::string name;
    std::function<int()> open;  // a descriptor that fails every write
    std::string reason;
  };
  const std::vector<Sink> sinks = {
      {"a pipe nobody reads",
       [] {
         int ends[2];
         if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
         ::close(ends[0]);
         return ends[1];
       },
       "Broken pipe"},
      {"a full disk", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }, "No space left on device"},
  };
  int n = 0;
  for (const auto& sink : sinks) {
    for (const std::string command : {"import", "restore"}) {
      // The warning that the unencrypted copy may remain is not lost with
      // the key line.
      for (const bool scrub_fails : {false, true}) {
        SCOPED_TRACE(sink.name + ", " + command + (scrub_fails ? ", clearing the free pages fails" : ""));
        const fs::path target = dir_ / ("t" + std::to_string(n++)) / "orvel_memory.db";
        const std::vector<std::string> args = {command, "--in",
                                               (command == "import" ? exported : container).string(), "--db",
                                               target.string()};
        transfer::ImportOptions import_options = testing::test_settings().import_options;
        if (scrub_fails) import_options.scrub_free_pages = [](const fs::path&) { throw base::Error("disk I/O error"); };
        const auto [settings, handlers] = importing_with(import_options);
        const int fd = sink.open();
        ASSERT_GE(fd, 0);
        const auto r = with_stdout_on(fd, [&] { return cli::main(args, handlers, settings); });
        ::close(fd);
        EXPECT_EQ(r.code, 1);
        const auto err = lines_of(r.err);
        ASSERT_GE(err.size(), 2u) << r.err;
        EXPECT_EQ(err[err.size() - 2], "[error] the new recovery key could not be shown (" + sink.reason +
                                           "), so the key envelope it opens was not stored: nothing was encrypted "
                                           "under it.");
        EXPECT_EQ(err.back(), "[error] could not encrypt the restored store: Migration failed: the new recovery key could "
                          "not be shown. Nothing was " +
                              std::string(command == "import" ? "imported" : "restored") +
                              ": the unencrypted copy was taken away again.");
        EXPECT_FALSE(fs::exists(target));
      }
    }
  }
}

// The dispositions of the command line's stop signals for a scope: SIGINT,
// SIGTERM and SIGHUP as the program starts with them (`ignored` inherited as
// ignored), then the program's own handling installed over them.
class ProgramSignals {
 public:
  explicit ProgramSignals(int ignored) {
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      ::sigaction(kSignals[i], nullptr, &saved_[i]);
      ::signal(kSignals[i], kSignals[i] == ignored ? SIG_IGN : SIG_DFL);
    }
    platform::install_interrupt_flag();
  }
  ~ProgramSignals() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
    platform::clear_interrupt_flag();
  }
  ProgramSignals(const ProgramSignals&) = delete;
  ProgramSignals& operator=(const ProgramSignals&) = delete;

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> saved_{};
};

// SIGTERM and SIGHUP end an encrypted import or restore as Ctrl+C does, and
// the memories' text is never left in clear. Before the commit nothing is
// left: a new store is not made, an empty one that was there stays as it
// was. After it the encryption runs to its end, the recovery key shown opens
// the store, and the command ends with 128 + the signal. With the terminal
// gone (SIGHUP) as the key is made, the key line cannot be written before the
// sealing commits: the sealing rolls back, the store is taken away again, and
// the command fails without claiming more. A signal inherited as ignored
// changes nothing.
TEST_F(BackupCommandTest, SigtermAndSighupNeverLeaveAnImportOrRestoreInClear) {
  export_and_back_up(20, "CANARY");

  // A clock whose first reading in the encryption (the key set-up, after the
  // import's commit) calls `at_first`.
  class FirstReading : public base::Clock {
   public:
    std::function<void()> at_first;
    base::Timestamp now() const override {
      if (!read_ && at_first) at_first();
      read_ = true;
      return base::Clock::now();
    }

   private:
    mutable bool read_ = false;
  };
  enum class When { probe, key_set_up, scrub };
  enum class Outcome { as_it_was, sealed, key_not_shown, done };
  struct Case {
    const char* name;
    int signal;
    When when;
    bool target_exists;  // an empty store is there before
    bool ignored;        // the signal is inherited as ignored
    bool terminal_gone;  // standard output's terminal hangs up with the signal
    int code;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"SIGTERM in the hardware probe", SIGTERM, When::probe, false, false, false, 143, Outcome::as_it_was},
      {"SIGHUP in the hardware probe, into an empty store", SIGHUP, When::probe, true, false, false, 129,
       Outcome::as_it_was},
      {"SIGTERM while the key is set up", SIGTERM, When::key_set_up, false, false, false, 143, Outcome::sealed},
      {"SIGHUP while the free pages are cleared, into an empty store", SIGHUP, When::scrub, true, false, false, 129,
       Outcome::sealed},
      {"SIGHUP with the terminal gone", SIGHUP, When::key_set_up, false, false, true, 1, Outcome::key_not_shown},
      {"SIGHUP inherited as ignored", SIGHUP, When::probe, false, true, false, 0, Outcome::done},
  };
  // Whether the store opens by the secret in `variable` alone.
  const auto opens_by = [&](const fs::path& target, const char* variable, const std::string& secret) {
    env_.env.unset("ORVEL_STORAGE_PASSWORD");
    env_.env.set(variable, secret);
    transfer::ExportOptions options = plain;
    options.unlock = testing::test_unlock();
    const std::string outcome = [&] {
      try {
        return std::to_string(transfer::export_store(target, target.parent_path() / "back.jsonl", options).node_count);
      } catch (const std::exception& exc) {
        return std::string(exc.what());
      }
    }();
    env_.env.unset(variable);
    env_.env.set("ORVEL_STORAGE_PASSWORD", "pass phrase");
    return outcome == "20";
  };
  int n = 0;
  for (const std::string command : {"import", "restore"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(command + ": " + c.name);
      const fs::path folder = dir_ / ("case" + std::to_string(n++));
      const fs::path target = folder / "orvel_memory.db";
      std::string before;
      if (c.target_exists) {
        testing::fill_store(target, {});
        before = platform::read_file(target);
      }
      int master = -1;
      int slave = -1;
      if (c.terminal_gone) {
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
      }
      const auto deliver = [&c, &master] {
        if (c.terminal_gone) {
          ::close(master);
          master = -1;
        }
        ::raise(c.signal);
      };
      FirstReading clock;
      transfer::ImportOptions import_options;
      import_options.unlock = testing::test_unlock();
      import_options.unlock.encryption.clock = &clock;
      if (c.when == When::key_set_up) clock.at_first = deliver;
      import_options.unlock.fingerprint = [&](std::string_view uuid) {
        if (c.when == When::probe) deliver();
        return testing::test_fingerprint(uuid);
      };
      import_options.scrub_free_pages = [&](const fs::path& db) {
        if (c.when == When::scrub) deliver();
        storage::sqlite::Connection conn(db.string());
        conn.exec("VACUUM");
        conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      };
      const auto [settings, handlers] = importing_with(import_options);
      const std::vector<std::string> args = {command, "--in", (command == "import" ? exported : container).string(),
                                             "--db", target.string()};
      const auto run = [&] { return cli::main(args, handlers, settings); };
      testing::Captured r;
      {
        ProgramSignals signals(c.ignored ? c.signal : 0);
        r = c.terminal_gone ? with_stdout_on(slave, run) : testing::capture(run);
      }
      if (slave >= 0) ::close(slave);
      EXPECT_EQ(r.code, c.code) << r.err;
      EXPECT_FALSE(testing::any_file_holds(folder, "CANARY")) << "clear text under " << folder;
      const std::string note = "[note] interrupted after the " + command + " was committed: " + target.string() +
                               " holds every record of the file, encrypted, and the recovery key above opens it.";
      switch (c.outcome) {
        case Outcome::as_it_was:
          EXPECT_EQ(r.out, "");
          EXPECT_EQ(lines_of(r.err).back(), "orvel: interrupted");
          if (c.target_exists) {
            EXPECT_EQ(platform::read_file(target), before);
          } else {
            EXPECT_FALSE(fs::exists(target));
          }
          break;
        case Outcome::sealed:
        case Outcome::done: {
          const auto lines = lines_of(r.out);
          ASSERT_EQ(lines.size(), 3u) << r.out;
          const auto err = lines_of(r.err);
          if (c.outcome == Outcome::sealed) {
            ASSERT_GE(err.size(), 2u) << r.err;
            EXPECT_EQ(err[err.size() - 2], note);
            EXPECT_EQ(err.back(), "orvel: interrupted");
          } else {
            EXPECT_EQ(r.err.find("interrupted"), std::string::npos) << r.err;
          }
          // The key comes first, shown before the sealing committed.
          EXPECT_TRUE(opens_by(target, "ORVEL_RECOVERY_KEY", lines[1].substr(4)));
          break;
        }
        case Outcome::key_not_shown:
          EXPECT_NE(r.err.find("[error] the new recovery key could not be shown (Input/output error), so the key "
                               "envelope it opens was not stored: nothing was encrypted under it."),
                    std::string::npos)
              << r.err;
          EXPECT_NE(r.err.find("the unencrypted copy was taken away again."), std::string::npos) << r.err;
          EXPECT_EQ(r.err.find("[note]"), std::string::npos) << r.err;
          EXPECT_FALSE(fs::exists(target));
          break;
      }
    }
  }
}

// A hardware probe or key command that the signal stopped ends every command
// that opens an encrypted store as interrupted, whatever error the stopped
// wait raised: 128 + the signal, the one line "orvel: interrupted", and
// nothing written. A probe that something else ended (SIGKILL, or the signal
// where the command inherited it as ignored) is a failure of the command:
// status 1 and the probe's own message, nothing written, the store as it was.
TEST_F(BackupCommandTest, AProbeOrKeyCommandStoppedBySignalEndsEveryCommandAsInterrupted) {
  export_and_back_up(5);
  const fs::path encrypted = dir_ / "encrypted" / "orvel_memory.db";
  ASSERT_EQ(run_cli({"import", "--in", exported.string(), "--db", encrypted.string()}, handlers_).code, 0);
  ASSERT_TRUE(cli::_store_is_encrypted(encrypted));
  const std::string stored = platform::read_file(encrypted);

  enum class Stopped { probe, probe_failing_otherwise, key_command, probe_killed, probe_signal_ignored };
  struct Case {
    const char* name;
    Stopped stopped;
  };
  const std::vector<Case> cases = {
      {"the probe", Stopped::probe},
      {"the probe, failing in its own way", Stopped::probe_failing_otherwise},
      {"the key command", Stopped::key_command},
      {"the probe, ended by SIGKILL", Stopped::probe_killed},
      {"the probe, ended by the signal inherited as ignored", Stopped::probe_signal_ignored},
  };
  int n = 0;
  for (const std::string command : {"export", "backup"}) {
    for (const int signum : {SIGINT, SIGTERM, SIGHUP}) {
      for (const auto& c : cases) {
        if (c.stopped == Stopped::probe_killed && signum != SIGINT) continue;  // the same for every signal
        SCOPED_TRACE(command + ", " + std::to_string(signum) + ", " + c.name);
        const bool probe_fails = c.stopped == Stopped::probe_killed || c.stopped == Stopped::probe_signal_ignored;
        // The disk probe as the probe road runs it, ended by that signal.
        const platform::ExitCode probe_end = c.stopped == Stopped::probe_killed ? -SIGKILL : -signum;
        const security::crypto::ProbeRunner probe_runner = [probe_end](const std::vector<std::string>& args,
                                                             std::chrono::seconds) {
          return platform::ProgramRun{args[0] == "lsblk" ? probe_end : 0, "ID-1", ""};
        };
        const auto fingerprint = [&](std::string_view uuid) {
          if (c.stopped == Stopped::probe) {
            platform::raise_interrupt_flag(signum);
            throw security::crypto::ProbeInterrupted("the hardware probe ['lsblk', '-dno', 'SERIAL'] was interrupted");
          }
          if (c.stopped == Stopped::probe_failing_otherwise) {
            platform::raise_interrupt_flag(signum);
            throw base::Error("reading the probe's output failed");
          }
          if (probe_fails) security::crypto::collect_hardware_ids(security::crypto::ProbeSystem{"linux", dir_.path(), probe_runner});
          return testing::test_fingerprint(uuid);
        };
        if (c.stopped == Stopped::key_command) {
          // The signal ends the key command alone, which the command takes
          // as its own.
          env_.env.unset("ORVEL_STORAGE_PASSWORD");
          env_.env.set("ORVEL_STORAGE_KEY_SOURCE", "command");
          env_.env.set("ORVEL_STORAGE_KEY_COMMAND", "kill -" + std::to_string(signum) + " $$; sleep 5");
        }
        const auto [settings, handlers] = commands_with([&](CliSettings& cli, BackupSettings& backups) {
          cli.export_options.unlock.fingerprint = fingerprint;
          backups.write.unlock.fingerprint = fingerprint;
        });
        const fs::path out = dir_ / ("out" + std::to_string(n++));
        testing::Captured r;
        {
          ProgramSignals signals(c.stopped == Stopped::probe_signal_ignored ? signum : 0);
          r = run_cli({command, "--db", encrypted.string(), "--out", out.string()}, handlers, settings);
        }
        env_.env.unset("ORVEL_STORAGE_KEY_SOURCE");
        env_.env.unset("ORVEL_STORAGE_KEY_COMMAND");
        env_.env.set("ORVEL_STORAGE_PASSWORD", "pass phrase");
        if (probe_fails) {
          EXPECT_EQ(r.code, 1) << r.err;
          EXPECT_NE(r.err.find("the hardware probe ['lsblk', '-dno', 'SERIAL'] was ended by " +
                               platform::stop_signal_name(-probe_end)),
                    std::string::npos)
              << r.err;
          EXPECT_EQ(r.err.find("interrupted"), std::string::npos) << r.err;
        } else {
          EXPECT_EQ(r.code, 128 + signum) << r.err;
          EXPECT_EQ(r.err, "orvel: interrupted\n");
        }
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(platform::read_file(encrypted), stored);
        for (const auto& entry : fs::directory_iterator(dir_.path()))
          EXPECT_NE(entry.path().filename().string().rfind(out.filename().string(), 0), 0u) << entry.path();
      }
    }
  }
}

TEST_F(BackupCommandTest, StatusReport) {
  const fs::path dest = dir_ / "backups";
  auto r = run_cli({"backup", "--status", "--backup-dir", dest.string()}, handlers_);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Backups   " + dest.string() +
                       "\n     NO RECENT BACKUP.\n     no successful backup has ever been recorded\n     Kept     0 "
                       "file(s), 0 MB\n");
  fs::create_directories(dest);
  platform::write_file_atomic(dest / "orvel-memories-20260101T000000Z.orvelbak", std::string(5'000'000, 'x'));
  Json ok = Json::object();
  ok["ok"] = true;
  ok["finished_at"] = base::format_iso(base::system_clock().now().plus_seconds(-4.3 * 3600));
  ok["container"] = "orvel-memories-20260101T000000Z.orvelbak";
  ok["bytes"] = 5'000'000;
  backup::append_ledger(dest, ok);
  for (int i = 0; i < 4; ++i) {
    Json failed = Json::object();
    failed["ok"] = false;
    failed["finished_at"] = "t" + std::to_string(i);
    failed["error"] = "E" + std::to_string(i);
    backup::append_ledger(dest, failed);
  }
  r = run_cli({"backup", "--status", "--backup-dir", dest.string()}, handlers_);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Backups   " + dest.string() +
                       "\n     Last good backup 4.3 hours ago.\n     Newest   orvel-memories-20260101T000000Z.orvelbak\n"
                       "     Kept     1 file(s), 5 MB\n     [failed] t3: E3\n     [failed] t2: E2\n     [failed] t1: E1\n");

  // With its container emptied in place, cut short or deleted, the recorded
  // success is no good backup any more; the ledger stays as it was.
  const std::string ledger = platform::read_file(backup::_ledger_path(dest));
  const fs::path container = dest / "orvel-memories-20260101T000000Z.orvelbak";
  for (const auto& [name, size, kept] : {std::tuple{"emptied", 0, "1 file(s), 0 MB"},
                                         std::tuple{"cut short", 4'000'000, "1 file(s), 4 MB"},
                                         std::tuple{"deleted", -1, "0 file(s), 0 MB"}}) {
    SCOPED_TRACE(name);
    if (size < 0) {
      fs::remove(container);
    } else {
      fs::resize_file(container, static_cast<std::uintmax_t>(size));
    }
    r = run_cli({"backup", "--status", "--backup-dir", dest.string()}, handlers_);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Backups   " + dest.string() +
                         "\n     NO RECENT BACKUP.\n     the last 5 recorded run(s) left no container in the folder (1 "
                         "succeeded; their containers are gone or no longer the size they were written)\n"
                         "     Kept     " + kept + "\n     [failed] t3: E3\n     [failed] t2: E2\n     [failed] t1: E1\n");
    EXPECT_EQ(platform::read_file(backup::_ledger_path(dest)), ledger);
  }
}

// Without --backup-dir, `backup --status` and `backup --scheduled-run` take
// the backup folder as the schedule does: ORVEL_BACKUP_DIR (trimmed, a blank
// one ignored), else <data-dir>/backups.
TEST_F(BackupCommandTest, StatusAndScheduledRunTakeTheScheduledBackupFolder) {
  chain_store(store(), 3);
  const fs::path elsewhere = dir_ / "elsewhere";
  const fs::path own = dir_ / "backups";
  env_.env.set("ORVEL_STORAGE_PASSWORD", "p");
  env_.env.set("ORVEL_BACKUP_DIR", "  " + elsewhere.string() + "\t");
  auto r = run_cli({"backup", "--scheduled-run", "--data-dir", dir_.path().string(), "--json"}, handlers_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(backup::read_ledger(elsewhere).size(), 1u);
  EXPECT_FALSE(fs::exists(own));

  struct Case {
    const char* name;
    std::optional<std::string> variable;  // none: unset
    std::vector<std::string> args;
    fs::path shown;
    int code;
  };
  const std::string data = dir_.path().string();
  const std::vector<Case> cases = {
      {"by the data directory", " " + elsewhere.string() + " ", {"--data-dir", data}, elsewhere, 0},
      {"by the store", elsewhere.string(), {"--db", store().string()}, elsewhere, 0},
      {"--backup-dir first", elsewhere.string(), {"--data-dir", data, "--backup-dir", own.string()}, own, 1},
      {"a blank variable", "   ", {"--data-dir", data}, own, 1},
      {"no variable", std::nullopt, {"--data-dir", data}, own, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.variable) {
      env_.env.set("ORVEL_BACKUP_DIR", *c.variable);
    } else {
      env_.env.unset("ORVEL_BACKUP_DIR");
    }
    std::vector<std::string> args = {"backup", "--status"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = run_cli(args, handlers_);
    EXPECT_EQ(r.code, c.code) << r.out;
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], "Backups   " + c.shown.string());
    EXPECT_EQ(lines[1].rfind(c.code == 0 ? "     Last good backup 0.0 hours ago." : "     NO RECENT BACKUP.", 0), 0u)
        << r.out;
  }
}

TEST_F(BackupCommandTest, ScheduledRunPrintsItsRecord) {
  chain_store(store(), 3);
  const fs::path dest = dir_ / "auto";
  auto r = run_cli({"backup", "--scheduled-run", "--db", store().string(), "--backup-dir", dest.string(), "--json"},
                   handlers_);
  EXPECT_EQ(r.code, 1);
  const Json failed = base::loads(lines_of(r.out).back());
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["label"], "scheduled");
  env_.env.set("ORVEL_STORAGE_PASSWORD", "p");
  r = run_cli({"backup", "--scheduled-run", "--db", store().string(), "--backup-dir", dest.string(), "--keep", "3",
               "--label", "caf\xc3\xa9", "--json"},
              handlers_);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"label\": \"caf\\u00e9\""), std::string::npos) << r.out;
}

// A snapshot waiting for a lock that a writer holds (a store in rollback
// journal mode, in the middle of a write) ends on Ctrl+C, SIGTERM or SIGHUP
// instead of waiting out its time-out and trying again.
TEST_F(BackupCommandTest, ASnapshotWaitingForAWritersLockEndsOnTheInterrupt) {
  const fs::path source = dir_ / "journal.db";
  storage::sqlite::Connection writer(source.string());
  writer.exec("PRAGMA journal_mode=DELETE");
  writer.exec("CREATE TABLE t (v TEXT)");
  writer.exec("BEGIN EXCLUSIVE");
  writer.exec("INSERT INTO t VALUES ('held')");
  const fs::path snap = dir_ / "snaps" / "s.db";
  std::thread ctrl_c([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    platform::raise_interrupt_flag(SIGHUP);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(transfer::snapshot_store(source, snap), platform::Interrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ctrl_c.join();
  platform::clear_interrupt_flag();
  transfer::discard_snapshot(snap);
  writer.exec("COMMIT");
}

TEST_F(BackupCommandTest, SnapshotsCopyWalCommitsAndOddPathsExactly) {
  const fs::path odd = dir_ / "we?ird#name%20" / "store.db";
  fs::create_directories(odd.parent_path());
  chain_store(odd, 2);
  storage::sqlite::Connection writer(odd.string());
  writer.exec("PRAGMA journal_mode=WAL");
  writer.exec("PRAGMA wal_autocheckpoint=0");
  writer.exec("CREATE TABLE IF NOT EXISTS extra (v TEXT)");
  writer.exec("INSERT INTO extra VALUES ('only in the log')");
  ASSERT_TRUE(fs::exists(odd.string() + "-wal"));
  const fs::path snap = dir_ / "snaps" / "s.db";
  fs::create_directories(snap.parent_path());
  platform::write_file_atomic(snap.string() + "-wal", "leftover");
  const transfer::SnapshotInfo info = transfer::snapshot_store(odd, snap);
  EXPECT_EQ(info.bytes, fs::file_size(snap));
  EXPECT_EQ(info.pages, fs::file_size(odd) / 4096);
  EXPECT_FALSE(fs::exists(snap.string() + "-wal"));
  storage::sqlite::Connection copy(snap.string());
  EXPECT_TRUE(copy.query_one("SELECT v FROM extra").has_value());
  copy.close();
  writer.close();
  transfer::discard_snapshot(snap);
  EXPECT_FALSE(fs::exists(snap));

  EXPECT_THROW(transfer::snapshot_store(dir_ / "no.db", dir_ / "new" / "s.db"), transfer::FileNotFoundError);
  EXPECT_FALSE(fs::exists(dir_ / "new"));
}

}  // namespace
}  // namespace orvel::cli
