#pragma once
// The memory graph's state, for the graph's own .cpp files (state, indexes,
// paging, writes, queries). Not for other components: they use graph.hpp.
//
// Every node and edge lives in a slot; ids are interned once (IdTable over an
// IdArena) and every index files slot numbers. A slot number is reused after
// its node or edge is removed, so slot numbers never leave the graph: every
// public operation speaks ids.
//
// Everything here is guarded by MemoryGraph::mu_.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvel/base/log.hpp"
#include "orvel/base/ordered_map.hpp"
#include "orvel/core/cluster.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/graph_tables.hpp"

namespace orvel::core {

namespace graph_detail {

inline constexpr std::uint8_t kNoBucket = 0xFF;

// Slot flags.
enum SlotFlag : std::uint16_t {
  kLive = 1u << 0,            // the slot holds a node
  kFiled = 1u << 1,           // filed in the secondary indexes
  kInEmbeddings = 1u << 2,    // in the set of nodes with embeddings
  kInGateways = 1u << 3,      // in the gateway set
  kMaterializedId = 1u << 4,  // known to hold its full record (paging's record)
  kFpHolder = 1u << 5,        // files `fp` as a content holder (registered or extra)
  kHasDomains = 1u << 6,      // has an entry in domains_of
  kHasSpecKinds = 1u << 7,    // has an entry in spec_kinds_of
  kSnapState = 1u << 8,       // snap_state holds a recorded state
  kSnapClass = 1u << 9,       // snap_class holds a recorded classification
  // Its one change since its last save is an accessibility write made while
  // it was a stub (meaningful while its id is in the dirty-node set).
  kAccessibilityOnly = 1u << 10,
};

// Interned texts (domains, projects, spec kinds) by code, in first-use order.
class TextPool {
 public:
  std::uint32_t code(std::string_view text) {
    auto it = index_.find(std::string(text));
    if (it != index_.end()) return it->second;
    const auto c = static_cast<std::uint32_t>(texts_.size());
    texts_.emplace_back(text);
    index_.emplace(texts_.back(), c);
    return c;
  }
  std::uint32_t find(std::string_view text) const {
    auto it = index_.find(std::string(text));
    return it == index_.end() ? kNone : it->second;
  }
  const std::string& text(std::uint32_t c) const { return texts_[c]; }
  void clear() {
    texts_.clear();
    index_.clear();
  }

 private:
  std::vector<std::string> texts_;
  std::unordered_map<std::string, std::uint32_t> index_;
};

// A text-keyed index: code -> set of slots, keys kept in first-filing order
// and never dropped when empty.
class TextBuckets {
 public:
  std::unordered_set<std::uint32_t>& bucket(std::uint32_t code) {
    auto* b = map_.find(code);
    if (b) return *b;
    return map_[code];
  }
  const std::unordered_set<std::uint32_t>* find(std::uint32_t code) const { return map_.find(code); }
  void discard(std::uint32_t code, std::uint32_t slot) {
    if (auto* b = map_.find(code)) b->erase(slot);
  }
  template <typename F>  // f(code, const set&)
  void for_each(F&& f) const {
    map_.for_each(f);
  }
  void clear() { map_.clear(); }

 private:
  base::OrderedMap<std::uint32_t, std::unordered_set<std::uint32_t>> map_;
};

class SlotSet {
 public:
  bool insert(std::uint32_t s) {
    const auto h = SlotTraits::mix(s);
    if (table_.find(s, h)) return false;
    table_.insert_new(s, h);
    return true;
  }
  bool erase(std::uint32_t s) { return table_.erase(s, SlotTraits::mix(s)); }
  bool contains(std::uint32_t s) const { return table_.find(s, SlotTraits::mix(s)) != nullptr; }
  std::size_t size() const { return table_.size(); }
  void clear() { table_.clear(); }
  template <typename F>
  void for_each(F&& f) const {
    table_.for_each([&](const std::uint32_t& s) { f(s); });
  }
  std::size_t memory_bytes() const { return table_.memory_bytes(); }

 private:
  FlatTable<std::uint32_t, SlotTraits> table_;
};

struct PairKeyHash {
  std::size_t operator()(const std::pair<std::string, std::string>& k) const noexcept {
    return std::hash<std::string>{}(k.first) * 31u ^ std::hash<std::string>{}(k.second);
  }
};

}  // namespace graph_detail

// One link of the id graph, as seen from one end.
struct MemoryGraph::AdjEntry {
  std::uint32_t nbr = graph_detail::kNone;  // neighbour slot; kNone marks a removed entry
  std::uint32_t mirror = graph_detail::kNone;  // position of the reverse entry in nbr's list
  std::uint32_t count = 0;                  // edges joining the pair
  std::uint32_t edge = graph_detail::kNone;  // edge slot the link names (the last to join)
};

struct MemoryGraph::NodeSlot {
  NodePtr node;  // as stored (a sealed copy under in-memory sealing)
  const char* id_data = nullptr;  // the interned id
  std::uint32_t id_len = 0;
  std::uint32_t order_pos = graph_detail::kNone;
  std::uint32_t state_pos = graph_detail::kNone;
  std::uint32_t class_pos = graph_detail::kNone;
  std::uint32_t kind_pos = graph_detail::kNone;
  std::uint32_t retr_pos = graph_detail::kNone;
  std::uint32_t unconsol_pos = graph_detail::kNone;
  std::uint32_t primary_domain = graph_detail::kNone;  // TextPool code
  std::uint32_t source_project = graph_detail::kNone;  // TextPool code
  std::uint32_t adj_dead = 0;
  std::uint16_t flags = 0;
  std::uint8_t filed_state = graph_detail::kNoBucket;
  std::uint8_t filed_class = graph_detail::kNoBucket;
  std::uint8_t filed_kind = graph_detail::kNoBucket;
  std::uint8_t snap_state = 0;
  std::uint8_t snap_class = 0;
  graph_detail::Fingerprint fp;
  graph_detail::SmallVec<AdjEntry> adj;         // id-graph links, in link order
  graph_detail::SmallVec<std::uint32_t> edges;  // edge slots touching the node (no order)

  std::string_view id() const noexcept { return std::string_view(id_data ? id_data : "", id_len); }
  void set_id(std::string_view v) noexcept {
    id_data = v.data();
    id_len = static_cast<std::uint32_t>(v.size());
  }
  bool has(std::uint16_t f) const { return (flags & f) != 0; }
  void set(std::uint16_t f, bool on) {
    flags = on ? static_cast<std::uint16_t>(flags | f) : static_cast<std::uint16_t>(flags & ~f);
  }
};

struct MemoryGraph::EdgeSlot {
  EdgePtr edge;
  const char* id_data = nullptr;
  std::uint32_t id_len = 0;
  std::uint32_t order_pos = graph_detail::kNone;
  std::uint32_t src = graph_detail::kNone;  // node slots at filing time
  std::uint32_t tgt = graph_detail::kNone;
  std::uint32_t src_pos = graph_detail::kNone;  // position in slots[src].edges
  std::uint32_t tgt_pos = graph_detail::kNone;
  std::uint32_t type_pos = graph_detail::kNone;
  std::uint8_t filed_type = graph_detail::kNoBucket;
  bool filed = false;
  bool has_snapshot = false;
  double weight_snapshot = 0.0;

  std::string_view id() const noexcept { return std::string_view(id_data ? id_data : "", id_len); }
  void set_id(std::string_view v) noexcept {
    id_data = v.data();
    id_len = static_cast<std::uint32_t>(v.size());
  }
};

struct MemoryGraph::Impl {
  static constexpr std::size_t kStates = 8;
  static constexpr std::size_t kClasses = 4;
  static constexpr std::size_t kKinds = 3;
  static constexpr std::size_t kRelTypes = 12;

  // Nodes.
  graph_detail::IdArena node_arena;
  graph_detail::IdTable node_ids;
  graph_detail::ChunkedVector<NodeSlot> slots;
  std::vector<std::uint32_t> free_slots;
  std::vector<std::uint32_t> order;  // node map order; kNone for removed entries
  std::size_t order_dead = 0;
  std::size_t live_nodes = 0;
  std::size_t materialized = 0;
  std::size_t link_count = 0;

  // Edges.
  graph_detail::IdArena edge_arena;
  graph_detail::IdTable edge_ids;
  graph_detail::ChunkedVector<EdgeSlot> eslots;
  std::vector<std::uint32_t> free_eslots;
  std::vector<std::uint32_t> eorder;
  std::size_t eorder_dead = 0;
  std::size_t live_edges = 0;

  // Other interned ids (clusters).
  graph_detail::IdArena misc_arena;
  graph_detail::IdTable misc_ids;

  // Secondary indexes.
  std::array<graph_detail::PosBucket<NodeSlot>, kStates> by_state;
  std::array<graph_detail::PosBucket<NodeSlot>, kClasses> by_class;
  std::array<graph_detail::PosBucket<NodeSlot>, kKinds> by_kind;
  std::array<graph_detail::PosBucket<EdgeSlot>, kRelTypes> by_type;
  graph_detail::PosBucket<NodeSlot> retrievable;
  graph_detail::PosBucket<NodeSlot> unconsolidated;
  graph_detail::SlotSet with_embeddings;
  graph_detail::SlotSet gateways;
  graph_detail::TextPool texts;
  graph_detail::TextBuckets by_spec_kind;
  graph_detail::TextBuckets by_source_project;
  graph_detail::TextBuckets by_primary_domain;
  graph_detail::TextBuckets by_any_domain;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> domains_of;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> spec_kinds_of;
  graph_detail::FlatTable<graph_detail::FingerprintEntry, graph_detail::FingerprintTraits> fingerprints;
  std::unordered_map<graph_detail::Fingerprint, std::vector<std::uint32_t>,
                     graph_detail::FingerprintHash>
      fingerprint_extra;

  // Empties the secondary indexes built from node and edge fields (the
  // fingerprint index and the text pool are left to the caller).
  void clear_field_indexes() {
    for (auto& b : by_state) b.clear();
    for (auto& b : by_class) b.clear();
    for (auto& b : by_kind) b.clear();
    for (auto& b : by_type) b.clear();
    retrievable.clear();
    unconsolidated.clear();
    with_embeddings.clear();
    gateways.clear();
    by_spec_kind.clear();
    by_source_project.clear();
    by_primary_domain.clear();
    by_any_domain.clear();
    domains_of.clear();
    spec_kinds_of.clear();
  }

  // Persistence delta and counters (interned views).
  std::array<graph_detail::ViewSet, DELTA_SET_COUNT> delta;
  // Bumped by every pending-change copy; the delta sets stamp writes with it.
  std::uint64_t pending_generation = 0;
  graph_detail::ViewSet dirty_access_counters;

  // Clusters.
  base::OrderedMap<std::string, ClusterPtr> clusters;
  base::OrderedMap<BoundaryKey, BoundaryPtr, graph_detail::PairKeyHash> boundaries;
  std::unordered_map<std::string_view, std::string> node_to_cluster;

  // The state a retired node had before its retirement, for erasure repairs.
  std::unordered_map<std::string_view, NodeState> retired_prior_state;

  // --- queries ---
  // get_retrievable_nodes' list and the (version, size) it was built under.
  std::shared_ptr<const std::vector<NodePtr>> retrievable_cache;
  std::uint64_t retrievable_cache_version = 0;
  std::size_t retrievable_cache_size = 0;
  // --- end queries ---
};

namespace graph_detail {
const base::Logger& graph_logger();
std::uint8_t state_index(NodeState s);
std::uint8_t class_index(EpistemicClassification c);
std::uint8_t kind_index(MemoryKind k);
std::uint8_t rel_index(RelationshipType t);
NodeState state_at(std::uint8_t i);
EpistemicClassification class_at(std::uint8_t i);
// The fingerprint of a node's trimmed content, when the duplicate test applies
// to it (readable, at least ten characters). Content that has no UTF-8 form
// throws base::UnicodeError; the tolerant form files such a node under no
// fingerprint instead (indexing, the sweep).
bool dedup_fingerprint_strict(const MemoryNode& node, graph_detail::Fingerprint& out);
bool dedup_fingerprint(const MemoryNode& node, graph_detail::Fingerprint& out);

// Whether a delta set holds node ids (else edge or cluster ids).
bool delta_holds_nodes(DeltaSet set);
bool delta_holds_edges(DeltaSet set);
// Carries every value a stub holds onto the full record (for a stub that was
// changed in memory); apply_stub_authority carries the four that always win.
void apply_stub_overlay(const MemoryNode& stub, MemoryNode& full);
}  // namespace graph_detail

}  // namespace orvel::core
