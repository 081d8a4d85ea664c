// EncryptedSQLiteBackend at open: the sealed-store schema migration, the
// heal that seals node and edge rows still stored in clear, and the clearing
// of what those rows left in clear in the file and its write-ahead log.
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/storage/encrypted_sqlite_backend_internal.hpp"
#include "orvel/storage/encryption.hpp"
#include "orvel/storage/one_time_pass.hpp"
#include "orvel/storage/pending_reclaim.hpp"
#include "orvel/storage/record_text.hpp"
#include "orvel/storage/store_kind.hpp"

namespace orvel::storage {

using encrypted_detail::logger;

namespace {

// The store's file name, as the log names it.
std::string file_name_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The heal's short form of an id: its first 8 characters, "(empty)" for none.
std::string heal_id(const std::string& id) {
  if (id.empty()) return "(empty)";
  return std::string(base::short_id(id));
}

// Edge rows sealed per transaction by the edge heal.
constexpr std::size_t kEdgeHealChunk = 1000;

// The tests' stop between the sealing and its clearing.
std::mutex& sealed_hook_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void()>& sealed_hook() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static std::function<void()>& hook = *new std::function<void()>;
  return hook;
}

// A backfill value as JSON gave it: numbers as numbers, texts as texts.
sqlite::Value backfill_value(const base::Json& v) {
  if (v.is_null()) return std::monostate{};
  if (v.is_boolean()) return std::int64_t{v.get<bool>() ? 1 : 0};
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  return base::dumps(v);
}

// `key` of an object: the value (null included) when present, `fallback` when absent.
sqlite::Value present_or(const base::Json& object, const char* key, sqlite::Value fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it == object.end() ? fallback : backfill_value(*it);
}

std::int64_t truthy_flag(const base::Json& record, const char* key) {
  auto it = record.find(key);
  return (it != record.end() && base::truthy(*it)) ? 1 : 0;
}

}  // namespace

// ---- schema migration ----------------------------------------------------------------------------

void EncryptedSQLiteBackend::_migrate_schema() {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  _migrate_schema_locked();
}

void EncryptedSQLiteBackend::_migrate_schema_locked() {
  sqlite::Connection& c = conn();
  // 1-2
  const auto existing = _get_existing_columns("nodes");
  std::vector<std::string> added;
  for (const auto& col : MS1_COLUMNS) {
    if (existing.contains(std::string(col.name))) continue;
    c.exec(std::string(col.add_statement).c_str());
    added.emplace_back(col.name);
  }
  // The backfill's pass begins before anything of the migration is committed
  // (the fingerprints' blanking below commits the added columns with it): a
  // stop that comes first leaves the columns unmade, for the next opening to
  // add and fill. An opening that finds them made does not fill them.
  const std::int64_t node_count = added.empty() ? 0 : count_nodes();
  std::optional<OneTimePass> announced;
  if (node_count > 0)
    announced.emplace(fmt::format("the schema migration of {}: filling the new columns of its {} memories",
                                  file_name_of(_path), node_count));
  // 3: digests of plaintext content can be guessed offline
  if (existing.contains("content_fingerprint")) {
    const std::int64_t blanked =
        c.execute("UPDATE nodes SET content_fingerprint = NULL WHERE content_fingerprint IS NOT NULL");
    if (blanked > 0) {
      c.commit();
      logger()->warn(
          "[i-0118] blanked {} plaintext content_fingerprint value(s) (S1515: offline-guessable md5 of "
          "pre-encryption content). Run a store maintenance pass that also checkpoints the WAL and runs VACUUM "
          "(sqlite3 <store> 'PRAGMA wal_checkpoint(TRUNCATE); VACUUM;') with the daemon stopped -- until then the "
          "old values persist in freed pages.",
          blanked);
    }
  }
  // 4: nothing added, at most the version moves on; no record is opened
  if (added.empty()) {
    std::optional<std::string> current;
    if (auto row = c.query_one("SELECT value FROM metadata WHERE key = 'schema_version'"))
      if (const auto* v = std::get_if<std::string>(&(*row)[0])) current = *v;
    if (_version_is_older(current, SCHEMA_VERSION)) {
      logger()->info(
          "MS-1 encrypted: version catch-up {} -> {} (skipping the blocking full-decrypt rebackfill; stub columns "
          "self-heal on save, blob is source of truth)",
          current.value_or("0.0.0"), SCHEMA_VERSION);
      c.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
                {std::string("schema_version"), std::string(SCHEMA_VERSION)});
      c.commit();
    }
    return;
  }
  // 5-7
  logger()->info("MS-1 encrypted schema migration: added columns {}", py_names_repr(added));
  c.exec("CREATE INDEX IF NOT EXISTS idx_nodes_has_spec ON nodes(has_spec)");
  c.exec("CREATE INDEX IF NOT EXISTS idx_nodes_is_gateway ON nodes(is_gateway)");
  c.exec("CREATE INDEX IF NOT EXISTS idx_nodes_cluster ON nodes(cluster_id)");
  // Recorded before any record is opened: a backfill cut short is not repeated.
  c.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
            {std::string("schema_version"), std::string(SCHEMA_VERSION)});
  c.commit();
  // 8-12
  if (node_count > 0) {
    logger()->info("  Backfilling {} encrypted nodes (decrypt + extract)...", node_count);
    std::vector<SealedRow> rows;
    for (auto& row : c.query("SELECT id, data FROM nodes")) {
      const auto* id = std::get_if<std::string>(&row[0]);
      const auto* data = std::get_if<std::string>(&row[1]);
      rows.emplace_back(id ? *id : std::string(), data ? *data : std::string());
    }
    std::vector<std::string> spec_fields;
    for (auto name : core::get_node_class()->spec_field_names()) spec_fields.emplace_back(name);
    spec_fields.emplace_back("spec");
    std::int64_t backfilled = 0;
    std::int64_t embed_count = 0;
    c.exec("BEGIN");
    try {
      sqlite::Statement update = c.prepare(
          "UPDATE nodes SET accessibility = ?, salience_score = ?, cluster_id = ?, is_gateway = ?, "
          "last_accessed = ?, access_count = ?, superseded_by = ?, supersedes = ?, significant = ?, "
          "decay_resistance = ?, has_spec = ?, sensitivity = ?, consolidated_at = ? WHERE id = ?");
      for (const auto& [id, data] : rows) {
        base::Json record;
        try {
          SecureContent plain = _enc->decrypt_record(data, "nodes", id);
          record = base::loads(plain.view_str());
          if (!record.is_object()) throw base::TypeError("node record is not an object");
        } catch (const StorageEncryptionError&) {
          logger()->debug("  Skip backfill for {} (decrypt/parse failed)", id);
          continue;
        } catch (const base::Error&) {  // not UTF-8, not JSON, not an object
          logger()->debug("  Skip backfill for {} (decrypt/parse failed)", id);
          continue;
        }
        const base::Json empty = base::Json::object();
        auto salience_it = record.find("salience");
        const base::Json& salience = salience_it == record.end() ? empty : *salience_it;
        auto temporal_it = record.find("temporal");
        const base::Json& temporal = temporal_it == record.end() ? empty : *temporal_it;
        std::int64_t has_spec = 0;
        for (const auto& name : spec_fields) {
          auto it = record.find(name);
          if (it != record.end() && !it->is_null()) has_spec = 1;
        }
        const std::array<sqlite::Value, 14> values = {
            present_or(record, "accessibility", 1.0),
            salience.is_object() ? present_or(salience, "score", 0.5) : sqlite::Value(0.5),
            present_or(record, "cluster_id", std::monostate{}),
            truthy_flag(record, "is_gateway"),
            present_or(temporal, "last_accessed", std::monostate{}),
            present_or(temporal, "access_count", std::int64_t{0}),
            present_or(record, "superseded_by", std::monostate{}),
            present_or(record, "supersedes", std::monostate{}),
            truthy_flag(record, "significant"),
            present_or(record, "decay_resistance", 1.0),
            has_spec,
            present_or(record, "sensitivity", std::monostate{}),
            present_or(temporal, "consolidated_at", std::monostate{}),
            id};
        update.bind_all(values);
        update.run();
        auto embedding_it = record.find("content_embedding");
        if (embedding_it != record.end() && embedding_it->is_array() && !embedding_it->empty()) {
          if (auto values_f = json_embedding_values(*embedding_it)) {
            if (auto packed = _pack_embedding(*values_f, id)) {
              c.execute("UPDATE nodes SET embedding = ? WHERE id = ?", {std::move(*packed), id});
              ++embed_count;
            }
          }
        }
        ++backfilled;
      }
      logger()->info("  Backfilled {}/{} nodes ({} embeddings)", backfilled, node_count, embed_count);
      c.commit();
    } catch (...) {
      c.rollback();
      throw;
    }
  }
  announced.reset();
  logger()->info("MS-1 encrypted schema migration complete (v{})", SCHEMA_VERSION);
}

// ---- the heal -----------------------------------------------------------------------------------------

bool EncryptedSQLiteBackend::heal_allowed(std::string_view what) {
  const std::uint64_t generation = _enc->key_generation();
  if (generation != 0 && _key_opened_generation.load(std::memory_order_acquire) == generation) return true;
  if (probe_key({}) != false) return true;  // a sealed row opened, or none is sealed yet
  logger()->warn(
      "[SEC-HEAL] plaintext {} left in clear: the current data key opens none of this store's sealed rows, so it is "
      "not this store's key and what it sealed could not be read back",
      what);
  return false;
}

std::int64_t EncryptedSQLiteBackend::_auto_encrypt_plaintext_nodes() {
  struct PlainRow {
    std::string id;
    std::optional<std::string> content;
    std::string data;
    Bytes embedding;
  };
  std::vector<PlainRow> rows;
  {
    // A row in clear by its form, as the edges below: a sealed record is
    // base64 and never begins with "{", whatever the content column holds
    // (a memory whose whole text is the placeholder, or no text at all).
    // And a row whose content column holds readable text, whatever its
    // record is: one that cannot be rebuilt is said so.
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::Statement st =
        conn().prepare("SELECT id, content, data, embedding FROM nodes WHERE " + std::string(RECORD_IN_CLEAR_SQL) +
                       " OR content != ?");
    st.bind_text(1, ENCRYPTED_CONTENT_SENTINEL);
    while (st.step()) {
      PlainRow row{std::string(st.column_text(0)), st.column_opt_text(1),
                   st.column_type(2) == 3 ? std::string(st.column_text(2)) : std::string(), {}};
      if (!st.column_is_null(3)) {
        auto b = st.column_blob(3);
        row.embedding.assign(b.begin(), b.end());
      }
      rows.push_back(std::move(row));
    }
  }
  if (rows.empty() || !heal_allowed("nodes")) return 0;
  const OneTimePass announced(
      fmt::format("the heal of {}: sealing the {} memories stored in clear", file_name_of(_path), rows.size()));
  std::int64_t healed = 0;
  for (const auto& row : rows) {
    try {
      base::Json record = base::loads(row.data);
      if (!record.is_object()) throw base::TypeError("stored node record is not an object");
      if (!record.contains("content") && row.content) record["content"] = *row.content;
      NodePtr node = _reattach_embedding(core::get_node_class()->from_dict(record, clock()), row.embedding);
      if (save_node(node)) ++healed;
    } catch (const std::exception& e) {
      logger()->warn("[SEC-HEAL] Failed to encrypt plaintext node {}: {}", heal_id(row.id), e.what());
    }
  }
  if (healed > 0) logger()->info("[SEC-HEAL] Auto-encrypted {} plaintext nodes on boot", healed);
  return healed;
}

std::int64_t EncryptedSQLiteBackend::_auto_encrypt_plaintext_edges() {
  // A sealed record is base64 and never begins with "{".
  std::vector<SealedRow> rows;
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::Statement st =
        conn().prepare("SELECT id, data FROM edges WHERE " + std::string(RECORD_IN_CLEAR_SQL));
    while (st.step()) rows.emplace_back(std::string(st.column_text(0)), std::string(st.column_text(1)));
  }
  if (rows.empty() || !heal_allowed("edges")) return 0;
  const OneTimePass announced(
      fmt::format("the heal of {}: sealing the {} links stored in clear", file_name_of(_path), rows.size()));
  std::int64_t healed = 0;
  for (std::size_t start = 0; start < rows.size(); start += kEdgeHealChunk) {
    const std::size_t end = std::min(rows.size(), start + kEdgeHealChunk);
    std::int64_t chunk_healed = 0;
    try {
      _transaction([&](sqlite::Connection& c) {
        for (std::size_t i = start; i < end; ++i) {
          const auto& [id, data] = rows[i];
          try {
            const base::Json record = base::loads(data);
            if (!record.is_object()) throw base::TypeError("stored edge record is not an object");
            EdgePtr edge = core::MemoryEdge::from_dict(record, clock());
            if (edge->id != id) throw base::ValueError("the record's id " + base::py_repr(edge->id) + " is not the row's");
            const std::string sealed = _enc->encrypt_record(stored_record_text(edge->to_dict()), "edges", id);
            if (c.execute("UPDATE edges SET data = ? WHERE id = ? AND data = ?", {sealed, id, data}) > 0)
              ++chunk_healed;
          } catch (const std::exception& e) {
            logger()->warn("[SEC-HEAL] Failed to encrypt plaintext edge {}: {}", heal_id(id), e.what());
          }
        }
      });
      healed += chunk_healed;
    } catch (const std::exception& e) {
      logger()->warn("[SEC-HEAL] Failed to encrypt {} plaintext edges (left in clear): {}", end - start,
                     sqlite::cause_text(e));
    }
  }
  if (healed > 0) logger()->info("[SEC-HEAL] Auto-encrypted {} plaintext edges on boot", healed);
  return healed;
}

std::int64_t EncryptedSQLiteBackend::_auto_encrypt_plaintext_switch_identities() {
  const std::string table(SWITCH_IDENTITIES_TABLE);
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    if (!keeps_switch_identity_rows(conn()) ||
        !conn().query_one("SELECT 1 FROM " + table + " WHERE typeof(identity) = 'text' LIMIT 1"))
      return 0;
  }
  if (!heal_allowed("switch identities")) return 0;
  std::int64_t in_clear = 0;
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    if (const auto row = conn().query_one("SELECT count(*) FROM " + table + " WHERE typeof(identity) = 'text'"))
      if (const auto* n = std::get_if<std::int64_t>(&(*row)[0])) in_clear = *n;
  }
  const OneTimePass announced(fmt::format(
      "the heal of {}: sealing the {} switch record identities stored in clear", file_name_of(_path), in_clear));
  // Chunk by chunk, each read and sealed in a transaction of its own: a
  // store may hold millions of rows, or a few of many megabytes each.
  SwitchIdentityRewrite how;
  how.sealer = _enc.get();
  how.text_rows_only = true;
  how.in_chunk = [this](const std::function<void()>& chunk) { _transaction([&](sqlite::Connection&) { chunk(); }); };
  SwitchIdentityPass pass;
  try {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    rewrite_switch_identities(conn(), how, pass);
  } catch (const std::exception& e) {
    logger()->warn(
        "[SEC-HEAL] Failed to encrypt plaintext switch identities ({} sealed, the others left in clear until the "
        "next open): {}",
        pass.rewritten, sqlite::cause_text(e));
  }
  if (pass.rewritten > 0)
    logger()->info("[SEC-HEAL] Auto-encrypted {} plaintext switch identities on boot", pass.rewritten);
  return pass.rewritten;
}

// ---- clearing what the sealed rows left in clear -------------------------------------------------

void EncryptedSQLiteBackend::_set_sealed_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(sealed_hook_mu());
  sealed_hook() = std::move(hook);
}

void EncryptedSQLiteBackend::_run_sealed_hook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> hold(sealed_hook_mu());
    hook = sealed_hook();
  }
  if (hook) hook();
}

void EncryptedSQLiteBackend::_clear_after_heal(std::int64_t sealed) {
  if (_path == ":memory:") return;
  const std::string name = std::filesystem::path(_path).filename().string();
  if (sealed > 0) {
    std::error_code size_error;
    const auto store_bytes = std::filesystem::file_size(_path, size_error);
    const OneTimePass announced(fmt::format(
        "the heal of {}: rewriting the store ({:.1f} MB) to clear away the clear-text copies of {} sealed rows", name,
        size_error ? 0.0 : static_cast<double>(store_bytes) / 1e6, sealed));
    // The rows were rewritten in place: their old pages stay in the file
    // until a checkpoint copies the new ones over them, and the log keeps the
    // frames between. A one-time full rewrite leaves none of them.
    const auto started = std::chrono::steady_clock::now();
    // The store alone: the sidecar holds no rows of the store's.
    if (const VacuumOutcome done = SQLiteBackend::vacuum_files(); done.rebuilt && done.cleared) {
      logger()->info(
          "[SEC-HEAL] Cleared the clear-text copies of {} sealed rows out of {} and its write-ahead log (the store "
          "rewritten once in {:.1f}s)",
          sealed, name, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      return;
    }
    if (reclaim_pending()) {
      // vacuum() has said so ([IBA-2]); the truncation ends once the reader goes.
      logger()->info(
          "[SEC-HEAL] Rewrote {} without the clear-text copies of {} sealed rows; they leave {} and {}-wal once "
          "the other connection reading the store is done",
          name, sealed, name, name);
      return;
    }
    // The VACUUM failed (logged), or the connection serves its opening
    // thread only and a reader held the truncation up (logged).
    logger()->warn(
        "[SEC-HEAL] the clear-text copies of {} sealed rows could not be cleared out of {}: readable pieces of "
        "them may remain in its free space or its write-ahead log until the store is next vacuumed",
        sealed, name);
  }
  // Every open: whatever a kill left in the log, or in old pages the log
  // would have replaced, is folded in and cut away before the store serves.
  // An empty log (a store last closed in order) leaves nothing to fold in,
  // and the open then writes nothing at all.
  _cut_log_at_open();
}

}  // namespace orvel::storage
