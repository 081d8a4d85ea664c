// MemoryGraph: construction, wiring, slots and interning, persistence-delta
// sets, events, fingerprints and domains, clearing.
#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/change_tracker.hpp"
#include "orvel/core/graph_impl.hpp"
#include "orvel/core/invariants.hpp"
#include "orvel/core/projections.hpp"

namespace orvel::core {

using namespace graph_detail;

namespace graph_detail {

// The lookup runs on the first call and the reference is reused afterwards. Initialisation of a
// function-local static is thread-safe, so concurrent first calls need no lock here.
const base::Logger& graph_logger() {
  static const base::Logger& l = base::get_logger("orvel.core.graph");
  return l;
}

std::uint8_t state_index(NodeState s) { return static_cast<std::uint8_t>(s); }
std::uint8_t class_index(EpistemicClassification c) { return static_cast<std::uint8_t>(c); }
std::uint8_t kind_index(MemoryKind k) { return static_cast<std::uint8_t>(k); }
// The reverse casts do no range check, so the byte has to come from the matching index function,
// as in state_at(state_index(s)) == s.
NodeState state_at(std::uint8_t i) { return static_cast<NodeState>(i); }
EpistemicClassification class_at(std::uint8_t i) {
  return static_cast<EpistemicClassification>(i);
}

// Decides which id table intern_for uses and whether delta_add calls note_node_write. A new node
// set has to be listed here; otherwise it falls to the default, its ids land in the miscellaneous
// table and delta_add skips the write note.
bool delta_holds_nodes(DeltaSet set) {
  switch (set) {
    case DeltaSet::dirty_nodes:
    case DeltaSet::added_nodes:
    case DeltaSet::classification_changed_nodes:
    case DeltaSet::state_changed_nodes:
    case DeltaSet::blob_changed_nodes:
    case DeltaSet::deleted_nodes:
      return true;
    default:
      return false;
  }
}

// The cluster sets are listed neither here nor in delta_holds_nodes, and that double false is how
// intern_for recognises them. A new edge set must be added to this switch to share the edge id
// table.
bool delta_holds_edges(DeltaSet set) {
  switch (set) {
    case DeltaSet::dirty_edges:
    case DeltaSet::added_edges:
    case DeltaSet::blob_changed_edges:
    case DeltaSet::deleted_edges:
      return true;
    default:
      return false;
  }
}

namespace {
// Returns 0 to 15, or -1 for a character that is not a hex digit. Both letter cases are accepted,
// so 'b' and 'B' each give 11.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Accepts exactly 32 hex digits with no prefix or separators. On failure it returns false and
// leaves `out` untouched, because both halves are assigned only after the last digit has parsed.
bool parse_fingerprint(std::string_view hex, Fingerprint& out) {
  if (hex.size() != 32) return false;
  std::uint64_t parts[2] = {0, 0};
  for (std::size_t i = 0; i < 32; ++i) {
    const int d = hex_digit(hex[i]);
    if (d < 0) return false;
    // Digits 0 to 15 go to the high half and 16 to 31 to the low half, since i / 16 is 0 and then
    // 1. Shifting before adding makes the earliest digit the most significant: "1f" at the end of
    // a half gives 1, then 1 * 16 + 15 = 31.
    parts[i / 16] = (parts[i / 16] << 4) | static_cast<std::uint64_t>(d);
  }
  out.hi = parts[0];
  out.lo = parts[1];
  return true;
}

// The inverse of parse_fingerprint. The result has a fixed width of 32 with leading zeros kept,
// and its letters are lowercase, so a fingerprint parsed from uppercase text comes back in
// lowercase.
std::string fingerprint_hex(const Fingerprint& fp) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    // Step i takes the i-th nibble from the low end and writes it that far from the right edge of
    // its half. For hi = 0x2f, 'f' goes to index 15 and '2' to index 14; the low half ends at
    // index 31 in the same way.
    out[static_cast<std::size_t>(15 - i)] = kHex[(fp.hi >> (4 * i)) & 0xF];
    out[static_cast<std::size_t>(31 - i)] = kHex[(fp.lo >> (4 * i)) & 0xF];
  }
  return out;
}

}  // namespace graph_detail

// ---------------------------------------------------------------------------
// Supersession invariants

const std::vector<Invariant>& supersession_invariants() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const std::vector<Invariant>& invariants = *new std::vector<Invariant>{
      Invariant("dangling_supersessions", 0,
                "beliefs retired this window whose `superseded_by` points at a node that is not "
                "in the graph. That belief is unreachable: it left the ACTIVE set and its "
                "forwarding address is empty.",
                "a writer that bypasses supersede(), marks a node historical behind an absent "
                "successor and hands it to update_node is counted (graph supersession tests)",
                "S1468: 93.9% of supersession pointers resolved to nothing and 44,189 beliefs "
                "were restored. Two live writers still bypass MemoryGraph.supersede and its "
                "dangling refusal, which is why this is measured at update_node rather than at "
                "supersede.",
                "sum"),
      Invariant("illegal_supersessions_written", 0,
                "beliefs RETIRED this window by a writer that bypassed `supersede` behind a "
                "successor that does not carry their content. Strictly worse than "
                "`illegal_supersessions_refused`: there the guard held and the belief stayed "
                "live; here the retirement already happened and the belief left the answer set.",
                "a writer that retires a node behind an abstraction of it through update_node, "
                "bypassing supersede(), is still caught (graph supersession tests)",
                "Two live sites call `node.mark_historical(...)` directly and then `update_node` "
                "(both in contradiction resolution), so the S1504 guard at the single writer "
                "cannot see them. Measured at update_node for the same reason "
                "`dangling_supersessions` is: it is the ONE funnel every retirement passes "
                "through, whichever door it came in by.",
                "sum"),
      Invariant("illegal_supersessions_refused", 0,
                "supersessions refused this window because the successor claims to be DERIVED "
                "from the belief it was retiring, by a method that does not carry that belief's "
                "content. A refusal is the guard working; a non-zero count is a WRITER that "
                "still needs fixing, because it believed it had retired something and did not.",
                "supersede() refusing a successor derived from its predecessor by abstraction "
                "(graph supersession tests)",
                "i-0116 (S1504): the abstraction agent superseded every instance it generalised, "
                "so 6,403 beliefs (3,039 of them decision-shaped, 348 taken directly from the "
                "user) left the ACTIVE set behind a summary that does not restate them. The same "
                "discriminator, CONTENT_CARRYING_METHODS, had guarded erasure since S1436 and was "
                "never applied to supersession.",
                "sum"),
  };
  return invariants;
}

// ---------------------------------------------------------------------------
// Construction and wiring

MemoryGraph::MemoryGraph(std::shared_ptr<GraphEventSink> event_bus,
                         std::shared_ptr<NodeContentSealer> encryption_manager,
                         std::shared_ptr<GraphStore> storage_backend, const base::Clock& clock)
    : clock_(clock),
      impl_(std::make_unique<Impl>()),
      _hot_cache(std::make_unique<HotNodeCache>()),
      _supersession_contract(std::make_unique<InvariantContract>(
          "supersession", supersession_invariants(), graph_logger())),
      _event_bus(std::move(event_bus)),
      _encryption_manager(std::move(encryption_manager)),
      _storage_backend(std::move(storage_backend)) {
  // The delta sets all get the address of one shared counter. It lives in the same heap-allocated
  // Impl as the sets, so the pointer stays good for as long as they exist.
  for (auto& set : impl_->delta) set.track_generation(&impl_->pending_generation);
  if (_encryption_manager) {
    // The hot cache must never keep the opened text of a sealed node.
    std::weak_ptr<NodeContentSealer> sealer = _encryption_manager;
    // The callback holds only a weak reference, so the cache does not prolong the sealer's life.
    // If the sealer is already gone, lock() yields null and the check answers false.
    _hot_cache->set_sealed_content_check([sealer](const MemoryNode& node) {
      auto s = sealer.lock();
      return s && s->should_encrypt(node.sensitivity);
    });
  }
}

// Defaulted here rather than in the header because destroying a unique_ptr<Impl> needs the
// complete Impl type, which this file has.
MemoryGraph::~MemoryGraph() = default;

// Hands back a shared_ptr copied under the lock, so the caller's tracker stays alive even if
// set_change_tracker replaces it a moment later. The projection layer, event bus and storage
// backend getters follow the same pattern.
std::shared_ptr<ChangeTracker> MemoryGraph::change_tracker() const {
  Lock held = lock();
  return _change_tracker;
}
void MemoryGraph::set_change_tracker(std::shared_ptr<ChangeTracker> tracker) {
  Lock held = lock();
  _change_tracker = std::move(tracker);
}
std::shared_ptr<ProjectionLayer> MemoryGraph::projection_layer() const {
  Lock held = lock();
  return _projection_layer;
}
void MemoryGraph::set_projection_layer(std::shared_ptr<ProjectionLayer> layer) {
  Lock held = lock();
  _projection_layer = std::move(layer);
}
std::shared_ptr<GraphEventSink> MemoryGraph::event_bus() const {
  Lock held = lock();
  return _event_bus;
}
void MemoryGraph::set_event_bus(std::shared_ptr<GraphEventSink> event_bus) {
  std::shared_ptr<GraphEventSink> replaced;
  {
    Lock held = lock();
    replaced = std::exchange(_event_bus, std::move(event_bus));
  }
  // Let go of the old sink outside the lock: when this was its last owner, its
  // bus closes and waits for its handlers, which may be reading the graph.
  replaced.reset();
}
std::optional<std::string> MemoryGraph::client_project() const {
  Lock held = lock();
  return _client_project;
}
void MemoryGraph::set_client_project(std::optional<std::string> project) {
  Lock held = lock();
  // An empty name is stored as no project at all, so readers have one form of "unset" to test for.
  if (project && !project->empty())
    _client_project = std::move(project);
  else
    _client_project.reset();
}
std::shared_ptr<NodeContentSealer> MemoryGraph::encryption_manager() const {
  return _encryption_manager;  // fixed for the life of the graph
}
std::shared_ptr<GraphStore> MemoryGraph::storage_backend() const {
  Lock held = lock();
  return _storage_backend;
}
void MemoryGraph::set_storage_backend(std::shared_ptr<GraphStore> backend) {
  Lock held = lock();
  _storage_backend = std::move(backend);
}

// ---------------------------------------------------------------------------
// Slots and interning

std::uint32_t MemoryGraph::node_slot(std::string_view node_id) const {
  // An entry can outlive its node: release_node_slot and clear() keep the id in the table and only
  // set its slot to kNone. So kNone means either that the id was never interned or that no live
  // node has it now. No lock is taken here.
  const IdEntry* e = impl_->node_ids.find(node_id);
  return e ? e->slot : kNone;
}

std::uint32_t MemoryGraph::edge_slot(std::string_view edge_id) const {
  const IdEntry* e = impl_->edge_ids.find(edge_id);
  return e ? e->slot : kNone;
}

// Returns the node in its stored form, which is the sealed one when there is a sealer; read_out is
// the way to readable content. The slot must be a real index, not kNone, and the reference should
// not be kept across a release of the slot, which resets it.
const MemoryGraph::NodePtr& MemoryGraph::stored(std::uint32_t slot) const {
  return impl_->slots[slot].node;
}

MemoryGraph::NodePtr MemoryGraph::read_out(std::uint32_t slot) const {
  const NodePtr& node = impl_->slots[slot].node;
  // Without a sealer, or for an empty slot, the stored pointer itself is returned and the node is
  // not copied.
  if (_encryption_manager && node) return _encryption_manager->open_for_read(node);
  return node;
}

std::string_view MemoryGraph::slot_id(std::uint32_t slot) const { return impl_->slots[slot].id(); }

// The returned view refers to the table's own text rather than to the argument, so it can be kept
// after the caller's string is gone.
std::string_view MemoryGraph::intern_node_id(std::string_view id) {
  return impl_->node_ids.intern(id, impl_->node_arena).view();
}

std::string_view MemoryGraph::intern_edge_id(std::string_view id) {
  return impl_->edge_ids.intern(id, impl_->edge_arena).view();
}

// Node and edge marks use the same id tables as the graph itself, so a mark and its slot share one
// interned text. Cluster ids have no slot table and go to the miscellaneous one.
std::string_view MemoryGraph::intern_for(DeltaSet set, std::string_view id) {
  if (delta_holds_nodes(set)) return intern_node_id(id);
  if (delta_holds_edges(set)) return intern_edge_id(id);
  return impl_->misc_ids.intern(id, impl_->misc_arena).view();
}

// Links the id entry, the slot and the insertion order in one go. The id must not be live already:
// its entry would be pointed at the new slot while the old slot still counted as live. Secondary
// indexes and delta marks are left to the caller.
std::uint32_t MemoryGraph::allocate_node_slot(std::string_view id, NodePtr node) {
  Impl& g = *impl_;
  IdEntry& entry = g.node_ids.intern(id, g.node_arena);
  std::uint32_t s;
  // Freed slots are reused, the latest first, before the slot list grows. A slot number therefore
  // identifies a node only while that node is live.
  if (!g.free_slots.empty()) {
    s = g.free_slots.back();
    g.free_slots.pop_back();
  } else {
    s = static_cast<std::uint32_t>(g.slots.size());
    g.slots.emplace_back();
  }
  entry.slot = s;
  NodeSlot& slot = g.slots[s];
  slot = NodeSlot();
  // The slot keeps the interned view, not the `id` argument, whose buffer may end with the call.
  slot.set_id(entry.view());
  slot.node = std::move(node);
  slot.set(kLive, true);
  // The position is taken before the push, so that order[order_pos] == s holds: with 5 entries in
  // the list, the new one gets position 5. A reused slot still goes to the end, which keeps the
  // list in insertion order whatever the slot numbers are.
  slot.order_pos = static_cast<std::uint32_t>(g.order.size());
  g.order.push_back(s);
  ++g.live_nodes;
  return s;
}

// Frees a slot and detaches its id. The slot's links vanish with the reset, but the other ends of
// those links, the link count and the secondary indexes are not touched here, so the caller has to
// unlink and unindex the node as well.
void MemoryGraph::release_node_slot(std::uint32_t s) {
  Impl& g = *impl_;
  NodeSlot& slot = g.slots[s];
  // This has to come before the reset below, because the slot's own id is the key for finding the
  // entry.
  if (IdEntry* e = g.node_ids.find(slot.id())) e->slot = kNone;
  if (slot.order_pos != kNone && slot.order_pos < g.order.size()) {
    // Leaving a kNone marker instead of erasing keeps every other slot's order_pos valid and makes
    // removal constant time. Code that walks the order list must skip these markers.
    g.order[slot.order_pos] = kNone;
    ++g.order_dead;
  }
  // The flag is read while the slot still has it; after the reset the count could no longer be
  // corrected.
  if (slot.has(kMaterializedId)) --g.materialized;
  slot = NodeSlot();
  g.free_slots.push_back(s);
  --g.live_nodes;
  // Compact the order list when half of it is dead.
  if (g.order_dead > 64 && g.order_dead * 2 > g.order.size()) {
    // With 200 entries, 101 dead ones trigger this (202 > 200) and 99 live ones are copied, while
    // exactly 100 do not. The floor of 64 spares short lists: 60 dead out of 80 are left in place.
    std::vector<std::uint32_t> live;
    live.reserve(g.order.size() - g.order_dead);
    for (std::uint32_t x : g.order)
      if (x != kNone) {
        // Each survivor's recorded position moves with it. A stale position would make a later
        // release put its marker on another node's entry.
        g.slots[x].order_pos = static_cast<std::uint32_t>(live.size());
        live.push_back(x);
      }
    g.order.swap(live);
    g.order_dead = 0;
  }
}

// Replaces only the node pointer of a slot. With a sealer, the slot receives what seal_for_storage
// returns instead of the node passed in. Flags, indexes and delta marks stay as they are.
void MemoryGraph::store_node(std::uint32_t s, const NodePtr& node) {
  if (_encryption_manager)
    impl_->slots[s].node = _encryption_manager->seal_for_storage(node);
  else
    impl_->slots[s].node = node;
}

// ---------------------------------------------------------------------------
// Persistence-delta sets

ViewSet& MemoryGraph::delta(DeltaSet set) { return impl_->delta[static_cast<std::size_t>(set)]; }
// The enumerator's numeric value is the array index, so the array needs an element for each
// DeltaSet value. Both overloads work without locking; the public delta_ methods take the lock and
// then come through here.
const ViewSet& MemoryGraph::delta(DeltaSet set) const {
  return impl_->delta[static_cast<std::size_t>(set)];
}

// The key is not always the enumerator's name: classification_changed_nodes, state_changed_nodes
// and blob_changed_nodes lose their "_nodes" ending. The switch has no default, and a value
// outside the enum falls through to the empty string.
std::string_view MemoryGraph::delta_key(DeltaSet set) {
  switch (set) {
    case DeltaSet::dirty_nodes: return "dirty_nodes";
    case DeltaSet::added_nodes: return "added_nodes";
    case DeltaSet::dirty_edges: return "dirty_edges";
    case DeltaSet::added_edges: return "added_edges";
    case DeltaSet::blob_changed_edges: return "blob_changed_edges";
    case DeltaSet::dirty_clusters: return "dirty_clusters";
    case DeltaSet::classification_changed_nodes: return "classification_changed";
    case DeltaSet::state_changed_nodes: return "state_changed";
    case DeltaSet::blob_changed_nodes: return "blob_changed";
    case DeltaSet::deleted_nodes: return "deleted_nodes";
    case DeltaSet::deleted_edges: return "deleted_edges";
    case DeltaSet::deleted_clusters: return "deleted_clusters";
  }
  return "";
}

// Copies the ids into strings under the lock, so the caller holds a snapshot that later marks,
// erasures and clears do not change.
std::vector<std::string> MemoryGraph::delta_ids(DeltaSet set) const {
  Lock held = lock();
  return delta(set).to_strings();
}
bool MemoryGraph::delta_contains(DeltaSet set, const std::string& id) const {
  Lock held = lock();
  return delta(set).contains(id);
}
std::size_t MemoryGraph::delta_size(DeltaSet set) const {
  Lock held = lock();
  return delta(set).size();
}
void MemoryGraph::delta_add(DeltaSet set, const std::string& id) {
  Lock held = lock();
  // A mark set from outside says nothing of what changed: a whole-record save.
  if (delta_holds_nodes(set))
    if (const std::uint32_t s = node_slot(id); s != kNone) note_node_write(s);
  // The set stores views, so the id is interned first and the mark outlives the caller's string.
  // An id with no live node is still marked; only the write note above is skipped for it.
  delta(set).insert(intern_for(set, id));
}
void MemoryGraph::delta_erase(DeltaSet set, const std::string& id) {
  Lock held = lock();
  delta(set).erase(id);
}
void MemoryGraph::delta_clear(DeltaSet set) {
  Lock held = lock();
  delta(set).clear();
}

// True when the node is marked dirty, added or blob-changed. A node marked only in the state,
// classification or deleted sets does not count. It takes no lock, so the caller should already
// hold it, because the three lookups have to see one consistent state.
bool MemoryGraph::pending_persistence(std::string_view node_id) const {
  return delta(DeltaSet::dirty_nodes).contains(node_id) ||
         delta(DeltaSet::added_nodes).contains(node_id) ||
         delta(DeltaSet::blob_changed_nodes).contains(node_id);
}

// ---------------------------------------------------------------------------
// Events

void MemoryGraph::_emit_event(std::string_view event_type, base::Json data) {
  // The lock stays held until the sink's emit returns, so another thread cannot swap the bus
  // during a delivery. It also means that a slow sink keeps other users of the graph waiting.
  Lock held = lock();
  std::shared_ptr<GraphEventSink> sink = _event_bus;
  if (!sink) return;
  try {
    sink->emit(event_type, std::move(data));
  } catch (const std::exception& e) {
    // A faulty or closed bus never fails a graph write; the event is lost.
    graph_logger()->debug("graph event {} not delivered: {}", event_type, e.what());
  } catch (...) {
    graph_logger()->debug("graph event {} not delivered: unknown error", event_type);
  }
}

// Takes a callback instead of finished data, so the cost of building the JSON falls only on graphs
// that have a bus. If the callback throws a std::exception, the event is dropped with a debug line
// and the calling operation goes on.
void MemoryGraph::emit(std::string_view type, const std::function<base::Json()>& build) {
  if (!_event_bus) return;  // no data is built without a bus
  base::Json data;
  try {
    data = build();
  } catch (const std::exception& e) {
    graph_logger()->debug("graph event {} not built: {}", type, e.what());
    return;
  }
  _emit_event(type, std::move(data));
}

// ---------------------------------------------------------------------------
// Content preview, fingerprints, domains

std::string MemoryGraph::_get_content_preview(const std::string& node_id,
                                              const MemoryNode& node) const {
  // With a sealer, the `node` argument is ignored: the preview comes from the stored copy found by
  // id, and an id with no stored node gives an empty string. The node must therefore be stored
  // before its preview is requested. Without a sealer, the text comes from `node` and the id is
  // not used.
  Lock held = lock();
  if (_encryption_manager) {
    const std::uint32_t s = node_slot(node_id);
    if (s == kNone || !stored(s)) return "";
    return _encryption_manager->content_preview(*stored(s), 100);
  }
  if (node.content.empty()) return "";
  return base::cp_cut(node.content, 100);
}

std::string MemoryGraph::_content_fingerprint(std::string_view content) {
  return content_fingerprint(content);
}

// Takes the first listed domain as it stands, and nullopt only when the list is empty.
// _all_domains differs in dropping blank names: for {"", "x"} it returns just "x", while this
// returns the blank one.
std::optional<std::string> MemoryGraph::_primary_domain(const MemoryNode& node) {
  const auto& domains = node.context->domain;
  if (domains.empty()) return std::nullopt;
  return domains.front();
}

std::vector<std::string> MemoryGraph::_all_domains(const MemoryNode& node) {
  std::vector<std::string> out;
  for (const auto& d : node.context->domain)
    if (!d.empty()) out.push_back(d);
  return out;
}

// ---------------------------------------------------------------------------
// Whole graph

void MemoryGraph::clear() {
  // One lock covers the whole reset, because slots, order lists, counters and indexes describe
  // each other and a reader in between would see them disagree.
  Lock held = lock();
  Impl& g = *impl_;
  // Nodes, edges and the id graph (links live in the slots).
  g.slots.clear();
  g.free_slots.clear();
  g.order.clear();
  // The dead count must go back to zero together with the list. release_node_slot reserves
  // order.size() - order_dead entries when compacting, and a leftover count larger than the new
  // list would make that unsigned subtraction wrap.
  g.order_dead = 0;
  g.live_nodes = 0;
  g.materialized = 0;
  g.link_count = 0;
  g.eslots.clear();
  g.free_eslots.clear();
  g.eorder.clear();
  g.eorder_dead = 0;
  g.live_edges = 0;
  // Interned ids stay valid for views that delta sets and snapshots still
  // hold; only their slot links go.
  g.node_ids.for_each_entry([](IdEntry& e) { e.slot = kNone; });
  // If an entry kept its old number, edge_slot would report a removed edge as present and point
  // into the emptied slot list.
  g.edge_ids.for_each_entry([](IdEntry& e) { e.slot = kNone; });
  if (_encryption_manager) _encryption_manager->clear();
  // Secondary indexes.
  g.clear_field_indexes();
  // The version moves forward instead of restarting at zero, so a reader that remembered an
  // earlier value can tell that the retrievable set has changed.
  ++_retrievable_version;
  g.texts.clear();
  g.fingerprints.clear();
  g.fingerprint_extra.clear();
  if (_projection_layer) _projection_layer->reset_for_index_rebuild();
  // Residency: nothing of the old content may be served again, and a node
  // added again under an old id is paged in afresh.
  _hot_cache->clear();
  g.dirty_access_counters.clear();
  g.retired_prior_state.clear();
  // Node and edge delta sets; cluster sets and the state and classification
  // change sets stay.
  for (DeltaSet s : {DeltaSet::dirty_nodes, DeltaSet::added_nodes, DeltaSet::blob_changed_nodes,
                     DeltaSet::dirty_edges, DeltaSet::added_edges, DeltaSet::blob_changed_edges,
                     DeltaSet::deleted_nodes, DeltaSet::deleted_edges})
    delta(s).clear();
}

// Gives an estimate of index memory, not of the whole graph: the node objects and their content
// are left out, and only the pointers held in the slots count. The walk over the slots runs under
// the lock, so the cost grows with the size of the graph.
std::size_t MemoryGraph::index_memory_bytes() const {
  Lock held = lock();
  const Impl& g = *impl_;
  std::size_t bytes = 0;
  bytes += g.node_arena.bytes() + g.edge_arena.bytes();
  bytes += g.node_ids.memory_bytes() + g.edge_ids.memory_bytes();
  // Slot and order lists are counted by capacity, since reserved room is held even when unused.
  // The factor 4 is the size of a 32-bit slot number, so an order list with room for 1000 entries
  // adds 4000 bytes.
  bytes += g.slots.capacity() * sizeof(NodeSlot) + g.eslots.capacity() * sizeof(EdgeSlot);
  bytes += g.order.capacity() * 4 + g.eorder.capacity() * 4;
  g.slots.for_each([&](const NodeSlot& s) {
    // The adjacency and edge lists keep their elements outside the slot, so sizeof(NodeSlot) above
    // does not include them.
    bytes += s.adj.capacity() * sizeof(AdjEntry) + s.edges.capacity() * 4;
  });
  // These index sets count 4 bytes per member, going by size rather than capacity, so their own
  // overhead is not part of the figure.
  for (const auto& b : g.by_state) bytes += b.size() * 4;
  for (const auto& b : g.by_class) bytes += b.size() * 4;
  for (const auto& b : g.by_kind) bytes += b.size() * 4;
  for (const auto& b : g.by_type) bytes += b.size() * 4;
  bytes += (g.retrievable.size() + g.unconsolidated.size()) * 4;
  bytes += g.with_embeddings.memory_bytes() + g.gateways.memory_bytes();
  bytes += g.fingerprints.memory_bytes();
  return bytes;
}

}  // namespace orvel::core
