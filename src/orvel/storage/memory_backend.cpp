/*
 * Stores nodes and edges as shared pointers in two maps keyed by id, with one recursive lock
 * around each access to them. A changing operation checks its input, takes the lock, edits the
 * maps and then calls on_change while still holding it, so a derived backend sees the finished
 * change before another thread can. Calls that find nothing to delete or update return without
 * on_change, which spares such a backend a needless write. Bulk operations call it once for the
 * whole batch.
 */
#include "orvel/storage/memory_backend.hpp"

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/memory_node.hpp"

namespace orvel::storage {

namespace {

// Works for node and edge pointers alike. It has to run before the first dereference, and the save
// operations call it before they take the lock.
template <typename Ptr>
void require_object(const Ptr& p, const char* what) {
  if (!p) throw base::ValueError(std::string("cannot store a null ") + what);
}

}  // namespace

// last_modified_ stays empty until the first change.
MemoryBackend::MemoryBackend(const base::Clock& clock)
    : StorageBackend(clock), created_at_(StoreTime(clock.now())) {}

MemoryBackend::~MemoryBackend() = default;

void MemoryBackend::on_change() { last_modified_ = StoreTime(clock().now()); }

bool MemoryBackend::save_node(const NodePtr& node) {
  require_object(node, "node");
  // Never opened sealed content is not written over the stored text.
  if (_holds_sealed_placeholder(*node)) return false;
  std::lock_guard held(mu_);
  nodes_.insert_or_assign(node->id, node);
  on_change();
  return true;
}

NodePtr MemoryBackend::load_node(const std::string& node_id) {
  std::lock_guard held(mu_);
  const NodePtr* node = nodes_.find(node_id);
  return node ? *node : nullptr;
}

bool MemoryBackend::delete_node(const std::string& node_id, std::source_location) {
  std::lock_guard held(mu_);
  if (!nodes_.erase(node_id)) return false;
  // Ids are gathered first and erased afterwards, so the edge map is not altered while for_each
  // walks it. Removing the node and all its edges counts as one change.
  std::vector<std::string> doomed;
  edges_.for_each([&](const std::string& id, const EdgePtr& edge) {
    if (edge->source_node == node_id || edge->target_node == node_id) doomed.push_back(id);
  });
  for (const auto& id : doomed) edges_.erase(id);
  on_change();
  return true;
}

bool MemoryBackend::node_exists(const std::string& node_id) {
  std::lock_guard held(mu_);
  return nodes_.contains(node_id);
}

// The list is a snapshot: later insertions or deletions do not alter it, though its pointers still
// lead to the stored objects.
std::vector<NodePtr> MemoryBackend::load_all_nodes() {
  std::lock_guard held(mu_);
  std::vector<NodePtr> out;
  out.reserve(nodes_.size());
  for (const auto& [id, node] : nodes_) out.push_back(node);
  return out;
}

std::int64_t MemoryBackend::count_nodes() {
  std::lock_guard held(mu_);
  return static_cast<std::int64_t>(nodes_.size());
}

bool MemoryBackend::save_edge(const EdgePtr& edge) {
  require_object(edge, "edge");
  std::lock_guard held(mu_);
  edges_.insert_or_assign(edge->id, edge);
  on_change();
  return true;
}

EdgePtr MemoryBackend::load_edge(const std::string& edge_id) {
  std::lock_guard held(mu_);
  const EdgePtr* edge = edges_.find(edge_id);
  return edge ? *edge : nullptr;
}

bool MemoryBackend::delete_edge(const std::string& edge_id) {
  std::lock_guard held(mu_);
  if (!edges_.erase(edge_id)) return false;
  on_change();
  return true;
}

bool MemoryBackend::edge_exists(const std::string& edge_id) {
  std::lock_guard held(mu_);
  return edges_.contains(edge_id);
}

std::vector<EdgePtr> MemoryBackend::load_all_edges() {
  std::lock_guard held(mu_);
  std::vector<EdgePtr> out;
  out.reserve(edges_.size());
  for (const auto& [id, edge] : edges_) out.push_back(edge);
  return out;
}

std::vector<EdgePtr> MemoryBackend::load_edges_for_node(const std::string& node_id) {
  std::lock_guard held(mu_);
  std::vector<EdgePtr> out;
  // An edge from a node to itself matches both tests but is listed once.
  for (const auto& [id, edge] : edges_)
    if (edge->source_node == node_id || edge->target_node == node_id) out.push_back(edge);
  return out;
}

std::int64_t MemoryBackend::count_edges() {
  std::lock_guard held(mu_);
  return static_cast<std::int64_t>(edges_.size());
}

std::vector<std::string> MemoryBackend::update_accessibility_bulk(
    const std::vector<AccessibilityUpdate>& updates) {
  std::lock_guard held(mu_);
  std::vector<std::string> written;
  for (const auto& u : updates) {
    const NodePtr* stored = nodes_.find(u.node_id);
    // Unknown ids are skipped and left out of the result, so the caller can tell which updates
    // took effect.
    if (!stored || !*stored) continue;
    // The clone starts from the entry held now. If an id occurs twice, the second pass copies the
    // first one's result, the last value wins and the id is returned twice.
    NodePtr copy = (*stored)->clone();
    copy->accessibility = u.accessibility;
    nodes_.insert_or_assign(u.node_id, std::move(copy));
    written.push_back(u.node_id);
  }
  if (!written.empty()) on_change();
  return written;
}

std::int64_t MemoryBackend::save_nodes_bulk(const std::vector<NodePtr>& nodes) {
  // The whole list is checked before anything is stored, so a null in last place does not leave
  // half a batch behind.
  for (const auto& node : nodes) require_object(node, "node");
  std::lock_guard held(mu_);
  std::int64_t saved = 0;
  for (const auto& node : nodes) {
    // Nodes with a sealed placeholder are passed over and not counted: three nodes with one such
    // give 2, and the stored record of that id stays as it was.
    if (_holds_sealed_placeholder(*node)) continue;
    nodes_.insert_or_assign(node->id, node);
    ++saved;
  }
  on_change();
  return saved;
}

std::int64_t MemoryBackend::save_edges_bulk(const std::vector<EdgePtr>& edges) {
  for (const auto& edge : edges) require_object(edge, "edge");
  std::lock_guard held(mu_);
  for (const auto& edge : edges) edges_.insert_or_assign(edge->id, edge);
  on_change();
  // Counts entries, not distinct ids: two edges with the same id return 2 although the map holds
  // only the later one.
  return static_cast<std::int64_t>(edges.size());
}

bool MemoryBackend::clear_all() {
  std::lock_guard held(mu_);
  nodes_.clear();
  edges_.clear();
  on_change();
  return true;
}

StorageMetadata MemoryBackend::get_metadata() {
  std::lock_guard held(mu_);
  StorageMetadata meta("memory");
  meta.node_count = static_cast<std::int64_t>(nodes_.size());
  meta.edge_count = static_cast<std::int64_t>(edges_.size());
  meta.created_at = created_at_;
  meta.last_modified = last_modified_;
  return meta;
}

// There is nothing to release, and the maps keep their contents.
void MemoryBackend::close() {}

}  // namespace orvel::storage
