#pragma once
// Private scratch databases of the export's reader and writer: SQLite's
// temporary file (gone when the connection closes) with a bounded page
// cache, so that however much is put in, the memory they take stays bounded.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/digest.hpp"
#include "orvel/storage/sqlite_db.hpp"

namespace orvel::transfer {

// Opens `conn` (made on "") as a scratch database with the one table
// `table_sql` makes, its transaction begun.
inline void open_scratch(storage::sqlite::Connection& conn, const char* table_sql) {
  // Nothing here needs to survive a crash: no journal, no syncs.
  conn.exec("PRAGMA journal_mode = OFF");
  conn.exec("PRAGMA synchronous = OFF");
  conn.exec("PRAGMA cache_size = -8192");
  conn.exec(table_sql);
  conn.exec("BEGIN");
}

// The texts seen so far, by their digests (the first 16 bytes of their
// SHA-256): whether one is new, in memory that does not grow with their
// number. The latest digests are held in a table of fixed size; once it is
// full they go, sorted, into a table of their own in a scratch database,
// and a filter of fixed size over every digest given (a Bloom filter) says
// which texts may have come before: only those are looked up there.
class SeenTexts {
 public:
  // `expected`: about how many texts will be given (it sizes the filter
  // and the table, up to their most).
  explicit SeenTexts(std::uint64_t expected = std::uint64_t{1} << 22)
      : filter_bits_(fitted(expected * 32, std::size_t{1} << 16, FILTER_MOST_BITS)),
        held_slots_(fitted(expected * 2, std::size_t{1} << 10, HELD_MOST_SLOTS)),
        filter_(filter_bits_ / 64),
        held_(held_slots_) {}

  // True the first time `text` is given.
  bool insert(std::string_view text) {
    const auto digest = base::sha256(text);
    Key key{};
    std::memcpy(key.data(), digest.data(), sizeof(Key));
    std::array<std::uint64_t, 4> words{};
    std::memcpy(words.data(), digest.data(), sizeof(words));
    if (held_contains(key, words[2])) return false;
    if (filter_holds(words) && spilled_contains(key)) return false;
    filter_add(words);
    hold(key, words[2]);
    return true;
  }

 private:
  using Key = std::array<std::uint8_t, 16>;
  static constexpr std::size_t FILTER_MOST_BITS = std::size_t{1} << 27;  // 16 MiB
  static constexpr int FILTER_PROBES = 6;
  static constexpr std::size_t HELD_MOST_SLOTS = std::size_t{1} << 18;   // 4 MiB of digests

  // The power of two at or above `wanted`, within `least` and `most`.
  static std::size_t fitted(std::uint64_t wanted, std::size_t least, std::size_t most) {
    std::size_t n = least;
    while (n < wanted && n < most) n *= 2;
    return n;
  }

  struct Slot {
    Key key{};
    bool used = false;
  };

  bool filter_holds(const std::array<std::uint64_t, 4>& words) const {
    for (int i = 0; i < FILTER_PROBES; ++i) {
      const std::uint64_t bit = (words[0] + static_cast<std::uint64_t>(i) * (words[1] | 1)) % filter_bits_;
      if ((filter_[bit / 64] & (std::uint64_t{1} << (bit % 64))) == 0) return false;
    }
    return true;
  }
  void filter_add(const std::array<std::uint64_t, 4>& words) {
    for (int i = 0; i < FILTER_PROBES; ++i) {
      const std::uint64_t bit = (words[0] + static_cast<std::uint64_t>(i) * (words[1] | 1)) % filter_bits_;
      filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
  }
  bool held_contains(const Key& key, std::uint64_t hash) const {
    for (std::size_t at = hash % held_slots_;; at = (at + 1) % held_slots_) {
      if (!held_[at].used) return false;
      if (held_[at].key == key) return true;
    }
  }
  void hold(const Key& key, std::uint64_t hash) {
    std::size_t at = hash % held_slots_;
    while (held_[at].used) at = (at + 1) % held_slots_;
    held_[at].key = key;
    held_[at].used = true;
    if (++held_count_ == held_slots_ / 2) spill();
  }
  // The digests held go into a table of their own, in order, and the
  // table of fixed size is emptied.
  void spill() {
    std::vector<Key> keys;
    keys.reserve(held_count_);
    for (auto& slot : held_)
      if (slot.used) {
        keys.push_back(slot.key);
        slot = Slot{};
      }
    held_count_ = 0;
    std::sort(keys.begin(), keys.end());
    if (!conn_) {
      conn_.emplace("");
      open_scratch(*conn_, "CREATE TABLE spilled_0 (digest BLOB PRIMARY KEY) WITHOUT ROWID");
    } else {
      const std::string table = "CREATE TABLE spilled_" + std::to_string(lookups_.size()) +
                                " (digest BLOB PRIMARY KEY) WITHOUT ROWID";
      conn_->exec(table.c_str());
    }
    const std::string name = "spilled_" + std::to_string(lookups_.size());
    storage::sqlite::Statement put = conn_->prepare("INSERT INTO " + name + " (digest) VALUES (?)");
    for (const auto& key : keys) {
      put.bind_blob(1, key, false);
      put.run();
    }
    lookups_.push_back(conn_->prepare("SELECT 1 FROM " + name + " WHERE digest = ?"));
  }
  bool spilled_contains(const Key& key) {
    for (auto& lookup : lookups_) {
      lookup.bind_blob(1, key, false);
      const bool found = lookup.step();
      lookup.reset();
      if (found) return true;
    }
    return false;
  }

  std::size_t filter_bits_;
  std::size_t held_slots_;
  std::vector<std::uint64_t> filter_;
  std::vector<Slot> held_;
  std::size_t held_count_ = 0;
  std::optional<storage::sqlite::Connection> conn_;
  std::vector<storage::sqlite::Statement> lookups_;
};

}  // namespace orvel::transfer
