// What an import, a restore or a switch leaves when a kill cuts it at a
// commit of its own, and every command that meets it next: a writer with a
// key source finishes the store encrypted, keeping every memory; one without
// refuses it, writing nothing; the same import or restore again takes back
// only what the cut run wrote, in its own transaction, and only while the
// store holds just that. Every key shown along the way that the store keeps
// opens it, and no file holds a memory's text in clear once a keyed command
// has run.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/backup_fixture.hpp"
#include "cli/cli_fixture.hpp"
#include "cli/program_run.hpp"
#include "cli/recovery_keys.hpp"
#include "orvel/cli/cli_backup.hpp"
#include "orvel/cli/cli_switch.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/maintenance/maintenance_hooks.hpp"
#include "orvel/maintenance/passphrase.hpp"
#include "orvel/maintenance/rotate_key.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/setup.hpp"
#include "orvel/storage/encryption.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_health.hpp"
#include "orvel/storage/store_kind.hpp"
#include "orvel/storage/store_setup.hpp"
#include "orvel/transfer/gzip_stream.hpp"
#include "orvel/platform/process.hpp"
#include "support/in_child.hpp"

namespace orvel::cli::testing::seal_owed {
namespace {

constexpr const char* kPassphrase = "correct horse battery";
constexpr const char* kWord = "zebracrossing";
constexpr const char* kOwedText = "holds the memories of an import or a restore that ended before they were encrypted";
// The same for a store an import or a restore with a key source set up and
// then left before its records went in.
constexpr const char* kOwedEmptyText =
    "holds no memories yet: an import or a restore with a key source set it up and ended before it was encrypted";

std::map<std::string, std::string> meta_of(const fs::path& db) { return server::_read_meta(db.string()); }

// The rows of `table`; 0 where there is no such table yet.
std::int64_t rows_of(const fs::path& db, const char* table) {
  storage::sqlite::OpenOptions read_only;
  read_only.read_only = true;
  storage::sqlite::Connection conn(db.string(), read_only);
  if (!conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {std::string(table)}))
    return 0;
  const auto row = conn.query_one(std::string("SELECT count(*) FROM ") + table);
  return std::get<std::int64_t>((*row)[0]);
}

// The node and edge rows whose records are in clear, as an encrypted
// opening's heal finds them.
std::int64_t rows_in_clear(const fs::path& db) {
  std::int64_t rows = 0;
  storage::sqlite::OpenOptions read_only;
  read_only.read_only = true;
  storage::sqlite::Connection conn(db.string(), read_only);
  for (const char* table : {"nodes", "edges"})
    rows += std::get<std::int64_t>((*conn.query_one(std::string("SELECT count(*) FROM ") + table +
                                                     " WHERE data LIKE '{%'"))[0]);
  return rows;
}

// What every file of the store holds (the digest of its bytes): its
// shared-memory index, its lock and an empty log hold nothing of it.
std::map<std::string, std::string> files_of(const fs::path& db) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(db.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.ends_with(".lock") || name.ends_with("-shm")) continue;
    const std::string bytes = platform::read_file(entry.path());
    if (bytes.empty() && name.ends_with("-wal")) continue;
    files[name] = base::sha256_hex(bytes);
  }
  return files;
}

// How a run is cut.
enum class CutRun { import_new, restore_new, import_into_empty, import_onto_envelope, keyless_import, keyed_switch };

struct Cut {
  std::string name;
  CutRun run;
  std::string point;
  bool quick = false;
};

// What the cut leaves, as the next command sees it.
enum class Left { nothing, envelope_only, owed, owed_empty, stamps_only, sealed };

Left left_by(const fs::path& db) {
  std::error_code ec;
  if (!fs::exists(db, ec)) return Left::nothing;
  const auto kind = storage::store_kind(db);
  if (kind.not_made()) return Left::nothing;
  if (kind.envelope_without_schema()) return Left::envelope_only;
  if (kind.owes_seal()) return rows_of(db, "nodes") == 0 ? Left::owed_empty : Left::owed;
  if (kind.is == storage::StoreKind::Is::store && kind.only_stamps) return Left::stamps_only;
  if (kind.is == storage::StoreKind::Is::store && kind.envelope) return Left::sealed;
  ADD_FAILURE() << "a cut left a store of another kind";
  return Left::nothing;
}

enum class Next {
  daemon_in_clear,
  daemon_keyed,
  host_keyless,
  host_keyed,
  import_again,
  import_keyless,
  import_not_an_export,
  restore_again,
  restore_keyless,
  switch_keyed,
  switch_keyless,
  export_file,
  backup,
  health,
};

std::string name_of(Next n) {
  switch (n) {
    case Next::daemon_in_clear: return "daemon in clear";
    case Next::daemon_keyed: return "daemon with a key";
    case Next::host_keyless: return "host engine without a key";
    case Next::host_keyed: return "host with a key";
    case Next::import_again: return "import again";
    case Next::import_keyless: return "import without a key";
    case Next::import_not_an_export: return "import of a file that is no export";
    case Next::restore_again: return "restore again";
    case Next::restore_keyless: return "restore without a key";
    case Next::switch_keyed: return "switch with a key";
    case Next::switch_keyless: return "switch without a key";
    case Next::export_file: return "export";
    case Next::backup: return "backup";
    case Next::health: return "health";
  }
  return "";
}

bool keyed(Next n) {
  return n == Next::daemon_keyed || n == Next::host_keyed || n == Next::import_again ||
         n == Next::import_not_an_export || n == Next::restore_again || n == Next::switch_keyed ||
         n == Next::backup;
}
bool writes_without_key(Next n) {
  return n == Next::daemon_in_clear || n == Next::host_keyless || n == Next::import_keyless ||
         n == Next::restore_keyless || n == Next::switch_keyless;
}

class SealOwed : public ::testing::Test {
 public:
  static constexpr int kRecords = 3;

  void SetUp() override {
    secrets_.env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
    exported_ = export_of(kRecords, kWord, "memories.jsonl.gz");
    const fs::path origin = dir_.path() / "origin.db";
    backup::testing::chain_store(origin, kRecords, kWord);
    ASSERT_EQ(run_cli({"backup", "--db", origin.string(), "--out", backed_up_.string()}, handlers()).code, 0);
    switch_file_ = dir_.write("supermemory.jsonl",
                              std::string("{\"id\": \"a\", \"memory\": \"Walks the ") + kWord + " daily\"}\n");
    not_an_export_ = dir_.write("notes.txt", "these are my notes\nnot an export\n");
  }

  // An export of a store of `n` chained memories.
  fs::path export_of(int n, const std::string& text, const std::string& name) {
    const fs::path origin = dir_.path() / (name + ".db");
    backup::testing::chain_store(origin, n, text);
    const fs::path out = dir_.path() / name;
    EXPECT_EQ(run_cli({"export", "--db", origin.string(), "--out", out.string()}, handlers()).code, 0);
    return out;
  }

  // `held_bytes`: what an import holds before it writes (small: its records
  // go into the target as they come).
  static CommandHandlers handlers(std::uint64_t held_bytes = transfer::IMPORT_HELD_BYTES) {
    CommandHandlers h;
    cli::BackupSettings backup_settings = backup::testing::cheap_settings();
    backup_settings.import_options.limits.max_held_bytes = held_bytes;
    add_backup_handlers(h, backup_settings);
    SwitchSettings switch_settings;
    switch_settings.open_writer = [](const Options& options, const std::shared_ptr<storage::StoreLock>& lock) {
      return _open_store_writer(options, "mock", lock);
    };
    add_switch_handlers(h, switch_settings);
    return h;
  }

  fs::path shown() const { return dir_.path() / "shown.txt"; }
  void note_shown(const std::string& key) const {
    std::ofstream out(shown(), std::ios::app);
    out << key << "\n";
  }
  server::StoreOpenOptions opening() const {
    server::StoreOpenOptions options = test_settings().service.store_open;
    options.prompt = nullptr;
    return options;
  }

  // `run` at `data`, killed at `point` in a child (to its end when empty).
  void make(CutRun run, const std::string& point, const fs::path& data) {
    const fs::path db = cli::resolve_paths(data.string()).db_path;
    fs::create_directories(db.parent_path());
    if (run == CutRun::import_onto_envelope) {
      // A set-up cut short once its envelope is stored, its key never shown.
      make(CutRun::keyed_switch, "envelope: committed", data);
      std::error_code ec;
      fs::remove(shown(), ec);
      if (::testing::Test::HasFatalFailure()) return;
    }
    if (run == CutRun::import_into_empty) {
      // A plaintext first start's empty store.
      orvel::testing::EnvScope in_clear{{"ORVEL_ALLOW_PLAINTEXT", "1"}};
      in_clear.unset("ORVEL_STORAGE_PASSWORD");
      server::StorageBoot boot = server::open_server_storage(db.string(), opening());
      boot.backend->close();
    }
    const auto body = [&] {
      switch (run) {
        case CutRun::import_new:
        case CutRun::import_into_empty:
        case CutRun::import_onto_envelope:
        case CutRun::keyless_import: {
          orvel::testing::EnvScope scope{};
          if (run == CutRun::keyless_import) scope.unset("ORVEL_STORAGE_PASSWORD");
          transfer::ImportOptions options;
          options.unlock = test_unlock();
          options.show_recovery_key = [this](const std::string& key) { note_shown(key); };
          transfer::import_store(db, exported_, options);
          return;
        }
        case CutRun::restore_new: {
          transfer::ImportOptions options;
          options.unlock = test_unlock();
          options.show_recovery_key = [this](const std::string& key) { note_shown(key); };
          backup::restore_backup(backed_up_, db, kPassphrase, "", options);
          return;
        }
        case CutRun::keyed_switch: {
          const Captured r = run_cli({"switch", "--from", "supermemory", "--path", switch_file_.string(), "--db",
                                      db.string()},
                                     handlers());
          for (const auto& key : keys_in(r.out)) note_shown(key);
          return;
        }
      }
    };
    if (point.empty()) {
      body();
      return;
    }
    const int status = orvel::testing::status_of_child([&] {
      storage::set_setup_step_hook([point](std::string_view at) {
        if (at == point) ::raise(SIGKILL);
      });
      try {
        body();
      } catch (const std::exception& exc) {
        std::fprintf(stderr, "the run failed before its kill: %s\n", exc.what());
      }
      return 0;
    });
    ASSERT_EQ(status, -SIGKILL) << point << " was not reached";
  }

  Captured follow(Next next, const fs::path& data) const {
    const std::string data_dir = data.string();
    const fs::path db = cli::resolve_paths(data_dir).db_path;
    orvel::testing::EnvScope scope{};
    if (!keyed(next)) scope.unset("ORVEL_STORAGE_PASSWORD");
    if (next == Next::daemon_in_clear) scope.set("ORVEL_ALLOW_PLAINTEXT", "1");
    switch (next) {
      case Next::daemon_in_clear:
      case Next::daemon_keyed:
      case Next::host_keyed:
        return capture([&] {
          try {
            server::StoreOpenOptions options = opening();
            options.show_recovery_key = [](const std::string& key, bool) { std::printf("    %s\n", key.c_str()); };
            server::StorageBoot boot = server::open_server_storage(db.string(), options);
            server::OrvelEngine engine(db.string(), "mock", std::move(boot));
            engine.initialize();
            engine.close();
          } catch (const std::exception& exc) {
            std::fprintf(stderr, "%s\n", exc.what());
            return 1;
          }
          return 0;
        });
      case Next::host_keyless:
        return capture([&] {
          server::OrvelEngine engine(db.string(), "mock");
          const base::Json answer = engine.remember(std::string("a host's memory of the ") + kWord);
          engine.close();
          if (answer.contains("error")) {
            std::fprintf(stderr, "%s %s\n", answer.value("error_type", "").c_str(),
                         answer.value("error", "").c_str());
            return 1;
          }
          return 0;
        });
      case Next::import_again:
      case Next::import_keyless:
        return run_cli({"import", "--data-dir", data_dir, "--in", exported_.string()}, handlers());
      case Next::import_not_an_export:
        return run_cli({"import", "--data-dir", data_dir, "--in", not_an_export_.string()}, handlers());
      case Next::restore_again:
      case Next::restore_keyless: {
        // Without a passphrase, a recovery key alone opens nothing here: the
        // backup's passphrase door is the one a restore in clear would use.
        if (next == Next::restore_keyless) scope.set("ORVEL_RECOVERY_KEY", "AAAAAAAA-AAAAAAAA-AAAAAAAA-AAAAAAAA");
        return run_cli({"restore", "--data-dir", data_dir, "--in", backed_up_.string()}, handlers());
      }
      case Next::switch_keyed:
      case Next::switch_keyless:
        return run_cli({"switch", "--from", "supermemory", "--path", switch_file_.string(), "--data-dir", data_dir},
                       handlers());
      case Next::export_file:
        return run_cli({"export", "--data-dir", data_dir, "--out", (data / "out.jsonl.gz").string()}, handlers());
      case Next::backup:
        return run_cli({"backup", "--data-dir", data_dir, "--out", (data / "out.orvelbak").string()}, handlers());
      case Next::health:
        return capture([&] { return storage::store_health_main(std::vector<std::string>{db.string()}); });
    }
    return {};
  }

  orvel::testing::TempDir dir_;
  SecretFreeEnv secrets_;
  orvel::testing::ProcessEnvScope offline_{{"HF_HUB_OFFLINE", "1"},
                           {"ORVEL_BACKUP_DISABLED", "1"},
                           {"ORVEL_RERANK", "off"},
                           {"HUGGINGFACE_HUB_CACHE", (dir_.path() / "hub").string()}};
  fs::path exported_;
  fs::path backed_up_ = dir_.path() / "memories.orvelbak";
  fs::path switch_file_;
  fs::path not_an_export_;
};

std::vector<Cut> cuts() {
  return {
      {"a keyed import into a new store, cut once its schema is stamped", CutRun::import_new, "schema: stamped"},
      {"a keyed import into a new store, cut before its last indexes", CutRun::import_new,
       "schema: before the last indexes", true},
      {"a keyed restore into a new store, cut before its last indexes", CutRun::restore_new,
       "schema: before the last indexes"},
      {"a keyed import into a new store, cut between its commit and its seal", CutRun::import_new, "import: committed",
       true},
      {"a keyed restore into a new store, cut between its commit and its seal", CutRun::restore_new,
       "import: committed", true},
      {"a keyed import into a plaintext start's empty store, cut before its seal", CutRun::import_into_empty,
       "import: committed", true},
      {"a keyed import onto an envelope without schema, cut before its last indexes", CutRun::import_onto_envelope,
       "schema: before the last indexes", true},
      {"a keyed import onto an envelope without schema, cut before its seal", CutRun::import_onto_envelope,
       "import: committed"},
      {"an import without a key, cut before its last indexes", CutRun::keyless_import,
       "schema: before the last indexes", true},
      {"a keyed switch into a new store, cut once its envelope is stored", CutRun::keyed_switch, "envelope: committed",
       true},
  };
}

const std::vector<Next>& every_next() {
  static const std::vector<Next> all = {
      Next::daemon_in_clear, Next::daemon_keyed,   Next::host_keyless,        Next::host_keyed,
      Next::import_again,    Next::import_keyless, Next::import_not_an_export, Next::restore_again,
      Next::restore_keyless, Next::switch_keyed,   Next::switch_keyless,      Next::export_file,
      Next::backup,          Next::health,
  };
  return all;
}

void cut_and_follow(SealOwed& t, bool quick_only) {
  int n = 0;
  for (const Cut& cut : cuts()) {
    if (quick_only && !cut.quick) continue;
    SCOPED_TRACE(cut.name);
    std::error_code ec;
    fs::remove(t.shown(), ec);
    const fs::path made = t.dir_.path() / ("cut" + std::to_string(n++));
    t.make(cut.run, cut.point, made);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path made_db = cli::resolve_paths(made.string()).db_path;
    const Left left = left_by(made_db);
    // A keyed import or restore never leaves a store in clear without its mark.
    if (cut.run == CutRun::import_new || cut.run == CutRun::restore_new || cut.run == CutRun::import_into_empty ||
        cut.run == CutRun::import_onto_envelope) {
      EXPECT_TRUE(left == Left::nothing || left == Left::owed || left == Left::owed_empty) << int(left);
    }
    if (cut.point == "schema: before the last indexes" && cut.run != CutRun::keyless_import) {
      EXPECT_EQ(left, Left::owed_empty);
    }
    if (cut.run == CutRun::keyless_import) {
      EXPECT_EQ(left, Left::stamps_only);
    }
    const std::int64_t nodes_before = left == Left::nothing ? 0 : rows_of(made_db, "nodes");
    const std::string shown_before = platform::read_file_if_exists(t.shown()).value_or("");

    for (const Next next : every_next()) {
      SCOPED_TRACE(name_of(next));
      const fs::path data = t.dir_.path() / ("follow" + std::to_string(n++));
      fs::copy(made, data, fs::copy_options::recursive);
      const fs::path db = cli::resolve_paths(data.string()).db_path;
      const auto files_before = left == Left::nothing ? std::map<std::string, std::string>() : files_of(db);
      const auto meta_before = meta_of(db);
      const Captured r = t.follow(next, data);
      const bool owed = left == Left::owed || left == Left::owed_empty;

      if (owed && writes_without_key(next)) {
        EXPECT_NE(r.code, 0) << r.out << r.err;
        if (left == Left::owed) {
          EXPECT_NE(r.err.find(std::string(kOwedText) + ", and no key source is set"), std::string::npos) << r.err;
        } else {
          // One text for every writer without a key: what the store holds, and what finishes it.
          EXPECT_NE(r.err.find(db.string() + " " + kOwedEmptyText +
                               ", and no key source is set: set ORVEL_STORAGE_PASSWORD (or a key command) and run "
                               "the same import or restore again, which brings its memories in encrypted, or start "
                               "Orvel with it ('orvel start' on a terminal asks for it), which encrypts the store "
                               "empty; to keep them unencrypted instead, run the same import or restore without a key "
                               "source into a new data directory; nothing was written"),
                    std::string::npos)
              << r.err;
          EXPECT_EQ(r.err.find(kOwedText), std::string::npos) << r.err;
        }
        EXPECT_EQ(files_of(db), files_before) << "a refused store was written";
        if (next == Next::host_keyless) {
          EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
        }
        continue;
      }
      if (left == Left::envelope_only && (next == Next::import_keyless || next == Next::restore_keyless)) {
        EXPECT_NE(r.code, 0);
        EXPECT_NE(r.err.find("is a set-up cut short: it holds a key envelope and no memories, and no key source is "
                             "set. Set ORVEL_STORAGE_PASSWORD"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(files_of(db), files_before) << "a refused store was written";
        continue;
      }
      if (next == Next::import_not_an_export) {
        EXPECT_NE(r.code, 0);
        EXPECT_NE(r.err.find("header line is not valid JSON"), std::string::npos) << r.err;
        if (left != Left::nothing) {
          EXPECT_EQ(meta_of(db), meta_before) << "a refused file changed the store";
          EXPECT_EQ(rows_of(db, "nodes"), nodes_before);
        }
        continue;
      }
      if (next == Next::export_file || next == Next::backup || next == Next::health) {
        // Readers: whatever they say, nothing of the store is lost.
        if (left != Left::nothing) {
          EXPECT_EQ(rows_of(db, "nodes"), nodes_before);
          EXPECT_EQ(left_by(db), left) << r.err;
        }
        continue;
      }
      if (!keyed(next)) continue;  // a keyless writer on a store that owes nothing: not this table's matter
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_EQ(left_by(db), Left::sealed) << r.out << r.err;
      // The switch's warning, not the heal's log lines that name the rows it seals.
      EXPECT_EQ(r.err.find("writes its memories into it in clear"), std::string::npos)
          << "a keyed writer warned it writes in clear: " << r.err;
      const auto follower_keys = keys_in(r.out);
      auto keys = keys_in(shown_before);
      keys.insert(keys.end(), follower_keys.begin(), follower_keys.end());
      EXPECT_EQ(keys_that_open(db, keys), 1) << shown_before << r.out;
      EXPECT_FALSE(any_file_holds(data, kWord)) << "a memory's text in clear under " << data;
      EXPECT_TRUE(meta_value(db, std::string(storage::SEAL_OWED_META_KEY)).empty()) << "the mark stayed";
      if (next == Next::import_again || next == Next::restore_again) {
        // The file's memories, in place of the cut run's.
        EXPECT_EQ(rows_of(db, "nodes"), SealOwed::kRecords);
      } else {
        EXPECT_GE(rows_of(db, "nodes"), nodes_before) << "a memory was lost";
      }
    }
  }
}

TEST_F(SealOwed, EachKindOfCutIsSealedByAKeyedWriterAndRefusedByOneWithout) { cut_and_follow(*this, true); }

TEST_F(SealOwed, SlowEveryCutIsSealedByAKeyedWriterAndRefusedByOneWithout) { cut_and_follow(*this, false); }

// Files the same import or restore again brings to a store owed its seal
// (one the cut run made, and an empty one it filled), refused after their
// header: the store keeps its records, its mark and its metadata. A
// different valid file then replaces the cut run's records, sealed.
TEST_F(SealOwed, ARefusedFileLeavesTheOwedStoreAsItWas) {
  constexpr int kMany = 2000;
  exported_ = export_of(kMany, kWord, "many.jsonl.gz");
  const std::string text = transfer::gunzip_all(platform::read_file(exported_), 1u << 30);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  const auto joined = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += p + "\n";
    return out;
  };
  std::vector<std::string> truncated(lines.begin(), lines.begin() + static_cast<long>(lines.size() / 2));
  std::vector<std::string> wrong_digest = lines;
  {
    base::Json footer = base::loads(wrong_digest.back());
    footer["sha256"] = std::string(64, '0');
    wrong_digest.back() = footer.dump();
  }
  // An edge to a memory the file does not hold (the digest made anew).
  std::vector<std::string> dangling = lines;
  {
    const auto edge = std::find_if(dangling.begin(), dangling.end(),
                                   [](const std::string& l) { return l.find("\"record\":\"edge\"") != std::string::npos ||
                                                                     l.find("\"record\": \"edge\"") != std::string::npos; });
    ASSERT_NE(edge, dangling.end());
    base::Json record = base::loads(*edge);
    record["target_node"] = "a memory nobody wrote";
    *edge = transfer::_dumps(record);
    base::Sha256Stream digest;
    base::Json header = base::loads(dangling.front());
    header["exported_at"] = "";
    digest.update(transfer::_dumps(header) + "\n");
    for (std::size_t i = 1; i + 1 < dangling.size(); ++i) digest.update(dangling[i] + "\n");
    base::Json footer = base::loads(dangling.back());
    footer["sha256"] = digest.hex_digest();
    dangling.back() = transfer::_dumps(footer);
  }
  const fs::path truncated_file = dir_.write("truncated.jsonl", joined(truncated));
  const fs::path digest_file = dir_.write("digest.jsonl", joined(wrong_digest));
  const fs::path dangling_file = dir_.write("dangling.jsonl", joined(dangling));
  // A backup whose payload is damaged near its end: its first pieces reach
  // the import before the damage is found.
  const fs::path origin = dir_.path() / "many-origin.db";
  backup::testing::chain_store(origin, kMany, kWord);
  const fs::path damaged_backup = dir_.path() / "damaged.orvelbak";
  ASSERT_EQ(run_cli({"backup", "--db", origin.string(), "--out", damaged_backup.string()}, handlers()).code, 0);
  {
    std::string bytes = platform::read_file(damaged_backup);
    bytes[bytes.size() - 40] = static_cast<char>(bytes[bytes.size() - 40] ^ 0x5a);
    std::ofstream(damaged_backup, std::ios::binary | std::ios::trunc) << bytes;
  }
  const fs::path other = export_of(7, "otherword", "other.jsonl.gz");

  for (const CutRun run : {CutRun::import_new, CutRun::import_into_empty}) {
    SCOPED_TRACE(run == CutRun::import_new ? "a store the cut run made" : "an empty store the cut run filled");
    const fs::path made = dir_.path() / (run == CutRun::import_new ? "made" : "filled");
    make(run, "import: committed", made);
    if (HasFatalFailure()) return;
    const fs::path db = cli::resolve_paths(made.string()).db_path;
    ASSERT_EQ(left_by(db), Left::owed);
    const auto meta_before = meta_of(db);
    // The mark records who made the store and what it held at the commit.
    const base::Json mark = base::loads(meta_before.at(std::string(storage::SEAL_OWED_META_KEY)));
    EXPECT_EQ(mark.value("made_here", false), run == CutRun::import_new) << mark.dump();
    EXPECT_EQ(mark.value("nodes", -1), kMany) << mark.dump();
    EXPECT_EQ(mark.value("edges", -1), kMany - 1) << mark.dump();
    for (const auto& [args, said] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"import", "--in", truncated_file.string()}, "missing or invalid footer"},
             {{"import", "--in", digest_file.string()}, "content digest mismatch"},
             {{"import", "--in", dangling_file.string()}, "link(s) point at memories the file does not hold"},
             {{"restore", "--in", damaged_backup.string()}, ""}}) {
      SCOPED_TRACE(args[2]);
      auto full = args;
      full.insert(full.end(), {"--data-dir", made.string()});
      // Small holds: the file's records reach the store (the cut run's taken
      // back) before the refusal comes.
      CliSettings small_holds = test_settings();
      small_holds.import_options.limits.max_held_bytes = 64 * 1024;
      const Captured r = run_cli(full, handlers(64 * 1024), small_holds);
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
      EXPECT_EQ(rows_of(db, "nodes"), kMany);
      EXPECT_EQ(meta_of(db), meta_before);
      EXPECT_TRUE(keys_in(r.out).empty()) << r.out;
    }
    const Captured r = run_cli({"import", "--in", other.string(), "--data-dir", made.string()}, handlers());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(left_by(db), Left::sealed);
    EXPECT_EQ(rows_of(db, "nodes"), 7);
    EXPECT_EQ(keys_that_open(db, keys_in(r.out)), 1) << r.out;
    EXPECT_FALSE(any_file_holds(made, kWord));
    EXPECT_FALSE(any_file_holds(made, "otherword"));
    if (run == CutRun::import_into_empty) {
      EXPECT_EQ(meta_value(db, "plaintext_acknowledged"), meta_before.at("plaintext_acknowledged"))
          << "the store's own metadata went";
    }
  }
}

// The same import again whose seal then fails takes away what the cut run's
// failing seal would have: the files of a store it made, the rows of an
// empty store it filled (that store's own metadata stays).
TEST_F(SealOwed, ARerunWhoseSealFailsTakesAwayWhatTheCutRunWouldHave) {
  for (const CutRun run : {CutRun::import_new, CutRun::import_into_empty}) {
    SCOPED_TRACE(run == CutRun::import_new ? "a store the cut run made" : "an empty store the cut run filled");
    const fs::path made = dir_.path() / (run == CutRun::import_new ? "made" : "filled");
    make(run, "import: committed", made);
    if (HasFatalFailure()) return;
    const fs::path db = cli::resolve_paths(made.string()).db_path;
    ASSERT_EQ(left_by(db), Left::owed);
    CliSettings failing = test_settings();
    failing.import_options.before_seal = [](const fs::path&) { throw base::Error("the disk went away"); };
    const Captured r = run_cli({"import", "--in", exported_.string(), "--data-dir", made.string()}, handlers(), failing);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_FALSE(any_file_holds(made, kWord)) << r.err;
    if (run == CutRun::import_new) {
      EXPECT_FALSE(fs::exists(db)) << r.err;
    } else {
      ASSERT_TRUE(fs::exists(db)) << r.err;
      EXPECT_EQ(rows_of(db, "nodes"), 0);
      EXPECT_EQ(meta_value(db, "plaintext_acknowledged"), "1");
    }
  }
}

// A writer that fails as it closes, once everything it was given is written.
class FailingAtClose : public interchange::MemoryWriter {
 public:
  explicit FailingAtClose(std::unique_ptr<interchange::MemoryWriter> inner) : inner_(std::move(inner)) {}
  interchange::Landing remember(const std::string& content, const std::string& context) override {
    return inner_->remember(content, context);
  }
  bool supersede(const std::string& a, const std::string& b) override { return inner_->supersede(a, b); }
  bool retract(const std::string& n, const std::string& r) override { return inner_->retract(n, r); }
  void close() override {
    inner_->close();
    throw base::Error("the disk went away");
  }

 private:
  std::unique_ptr<interchange::MemoryWriter> inner_;
};

// A keyed switch seals a store owed its seal (it did not make it): a failure
// after the seal leaves the store sealed, with every memory, and the key it
// showed opens it; nothing is taken back.
TEST_F(SealOwed, AKeyedSwitchThatFailsAfterItsSealLeavesTheStoreSealed) {
  const std::vector<Cut> cuts = {
      {"a store the cut import made", CutRun::import_new, "import: committed"},
      {"an empty store the cut import filled", CutRun::import_into_empty, "import: committed"},
      {"a store the cut import made, cut before its last indexes", CutRun::import_new,
       "schema: before the last indexes"},
  };
  int n = 0;
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    const fs::path made = dir_.path() / ("failing" + std::to_string(n++));
    make(cut.run, cut.point, made);
    if (HasFatalFailure()) return;
    const fs::path db = cli::resolve_paths(made.string()).db_path;
    ASSERT_TRUE(left_by(db) == Left::owed || left_by(db) == Left::owed_empty);
    const std::int64_t nodes = rows_of(db, "nodes");
    CommandHandlers h = handlers();
    SwitchSettings failing;
    failing.open_writer = [](const Options& options, const std::shared_ptr<storage::StoreLock>& lock) {
      return std::unique_ptr<interchange::MemoryWriter>(
          std::make_unique<FailingAtClose>(_open_store_writer(options, "mock", lock)));
    };
    add_switch_handlers(h, failing);
    const Captured r =
        run_cli({"switch", "--from", "supermemory", "--path", switch_file_.string(), "--db", db.string()}, h);
    EXPECT_NE(r.code, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("the disk went away"), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("taken away"), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("writes its memories into it in clear"), std::string::npos) << r.out << r.err;
    ASSERT_TRUE(fs::exists(db));
    EXPECT_EQ(left_by(db), Left::sealed);
    EXPECT_EQ(rows_of(db, "nodes"), nodes + 1);
    EXPECT_EQ(keys_that_open(db, keys_in(r.out + r.err)), 1) << r.out << r.err;
    EXPECT_FALSE(any_file_holds(made, kWord));
  }
}

// A memory added behind the mark, as an earlier version's daemon or switch
// would add it, and the mark an earlier version wrote (the time alone): the
// same import again takes nothing back and writes nothing; every writer
// without a key source refuses the store with its files as they were.
TEST_F(SealOwed, AStoreAnotherWriterAddedToIsNotTakenBack) {
  const fs::path made = dir_.path() / "made";
  make(CutRun::import_new, "import: committed", made);
  if (HasFatalFailure()) return;
  const fs::path db = cli::resolve_paths(made.string()).db_path;
  struct Case {
    std::string name;
    std::string sql;
  };
  const std::vector<Case> cases = {
      {"a memory added by hand",
       "INSERT INTO nodes (id, data, content) SELECT 'added by hand', data, 'kept ' || content FROM nodes LIMIT 1"},
      {"the mark of an earlier version",
       "UPDATE metadata SET value = '2026-12-01T10:00:00+00:00' WHERE key = '" +
           std::string(storage::SEAL_OWED_META_KEY) + "'"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = dir_.path() / ("case" + std::to_string(n++));
    fs::copy(made, data, fs::copy_options::recursive);
    const fs::path store = cli::resolve_paths(data.string()).db_path;
    {
      storage::sqlite::Connection conn(store.string());
      conn.exec(c.sql.c_str());
      conn.close();
    }
    const std::int64_t nodes = rows_of(store, "nodes");
    const auto files = files_of(store);
    for (const auto& command : {"import", "restore"}) {
      SCOPED_TRACE(command);
      const Captured r =
          run_cli({command, "--data-dir", data.string(), "--in",
                   (std::string(command) == "import" ? exported_ : backed_up_).string()},
                  handlers());
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("it no longer holds only what that run wrote"), std::string::npos) << r.err;
      // What encrypts the store, and what brings the file in: never 'orvel switch'.
      const std::string tail =
          std::string("To encrypt the store as it is, start Orvel with the key source set ('orvel start'). An "
                      "import or a restore fills only an empty store: ") +
          (std::string(command) == "import" ? "to bring this file in, import it ('orvel import')"
                                            : "to bring this backup in, restore it ('orvel restore')") +
          " into a new data directory, pointing --data-dir (or --db) at a new path. 'orvel switch' reads other "
          "tools' memories, not an Orvel export or backup.\n";
      EXPECT_TRUE(r.err.ends_with(tail)) << r.err;
      EXPECT_EQ(rows_of(store, "nodes"), nodes);
      EXPECT_EQ(storage::store_kind(store).owes_seal(), true);
    }
    // The daemon's start with the key seals it as it is.
    server::StorageBoot boot = server::open_server_storage(store.string(), opening());
    boot.backend->close();
    boot.encryption_manager->lock();
    boot.store_lock.reset();
    EXPECT_EQ(left_by(store), Left::sealed);
    EXPECT_EQ(rows_of(store, "nodes"), nodes);
    (void)files;
  }
}

// change-passphrase and rotate-key on a store owed its seal say what it
// holds and how it is encrypted, and write nothing.
TEST_F(SealOwed, KeyCommandsSayWhatAnOwedStoreHolds) {
  struct Case {
    const char* name;
    std::string point;
    std::string says;
  };
  const Case cases[] = {
      {"its memories, cut before their seal", "import: committed",
       std::string(kOwedText) + ": the daemon's start with ORVEL_STORAGE_PASSWORD"},
      {"none yet, cut before its records", "schema: before the last indexes",
       std::string(kOwedEmptyText) + ": the same import or restore run again with ORVEL_STORAGE_PASSWORD (or a key "
                                     "command) set brings its memories in encrypted, and the daemon's start with it "
                                     "encrypts the store empty"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path made = dir_.path() / ("made" + std::to_string(n++));
    make(CutRun::import_new, c.point, made);
    if (HasFatalFailure()) return;
    const fs::path db = cli::resolve_paths(made.string()).db_path;
    const auto files = files_of(db);
    for (const std::string command : {"change-passphrase", "rotate-key"}) {
      SCOPED_TRACE(command);
      maintenance::MaintenanceHooks hooks = maintenance::default_hooks();
      std::ostringstream out, err;
      hooks.out = &out;
      hooks.err = &err;
      Captured r;
      r.code = command == "rotate-key" ? maintenance::rotate(made.string(), hooks)
                                       : maintenance::change(made.string(), hooks);
      r.out = out.str();
      r.err = err.str();
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(db.string() + " " + c.says), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("this memory is not encrypted"), std::string::npos) << r.err;
      EXPECT_EQ(files_of(db), files);
    }
  }
}


// A keyed import or restore whose seal committed owes the rewrite of the
// store's pages (the records' plaintext stays in its free pages and its log
// until then): the seal's own commit says so, with the mark of an owed
// rebuild, which the scrub that follows takes away. Cut between the two, the
// store shows the rebuild owed, and a keyed opening that makes owed rebuilds
// leaves no memory's text in any file, and no mark.
TEST_F(SealOwed, ASealCutBeforeItsScrubLeavesTheScrubOwed) {
  const struct Case {
    std::string name;
    CutRun run;
    std::string point;  // none: the run to its end
  } cases[] = {
      {"a keyed import cut once its seal committed", CutRun::import_new, "seal: committed"},
      {"a keyed restore cut once its seal committed", CutRun::restore_new, "seal: committed"},
      {"a keyed import into a plaintext start's empty store cut once its seal committed", CutRun::import_into_empty,
       "seal: committed"},
      {"a keyed import to its end", CutRun::import_new, ""},
      {"a keyed restore to its end", CutRun::restore_new, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path made = dir_.path() / ("scrub" + std::to_string(n++));
    make(c.run, c.point, made);
    if (HasFatalFailure()) return;
    const fs::path db = cli::resolve_paths(made.string()).db_path;
    EXPECT_EQ(left_by(db), Left::sealed);
    const std::string owed = meta_value(db, std::string(storage::REBUILD_OWED_META_KEY));
    const Captured health = capture([&] { return storage::store_health_main(std::vector<std::string>{db.string()}); });
    if (c.point.empty()) {
      EXPECT_TRUE(owed.empty()) << "the scrub left its mark: " << owed;
      EXPECT_FALSE(any_file_holds(made, kWord)) << "a memory's text in clear under " << made;
      EXPECT_EQ(health.out.find("[RECLAIM]"), std::string::npos) << health.out;
      continue;
    }
    EXPECT_FALSE(owed.empty()) << "the seal committed without owing its scrub";
    EXPECT_TRUE(any_file_holds(made, kWord)) << "the cut left no plaintext to scrub";
    EXPECT_NE(health.out.find("[RECLAIM] the rebuild of " + db.filename().string() + " is owed since " + owed),
              std::string::npos)
        << health.out << health.err;
    {
      server::StoreOpenOptions options = opening();
      server::StorageBoot boot = server::open_server_storage(db.string(), options);
      server::OrvelEngine engine(db.string(), "mock", std::move(boot));
      engine.initialize();
      engine.reclaim_space();
      engine.close();
    }
    EXPECT_EQ(left_by(db), Left::sealed);
    EXPECT_EQ(rows_of(db, "nodes"), kRecords);
    EXPECT_TRUE(meta_value(db, std::string(storage::REBUILD_OWED_META_KEY)).empty()) << "the mark stayed";
    EXPECT_FALSE(any_file_holds(made, kWord)) << "a memory's text in clear under " << made;
  }
}

// A host that hands its engine a plain store it opened itself, and the
// daemon and `orvel start` in clear (with --allow-plaintext): each refuses a
// store owed its seal before anything of it is written, the daemon with its
// refusals' prefix and status, `orvel start` showing the daemon's line.
TEST_F(SealOwed, HostsAndTheDaemonInClearRefuseAnOwedStore) {
  const fs::path made = dir_.path() / "made";
  make(CutRun::import_new, "import: committed", made);
  if (HasFatalFailure()) return;
  const fs::path db = cli::resolve_paths(made.string()).db_path;
  const auto files = files_of(db);
  orvel::testing::EnvScope in_clear{{"ORVEL_ALLOW_PLAINTEXT", "1"}};
  in_clear.unset("ORVEL_STORAGE_PASSWORD");
  {
    server::StorageBoot boot;
    boot.backend = storage::SQLiteBackend::open<storage::SQLiteBackend>(db.string());
    server::OrvelEngine engine(db.string(), "mock", std::move(boot));
    EXPECT_THROW(engine.initialize(), storage::SealOwedRefused);
    const base::Json answer = engine.remember("Lives by the sea");
    EXPECT_EQ(answer.value("error_type", ""), "refused") << answer.dump();
    engine.close();
  }
  EXPECT_EQ(rows_of(db, "nodes"), kRecords);
  EXPECT_TRUE(storage::store_kind(db).owes_seal());
#ifdef ORVEL_SERVER_PROGRAM
  const std::string text = db.string() + " " + kOwedText + ", and no key source is set";
  orvel::testing::ProcessEnvScope process_in_clear{{"ORVEL_ALLOW_PLAINTEXT", "1"}};
  process_in_clear.unset("ORVEL_STORAGE_PASSWORD");
  platform::SpawnOptions options;
  options.program = ORVEL_SERVER_PROGRAM;
  options.args = {"--data-dir", made.string(), "--embedding-provider", "mock", "--allow-plaintext"};
  options.env = platform::current_environment();
  options.input = platform::ChildInput::null_device;
  options.capture_stderr = true;
  auto daemon = platform::ChildProcess::spawn(options);
  const auto out = daemon.communicate(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  EXPECT_EQ(out.exit_code, 3) << out.err;
  EXPECT_NE(out.err.find("[orvel.server] REFUSING TO START: " + text), std::string::npos) << out.err;
  EXPECT_TRUE(out.err.ends_with("nothing was written.\n")) << out.err;
  EXPECT_EQ(files_of(db), files) << "the daemon wrote into the store it refused";
  CliSettings s = test_settings();
  s.service.server_program = std::vector<std::string>{ORVEL_SERVER_PROGRAM, "--embedding-provider", "mock"};
  s.service.poll_s = 0.05;
  const Captured started = run_cli({"start", "--data-dir", made.string()}, {}, s);
  EXPECT_NE(started.code, 0) << started.out << started.err;
  EXPECT_NE(started.err.find(text), std::string::npos) << started.err;
  EXPECT_EQ(rows_of(db, "nodes"), kRecords);
  EXPECT_TRUE(meta_value(db, "plaintext_acknowledged").empty()) << "the acknowledgement was written";
#endif
}

// The keyed switch's warning that it writes in clear comes only where it
// does: a plaintext store with memories; not a store it seals, nor one it
// refuses.
TEST_F(SealOwed, AKeyedSwitchWarnsOnlyWhereItWritesInClear) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& data)> make;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"a plaintext store with memories",
       [](const fs::path& data) {
         const fs::path db = cli::resolve_paths(data.string()).db_path;
         fs::create_directories(db.parent_path());
         backup::testing::chain_store(db, 2, "plain");
       },
       true},
      {"an import's store owed its seal", [this](const fs::path& data) { make(CutRun::import_new, "import: committed", data); },
       false},
      {"a store in clear holding only its schema's stamps",
       [this](const fs::path& data) { make(CutRun::keyless_import, "schema: before the last indexes", data); }, false},
      {"another program's database",
       [](const fs::path& data) {
         const fs::path db = cli::resolve_paths(data.string()).db_path;
         fs::create_directories(db.parent_path());
         storage::sqlite::Connection app(db.string());
         app.exec("CREATE TABLE bookmarks (url TEXT)");
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = dir_.path() / ("warn" + std::to_string(n++));
    c.make(data);
    if (HasFatalFailure()) return;
    const Captured r = follow(Next::switch_keyed, data);
    EXPECT_EQ(r.err.find("[warning]") != std::string::npos, c.warns) << r.err;
  }
}


// A seal cut short once its key envelope went in (the mark of the owed seal
// goes with the envelope, the rows are sealed after it) leaves an encrypted
// store over rows in clear, which the daemon's open seals. Every keyed
// command that opens a store meets it: the writers (a switch, rotate-key,
// change-passphrase) finish the seal and the readers (export, backup) read
// every memory, none saying the key is wrong nor calling its file
// incomplete; import and restore refuse the store as every encrypted one,
// its files as they were, with one line that says what finishes it.
TEST_F(SealOwed, AnEnvelopeOverRowsInClearIsMetByEveryKeyedCommand) {
  // This machine's fingerprint and the default key costs, as the switch's
  // writer unlocks a store.
  const CliSettings machine;
  CommandHandlers h;
  cli::BackupSettings backup_settings = backup::testing::cheap_settings();
  backup_settings.write.unlock = {};
  backup_settings.import_options.unlock = {};
  add_backup_handlers(h, backup_settings);
  SwitchSettings switch_settings;
  switch_settings.open_writer = [](const Options& options, const std::shared_ptr<storage::StoreLock>& lock) {
    return _open_store_writer(options, "mock", lock);
  };
  add_switch_handlers(h, switch_settings);
  const auto key_command = [](const std::string& command, const fs::path& data) {
    maintenance::MaintenanceHooks hooks = maintenance::default_hooks();
    std::ostringstream out, err;
    hooks.out = &out;
    hooks.err = &err;
    hooks.print_recovery_banner = [&out](const std::string& key, std::string_view) { out << "    " << key << "\n"; };
    hooks.interactive = [] { return true; };
    hooks.read_hidden = [](std::string_view) {
      return std::optional<SecureBuffer>(SecureBuffer(std::string_view("another pass phrase")));
    };
    Captured r;
    r.code = command == "rotate-key" ? maintenance::rotate(data.string(), hooks)
                                     : maintenance::change(data.string(), hooks);
    r.out = out.str();
    r.err = err.str();
    return r;
  };

  struct Sealing {
    const char* name;
    std::function<void(const fs::path& db)> run;
  };
  const std::vector<Sealing> sealings = {
      {"a keyed switch",
       [&](const fs::path& db) {
         run_cli({"switch", "--from", "supermemory", "--path", switch_file_.string(), "--db", db.string()}, h, machine);
       }},
      {"the daemon's start",
       [](const fs::path& db) {
         server::StoreOpenOptions options;
         options.prompt = nullptr;
         options.key_display_ready = [] { return true; };
         server::open_server_storage(db.string(), options);
       }},
  };
  enum class Does { finishes, reads, refuses };
  struct Command {
    const char* name;
    Does does;
    std::function<Captured(const fs::path& data)> run;
  };
  const std::vector<Command> commands = {
      {"switch", Does::finishes,
       [&](const fs::path& data) {
         return run_cli(
             {"switch", "--from", "supermemory", "--path", switch_file_.string(), "--data-dir", data.string()}, h,
             machine);
       }},
      {"rotate-key", Does::finishes, [&](const fs::path& data) { return key_command("rotate-key", data); }},
      {"change-passphrase", Does::finishes,
       [&](const fs::path& data) { return key_command("change-passphrase", data); }},
      {"export", Does::reads,
       [&](const fs::path& data) {
         return run_cli({"export", "--data-dir", data.string(), "--out", (data / "out.jsonl.gz").string()}, h, machine);
       }},
      {"backup", Does::reads,
       [&](const fs::path& data) {
         return run_cli({"backup", "--data-dir", data.string(), "--out", (data / "out.orvelbak").string()}, h, machine);
       }},
      {"import", Does::refuses,
       [&](const fs::path& data) {
         return run_cli({"import", "--data-dir", data.string(), "--in", exported_.string()}, h, machine);
       }},
      {"restore", Does::refuses,
       [&](const fs::path& data) {
         return run_cli({"restore", "--data-dir", data.string(), "--in", backed_up_.string()}, h, machine);
       }},
      // As every encrypted store, with a key or without.
      {"import without a key", Does::refuses,
       [&](const fs::path& data) {
         orvel::testing::EnvScope keyless;
         keyless.unset("ORVEL_STORAGE_PASSWORD");
         return run_cli({"import", "--data-dir", data.string(), "--in", exported_.string()}, h, machine);
       }},
      {"restore without a key", Does::refuses,
       [&](const fs::path& data) {
         orvel::testing::EnvScope keyless{{"ORVEL_RECOVERY_KEY", "AAAAAAAA-AAAAAAAA-AAAAAAAA-AAAAAAAA"}};
         keyless.unset("ORVEL_STORAGE_PASSWORD");
         return run_cli({"restore", "--data-dir", data.string(), "--in", backed_up_.string()}, h, machine);
       }},
  };
  int n = 0;
  for (const auto& sealing : sealings) {
    SCOPED_TRACE(sealing.name);
    const fs::path made = dir_.path() / ("over-clear-" + std::to_string(n++));
    make(CutRun::import_new, "import: committed", made);
    if (HasFatalFailure()) return;
    const fs::path made_db = cli::resolve_paths(made.string()).db_path;
    const int status = orvel::testing::status_of_child([&] {
      storage::set_setup_step_hook([](std::string_view at) {
        if (at == "envelope: committed") ::raise(SIGKILL);
      });
      sealing.run(made_db);
      return 0;
    });
    ASSERT_EQ(status, -SIGKILL) << "the envelope's commit was not reached";
    const storage::StoreKind kind = storage::store_kind(made_db);
    ASSERT_TRUE(kind.is == storage::StoreKind::Is::store && kind.envelope && !kind.seal_owed);
    ASSERT_EQ(rows_in_clear(made_db), kRecords + kRecords - 1) << "every memory and link in clear";

    for (const auto& command : commands) {
      SCOPED_TRACE(command.name);
      const fs::path data = dir_.path() / ("follow" + std::to_string(n++));
      fs::copy(made, data, fs::copy_options::recursive);
      const fs::path db = cli::resolve_paths(data.string()).db_path;
      const auto files = files_of(db);
      const Captured r = command.run(data);
      for (const char* wrong : {"wrong", "DEK", "decrypt gate", "INCOMPLETE", "incomplete"})
        EXPECT_EQ((r.out + r.err).find(wrong), std::string::npos) << r.out << r.err;
      switch (command.does) {
        case Does::finishes:
          EXPECT_EQ(r.code, 0) << r.out << r.err;
          EXPECT_EQ(rows_in_clear(db), 0);
          EXPECT_EQ(left_by(db), Left::sealed);
          EXPECT_GE(rows_of(db, "nodes"), kRecords) << "a memory was lost";
          EXPECT_FALSE(any_file_holds(data, kWord)) << "a memory's text in clear under " << data;
          if (command.name != std::string("switch")) {
            EXPECT_EQ(keys_that_open(db, keys_in(r.out)), 1) << r.out;
          }
          break;
        case Does::reads:
          EXPECT_EQ(r.code, 0) << r.out << r.err;
          EXPECT_EQ(lines_of(r.out).at(0).rfind(command.name == std::string("export")
                                                    ? "[ok] exported 3 nodes and 2 edges to "
                                                    : "[ok] backed up 3 nodes and 2 edges to ",
                                                0),
                    0u)
              << r.out;
          EXPECT_EQ(r.err, "");
          if (command.name == std::string("export")) {
            EXPECT_EQ(transfer::_read_and_verify(data / "out.jsonl.gz").nodes.size(), 3u);
          } else {
            EXPECT_EQ(backup::verify_backup(data / "out.orvelbak", kPassphrase).node_count, 3);
          }
          EXPECT_EQ(rows_in_clear(db), kRecords + kRecords - 1);
          break;
        case Does::refuses:
          EXPECT_EQ(r.code, 1) << r.out << r.err;
          EXPECT_EQ(r.err, "[error] the target store " + db.string() +
                               " is encrypted, yet its memories are still stored in clear: the encryption that set "
                               "it up was cut short after its key envelope went in. Start Orvel with its passphrase "
                               "('orvel start') to finish encrypting them; import and restore fill only a new store "
                               "or an empty one that is not encrypted, so nothing was read or written.\n");
          EXPECT_EQ(files_of(db), files) << "the refused store was written";
          break;
      }
    }
  }
}

#ifdef ORVEL_CLI_PROGRAM
// Real kills of `orvel import` and `orvel restore` (2,000 memories, a key
// source set) at moments of their run rather than at their step points: as
// its file appears, once it holds its mark, once it holds memories. Each
// leaves nothing, a store owed its seal or a sealed store; a store owed its
// seal is refused by an import without a key, files as they were, and the
// same command again with the key brings the file in sealed.
TEST_F(SealOwed, SlowRealKillsLeaveAStateTheNextCommandsFinish) {
  constexpr int kMany = 2000;
  exported_ = export_of(kMany, kWord, "many.jsonl.gz");
  const fs::path origin = dir_.path() / "many-origin.db";
  backup::testing::chain_store(origin, kMany, kWord);
  const fs::path backup_file = dir_.path() / "many.orvelbak";
  ASSERT_EQ(run_cli({"backup", "--db", origin.string(), "--out", backup_file.string()}, handlers()).code, 0);
  platform::Environment env = platform::current_environment();
  for (auto it = env.begin(); it != env.end();)
    it = it->first.starts_with("ORVEL_") ? env.erase(it) : std::next(it);
  env["ORVEL_STORAGE_PASSWORD"] = kPassphrase;
  env["ORVEL_BACKUP_DISABLED"] = "1";
  const auto readable = [](const std::function<bool()>& test) {
    try {
      return test();
    } catch (const std::exception&) {
      return false;  // being written: asked again
    }
  };
  struct Moment {
    std::string name;
    std::function<bool(const fs::path& db)> reached;
  };
  const std::vector<Moment> moments = {
      {"as its file appears", [](const fs::path& db) { return fs::exists(db); }},
      {"once it holds its mark",
       [&](const fs::path& db) {
         return readable([&] { return fs::exists(db) && storage::store_kind(db).seal_owed; });
       }},
      {"once it holds memories",
       [&](const fs::path& db) { return readable([&] { return fs::exists(db) && rows_of(db, "nodes") > 0; }); }},
  };
  int n = 0;
  for (const std::string command : {"import", "restore"}) {
    const fs::path& file = command == "import" ? exported_ : backup_file;
    for (const auto& moment : moments) {
      SCOPED_TRACE(command + ", killed " + moment.name);
      const fs::path data = dir_.path() / ("killed" + std::to_string(n++));
      const fs::path db = cli::resolve_paths(data.string()).db_path;
      fs::create_directories(data);
      const ProgramRun run = run_signalled({command, "--data-dir", data.string(), "--in", file.string()}, env, data,
                                           [&] { return moment.reached(db); }, Signal{SIGKILL, To::program, {}}, 0);
      const Left left = left_by(db);
      EXPECT_TRUE(left == Left::nothing || left == Left::owed || left == Left::owed_empty || left == Left::sealed)
          << int(left) << run.err;
      if (left == Left::sealed) continue;  // the run ended before its kill
      if (left != Left::nothing) {
        const auto files = files_of(db);
        const Captured refused = follow(Next::import_keyless, data);
        EXPECT_NE(refused.err.find(left == Left::owed ? kOwedText : kOwedEmptyText), std::string::npos) << refused.err;
        EXPECT_EQ(files_of(db), files);
      }
      const Captured again = run_cli({command, "--data-dir", data.string(), "--in", file.string()}, handlers());
      EXPECT_EQ(again.code, 0) << again.out << again.err;
      EXPECT_EQ(left_by(db), Left::sealed);
      EXPECT_EQ(rows_of(db, "nodes"), kMany);
      EXPECT_EQ(keys_that_open(db, keys_in(again.out)), 1) << again.out;
      EXPECT_FALSE(any_file_holds(data, kWord));
    }
  }
}
#endif

}  // namespace
}  // namespace orvel::cli::testing::seal_owed
