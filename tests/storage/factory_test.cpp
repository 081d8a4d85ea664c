#include "orvel/storage/factory.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/storage/json_backend.hpp"
#include "orvel/storage/memory_backend.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_files.hpp"
#include "orvel/storage/store_kind.hpp"
#include "orvel/storage/store_lock.hpp"
#include "orvel/storage/store_setup.hpp"
#include "storage/node_factory.hpp"
#include "support/temp_dir.hpp"

namespace orvel::storage {
namespace {

// The factory only checks that a manager was given: a non-null handle that
// owns nothing and is never used stands in for an unlocked manager.
std::shared_ptr<StorageEncryptionManager> some_manager() {
  static int token = 0;
  return std::shared_ptr<StorageEncryptionManager>(
      std::shared_ptr<void>(), reinterpret_cast<StorageEncryptionManager*>(&token));
}

std::string error_of(std::string_view type, const BackendOptions& options = {}) {
  try {
    create_storage_backend(type, options);
  } catch (const base::ValueError& e) {
    return e.what();
  }
  return "no error";
}

TEST(StorageFactory, UnsupportedTypesNameTheFourInOrder) {
  for (const char* type : {"SQLite", " sqlite", "json ", "postgres", ""})
    EXPECT_EQ(error_of(type), "Unsupported backend type: " + std::string(type) +
                                  ". Supported types: ['sqlite', 'memory', 'json', "
                                  "'encrypted_sqlite']");
}

TEST(StorageFactory, JsonBuildsOnThePathAndIgnoresOtherOptions) {
  testing::TempDir dir;
  BackendOptions options;
  options.path = (dir / "sub" / "store.json").string();
  options.mmap_size = std::string("not a number");  // not read for json
  options.encryption_manager = some_manager();
  auto backend = create_storage_backend("json", options);
  auto* json = dynamic_cast<JSONBackend*>(backend.get());
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(json->path(), dir / "sub" / "store.json");
  EXPECT_EQ(backend->get_metadata().backend_type, "json");
  EXPECT_FALSE(std::filesystem::exists(dir / "sub"));  // nothing written yet
}

TEST(StorageFactory, MemoryBackendsArePrivate) {
  BackendOptions options;
  options.path = "/nonexistent/ignored.db";
  auto one = create_storage_backend("memory", options);
  auto two = create_storage_backend("memory");
  one->save_node(testing::make_node("only in the first store"));
  EXPECT_EQ(one->count_nodes(), 1);
  EXPECT_EQ(two->count_nodes(), 0);
  // An in-memory SQLite store: no path, the "memory" journal, nothing on disk.
  auto* sqlite = dynamic_cast<SQLiteBackend*>(one.get());
  ASSERT_NE(sqlite, nullptr);
  EXPECT_EQ(sqlite->path(), ":memory:");
  const StorageMetadata meta = one->get_metadata();
  EXPECT_EQ(meta.backend_type, "sqlite");
  EXPECT_FALSE(meta.path.has_value());
  EXPECT_EQ(meta.extra->value("journal_mode", std::string()), "memory");
  EXPECT_FALSE(std::filesystem::exists("/nonexistent"));
}

TEST(StorageFactory, EncryptedNeedsAManager) {
  const std::string missing =
      "encrypted_sqlite backend requires 'encryption_manager' kwarg (a "
      "StorageEncryptionManager instance)";
  EXPECT_EQ(error_of("encrypted_sqlite"), missing);
  BackendOptions with_null;
  with_null.encryption_manager = nullptr;
  EXPECT_EQ(error_of("encrypted_sqlite", with_null), missing);

  // The memory-map size is converted before the manager is looked at.
  BackendOptions with_manager;
  with_manager.encryption_manager = some_manager();
  with_manager.mmap_size = std::string("12x");
  EXPECT_THROW(create_storage_backend("encrypted_sqlite", with_manager), base::ValueError);
}

TEST(StorageFactory, MmapSizeConvertsLikeInt) {
  EXPECT_EQ(mmap_size_to_int(std::int64_t{4096}), 4096);
  EXPECT_EQ(mmap_size_to_int(2.9), 2);
  EXPECT_EQ(mmap_size_to_int(-2.9), -2);
  EXPECT_EQ(mmap_size_to_int(std::string(" 268435456 ")), 268435456);
  EXPECT_THROW(mmap_size_to_int(std::string("1.5")), base::ValueError);
  EXPECT_THROW(mmap_size_to_int(std::string("")), base::ValueError);
  EXPECT_THROW(mmap_size_to_int(std::nan("")), base::ValueError);
}

// Every file in `folder` (its sub-folders left out), by name, with a digest
// of its bytes.
std::map<std::string, std::string> folder_files(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out[entry.path().filename().string()] = base::sha256_hex(bytes);
  }
  return out;
}

// A store made and closed at `path`.
void make_store(const std::string& path) { SQLiteBackend::open(path)->close(); }

// The lock of the store at `path` held by a child process (as a daemon holds
// its store) until the holder ends.
class ChildHolder {
 public:
  ChildHolder(const std::filesystem::path& path, const std::filesystem::path& log) {
    std::optional<StoreLock> lock = StoreLock::claim(path, START_LOCK_PROGRAM);
    if (!lock) throw std::runtime_error("no lock");
    const auto output = platform::open_private_file(log, platform::PrivateOpen::Truncate);
    platform::DetachedSpawn spawn;
    spawn.program = "/bin/sleep";
    spawn.args = {"60"};
    spawn.output_fd = output.fd();
    spawn.passed_fd = lock->descriptor();
    child_.emplace(platform::DetachedProcess::spawn(spawn));
    lock->hand_over(child_->pid(), DAEMON_LOCK_PROGRAM);
  }
  ~ChildHolder() {
    using namespace std::chrono_literals;
    platform::terminate_process(child_->pid());
    // The child ends on the signal; a bound only against a hang.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!child_->poll() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }
  std::int64_t pid() const { return child_->pid(); }

 private:
  std::optional<platform::DetachedProcess> child_;
};

// The file branches look at a store file before its backend opens (and so
// writes) it: another program's database, a store another process holds and,
// for a plain open, a store that owes its seal are refused with the folder
// as it was (no lock file left, no byte changed).
TEST(StorageFactory, AStoreFileIsLookedAtBeforeItIsOpened) {
  struct Row {
    const char* name;
    const char* type;
    std::function<void(const std::string& path)> prepare;
    std::function<std::string(const std::string& path)> expected;  // the refusal's text
    bool held_elsewhere;
  };
  const auto foreign = [](const std::string& path) {
    sqlite::Connection db(path);
    db.execute("CREATE TABLE songs (title TEXT, artist TEXT)");
    db.execute("INSERT INTO songs VALUES ('Blue', 'Joni')");
  };
  const auto foreign_text = [](const std::string& path) {
    return not_a_store_text(path, std::vector<std::string>{"songs"});
  };
  const auto seal_owed = [](const std::string& path) {
    make_store(path);
    sqlite::Connection db(path);
    db.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES ('" + std::string(SEAL_OWED_META_KEY) + "', '1')");
  };
  const auto held_text = [](const std::string& path) {
    return std::string(StoreInUse(path, *StoreLock::holder(path)).what());
  };
  const std::vector<Row> rows = {
      {"another program's database", "sqlite", foreign, foreign_text, false},
      {"another program's database, encrypted", "encrypted_sqlite", foreign, foreign_text, false},
      {"a store that owes its seal", "sqlite", seal_owed,
       [](const std::string& path) { return seal_owed_refusal_text(path, store_kind(path)); }, false},
      {"a store another process holds", "sqlite", make_store, held_text, true},
      {"a store another process holds, encrypted", "encrypted_sqlite", make_store, held_text, true},
  };
  orvel::testing::TempDir logs;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    orvel::testing::TempDir dir;
    const std::string path = (dir.path() / "orvel_memory.db").string();
    row.prepare(path);
    std::optional<ChildHolder> holder;
    if (row.held_elsewhere) holder.emplace(path, logs.path() / "child.log");
    const auto before = folder_files(dir.path());
    BackendOptions options;
    options.path = path;
    options.encryption_manager = some_manager();
    const std::string expected = row.expected(path);
    try {
      create_storage_backend(row.type, options);
      ADD_FAILURE() << "opened";
    } catch (const base::Error& exc) {
      EXPECT_EQ(std::string(exc.what()), expected);
    }
    EXPECT_EQ(folder_files(dir.path()), before);
  }
}

// A new store file opens as before, and the factory holds its lock only
// across the open; under a lock this process holds already (an engine's
// start, the daemon's store opening), it opens and leaves that lock held.
TEST(StorageFactory, AStoreFileOpensUnderItsLock) {
  orvel::testing::TempDir dir;
  const std::string path = (dir.path() / "db" / "orvel_memory.db").string();
  BackendOptions options;
  options.path = path;
  std::vector<std::filesystem::path> seen_takes;
  set_store_lock_take_hook([&](const std::filesystem::path& lock_file) { seen_takes.push_back(lock_file); });
  auto backend = create_storage_backend("sqlite", options);
  set_store_lock_take_hook(nullptr);
  EXPECT_EQ(seen_takes, std::vector<std::filesystem::path>{StoreLock::lock_path(path)}) << "opened under its lock";
  EXPECT_FALSE(StoreLock::holder(path)) << "let go once the backend is made";
  EXPECT_EQ(backend->get_metadata().node_count, 0);
  backend->close();
  EXPECT_EQ(store_kind(path).is, StoreKind::Is::store);

  StoreLock held = StoreLock::acquire(path, "host");
  backend = create_storage_backend("sqlite", options);
  EXPECT_TRUE(held.holds(path));
  backend->close();
}

}  // namespace
}  // namespace orvel::storage
