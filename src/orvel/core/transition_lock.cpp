#include "orvel/core/transition_lock.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "orvel/base/log.hpp"

namespace orvel::core {

namespace {

const base::Logger& transition_lock_logger() {
  static const base::Logger& l = base::get_logger("orvel.core.transition_lock");
  return l;
}

std::atomic<std::uint64_t> g_thread_counter{0};

std::string& thread_name_slot() {
  thread_local std::string name;
  return name;
}

}  // namespace

// A re-entrant lock with an owner, a hold count and a timed wait. Unlike
// std::recursive_timed_mutex it can tell whether the calling thread owns it,
// so a release by any other thread is refused instead of being undefined.
class TransitionLock::ResourceLock {
 public:
  // Waits up to `timeout` seconds (negative: no limit).
  bool lock(double timeout) {
    const auto me = std::this_thread::get_id();
    std::unique_lock lk(mu_);
    if (count_ > 0 && owner_ == me) {
      ++count_;
      return true;
    }
    auto free = [&] { return count_ == 0; };
    // A wait too long for the clock to express (or infinite) has no limit;
    // NaN is a single attempt.
    constexpr double kLongest = 100.0 * 365 * 24 * 3600;
    if (timeout < 0 || timeout >= kLongest) {
      cv_.wait(lk, free);
    } else if (!(timeout > 0)) {
      if (!free()) return false;
    } else {
      const auto deadline =
          std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(timeout));
      if (!cv_.wait_until(lk, deadline, free)) return false;
    }
    owner_ = me;
    count_ = 1;
    return true;
  }

  bool try_lock() { return lock(0.0); }

  // False (and nothing changes) when the calling thread is not the owner.
  bool unlock() {
    std::unique_lock lk(mu_);
    if (count_ == 0 || owner_ != std::this_thread::get_id()) return false;
    if (--count_ == 0) {
      owner_ = std::thread::id();
      lk.unlock();
      cv_.notify_one();
    }
    return true;
  }

  bool held_by_caller() {
    std::lock_guard lk(mu_);
    return count_ > 0 && owner_ == std::this_thread::get_id();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id owner_;
  std::uint64_t count_ = 0;
};

TransitionLock::TransitionLock() = default;
TransitionLock::~TransitionLock() = default;

std::string TransitionLock::current_thread_name() {
  std::string& name = thread_name_slot();
  if (name.empty()) name = "Thread-" + std::to_string(++g_thread_counter);
  return name;
}

void TransitionLock::set_current_thread_name(std::string name) {
  thread_name_slot() = std::move(name);
}

bool TransitionLock::acquire(const std::string& resource, double timeout,
                             const std::string& holder) {
  std::shared_ptr<ResourceLock> lock;
  {
    std::lock_guard meta(_meta_lock);
    auto* found = _locks.find(resource);
    if (found == nullptr) {
      lock = std::make_shared<ResourceLock>();
      _locks.insert_or_assign(resource, lock);
    } else {
      lock = *found;
    }
  }
  // Never wait for a resource lock while holding _meta_lock.
  if (lock->lock(timeout)) {
    const std::string name = holder.empty() ? current_thread_name() : holder;
    {
      std::lock_guard meta(_meta_lock);
      _holders[resource] = name;
    }
    transition_lock_logger()->debug("TransitionLock acquired: {} (holder: {})", resource, name);
    return true;
  }
  std::string held_by = "unknown";
  {
    std::lock_guard meta(_meta_lock);
    auto it = _holders.find(resource);
    if (it != _holders.end()) held_by = it->second;
  }
  transition_lock_logger()->warn("TransitionLock timeout: {} (held by: {}, waited {:.1f}s)", resource, held_by,
                 timeout);
  return false;
}

void TransitionLock::release(const std::string& resource) {
  std::shared_ptr<ResourceLock> lock;
  {
    std::lock_guard meta(_meta_lock);
    auto* found = _locks.find(resource);
    if (found == nullptr) return;
    lock = *found;
  }
  if (!lock->held_by_caller()) {
    transition_lock_logger()->debug("TransitionLock release (not held): {}", resource);
    return;
  }
  // Drop the holder entry while still holding the lock, so an entry recorded
  // by the next owner is never removed by this release.
  {
    std::lock_guard meta(_meta_lock);
    _holders.erase(resource);
  }
  lock->unlock();
  transition_lock_logger()->debug("TransitionLock released: {}", resource);
}

bool TransitionLock::is_locked(const std::string& resource) {
  std::shared_ptr<ResourceLock> lock;
  {
    std::lock_guard meta(_meta_lock);
    auto* found = _locks.find(resource);
    if (found == nullptr) return false;
    lock = *found;
  }
  if (lock->try_lock()) {
    lock->unlock();
    return false;
  }
  return true;
}

std::vector<std::pair<std::string, std::optional<std::string>>> TransitionLock::get_status() {
  std::vector<std::string> names;
  {
    std::lock_guard meta(_meta_lock);
    names = _locks.keys();
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  out.reserve(names.size());
  for (auto& name : names) {
    std::optional<std::string> holder;
    if (is_locked(name)) {
      std::lock_guard meta(_meta_lock);
      auto it = _holders.find(name);
      if (it != _holders.end()) holder = it->second;
    }
    out.emplace_back(std::move(name), std::move(holder));
  }
  return out;
}

}  // namespace orvel::core
