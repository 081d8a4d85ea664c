/*
 * Keeps entries in a vector of optional slots, beside a hash index from key to slot position.
 * Lookups go through the index, while iteration walks the slots and skips the empty ones that
 * erase leaves behind. Between calls the slot count equals the index size plus dead_, and each
 * indexed position names a filled slot. Adding a key may reallocate the slots and erasing one may
 * compact them, so pointers, references and iterators must not be kept across either, and a
 * for_each callback must do neither.
 */
#pragma once
// An insertion-ordered hash map with Python dict semantics: iteration follows
// first insertion; assigning an existing key keeps its place; erasing and
// re-inserting moves the key to the end. Lookups are O(1); erase is O(1)
// amortised (slots are tombstoned and compacted when half are dead).
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvel::base {

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;

  OrderedMap() = default;

  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  bool contains(const K& key) const { return index_.count(key) != 0; }

  void clear() {
    slots_.clear();
    index_.clear();
    dead_ = 0;
  }

  // d[key] = value. Returns true when the key was new.
  bool insert_or_assign(const K& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      slots_[it->second]->second = std::move(value);
      return false;
    }
    // The size before the append is the position the new slot will take.
    index_.emplace(key, slots_.size());
    slots_.emplace_back(std::in_place, key, std::move(value));
    return true;
  }

  // d.setdefault(key, V()) returning a reference.
  V& operator[](const K& key) {
    auto it = index_.find(key);
    if (it != index_.end()) return slots_[it->second]->second;
    // A missing key is inserted with a value-initialised V (0 for an int), even if the caller only
    // meant to read; find and at leave the map unchanged.
    index_.emplace(key, slots_.size());
    slots_.emplace_back(std::in_place, key, V{});
    return slots_.back()->second;
  }

  V* find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &slots_[it->second]->second;
  }
  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &slots_[it->second]->second;
  }
  V& at(const K& key) {
    V* v = find(key);
    if (!v) throw std::out_of_range("OrderedMap::at");
    return *v;
  }
  const V& at(const K& key) const {
    const V* v = find(key);
    if (!v) throw std::out_of_range("OrderedMap::at");
    return *v;
  }

  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    // Emptying the slot destroys key and value but shifts nothing, so the positions held for the
    // other keys stay right.
    slots_[it->second].reset();
    // Erased by iterator, so key is not read again; it may refer to the key just destroyed in the
    // slot.
    index_.erase(it);
    ++dead_;
    // Both tests must hold: 40 slots compact at the 21st erase (42 > 40), leaving 19, while 10
    // slots stay as they are even with all 10 dead.
    if (dead_ > 16 && dead_ * 2 > slots_.size()) compact();
    return true;
  }

  // d.pop(key) with a value when present.
  std::optional<V> pop(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // Moved out first, because erase destroys the value in the slot.
    std::optional<V> out(std::move(slots_[it->second]->second));
    erase(key);
    return out;
  }

  template <typename F>  // f(const K&, V&)
  void for_each(F&& f) {
    for (auto& s : slots_)
      if (s) f(s->first, s->second);
  }
  template <typename F>  // f(const K&, const V&)
  void for_each(F&& f) const {
    for (const auto& s : slots_)
      if (s) f(s->first, s->second);
  }

  // Keys and items in insertion order (copies).
  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(size());
    for (const auto& s : slots_)
      if (s) out.push_back(s->first);
    return out;
  }
  std::vector<value_type> items() const {
    std::vector<value_type> out;
    out.reserve(size());
    for (const auto& s : slots_)
      if (s) out.push_back(*s);
    return out;
  }

  // Forward iteration over live entries in insertion order.
  template <bool Const>
  class basic_iterator {
    using Slots = std::conditional_t<Const, const std::vector<std::optional<value_type>>,
                                     std::vector<std::optional<value_type>>>;

   public:
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    // Skips at once, so begin() lands on the first live entry, or equals end() when there is none.
    basic_iterator(Slots* slots, std::size_t pos) : slots_(slots), pos_(pos) { skip(); }
    // A mutable iterator exposes the key as well; changing it would leave index_ filed under the
    // old key.
    reference operator*() const { return *(*slots_)[pos_]; }
    auto* operator->() const { return &*(*slots_)[pos_]; }
    basic_iterator& operator++() {
      ++pos_;
      skip();
      return *this;
    }
    // Compares positions only, so both iterators must come from the same map.
    bool operator==(const basic_iterator& o) const { return pos_ == o.pos_; }
    bool operator!=(const basic_iterator& o) const { return pos_ != o.pos_; }

   private:
    void skip() {
      while (pos_ < slots_->size() && !(*slots_)[pos_]) ++pos_;
    }
    Slots* slots_;
    std::size_t pos_;
  };
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;
  iterator begin() { return iterator(&slots_, 0); }
  iterator end() { return iterator(&slots_, slots_.size()); }
  const_iterator begin() const { return const_iterator(&slots_, 0); }
  const_iterator end() const { return const_iterator(&slots_, slots_.size()); }

 private:
  void compact() {
    std::vector<std::optional<value_type>> live;
    live.reserve(index_.size());
    for (auto& s : slots_)
      if (s) {
        // Written before the move below, which takes the key out of s. live.size() is the position
        // the entry is about to get: with slots a, empty, c, the entry c goes from 2 to 1.
        index_[s->first] = live.size();
        live.push_back(std::move(s));
      }
    slots_.swap(live);
    dead_ = 0;
  }

  std::vector<std::optional<value_type>> slots_;
  // Holds positions, not pointers, so it stays right when slots_ reallocates or the whole map is
  // copied.
  std::unordered_map<K, std::size_t, Hash, Eq> index_;
  std::size_t dead_ = 0;
};

}  // namespace orvel::base
