#pragma once
// What the key manager suites share: a manager over an in-memory credential
// store with a fake clock, its protected members opened up, records of the
// right sizes made without liboqs, and reading stored JSON back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/security/crypto/key_management.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_credential_store.hpp"

namespace kmt {

namespace crypto = orvel::security::crypto;
using crypto::Bytes;
using crypto::SecureBuffer;
using orvel::testing::MemoryCredentialStore;
using Op = MemoryCredentialStore::Op;

inline constexpr std::string_view kService = crypto::KeyManager::KEYRING_SERVICE;

// The manager with its credential-store members reachable from tests.
class TestKeyManager : public crypto::KeyManager {
 public:
  using KeyManager::KeyManager;
  using KeyManager::get_master_key_bytes;
  using KeyManager::keyring_delete_chunked;
  using KeyManager::keyring_get_chunked;
  using KeyManager::keyring_set_chunked;
  using KeyManager::set_backup_kdf_cost;
  using KeyManager::store_kem_keypair;
  using KeyManager::store_signing_keypair;
  using KeyManager::update_kem_registry;
  using KeyManager::update_signing_registry;
};

inline Bytes filled(std::size_t n, std::uint8_t byte) { return Bytes(n, byte); }
inline SecureBuffer secret_filled(std::size_t n, std::uint8_t byte) { return SecureBuffer(Bytes(n, byte)); }

// Records with constant key bytes (`seed`, seed + 1, ...): enough for
// storage, never for cryptography.
inline crypto::SigningKeypairFields signing_fields(const std::string& key_id, std::uint8_t seed = 1) {
  crypto::SigningKeypairFields f;
  f.key_id = key_id;
  f.ed25519_public = filled(32, seed);
  f.ed25519_secret = secret_filled(32, seed + 1);
  f.mldsa_public = filled(1952, seed + 2);
  f.mldsa_secret = secret_filled(4032, seed + 3);
  return f;
}

inline crypto::KEMKeypairFields kem_fields(const std::string& key_id, std::uint8_t seed = 1) {
  crypto::KEMKeypairFields f;
  f.key_id = key_id;
  f.x25519_public = filled(32, seed);
  f.x25519_secret = secret_filled(32, seed + 1);
  f.kyber_public = filled(1568, seed + 2);
  f.kyber_secret = secret_filled(3168, seed + 3);
  return f;
}

inline orvel::base::Timestamp t0() { return orvel::base::from_civil(2026, 3, 1, 12, 0, 0); }

// A manager over a fresh store, with the clock at t0().
struct ManagerState {
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  orvel::testing::FakeClock clock{t0()};
  TestKeyManager manager{store, clock};

  std::optional<std::string> entry(const std::string& name) const { return store->peek(kService, name); }
  orvel::base::Json json_entry(const std::string& name) const {
    auto text = entry(name);
    EXPECT_TRUE(text.has_value()) << name;
    return orvel::base::loads(text.value_or("null"));
  }
  void put(const std::string& name, const std::string& value) { store->put(kService, name, value); }
  void put_json(const std::string& name, const orvel::base::Json& value) { put(name, orvel::base::dumps(value)); }
};

struct ManagerFixture : ::testing::Test, ManagerState {};

}  // namespace kmt
