// The engine's hold on its store: one owner per store, no encrypted store
// without its key, and an error record from every verb when the engine
// cannot initialise.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "orvel/base/digest.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/server/daemon.hpp"
#include "orvel/server/setup.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_lock.hpp"
#include "server/engine_fixture.hpp"
#include "storage/encryption_fixture.hpp"
#include "storage/fake_backend.hpp"
#include "support/in_child.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace orvel::server::testing {
namespace {

namespace fs = std::filesystem;

// Every verb a host may make first, each answered as a record.
std::vector<std::pair<std::string, Json>> every_verb(OrvelEngine& engine, const std::string& id) {
  return {{"remember", engine.remember("A memory written by whoever opened the store.")},
          {"remember_batch", engine.remember_batch(Json::array({"One more memory in a batch."}))},
          {"bulk_load begin", engine.bulk_load("begin")},
          {"recall", engine.recall("memory", 5)},
          {"show", engine.show(id)},
          {"search", engine.search("memory", false, 5)},
          {"retract", engine.retract(id, "wrong")},
          {"forget", engine.forget(id)},
          {"supersede", engine.supersede(id, id)},
          {"connect", engine.connect(id, id)},
          {"status", engine.status()},
          {"nodes", engine.nodes("", 5)}};
}

void expect_every_verb_answers(OrvelEngine& engine, const std::string& id, const Json& expected) {
  for (const auto& [verb, answer] : every_verb(engine, id)) EXPECT_EQ(answer, expected) << verb;
}

// A digest of every file in the store's folder but its lock file, by name.
std::map<std::string, std::string> folder_digests(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".lock") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out[entry.path().filename().string()] = base::sha256_hex(bytes);
  }
  return out;
}

class EngineStoreOwner : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    for (const char* name : {"ORVEL_STORAGE_PASSWORD", "ORVEL_STORAGE_KEY_SOURCE", "ORVEL_STORAGE_KEY_COMMAND",
                             "ORVEL_RECOVERY_KEY", "TAVO_RECOVERY_KEY"})
      env_.unset(name);
    env_.set("ORVEL_ALLOW_PLAINTEXT", "1");
  }
  // The store opening as a host calls it, with a cheap key derivation.
  static StoreOpenOptions open_options() {
    StoreOpenOptions options;
    options.encryption = orvel::testing::fast_options();
    options.fingerprint = [](std::string_view) { return security::crypto::Fingerprint{}; };
    options.key_display_ready = [] { return true; };
    return options;
  }
  std::unique_ptr<OrvelEngine> engine_on(StorageBoot boot) const {
    auto engine = std::make_unique<OrvelEngine>(db_path_, "mock", std::move(boot));
    engine->set_reranker(settled_rerank_stage());
    return engine;
  }
  // A memory written through an engine of its own, closed again.
  std::string remember_id_on_new_engine(const std::string& content) {
    auto engine = make_engine();
    const std::string id = engine->remember(content).value("node_id", "");
    engine->close();
    return id;
  }
  static std::string in_use_text(const std::string& db_path) {
    const auto self = platform::current_executable();
    storage::StoreLockHolder holder{platform::current_pid(), self ? self->filename().string() : std::string()};
    return "the store " + db_path + " is in use by " + holder.describe();
  }
};

// A second engine, and a daemon, on a store an engine holds are refused
// with nothing written; the lock goes with the first engine's close, and
// with an engine's end.
TEST_F(EngineStoreOwner, ASecondOwnerIsRefusedUntilTheFirstLetsGo) {
  const std::string id = remember_id("Alice keeps the spare key under the mat.");
  auto second = make_engine();
  try {
    second->initialize();
    FAIL() << "a second engine opened a held store";
  } catch (const storage::StoreInUse& exc) {
    EXPECT_EQ(std::string(exc.what()), in_use_text(db_path_));
  }
  expect_every_verb_answers(*second, id, Json{{"error", in_use_text(db_path_)}, {"error_type", "refused"}});

  ::testing::internal::CaptureStderr();
  const int status = daemon_main({"--data-dir", dir_.path().string(), "--embedding-provider", "mock",
                                  "--log-level", "ERROR", "--allow-plaintext"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 3) << err;
  EXPECT_EQ(err, "[orvel.server] REFUSING TO START: " + in_use_text(db_path_) +
                     "; one daemon serves a store at a time.\n");

  EXPECT_EQ(sqlite()->count_nodes(), 1) << "nothing written through the refused owners";
  EXPECT_EQ(engine_->show(id).value("content", ""), "Alice keeps the spare key under the mat.");

  engine_->close();
  EXPECT_FALSE(storage::StoreLock::holder(db_path_)) << "close lets the lock go";
  // The refused engine tries again at its next verb, and now owns the store.
  EXPECT_FALSE(second->remember("Bob waters the plants on Fridays.").contains("error"));
  EXPECT_EQ(second->status().value("node_count", -1), 2);
  EXPECT_TRUE(storage::StoreLock::holder(db_path_));
  second.reset();
  EXPECT_FALSE(storage::StoreLock::holder(db_path_)) << "an engine's end lets the lock go";
  engine_ = make_engine();
  engine_->initialize();
}

// The store opening takes the lock for a host and hands it on in the boot;
// the engine holds that one (no second take in the process) until it
// closes, also while a copy of the boot lives on. A lock the host holds
// already is handed on instead of taken, and a boot on no file store takes
// no lock.
TEST_F(EngineStoreOwner, TheStoreOpeningHandsItsLockToTheEngine) {
  engine_->close();
  StorageBoot boot = open_server_storage(db_path_, open_options());
  ASSERT_TRUE(boot.store_lock);
  EXPECT_TRUE(storage::StoreLock::holder(db_path_));
  EXPECT_THROW(open_server_storage(db_path_, open_options()), storage::StoreInUse);

  const StorageBoot copy = boot;
  engine_ = engine_on(boot);
  engine_->initialize();
  const std::string id = remember_id("Carol's flight lands at nine.");
  EXPECT_THROW(make_engine()->initialize(), storage::StoreInUse);
  engine_->close();
  EXPECT_FALSE(storage::StoreLock::holder(db_path_)) << "let go at close, whatever copies of the boot remain";

  auto held = std::make_shared<storage::StoreLock>(storage::StoreLock::acquire(db_path_, "host"));
  StoreOpenOptions holding = open_options();
  holding.store_lock = held;
  StorageBoot handed = open_server_storage(db_path_, holding);
  EXPECT_EQ(handed.store_lock, held);
  engine_ = engine_on(handed);
  EXPECT_EQ(engine_->show(id).value("content", ""), "Carol's flight lands at nine.");
  engine_->close();
  EXPECT_FALSE(storage::StoreLock::holder(db_path_));

  const std::string elsewhere = (dir_.path() / "fake" / "store.db").string();
  StorageBoot fake;
  fake.backend = std::make_shared<orvel::testing::FakeBackend>();
  OrvelEngine on_fake(elsewhere, "mock", fake);
  on_fake.set_reranker(settled_rerank_stage());
  on_fake.initialize();
  EXPECT_FALSE(storage::StoreLock::holder(elsewhere));
  EXPECT_FALSE(fs::exists(fs::path(elsewhere).parent_path()));
  on_fake.close();

  engine_ = make_engine();
  engine_->initialize();
}

// The daemon's answer on the store: 3 when it refuses to start because the
// store is held.
int daemon_on(const fs::path& data_dir, std::string& err) {
  ::testing::internal::CaptureStderr();
  const int status = daemon_main({"--data-dir", data_dir.string(), "--embedding-provider", "mock", "--log-level",
                                  "ERROR", "--allow-plaintext"});
  err = ::testing::internal::GetCapturedStderr();
  return status;
}

// A lock let go at an earlier engine's close() is never taken as held: a
// second engine handed it, and the store opening handed it, take the
// store's lock themselves, so a daemon beside them, and a third engine of
// this process, are refused; and they are refused themselves while another
// owner holds the store.
TEST_F(EngineStoreOwner, ASpentLockIsNeverTakenAsHeld) {
  engine_->close();
  const std::string id = remember_id_on_new_engine("Dave parks in the second row.");
  auto lock = take_store_lock(db_path_);
  ASSERT_TRUE(lock);
  {
    auto first = make_engine();
    first->set_store_lock(lock);
    first->initialize();
    first->close();
  }
  ASSERT_EQ(lock->descriptor(), -1) << "close() lets go of the lock handed in";
  ASSERT_FALSE(storage::StoreLock::holder(db_path_));

  struct Way {
    const char* name;
    std::function<std::function<void()>()> open;  // opens the store; the returned call lets it go
  };
  const std::vector<Way> ways = {
      {"an engine given the spent lock",
       [&]() -> std::function<void()> {
         auto engine = std::shared_ptr<OrvelEngine>(make_engine());
         engine->set_store_lock(lock);
         engine->initialize();
         EXPECT_EQ(engine->show(id).value("content", ""), "Dave parks in the second row.");
         return [engine] { engine->close(); };
       }},
      {"the store opening given the spent lock",
       [&]() -> std::function<void()> {
         StoreOpenOptions options = open_options();
         options.store_lock = lock;
         auto boot = std::make_shared<StorageBoot>(open_server_storage(db_path_, options));
         EXPECT_NE(boot->store_lock, lock);
         EXPECT_TRUE(boot->store_lock && boot->store_lock->holds(db_path_));
         return [boot] {
           boot->backend->close();
           boot->store_lock->release();
         };
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const auto let_go = way.open();
    EXPECT_TRUE(storage::StoreLock::holder(db_path_));
    std::string err;
    EXPECT_EQ(daemon_on(dir_.path(), err), 3) << err;
    EXPECT_THROW(make_engine()->initialize(), storage::StoreInUse);
    // And while another owner holds it, the spent lock lets neither in.
    auto second = make_engine();
    second->set_store_lock(lock);
    EXPECT_THROW(second->initialize(), storage::StoreInUse);
    StoreOpenOptions options = open_options();
    options.store_lock = lock;
    EXPECT_THROW(open_server_storage(db_path_, options), storage::StoreInUse);
    let_go();
    EXPECT_FALSE(storage::StoreLock::holder(db_path_));
  }
  engine_ = make_engine();
  engine_->initialize();
}

// A store lock handed in after the start is not taken (said at WARNING): the
// engine keeps holding its store's lock, and its close() leaves the one
// handed in to its host. One of another store handed in before the start is
// no lock of this store: the engine takes its own, and leaves that one too.
TEST_F(EngineStoreOwner, ALockOfAnotherStoreOrAfterTheStartIsNotTaken) {
  const std::string other = (dir_.path() / "other" / "memory.db").string();
  struct Row {
    const char* name;
    bool after_start;
  };
  for (const Row row : {Row{"after the start", true}, Row{"another store's, before the start", false}}) {
    SCOPED_TRACE(row.name);
    engine_->close();
    auto other_lock = take_store_lock(other);
    ASSERT_TRUE(other_lock);
    engine_ = make_engine();
    orvel::testing::LogCapture logs;
    if (row.after_start) engine_->initialize();
    engine_->set_store_lock(other_lock);
    if (!row.after_start) engine_->initialize();
    EXPECT_EQ(logs.count(spdlog::level::warn, row.after_start ? "set_store_lock came after the start"
                                                              : "does not hold"),
              1u)
        << logs.text();
    EXPECT_THROW(make_engine()->initialize(), storage::StoreInUse) << "the engine still holds its store";
    engine_->close();
    EXPECT_FALSE(storage::StoreLock::holder(db_path_));
    EXPECT_TRUE(other_lock->holds(other)) << "the other store's lock stays its host's";
    EXPECT_TRUE(storage::StoreLock::holder(other));
    other_lock->release();
    engine_ = make_engine();
    engine_->initialize();
  }
}

// A host engine on a relative path whose folders do not exist yet, in the
// current folder, starts and serves: on its own, with the lock the host
// took for it handed in (which it keeps, and lets go at close()), and on
// the boot the store opening hands it. Nothing is refused as held by this
// process, and close() leaves the store free.
TEST_F(EngineStoreOwner, AHostEngineStartsOnARelativePathWhoseFoldersAreNotMadeYet) {
  engine_->close();
  struct Row {
    const char* name;
    std::string db_path;
    enum class Lock { engine, handed_in, store_opening } lock;
  };
  for (const Row& row : {Row{"the engine takes its lock", "a/b/memory.db", Row::Lock::engine},
                         Row{"the host's lock handed in", "a/b/m.db", Row::Lock::handed_in},
                         Row{"the store opening's boot", "a/b/s.db", Row::Lock::store_opening}}) {
    SCOPED_TRACE(row.name);
    orvel::testing::TempDir dir;
    orvel::testing::in_empty_folder(dir.path(), [&](const fs::path& cwd, const auto& note) {
      const auto rerank_stage = settled_rerank_stage();
      orvel::testing::LogCapture logs;
      std::shared_ptr<storage::StoreLock> lock;
      std::optional<StorageBoot> boot;
      if (row.lock == Row::Lock::handed_in) lock = take_store_lock(row.db_path);
      if (row.lock == Row::Lock::store_opening) boot = open_server_storage(row.db_path, open_options());
      OrvelEngine engine(row.db_path, "mock", boot);
      engine.set_reranker(rerank_stage);
      if (lock) engine.set_store_lock(lock);
      const Json stored = engine.remember("The spare key is in the blue box.");
      if (!stored.contains("node_id")) note("remember answered " + stored.dump());
      if (engine.status().value("node_count", -1) != 1) note("status: " + engine.status().dump());
      for (const auto& record : logs.records())
        if (record.level >= spdlog::level::warn) note("warned: " + record.message);
      if (lock && !lock->holds(cwd / row.db_path)) note("the lock handed in is not held");
      if (!storage::StoreLock::holder(row.db_path)) note("no one holds the store while the engine serves it");
      engine.close();
      if (storage::StoreLock::holder(row.db_path)) note("the store is still held after close()");
      if (lock && lock->descriptor() != -1) note("close() did not let go of the lock handed in");
      if (!fs::is_regular_file(cwd / row.db_path)) note("no store in the current folder");
    });
  }
  engine_ = make_engine();
  engine_->initialize();
}

// close() and the engine's end let go only of a lock of the engine's own
// store. One of another store (B), handed in with set_store_lock() or in a
// StorageBoot, is only dropped: before a start (close(), or the engine's end
// without one) as after it, B stays held by its host. A lock of the
// engine's own store handed in is let go in each case. On absolute paths,
// and on relative ones whose folders the locks made.
TEST_F(EngineStoreOwner, OnlyTheLockOfTheEnginesOwnStoreIsLetGo) {
  engine_->close();
  enum class Way { set_store_lock, storage_boot };
  enum class When { close_before_start, end_without_close, close_after_start };
  const std::pair<Way, const char*> ways[] = {{Way::set_store_lock, "set_store_lock"},
                                              {Way::storage_boot, "a StorageBoot"}};
  const std::pair<When, const char*> whens[] = {{When::close_before_start, "close() before a start"},
                                                {When::end_without_close, "the end without close()"},
                                                {When::close_after_start, "close() after a start"}};
  for (const bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative paths, folders made by the locks" : "absolute paths");
    orvel::testing::TempDir dir;
    orvel::testing::in_empty_folder(dir.path(), [&](const fs::path& cwd, const auto& note) {
      int run = 0;
      for (const auto& [way, way_name] : ways)
        for (const auto& [when, when_name] : whens)
          for (const bool own : {false, true}) {
            const std::string row = std::string(way_name) + ", " + when_name + (own ? ", its own store's lock" : "");
            // New stores for every row: A, the engine's; B, another.
            const fs::path base = relative ? fs::path("r" + std::to_string(++run)) : cwd / ("r" + std::to_string(++run));
            const std::string a = (base / "a" / "memory.db").string();
            const std::string b = (base / "b" / "memory.db").string();
            auto handed = take_store_lock(own ? a : b);
            if (!handed) {
              note(row + ": no lock taken");
              continue;
            }
            {
              std::optional<StorageBoot> boot;
              if (way == Way::storage_boot) {
                fs::create_directories(fs::path(a).parent_path());
                boot.emplace();
                boot->backend = storage::SQLiteBackend::open(a);
                boot->store_lock = handed;
              }
              auto engine = std::make_unique<OrvelEngine>(a, "mock", boot);
              engine->set_reranker(settled_rerank_stage());
              if (way == Way::set_store_lock) engine->set_store_lock(handed);
              if (when == When::close_after_start) {
                try {
                  engine->initialize();
                } catch (const std::exception& exc) {
                  note(row + ": the start failed: " + exc.what());
                }
              }
              if (when != When::end_without_close) engine->close();
            }
            const bool held = handed->holds(own ? a : b) && storage::StoreLock::holder(own ? a : b).has_value();
            if (held == own) note(row + (own ? ": its own store's lock is still held" : ": B's lock was let go"));
            if (storage::StoreLock::holder(a) && !own) note(row + ": A is still held");
            handed->release();
          }
    });
  }
  engine_ = make_engine();
  engine_->initialize();
}

#ifdef ORVEL_STATIC_ENGINE_HOST
// The host that keeps its engine in a static object, run in `cwd` with
// `args` (see static_engine_host.cpp) and this process's environment, the
// hub offline unless `hub_online`.
platform::ChildOutput run_static_engine_host(const fs::path& cwd, const fs::path& hub_cache,
                                             std::vector<std::string> args, bool hub_online = false) {
  platform::SpawnOptions options;
  options.program = ORVEL_STATIC_ENGINE_HOST;
  options.args = std::move(args);
  options.env = platform::current_environment();
  // As every engine here: the cross-encoder stage finds no model and
  // fetches none. Online, it fetches it from the hub the host names.
  options.env["HUGGINGFACE_HUB_CACHE"] = hub_cache.string();
  if (hub_online) {
    for (const char* name : {"HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE", "ORVEL_RERANK"}) options.env.erase(name);
  } else {
    options.env["HF_HUB_OFFLINE"] = "1";
  }
  options.input = platform::ChildInput::null_device;
  options.capture_stderr = true;
  options.cwd = cwd;
  auto host = platform::ChildProcess::spawn(options);
  return host.communicate(std::chrono::steady_clock::now() + std::chrono::seconds(60));
}

// A host's end is clean: it exits as main() returned, and no sanitizer
// (AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer) reports.
void expect_a_clean_end(const platform::ChildOutput& out) {
  ASSERT_FALSE(out.timed_out) << out.err;
  EXPECT_EQ(out.exit_code, 0) << out.err;
  for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error"})
    EXPECT_EQ(out.err.find(report), std::string::npos) << out.err;
}

std::int64_t count_of(const fs::path& db, const std::string& sql) {
  storage::sqlite::Connection reader(db.string());
  return std::get<std::int64_t>(reader.query_one(sql)->at(0));
}

// A host that keeps its engine in a static object (and its own lock in
// another) and lets main() return without close() ends cleanly: the engine's
// end, after the process's other statics, finds every table it uses (under
// AddressSanitizer, a read of one destroyed fails the run), stores what it
// was given and lets the store go. With the engine's own lock and with the
// host's, on an absolute path and on a relative one whose folders are not
// made yet.
TEST_F(EngineStoreOwner, AHostWhoseEngineLivesInAStaticObjectEndsCleanly) {
  int run = 0;
  for (const char* mode : {"own", "handed"})
    for (const bool relative : {false, true}) {
      SCOPED_TRACE(std::string(mode) + (relative ? ", a relative path" : ", an absolute path"));
      const fs::path cwd = dir_.path() / ("host" + std::to_string(++run));
      fs::create_directories(cwd);
      const fs::path db = fs::path("a") / "b" / "memory.db";
      const auto out =
          run_static_engine_host(cwd, dir_.path() / "hub", {relative ? db.string() : (cwd / db).string(), mode});
      expect_a_clean_end(out);
      ASSERT_TRUE(fs::is_regular_file(cwd / db));
      EXPECT_FALSE(storage::StoreLock::holder(cwd / db)) << "the store is free once the host has ended";
      EXPECT_EQ(count_of(cwd / db, "SELECT COUNT(*) FROM nodes"), 1);
    }
}

// The same host with one of the engine's background threads at work as
// main() returns, held there until every static the process made in main()
// is destroyed and let go then: it goes on without them until the engine's
// end stops and joins it, and the end is as clean. Each thread's work is
// seen done: the download refused, the batch in hand embedded, the owed
// rebuild made, the held-up fold of a forget's log made.
TEST_F(EngineStoreOwner, AHostWhoseEngineEndsWhileItsBackgroundThreadsWorkEndsCleanly) {
  struct Case {
    const char* thread;
    bool hub_online;
    std::int64_t memories;  // the host's own, and those it stored before
    const char* done_line;  // what the thread logs once it has gone on; "": none
  };
  const Case cases[] = {
      {"rerank-prewarm", true, 1, "failed to load; stage disabled for this process"},
      {"orvel-backfill", false, 3, ""},
      {"orvel-vacuum", false, 1, "is done: its free space is given back"},
      {"orvel-reclaim", false, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    const fs::path cwd = dir_.path() / c.thread;
    const fs::path db = cwd / "a" / "memory.db";
    fs::create_directories(cwd);
    const auto out = run_static_engine_host(cwd, cwd / "hub", {db.string(), "own", c.thread}, c.hub_online);
    expect_a_clean_end(out);
    if (*c.done_line) {
      EXPECT_NE(out.err.find(c.done_line), std::string::npos) << out.err;
    }
    ASSERT_TRUE(fs::is_regular_file(db));
    EXPECT_FALSE(storage::StoreLock::holder(db)) << "the store is free once the host has ended";
    EXPECT_EQ(count_of(db, "SELECT COUNT(*) FROM nodes"), c.memories);
    EXPECT_EQ(count_of(db, "SELECT COUNT(*) FROM nodes WHERE embedding IS NULL"), 0) << "every memory embedded";
    EXPECT_EQ(occurrences_on_disk(db.string(), "forgotten beside a reader"), 0);
    EXPECT_EQ(occurrences_on_disk(db.string(), "A memory to forget"), 0);
  }
}
#endif

// An engine given no key refuses an encrypted store, whichever scheme marks
// it: initialize() raises, every verb answers the refusal, nothing is
// written, and the store opened with its key still holds its memory.
TEST_F(EngineStoreOwner, AnEncryptedStoreIsRefusedWithoutItsKey) {
  engine_->close();
  env_.set("ORVEL_STORAGE_PASSWORD", "the passphrase of this store");
  std::string id;
  {
    auto boot = open_server_storage(db_path_, open_options());
    ASSERT_TRUE(boot.encrypted);
    engine_ = engine_on(boot);
    id = remember_id("The vault code is 4417.");
    engine_->close();
  }
  const fs::path folder = fs::path(db_path_).parent_path();
  ASSERT_FALSE(fs::exists(folder / "orvel_memory.db-wal")) << "the closed store keeps no log";
  const auto before = folder_digests(folder);
  const std::string text = EncryptedStoreRefused(db_path_).what();
  EXPECT_NE(text.find("is encrypted"), std::string::npos) << text;
  EXPECT_NE(text.find("open_server_storage"), std::string::npos) << text;

  engine_ = make_engine();
  EXPECT_THROW(engine_->initialize(), EncryptedStoreRefused);
  expect_every_verb_answers(*engine_, id, Json{{"error", text}, {"error_type", "refused"}});
  EXPECT_FALSE(storage::StoreLock::holder(db_path_)) << "a refused engine holds nothing";
  // SQLite's read-only look may leave an empty log and its index behind.
  auto after = folder_digests(folder);
  after.erase("orvel_memory.db-shm");
  if (after.count("orvel_memory.db-wal")) {
    EXPECT_EQ(fs::file_size(folder / "orvel_memory.db-wal"), 0u);
  }
  after.erase("orvel_memory.db-wal");
  EXPECT_EQ(after, before) << "nothing written";

  engine_ = engine_on(open_server_storage(db_path_, open_options()));
  EXPECT_EQ(engine_->show(id).value("content", ""), "The vault code is 4417.");
  engine_->close();

  // A store of the older scheme carries only its marker.
  const std::string older = (dir_.path() / "older" / "orvel_memory.db").string();
  fs::create_directories(fs::path(older).parent_path());
  {
    storage::sqlite::Connection conn(older);
    conn.exec("CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT)");
    conn.exec("INSERT INTO metadata VALUES ('encrypted', 'true')");
  }
  OrvelEngine on_older(older, "mock");
  EXPECT_EQ(on_older.status(), Json({{"error", EncryptedStoreRefused(older).what()}, {"error_type", "refused"}}));

  env_.unset("ORVEL_STORAGE_PASSWORD");
  engine_ = make_engine();
}

// A lazy initialisation that fails is every verb's error record, while
// initialize() raises: a store whose vectors another model made, a folder,
// a file that is no store. A bulk-load window begun as the first verb opens.
TEST_F(EngineStoreOwner, EveryVerbAnswersWhenTheEngineCannotInitialise) {
  remember_id("A memory whose vector the mock model made.");
  engine_->close();
  dir_.write("notes.txt", "a text file, not a store\n");
  fs::create_directories(dir_.path() / "a-folder");
  struct Case {
    const char* name;
    std::string db_path;
    std::size_t dimension;  // of the engine's provider
  };
  for (const Case& c : {Case{"a store pinned to another model", db_path_, 16},
                        Case{"a folder", (dir_.path() / "a-folder").string(), 384},
                        Case{"a text file", (dir_.path() / "notes.txt").string(), 384}}) {
    SCOPED_TRACE(c.name);
    OrvelEngine engine(c.db_path, "mock");
    engine.set_provider(std::make_shared<embeddings::MockEmbeddingProvider>(c.dimension));
    engine.set_reranker(settled_rerank_stage());
    EXPECT_ANY_THROW(engine.initialize());
    for (const auto& [verb, answer] : every_verb(engine, "some-id")) {
      EXPECT_EQ(answer.value("error_type", ""), "backend_error") << verb << ": " << answer.dump();
      EXPECT_FALSE(answer.value("error", "").empty()) << verb;
    }
    EXPECT_FALSE(engine.is_initialized());
  }
  EXPECT_EQ(dir_.read("notes.txt"), "a text file, not a store\n");
  EXPECT_TRUE(fs::is_empty(dir_.path() / "a-folder"));

  engine_ = make_engine();
  EXPECT_EQ(engine_->bulk_load("begin"), Json({{"bulk_load", "open"}, {"changed", true}}));
  remember_id("Written inside a window the first verb opened.");
  EXPECT_EQ(engine_->bulk_load("end"), Json({{"bulk_load", "closed"}, {"changed", true}}));
}

}  // namespace
}  // namespace orvel::server::testing
