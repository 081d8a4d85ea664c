#pragma once
// The RPC server's budget for large request lines. A line is parsed before
// its token can be checked, and a parsed line of nested values takes many
// times its size in memory; so lines above a size are parsed only while they
// hold one of a few slots shared by all connections, and give it back once
// their token has been checked. Connections without the token can then take
// no more than those few parses' worth of memory together.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace orvel::server {

struct LineBudgetStats {
  std::size_t slots = 0;        // slots in all
  std::size_t in_use = 0;       // slots held now
  std::size_t peak = 0;         // most slots held at once so far
  std::size_t waiting = 0;      // lines waiting for a slot now
  std::uint64_t admitted = 0;   // slots handed out so far
  std::uint64_t waited = 0;     // of those, the ones that had to wait
};

class LineBudget {
 public:
  // A slot taken from the budget, given back when destroyed. An empty one
  // (false) was refused because the budget was closed.
  class Slot {
   public:
    Slot() = default;
    ~Slot() { release(); }
    Slot(Slot&& other) noexcept : budget_(other.budget_) { other.budget_ = nullptr; }
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = other.budget_;
        other.budget_ = nullptr;
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    explicit operator bool() const { return budget_ != nullptr; }
    // Gives the slot back now.
    void release() noexcept {
      if (budget_ != nullptr) budget_->give_back();
      budget_ = nullptr;
    }

   private:
    friend class LineBudget;
    explicit Slot(LineBudget* budget) : budget_(budget) {}
    LineBudget* budget_ = nullptr;
  };

  // `slots` at least 1.
  explicit LineBudget(std::size_t slots) : slots_(slots == 0 ? 1 : slots) {}
  LineBudget(const LineBudget&) = delete;
  LineBudget& operator=(const LineBudget&) = delete;

  // Waits until a slot is free and takes it; an empty slot once close() has
  // been called (also for a caller already waiting).
  Slot acquire() {
    std::unique_lock held(mu_);
    if (closed_) return Slot();
    const bool must_wait = in_use_ >= slots_;
    if (must_wait) {
      ++waiting_;
      cv_.wait(held, [this] { return closed_ || in_use_ < slots_; });
      --waiting_;
      if (closed_) return Slot();
      ++waited_;
    }
    ++in_use_;
    ++admitted_;
    if (in_use_ > peak_) peak_ = in_use_;
    return Slot(this);
  }

  // Refuses every waiting and later acquire. Slots already held stay valid
  // until given back.
  void close() noexcept {
    {
      std::lock_guard held(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  LineBudgetStats stats() const {
    std::lock_guard held(mu_);
    LineBudgetStats s;
    s.slots = slots_;
    s.in_use = in_use_;
    s.peak = peak_;
    s.waiting = waiting_;
    s.admitted = admitted_;
    s.waited = waited_;
    return s;
  }

 private:
  void give_back() noexcept {
    {
      std::lock_guard held(mu_);
      --in_use_;
    }
    cv_.notify_one();
  }

  const std::size_t slots_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::size_t in_use_ = 0;
  std::size_t peak_ = 0;
  std::size_t waiting_ = 0;
  std::uint64_t admitted_ = 0;
  std::uint64_t waited_ = 0;
};

}  // namespace orvel::server
