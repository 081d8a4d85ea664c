#include "orvel/core/hot_cache.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/memory_node.hpp"

namespace orvel::core {

namespace {

std::int64_t access_count_of(const MemoryNode& node) { return node.temporal.access_count; }

}  // namespace

std::int64_t estimate_node_bytes(const MemoryNode& node) {
  std::int64_t total = HOT_CACHE_BASE_NODE_BYTES;
  if (!node.content.empty())
    total += static_cast<std::int64_t>(sizeof(std::string) + node.content.size());
  if (node.content_embedding) {
    // A dense float32 array: its data bytes plus the array header.
    total += static_cast<std::int64_t>(node.content_embedding->size() * sizeof(float)) +
             HOT_CACHE_ARRAY_HEADER_BYTES;
  }
  return total;
}

namespace {

constexpr std::size_t kChunkEntries = 256;

std::size_t hash_id(std::string_view id) noexcept { return std::hash<std::string_view>{}(id); }

// A check that fails counts as sealed: in doubt the cache holds nothing.
bool sealed(const HotNodeCache::SealedContentCheck& check, const MemoryNode& node) {
  try {
    return check(node);
  } catch (const std::exception& e) {
    static const base::Logger& log = base::get_logger("orvel.core.hot_cache");
    log->debug("sealing check failed for {}: {}", base::short_id(node.id), e.what());
    return true;
  }
}

}  // namespace

HotNodeCache::Entry* HotNodeCache::tombstone() noexcept {
  // Marks a deleted slot of the id index: an address no live entry can have.
  static Entry marker;
  return &marker;
}

HotNodeCache::HotNodeCache(std::int64_t max_size, std::int64_t max_memory_mb)
    : max_size_(std::max(HOT_CACHE_MIN_SIZE, std::min(max_size, HOT_CACHE_MAX_SIZE))),
      max_memory_bytes_(std::max<std::int64_t>(1, max_memory_mb) * 1024 * 1024) {
  // At most max_size entries are live, so a table of twice that (and a
  // power of two) keeps probes short without ever growing.
  std::size_t capacity = 256;
  while (capacity < static_cast<std::size_t>(max_size_) * 2 + 2) capacity *= 2;
  table_.assign(capacity, nullptr);
}

HotNodeCache::~HotNodeCache() = default;

// --- storage and id index ------------------------------------------------------

HotNodeCache::Entry* HotNodeCache::find(std::string_view node_id) const {
  const std::size_t h = hash_id(node_id);
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    Entry* e = table_[i];
    if (e == nullptr) return nullptr;
    if (e != tombstone() && e->hash == h && e->key == node_id) return e;
  }
}

void HotNodeCache::index_insert(Entry* e) {
  const std::size_t mask = table_.size() - 1;
  std::size_t i = e->hash & mask;
  while (table_[i] != nullptr && table_[i] != tombstone()) i = (i + 1) & mask;
  if (table_[i] == tombstone()) --tombstones_;
  table_[i] = e;
}

void HotNodeCache::index_erase(Entry* e) {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = e->hash & mask;; i = (i + 1) & mask) {
    if (table_[i] == e) {
      table_[i] = tombstone();
      ++tombstones_;
      break;
    }
    if (table_[i] == nullptr) return;  // not indexed
  }
  if ((count_ + tombstones_) * 4 > table_.size() * 3) index_rebuild();
}

void HotNodeCache::index_rebuild() {
  std::fill(table_.begin(), table_.end(), nullptr);
  tombstones_ = 0;
  for (Entry* e = all_.head; e; e = e->next) index_insert(e);
}

HotNodeCache::Entry* HotNodeCache::allocate_entry() {
  if (free_list_ != nullptr) {
    Entry* e = free_list_;
    free_list_ = e->next;
    e->next = nullptr;
    return e;
  }
  if (chunks_.empty() || chunk_used_ == kChunkEntries) {
    chunks_.push_back(std::make_unique<Entry[]>(kChunkEntries));
    chunk_used_ = 0;
  }
  return &chunks_.back()[chunk_used_++];
}

void HotNodeCache::free_entry(Entry* e) {
  e->node.reset();
  e->flags = 0;
  e->approx_bytes = 0;
  e->prev = e->uprev = e->unext = nullptr;
  e->in_unprotected = false;
  e->next = free_list_;
  free_list_ = e;
}

// --- recency lists -----------------------------------------------------------

void HotNodeCache::link_all_back(Entry& e) {
  e.prev = all_.tail;
  e.next = nullptr;
  if (all_.tail) all_.tail->next = &e;
  else all_.head = &e;
  all_.tail = &e;
}

void HotNodeCache::unlink_all(Entry& e) {
  if (e.prev) e.prev->next = e.next;
  else all_.head = e.next;
  if (e.next) e.next->prev = e.prev;
  else all_.tail = e.prev;
  e.prev = e.next = nullptr;
}

void HotNodeCache::link_unprotected_back(Entry& e) {
  e.uprev = unprotected_.tail;
  e.unext = nullptr;
  if (unprotected_.tail) unprotected_.tail->unext = &e;
  else unprotected_.head = &e;
  unprotected_.tail = &e;
  e.in_unprotected = true;
}

void HotNodeCache::unlink_unprotected(Entry& e) {
  if (!e.in_unprotected) return;
  if (e.uprev) e.uprev->unext = e.unext;
  else unprotected_.head = e.unext;
  if (e.unext) e.unext->uprev = e.uprev;
  else unprotected_.tail = e.uprev;
  e.uprev = e.unext = nullptr;
  e.in_unprotected = false;
}

void HotNodeCache::relink_unprotected(Entry& e) {
  // The nearest less recent unprotected entry marks the place. Only a bit
  // being cleared on a single entry comes here; the walk never runs on the
  // get/put/evict paths.
  Entry* before = e.prev;
  while (before && !before->in_unprotected) before = before->prev;
  e.in_unprotected = true;
  if (before == nullptr) {
    e.uprev = nullptr;
    e.unext = unprotected_.head;
    if (unprotected_.head) unprotected_.head->uprev = &e;
    else unprotected_.tail = &e;
    unprotected_.head = &e;
    return;
  }
  e.uprev = before;
  e.unext = before->unext;
  if (before->unext) before->unext->uprev = &e;
  else unprotected_.tail = &e;
  before->unext = &e;
}

void HotNodeCache::rebuild_unprotected() {
  unprotected_ = List{};
  for (Entry* e = all_.head; e; e = e->next) {
    e->uprev = e->unext = nullptr;
    e->in_unprotected = false;
    if (e->flags == 0) link_unprotected_back(*e);
  }
}

void HotNodeCache::touch(Entry& e) {
  if (all_.tail != &e) {
    unlink_all(e);
    link_all_back(e);
  }
  if (e.in_unprotected && unprotected_.tail != &e) {
    unlink_unprotected(e);
    link_unprotected_back(e);
  }
}

void HotNodeCache::apply_flags(Entry& e, std::uint32_t new_flags) {
  const bool was_protected = e.flags != 0;
  e.flags = new_flags;
  const bool is_protected = new_flags != 0;
  if (was_protected == is_protected) return;
  if (is_protected) unlink_unprotected(e);
  else relink_unprotected(e);
}

// --- lookup and storage --------------------------------------------------------

HotNodeCache::NodePtr HotNodeCache::get(std::string_view node_id) {
  Entry* e = find(node_id);
  if (e == nullptr) {
    ++misses_;
    return nullptr;
  }
  touch(*e);
  ++hits_;
  return e->node;
}

void HotNodeCache::put(NodePtr node, std::uint32_t flags) {
  if (!node) return;
  const std::string& id = node->id;
  if (sealed_check_ && sealed(sealed_check_, *node)) {
    // Never keep the opened content of a node that is sealed in memory; an
    // older entry for the id would serve stale plaintext, so it goes too.
    if (Entry* old = find(id)) remove_entry(*old, false, false);
    ++sealed_refusals_;
    return;
  }
  const std::int64_t estimate = estimate_node_bytes(*node);
  if (Entry* e = find(id)) {
    total_bytes_ += estimate - e->approx_bytes;
    e->node = std::move(node);
    e->approx_bytes = estimate;
    apply_flags(*e, e->flags | flags);
    touch(*e);
    return;
  }
  evict_if_needed(estimate);
  Entry& e = *allocate_entry();
  e.key.assign(id);
  e.hash = hash_id(e.key);
  e.node = std::move(node);
  e.flags = flags;
  e.approx_bytes = estimate;
  link_all_back(e);
  if (flags == 0) link_unprotected_back(e);
  index_insert(&e);
  ++count_;
  total_bytes_ += estimate;
}

bool HotNodeCache::invalidate(std::string_view node_id) {
  Entry* e = find(node_id);
  if (e == nullptr) return false;
  remove_entry(*e, false, false);
  return true;
}

void HotNodeCache::clear() {
  for (Entry* e = all_.head; e;) {
    Entry* next = e->next;
    free_entry(e);
    e = next;
  }
  count_ = 0;
  std::fill(table_.begin(), table_.end(), nullptr);
  tombstones_ = 0;
  all_ = List{};
  unprotected_ = List{};
  total_bytes_ = 0;
}

bool HotNodeCache::contains(std::string_view node_id) const { return find(node_id) != nullptr; }

std::vector<HotNodeCache::NodePtr> HotNodeCache::nodes() const {
  std::vector<NodePtr> out;
  out.reserve(count_);
  for (const Entry* e = all_.head; e; e = e->next) out.push_back(e->node);
  return out;
}

// --- eviction ------------------------------------------------------------------

void HotNodeCache::evict_if_needed(std::int64_t incoming_bytes) {
  bool memory_mark = false;
  while (count_ != 0 && (static_cast<std::int64_t>(count_) >= max_size_ ||
                           total_bytes_ + incoming_bytes > max_memory_bytes_)) {
    if (total_bytes_ + incoming_bytes > max_memory_bytes_) memory_mark = true;
    if (!evict_one(memory_mark)) break;
  }
}

bool HotNodeCache::evict_one(bool memory_triggered) {
  // The least recently used unprotected entry, else the least recently used one.
  Entry* victim = unprotected_.head ? unprotected_.head : all_.head;
  if (victim == nullptr) return false;
  remove_entry(*victim, memory_triggered, true);
  return true;
}

void HotNodeCache::remove_entry(Entry& e, bool memory_triggered, bool count_eviction) {
  unlink_unprotected(e);
  unlink_all(e);
  total_bytes_ -= e.approx_bytes;
  if (count_eviction) {
    ++evictions_;
    if (memory_triggered) ++memory_evictions_;
  }
  --count_;
  index_erase(&e);
  free_entry(&e);
}

// --- protection bits -----------------------------------------------------------

bool HotNodeCache::set_flags(std::string_view node_id, std::uint32_t flags) {
  Entry* e = find(node_id);
  if (e == nullptr) return false;
  apply_flags(*e, e->flags | flags);
  return true;
}

bool HotNodeCache::clear_flags(std::string_view node_id, std::uint32_t flags) {
  Entry* e = find(node_id);
  if (e == nullptr) return false;
  apply_flags(*e, e->flags & ~flags);
  return true;
}

std::optional<std::uint32_t> HotNodeCache::get_flags(std::string_view node_id) const {
  const Entry* e = find(node_id);
  if (e == nullptr) return std::nullopt;
  return e->flags;
}

void HotNodeCache::begin_session() {
  for (Entry* e = all_.head; e; e = e->next) e->flags &= ~PROTECT_SESSION;
  rebuild_unprotected();
}

std::int64_t HotNodeCache::mark_goal_refs(const std::unordered_set<std::string>& node_ids) {
  for (Entry* e = all_.head; e; e = e->next) e->flags &= ~PROTECT_GOAL_REF;
  std::int64_t count = 0;
  for (const std::string& id : node_ids) {
    if (Entry* e = find(id)) {
      e->flags |= PROTECT_GOAL_REF;
      ++count;
    }
  }
  rebuild_unprotected();
  return count;
}

std::int64_t HotNodeCache::refresh_popular_flags() {
  if (count_ == 0) return 0;
  std::vector<std::pair<std::int64_t, Entry*>> order;
  order.reserve(count_);
  for (Entry* e = all_.head; e; e = e->next) {
    e->flags &= ~PROTECT_POPULAR;
    order.emplace_back(access_count_of(*e->node), e);
  }
  // Stable: among equal counts the less recently used entry stays first.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  const std::int64_t top = std::max<std::int64_t>(1, static_cast<std::int64_t>(order.size()) / 5);
  for (std::int64_t i = 0; i < top; ++i) order[static_cast<std::size_t>(i)].second->flags |= PROTECT_POPULAR;
  rebuild_unprotected();
  return top;
}

void HotNodeCache::set_sealed_content_check(SealedContentCheck check) {
  sealed_check_ = std::move(check);
  if (!sealed_check_) return;
  for (Entry* e = all_.head; e;) {
    Entry* next = e->next;
    if (sealed(sealed_check_, *e->node)) remove_entry(*e, false, false);
    e = next;
  }
}

// --- reports -------------------------------------------------------------------

base::Json HotNodeCache::stats() const {
  base::Json out = base::Json::object();
  out["size"] = size();
  out["max_size"] = max_size_;
  out["hits"] = hits_;
  out["misses"] = misses_;
  out["evictions"] = evictions_;
  out["memory_evictions"] = memory_evictions_;
  out["hit_rate"] = base::py_round(hit_rate(), 4);
  out["total_bytes"] = total_bytes_;
  out["max_memory_bytes"] = max_memory_bytes_;
  out["memory_usage_pct"] = base::py_round(memory_usage_pct(), 1);
  return out;
}

std::string HotNodeCache::to_string() const {
  return fmt::format("HotNodeCache(size={}/{}, mem={:.1f}/{:.0f}MB, hit_rate={:.1f}%, hits={}, misses={})",
                     size(), max_size_, static_cast<double>(total_bytes_) / 1048576.0,
                     static_cast<double>(max_memory_bytes_) / 1048576.0, hit_rate() * 100.0, hits_,
                     misses_);
}

}  // namespace orvel::core
