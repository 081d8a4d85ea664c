#pragma once
// FakeBackend: an in-memory storage backend for tests, with call records and
// switches for the optional behaviour a test needs (index-field rows, goal
// dependencies, tombstones kept like a real store, injected failures).
//
// Built on MemoryBackend, so nodes and edges are shared with the caller and
// kept in insertion order. Hold it by std::shared_ptr (make_shared) when it
// is handed to a graph.
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/storage/memory_backend.hpp"

namespace orvel::testing {

class FakeBackend : public storage::MemoryBackend {
 public:
  using storage::MemoryBackend::MemoryBackend;

  // ---- call records ----
  std::map<std::string, int> calls;  // operation name -> times called
  std::vector<std::vector<std::string>> batch_requests;  // ids of each load_nodes_batch
  int close_calls = 0;

  // ---- switches ----
  // Rows served by iter_node_index_fields; none keeps the contract's default.
  std::optional<std::vector<storage::IndexFieldRow>> index_rows;
  // With index rows: the cursor raises after handing out this many rows.
  std::optional<std::size_t> index_rows_fail_after;
  // The goal of a node's spec, by node id (nothing for ids not listed).
  std::map<std::string, std::vector<std::string>> goals;
  // Keep tombstones as a real store does (first time wins, ascending order).
  bool keep_tombstones = false;
  std::map<std::string, std::string> tombstones;
  std::optional<std::string> coverage_start;
  // Throws from the named operations ("record_tombstones", "close",
  // "load_all_nodes", "load_all_edges", "save_nodes_bulk", ...).
  std::map<std::string, std::string> fail_with;

  storage::NodeBatch load_nodes_batch(const std::vector<std::string>& ids) override {
    hit("load_nodes_batch");
    batch_requests.push_back(ids);
    return storage::MemoryBackend::load_nodes_batch(ids);
  }
  std::vector<storage::NodePtr> load_all_nodes() override {
    hit("load_all_nodes");
    return storage::MemoryBackend::load_all_nodes();
  }
  std::vector<storage::EdgePtr> load_all_edges() override {
    hit("load_all_edges");
    return storage::MemoryBackend::load_all_edges();
  }
  std::int64_t save_nodes_bulk(const std::vector<storage::NodePtr>& nodes) override {
    hit("save_nodes_bulk");
    return storage::MemoryBackend::save_nodes_bulk(nodes);
  }
  std::int64_t save_edges_bulk(const std::vector<storage::EdgePtr>& edges) override {
    hit("save_edges_bulk");
    return storage::MemoryBackend::save_edges_bulk(edges);
  }
  bool clear_all() override {
    hit("clear_all");
    return storage::MemoryBackend::clear_all();
  }
  void close() override {
    ++close_calls;
    hit("close");
  }

  storage::Cursor<storage::IndexFieldRow> iter_node_index_fields(std::int64_t batch_size) override {
    hit("iter_node_index_fields");
    if (!index_rows) return storage::MemoryBackend::iter_node_index_fields(batch_size);
    auto rows = *index_rows;
    auto fail_after = index_rows_fail_after;
    return storage::Cursor<storage::IndexFieldRow>([rows, fail_after]() {
      auto pos = std::make_shared<std::size_t>(0);
      return storage::Cursor<storage::IndexFieldRow>::Step(
          [rows, fail_after, pos]() -> std::optional<storage::IndexFieldRow> {
            if (fail_after && *pos >= *fail_after) throw std::runtime_error("index read failed");
            if (*pos >= rows.size()) return std::nullopt;
            return rows[(*pos)++];
          });
    });
  }

  std::optional<std::vector<std::string>> spec_goal_dependencies(
      const core::MemoryNode& node) const override {
    auto it = goals.find(node.id);
    if (it == goals.end()) return std::nullopt;
    return it->second;
  }

  std::int64_t record_tombstones(const std::vector<storage::TombstoneEntry>& entries) override {
    hit("record_tombstones");
    if (!keep_tombstones) return storage::MemoryBackend::record_tombstones(entries);
    if (entries.empty()) return 0;
    if (!coverage_start) coverage_start = storage::iso_utc(clock().now());
    std::int64_t stored = 0;
    for (const auto& e : entries)
      if (tombstones.emplace(e.node_id, e.forgotten_at).second) ++stored;
    return stored;
  }
  std::int64_t restore_tombstones(const std::vector<storage::TombstoneEntry>& entries,
                                  const std::optional<std::string>& start) override {
    hit("restore_tombstones");
    if (!keep_tombstones) return storage::MemoryBackend::restore_tombstones(entries, start);
    coverage_start = start;
    std::int64_t stored = 0;
    for (const auto& e : entries)
      if (tombstones.emplace(e.node_id, e.forgotten_at).second) ++stored;
    return stored;
  }
  std::vector<base::Json> load_tombstones() override {
    hit("load_tombstones");
    if (!keep_tombstones) return storage::MemoryBackend::load_tombstones();
    std::vector<base::Json> out;
    for (const auto& [id, at] : tombstones) out.push_back({{"id", id}, {"forgotten_at", at}});
    return out;
  }
  std::int64_t drop_tombstones(const std::vector<std::string>& ids) override {
    hit("drop_tombstones");
    if (!keep_tombstones) return storage::MemoryBackend::drop_tombstones(ids);
    std::int64_t removed = 0;
    for (const auto& id : ids) removed += static_cast<std::int64_t>(tombstones.erase(id));
    return removed;
  }
  std::optional<std::string> tombstone_coverage_start() override {
    hit("tombstone_coverage_start");
    if (!keep_tombstones) return storage::MemoryBackend::tombstone_coverage_start();
    return coverage_start;
  }

 private:
  void hit(const std::string& op) {
    ++calls[op];
    if (auto it = fail_with.find(op); it != fail_with.end()) throw std::runtime_error(it->second);
  }
};

}  // namespace orvel::testing
