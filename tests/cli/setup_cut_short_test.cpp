// A set-up of a new data directory cut short by a kill at each of its steps
// (a first start, encrypted or in clear, an import and its sealing, a
// re-binding after a recovery), and the states earlier versions' set-ups
// leave, followed by each command that makes, fills or opens a store: import,
// restore, a direct switch, a host's start and (in the slow suite) `orvel
// start` with its daemon. Each finishes the store or refuses it as it
// refuses such a store whole; every encrypted store it leaves opens with
// exactly one of the recovery keys shown along the way, and no file under
// the data directory holds a memory's text in clear. Beside them: another
// program's database is refused by every command, the daemon and a host.
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/backup_fixture.hpp"
#include "cli/recovery_keys.hpp"
#include "cli/cli_fixture.hpp"
#include "cli/store_writing.hpp"
#include "orvel/cli/cli_backup.hpp"
#include "orvel/cli/cli_maintenance.hpp"
#include "orvel/cli/cli_switch.hpp"
#include "orvel/base/digest.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/setup.hpp"
#include "orvel/storage/encryption.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_health.hpp"
#include "orvel/storage/store_kind.hpp"
#include "orvel/storage/store_setup.hpp"
#include "storage/hot_journal.hpp"
#include "support/in_child.hpp"

namespace orvel::cli::testing {
namespace {

constexpr const char* kCutPassphrase = "correct horse battery";
// In every memory these tests bring in.
constexpr const char* kWord = "zebracrossing";

// A key shown, noted in `file` (the keys a killed child showed outlive it).
void note_shown(const fs::path& file, const std::string& key) {
  std::ofstream out(file, std::ios::app);
  out << key << "\n";
}

// What a cut leaves, as the commands that come next see it.
enum class State {
  not_made,       // nothing, or a cut set-up before its key envelope
  envelope_only,  // a key envelope and no schema
  empty_sealed,   // a complete, empty encrypted store whose key was shown
  seal_owed,      // an import's memories, still to be sealed
  sealed,         // an encrypted store with memories
};

enum class SetUp { encrypted_start, plaintext_start, import, rebind, by_hand, complete_start, hot_journal };

struct Cut {
  std::string name;
  SetUp set_up;
  std::string point;                    // where the kill comes; by_hand: none
  State state;
  bool quick = false;                   // also in the suite that CI runs on every change
  std::vector<std::string> statements = {};  // by_hand: what an earlier version left
  bool hot_journal = false;             // the cut leaves a hot rollback journal
};

std::vector<std::string> earlier_tables() {
  return {std::string(storage::CREATE_METADATA_SQL), std::string(storage::CREATE_NODES_SQL),
          std::string(storage::CREATE_EDGES_SQL)};
}

std::vector<Cut> cuts() {
  std::vector<Cut> out = {
      {"a first start killed once its metadata table is made", SetUp::encrypted_start, "envelope: metadata made",
       State::not_made, true},
      {"a first start killed once its key is shown", SetUp::encrypted_start, "envelope: before commit",
       State::not_made},
      {"a first start killed once its envelope is stored", SetUp::encrypted_start, "envelope: committed",
       State::envelope_only},
  };
  for (const char* made : {"metadata", "nodes", "edges", "idx_nodes_kind", "idx_nodes_state",
                           "idx_nodes_classification", "idx_edges_source", "idx_edges_target", "idx_edges_type",
                           "staging_queue", "idx_staging_priority_order"})
    out.push_back({std::string("a first start killed once its schema's ") + made + " is made", SetUp::encrypted_start,
                   std::string("schema: ") + made + " made", State::envelope_only});
  out.push_back({"a first start killed once its schema is stamped", SetUp::encrypted_start, "schema: stamped",
                 State::envelope_only});
  out.push_back({"a first start killed before its last indexes", SetUp::encrypted_start,
                 "schema: before the last indexes", State::empty_sealed, true});
  out.push_back({"a complete first start", SetUp::complete_start, "", State::empty_sealed});
  out.push_back({"a start in clear killed once its metadata table is made", SetUp::plaintext_start,
                 "gate: metadata made", State::not_made});
  out.push_back({"a start in clear killed once its acknowledgement is written", SetUp::plaintext_start,
                 "gate: marker written", State::not_made, true});
  out.push_back({"a start in clear killed in its schema", SetUp::plaintext_start, "schema: nodes made",
                 State::not_made});
  out.push_back({"an import killed between its commit and its sealing", SetUp::import, "import: committed",
                 State::seal_owed, true});
  out.push_back({"an import killed once its key is shown", SetUp::import, "seal: before commit", State::seal_owed});
  out.push_back({"an import killed once its sealing is stored", SetUp::import, "seal: committed", State::sealed});
  out.push_back({"a re-binding killed once its key is shown", SetUp::rebind, "envelope: before commit",
                 State::sealed, true});
  out.push_back({"a re-binding killed once its envelope is stored", SetUp::rebind, "envelope: committed",
                 State::sealed});
  // What earlier versions' set-ups leave: the metadata table made before the
  // envelope's transaction, the envelope before a schema whose key was never
  // shown, the tables made one by one before the stamps.
  out.push_back({"an empty metadata table", SetUp::by_hand, "", State::not_made, false,
                 {std::string(storage::CREATE_METADATA_SQL)}});
  out.push_back({"tables made one by one, before the stamps", SetUp::by_hand, "", State::not_made, false,
                 earlier_tables()});
  out.push_back({"a key envelope, no schema, its key never shown", SetUp::by_hand, "", State::envelope_only, true});
  // A hot journal: the plaintext acknowledgement in, then a write that a
  // kill cut short while it was being committed.
  out.push_back({"a hot journal of a cut set-up", SetUp::hot_journal, "", State::not_made, true,
                 {std::string(storage::CREATE_METADATA_SQL),
                  "INSERT INTO metadata VALUES ('plaintext_acknowledged', '1')"},
                 true});
  return out;
}

enum class Follower { import, restore, direct_switch, host, daemon };

std::string name_of(Follower f) {
  switch (f) {
    case Follower::import: return "import";
    case Follower::restore: return "restore";
    case Follower::direct_switch: return "switch";
    case Follower::host: return "a host's start";
    case Follower::daemon: return "orvel start";
  }
  return "";
}

// What a command must make of a state: finish it, or refuse it (the text
// that says why).
std::string refusal_of(State state, Follower follower) {
  const bool fills_empty = follower == Follower::import || follower == Follower::restore;
  if (fills_empty && state == State::empty_sealed) return "is already set up and encrypted";
  if (fills_empty && state == State::sealed) return "the target store already has memories in it";
  return "";
}

class SetUpCutShort : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets_.env.set("ORVEL_STORAGE_PASSWORD", kCutPassphrase);
    const fs::path origin = dir_.path() / "origin.db";
    backup::testing::chain_store(origin, 3, kWord);
    ASSERT_EQ(run_cli({"export", "--db", origin.string(), "--out", exported_.string()}, handlers(), settings()).code,
              0);
    ASSERT_EQ(run_cli({"backup", "--db", origin.string(), "--out", backed_up_.string()}, handlers(), settings()).code,
              0);
    switch_file_ = dir_.write("supermemory.jsonl",
                              std::string("{\"id\": \"a\", \"memory\": \"Walks the ") + kWord + " daily\"}\n");
  }

  // The program's own settings (this machine's fingerprint, the real key
  // cost), as the daemon and the direct writer have them.
  static CliSettings settings() {
    CliSettings s;
    s.service.store_open.key_display_ready = [] { return true; };
    s.service.store_open.prompt = [](bool) { return std::optional<security::crypto::SecureBuffer>(); };
    return s;
  }
  // The commands as the program wires them, the direct writer's engine on the mock provider.
  static CommandHandlers handlers() {
    CommandHandlers h;
    BackupSettings backup_settings;
    backup_settings.write.kdf_params = backup::testing::cheap_kdf();
    add_backup_handlers(h, backup_settings);
    SwitchSettings switch_settings;
    switch_settings.open_writer = [](const Options& options, const std::shared_ptr<storage::StoreLock>& lock) {
      return _open_store_writer(options, "mock", lock);
    };
    add_switch_handlers(h, switch_settings);
    return h;
  }

  fs::path shown() const { return dir_.path() / "shown.txt"; }
  // The store opening of a first start or a host, its new keys noted as shown.
  server::StoreOpenOptions showing() const {
    server::StoreOpenOptions options;
    options.key_display_ready = [] { return true; };
    const fs::path file = shown();
    options.show_recovery_key = [file](const std::string& key, bool) {
      note_shown(file, key);
    };
    return options;
  }
  void open_and_close(const fs::path& db, const server::StoreOpenOptions& options) const {
    server::StorageBoot boot = server::open_server_storage(db.string(), options);
    boot.backend->close();
    if (boot.encryption_manager) boot.encryption_manager->lock();
  }

  // The set-up of `cut` at `db`, run to its end or, with a point, killed
  // there in a child.
  void make(const Cut& cut, const fs::path& db) {
    fs::create_directories(db.parent_path());
    if (cut.set_up == SetUp::rebind) {
      // An encrypted store with a memory, then the re-binding of its key.
      server::StorageBoot boot = server::open_server_storage(db.string(), showing());
      ASSERT_TRUE(boot.backend->save_node(std::make_shared<core::MemoryNode>(std::string(kWord) + " rebound")));
      boot.backend->close();
      boot.encryption_manager->lock();
    }
    if (cut.set_up == SetUp::by_hand || cut.set_up == SetUp::hot_journal) {
      storage::sqlite::Connection con(db.string());
      for (const auto& sql : cut.statements) con.exec(sql.c_str());
      if (cut.statements.empty()) {
        // The envelope a first start of an earlier version stored before its
        // schema, and before it showed the key.
        storage::StorageEncryptionManager manager;
        const auto salt = manager.generate_salt();
        const auto result = manager.first_boot_setup(storage::Password(kCutPassphrase), salt,
                                                     security::crypto::collect_and_hash("an instance"));
        con.exec(std::string(storage::CREATE_METADATA_SQL).c_str());
        for (const auto& [key, value] : result.metadata_entries())
          con.execute("INSERT INTO metadata VALUES (?, ?)", {key, value});
        con.execute("INSERT INTO metadata VALUES ('encryption_salt', ?), ('instance_uuid', 'an instance')",
                    {base::hex_encode(salt.data(), salt.size())});
      }
      con.close();
      if (cut.set_up == SetUp::hot_journal)
        orvel::testing::leave_hot_journal(db, "INSERT INTO metadata VALUES ('instance_uuid', 'an instance')");
      if (cut.point.empty()) return;
    }
    const auto run = [&] {
      switch (cut.set_up) {
        case SetUp::encrypted_start:
        case SetUp::complete_start:
        case SetUp::by_hand:
        case SetUp::hot_journal:
          open_and_close(db, showing());
          return;
        case SetUp::plaintext_start: {
          orvel::testing::EnvScope in_clear{{"ORVEL_ALLOW_PLAINTEXT", "1"}};
          in_clear.unset("ORVEL_STORAGE_PASSWORD");
          open_and_close(db, showing());
          return;
        }
        case SetUp::import: {
          transfer::ImportOptions options;
          const fs::path file = shown();
          options.show_recovery_key = [file](const std::string& key) { note_shown(file, key); };
          transfer::import_store(db, exported_, options);
          return;
        }
        case SetUp::rebind: {
          const auto keys = keys_in(platform::read_file(shown()));
          orvel::testing::EnvScope recovering{{"ORVEL_RECOVERY_KEY", keys.back()}};
          open_and_close(db, showing());
          return;
        }
      }
    };
    if (cut.point.empty()) {
      run();
      return;
    }
    const std::string point = cut.point;
    const int status = orvel::testing::status_of_child([&] {
      storage::set_setup_step_hook([point](std::string_view at) {
        if (at == point) ::raise(SIGKILL);
      });
      try {
        run();
      } catch (const std::exception& exc) {
        std::fprintf(stderr, "the set-up failed before its kill: %s\n", exc.what());
      }
      return 0;
    });
    ASSERT_EQ(status, -SIGKILL) << cut.point << " was not reached";
  }

  // `follower` on the data directory `data`: its exit status and what it said.
  Captured follow(Follower follower, const fs::path& data) const {
    const std::string data_dir = data.string();
    switch (follower) {
      case Follower::import:
        return run_cli({"import", "--data-dir", data_dir, "--in", exported_.string()}, handlers(), settings());
      case Follower::restore:
        return run_cli({"restore", "--data-dir", data_dir, "--in", backed_up_.string()}, handlers(), settings());
      case Follower::direct_switch:
        return run_cli({"switch", "--from", "supermemory", "--path", switch_file_.string(), "--data-dir", data_dir},
                       handlers(), settings());
      case Follower::host:
        return capture([&] {
          const fs::path db = cli::resolve_paths(data_dir).db_path;
          server::StoreOpenOptions options;
          options.key_display_ready = [] { return true; };
          try {
            server::StorageBoot boot = server::open_server_storage(db.string(), options);
            // A host that passes no display shows the boot's key itself.
            if (boot.recovery_key_display) std::printf("    %s\n", boot.recovery_key_display->c_str());
            server::OrvelEngine engine(db.string(), "mock", std::move(boot));
            engine.initialize();
            engine.close();
          } catch (const std::exception& exc) {
            std::fprintf(stderr, "%s\n", exc.what());
            return 1;
          }
          return 0;
        });
      case Follower::daemon: {
#ifdef ORVEL_SERVER_PROGRAM
        CliSettings s = settings();
        s.service.server_program = std::vector<std::string>{ORVEL_SERVER_PROGRAM, "--embedding-provider", "mock"};
        s.service.poll_s = 0.05;
        Captured started = run_cli({"start", "--data-dir", data_dir}, {}, s);
        const Captured stopped = run_cli({"stop", "--data-dir", data_dir}, {}, s);
        if (started.code == 0 && stopped.code != 0) started.code = stopped.code;
        started.err += stopped.err;
        return started;
#else
        return Captured{1, "", "no daemon program"};
#endif
      }
    }
    return {};
  }

  // Each cut of `cuts` made once, then each of `followers` on a copy of it.
  void cut_and_follow(bool quick_only, const std::vector<Follower>& followers) {
    int n = 0;
    for (const Cut& cut : cuts()) {
      if (quick_only && !cut.quick) continue;
      SCOPED_TRACE(cut.name);
      const fs::path made = dir_.path() / ("cut" + std::to_string(n++));
      const fs::path db = cli::resolve_paths(made.string()).db_path;
      std::error_code ec;
      fs::remove(shown(), ec);
      make(cut, db);
      if (HasFatalFailure()) return;
      if (cut.hot_journal) {
        ASSERT_GT(fs::file_size(db.string() + "-journal"), 0u);
        storage::sqlite::OpenOptions read_only;
        read_only.read_only = true;
        storage::sqlite::Connection reader(db.string(), read_only);
        ASSERT_THROW(reader.query_one("SELECT 1 FROM sqlite_master"), storage::sqlite::SqliteError) << "not hot";
      }
      const std::string shown_before = platform::read_file_if_exists(shown()).value_or("");
      // What the cut left, read on a copy of its own (a read rolls a hot
      // journal back).
      const fs::path probe = dir_.path() / ("probe" + std::to_string(n++));
      fs::copy(made, probe, fs::copy_options::recursive);
      const fs::path probed = cli::resolve_paths(probe.string()).db_path;
      const storage::StoreKind kind_before = storage::store_kind(probed);
      const std::string envelope_before = meta_value(probed, "wrapped_dek_recovery");
      for (const Follower follower : followers) {
        SCOPED_TRACE(name_of(follower));
        const fs::path data = dir_.path() / ("follow" + std::to_string(n++));
        fs::copy(made, data, fs::copy_options::recursive);
        const fs::path store = cli::resolve_paths(data.string()).db_path;
        const Captured r = follow(follower, data);
        const std::string refusal = refusal_of(cut.state, follower);
        if (!refusal.empty()) {
          EXPECT_NE(r.code, 0) << r.out << r.err;
          EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
          EXPECT_TRUE(keys_in(r.out).empty()) << r.out;
          // What it is, and its envelope, are as they were.
          EXPECT_EQ(storage::store_kind(store).is, kind_before.is) << "a refused store was changed";
          EXPECT_EQ(meta_value(store, "wrapped_dek_recovery"), envelope_before) << "a refused store was changed";
          continue;
        }
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(storage::store_kind(store).is, storage::StoreKind::Is::store);
        const auto follower_keys = keys_in(r.out);
        EXPECT_LE(follower_keys.size(), 1u) << r.out;
        auto keys = keys_in(shown_before);
        keys.insert(keys.end(), follower_keys.begin(), follower_keys.end());
        EXPECT_EQ(keys_that_open(store, keys), 1) << "shown: " << shown_before << r.out;
        if (cut.state == State::empty_sealed || cut.state == State::sealed) {
          EXPECT_TRUE(follower_keys.empty()) << r.out;
          EXPECT_EQ(meta_value(store, "wrapped_dek_recovery"), envelope_before) << "the envelope was replaced";
        }
        EXPECT_FALSE(any_file_holds(data, kWord)) << "a memory's text in clear under " << data;
      }
    }
  }

  orvel::testing::TempDir dir_;
  SecretFreeEnv secrets_;
  ProcessEnvScope offline_{{"HF_HUB_OFFLINE", "1"},
                           {"ORVEL_BACKUP_DISABLED", "1"},
                           {"ORVEL_RERANK", "off"},
                           {"HUGGINGFACE_HUB_CACHE", (dir_.path() / "hub").string()}};
  fs::path exported_ = dir_.path() / "memories.jsonl.gz";
  fs::path backed_up_ = dir_.path() / "memories.orvelbak";
  fs::path switch_file_;
};

// A cut of each kind, followed by each command that writes a store and a
// host's start.
TEST_F(SetUpCutShort, EachKindOfCutIsFinishedOrRefusedWhole) {
  cut_and_follow(true, {Follower::import, Follower::restore, Follower::direct_switch, Follower::host});
}

// Every point of every set-up, followed by each command, a host's start and
// `orvel start` with its daemon.
TEST_F(SetUpCutShort, SlowEveryCutIsFinishedOrRefusedWhole) {
  std::vector<Follower> followers = {Follower::import, Follower::restore, Follower::direct_switch, Follower::host};
#ifdef ORVEL_SERVER_PROGRAM
  followers.push_back(Follower::daemon);
#endif
  cut_and_follow(false, followers);
}

// A new recovery key is shown before the transaction that stores its
// envelope commits: while it is shown, the store does not hold the envelope
// yet; a host that passes a display gets no key in its boot. A commit that
// fails after it says that the key shown opens nothing: a first boot stores
// nothing, a re-binding keeps the old key working, an import or a restore is
// taken away again.
TEST_F(SetUpCutShort, ANewKeyIsShownBeforeItsEnvelopeIsStored) {
  const fs::path db = dir_.path() / "store" / "db" / "orvel_memory.db";
  std::vector<std::string> envelopes_while_shown;
  server::StoreOpenOptions options;
  options.key_display_ready = [] { return true; };
  options.show_recovery_key = [&](const std::string& key, bool) {
    envelopes_while_shown.push_back(meta_value(db, "wrapped_dek_recovery"));
    note_shown(shown(), key);
  };
  // The commit that follows the key fails, as on a failing disk.
  const auto failing_commit = [](std::string_view at) {
    if (at == "envelope: before commit" || at == "seal: before commit")
      throw storage::sqlite::SqliteError(SQLITE_IOERR, SQLITE_IOERR, "disk I/O error");
  };

  // The opening with that commit failing: what its refusal says.
  const auto refusal_of_failed_commit = [&]() -> std::string {
    storage::set_setup_step_hook(failing_commit);
    std::string said;
    try {
      (void)server::open_server_storage(db.string(), options);
      ADD_FAILURE() << "the opening went through";
    } catch (const server::RecoveryKeyNotStored& exc) {
      said = exc.what();
    }
    storage::set_setup_step_hook({});
    return said;
  };
  EXPECT_NE(refusal_of_failed_commit().find(
                "the recovery key shown above was never stored and opens nothing; the store was not set up"),
            std::string::npos);
  EXPECT_EQ(meta_value(db, "wrapped_dek"), "");

  server::StorageBoot boot = server::open_server_storage(db.string(), options);
  EXPECT_FALSE(boot.recovery_key_display) << "a key shown through the display came back in the boot";
  boot.backend->close();
  boot.encryption_manager->lock();
  boot.store_lock.reset();
  const std::string first_key = keys_in(platform::read_file(shown())).back();
  EXPECT_EQ(keys_that_open(db, {first_key}), 1);

  {
    orvel::testing::EnvScope recovering{{"ORVEL_RECOVERY_KEY", first_key}};
    EXPECT_NE(refusal_of_failed_commit().find(
                  "the recovery key shown above was never stored and opens nothing: keep your old one"),
              std::string::npos);
  }
  EXPECT_EQ(keys_that_open(db, keys_in(platform::read_file(shown()))), 1) << "the old key stopped working";
  EXPECT_EQ(keys_that_open(db, {first_key}), 1);
  ASSERT_EQ(envelopes_while_shown.size(), 3u);
  EXPECT_EQ(envelopes_while_shown[0], "");
  EXPECT_EQ(envelopes_while_shown[1], "");
  EXPECT_EQ(envelopes_while_shown[2], meta_value(db, "wrapped_dek_recovery"));

  // An import and a restore whose sealing fails to commit after its key.
  for (const std::string command : {"import", "restore"}) {
    SCOPED_TRACE(command);
    const fs::path data = dir_.path() / command;
    storage::set_setup_step_hook(failing_commit);
    const Captured r = run_cli({command, "--data-dir", data.string(), "--in",
                                (command == "import" ? exported_ : backed_up_).string()},
                               handlers(), settings());
    storage::set_setup_step_hook({});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(keys_in(r.out).size(), 1u) << r.out;
    EXPECT_NE(r.err.find("the unencrypted copy was taken away again. The recovery key shown above was never stored "
                         "and opens nothing."),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(cli::resolve_paths(data.string()).db_path));
    EXPECT_FALSE(any_file_holds(data, kWord));
  }
}

// Another program's database, with tables of its own or with an empty
// `nodes` and `edges` of its own beside a `metadata` table, is refused by
// every command that fills a store, by a host's engine and store opening,
// and by `orvel start`, before anything is written to it.
TEST(NotAStore, AnotherProgramsDatabaseIsRefusedEverywhere) {
  orvel::testing::TempDir dir;
  SecretFreeEnv secrets;
  secrets.env.set("ORVEL_ALLOW_PLAINTEXT", "1");
  const fs::path export_file = dir.path() / "memories.jsonl.gz";
  {
    const fs::path origin = dir.path() / "origin.db";
    backup::testing::chain_store(origin, 2);
    ASSERT_EQ(run_cli({"export", "--db", origin.string(), "--out", export_file.string()}).code, 0);
  }
  const auto switch_file = dir.write("supermemory.jsonl", "{\"id\": \"a\", \"memory\": \"Reads before sleeping\"}\n");
  struct Case {
    std::string name;
    std::vector<std::string> statements;
    std::string held;
  };
  const std::vector<Case> cases = {
      {"bookmarks", {"CREATE TABLE bookmarks (url TEXT)", "INSERT INTO bookmarks VALUES ('https://example.org')"},
       "the table bookmarks"},
      {"empty nodes and edges of its own",
       {std::string(storage::CREATE_METADATA_SQL), "CREATE TABLE nodes (id INTEGER PRIMARY KEY, label TEXT)",
        "CREATE TABLE edges (a INTEGER, b INTEGER)"},
       "the tables edges, metadata and nodes"},
      {"a schema version that is no version",
       {"CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT)",
        "INSERT INTO metadata VALUES ('schema_version', 'banana')", "CREATE TABLE nodes (id TEXT)"},
       "the tables metadata and nodes"},
  };
  auto handlers = store_writing_handlers();
  add_maintenance_handlers(handlers);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = dir.path() / c.name;
    const fs::path db = cli::resolve_paths(data.string()).db_path;
    fs::create_directories(db.parent_path());
    {
      storage::sqlite::Connection app(db.string());
      for (const auto& sql : c.statements) app.exec(sql.c_str());
    }
    const std::string bytes = platform::read_file(db);
    const std::string text = db.string() + " is not an Orvel store (it holds " + c.held + ")";
    const auto unchanged = [&] {
      EXPECT_EQ(platform::read_file(db), bytes);
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(db.parent_path()))
        names.push_back(entry.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{"orvel_memory.db"}) << "a file was made beside it";
    };
    const std::vector<std::tuple<std::vector<std::string>, int, std::string>> commands = {
        {{"switch", "--from", "supermemory", "--path", switch_file.string()}, 2, "; nothing was written."},
        {{"import", "--in", export_file.string()}, 1, "; nothing was imported."},
        {{"start"}, 3, "; nothing was started."},
        {{"rotate-key"}, 2, "; nothing was changed."},
        {{"change-passphrase"}, 2, "; nothing was changed."},
        // The readers say so too, not which table it lacks.
        {{"export", "--out", (dir.path() / "out.jsonl.gz").string()}, 1, "; nothing was written."},
        {{"backup", "--out", (dir.path() / "out.orvelbak").string()}, 1, "; nothing was written."},
    };
    for (const auto& [args, code, nothing] : commands) {
      SCOPED_TRACE(args.front());
      auto full = args;
      full.insert(full.end(), {"--data-dir", data.string()});
      orvel::testing::EnvScope passphrase;
      if (args.front() == "backup") passphrase.set("ORVEL_STORAGE_PASSWORD", "pass phrase");
      const auto r = run_cli(full, handlers);
      EXPECT_EQ(r.code, code) << r.err;
      EXPECT_EQ(r.err, "[error] " + text + nothing + "\n");
      unchanged();
    }
    EXPECT_FALSE(fs::exists(dir.path() / "out.jsonl.gz"));
    EXPECT_FALSE(fs::exists(dir.path() / "out.orvelbak"));
    {
      SCOPED_TRACE("the store-health report");
      const auto health = capture([&] { return storage::store_health_main({db.string()}); });
      EXPECT_EQ(health.code, 3);
      EXPECT_TRUE(health.err.ends_with(": " + text + "\n")) << health.err;
      EXPECT_EQ(health.out, "");
      unchanged();
    }
    // A host: the store opening, and an engine that opens the store itself
    // (its verbs answer the refusal).
    EXPECT_THROW((void)server::open_server_storage(db.string(), test_settings().service.store_open),
                 storage::NotAStore);
    unchanged();
    server::OrvelEngine engine(db.string(), "mock");
    try {
      engine.initialize();
      ADD_FAILURE() << "the engine started";
    } catch (const storage::NotAStore& exc) {
      EXPECT_EQ(std::string(exc.what()), text);
    }
    const base::Json answer = engine.remember("Lives by the sea");
    EXPECT_EQ(answer.value("error_type", ""), "refused") << answer.dump();
    engine.close();
    unchanged();
#ifdef ORVEL_SERVER_PROGRAM
    // The daemon: after its lock, before anything of its start is written.
    platform::SpawnOptions options;
    options.program = ORVEL_SERVER_PROGRAM;
    options.args = {"--data-dir", data.string(), "--embedding-provider", "mock", "--allow-plaintext"};
    options.env = platform::current_environment();
    options.input = platform::ChildInput::null_device;
    options.capture_stderr = true;
    auto daemon = platform::ChildProcess::spawn(options);
    const auto out = daemon.communicate(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    EXPECT_EQ(out.exit_code, 3) << out.err;
    EXPECT_TRUE(out.err.ends_with("[orvel.server] REFUSING TO START: " + text + ".\n")) << out.err;
    EXPECT_EQ(platform::read_file(db), bytes);
#endif
  }
}

// A data directory whose store was never made (an empty file, a database
// without tables, a set-up cut short, with or without a rollback journal
// beside it) is told as such by the readers, not by the table it lacks, and
// they write nothing there.
TEST(NotAStore, ReadersTellAStoreNotMadeYet) {
  orvel::testing::TempDir dir;
  SecretFreeEnv secrets;
  struct Case {
    std::string name;
    std::vector<std::string> statements;  // none: an empty file
    storage::StoreKind::Is is;
    bool journal;  // an empty rollback journal beside it, as a cut open leaves one
  };
  const std::vector<Case> cases = {
      {"an empty file", {}, storage::StoreKind::Is::nothing, false},
      {"a database without tables", {"PRAGMA user_version = 7"}, storage::StoreKind::Is::no_tables, true},
      {"a set-up cut short", {std::string(storage::CREATE_METADATA_SQL)}, storage::StoreKind::Is::cut_set_up, false},
  };
  const CommandHandlers handlers = store_writing_handlers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = dir.path() / c.name;
    const fs::path db = cli::resolve_paths(data.string()).db_path;
    fs::create_directories(db.parent_path());
    platform::write_file_atomic(db, "");
    if (!c.statements.empty()) {
      storage::sqlite::Connection app(db.string());
      for (const auto& sql : c.statements) app.exec(sql.c_str());
    }
    if (c.journal) platform::write_file_atomic(db.string() + "-journal", "");
    ASSERT_EQ(storage::store_kind(db).is, c.is);
    const auto files = [&] {
      std::map<std::string, std::string> held;
      for (const auto& entry : fs::directory_iterator(db.parent_path()))
        held[entry.path().filename().string()] = platform::read_file(entry.path());
      return held;
    };
    const auto before = files();
    const std::string text = db.string() +
                             " holds no Orvel store yet: its set-up was cut short before it made one; 'orvel start', "
                             "an import or a restore there makes it";
    for (const std::string command : {"export", "backup"}) {
      SCOPED_TRACE(command);
      orvel::testing::EnvScope passphrase;
      passphrase.set("ORVEL_STORAGE_PASSWORD", "pass phrase");
      const fs::path out = dir.path() / ("out-" + command);
      const auto r = run_cli({command, "--data-dir", data.string(), "--out", out.string()}, handlers);
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_EQ(r.err, "[error] " + text + "; nothing was written.\n");
      EXPECT_FALSE(fs::exists(out));
      EXPECT_EQ(files(), before);
    }
    const auto health = capture([&] { return storage::store_health_main({db.string()}); });
    EXPECT_EQ(health.code, 3);
    EXPECT_TRUE(health.err.ends_with(": " + text + "\n")) << health.err;
    EXPECT_EQ(files(), before);
  }
}

}  // namespace
}  // namespace orvel::cli::testing
