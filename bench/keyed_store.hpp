#pragma once
// A store of the store benchmarks opened plaintext, or encrypted under a
// data key the benchmark made (a manager that holds it, unlocked).
#include <memory>
#include <string>

#include "orvel/security/crypto/symmetric.hpp"
#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/encryption.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::bench {

inline std::shared_ptr<storage::StorageEncryptionManager> unlocked(const security::crypto::SecureBuffer& key) {
  auto manager = std::make_shared<storage::StorageEncryptionManager>();
  manager->_activate_dek(key.view());
  return manager;
}

// Encrypted under `key` when one is given.
inline std::shared_ptr<storage::SQLiteBackend> open_store(const std::string& path,
                                                         const security::crypto::SecureBuffer* key) {
  if (key) return storage::EncryptedSQLiteBackend::open(path, unlocked(*key));
  return storage::SQLiteBackend::open(path);
}

}  // namespace orvel::bench
