#pragma once
// A registry of named re-entrant locks for hosts that want the transitions of
// one resource (any string they choose) to happen one at a time across their
// threads. Each name gets its own lock on first use; acquisition waits at most
// a given time; the registry remembers who holds each name.
//
// Nothing in the engine takes these locks: the registry is offered to hosts.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvel/base/ordered_map.hpp"

namespace orvel::core {

class TransitionLock {
 public:
  TransitionLock();
  ~TransitionLock();
  TransitionLock(const TransitionLock&) = delete;
  TransitionLock& operator=(const TransitionLock&) = delete;

  // Obtains the resource's lock, waiting at most `timeout` seconds (0: one
  // attempt; negative: no time limit). The owning thread obtains it again at
  // once (nested holds). `holder` names the holder for status and time-out
  // messages; empty means the calling thread's name. Returns false on time-out.
  bool acquire(const std::string& resource, double timeout = 30.0,
               const std::string& holder = "");
  // Gives up one hold of the calling thread. A release by a thread that does
  // not hold the lock is refused (logged at debug) and changes nothing; an
  // unknown name is ignored.
  void release(const std::string& resource);
  // True when a thread other than the caller holds the resource.
  bool is_locked(const std::string& resource);
  // Every name ever acquired, in first-acquisition order, mapped to its holder
  // name when another thread holds it, else to nothing.
  std::vector<std::pair<std::string, std::optional<std::string>>> get_status();

  // The name used for the calling thread when `holder` is empty: the name a
  // thread gave itself through set_current_thread_name, else "Thread-<n>".
  static std::string current_thread_name();
  static void set_current_thread_name(std::string name);

 private:
  class ResourceLock;

  std::mutex _meta_lock;
  base::OrderedMap<std::string, std::shared_ptr<ResourceLock>> _locks;
  std::unordered_map<std::string, std::string> _holders;
};

}  // namespace orvel::core
