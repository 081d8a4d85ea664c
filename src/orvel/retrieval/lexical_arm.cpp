/*
 * Keeps one BM25 index per graph and answers queries from it, updating an index only when the
 * graph's current view differs from the one it was last maintained for. A query finds or creates
 * the graph's holder, compares views, runs maintain if needed and searches under a shared lock.
 * Maintenance reads the graph under the graph's lock, tokenizes after letting it go and applies
 * the changes under the exclusive lock. Where locks nest, the order is graph, maint, data; the
 * registry mutex guards the list of entries and is released before a holder's locks are taken.
 */
#include "orvel/retrieval/lexical_arm.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <shared_mutex>

#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/retrieval/lexical_tokenizer.hpp"

namespace orvel::retrieval {

namespace {

const base::Logger& lexical_arm_logger() {
  static const base::Logger& log = base::get_logger("orvel.agents.lexical_recall");
  return log;
}

// Fingerprint of the text a document was built from: a changed text gives a
// changed tag, so the node is indexed again.
std::uint64_t content_tag(std::string_view content) {
  const std::uint64_t h = std::hash<std::string_view>{}(content);
  // The multiplier is odd, so different lengths give different products: two texts of unequal
  // length whose hashes collide still get different tags.
  return h ^ (static_cast<std::uint64_t>(content.size()) * 0x9E3779B97F4A7C15ULL);
}

class GraphSource final : public LexicalSource {
 public:
  explicit GraphSource(core::MemoryGraph& graph) : g_(graph) {}
  std::unique_lock<std::recursive_mutex> lock() override { return g_.lock(); }
  std::size_t node_count() override { return g_.node_count(); }
  LexicalView view() override {
    auto snap = g_.retrievable_ids_snapshot();
    LexicalView v;
    v.stamp = LexicalStamp{static_cast<std::int64_t>(snap->version()), static_cast<std::int64_t>(snap->size())};
    v.identity = std::static_pointer_cast<const void>(snap);
    // Kept so that for_each_retrievable walks the very set this stamp describes. A snapshot taken
    // anew there could contain other ids than the stamp that maintain records.
    snap_ = std::move(snap);
    return v;
  }
  void for_each_retrievable(const std::function<void(std::string_view, const std::string*)>& visit) override {
    auto snap = snap_ ? snap_ : g_.retrievable_ids_snapshot();
    std::string key;
    snap->for_each([&](std::string_view id) {
      key.assign(id);
      // The stored form: a sealed node is never opened for the index.
      auto node = g_.get_raw_node(key);
      // The pointer leads into an object that `node` keeps alive, so a visitor may use it only
      // during the call and has to copy what it needs later.
      visit(id, node ? &node->content : nullptr);
    });
  }

 private:
  core::MemoryGraph& g_;
  std::shared_ptr<const core::RetrievableIdSnapshot> snap_;
};

// A graph known only through the recall contract: no stamp, so its index is
// brought up to date at every query.
class ProtocolSource final : public LexicalSource {
 public:
  explicit ProtocolSource(MemoryGraphProtocol& graph) : g_(graph) {}
  std::unique_lock<std::recursive_mutex> lock() override { return g_.lock(); }
  std::size_t node_count() override {
    auto held = g_.lock();
    return g_.get_retrievable_nodes().size();
  }
  LexicalView view() override { return {}; }
  void for_each_retrievable(const std::function<void(std::string_view, const std::string*)>& visit) override {
    for (const auto& node : g_.get_retrievable_nodes()) {
      if (node) visit(node->id, &node->content);
    }
  }

 private:
  MemoryGraphProtocol& g_;
};

std::string query_for_log(std::string_view query) { return base::py_repr(base::cp_cut(query, 120)); }

}  // namespace

std::unique_ptr<LexicalSource> make_lexical_source(core::MemoryGraph& graph) {
  return std::make_unique<GraphSource>(graph);
}

// Shared by the registry and running queries: an entry that is evicted or forgotten in the middle
// of a query leaves its index alive until that query ends.
struct LexicalArm::Holder {
  std::mutex maint;                  // one maintenance at a time
  mutable std::shared_mutex data;    // exclusive: changes; shared: queries
  LexicalIndex index;
  std::weak_ptr<const void> identity;  // the graph's set object at the last maintenance
};

// `owned` says whether an owner was given at all, which an expired weak_ptr alone cannot tell: it
// looks the same for a graph that is gone and for a caller that passed none. `used` is the tick of
// the last holder_for call that returned the entry.
struct LexicalArm::Entry {
  const void* key = nullptr;
  std::weak_ptr<const void> owner;
  bool owned = false;
  std::uint64_t used = 0;
  std::shared_ptr<Holder> holder;
};

LexicalArm::LexicalArm() = default;
LexicalArm::~LexicalArm() = default;


std::shared_ptr<LexicalArm::Holder> LexicalArm::holder_for(const void* key, const std::weak_ptr<const void>& owner) {
  std::lock_guard<std::mutex> guard(registry_mu_);
  ++tick_;
  // Indexes of graphs that are gone.
  std::erase_if(entries_, [](const Entry& e) { return e.owned && e.owner.expired(); });
  // A default-constructed weak_ptr counts as expired, so callers without an owner end up here as
  // not owned.
  const bool owned = !owner.expired();
  for (auto& e : entries_) {
    if (e.key != key) continue;
    // Another object at the address of a graph that is gone gets a new index.
    const bool same_owner = !e.owned || (!e.owner.owner_before(owner) && !owner.owner_before(e.owner));
    if (same_owner && e.owned == owned) {
      e.used = tick_;
      return e.holder;
    }
    e.holder = std::make_shared<Holder>();
    e.owner = owner;
    e.owned = owned;
    e.used = tick_;
    return e.holder;
  }
  // The tick rises with every call, so the smallest `used` marks the entry unused for longest, and
  // that one makes room.
  if (entries_.size() >= MAX_GRAPHS) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const Entry& a, const Entry& b) { return a.used < b.used; });
    entries_.erase(oldest);
  }
  entries_.push_back(Entry{key, owner, owned, tick_, std::make_shared<Holder>()});
  return entries_.back().holder;
}

std::shared_ptr<LexicalArm::Holder> LexicalArm::find_holder(const void* key) const {
  std::lock_guard<std::mutex> guard(registry_mu_);
  for (const auto& e : entries_) {
    if (e.key == key) return e.holder;
  }
  return nullptr;
}

void LexicalArm::forget(const void* key) {
  std::lock_guard<std::mutex> guard(registry_mu_);
  std::erase_if(entries_, [key](const Entry& e) { return e.key == key; });
}

std::size_t LexicalArm::cached_graphs() const {
  std::lock_guard<std::mutex> guard(registry_mu_);
  return entries_.size();
}

std::optional<LexicalStamp> LexicalArm::maintained_at(const void* key) const {
  auto h = find_holder(key);
  if (!h) return std::nullopt;
  std::shared_lock<std::shared_mutex> read(h->data);
  return h->index.maintained_at;
}

std::vector<std::string> LexicalArm::indexed_ids(const void* key) const {
  auto h = find_holder(key);
  if (!h) return {};
  std::shared_lock<std::shared_mutex> read(h->data);
  return h->index.indexed_ids();
}

std::int64_t LexicalArm::maintenance_runs() const { return maintenance_runs_.load(); }

namespace {
bool is_fresh(const LexicalIndex& index, const std::weak_ptr<const void>& held, const LexicalView& view) {
  if (!view.stamp || !index.maintained_at || *index.maintained_at != *view.stamp) return false;
  if (!view.identity) return true;
  // An equal stamp is not proof enough, as a different set object can have the same version and
  // size. Locking the weak_ptr gives null once the old set is gone, so a new set at the same
  // address is not mistaken for it.
  return held.lock() == view.identity;
}
}  // namespace

void LexicalArm::maintain(LexicalSource& source, Holder& holder) {
  auto graph_lock = source.lock();
  std::lock_guard<std::mutex> maint(holder.maint);
  // The view is taken again under both locks, because a thread that waited here may find that the
  // one before it has already done the work.
  const LexicalView view = source.view();
  {
    std::shared_lock<std::shared_mutex> read(holder.data);
    if (is_fresh(holder.index, holder.identity, view)) return;
  }
  maintenance_runs_.fetch_add(1);
  // Only maintenance changes the index, and it holds `maint`: reading the
  // index here needs no data lock.
  const LexicalIndex& index = holder.index;
  std::vector<char> seen(index.slot_count(), 0);
  std::vector<LexicalDocument> adds;
  std::vector<std::string> texts;
  std::vector<std::string> removes;
  source.for_each_retrievable([&](std::string_view id, const std::string* content) {
    const auto slot = index.slot_of(id);
    // Marked before the content is looked at, so the sweep below does not remove a node that is
    // still retrievable but unreadable now.
    if (slot) seen[static_cast<std::size_t>(*slot)] = 1;
    // Nothing to read yet (missing node, sealed or empty content): an indexed
    // node keeps its document; an unindexed one is tried again next time.
    if (content == nullptr || core::is_unreadable(*content)) return;
    const std::uint64_t tag = content_tag(*content);
    if (slot && index.tag_at(*slot) == tag) return;
    // A changed text puts the id in both lists: its old document goes and a new one comes.
    if (slot) removes.emplace_back(id);
    adds.push_back(LexicalDocument{std::string(id), {}, tag});
    texts.push_back(*content);
  });
  // Slots that no visited id claimed belong to nodes that are no longer retrievable; a slot for
  // which id_at gives no id is skipped.
  for (std::size_t s = 0; s < seen.size(); ++s) {
    if (seen[s]) continue;
    if (auto id = index.id_at(static_cast<std::int32_t>(s))) removes.emplace_back(*id);
  }
  // Tokenizing works on copies, so other threads can use the graph meanwhile. `maint` stays held,
  // which keeps the slots and tags compared above valid until the changes are applied.
  graph_lock = {};  // release (a caller's own hold stays)

  for (std::size_t i = 0; i < adds.size(); ++i) {
    adds[i].tokens = lexical_tokenize(texts[i]);
    // The swap frees each text as soon as its tokens exist, rather than holding all the copies to
    // the end.
    std::string().swap(texts[i]);
  }
  std::unique_lock<std::shared_mutex> write(holder.data);
  // Removal has to come before the additions, or the new document of a changed node would be
  // removed with the old one. One exclusive lock covers both steps and the stamp, so no query sees
  // a half-updated index.
  holder.index.remove_many(removes);
  holder.index.add_many(std::move(adds));
  // The stamp is that of the view read at the start, not of the graph as it is now. A change made
  // during tokenizing thus shows up as a mismatch at the next query.
  holder.index.maintained_at = view.stamp;
  holder.identity = view.identity;
}

std::vector<std::string> LexicalArm::lexical_ids(LexicalSource& source, const void* key,
                                                 std::weak_ptr<const void> owner, std::string_view query,
                                                 std::int64_t top_k) {
  try {
    if (top_k <= 0) return {};
    // An empty graph is answered before holder_for, so it neither creates an entry nor evicts
    // another graph's.
    if (source.node_count() == 0) return {};
    auto holder = holder_for(key, owner);
    LexicalView view;
    {
      // The graph's lock is dropped again before the data lock is requested, so a search does not
      // hold up the graph's other users.
      auto graph_lock = source.lock();
      view = source.view();
    }
    bool fresh;
    {
      std::shared_lock<std::shared_mutex> read(holder->data);
      fresh = is_fresh(holder->index, holder->identity, view);
    }
    if (!fresh) maintain(source, *holder);
    std::shared_lock<std::shared_mutex> read(holder->data);
    return holder->index.top_ids(query, top_k);
  } catch (const std::exception& e) {
    // The query itself only at debug level: queries are user text.
    lexical_arm_logger()->error(
        "lexical (BM25) arm FAILED for query {}; returning no candidates. The fusion is unaffected, but any "
        "measurement of this arm is now reading a broken arm as a negative result.\n{}",
        base::text_fingerprint(query), e.what());
    lexical_arm_logger()->debug("lexical (BM25) arm: the failed query was {}", query_for_log(query));
    return {};
  }
}

std::vector<std::string> LexicalArm::lexical_ids(MemoryGraphProtocol& graph, const std::string& query,
                                                 std::int64_t top_k) {
  if (top_k <= 0) return {};
  // A protocol object backed by a MemoryGraph gets a source with a stamp, so its index is reused
  // until the graph changes. No owner is available on this path, so the entry does not go away
  // with the graph; forget or eviction removes it.
  if (core::MemoryGraph* g = graph.memory_graph()) {
    GraphSource source(*g);
    return lexical_ids(source, g, {}, query, top_k);
  }
  ProtocolSource source(graph);
  return lexical_ids(source, &graph, {}, query, top_k);
}

std::vector<std::string> LexicalArm::lexical_ids(const std::shared_ptr<core::MemoryGraph>& graph,
                                                 std::string_view query, std::int64_t top_k) {
  if (!graph || top_k <= 0) return {};
  GraphSource source(*graph);
  // The owner lets holder_for drop the index once the graph is gone, without keeping the graph
  // alive.
  return lexical_ids(source, graph.get(), std::weak_ptr<const void>(std::static_pointer_cast<const void>(graph)),
                     query, top_k);
}

LexicalArm& shared_lexical_arm() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static LexicalArm& arm = *new LexicalArm;
  return arm;
}

std::vector<std::string> lexical_ids(const std::shared_ptr<core::MemoryGraph>& graph, std::string_view query,
                                     std::int64_t top_k) {
  return shared_lexical_arm().lexical_ids(graph, query, top_k);
}

}  // namespace orvel::retrieval
