#pragma once
// What a set-up of Orvel makes in a new store, kept in one place: the
// statements that make its tables and indexes, and the metadata keys that a
// set-up and a store's first opening write. The schema's creation, the key
// envelope and the plaintext acknowledgement make a store with these
// statements, and store_kind() (store_kind.hpp) tells by them what a set-up
// cut short left in a file: a form of a table or an index that an earlier
// version wrote, and a key a later step of the set-up writes, join these
// lists, never a copy of them elsewhere.
//
// A set-up is made of steps that are each whole (one transaction): the key
// envelope (or the plaintext acknowledgement), then the schema. Between two
// steps the file holds only what the steps before made.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::storage {

// ---- the statements ---------------------------------------------------------------------------

inline constexpr std::string_view CREATE_METADATA_SQL =
    "CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT)";
inline constexpr std::string_view CREATE_NODES_SQL =
    "CREATE TABLE IF NOT EXISTS nodes (id TEXT PRIMARY KEY, content TEXT NOT NULL, memory_kind TEXT, "
    "epistemic_classification TEXT, state TEXT, created_at TEXT, data JSON NOT NULL)";
inline constexpr std::string_view CREATE_EDGES_SQL =
    "CREATE TABLE IF NOT EXISTS edges (id TEXT PRIMARY KEY, source_node TEXT NOT NULL, target_node TEXT NOT NULL, "
    "relationship_type TEXT, weight REAL, data JSON NOT NULL, FOREIGN KEY (source_node) REFERENCES nodes(id) ON "
    "DELETE CASCADE, FOREIGN KEY (target_node) REFERENCES nodes(id) ON DELETE CASCADE)";
inline constexpr std::string_view CREATE_STAGING_SQL =
    "CREATE TABLE IF NOT EXISTS staging_queue (id TEXT PRIMARY KEY, priority INTEGER NOT NULL DEFAULT 0, "
    "insertion_order INTEGER NOT NULL, task_json TEXT NOT NULL, created_at TEXT NOT NULL)";
inline constexpr std::string_view CREATE_TOMBSTONES_SQL =
    "CREATE TABLE IF NOT EXISTS tombstones (node_id TEXT PRIMARY KEY, forgotten_at TEXT NOT NULL)";

// An index and the statement that makes it.
struct IndexStatement {
  std::string_view name;
  std::string_view sql;
};
// The indexes the schema's creation makes on `nodes` and `staging_queue`
// before the MS-1 columns (the edge indexes are SQLiteBackend::_EDGE_INDEXES).
inline constexpr IndexStatement NODE_INDEXES[] = {
    {"idx_nodes_kind", "CREATE INDEX IF NOT EXISTS idx_nodes_kind ON nodes(memory_kind)"},
    {"idx_nodes_state", "CREATE INDEX IF NOT EXISTS idx_nodes_state ON nodes(state)"},
    {"idx_nodes_classification",
     "CREATE INDEX IF NOT EXISTS idx_nodes_classification ON nodes(epistemic_classification)"},
};
inline constexpr IndexStatement STAGING_INDEX = {
    "idx_staging_priority_order",
    "CREATE INDEX IF NOT EXISTS idx_staging_priority_order ON staging_queue(priority, insertion_order)"};
// Made with the MS-1 columns.
inline constexpr IndexStatement MS1_INDEXES[] = {
    {"idx_nodes_has_spec", "CREATE INDEX IF NOT EXISTS idx_nodes_has_spec ON nodes(has_spec)"},
    {"idx_nodes_is_gateway", "CREATE INDEX IF NOT EXISTS idx_nodes_is_gateway ON nodes(is_gateway)"},
    {"idx_nodes_cluster", "CREATE INDEX IF NOT EXISTS idx_nodes_cluster ON nodes(cluster_id)"},
};
// Made last of all.
inline constexpr IndexStatement LATE_INDEXES[] = {
    {"idx_nodes_superseded_by", "CREATE INDEX IF NOT EXISTS idx_nodes_superseded_by ON nodes(superseded_by)"},
    {"idx_nodes_created_at", "CREATE INDEX IF NOT EXISTS idx_nodes_created_at ON nodes(created_at DESC)"},
};

// Every statement a set-up of this version runs, in the order it runs them
// (the MS-1 column additions among them), and the switch identities' table
// and index, which the first switch record makes.
std::vector<std::string> set_up_statements();
// The statements of earlier versions' set-ups, one list per version, where
// they made a table or an index otherwise than this version does. A cut
// set-up of such a version holds their forms.
std::vector<std::vector<std::string>> earlier_set_up_statements();

// ---- the metadata keys ------------------------------------------------------------------------

// The keys a set-up (the key envelope with its salt and instance id, the
// plaintext acknowledgement, the schema's stamps) and a store's first
// opening (the encrypted backend's stamps, the engine's embedding-model pin)
// write into `metadata`: a file whose `metadata` holds any other key holds
// more than a set-up leaves.
const std::vector<std::string>& set_up_metadata_keys();

// The mark of an import or restore whose store is still to be encrypted:
// written with its records, deleted in the transaction that seals them.
inline constexpr std::string_view SEAL_OWED_META_KEY = "import_seal_owed";

// ---- steps --------------------------------------------------------------------------------------

// Tests: called at each point of a set-up, by name ("envelope: metadata
// made", "envelope: before commit", "envelope: committed", "schema: <table
// or index> made", "schema: stamped", "schema: before the last indexes",
// "gate: metadata made", "gate: marker written", "import: committed", "seal:
// before commit", "seal: committed"). Empty (the default): no call.
void set_setup_step_hook(std::function<void(std::string_view point)> hook);
void setup_step(std::string_view point);

}  // namespace orvel::storage
