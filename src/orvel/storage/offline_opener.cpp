// The encrypted store opener for offline tools.
#include "orvel/storage/offline_opener.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/env.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/security/crypto/hardware_fingerprint.hpp"
#include "orvel/security/crypto/memory_protection.hpp"
#include "orvel/security/crypto/storage_key_source.hpp"
#include "orvel/storage/cold_tier.hpp"
#include "orvel/storage/factory.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_kind.hpp"

namespace orvel::storage {

namespace fs = std::filesystem;

namespace {

const base::Logger& offline_opener_logger() {
  static const base::Logger& l = base::get_logger("orvel.storage");
  return l;
}

// How many node records the decrypt gate opens at most.
constexpr int kDecryptGateRecords = 20;

// A read-only connection that waits up to 30 s for a lock held elsewhere.
void open_tooling_connection(std::optional<sqlite::Connection>& slot, const fs::path& db_path) {
  sqlite::OpenOptions opts;
  opts.read_only = true;
  opts.busy_timeout_ms = 30'000;
  slot.emplace(db_path.string(), opts);
  slot->exec("PRAGMA busy_timeout=30000");
}

std::optional<std::string> tooling_meta(sqlite::Connection& conn, std::string_view key) {
  auto row = conn.query_one("SELECT value FROM metadata WHERE key=?", {std::string(key)});
  if (!row) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&(*row)[0])) return *text;
  return std::nullopt;
}

// The path in single quotes with each backslash (and quote) escaped.
std::string quoted_path(const fs::path& db_path) {
  std::string out = "'";
  for (char c : db_path.string()) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// Copies the key-source settings of `file` into the environment overlay,
// each only where the variable is not set yet (so the first line wins).
void apply_key_env_lines(std::string& content) {
  base::require_utf8(content);
  std::vector<std::string> lines = base::py_splitlines(content);
  for (std::string& raw : lines) {
    const std::string_view line = base::py_strip(raw);
    for (std::string_view name : TOOLING_ENV_NAMES) {
      if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != '=') continue;
      if (!base::get_env(name)) base::set_env_overlay(name, std::string(base::py_strip(line.substr(name.size() + 1))));
    }
    security::crypto::secure_wipe_bytes(raw);
  }
}

// The nearest ".env" at or above the store's folder, if it may be trusted.
void load_key_env_file(const fs::path& db_path) {
  const fs::path store = fs::weakly_canonical(fs::absolute(db_path));
  for (fs::path dir = store.parent_path();; dir = dir.parent_path()) {
    const fs::path candidate = dir / ".env";
    std::error_code ec;
    if (fs::symlink_status(candidate, ec).type() != fs::file_type::not_found && !ec) {
      std::string content;
      try {
        content = platform::read_own_file(candidate);
      } catch (const platform::UntrustedFileError& e) {
        offline_opener_logger()->warn(
            "[SEC-3] ignoring {}: {} -- storage key settings are read only from a .env file of your own that no "
            "one else can write",
            candidate.string(), e.what());
        return;
      }
      apply_key_env_lines(content);
      security::crypto::secure_wipe_bytes(content);
      return;
    }
    if (dir == dir.root_path() || dir.parent_path() == dir) return;
  }
}

}  // namespace

SecureBuffer _password(const fs::path& db_path) {
  load_key_env_file(db_path);
  std::optional<SecureBuffer> password = security::crypto::resolve_storage_password(std::nullopt, /*required=*/true);
  if (!password) throw StorageEncryptionError("Storage encryption enabled but ORVEL_STORAGE_PASSWORD not set");
  base::require_utf8(password->str());
  return std::move(*password);
}

bool _decrypt_gate_passes(const fs::path& db_path, const StorageEncryptionManager& manager) {
  std::optional<sqlite::Connection> conn;
  open_tooling_connection(conn, db_path);
  // A store whose schema is not made yet holds no record: the backend makes
  // the schema, as the daemon's does.
  if (!conn->query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'nodes'")) return true;
  sqlite::Statement st = conn->prepare("SELECT id, data FROM nodes");
  int opened = 0;
  while (opened < kDecryptGateRecords && st.step()) {
    const sqlite::Value data = st.column_value(1);
    // An archived payload lives in the cold sidecar; the hot rows decide.
    if (is_cold_sentinel(data)) continue;
    const auto* sealed = std::get_if<std::string>(&data);
    // A row in clear under the envelope (a seal cut short once its envelope
    // went in) says nothing of the key, which the envelope's authenticated
    // unwrap proved: the backend's open seals it, as the daemon's does.
    if (sealed != nullptr && record_in_clear(*sealed)) continue;
    ++opened;
    const std::string id(st.column_text(0));
    try {
      if (sealed == nullptr) continue;
      const SecureContent plain = manager.decrypt_record(*sealed, "nodes", id);
      const base::Json record = base::loads(plain.view_str());
      const auto content = record.is_object() ? record.find("content") : record.end();
      if (content != record.end() && content->is_string() && !core::is_unreadable(content->get<std::string>()))
        return true;
    } catch (const std::exception& e) {
      offline_opener_logger()->debug("decrypt gate: node {} did not open: {}", base::short_id(id), e.what());
    }
  }
  return opened == 0;
}

bool finish_seal_under_envelope(const fs::path& db_path, const StorageEncryptionManager& manager,
                                const StorageEncryptionOptions& encryption) {
  if (!holds_records_in_clear(db_path)) return false;
  // The backend's close wipes the manager it was given: it gets its own.
  auto sealing = std::make_shared<StorageEncryptionManager>(encryption);
  {
    const SecureBuffer dek = manager.get_dek_bytes();
    sealing->_activate_dek(dek.view());
  }
  BackendOptions backend_options;
  backend_options.path = db_path.string();
  backend_options.encryption_manager = sealing;
  try {
    create_storage_backend("encrypted_sqlite", backend_options)->close();
  } catch (...) {
    sealing->wipe();
    throw;
  }
  return true;
}

std::shared_ptr<EncryptedSQLiteBackend> open_encrypted_backend_for_tooling(const fs::path& db_path,
                                                                          const ToolingOpenOptions& options) {
  std::optional<std::string> salt, instance_uuid, wrapped;
  {
    std::optional<sqlite::Connection> conn;
    open_tooling_connection(conn, db_path);
    salt = tooling_meta(*conn, "encryption_salt");
    instance_uuid = tooling_meta(*conn, "instance_uuid");
    wrapped = tooling_meta(*conn, "wrapped_dek");
  }
  const auto missing = [](const std::optional<std::string>& v) { return !v || v->empty(); };
  if (missing(salt) || missing(instance_uuid) || missing(wrapped))
    throw base::Error(quoted_path(db_path) +
                      " is missing SEC-3 metadata (salt/uuid/wrapped_dek) -- not an initialized encrypted store");
  const security::crypto::Fingerprint fingerprint = security::crypto::collect_and_hash(*instance_uuid);
  std::optional<PQEnvelope> pq;
  {
    std::optional<sqlite::Connection> conn;
    open_tooling_connection(conn, db_path);
    pq = read_pq_envelope([&conn](std::string_view key) { return tooling_meta(*conn, key); });
  }

  auto manager = std::make_shared<StorageEncryptionManager>(options.encryption);
  try {
    {
      const SecureBuffer password = _password(db_path);
      const security::crypto::Bytes salt_bytes = base::hex_decode(*salt);
      const security::crypto::Bytes wrapped_bytes = base::base64_decode(*wrapped, base::Base64Mode::lenient);
      manager->unlock_from_password(Password(password.str()), salt_bytes, fingerprint, wrapped_bytes, pq);
    }
    if (!manager->is_unlocked()) throw base::Error("encryption manager did not unlock (wrong password?)");
    // Before the backend exists: its open-time work seals and heals rows,
    // which must never happen under a key that is not the store's.
    if (options.verify_decrypt && !_decrypt_gate_passes(db_path, *manager))
      throw base::Error(
          "decrypt gate FAILED: could not decrypt any node to real plaintext -- the DEK is wrong; refusing to write "
          "edges under a key the daemon cannot read");
    BackendOptions backend_options;
    backend_options.path = db_path.string();
    backend_options.encryption_manager = manager;
    auto backend = std::dynamic_pointer_cast<EncryptedSQLiteBackend>(
        create_storage_backend("encrypted_sqlite", backend_options));
    return backend;
  } catch (...) {
    manager->wipe();
    throw;
  }
}

}  // namespace orvel::storage
