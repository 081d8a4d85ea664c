/*
 * Keeps, for each subscriber, two sets of pending node ids and a drain counter, all behind one
 * mutex. A notification is copied into the sets of every subscriber registered at that moment, so
 * an agent must register before the changes it wants to see. Draining moves one subscriber's sets
 * out and advances its counter, and the advice to run a full scan is computed from that counter
 * alone.
 */
#include "orvel/core/change_tracker.hpp"

#include "orvel/base/text.hpp"

namespace orvel::core {

void ChangeTracker::register_subscriber(const std::string& subscriber_id) {
  std::lock_guard guard(lock_);
  if (subscribers_.contains(subscriber_id)) return;
  subscribers_.insert_or_assign(subscriber_id, Subscriber{});
}

void ChangeTracker::unregister(const std::string& subscriber_id) {
  std::lock_guard guard(lock_);
  subscribers_.erase(subscriber_id);
}

bool ChangeTracker::is_registered(const std::string& subscriber_id) const {
  std::lock_guard guard(lock_);
  return subscribers_.contains(subscriber_id);
}

void ChangeTracker::notify_created(const std::string& node_id) {
  std::lock_guard guard(lock_);
  subscribers_.for_each([&](const std::string&, Subscriber& s) { s.dirty.insert(node_id); });
}

void ChangeTracker::notify_updated(const std::string& node_id) { notify_created(node_id); }

void ChangeTracker::notify_removed(const std::string& node_id) {
  std::lock_guard guard(lock_);
  subscribers_.for_each([&](const std::string&, Subscriber& s) {
    // An id created and then removed between two drains is therefore reported only as removed.
    s.dirty.erase(node_id);
    s.removed.insert(node_id);
  });
}

DrainResult ChangeTracker::drain(const std::string& subscriber_id) {
  DrainResult out;
  std::lock_guard guard(lock_);
  Subscriber* s = subscribers_.find(subscriber_id);
  if (s == nullptr) return out;
  // Swapping hands the caller the pending sets and leaves fresh empty ones, so
  // every notification lands either in this drain or in the next one.
  out.changed.swap(s->dirty);
  out.removed.swap(s->removed);
  // Counts a drain even when both sets were empty, so the full-scan interval is measured in
  // drains, not in changes.
  ++s->cycles;
  return out;
}

bool ChangeTracker::should_full_scan(const std::string& subscriber_id) const {
  std::lock_guard guard(lock_);
  const Subscriber* s = subscribers_.find(subscriber_id);
  const std::int64_t count = s ? s->cycles : 0;
  // True at counts 0, 10 and 20, false at 1 to 9. The answer holds until the next drain moves the
  // counter, and an unregistered id counts as 0, so it is told to scan.
  return count == 0 || count % FULL_SCAN_FALLBACK_INTERVAL == 0;
}

std::int64_t ChangeTracker::get_dirty_count(const std::string& subscriber_id) const {
  std::lock_guard guard(lock_);
  const Subscriber* s = subscribers_.find(subscriber_id);
  return s ? static_cast<std::int64_t>(s->dirty.size()) : 0;
}

std::int64_t ChangeTracker::get_cycle_count(const std::string& subscriber_id) const {
  std::lock_guard guard(lock_);
  const Subscriber* s = subscribers_.find(subscriber_id);
  return s ? s->cycles : 0;
}

std::int64_t ChangeTracker::subscriber_count() const {
  std::lock_guard guard(lock_);
  return static_cast<std::int64_t>(subscribers_.size());
}

std::string ChangeTracker::to_string() const {
  std::string out = "ChangeTracker(subscribers={";
  std::lock_guard guard(lock_);
  bool first = true;
  subscribers_.for_each([&](const std::string& id, const Subscriber& s) {
    if (!first) out += ", ";
    first = false;
    out += base::py_repr(id);
    out += ": ";
    out += std::to_string(s.dirty.size());
  });
  out += "})";
  return out;
}

}  // namespace orvel::core
