/*
 * Keeps in-memory views of a graph's nodes: indexes by domain, entity and session, cached session
 * bundles, a cache of activation results and a salience ranking. Node notifications update the
 * indexes and drop the cached results they make stale, while lookups return copies or shared
 * pointers. One mutex guards all of this state, and methods ending in _locked expect the caller to
 * hold it. Where the graph's lock is needed too, it is taken first. An epoch counter advances
 * whenever activations are cleared, so that a result computed before the clearing can be refused
 * when it is stored.
 */
#include "orvel/core/projections.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <list>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"

namespace orvel::core {

namespace {

const base::Logger& projections_logger() {
  static const base::Logger& log = base::get_logger("orvel.core.projection_layer");
  return log;
}

// True for the five Unicode letter categories, so accented and non-Latin letters count, while
// digits, punctuation and combining marks do not.
bool is_letter(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

// Lower-cased texts, each once, in first-seen order.
std::vector<std::string> lowered_unique(const std::vector<std::string>& items) {
  // A linear search over the output keeps first-seen order without a second container; the cost
  // grows with the square of the list length, which suits short tag lists.
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    std::string low = base::py_lower(item);
    if (std::find(out.begin(), out.end(), low) == out.end()) out.push_back(std::move(low));
  }
  return out;
}

// Ranking order: higher score first, NaN below every number, then the id that
// sorts later first. A strict weak order for every input, NaN included.
bool ranks_before(const std::pair<double, std::string>& a, const std::pair<double, std::string>& b) {
  const bool a_nan = std::isnan(a.first), b_nan = std::isnan(b.first);
  // Exactly one side is NaN here, and a goes first when that side is b. Comparing NaN with >
  // directly would make it look equal to every number and break the ordering std::sort relies on.
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.first != b.first) return a.first > b.first;
  // Reached on equal scores or two NaNs. With 0.5 for both "a" and "b", "b" comes first, so the
  // ranking does not depend on hash map order.
  return a.second > b.second;
}

// Writes each float as four bytes, lowest byte first, whatever the host's byte order, then keeps
// 16 hex digits (64 bits) of the SHA-256. For example, 1.0f has the bits 0x3F800000 and is written
// as 00 00 80 3F.
std::string hash_float_bytes(const std::vector<float>& values) {
  std::string bytes(values.size() * 4, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(values[i]);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + static_cast<std::size_t>(b)] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return base::sha256_hex(bytes).substr(0, 16);
}

}  // namespace

// A least-recently-used map: a list in use order (least recent first) and an
// index into it, so that use, insert and eviction are O(1).
template <typename V>
class ProjectionLayer::LruMap {
 public:
  // Does not count as a use; callers that want to refresh the entry call touch as well. The
  // pointer is valid until the entry is erased.
  V* find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  void touch(const std::string& key) {
    auto it = index_.find(key);
    // splice relinks the list node without copying it, so the iterator held in index_ stays valid.
    if (it != index_.end()) order_.splice(order_.end(), order_, it->second);
  }
  // Stores at the most recent end, replacing a present value.
  void put(const std::string& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.end(), order_, it->second);
      return;
    }
    order_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(order_.end()));
  }
  bool erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    // The list node goes first, because its iterator is read from the index entry that the next
    // line destroys.
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }
  void pop_front() {
    if (order_.empty()) return;
    // The index entry goes first, because its key is read from the list node that is about to be
    // removed.
    index_.erase(order_.front().first);
    order_.pop_front();
  }
  std::size_t size() const { return index_.size(); }
  void clear() {
    index_.clear();
    order_.clear();
  }

 private:
  std::list<std::pair<std::string, V>> order_;
  // Each iterator points at the node in order_ with the same key, so every change must update both
  // containers together.
  std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index_;
};

ProjectionLayer::ProjectionLayer(std::int64_t session_cache_max, double activation_ttl_s,
                                 std::int64_t activation_max, double salience_rebuild_s,
                                 const base::Clock& clock)
    : session_cache_max_(session_cache_max),
      activation_ttl_s_(activation_ttl_s),
      activation_max_(activation_max),
      salience_rebuild_s_(salience_rebuild_s),
      clock_(clock),
      session_bundles_(std::make_unique<LruMap<std::shared_ptr<const SessionBundle>>>()),
      activation_cache_(std::make_unique<LruMap<ActivationEntry>>()) {}

// Defaulted here and not in the header, because destroying the unique_ptr members needs the
// complete LruMap type, which is defined in this file.
ProjectionLayer::~ProjectionLayer() = default;

// ---- notifications --------------------------------------------------------------

void ProjectionLayer::add_locked(const MemoryNode& node) {
  const std::string& nid = node.id;
  const ContextMetadata& ctx = *node.context;

  std::vector<std::string> domains = lowered_unique(ctx.domain);
  for (const auto& d : domains) domain_index_[d].insert(nid);
  // Stored even when the list is empty, so node_domains_ has an entry for every node added, and
  // stats counts those nodes too. The entity and session maps below do the same.
  node_domains_[nid] = std::move(domains);

  std::vector<std::string> entities = lowered_unique(ctx.entities);
  for (const auto& e : entities) entity_index_[e].insert(nid);
  node_entities_[nid] = std::move(entities);

  std::optional<std::string> session;
  // An empty session id is treated as no session, so such nodes do not gather in a bucket named by
  // the empty text.
  if (ctx.session_id && !ctx.session_id->empty()) session = *ctx.session_id;
  if (session) {
    session_index_[*session].insert(nid);
    // A bundle built before this node arrived lacks it, so it is dropped and rebuilt on the next
    // request.
    session_bundles_->erase(*session);
  }
  node_session_[nid] = std::move(session);

  salience_entries_[nid] = node.salience.score;
  salience_dirty_ = true;
  clear_activations_locked();
}

// Works from the id alone: the reverse maps hold the keys the node was filed under, so removal
// finds the right buckets even if the node's fields have changed since. An unknown id leaves the
// indexes untouched but still clears the activations.
void ProjectionLayer::remove_locked(const std::string& node_id) {
  // The bucket_of argument hides the difference between the two index types: one find returns a
  // pointer, the other an iterator.
  auto drop_from = [&](auto& reverse, auto& forward, auto&& bucket_of) {
    auto it = reverse.find(node_id);
    if (it == reverse.end()) return;
    for (const auto& key : it->second) {
      if (auto* bucket = bucket_of(forward, key)) {
        bucket->erase(node_id);
        // Empty buckets are removed so that the counts and get_all_domains do not report a domain
        // or entity without nodes.
        if (bucket->empty()) forward.erase(key);
      }
    }
    reverse.erase(it);
  };
  drop_from(node_domains_, domain_index_,
            [](auto& idx, const std::string& k) { return idx.find(k); });
  drop_from(node_entities_, entity_index_, [](auto& idx, const std::string& k) {
    auto f = idx.find(k);
    return f == idx.end() ? nullptr : &f->second;
  });

  if (auto it = node_session_.find(node_id); it != node_session_.end()) {
    if (it->second) {
      const std::string& session = *it->second;
      if (auto b = session_index_.find(session); b != session_index_.end()) {
        b->second.erase(node_id);
        if (b->second.empty()) session_index_.erase(b);
      }
      session_bundles_->erase(session);
    }
    // Must come after the block above, where session is a reference into this entry.
    node_session_.erase(it);
  }

  salience_entries_.erase(node_id);
  salience_dirty_ = true;
  clear_activations_locked();
}

void ProjectionLayer::on_node_added(const MemoryNode& node) {
  std::lock_guard guard(mutex_);
  add_locked(node);
}

void ProjectionLayer::on_node_full_remove(const std::string& node_id) {
  std::lock_guard guard(mutex_);
  remove_locked(node_id);
}

void ProjectionLayer::on_node_removed(const std::string& node_id, const MemoryNode&) {
  on_node_full_remove(node_id);
}

// The clearing and the epoch step belong together. Without the step, a result computed from the
// old graph could be stored just after the cache was emptied.
void ProjectionLayer::clear_activations_locked() {
  activation_cache_->clear();
  ++activation_epoch_;
}

// The epoch is advanced and not reset, so an activation still being computed during the reset is
// refused later. The dirty flag can be false because the entries and the sorted list are both
// empty and therefore agree.
void ProjectionLayer::clear_all_locked() {
  domain_index_.clear();
  node_domains_.clear();
  entity_index_.clear();
  node_entities_.clear();
  session_index_.clear();
  node_session_.clear();
  session_bundles_->clear();
  clear_activations_locked();
  salience_entries_.clear();
  salience_sorted_.clear();
  salience_dirty_ = false;
}

void ProjectionLayer::reset_for_index_rebuild() {
  std::lock_guard guard(mutex_);
  clear_all_locked();
}

// Only activations are dropped here; the indexes, bundles and salience ranking are kept.
void ProjectionLayer::on_graph_write() {
  std::lock_guard guard(mutex_);
  clear_activations_locked();
}

// ---- lookups ----------------------------------------------------------------------

std::unordered_set<std::string> ProjectionLayer::get_domain_node_ids(std::string_view domain) const {
  std::lock_guard guard(mutex_);
  const auto* bucket = domain_index_.find(base::py_lower(domain));
  return bucket ? *bucket : std::unordered_set<std::string>{};
}

std::unordered_set<std::string> ProjectionLayer::get_entity_node_ids(std::string_view entity) const {
  std::lock_guard guard(mutex_);
  auto it = entity_index_.find(base::py_lower(entity));
  return it == entity_index_.end() ? std::unordered_set<std::string>{} : it->second;
}

// Session ids are matched exactly, unlike domains and entities, which are lowered both when stored
// and when looked up.
std::unordered_set<std::string> ProjectionLayer::get_session_node_ids(
    std::string_view session_id) const {
  std::lock_guard guard(mutex_);
  auto it = session_index_.find(std::string(session_id));
  return it == session_index_.end() ? std::unordered_set<std::string>{} : it->second;
}

base::OrderedMap<std::string, std::int64_t> ProjectionLayer::get_all_domains() const {
  base::OrderedMap<std::string, std::int64_t> out;
  std::lock_guard guard(mutex_);
  domain_index_.for_each([&](const std::string& domain, const std::unordered_set<std::string>& ids) {
    out.insert_or_assign(domain, static_cast<std::int64_t>(ids.size()));
  });
  return out;
}

// Finds the session itself and those that extend its id with letters only. For the prefix "run7"
// this returns "run7" and "run7b", but not "run71" or "run7-b".
std::unordered_set<std::string> ProjectionLayer::session_ids_with_prefix(std::string_view prefix) const {
  std::unordered_set<std::string> out;
  std::lock_guard guard(mutex_);
  for (const auto& [session, ids] : session_index_) {
    if (session == prefix) {
      out.insert(session);
      continue;
    }
    if (session.size() <= prefix.size() || session.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view rest = std::string_view(session).substr(prefix.size());
    bool letters = true;
    // There is no step in the loop header because next_code_point advances i by one whole
    // character. The loop stops at the first character that is not a letter.
    for (std::size_t i = 0; i < rest.size() && letters;) letters = is_letter(base::next_code_point(rest, i));
    if (letters) out.insert(session);
  }
  return out;
}

// ---- session bundles ------------------------------------------------------------

namespace {

// Expects names already lowered, since the tags are compared exactly.
bool has_bridge_tag(const std::unordered_set<std::string>& entities) {
  for (const char* tag : {"decision", "principle", "session_decision", "session_principle"})
    if (entities.count(tag)) return true;
  return false;
}

}  // namespace

std::shared_ptr<const SessionBundle> ProjectionLayer::get_session_bundle(const std::string& session_id,
                                                                         MemoryGraph& graph) {
  // The whole build is one graph operation: node fields are read under the
  // graph's lock, and no other thread's write can slip in between the reads
  // and the store. The layer's own lock is taken only around its containers,
  // never while the graph is called (paging a node in notifies the layer).
  MemoryGraph::Lock held = graph.lock();
  // The ids are copied out so that mutex_ can be released before the graph is called in the loop
  // below.
  std::vector<std::string> ids;
  {
    std::lock_guard guard(mutex_);
    if (auto* cached = session_bundles_->find(session_id)) {
      session_bundles_->touch(session_id);
      return *cached;
    }
    if (auto it = session_index_.find(session_id); it != session_index_.end())
      ids.assign(it->second.begin(), it->second.end());
  }

  auto bundle = std::make_shared<SessionBundle>();
  bundle->session_id = session_id;
  bundle->built_at = clock_.monotonic();
  for (const std::string& id : ids) {
    const MemoryGraph::NodePtr node = graph.get_node(id);
    // The index can name a node the graph does not return, and retracted nodes stay indexed, so
    // both cases are filtered here.
    if (!node || node->state == NodeState::RETRACTED) continue;
    bundle->all_node_ids.insert(id);
    const std::vector<std::string>& stored = node->context->entities;
    std::unordered_set<std::string> entities;
    for (const auto& e : stored) entities.insert(base::py_lower(e));
    if (entities.count("architectural_intuition")) bundle->intuition_ids.push_back(id);
    // The tag is compared in lower case, but the "chain:" prefix is looked for in the stored
    // spelling, so "Chain:x" does not make a node an anchor.
    if (entities.count("reasoning_chain") &&
        std::any_of(stored.begin(), stored.end(),
                    [](const std::string& e) { return e.starts_with("chain:"); }))
      bundle->chain_anchor_ids.push_back(id);
    if (node->epistemic.classification == EpistemicClassification::FACT && has_bridge_tag(entities))
      bundle->decision_ids.push_back(id);
    if (node->memory_kind == MemoryKind::EPISODIC) bundle->episodic_ids.push_back(id);
  }

  std::shared_ptr<const SessionBundle> result = std::move(bundle);
  std::lock_guard guard(mutex_);
  session_bundles_->put(session_id, result);
  // The size is cast to signed so that a negative limit is not converted to a huge unsigned one;
  // the second test then ends the loop on an empty map. With a limit of 0 even the new bundle is
  // evicted, but the caller still gets it through result.
  while (static_cast<std::int64_t>(session_bundles_->size()) > session_cache_max_ &&
         session_bundles_->size() > 0)
    session_bundles_->pop_front();
  return result;
}

// ---- activation cache ------------------------------------------------------------

std::shared_ptr<const void> ProjectionLayer::lookup_activation(const std::string& key,
                                                               const std::type_info& type) {
  const double now = clock_.monotonic();
  std::lock_guard guard(mutex_);
  ActivationEntry* entry = activation_cache_->find(key);
  if (entry == nullptr) {
    ++activation_misses_;
    return nullptr;
  }
  // An entry exactly as old as the limit is still served. With a limit of 30, a result stored at
  // 100 is returned at 130 and erased at 131.
  if (now - entry->created_at > activation_ttl_s_) {
    activation_cache_->erase(key);
    ++activation_misses_;
    return nullptr;
  }
  // The entry is kept, since it is still good for a caller that asks with the matching type.
  if (entry->type != std::type_index(type)) {
    ++activation_misses_;
    return nullptr;
  }
  activation_cache_->touch(key);
  ++activation_hits_;
  return entry->result;
}

// A caller reads activation_epoch() before computing and passes it as epoch_seen. If it read 7 and
// a graph write has since moved the epoch to 8, the result describes the old graph and is refused.
// Without epoch_seen the result is stored unconditionally.
bool ProjectionLayer::store_activation(const std::string& key, std::shared_ptr<const void> result,
                                       const std::type_info& type,
                                       std::optional<std::uint64_t> epoch_seen) {
  const double now = clock_.monotonic();
  std::lock_guard guard(mutex_);
  if (epoch_seen && *epoch_seen != activation_epoch_) return false;
  const bool present = activation_cache_->find(key) != nullptr;
  activation_cache_->put(key, ActivationEntry{std::move(result), std::type_index(type), now});
  // Replacing a present key does not change the size, so eviction is needed only after an
  // insertion.
  if (!present) {
    while (static_cast<std::int64_t>(activation_cache_->size()) > activation_max_ &&
           activation_cache_->size() > 0)
      activation_cache_->pop_front();
  }
  return true;
}

std::uint64_t ProjectionLayer::activation_epoch() const {
  std::lock_guard guard(mutex_);
  return activation_epoch_;
}

std::int64_t ProjectionLayer::invalidate_activations() {
  std::lock_guard guard(mutex_);
  const auto count = static_cast<std::int64_t>(activation_cache_->size());
  clear_activations_locked();
  return count;
}

std::string ProjectionLayer::compute_embedding_hash(std::span<const float> embedding) {
  return hash_float_bytes(std::vector<float>(embedding.begin(), embedding.end()));
}

// Narrows to float first, so an embedding held as doubles gets the same hash as its float copy.
// Doubles that differ only beyond float precision share a hash.
std::string ProjectionLayer::compute_embedding_hash(std::span<const double> embedding) {
  std::vector<float> values;
  values.reserve(embedding.size());
  for (double v : embedding) values.push_back(static_cast<float>(v));
  return hash_float_bytes(values);
}

// ---- salience -----------------------------------------------------------------------

void ProjectionLayer::resort_locked(double now) {
  std::vector<std::pair<double, std::string>> sorted;
  sorted.reserve(salience_entries_.size());
  for (const auto& [id, score] : salience_entries_) sorted.emplace_back(score, id);
  std::sort(sorted.begin(), sorted.end(), ranks_before);
  salience_sorted_ = std::move(sorted);
  salience_dirty_ = false;
  salience_last_rebuild_ = now;
}

// Returns up to k pairs of id and score, best first. Changes do not show at once: until the next
// sort the previous ranking is served, which may still hold old scores or removed nodes.
std::vector<std::pair<std::string, double>> ProjectionLayer::get_top_salient(std::int64_t k) {
  std::vector<std::pair<std::string, double>> out;
  std::lock_guard guard(mutex_);
  if (salience_dirty_) {
    const double now = clock_.monotonic();
    // Limits how often the full sort runs. With an interval of 5 and the last sort at 100, changes
    // seen at 103 wait and a call at 105 sorts. An empty ranking is sorted at once, so the first
    // nodes need not wait.
    if (now - salience_last_rebuild_ >= salience_rebuild_s_ || salience_sorted_.empty())
      resort_locked(now);
  }
  // Tested after the sort, so a call with k of 0 can still refresh the ranking. It also makes the
  // cast of k to an unsigned type below harmless.
  if (k <= 0) return out;
  const std::size_t n = std::min(salience_sorted_.size(), static_cast<std::size_t>(k));
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(salience_sorted_[i].second, salience_sorted_[i].first);
  return out;
}

void ProjectionLayer::update_salience(const std::string& node_id, double score) {
  std::lock_guard guard(mutex_);
  // Creates the entry if the id is not known yet. The new score enters the ranking at the next
  // sort, and cached activations are left alone.
  salience_entries_[node_id] = score;
  salience_dirty_ = true;
}

// ---- whole layer --------------------------------------------------------------------

base::Json ProjectionLayer::rebuild_from_graph(MemoryGraph& graph) {
  // Held until the end, so the graph stays locked from the clearing to the final counts.
  MemoryGraph::Lock held = graph.lock();
  {
    // This guard must end before the loop, because on_node_added locks mutex_ itself.
    std::lock_guard guard(mutex_);
    clear_all_locked();
    salience_last_rebuild_ = 0.0;
    activation_hits_ = 0;
    activation_misses_ = 0;
  }
  std::int64_t node_count = 0;
  // Fields only: the nodes as stored, none opened.
  for (const auto& node : graph.all_raw_nodes()) {
    on_node_added(*node);
    ++node_count;
  }
  base::Json out = base::Json::object();
  {
    std::lock_guard guard(mutex_);
    // Sorts without regard to the rebuild interval, so the ranking is current as soon as the
    // rebuild ends.
    resort_locked(clock_.monotonic());
    out["domain_count"] = domain_index_.size();
    out["entity_count"] = entity_index_.size();
    out["session_count"] = session_index_.size();
    out["salience_count"] = salience_entries_.size();
    out["node_count"] = node_count;
  }
  projections_logger()->info(
      "MP-4: Projection layer rebuilt from graph (domains={}, entities={}, sessions={}, "
      "salience={}, nodes={})",
      out["domain_count"].get<std::int64_t>(), out["entity_count"].get<std::int64_t>(),
      out["session_count"].get<std::int64_t>(), out["salience_count"].get<std::int64_t>(),
      node_count);
  return out;
}

// ---- statistics -----------------------------------------------------------------------

base::Json ProjectionLayer::stats() const {
  std::lock_guard guard(mutex_);
  const std::int64_t lookups = activation_hits_ + activation_misses_;
  // With no lookups yet the rate is 0.0, which avoids dividing by zero. Two hits in three lookups
  // are reported as 0.6667 after rounding.
  const double hit_rate =
      lookups > 0 ? static_cast<double>(activation_hits_) / static_cast<double>(lookups) : 0.0;
  base::Json out = base::Json::object();
  out["domain_count"] = domain_index_.size();
  out["domain_node_count"] = node_domains_.size();
  out["entity_count"] = entity_index_.size();
  out["entity_node_count"] = node_entities_.size();
  out["session_count"] = session_index_.size();
  // Counts nodes without a session too, because add_locked records an empty entry for them.
  out["session_node_count"] = node_session_.size();
  out["session_bundle_cached"] = session_bundles_->size();
  out["session_bundle_max"] = session_cache_max_;
  out["activation_cache_size"] = activation_cache_->size();
  out["activation_cache_max"] = activation_max_;
  out["activation_ttl_s"] = activation_ttl_s_;
  out["activation_hits"] = activation_hits_;
  out["activation_misses"] = activation_misses_;
  out["activation_hit_rate"] = base::py_round(hit_rate, 4);
  out["salience_count"] = salience_entries_.size();
  out["salience_dirty"] = salience_dirty_;
  out["salience_rebuild_interval_s"] = salience_rebuild_s_;
  return out;
}

}  // namespace orvel::core
