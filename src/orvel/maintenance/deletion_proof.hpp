#pragma once
// The deletion demonstrator: on a live engine and its own store, plants a
// marked memory linked to a peer, looks for the marker and the node id in the
// raw bytes of the store file and its companion files, forgets the memory
// through the engine's real forget path, and looks again; then drops the
// forget tombstone and shows that the id is gone too, and runs a negative
// control (a row deleted without VACUUM, and without the store's secure
// delete, leaves bytes behind; VACUUM reclaims them). A host calls
// prove_deletion and decides what to do with the proof; the peer memory stays
// in the store, the canary and the control do not.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/ordered_map.hpp"

namespace orvel::server {
class OrvelEngine;
}

namespace orvel::maintenance {

// The store file, then its companion files (name + suffix, same folder).
inline constexpr std::string_view _SIDECAR_SUFFIXES[] = {"", "-wal", "-shm", "-journal"};

// What one raw-byte scan found: file name -> occurrences, in scan order.
struct ResidueScan {
  std::string marker;  // the scan's label, not the marker bytes
  base::OrderedMap<std::string, std::int64_t> hits;

  std::int64_t total() const;
  bool present() const { return total() > 0; }
};

struct DeletionProof {
  std::string node_id;
  std::string peer_id;
  std::string canary;
  std::string db_path;
  bool encrypted = false;
  bool before_shows = false;
  std::int64_t before_edge_count = -1;
  ResidueScan before_content_scan;
  ResidueScan before_id_scan;
  std::vector<std::string> erased_node_ids;
  std::int64_t erased_edge_count = 0;
  std::vector<std::string> blocked_node_ids;
  std::int64_t storage_deletions = 0;
  bool after_shows = false;
  bool after_peer_shows = false;
  std::int64_t after_peer_edge_count = -1;
  ResidueScan after_content_scan;
  ResidueScan after_id_scan;
  bool tombstone_present = false;
  ResidueScan after_tombstone_drop_id_scan;
  bool control_residue_after_delete = false;
  bool control_clean_after_vacuum = false;
  base::OrderedMap<std::string, bool> checks;

  // At least one check, and every one true.
  bool passed() const;
  std::string one_line() const;
  // The fixed-layout report: lines joined by "\n", no line end after the last.
  std::string to_report() const;
};

// The named checks of a proof's observations, in order (the last four only
// for an unencrypted store).
base::OrderedMap<std::string, bool> build_checks(const DeletionProof& proof);

// Non-overlapping occurrences of `marker` in each of the store's files, read
// in pieces (occurrences across two pieces count); missing or unreadable
// files have no entry.
ResidueScan _scan_files(const std::filesystem::path& db_path, std::string_view marker, std::string label);

// Runs the demonstration; a canary text (when not empty) is the marker.
// Errors of the engine's remember, of the backend's vacuum and delete reach
// the caller; memories planted before stay in the store.
DeletionProof prove_deletion(server::OrvelEngine& engine, const std::optional<std::string>& canary = std::nullopt);

}  // namespace orvel::maintenance
