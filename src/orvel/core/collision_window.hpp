#pragma once
// A small first-in first-out window of recently seen texts, keyed by a hash
// of each text's first 1000 characters: add() answers whether the same
// leading text was already seen within the window. Not synchronised.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_set>

namespace orvel::core {

class CollisionWindow {
 public:
  // Leading characters (code points) that make a text's key.
  static constexpr std::size_t window_chars = 1000;
  static constexpr std::int64_t DEFAULT_CAPACITY = 512;

  // A capacity of 0 or less keeps nothing.
  explicit CollisionWindow(std::int64_t capacity = DEFAULT_CAPACITY) : capacity_(capacity) {}

  // True when the text's key is already in the window (a repeat does not make
  // it younger); otherwise remembers the key, drops the oldest one when over
  // capacity, and returns false. Two different prefixes whose hashes agree
  // count as a collision.
  bool add(std::string_view text);

  std::size_t size() const { return order_.size(); }
  std::int64_t capacity() const { return capacity_; }

 private:
  std::int64_t capacity_;
  std::deque<std::uint64_t> order_;  // oldest first
  std::unordered_set<std::uint64_t> seen_;
};

}  // namespace orvel::core
