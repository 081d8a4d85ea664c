#pragma once
// Optional values that several threads replace and read without a lock: each
// load and store is indivisible, so a reader never sees half a value.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "orvel/base/time.hpp"

namespace orvel::base {

// An optional text, replaced whole. A small lock of its own: the standard
// library's atomic shared_ptr hides its lock from ThreadSanitizer.
class AtomicText {
 public:
  AtomicText() = default;
  AtomicText(const AtomicText&) = delete;
  AtomicText& operator=(const AtomicText&) = delete;

  std::optional<std::string> load() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  void store(std::optional<std::string> text) {
    std::lock_guard lk(mu_);
    value_ = std::move(text);
  }
  void reset() { store(std::nullopt); }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> value_;
};

// An optional instant, replaced whole.
class AtomicTime {
 public:
  AtomicTime() = default;
  AtomicTime(const AtomicTime&) = delete;
  AtomicTime& operator=(const AtomicTime&) = delete;

  std::optional<Timestamp> load() const {
    const std::int64_t us = us_.load(std::memory_order_relaxed);
    if (us == kUnset) return std::nullopt;
    return Timestamp(us);
  }
  void store(std::optional<Timestamp> t) { us_.store(t ? t->us : kUnset, std::memory_order_relaxed); }
  void reset() { us_.store(kUnset, std::memory_order_relaxed); }

 private:
  static constexpr std::int64_t kUnset = INT64_MIN;
  std::atomic<std::int64_t> us_{kUnset};
};

}  // namespace orvel::base
