#pragma once
// Stores for the at-rest migration, unlock and opener tests: plaintext stores
// written through the SQLite backend, 1.0 stores sealed by hand under the
// legacy record key, envelope stores made by encrypt_database, all with the
// cheap Argon2id cost; raw reads and writes of the file beside them.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/base/digest.hpp"
#include "orvel/security/crypto/hardware_fingerprint.hpp"
#include "orvel/storage/migration.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "storage/encryption_fixture.hpp"
#include "storage/sqlite_fixture.hpp"
#include "support/env_scope.hpp"

namespace orvel::testing {

class MigrationTest : public SQLiteTest {
 public:
  void SetUp() override {
    // The cross-check of encrypt_database reads it; tests set it themselves.
    env.unset("ORVEL_STORAGE_PASSWORD");
  }

  std::string path() const { return store_path().string(); }

  static storage::MigrationOptions fast() {
    storage::MigrationOptions o;
    o.encryption = fast_options();
    return o;
  }
  static std::shared_ptr<storage::StorageEncryptionManager> fast_manager() {
    return std::make_shared<storage::StorageEncryptionManager>(fast_options());
  }

  // This machine's fingerprint bound to `instance_uuid`, probed once per id.
  static security::crypto::Bytes machine_fingerprint(const std::string& instance_uuid) {
    static std::map<std::string, security::crypto::Bytes> cache;
    auto it = cache.find(instance_uuid);
    if (it == cache.end()) {
      const auto fp = security::crypto::collect_and_hash(instance_uuid);
      it = cache.emplace(instance_uuid, security::crypto::Bytes(fp.begin(), fp.end())).first;
    }
    return it->second;
  }

  // A plaintext store of `nodes` nodes (content "memory <i>", ids "n<i>";
  // every node a 4-float vector when `embeddings`) and `edges` edges chained
  // over them (ids "e<i>").
  void write_plain_store(int nodes, int edges, bool embeddings = true) {
    auto b = open_store();
    for (int i = 0; i < nodes; ++i) {
      auto n = node(numbered("n", i), numbered("memory ", i));
      if (embeddings) n->content_embedding = std::vector<float>{0.5f, -1.0f, float(i), 2.25f};
      ASSERT_TRUE(b->save_node(n));
    }
    for (int i = 0; i < edges; ++i)
      ASSERT_TRUE(b->save_edge(edge(numbered("e", i), numbered("n", i % nodes), numbered("n", (i + 1) % nodes))));
    b->close();
  }

  // A 1.0 store: the plaintext store's records and embeddings sealed directly
  // under the legacy record key, marked encrypted, stamped `version` (none
  // when empty), with the salt kSalt.
  void write_v1_store(int nodes, int edges, const std::string& version = "1.0", bool placeholder_content = true) {
    write_plain_store(nodes, edges);
    seal_as_v1(version, placeholder_content);
  }
  // The plaintext store's rows sealed so, as write_v1_store does.
  void seal_as_v1(const std::string& version = "1.0", bool placeholder_content = true) {
    storage::StorageEncryptionManager m(fast_options());
    auto key = m._derive_v1_key(kPassphrase, kSalt);
    m.unlock_from_v1_key(key.view());
    auto c = raw_connection(5000);
    c->exec("BEGIN");
    for (const auto& row : c->query("SELECT id, data FROM nodes")) {
      const auto& id = std::get<std::string>(row[0]);
      c->execute("UPDATE nodes SET data = ? WHERE id = ?",
                 {m.encrypt_record(std::get<std::string>(row[1]), "nodes", id), id});
      if (placeholder_content) c->execute("UPDATE nodes SET content = '[ENCRYPTED]' WHERE id = ?", {id});
    }
    for (const auto& row : c->query("SELECT id, data FROM edges")) {
      const auto& id = std::get<std::string>(row[0]);
      c->execute("UPDATE edges SET data = ? WHERE id = ?",
                 {m.encrypt_record(std::get<std::string>(row[1]), "edges", id), id});
    }
    for (const auto& row : c->query("SELECT id, embedding FROM nodes WHERE embedding IS NOT NULL")) {
      const auto& id = std::get<std::string>(row[0]);
      c->execute("UPDATE nodes SET embedding = ? WHERE id = ?",
                 {*storage::pack_embedding(storage::unpack_embedding(std::get<storage::sqlite::Blob>(row[1])), &m, id),
                  id});
    }
    set_meta(*c, "encrypted", "true");
    set_meta(*c, "encryption_salt", base::hex_encode(kSalt.data(), kSalt.size()));
    if (!version.empty()) set_meta(*c, "encryption_version", version);
    c->commit();
  }

  // encrypt_database of a plaintext store bound to this machine and `uuid`.
  base::Json encrypt_store(const std::string& uuid = "0e8d8f6e-1111-4222-8333-444455556666",
                           bool verify_after = false) {
    return storage::encrypt_database(store_path(), kPassphrase, machine_fingerprint(uuid), uuid, verify_after,
                                     fast());
  }

  static void set_meta(storage::sqlite::Connection& c, const std::string& key, const std::string& value) {
    c.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", {key, value});
  }
  void set_meta(const std::string& key, const std::string& value) { set_meta(*raw_connection(5000), key, value); }
  void delete_meta(const std::string& key) {
    raw_connection(5000)->execute("DELETE FROM metadata WHERE key = ?", {key});
  }
  std::optional<std::string> meta(const std::string& key) {
    auto row = raw_connection(5000)->query_one("SELECT value FROM metadata WHERE key = ?", {key});
    if (!row || storage::sqlite::is_null((*row)[0])) return std::nullopt;
    return std::get<std::string>((*row)[0]);
  }
  std::vector<storage::sqlite::Row> rows(const std::string& sql) { return raw_connection(5000)->query(sql); }

  // Every row of the store's three tables, in a fixed order.
  std::vector<storage::sqlite::Row> store_dump() {
    auto all = rows("SELECT key, value, NULL, NULL FROM metadata ORDER BY key");
    for (auto& r : rows("SELECT id, content, data, embedding FROM nodes ORDER BY id")) all.push_back(std::move(r));
    for (auto& r : rows("SELECT id, source_node, target_node, data FROM edges ORDER BY id")) all.push_back(std::move(r));
    return all;
  }

  // The store file's bytes (the store is closed between steps, so its WAL is
  // folded in).
  std::string file_bytes() const { return dir_.read("db/store.db"); }

  EnvScope env;
};

}  // namespace orvel::testing
