// The migrations' metadata helpers, embedding-column sealing and shared steps.
#include <algorithm>
#include <cstring>

#include <sqlite3.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/text.hpp"
#include "orvel/storage/migration_internal.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/store_files.hpp"
#include "orvel/storage/store_setup.hpp"

namespace orvel::storage {

namespace md = migration_detail;

namespace migration_detail {

const base::Logger& logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.migration");
  return l;
}

std::unique_ptr<sqlite::Connection> open_connection(const std::filesystem::path& db_path,
                                                    std::chrono::milliseconds default_wait,
                                                    const MigrationOptions& options, bool rewrites) {
  if (rewrites) refuse_linked_store(db_path);
  sqlite::OpenOptions opts;
  opts.busy_timeout_ms = static_cast<int>(options.busy_timeout.value_or(default_wait).count());
  opts.one_name = rewrites;
  return std::make_unique<sqlite::Connection>(db_path.string(), opts);
}

namespace {

constexpr std::uint64_t kBoundCheckBytes = std::uint64_t{1} << 20;
// Each page in the log is a frame: its 24-byte header and the page.
constexpr std::uint64_t kFrameHeaderBytes = 24;

std::uint64_t pragma_count(sqlite::Connection& conn, const char* pragma) {
  const auto row = conn.query_one(pragma);
  const auto* value = row ? std::get_if<std::int64_t>(&(*row)[0]) : nullptr;
  return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

}  // namespace

StoreBound::StoreBound(sqlite::Connection& conn, const std::filesystem::path& db_path,
                       std::optional<std::uint64_t> most_bytes)
    : conn_(conn), db_path_(db_path), log_path_(db_path.string() + "-wal"), most_bytes_(most_bytes) {}

void StoreBound::wrote(std::uint64_t bytes) {
  if (!most_bytes_) return;
  unchecked_ += bytes;
  if (unchecked_ >= kBoundCheckBytes) check();
}

void StoreBound::check() {
  if (!most_bytes_) return;
  unchecked_ = 0;
  const std::uint64_t page_size = pragma_count(conn_, "PRAGMA page_size");
  std::error_code ec;
  const std::uintmax_t on_disk = std::filesystem::file_size(db_path_, ec);
  const std::uint64_t file =
      std::max<std::uint64_t>(pragma_count(conn_, "PRAGMA page_count") * page_size, ec ? 0 : on_disk);
  const std::uintmax_t log = std::filesystem::file_size(log_path_, ec);
  int cached = 0, highwater = 0;
  sqlite3_db_status(conn_.handle(), SQLITE_DBSTATUS_CACHE_USED, &cached, &highwater, 0);
  const std::uint64_t cached_pages = page_size ? static_cast<std::uint64_t>(std::max(cached, 0)) / page_size + 1 : 0;
  const std::uint64_t taken = file + (ec ? 0 : static_cast<std::uint64_t>(log)) +
                              cached_pages * (page_size + kFrameHeaderBytes);
  peak_ = std::max(peak_, taken);
  if (taken > *most_bytes_) throw StoreSizeLimitPassed(*most_bytes_);
}

void rollback_quietly(sqlite::Connection& conn) noexcept {
  try {
    conn.rollback();
  } catch (const std::exception& e) {
    logger()->debug("rollback after a failed migration step failed: {}", e.what());
  }
}

std::string text_of(const sqlite::Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* b = std::get_if<sqlite::Blob>(&value)) return std::string(b->begin(), b->end());
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return base::float_repr(*d);
  return {};
}

Bytes bytes_of(const sqlite::Value& value) {
  if (const auto* b = std::get_if<sqlite::Blob>(&value)) return *b;
  if (const auto* s = std::get_if<std::string>(&value)) return Bytes(s->begin(), s->end());
  return {};
}

Bytes read_salt(sqlite::Connection& conn) {
  auto row = conn.query_one("SELECT value FROM metadata WHERE key = ?", {std::string("encryption_salt")});
  if (!row) throw StorageEncryptionError("No encryption salt found in metadata");
  return base::hex_decode(text_of((*row)[0]));
}

bool is_envelope_version(std::string_view version) {
  return version == STORAGE_ENCRYPTION_VERSION_V2 || version == STORAGE_ENCRYPTION_VERSION_V3;
}

Bytes envelope_wrapped_dek(sqlite::Connection& conn, ByteView hw_fingerprint, std::string_view purpose) {
  if (hw_fingerprint.empty())
    throw StorageEncryptionError("Envelope-encrypted database requires hw_fingerprint for " + std::string(purpose));
  const std::string wrapped = _get_metadata_value(conn, "wrapped_dek");
  if (wrapped.empty()) throw StorageEncryptionError("No wrapped_dek found in metadata");
  return base::base64_decode(wrapped, base::Base64Mode::lenient);
}

void unlock_envelope(sqlite::Connection& conn, StorageEncryptionManager& manager, const Password& password,
                     ByteView salt, ByteView hw_fingerprint, ByteView wrapped_dek) {
  const auto pq = read_pq_envelope(
      [&conn](std::string_view key) -> std::optional<std::string> { return _get_metadata_value(conn, key); });
  manager.unlock_from_password(password, salt, hw_fingerprint, wrapped_dek, pq);
}

void unlock_v1(StorageEncryptionManager& manager, const Password& password, ByteView salt) {
  SecureBuffer v1_key = manager._derive_v1_key(password, salt);
  security::crypto::WipeOnExit<SecureBuffer> wipe_key(v1_key);
  manager.unlock_from_v1_key(v1_key.view());
}

bool fold_content(base::Json& record, const sqlite::Value& column) {
  if (!record.is_object() || record.contains("content") || sqlite::is_null(column)) return false;
  if (const auto* i = std::get_if<std::int64_t>(&column))
    record["content"] = *i;
  else if (const auto* d = std::get_if<double>(&column))
    record["content"] = *d;
  else
    record["content"] = text_of(column);
  return true;
}

Bytes seal_embedding_cell(StorageEncryptionManager& manager, ByteView plain, std::string_view node_id) {
  Bytes sealed = manager.encrypt_blob(std::span<const std::uint8_t>(plain.data(), plain.size()),
                                      EMBEDDING_AAD_RECORD_TYPE, node_id);
  constexpr std::size_t magic = sizeof(EMBEDDING_ENVELOPE_MAGIC);
  Bytes cell(magic + sealed.size());
  std::memcpy(cell.data(), EMBEDDING_ENVELOPE_MAGIC, magic);
  if (!sealed.empty()) std::memcpy(cell.data() + magic, sealed.data(), sealed.size());
  return cell;
}

void begin_immediate(sqlite::Connection& conn) { conn.exec("BEGIN IMMEDIATE"); }

void commit_new_envelope(sqlite::Connection& conn, const MigrationOptions& options, const std::string& recovery_key) {
  for (const auto& key : options.drop_metadata) conn.execute("DELETE FROM metadata WHERE key = ?", {key});
  for (const auto& [key, value] : options.add_metadata)
    conn.execute("INSERT INTO metadata (key, value) VALUES (?, ?) ON CONFLICT(key) DO NOTHING", {key, value});
  if (options.before_commit) options.before_commit(recovery_key);
  setup_step("seal: before commit");
  conn.commit();
  setup_step("seal: committed");
}

}  // namespace migration_detail

// ---- metadata ------------------------------------------------------------------------------------

namespace {

std::optional<sqlite::Row> migration_meta_row(sqlite::Connection& conn, std::string_view key) {
  return conn.query_one("SELECT value FROM metadata WHERE key = ?", {std::string(key)});
}

}  // namespace

bool _is_encrypted(sqlite::Connection& conn) {
  auto row = migration_meta_row(conn, "encrypted");
  if (!row) return false;
  const auto* text = std::get_if<std::string>(&(*row)[0]);
  return text != nullptr && *text == "true";
}

std::string _get_encryption_version(sqlite::Connection& conn) {
  auto row = migration_meta_row(conn, "encryption_version");
  return row ? md::text_of((*row)[0]) : std::string("0");
}

std::string _get_metadata_value(sqlite::Connection& conn, std::string_view key) {
  auto row = migration_meta_row(conn, key);
  return row ? md::text_of((*row)[0]) : std::string();
}

Bytes _get_or_create_salt(sqlite::Connection& conn, const StorageEncryptionManager& manager) {
  if (auto row = migration_meta_row(conn, "encryption_salt")) return base::hex_decode(md::text_of((*row)[0]));
  Bytes salt = manager.generate_salt();
  conn.execute("INSERT INTO metadata (key, value) VALUES (?, ?)",
               {std::string("encryption_salt"), base::hex_encode(salt.data(), salt.size())});
  // Durable before anything else is written: a failed run leaves the salt,
  // and the next run reuses it.
  conn.commit();
  return salt;
}

void _store_envelope_metadata(sqlite::Connection& conn, const FirstBootResult& result, std::string_view instance_uuid) {
  MetadataEntries entries = result.metadata_entries();
  entries.emplace_back("schema_version", std::string(ENVELOPE_SCHEMA_VERSION));
  entries.emplace_back("instance_uuid", std::string(instance_uuid));
  for (const auto& [key, value] : entries)
    conn.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", {key, value});
}

// ---- embedding column --------------------------------------------------------------------------

bool _has_embedding_column(sqlite::Connection& conn) {
  for (const sqlite::Row& row : conn.query("PRAGMA table_info(nodes)"))
    if (row.size() > 1 && md::text_of(row[1]) == "embedding") return true;
  return false;
}

std::int64_t _encrypt_embedding_column(sqlite::Connection& conn, StorageEncryptionManager& manager,
                                       const std::function<void(std::size_t)>& after_each) {
  if (!_has_embedding_column(conn)) return 0;
  const auto rows = conn.query("SELECT id, embedding FROM nodes WHERE embedding IS NOT NULL");
  std::int64_t count = 0;
  for (const sqlite::Row& row : rows) {
    const Bytes cell = md::bytes_of(row[1]);
    if (cell.empty() || is_encrypted_embedding(cell)) continue;
    const std::string id = md::text_of(row[0]);
    Bytes sealed = md::seal_embedding_cell(manager, cell, id);
    const std::size_t size = sealed.size();
    conn.execute("UPDATE nodes SET embedding = ? WHERE id = ?", {std::move(sealed), row[0]});
    ++count;
    if (after_each) after_each(size);
  }
  return count;
}

std::int64_t _decrypt_embedding_column(sqlite::Connection& conn, StorageEncryptionManager& manager) {
  if (!_has_embedding_column(conn)) return 0;
  const auto rows = conn.query("SELECT id, embedding FROM nodes WHERE embedding IS NOT NULL");
  std::int64_t count = 0;
  constexpr std::size_t magic = sizeof(EMBEDDING_ENVELOPE_MAGIC);
  for (const sqlite::Row& row : rows) {
    const Bytes cell = md::bytes_of(row[1]);
    if (!is_encrypted_embedding(cell)) continue;
    Bytes plain = manager.decrypt_blob(std::span<const std::uint8_t>(cell).subspan(magic), EMBEDDING_AAD_RECORD_TYPE,
                                       md::text_of(row[0]));
    conn.execute("UPDATE nodes SET embedding = ? WHERE id = ?", {std::move(plain), row[0]});
    ++count;
  }
  return count;
}

}  // namespace orvel::storage
