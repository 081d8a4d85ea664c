#pragma once
// Hot node cache: the memory graph's hot tier. A least-recently-used set of
// full nodes keyed by id, bounded by an entry count and by an estimated byte
// total. Each entry carries protection bits; eviction passes protected entries
// over while an unprotected one exists, and takes the least recently used
// entry when every entry is protected, so no insert breaks the bounds.
//
// Lookup, insert, refresh, invalidation and eviction are O(1): entries sit on
// one recency list of all entries and, when unprotected, on a second recency
// list of unprotected entries only, whose front is the next victim.
//
// Not synchronised: the owning graph serialises every call under its lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "orvel/base/json.hpp"

namespace orvel::core {

class MemoryNode;

inline constexpr std::int64_t HOT_CACHE_DEFAULT_SIZE = 8000;
inline constexpr std::int64_t HOT_CACHE_MAX_SIZE = 10000;
inline constexpr std::int64_t HOT_CACHE_MIN_SIZE = 100;
inline constexpr std::int64_t HOT_CACHE_MAX_MEMORY_MB = 200;

// Protection bits.
inline constexpr std::uint32_t PROTECT_SESSION = 1;   // cleared on every entry by begin_session
inline constexpr std::uint32_t PROTECT_GOAL_REF = 2;  // maintained by mark_goal_refs
inline constexpr std::uint32_t PROTECT_POPULAR = 4;   // maintained by refresh_popular_flags
inline constexpr std::uint32_t PROTECT_USER = 8;      // only through set_flags, clear_flags, put

// Sizing rule: a fixed base per node, plus the content text's own size, plus
// the embedding's data bytes and an array header.
inline constexpr std::int64_t HOT_CACHE_BASE_NODE_BYTES = 8192;
inline constexpr std::int64_t HOT_CACHE_ARRAY_HEADER_BYTES = 112;
inline constexpr std::int64_t HOT_CACHE_LIST_ITEM_BYTES = 24;

// Estimated bytes of a node: 8,192 + own size of a non-empty content text +
// (embedding bytes + 112 when the node has an embedding).
std::int64_t estimate_node_bytes(const MemoryNode& node);

class HotNodeCache {
 public:
  using NodePtr = std::shared_ptr<MemoryNode>;
  // Tells whether a node's content is sealed in memory. The cache never holds
  // such a node: a put of one stores nothing and drops the id's entry, so the
  // cache can never keep or serve the opened plaintext of a sealed node.
  using SealedContentCheck = std::function<bool(const MemoryNode&)>;

  // max_size is clamped to [100, 10000]; a byte cap below 1 MB becomes 1 MB.
  explicit HotNodeCache(std::int64_t max_size = HOT_CACHE_DEFAULT_SIZE,
                        std::int64_t max_memory_mb = HOT_CACHE_MAX_MEMORY_MB);
  ~HotNodeCache();
  HotNodeCache(const HotNodeCache&) = delete;
  HotNodeCache& operator=(const HotNodeCache&) = delete;

  // The cached node (made most recent, a hit), or null (a miss).
  NodePtr get(std::string_view node_id);
  // Inserts under the node's id, or refreshes the entry there: a refresh
  // replaces the node and its estimate, ORs the bits in and runs no eviction.
  void put(NodePtr node, std::uint32_t flags = 0);
  // Removes the entry; counts no eviction. False when the id is not cached.
  bool invalidate(std::string_view node_id);
  // Empties the cache; the counters keep their values.
  void clear();
  // Membership; leaves the order alone.
  bool contains(std::string_view node_id) const;
  // The cached nodes, least recently used first.
  std::vector<NodePtr> nodes() const;

  // Protection bits; none of these changes the order or a counter.
  bool set_flags(std::string_view node_id, std::uint32_t flags);
  bool clear_flags(std::string_view node_id, std::uint32_t flags);
  std::optional<std::uint32_t> get_flags(std::string_view node_id) const;
  void begin_session();
  // Sets PROTECT_GOAL_REF exactly on the cached ids given; returns how many.
  std::int64_t mark_goal_refs(const std::unordered_set<std::string>& node_ids);
  // Sets PROTECT_POPULAR on the top fifth (at least one) by access count.
  std::int64_t refresh_popular_flags();

  // The hook for in-memory sealing (see SealedContentCheck). Installing a
  // check drops every cached entry it matches; an empty function removes it.
  void set_sealed_content_check(SealedContentCheck check);
  // Puts refused because the node's content was sealed.
  std::int64_t sealed_refusals() const { return sealed_refusals_; }

  std::int64_t size() const { return static_cast<std::int64_t>(count_); }
  std::int64_t max_size() const { return max_size_; }
  std::int64_t total_bytes() const { return total_bytes_; }
  std::int64_t max_memory_bytes() const { return max_memory_bytes_; }
  double memory_usage_pct() const {
    return static_cast<double>(total_bytes_) / static_cast<double>(max_memory_bytes_) * 100.0;
  }
  std::int64_t hits() const { return hits_; }
  std::int64_t misses() const { return misses_; }
  std::int64_t evictions() const { return evictions_; }
  std::int64_t memory_evictions() const { return memory_evictions_; }
  double hit_rate() const {
    const std::int64_t n = hits_ + misses_;
    return n == 0 ? 0.0 : static_cast<double>(hits_) / static_cast<double>(n);
  }

  // "size", "max_size", "hits", "misses", "evictions", "memory_evictions",
  // "hit_rate" (4 decimals), "total_bytes", "max_memory_bytes",
  // "memory_usage_pct" (1 decimal).
  base::Json stats() const;
  // "HotNodeCache(size=0/8000, mem=0.0/200MB, hit_rate=0.0%, hits=0, misses=0)"
  std::string to_string() const;

 private:
  struct Entry {
    std::string key;  // kept when the entry is reused, so its buffer is too
    std::size_t hash = 0;
    NodePtr node;
    std::uint32_t flags = 0;
    std::int64_t approx_bytes = 0;
    Entry* prev = nullptr;  // recency list of all entries
    Entry* next = nullptr;
    Entry* uprev = nullptr;  // recency list of unprotected entries
    Entry* unext = nullptr;
    bool in_unprotected = false;
  };
  struct List {
    Entry* head = nullptr;  // least recently used
    Entry* tail = nullptr;  // most recently used
  };

  Entry* find(std::string_view node_id) const;
  static Entry* tombstone() noexcept;
  // Entries live in fixed chunks and are recycled through a free list, and the
  // id index is an open-addressing table of entry pointers: a put at capacity
  // allocates nothing once the cache has filled.
  Entry* allocate_entry();
  void free_entry(Entry* e);
  void index_insert(Entry* e);
  void index_erase(Entry* e);
  void index_rebuild();

  void touch(Entry& e);
  void link_all_back(Entry& e);
  void unlink_all(Entry& e);
  void link_unprotected_back(Entry& e);
  void unlink_unprotected(Entry& e);
  // Puts an entry that just became unprotected at its recency place.
  void relink_unprotected(Entry& e);
  void rebuild_unprotected();
  void apply_flags(Entry& e, std::uint32_t new_flags);
  void evict_if_needed(std::int64_t incoming_bytes);
  bool evict_one(bool memory_triggered);
  void remove_entry(Entry& e, bool memory_triggered, bool count_eviction);

  std::int64_t max_size_;
  std::int64_t max_memory_bytes_;
  std::vector<std::unique_ptr<Entry[]>> chunks_;
  std::size_t chunk_used_ = 0;  // entries handed out of the last chunk
  Entry* free_list_ = nullptr;  // chained through `next`
  std::size_t count_ = 0;
  std::vector<Entry*> table_;  // null: empty; tombstone(): deleted
  std::size_t tombstones_ = 0;
  List all_;
  List unprotected_;
  std::int64_t total_bytes_ = 0;
  std::int64_t hits_ = 0;
  std::int64_t misses_ = 0;
  std::int64_t evictions_ = 0;
  std::int64_t memory_evictions_ = 0;
  std::int64_t sealed_refusals_ = 0;
  SealedContentCheck sealed_check_;
};

}  // namespace orvel::core
