#pragma once
// Change tracker: tells each subscriber (a background agent, by name) which
// node ids were created, updated or removed since it last drained them, and
// when its next cycle should fall back to a full scan.
//
// The memory graph notifies an attached tracker from add_node, update_node and
// remove_node; agents drain it from their own threads. The tracker's mutex is
// always the innermost lock: it is held for the whole of each operation and
// never while calling anything outside the tracker.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "orvel/base/ordered_map.hpp"

namespace orvel::core {

// Number of drains after which a subscriber is told again to scan everything.
inline constexpr std::int64_t FULL_SCAN_FALLBACK_INTERVAL = 10;

using NodeIdSet = std::unordered_set<std::string>;

// What one drain hands a subscriber; both sets belong to the caller.
struct DrainResult {
  NodeIdSet changed;  // created or updated since the last drain
  NodeIdSet removed;  // removed since the last drain
};

class ChangeTracker {
 public:
  ChangeTracker() = default;
  ChangeTracker(const ChangeTracker&) = delete;
  ChangeTracker& operator=(const ChangeTracker&) = delete;

  // Makes the id a subscriber; a subscriber already registered keeps its
  // pending ids and drain count.
  void register_subscriber(const std::string& subscriber_id);
  // Forgets the subscriber, its pending ids and its drain count.
  void unregister(const std::string& subscriber_id);
  bool is_registered(const std::string& subscriber_id) const;

  // Records the id in the changed set of every subscriber.
  void notify_created(const std::string& node_id);
  void notify_updated(const std::string& node_id);
  // Takes the id out of every changed set and records it as removed.
  void notify_removed(const std::string& node_id);

  // Hands over and empties the subscriber's pending ids and counts the drain.
  // An id that is not registered gets two empty sets and nothing is counted.
  DrainResult drain(const std::string& subscriber_id);
  // True before the first drain and after every FULL_SCAN_FALLBACK_INTERVAL-th.
  bool should_full_scan(const std::string& subscriber_id) const;
  std::int64_t get_dirty_count(const std::string& subscriber_id) const;
  std::int64_t get_cycle_count(const std::string& subscriber_id) const;
  std::int64_t subscriber_count() const;

  // "ChangeTracker(subscribers={'consolidation': 3, 'synthesis': 0})"
  std::string to_string() const;

 private:
  struct Subscriber {
    NodeIdSet dirty;
    NodeIdSet removed;
    std::int64_t cycles = 0;
  };

  mutable std::mutex lock_;
  // In registration order, for the text form.
  base::OrderedMap<std::string, Subscriber> subscribers_;
};

}  // namespace orvel::core
