#pragma once
#include <unordered_map>
// Compact containers behind the memory graph's maps and indexes. A store of a
// million nodes keeps every id in several indexes, so the graph interns each
// id once (IdArena, IdTable) and files nodes and edges by 32-bit slot numbers
// in open-addressing tables and position-tracked buckets.
//
// Internal to the graph: not synchronised (the graph's mutex guards them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::core::graph_detail {

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Open addressing with linear probing and one control byte per position
// (empty, deleted, or seven bits of the hash). Traits supplies
//   std::size_t hash(const Entry&) const   -- for rehashing
//   bool eq(const Entry&, const Key&) const
template <typename Entry, typename Traits>
class FlatTable {
 public:
  explicit FlatTable(Traits traits = Traits()) : traits_(std::move(traits)) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return ctrl_.size(); }
  Traits& traits() { return traits_; }

  void clear() {
    ctrl_.clear();
    ctrl_.shrink_to_fit();
    entries_.clear();
    entries_.shrink_to_fit();
    size_ = deleted_ = 0;
  }

  template <typename Key>
  Entry* find(const Key& key, std::size_t hash) {
    if (ctrl_.empty()) return nullptr;
    const std::size_t mask = ctrl_.size() - 1;
    const std::int8_t h2 = static_cast<std::int8_t>(hash & 0x7F);
    for (std::size_t i = (hash >> 7) & mask;; i = (i + 1) & mask) {
      const std::int8_t c = ctrl_[i];
      if (c == kEmpty) return nullptr;
      if (c == h2 && traits_.eq(entries_[i], key)) return &entries_[i];
    }
  }
  template <typename Key>
  const Entry* find(const Key& key, std::size_t hash) const {
    return const_cast<FlatTable*>(this)->find(key, hash);
  }

  // Inserts an entry whose key is not present yet.
  Entry& insert_new(Entry entry, std::size_t hash) {
    reserve_one();
    const std::size_t mask = ctrl_.size() - 1;
    std::size_t i = (hash >> 7) & mask;
    while (ctrl_[i] >= 0) i = (i + 1) & mask;
    if (ctrl_[i] == kDeleted) --deleted_;
    ctrl_[i] = static_cast<std::int8_t>(hash & 0x7F);
    entries_[i] = std::move(entry);
    ++size_;
    return entries_[i];
  }

  // Asks the processor to fetch the first position `hash` probes; a hint
  // for batches that look many keys up.
  void prefetch(std::size_t hash) const noexcept {
    if (ctrl_.empty()) return;
    const std::size_t i = (hash >> 7) & (ctrl_.size() - 1);
    __builtin_prefetch(ctrl_.data() + i);
    __builtin_prefetch(entries_.data() + i);
  }

  template <typename Key>
  bool erase(const Key& key, std::size_t hash) {
    Entry* e = find(key, hash);
    if (e == nullptr) return false;
    const std::size_t i = static_cast<std::size_t>(e - entries_.data());
    ctrl_[i] = kDeleted;
    entries_[i] = Entry();
    --size_;
    ++deleted_;
    return true;
  }

  template <typename F>  // f(Entry&)
  void for_each(F&& f) {
    for (std::size_t i = 0; i < ctrl_.size(); ++i)
      if (ctrl_[i] >= 0) f(entries_[i]);
  }
  template <typename F>  // f(const Entry&)
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < ctrl_.size(); ++i)
      if (ctrl_[i] >= 0) f(entries_[i]);
  }

  std::size_t memory_bytes() const {
    return ctrl_.capacity() + entries_.capacity() * sizeof(Entry);
  }

 private:
  static constexpr std::int8_t kEmpty = -128;
  static constexpr std::int8_t kDeleted = -2;

  void reserve_one() {
    const std::size_t cap = ctrl_.size();
    if ((size_ + deleted_ + 1) * 8 <= cap * 7) return;
    std::size_t new_cap = cap == 0 ? 16 : cap;
    while ((size_ + 1) * 2 > new_cap) new_cap *= 2;
    rehash(new_cap);
  }

  void rehash(std::size_t new_cap) {
    std::vector<std::int8_t> old_ctrl(new_cap, kEmpty);
    std::vector<Entry> old_entries(new_cap);
    old_ctrl.swap(ctrl_);
    old_entries.swap(entries_);
    const std::size_t mask = new_cap - 1;
    for (std::size_t j = 0; j < old_ctrl.size(); ++j) {
      if (old_ctrl[j] < 0) continue;
      const std::size_t hash = traits_.hash(old_entries[j]);
      std::size_t i = (hash >> 7) & mask;
      while (ctrl_[i] != kEmpty) i = (i + 1) & mask;
      ctrl_[i] = static_cast<std::int8_t>(hash & 0x7F);
      entries_[i] = std::move(old_entries[j]);
    }
    deleted_ = 0;
  }

  Traits traits_;
  std::vector<std::int8_t> ctrl_;
  std::vector<Entry> entries_;
  std::size_t size_ = 0;
  std::size_t deleted_ = 0;
};

inline std::size_t hash_text(std::string_view s) noexcept {
  return std::hash<std::string_view>{}(s);
}

// Append-only storage of id texts. A view handed out stays valid for the
// life of the arena and of every keep-alive list taken from it (immutable
// snapshots hold one), so views can serve as set members and map keys.
class IdArena {
 public:
  std::string_view store(std::string_view s) {
    if (s.empty()) return std::string_view("", 0);
    if (s.size() > kChunk / 4) {
      auto big = std::shared_ptr<char[]>(new char[s.size()]);
      std::memcpy(big.get(), s.data(), s.size());
      chunks_.push_back(big);
      bytes_ += s.size();
      return std::string_view(big.get(), s.size());
    }
    if (chunks_.empty() || used_ + s.size() > kChunk || current_ == nullptr) {
      auto chunk = std::shared_ptr<char[]>(new char[kChunk]);
      current_ = chunk.get();
      chunks_.push_back(std::move(chunk));
      used_ = 0;
    }
    char* dst = current_ + used_;
    std::memcpy(dst, s.data(), s.size());
    used_ += s.size();
    bytes_ += s.size();
    return std::string_view(dst, s.size());
  }
  // The chunks as they stand: whoever keeps this list keeps every view handed
  // out so far valid.
  std::shared_ptr<const std::vector<std::shared_ptr<char[]>>> keep_alive() const {
    return std::make_shared<const std::vector<std::shared_ptr<char[]>>>(chunks_);
  }
  std::size_t bytes() const { return bytes_; }
  std::size_t chunk_count() const { return chunks_.size(); }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  std::vector<std::shared_ptr<char[]>> chunks_;
  char* current_ = nullptr;
  std::size_t used_ = 0;
  std::size_t bytes_ = 0;
};

// A vector of slots in fixed chunks: no doubling slack and no moving of
// existing slots when it grows.
template <typename T>
class ChunkedVector {
 public:
  static constexpr std::size_t kChunk = 1024;
  T& operator[](std::size_t i) { return chunks_[i / kChunk][i % kChunk]; }
  const T& operator[](std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& emplace_back() {
    if (size_ == chunks_.size() * kChunk) chunks_.push_back(std::make_unique<T[]>(kChunk));
    T& slot = (*this)[size_++];
    slot = T();
    return slot;
  }
  void clear() {
    chunks_.clear();
    chunks_.shrink_to_fit();
    size_ = 0;
  }
  std::size_t capacity() const { return chunks_.size() * kChunk; }
  template <typename F>  // f(T&)
  void for_each(F&& f) {
    for (std::size_t i = 0; i < size_; ++i) f((*this)[i]);
  }
  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < size_; ++i) f((*this)[i]);
  }

 private:
  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t size_ = 0;
};

// A vector of trivially copyable elements in 16 bytes (pointer, size,
// capacity), for the per-node lists a million-node graph keeps.
template <typename T>
class SmallVec {
 public:
  SmallVec() noexcept = default;
  SmallVec(const SmallVec& o) { assign(o); }
  SmallVec(SmallVec&& o) noexcept : p_(o.p_), n_(o.n_), cap_(o.cap_) {
    o.p_ = nullptr;
    o.n_ = o.cap_ = 0;
  }
  SmallVec& operator=(const SmallVec& o) {
    if (this != &o) assign(o);
    return *this;
  }
  SmallVec& operator=(SmallVec&& o) noexcept {
    if (this != &o) {
      std::free(p_);
      p_ = o.p_;
      n_ = o.n_;
      cap_ = o.cap_;
      o.p_ = nullptr;
      o.n_ = o.cap_ = 0;
    }
    return *this;
  }
  ~SmallVec() { std::free(p_); }

  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  std::size_t capacity() const noexcept { return cap_; }
  T& operator[](std::size_t i) noexcept { return p_[i]; }
  const T& operator[](std::size_t i) const noexcept { return p_[i]; }
  T* begin() noexcept { return p_; }
  T* end() noexcept { return p_ + n_; }
  const T* begin() const noexcept { return p_; }
  const T* end() const noexcept { return p_ + n_; }
  T& back() noexcept { return p_[n_ - 1]; }
  void push_back(const T& v) {
    if (n_ == cap_) grow(cap_ == 0 ? 2 : cap_ + cap_ / 2 + 1);
    p_[n_++] = v;
  }
  void pop_back() noexcept { --n_; }
  void clear() noexcept {
    std::free(p_);
    p_ = nullptr;
    n_ = cap_ = 0;
  }
  // Keeps the elements for which keep(e) holds, in order.
  template <typename F>
  void retain(F&& keep) {
    std::uint32_t w = 0;
    for (std::uint32_t r = 0; r < n_; ++r)
      if (keep(p_[r])) p_[w++] = p_[r];
    n_ = w;
  }
  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

 private:
  static_assert(std::is_trivially_copyable_v<T>);
  void grow(std::uint32_t cap) {
    T* np = static_cast<T*>(std::realloc(p_, sizeof(T) * cap));
    if (np == nullptr) throw std::bad_alloc();
    p_ = np;
    cap_ = cap;
  }
  void assign(const SmallVec& o) {
    clear();
    if (o.n_ == 0) return;
    grow(o.n_);
    std::memcpy(p_, o.p_, sizeof(T) * o.n_);
    n_ = o.n_;
  }
  T* p_ = nullptr;
  std::uint32_t n_ = 0;
  std::uint32_t cap_ = 0;
};

// Interned id -> slot number (kNone for an id that is known but has no live
// slot, such as the id of a removed node that a delta set still names).
struct IdEntry {
  const char* data = nullptr;
  std::uint32_t len = 0;
  std::uint32_t slot = kNone;
  std::string_view view() const noexcept { return std::string_view(data ? data : "", len); }
};
struct IdEntryTraits {
  std::size_t hash(const IdEntry& e) const noexcept { return hash_text(e.view()); }
  bool eq(const IdEntry& e, std::string_view key) const noexcept { return e.view() == key; }
};

class IdTable {
 public:
  IdEntry* find(std::string_view id) { return table_.find(id, hash_text(id)); }
  const IdEntry* find(std::string_view id) const { return table_.find(id, hash_text(id)); }
  // The same with hash_text(id) computed by the caller.
  const IdEntry* find(std::string_view id, std::size_t hash) const { return table_.find(id, hash); }
  void prefetch(std::size_t hash) const noexcept { table_.prefetch(hash); }
  // The interned entry of `id`, creating it (with no slot) when unknown.
  IdEntry& intern(std::string_view id, IdArena& arena) {
    const std::size_t h = hash_text(id);
    if (IdEntry* e = table_.find(id, h)) return *e;
    const std::string_view stored = arena.store(id);
    return table_.insert_new(IdEntry{stored.data(), static_cast<std::uint32_t>(stored.size()), kNone}, h);
  }
  std::size_t size() const { return table_.size(); }
  std::size_t memory_bytes() const { return table_.memory_bytes(); }
  void clear() { table_.clear(); }
  template <typename F>  // f(IdEntry&)
  void for_each_entry(F&& f) {
    table_.for_each(f);
  }

 private:
  FlatTable<IdEntry, IdEntryTraits> table_;
};

// A set of interned views (no defined order).
struct ViewTraits {
  std::size_t hash(const std::string_view& v) const noexcept { return hash_text(v); }
  bool eq(const std::string_view& v, std::string_view key) const noexcept { return v == key; }
};

class ViewSet {
 public:
  // `v` must be an interned view (it is stored, not copied).
  bool insert(std::string_view v) { return insert(v, hash_text(v)); }
  // The same with hash_text(v) computed by the caller.
  bool insert(std::string_view v, std::size_t h) {
    // Once a pending-change copy has been taken, every write notes the copy
    // generation it happened under, so a flush clears only what it copied.
    if (generation_ && *generation_) stamps_[v] = *generation_;
    if (table_.find(v, h)) return false;
    table_.insert_new(v, h);
    return true;
  }
  bool erase(std::string_view v) {
    if (!stamps_.empty()) stamps_.erase(v);
    return table_.erase(v, hash_text(v));
  }
  bool contains(std::string_view v) const { return table_.find(v, hash_text(v)) != nullptr; }
  void prefetch(std::size_t hash) const noexcept { table_.prefetch(hash); }
  std::size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  void clear() {
    stamps_.clear();
    table_.clear();
  }
  // Writes are stamped with *generation while it is non-zero.
  void track_generation(const std::uint64_t* generation) { generation_ = generation; }
  // The generation of the last write of `v`; 0 when none was stamped.
  std::uint64_t stamp(std::string_view v) const {
    const auto it = stamps_.find(v);
    return it == stamps_.end() ? 0 : it->second;
  }
  template <typename F>
  void for_each(F&& f) const {
    table_.for_each([&](const std::string_view& v) { f(v); });
  }
  std::vector<std::string> to_strings() const {
    std::vector<std::string> out;
    out.reserve(size());
    for_each([&](std::string_view v) { out.emplace_back(v); });
    return out;
  }

 private:
  FlatTable<std::string_view, ViewTraits> table_;
  const std::uint64_t* generation_ = nullptr;
  std::unordered_map<std::string_view, std::uint64_t> stamps_;
};

// Set of slot numbers (no defined order).
struct SlotTraits {
  std::size_t hash(const std::uint32_t& v) const noexcept { return mix(v); }
  bool eq(const std::uint32_t& v, std::uint32_t key) const noexcept { return v == key; }
  static std::size_t mix(std::uint32_t v) noexcept {
    std::uint64_t x = v;
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return static_cast<std::size_t>(x * 0x9E3779B97F4A7C15ull);
  }
};

// Dense membership of slots that each carry the position of their entry
// (swap-and-pop removal in O(1)). The position lives in the slot record,
// reached through a member pointer.
template <typename Slot>
class PosBucket {
 public:
  using PosField = std::uint32_t Slot::*;

  template <typename Slots>
  void add(Slots& slots, std::uint32_t s, PosField pos) {
    slots[s].*pos = static_cast<std::uint32_t>(members_.size());
    members_.push_back(s);
  }
  template <typename Slots>
  void remove(Slots& slots, std::uint32_t s, PosField pos) {
    const std::uint32_t p = slots[s].*pos;
    if (p == kNone || p >= members_.size() || members_[p] != s) return;
    const std::uint32_t last = members_.back();
    members_[p] = last;
    slots[last].*pos = p;
    members_.pop_back();
    slots[s].*pos = kNone;
  }
  const std::vector<std::uint32_t>& members() const { return members_; }
  std::size_t size() const { return members_.size(); }
  void clear() { members_.clear(); }

 private:
  std::vector<std::uint32_t> members_;
};

// A 128-bit content fingerprint (the MD5 digest) in binary.
struct Fingerprint {
  std::uint64_t hi = 0, lo = 0;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};
// Parses 32 hex digits; false when the text is not one.
bool parse_fingerprint(std::string_view hex, Fingerprint& out);
std::string fingerprint_hex(const Fingerprint& fp);

struct FingerprintHash {
  std::size_t operator()(const Fingerprint& fp) const noexcept {
    return static_cast<std::size_t>(fp.hi ^ (fp.lo * 0x9E3779B97F4A7C15ull));
  }
};

// fingerprint -> the registered holder; `extra` counts the other qualifying
// holders, which the graph keeps aside (rare: duplicates are refused on add).
struct FingerprintEntry {
  Fingerprint fp;
  std::uint32_t first = kNone;
  std::uint32_t extra = 0;
};
struct FingerprintTraits {
  std::size_t hash(const FingerprintEntry& e) const noexcept { return FingerprintHash{}(e.fp); }
  bool eq(const FingerprintEntry& e, const Fingerprint& k) const noexcept { return e.fp == k; }
};

}  // namespace orvel::core::graph_detail
