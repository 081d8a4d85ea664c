// MemoryGraph: typed index queries and the node scans (content, domain,
// entities, session, skills, embedding presence).
#include <algorithm>

#include "orvel/base/text.hpp"
#include "orvel/core/graph_impl.hpp"

namespace orvel::core {

using namespace graph_detail;

// Turns index slots into nodes through read_out, in the order given. Skipped slots make the result
// shorter than the input. Callers hold the lock while they gather the slots, so index and nodes
// agree.
std::vector<MemoryGraph::NodePtr> MemoryGraph::nodes_of_slots(
    const std::vector<std::uint32_t>& slots) const {
  std::vector<NodePtr> out;
  out.reserve(slots.size());
  for (std::uint32_t s : slots) {
    // Every filed slot is live; the test keeps a stale index entry harmless.
    if (s == kNone || !impl_->slots[s].has(kLive)) continue;
    out.push_back(read_out(s));
  }
  return out;
}

namespace {

// Goes from text to its code in the pool, then from the code to its bucket. Text the pool has
// never seen, or a code without a bucket, gives an empty list. The slots come from an unordered
// set, so callers must not rely on their order.
std::vector<std::uint32_t> text_bucket(const TextBuckets& buckets, const TextPool& texts,
                                       const std::string& key) {
  std::vector<std::uint32_t> out;
  const std::uint32_t c = texts.find(key);
  if (c == kNone) return out;
  if (const auto* b = buckets.find(c)) out.assign(b->begin(), b->end());
  return out;
}

// Empty buckets are left out, so a name whose last node has gone does not appear with a count of
// 0.
std::vector<std::pair<std::string, std::size_t>> counting_map(const TextBuckets& buckets,
                                                              const TextPool& texts) {
  std::vector<std::pair<std::string, std::size_t>> out;
  buckets.for_each([&](std::uint32_t c, const std::unordered_set<std::uint32_t>& b) {
    if (!b.empty()) out.emplace_back(texts.text(c), b.size());
  });
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Typed index queries

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_goal_nodes() const {
  // The goal, expectation and capability getters read the same by_spec_kind index and differ only
  // in the key; a kind without nodes gives an empty list.
  Lock held = lock();
  return nodes_of_slots(text_bucket(impl_->by_spec_kind, impl_->texts, "goal"));
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_expectation_nodes() const {
  Lock held = lock();
  return nodes_of_slots(text_bucket(impl_->by_spec_kind, impl_->texts, "expectation"));
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_capability_nodes() const {
  Lock held = lock();
  return nodes_of_slots(text_bucket(impl_->by_spec_kind, impl_->texts, "capability"));
}

std::size_t MemoryGraph::count_unconsolidated_nodes() const {
  Lock held = lock();
  return impl_->unconsolidated.size();
}

// Reads bucket sizes only, so no node is opened or paged in for the count.
std::vector<std::pair<std::string, std::size_t>> MemoryGraph::count_nodes_by_primary_domain()
    const {
  Lock held = lock();
  return counting_map(impl_->by_primary_domain, impl_->texts);
}

std::vector<std::pair<std::string, std::size_t>> MemoryGraph::list_source_projects() const {
  Lock held = lock();
  return counting_map(impl_->by_source_project, impl_->texts);
}

// Gives the union over the domains: a node filed under two of them appears once. An empty request
// returns nothing, without taking the lock.
std::unordered_set<std::string> MemoryGraph::get_active_node_ids_in_domains(
    const std::unordered_set<std::string>& domains) const {
  std::unordered_set<std::string> out;
  if (domains.empty()) return out;
  Lock held = lock();
  const Impl& g = *impl_;
  const std::uint8_t active = state_index(NodeState::ACTIVE);
  for (const std::string& domain : domains) {
    const std::uint32_t c = g.texts.find(domain);
    if (c == kNone) continue;
    const auto* bucket = g.by_any_domain.find(c);
    if (!bucket) continue;
    for (std::uint32_t s : *bucket) {
      const NodeSlot& slot = g.slots[s];
      // The state is read from the slot's filed copy, so the node object itself is not touched.
      if (slot.has(kLive) && slot.filed_state == active) out.emplace(slot.id());
    }
  }
  return out;
}

// No limit, or a negative one, returns all nodes; 0 returns none. The cut comes after the nodes
// are read out, so a small limit does not save reads, and which nodes survive it is unspecified
// because the bucket is unordered.
std::vector<MemoryGraph::NodePtr> MemoryGraph::get_nodes_by_source_project(
    const std::string& project, std::optional<std::int64_t> limit) const {
  Lock held = lock();
  std::vector<NodePtr> nodes =
      nodes_of_slots(text_bucket(impl_->by_source_project, impl_->texts, project));
  if (limit && *limit >= 0 && static_cast<std::size_t>(*limit) < nodes.size())
    nodes.resize(static_cast<std::size_t>(*limit));
  return nodes;
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_facts() const {
  return get_nodes_by_classification(EpistemicClassification::FACT);
}
std::vector<MemoryGraph::NodePtr> MemoryGraph::get_assumptions() const {
  return get_nodes_by_classification(EpistemicClassification::ASSUMPTION);
}
std::vector<MemoryGraph::NodePtr> MemoryGraph::get_speculations() const {
  return get_nodes_by_classification(EpistemicClassification::SPECULATION);
}
std::vector<MemoryGraph::NodePtr> MemoryGraph::get_contested_nodes() const {
  return get_nodes_by_state(NodeState::CONTESTED);
}

// Returns a shared, read-only list that is rebuilt only when the set has changed. A caller may
// keep its pointer after a rebuild: the cache then points to a new list and the old one stays as
// it was.
std::shared_ptr<const std::vector<MemoryGraph::NodePtr>> MemoryGraph::get_retrievable_nodes() {
  Lock held = lock();
  Impl& g = *impl_;
  const std::size_t size = g.retrievable.size();
  // The cache is used only if both the version and the member count still match. Any code that
  // changes membership without changing the count, such as one node out and another in, must
  // change _retrievable_version, or this would return the old list.
  if (g.retrievable_cache && g.retrievable_cache_version == _retrievable_version &&
      g.retrievable_cache_size == size)
    return g.retrievable_cache;
  // The stored form: under in-memory sealing a sealed node keeps its
  // sentinel here, so the list opens nothing and holds no plaintext.
  std::vector<NodePtr> nodes;
  // The size was read under this same lock, so it still fits the members walked here.
  nodes.reserve(size);
  for (std::uint32_t s : g.retrievable.members())
    if (s != kNone && g.slots[s].has(kLive)) nodes.push_back(stored(s));
  auto list = std::make_shared<const std::vector<NodePtr>>(std::move(nodes));
  g.retrievable_cache = list;
  g.retrievable_cache_version = _retrievable_version;
  g.retrievable_cache_size = size;
  return list;
}

// Edge slots that hold no edge are skipped. The pointers are the graph's own edge objects, not
// copies, and the result is a separate list that later edge changes do not alter.
std::vector<MemoryGraph::EdgePtr> MemoryGraph::get_edges_by_type(
    RelationshipType relationship_type) const {
  Lock held = lock();
  std::vector<EdgePtr> out;
  const auto& members = impl_->by_type[rel_index(relationship_type)].members();
  out.reserve(members.size());
  for (std::uint32_t es : members)
    if (impl_->eslots[es].edge) out.push_back(impl_->eslots[es].edge);
  return out;
}

std::vector<MemoryGraph::EdgePtr> MemoryGraph::get_contradiction_edges() const {
  return get_edges_by_type(RelationshipType::CONTRADICTS);
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_nodes_by_memory_kind(MemoryKind kind) const {
  Lock held = lock();
  return nodes_of_slots(impl_->by_kind[kind_index(kind)].members());
}
std::vector<MemoryGraph::NodePtr> MemoryGraph::get_episodic_nodes() const {
  return get_nodes_by_memory_kind(MemoryKind::EPISODIC);
}
std::vector<MemoryGraph::NodePtr> MemoryGraph::get_semantic_nodes() const {
  return get_nodes_by_memory_kind(MemoryKind::SEMANTIC);
}
std::vector<MemoryGraph::NodePtr> MemoryGraph::get_procedural_nodes() const {
  return get_nodes_by_memory_kind(MemoryKind::PROCEDURAL);
}
std::vector<MemoryGraph::NodePtr> MemoryGraph::get_skills() const { return get_procedural_nodes(); }

// Holds the lock across both inner getters, so the two lists show the same state of the graph.
// Semantic nodes come first, then procedural ones; an episodic node is not returned even if it has
// the design kind.
std::vector<MemoryGraph::NodePtr> MemoryGraph::get_design_nodes() const {
  Lock held = lock();
  std::vector<NodePtr> out;
  for (const auto& list : {get_semantic_nodes(), get_procedural_nodes()})
    for (const NodePtr& node : list)
      if (node->resolved_spec_kinds().count("design")) out.push_back(node);
  return out;
}

// ---------------------------------------------------------------------------
// Scans

namespace {

// Candidate slots: the retrievable set, or the whole node map in map order.
std::vector<std::uint32_t> scan_slots(const std::vector<std::uint32_t>& retrievable,
                                      const std::vector<std::uint32_t>& order,
                                      bool retrievable_only) {
  // The retrievable set is copied as it is. The map order can contain kNone gaps, which are
  // dropped below so that callers can use each slot as an index.
  if (retrievable_only) return retrievable;
  std::vector<std::uint32_t> out;
  out.reserve(order.size());
  for (std::uint32_t s : order)
    if (s != kNone) out.push_back(s);
  return out;
}

}  // namespace

// An empty query is found in any text, so it returns every node scanned.
std::vector<MemoryGraph::NodePtr> MemoryGraph::search_by_content(const std::string& query,
                                                                 bool case_sensitive,
                                                                 bool retrievable_only) const {
  Lock held = lock();
  // The query is lowered once here; each node's content is lowered in the loop with the same
  // function, since both sides must be folded alike to match.
  const std::string needle = case_sensitive ? query : base::py_lower(query);
  std::vector<NodePtr> out;
  for (std::uint32_t s : scan_slots(impl_->retrievable.members(), impl_->order, retrievable_only)) {
    // Matching needs the real text, so each candidate is read out before the test, unlike
    // scan_stored, which reads out only its hits. This makes a content search the more costly
    // scan.
    NodePtr node = read_out(s);
    if (!node) continue;
    const bool hit = case_sensitive ? node->content.find(needle) != std::string::npos
                                    : base::py_lower(node->content).find(needle) != std::string::npos;
    if (hit) out.push_back(std::move(node));
  }
  return out;
}

// The test runs on the stored form and only hits are read out. A match function must therefore not
// depend on content, which may be sealed or a stub, and it runs with the graph lock held.
std::vector<MemoryGraph::NodePtr> MemoryGraph::scan_stored(
    bool retrievable_only, const std::function<bool(const MemoryNode&)>& match) const {
  Lock held = lock();
  std::vector<NodePtr> out;
  for (std::uint32_t s : scan_slots(impl_->retrievable.members(), impl_->order, retrievable_only)) {
    const NodePtr& node = stored(s);
    if (node && match(*node)) out.push_back(read_out(s));
  }
  return out;
}

// Compares whole domain entries, case included; part of a name does not match.
std::vector<MemoryGraph::NodePtr> MemoryGraph::search_by_domain(const std::string& domain,
                                                                bool retrievable_only) const {
  return scan_stored(retrievable_only, [&](const MemoryNode& node) {
    const auto& domains = node.context->domain;
    return std::find(domains.begin(), domains.end(), domain) != domains.end();
  });
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::search_by_entities(
    const std::vector<std::string>& entities, bool match_all, bool retrievable_only) const {
  // Without this return, match_all would compare 0 with 0 and accept every node.
  if (entities.empty()) return {};
  // Repeated names count once: for x, x, y a node needs to hold 2 different names under match_all,
  // and 1 otherwise.
  const std::unordered_set<std::string> wanted(entities.begin(), entities.end());
  return scan_stored(retrievable_only, [&](const MemoryNode& node) {
    const auto& have = node.context->entities;
    std::size_t found = 0;
    for (const std::string& e : wanted)
      if (std::find(have.begin(), have.end(), e) != have.end()) ++found;
    return match_all ? found == wanted.size() : found > 0;
  });
}

// A node belongs to the session if either its general context or its episodic context names it;
// the second is optional and is tested first.
std::vector<MemoryGraph::NodePtr> MemoryGraph::search_by_session(const std::string& session_id,
                                                                 bool retrievable_only) const {
  return scan_stored(retrievable_only, [&](const MemoryNode& node) {
    return node.context->session_id == session_id ||
           (node.episodic_context && node.episodic_context->session_id == session_id);
  });
}

// Finds name_query anywhere within the name that the callback returns. Skills for which it returns
// no value are skipped, and an empty query matches every skill that has a name.
std::vector<MemoryGraph::NodePtr> MemoryGraph::get_skills_by_name(
    const std::string& name_query, bool case_sensitive,
    const std::function<std::optional<std::string>(const MemoryNode&)>& capability_name) const {
  std::vector<NodePtr> out;
  // The system's own node class has no capability, so nothing can match.
  if (!capability_name) return out;
  const std::string needle = case_sensitive ? name_query : base::py_lower(name_query);
  for (NodePtr& node : get_skills()) {
    // Taken anew for each node, so other threads can use the graph between two callbacks. The list
    // of skills was fixed before the loop, and nodes added since are not seen.
    Lock held = lock();
    std::optional<std::string> name = capability_name(*node);
    if (!name) continue;
    const std::string hay = case_sensitive ? *name : base::py_lower(*name);
    if (hay.find(needle) != std::string::npos) out.push_back(std::move(node));
  }
  return out;
}

// Gathers the slots first and then lets nodes_of_slots drop dead ones and read out the rest.
std::vector<MemoryGraph::NodePtr> MemoryGraph::get_nodes_with_embeddings() const {
  Lock held = lock();
  std::vector<std::uint32_t> slots;
  impl_->with_embeddings.for_each([&](std::uint32_t s) { slots.push_back(s); });
  return nodes_of_slots(slots);
}

// Lists only materialized nodes; the others without a filed embedding are left to
// count_nodes_unjudged_for_embedding. With 10 nodes, 6 of them with embeddings and 1 of the rest
// not materialized, this returns 3 and that count is 1.
std::vector<MemoryGraph::NodePtr> MemoryGraph::get_nodes_without_embeddings() const {
  Lock held = lock();
  const Impl& g = *impl_;
  std::vector<NodePtr> out;
  for (std::uint32_t s : g.order) {
    if (s == kNone || g.with_embeddings.contains(s)) continue;
    const NodePtr& node = stored(s);
    if (node && node->_materialized) out.push_back(read_out(s));
  }
  return out;
}

// Uses the same walk with the opposite test on _materialized, so no node falls in both results. It
// counts from the stored form and pages nothing in.
std::size_t MemoryGraph::count_nodes_unjudged_for_embedding() const {
  Lock held = lock();
  const Impl& g = *impl_;
  std::size_t count = 0;
  for (std::uint32_t s : g.order) {
    if (s == kNone || g.with_embeddings.contains(s)) continue;
    const NodePtr& node = stored(s);
    if (node && !node->_materialized) ++count;
  }
  return count;
}

}  // namespace orvel::core
