#pragma once
// An encrypted store for the key rotation tests: a 2.0 envelope bound to this
// machine with the cheap Argon2id cost and a recovery wrap, sealed records and
// vectors with one plain vector beside them; checks that a passphrase or a
// recovery key opens every sealed value of the store.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/storage/record_cipher.hpp"
#include "orvel/storage/rotation_scheduler.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/unlock.hpp"
#include "storage/migration_fixture.hpp"

namespace orvel::testing {

inline const std::string kRotationUuid = "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";

class RotationStoreTest : public MigrationTest {
 public:
  // `nodes` nodes ("n<i>", each with a sealed 4-float vector, except n0's
  // vector, which is plain) and `edges` edges.
  void make_store(int nodes, int edges) {
    write_plain_store(nodes, edges);
    if (nodes > 0) {
      // Switch identities of n0, sealed beside the records.
      auto b = open_store();
      b->add_switch_identities("n0", {"imported_from=mem0 source_id=h1", "imported_from=mem0 source_id=h2"});
      b->close();
    }
    const base::Json r = encrypt_store(kRotationUuid);
    recovery_key = r["recovery_key_display"].get<std::string>();
    if (nodes > 0) {
      const std::vector<float> v{1.0f, 2.0f, 3.0f, 4.0f};
      raw_connection(5000)->execute("UPDATE nodes SET embedding = ? WHERE id = 'n0'", {*storage::pack_embedding(v)});
    }
  }

  std::shared_ptr<storage::StorageEncryptionManager> unlock(const std::string& passphrase = kPassphrase) {
    return storage::unlock_from_db_metadata(store_path(), passphrase, fast_manager());
  }

  std::unique_ptr<storage::RotationScheduler> scheduler(std::shared_ptr<storage::StorageEncryptionManager> manager,
                                                        const std::string& passphrase = kPassphrase,
                                                        storage::RotationEventCallback events = {},
                                                        storage::RotationSchedulerOptions options = {}) {
    if (options.clock == &base::system_clock()) options.clock = &clock_;
    return std::make_unique<storage::RotationScheduler>(
        store_path().string(), std::move(manager),
        [passphrase]() -> std::optional<security::crypto::SecureBuffer> {
          return security::crypto::SecureBuffer(security::crypto::ByteView(passphrase));
        },
        [] { return machine_fingerprint(kRotationUuid); }, storage::DEFAULT_DEK_ROTATION_DAYS,
        storage::DEFAULT_KEK_ROTATION_DAYS, std::move(events), std::move(options));
  }

  // Opens every sealed record and vector of the store with `m`; the number
  // that did not open.
  int unreadable_under(const storage::StorageEncryptionManager& m) {
    int bad = 0;
    for (const char* table : {"nodes", "edges"}) {
      for (const auto& row : rows(std::string("SELECT id, data FROM ") + table)) {
        try {
          m.decrypt_record(std::get<std::string>(row[1]), table, std::get<std::string>(row[0]));
        } catch (const std::exception&) {
          ++bad;
        }
      }
    }
    auto& cipher = const_cast<storage::StorageEncryptionManager&>(m);
    if (!rows("SELECT 1 FROM sqlite_master WHERE name = 'switch_identities'").empty()) {
      // Each memory's rows, opened for its id; a row of no memory is bad too.
      auto con = raw_connection(5000);
      storage::SwitchIdentityRows kept(*con);
      std::size_t seen = 0;
      for (const auto& id : rows("SELECT id FROM nodes UNION SELECT node_id FROM tombstones"))
        for (const auto& value : kept.values(std::get<std::string>(id[0]))) {
          ++seen;
          if (!std::holds_alternative<storage::sqlite::Blob>(value) ||
              !storage::opened_switch_identity(value, &cipher, std::get<std::string>(id[0])))
            ++bad;
        }
      bad += static_cast<int>(rows("SELECT 1 FROM switch_identities").size() - seen);
    }
    for (const auto& row : rows("SELECT id, embedding FROM nodes WHERE embedding IS NOT NULL")) {
      const auto& blob = std::get<storage::sqlite::Blob>(row[1]);
      if (!storage::is_encrypted_embedding(blob)) continue;
      if (!storage::unpack_embedding(blob, &cipher, std::get<std::string>(row[0]))) ++bad;
    }
    return bad;
  }

  // Whether the passphrase opens the envelope and then every sealed value.
  bool opens_with_passphrase(const std::string& passphrase) {
    try {
      return unreadable_under(*unlock(passphrase)) == 0;
    } catch (const std::exception&) {
      return false;
    }
  }
  bool opens_with_recovery(const std::string& key) {
    try {
      auto m = fast_manager();
      m->unlock_from_recovery(key, unb64(meta("wrapped_dek_recovery").value_or("")));
      return unreadable_under(*m) == 0;
    } catch (const std::exception&) {
      return false;
    }
  }

  // The plaintext of every record, by table and id (what a rotation must keep).
  std::vector<std::string> plaintexts(const storage::StorageEncryptionManager& m) {
    std::vector<std::string> out;
    for (const char* table : {"nodes", "edges"})
      for (const auto& row : rows(std::string("SELECT id, data FROM ") + table + " ORDER BY id"))
        out.push_back(m.decrypt_record(std::get<std::string>(row[1]), table, std::get<std::string>(row[0])).get_str());
    return out;
  }

  std::string recovery_key;
};

}  // namespace orvel::testing
