// What a set-up makes: its statements and its metadata keys.
#include "orvel/storage/store_setup.hpp"

#include <mutex>

#include "orvel/storage/encryption.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::storage {

std::vector<std::string> set_up_statements() {
  std::vector<std::string> statements;
  const auto add = [&](std::string_view sql) { statements.emplace_back(sql); };
  add(CREATE_METADATA_SQL);
  add(CREATE_NODES_SQL);
  add(CREATE_EDGES_SQL);
  for (const auto& index : NODE_INDEXES) add(index.sql);
  for (const auto& [name, sql] : SQLiteBackend::_EDGE_INDEXES) add(sql);
  add(CREATE_STAGING_SQL);
  add(STAGING_INDEX.sql);
  add(CREATE_TOMBSTONES_SQL);
  for (const auto& column : MS1_COLUMNS) add(column.add_statement);
  for (const auto& index : MS1_INDEXES) add(index.sql);
  for (const auto& index : LATE_INDEXES) add(index.sql);
  // As SQLiteBackend::_ensure_switch_identities makes them.
  add(SWITCH_IDENTITIES_TABLE_SQL);
  add(SWITCH_IDENTITIES_INDEX_SQL);
  return statements;
}

std::vector<std::vector<std::string>> earlier_set_up_statements() {
  // Earlier versions made every table and index with this version's
  // statements but the switch identities', which named their memory by its
  // id.
  const std::string table(SWITCH_IDENTITIES_TABLE);
  return {{"CREATE TABLE IF NOT EXISTS " + table + " (node_id TEXT NOT NULL, identity NOT NULL)",
           "CREATE INDEX IF NOT EXISTS idx_switch_identities_node ON " + table + "(node_id)"}};
}

const std::vector<std::string>& set_up_metadata_keys() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const std::vector<std::string>& keys = *new std::vector<std::string>([] {
    std::vector<std::string> out = {
        // the key envelope (FirstBootResult::metadata_entries) with its salt and instance id
        "encrypted", "encryption_version", "wrapped_dek", "wrapped_dek_recovery", "hw_fingerprint_hash",
        "encryption_salt", "instance_uuid",
        // the plaintext acknowledgement
        "plaintext_acknowledged",
        // the schema's stamps
        "created_at", "schema_version", std::string(SQLiteBackend::_TOMBSTONE_COVERAGE_KEY),
        // the first opening: the engine's embedding-model pin, and the mark
        // that the store's tombstones are decided by this version's rule
        std::string(SQLiteBackend::EMBEDDING_MODEL_META_KEY), std::string(SWITCH_TOMBSTONES_SETTLED_META_KEY)};
    for (const auto key : PQEnvelope::METADATA_KEYS) out.emplace_back(key);
    return out;
  }());
  return keys;
}

namespace {

struct StepHook {
  std::mutex mu;
  std::function<void(std::string_view)> hook;
};

StepHook& step_hook() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static StepHook& hook = *new StepHook;
  return hook;
}

}  // namespace

void set_setup_step_hook(std::function<void(std::string_view point)> hook) {
  StepHook& h = step_hook();
  std::lock_guard held(h.mu);
  h.hook = std::move(hook);
}

void setup_step(std::string_view point) {
  std::function<void(std::string_view)> hook;
  {
    StepHook& h = step_hook();
    std::lock_guard held(h.mu);
    hook = h.hook;
  }
  if (hook) hook(point);
}

}  // namespace orvel::storage
