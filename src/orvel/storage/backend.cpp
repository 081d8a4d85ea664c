// StorageBackend: the defaults that keep nothing, the forget tombstones helper
// and id chunking. The readers, whole-graph loaders and the JSON export live
// in default_readers.cpp, graph_loader.cpp and json_export.cpp.
#include "orvel/storage/backend.hpp"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "orvel/base/text.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/storage/protocol_log.hpp"

namespace orvel::storage {

std::vector<std::vector<std::string>> chunk_ids(const std::vector<std::string>& ids,
                                                std::size_t chunk) {
  // A zero chunk would divide by zero in the reserve below and leave the loop's index standing
  // still, so it is replaced by the default size.
  if (chunk == 0) chunk = ID_CHUNK_SIZE;
  std::vector<std::vector<std::string>> out;
  // Division rounded up: 1201 ids in pieces of 500 give 1700 / 500 = 3 pieces, of 500, 500 and 201
  // ids. An empty list gives 0 and the loop never runs, so the result holds no empty piece.
  out.reserve((ids.size() + chunk - 1) / chunk);
  for (std::size_t i = 0; i < ids.size(); i += chunk) {
    const std::size_t end = std::min(ids.size(), i + chunk);
    out.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(i),
                     ids.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

StorageBackend::~StorageBackend() = default;

bool StorageBackend::_holds_sealed_placeholder(const core::MemoryNode& node) noexcept {
  return core::is_own_sealed_sentinel(node.id, node.content);
}

// The message carries the node's id and never its content.
void StorageBackend::_refuse_sealed_placeholder(const core::MemoryNode& node) {
  if (_holds_sealed_placeholder(node))
    throw base::ValueError("content of node " + node.id + " is sealed in memory and was not opened");
}

// False tells the caller that the task was not kept, so it must not count on staging_drain to hand
// it back.
bool StorageBackend::staging_enqueue(const std::string& /*task_id*/, std::int64_t /*priority*/,
                                     std::int64_t /*insertion_order*/,
                                     const std::string& /*task_json*/,
                                     const std::string& /*created_at*/) {
  return false;
}

std::vector<StagingTask> StorageBackend::staging_drain(std::int64_t /*max_items*/) { return {}; }

std::int64_t StorageBackend::staging_count() { return 0; }

std::int64_t StorageBackend::staging_clear() { return 0; }

bool StorageBackend::vacuum() { return true; }

std::int64_t StorageBackend::record_tombstones(const std::vector<TombstoneEntry>& /*entries*/) {
  return 0;
}

std::int64_t StorageBackend::restore_tombstones(
    const std::vector<TombstoneEntry>& /*entries*/,
    const std::optional<std::string>& /*coverage_start*/) {
  return 0;
}

std::int64_t StorageBackend::drop_tombstones(const std::vector<std::string>& /*node_ids*/) {
  return 0;
}

std::optional<std::string> StorageBackend::tombstone_coverage_start() { return std::nullopt; }

// Two separate store calls, not one transaction: with the tombstone written first, a reader
// between them sees both node and tombstone, never neither.
ForgetOutcome StorageBackend::forget_node(const TombstoneEntry& tombstone, std::source_location caller) {
  // Outside the try on purpose: when this throws, the node has not been touched and there is
  // nothing to take back. The count is 0 when the id already had a tombstone, so an older one is
  // not dropped if the deletion below fails.
  const bool stored = record_tombstones({tombstone}) > 0;
  try {
    return {delete_node(tombstone.node_id, caller), stored};
  } catch (...) {
    if (stored) {
      try {
        drop_tombstones({tombstone.node_id});
      } catch (const std::exception& e) {
        // A failed take-back is only logged, so that the deletion's own error is the one the
        // caller gets.
        detail::protocol_logger()->warn("forget: the tombstone of {} stays though its node does: {}",
                                        base::short_id(tombstone.node_id), e.what());
      }
    }
    // The inner handler has ended by now, so this rethrows the error of delete_node.
    throw;
  }
}

std::vector<std::string> StorageBackend::load_tombstone_switch_records() { return {}; }

// Throws instead of dropping the identities silently; ask keeps_switch_identities() first.
void StorageBackend::add_switch_identities(const std::string& /*node_id*/,
                                           const std::vector<std::string>& /*identities*/) {
  throw base::Error("this store keeps no switch identities apart from its records");
}

std::unordered_map<std::string, std::vector<std::string>> StorageBackend::load_switch_identities(
    const std::vector<std::string>& /*node_ids*/) {
  return {};
}

// An empty answer means that every id was left out, so the caller has to save each of those nodes
// as a whole record.
std::vector<std::string> StorageBackend::update_accessibility_bulk(
    const std::vector<AccessibilityUpdate>& /*updates*/) {
  return {};
}

std::int64_t StorageBackend::update_embeddings_bulk(
    const std::vector<EmbeddingUpdate>& /*embeddings*/) {
  return 0;
}

Cursor<IndexFieldRow> StorageBackend::iter_node_index_fields(std::int64_t /*batch_size*/) {
  return Cursor<IndexFieldRow>();
}

// No value means the spec has no goal, which differs from an empty list, a goal without
// dependencies.
std::optional<std::vector<std::string>> StorageBackend::spec_goal_dependencies(
    const core::MemoryNode& /*node*/) const {
  return std::nullopt;
}

std::int64_t record_forget_tombstones(StorageBackend* storage,
                                      const std::vector<std::string>& node_ids,
                                      const SwitchRecordsById* switch_records) {
  // The null check has to come before the clock is read through the pointer.
  if (node_ids.empty() || storage == nullptr) return 0;
  // One stamp for the whole call, taken before the backend is asked, so a
  // slow write does not move the recorded time.
  const std::string forgotten_at = iso_utc(storage->clock().now());
  std::vector<TombstoneEntry> entries;
  entries.reserve(node_ids.size());
  for (const auto& id : node_ids) {
    // replaces_identities keeps its default of false, so identities given here join those the
    // store already holds for the node.
    entries.push_back({id, forgotten_at});
    if (!switch_records) continue;
    if (const auto it = switch_records->find(id); it != switch_records->end())
      entries.back().switch_records = it->second;
  }
  try {
    // The count can be below the number of ids, since an id that already has a tombstone is not
    // stored again.
    return storage->record_tombstones(entries);
  } catch (const std::exception& e) {
    detail::protocol_logger()->warn(
        "forget: tombstone write failed for {} id(s); the erasure stands but an export cannot "
        "say it was deliberate: {}",
        node_ids.size(), e.what());
  } catch (...) {
    // Catches what does not derive from std::exception, so no failure of the write reaches a
    // caller whose nodes are already erased.
    detail::protocol_logger()->warn(
        "forget: tombstone write failed for {} id(s); the erasure stands but an export cannot "
        "say it was deliberate: unknown error",
        node_ids.size());
  }
  // Reached only after a logged failure; the number alone does not tell this from a call that
  // found every id already recorded.
  return 0;
}

}  // namespace orvel::storage
