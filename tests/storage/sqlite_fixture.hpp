#pragma once
// Shared pieces of the SQLite backend tests: a store in a private folder, a
// set clock, a fake cipher, and a second raw connection to the same file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/time.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/storage/record_cipher.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace orvel::testing {

// prefix followed by the decimal number.
inline std::string numbered(std::string_view prefix, long long n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

// A reversible stand-in for the storage encryption manager: XOR with a key
// byte, a 12-byte "nonce" and a 16-byte "tag" that binds the record type and
// id, so a blob opens only for what it was sealed for.
class FakeCipher : public storage::RecordCipher {
 public:
  explicit FakeCipher(std::uint8_t key = 0x5A) : key_(key) {}

  storage::Bytes encrypt_blob(std::span<const std::uint8_t> plaintext, std::string_view record_type,
                              std::string_view record_id) override {
    if (fail_encrypt || (!fail_id.empty() && record_id == fail_id))
      throw base::Error("Storage encryption not unlocked -- call unlock first");
    storage::Bytes out(12, 0x01);
    for (auto b : plaintext) out.push_back(static_cast<std::uint8_t>(b ^ key_));
    auto tag = tag_of(record_type, record_id);
    out.insert(out.end(), tag.begin(), tag.end());
    return out;
  }

  storage::Bytes decrypt_blob(std::span<const std::uint8_t> ciphertext, std::string_view record_type,
                              std::string_view record_id) override {
    if (ciphertext.size() < 28)
      throw base::Error("Blob decryption failed (wrong key or corrupted data): too short");
    auto tag = tag_of(record_type, record_id);
    if (!std::equal(tag.begin(), tag.end(), ciphertext.end() - 16))
      throw base::Error("Blob decryption failed (wrong key or corrupted data): tag mismatch");
    storage::Bytes out;
    for (auto it = ciphertext.begin() + 12; it != ciphertext.end() - 16; ++it)
      out.push_back(static_cast<std::uint8_t>(*it ^ key_));
    return out;
  }

  bool fail_encrypt = false;
  std::string fail_id;  // sealing fails for this record id only

 private:
  std::vector<std::uint8_t> tag_of(std::string_view type, std::string_view id) const {
    std::vector<std::uint8_t> tag(16, key_);
    std::size_t i = 0;
    for (char c : type) tag[i++ % 16] ^= static_cast<std::uint8_t>(c);
    for (char c : id) tag[i++ % 16] += static_cast<std::uint8_t>(c);
    return tag;
  }
  std::uint8_t key_;
};

// A backend whose embeddings go through a cipher (as the encrypted backend's do).
class CipherBackend : public storage::SQLiteBackend {
 public:
  CipherBackend(OpenKey key, const std::string& path, const storage::SQLiteOptions& options,
                std::shared_ptr<storage::RecordCipher> cipher)
      : SQLiteBackend(key, path, options), cipher_(std::move(cipher)) {}
  storage::RecordCipher* _embedding_enc() override { return cipher_.get(); }

 private:
  std::shared_ptr<storage::RecordCipher> cipher_;
};

class SQLiteTest : public ::testing::Test {
 public:
  std::filesystem::path store_path() const { return dir_ / "db/store.db"; }

  storage::SQLiteOptions options() const {
    storage::SQLiteOptions o;
    o.clock = &clock_;
    return o;
  }

  std::shared_ptr<storage::SQLiteBackend> open_store() {
    return storage::SQLiteBackend::open(store_path(), options());
  }

  std::shared_ptr<storage::SQLiteBackend> open_memory() {
    return storage::SQLiteBackend::open(std::string(":memory:"), options());
  }

  // A second connection to the store file, as another process would hold it.
  std::unique_ptr<storage::sqlite::Connection> raw_connection(int busy_ms = 0) const {
    storage::sqlite::OpenOptions o;
    o.busy_timeout_ms = busy_ms;
    return std::make_unique<storage::sqlite::Connection>(store_path().string(), o);
  }

  std::shared_ptr<core::MemoryNode> node(const std::string& id, const std::string& content) {
    auto n = core::MemoryNode::create(content, clock_);
    n->id = id;
    n->state = core::NodeState::ACTIVE;
    return n;
  }

  std::shared_ptr<core::MemoryEdge> edge(const std::string& id, const std::string& source,
                                         const std::string& target) {
    auto e = std::make_shared<core::MemoryEdge>(source, target, clock_);
    e->id = id;
    return e;
  }

  // The one value of a query on the backend's own connection.
  static storage::sqlite::Value scalar(storage::SQLiteBackend& b, const std::string& sql,
                                       const std::vector<storage::sqlite::Value>& params = {}) {
    auto rows = b.execute_raw(sql, params);
    if (rows.empty() || rows[0].empty()) return std::monostate{};
    return rows[0][0];
  }
  static std::int64_t scalar_int(storage::SQLiteBackend& b, const std::string& sql,
                                 const std::vector<storage::sqlite::Value>& params = {}) {
    auto v = scalar(b, sql, params);
    return std::holds_alternative<std::int64_t>(v) ? std::get<std::int64_t>(v) : -1;
  }
  static std::string scalar_text(storage::SQLiteBackend& b, const std::string& sql,
                                 const std::vector<storage::sqlite::Value>& params = {}) {
    auto v = scalar(b, sql, params);
    return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "<not text>";
  }

  TempDir dir_;
  FakeClock clock_{base::from_civil(2025, 1, 2, 3, 4, 5)};
};

}  // namespace orvel::testing
