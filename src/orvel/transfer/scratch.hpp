#pragma once
// Private scratch databases of the export's reader and writer: SQLite's
// temporary file (gone when the connection closes) with a bounded page
// cache, so that however much is put in, the memory they take stays bounded.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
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


// The switch record identities of one line read as it comes, each once, in
// the order first listed, kept aside until the line's record has gone in:
// however many a line lists, memory stays bounded. They go into a scratch
// database end to end, each with its SHA-256, in pieces of about
// `piece_bytes` (one of that size or more in a row of its own). Each is
// told from those before it by its digest: a filter of fixed size over the
// digests (a Bloom filter) says which may have come before, and only those
// are looked up among the digests set aside so far: one set aside already
// is a repeat, one that is not is set aside (its identity may still repeat
// one the filter took for new). As the identities are read back, one whose
// digest was set aside is kept the first time it is met.
class LineIdentities {
 public:
  // The filter takes `filter_bits` (4 MiB by default; at least 64, a power of two).
  explicit LineIdentities(std::size_t piece_bytes, std::size_t filter_bits = std::size_t{1} << 25)
      : piece_bytes_(std::max<std::size_t>(1, piece_bytes)),
        filter_bits_(std::bit_ceil(std::max<std::size_t>(64, filter_bits))),
        conn_(""), filter_(filter_bits_ / 64) {
    open_scratch(conn_, "CREATE TABLE pieces (seq INTEGER PRIMARY KEY, bytes BLOB NOT NULL, digest BLOB)");
    // Written once and read once, in order and in pieces: a small cache does.
    conn_.exec("PRAGMA cache_size = -2048");
    conn_.exec("CREATE TABLE repeats (digest BLOB PRIMARY KEY, met INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID");
  }

  void insert(std::string_view identity) {
    const Digest digest = base::sha256(identity);
    if (filter_holds(digest)) {
      // Set aside once; met again, it repeats one kept already.
      storage::sqlite::Statement repeat = conn_.prepare("INSERT OR IGNORE INTO repeats (digest) VALUES (?)");
      repeat.bind_blob(1, digest, true);
      if (repeat.run() == 0) return;
      repeats_ = true;
    } else {
      filter_add(digest);
    }
    if (identity.size() >= piece_bytes_) {
      write_piece();
      storage::sqlite::Statement st = conn_.prepare("INSERT INTO pieces (bytes, digest) VALUES (?, ?)");
      st.bind_blob(1, as_bytes(identity), true);
      st.bind_blob(2, digest, true);
      st.run();
      return;
    }
    const std::uint64_t size = identity.size();
    piece_.append(reinterpret_cast<const char*>(&size), sizeof(size));
    piece_.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    piece_.append(identity);
    if (piece_.size() >= piece_bytes_) write_piece();
  }

  // `each(run)` for runs of the identities kept, in order, each run of
  // about `run_bytes` at most (one identity at least).
  template <typename F>
  void for_each_piece(std::size_t run_bytes, F&& each) {
    write_piece();
    // From here on the filter holds the digests set aside.
    if (repeats_) {
      std::fill(filter_.begin(), filter_.end(), 0);
      storage::sqlite::Statement all = conn_.prepare("SELECT digest FROM repeats");
      while (all.step()) filter_add(all.column_blob(0));
    }
    std::vector<std::string> run;
    std::size_t bytes = 0;
    const auto take = [&](std::string_view identity, std::span<const std::uint8_t> digest) {
      if (!first_met(digest)) return;
      run.emplace_back(identity);
      bytes += identity.size();
      if (bytes < run_bytes) return;
      each(run);
      run.clear();
      bytes = 0;
    };
    storage::sqlite::Statement st = conn_.prepare("SELECT bytes, digest FROM pieces ORDER BY seq");
    while (st.step()) {
      const auto blob = st.column_blob(0);
      const std::string_view text(reinterpret_cast<const char*>(blob.data()), blob.size());
      if (!st.column_is_null(1)) {
        take(text, st.column_blob(1));
        continue;
      }
      for (std::size_t at = 0; at < text.size();) {
        std::uint64_t size = 0;
        std::memcpy(&size, text.data() + at, sizeof(size));
        at += sizeof(size);
        const std::span<const std::uint8_t> digest = blob.subspan(at, sizeof(Digest));
        at += digest.size();
        take(text.substr(at, size), digest);
        at += size;
      }
    }
    if (!run.empty()) each(run);
  }

  void clear() {
    conn_.exec("DELETE FROM pieces");
    conn_.exec("DELETE FROM repeats");
    std::string().swap(piece_);
    std::fill(filter_.begin(), filter_.end(), 0);
    repeats_ = false;
  }

 private:
  using Digest = std::array<std::uint8_t, 32>;
  static constexpr int FILTER_PROBES = 6;

  static std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }
  template <typename F>
  void each_bit(std::span<const std::uint8_t> digest, F&& at) const {
    std::uint64_t words[2] = {0, 0};
    std::memcpy(words, digest.data(), std::min(sizeof(words), digest.size()));
    for (int i = 0; i < FILTER_PROBES; ++i)
      at((words[0] + static_cast<std::uint64_t>(i) * (words[1] | 1)) & (filter_bits_ - 1));
  }
  bool filter_holds(std::span<const std::uint8_t> digest) const {
    bool holds = true;
    each_bit(digest, [&](std::uint64_t bit) { holds = holds && ((filter_[bit / 64] >> (bit % 64)) & 1) != 0; });
    return holds;
  }
  void filter_add(std::span<const std::uint8_t> digest) {
    each_bit(digest, [&](std::uint64_t bit) { filter_[bit / 64] |= std::uint64_t{1} << (bit % 64); });
  }
  // Whether an identity read back is met for the first time: always, unless
  // its digest was set aside and met before.
  bool first_met(std::span<const std::uint8_t> digest) {
    if (!repeats_ || !filter_holds(digest)) return true;
    storage::sqlite::Statement met = conn_.prepare("UPDATE repeats SET met = 1 WHERE digest = ? AND met = 0");
    met.bind_blob(1, digest, true);
    if (met.run() != 0) return true;
    // Met before, or never set aside (the filter's error).
    storage::sqlite::Statement set_aside = conn_.prepare("SELECT 1 FROM repeats WHERE digest = ?");
    set_aside.bind_blob(1, digest, true);
    return !set_aside.step();
  }
  void write_piece() {
    if (piece_.empty()) return;
    storage::sqlite::Statement st = conn_.prepare("INSERT INTO pieces (bytes) VALUES (?)");
    st.bind_blob(1, as_bytes(piece_), true);
    st.run();
    piece_.clear();
  }

  std::size_t piece_bytes_;
  std::size_t filter_bits_;
  storage::sqlite::Connection conn_;
  std::vector<std::uint64_t> filter_;
  std::string piece_;     // identities not yet written, end to end
  bool repeats_ = false;  // whether any digest was set aside
};

}  // namespace orvel::transfer
