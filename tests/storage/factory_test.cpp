#include "orvel/storage/factory.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/storage/json_backend.hpp"
#include "orvel/storage/memory_backend.hpp"
#include "orvel/storage/sqlite_backend.hpp"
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

}  // namespace
}  // namespace orvel::storage
