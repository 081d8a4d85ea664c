#pragma once
// Shared pieces of the encrypted backend tests: one store's keys (made once by
// first boot with a cheap Argon2id cost), managers unlocked by passphrase or
// recovery key, the encrypted store in a private folder, and raw row access.
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/encryption.hpp"
#include "orvel/storage/json_backend.hpp"
#include "orvel/storage/memory_backend.hpp"
#include "storage/encryption_fixture.hpp"
#include "storage/sqlite_fixture.hpp"

namespace orvel::testing {

using ManagerPtr = std::shared_ptr<storage::StorageEncryptionManager>;

// The backends a test runs over as its parameter (EncryptedStoreTest::open_kind).
enum class StoreKind { sqlite, encrypted, memory, json };

inline std::string store_kind_name(StoreKind k) {
  switch (k) {
    case StoreKind::sqlite:
      return "sqlite";
    case StoreKind::encrypted:
      return "encrypted";
    case StoreKind::memory:
      return "memory";
    case StoreKind::json:
      break;
  }
  return "json";
}

inline void PrintTo(StoreKind k, std::ostream* os) { *os << store_kind_name(k); }

// The key envelope of one store.
struct StoreKeys {
  storage::FirstBootResult boot;

  static StoreKeys make() {
    storage::StorageEncryptionManager maker(fast_options());
    return StoreKeys{maker.first_boot_setup(kPassphrase, kSalt, kFingerprint, "off")};
  }
  // Unlocked by passphrase: holds a master key.
  ManagerPtr by_passphrase() const {
    auto m = std::make_shared<storage::StorageEncryptionManager>(fast_options());
    m->unlock_from_password(kPassphrase, kSalt, kFingerprint, unb64(boot.wrapped_dek));
    return m;
  }
  // Unlocked by recovery key: no master key.
  ManagerPtr by_recovery() const {
    auto m = std::make_shared<storage::StorageEncryptionManager>(fast_options());
    m->unlock_from_recovery(boot.recovery_key_display, unb64(boot.wrapped_dek_recovery));
    return m;
  }
};

class EncryptedStoreTest : public SQLiteTest {
 public:
  // One envelope per process: first boot costs a key derivation.
  static const StoreKeys& keys() {
    static const StoreKeys k = StoreKeys::make();
    return k;
  }
  static const StoreKeys& other_keys() {
    static const StoreKeys k = StoreKeys::make();
    return k;
  }

  std::shared_ptr<storage::EncryptedSQLiteBackend> open_encrypted(ManagerPtr manager = nullptr) {
    if (!manager) manager = keys().by_passphrase();
    return storage::EncryptedSQLiteBackend::open(store_path().string(), std::move(manager), options());
  }

  // A store of `kind` in the test's folder, opened afresh on each call; the
  // memory store is one object per test (it keeps nothing anywhere else).
  std::shared_ptr<storage::StorageBackend> open_kind(StoreKind kind) {
    switch (kind) {
      case StoreKind::sqlite:
        return open_store();
      case StoreKind::encrypted:
        return open_encrypted();
      case StoreKind::memory:
        if (!memory_) memory_ = std::make_shared<storage::MemoryBackend>(clock_);
        return memory_;
      case StoreKind::json:
        break;
    }
    return std::make_shared<storage::JSONBackend>(dir_ / "store.json", clock_);
  }

  // The store's rows through a second connection (as another process sees them).
  storage::sqlite::Value raw_value(const std::string& sql, const std::vector<storage::sqlite::Value>& params = {}) {
    auto c = raw_connection(1000);
    auto row = c->query_one(sql, params);
    if (!row || row->empty()) return std::monostate{};
    return (*row)[0];
  }
  std::string raw_text(const std::string& sql, const std::vector<storage::sqlite::Value>& params = {}) {
    auto v = raw_value(sql, params);
    return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "<not text>";
  }
  std::int64_t raw_count(const std::string& table) {
    auto v = raw_value("SELECT COUNT(*) FROM " + table);
    return std::get<std::int64_t>(v);
  }
  void raw_exec(const std::string& sql, const std::vector<storage::sqlite::Value>& params = {}) {
    auto c = raw_connection(1000);
    c->execute(sql, params);
  }

 private:
  std::shared_ptr<storage::MemoryBackend> memory_;
};

}  // namespace orvel::testing
