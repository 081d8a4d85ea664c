// The identity rows beside the memories are sealed, re-sealed and opened in
// chunks that end at a byte budget as well as at a row count, wherever that
// happens: in-place encryption (which an encrypted import and every restore
// end with) and decryption, a data-key rotation, and the heal of rows left in
// clear when an encrypted store opens. A few large identities among many
// small ones are never held together: each pass reports the most bytes it
// held, and every row still opens to what it was, or is dropped when it did
// not open before.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/migration.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/unlock.hpp"
#include "storage/identity_forms.hpp"
#include "storage/rotation_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::testing {
namespace {

namespace st = storage;
using st::sqlite::Blob;
using st::sqlite::Value;

// Identities by node, each node's in sorted order.
using Identities = std::map<std::string, std::vector<std::string>>;

// The passes run while it lives, with its chunks.
class HeardPasses {
 public:
  explicit HeardPasses(st::SwitchIdentityChunks chunks) {
    st::set_switch_identity_pass_hook(chunks, [this](const st::SwitchIdentityPass& p) { passes.push_back(p); });
  }
  ~HeardPasses() { st::set_switch_identity_pass_hook(std::nullopt, nullptr); }
  HeardPasses(const HeardPasses&) = delete;
  HeardPasses& operator=(const HeardPasses&) = delete;

  std::vector<st::SwitchIdentityPass> passes;
};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Blob sealed_by(st::RecordCipher& cipher, const std::string& identity, const std::string& node) {
  const auto sealed = cipher.encrypt_blob(bytes_of(identity), st::SWITCH_IDENTITY_RECORD_TYPE, node);
  return Blob(sealed.begin(), sealed.end());
}

// What a pass may hold at most: its budget, and for the row at hand the
// value read, opened and made anew (a sealed value is 28 bytes longer).
std::size_t most_held(const st::SwitchIdentityChunks& chunks, std::size_t largest) {
  return chunks.bytes + 3 * (largest + 28);
}

// ---- the chunks themselves, over a cipher that stands in for the key ---------------------------------

// In either form of the table: by id, in rowid order; by key, memory by
// memory (m0 and m1 nodes, m2 a tombstone without one), so the chunks run
// across the memories' edges too.
class IdentityChunksTest : public SQLiteTest, public ::testing::WithParamInterface<st::SwitchIdentityForm> {
 public:
  void SetUp() override {
    c = std::make_unique<st::sqlite::Connection>(":memory:");
    if (by_id()) {
      c->exec("CREATE TABLE switch_identities (node_id TEXT NOT NULL, identity NOT NULL)");
      return;
    }
    c->exec(std::string(st::SWITCH_IDENTITIES_TABLE_SQL).c_str());
    c->exec(std::string(st::SWITCH_IDENTITIES_INDEX_SQL).c_str());
    c->exec("CREATE TABLE nodes (id TEXT PRIMARY KEY)");
    c->exec("CREATE TABLE tombstones (node_id TEXT PRIMARY KEY, forgotten_at TEXT NOT NULL)");
    c->exec("INSERT INTO nodes (id) VALUES ('m0'), ('m1')");
    c->exec("INSERT INTO tombstones (node_id, forgotten_at) VALUES ('m2', 't')");
  }
  bool by_id() const { return GetParam() == st::SwitchIdentityForm::by_node_id; }

  // A row of `node` (a blob: a row with no id to seal it for, which by key
  // names no memory).
  void insert(const Value& node, const Value& stored) {
    if (by_id()) {
      c->execute("INSERT INTO switch_identities (node_id, identity) VALUES (?, ?)", {node, stored});
      return;
    }
    const auto* id = std::get_if<std::string>(&node);
    c->execute("INSERT INTO switch_identities (node_key, identity) VALUES (?, ?)",
               {st::switch_identity_key(id ? *id : "no memory has this id"), stored});
  }

  // `n` rows of node "m<i % 3>", every `big_every`th one (from the 5th on)
  // `big` bytes long, the others short, sealed with `old_key` (as text
  // without); the identities by node.
  Identities fill(int n, int big_every, std::size_t big, FakeCipher* old_key) {
    Identities written;
    c->exec("BEGIN");
    for (int i = 0; i < n; ++i) {
      const std::string node = numbered("m", i % 3);
      std::string identity = "imported_from=mem0 source_id=" + std::to_string(i);
      if (i % big_every == 4) identity += std::string(big, 'x');
      const Value stored = old_key ? Value(sealed_by(*old_key, identity, node)) : Value(identity);
      insert(node, stored);
      written[node].push_back(identity);
    }
    c->exec("COMMIT");
    for (auto& [node, list] : written) std::sort(list.begin(), list.end());
    return written;
  }

  // Every row as (the memory it is sealed for, its value); a row of no
  // memory with a blob in place of the id.
  std::vector<std::pair<Value, Value>> all_rows() {
    std::vector<std::pair<Value, Value>> out;
    if (by_id()) {
      for (auto& row : c->query("SELECT node_id, identity FROM switch_identities")) out.emplace_back(row[0], row[1]);
      return out;
    }
    st::SwitchIdentityRows kept(*c);
    for (const char* node : {"m0", "m1", "m2"})
      for (auto& value : kept.values(node)) out.emplace_back(std::string(node), std::move(value));
    const std::size_t of_memories = out.size();
    for (std::size_t i = of_memories; i < c->query("SELECT 1 FROM switch_identities").size(); ++i)
      out.emplace_back(Blob{'i', 'd'}, Value());
    return out;
  }

  // Every row opened with `key` (none: read as text); a row that does not
  // open counts in `unopened`.
  Identities stored(st::RecordCipher* key, int* unopened = nullptr) {
    Identities out;
    for (const auto& [owner, value] : all_rows()) {
      if (!std::holds_alternative<std::string>(owner) || (key && !std::holds_alternative<Blob>(value))) {
        if (unopened) ++*unopened;
        continue;
      }
      const std::string node = std::get<std::string>(owner);
      if (auto identity = st::opened_switch_identity(value, key, node))
        out[node].push_back(std::move(*identity));
      else if (unopened)
        ++*unopened;
    }
    for (auto& [node, list] : out) std::sort(list.begin(), list.end());
    return out;
  }

  std::unique_ptr<st::sqlite::Connection> c;
};

// Each budget: every row comes out re-sealed once, the chunks end where the
// budget says, and what the pass held stays within it.
TEST_P(IdentityChunksTest, EveryBudgetRewritesEveryRowOnceAndHoldsWithinIt) {
  constexpr int kRows = 600;
  constexpr std::size_t kBig = 40000;  // every 50th row, 12 of them
  FakeCipher old_key(0x11), new_key(0x22);
  const Identities written = fill(kRows, 50, kBig, &old_key);
  struct Case {
    const char* what;
    st::SwitchIdentityChunks chunks;
    std::int64_t fewest_chunks, most_chunks;
  };
  const std::vector<Case> cases = {
      {"the defaults", {}, 1, 1},
      {"one row a chunk", {1, std::size_t{1} << 30}, kRows, kRows + 1},
      {"no bytes: a chunk of one row each", {4096, 0}, kRows, kRows + 1},
      // each of the 12 large rows ends a chunk, the short ones between them
      // (49) fill no chunk of 64 nor its 4 KiB; the last short ones make one
      // more. Memory by memory, the 48 after m1's last large row and the 34
      // before m2's first make one of 64 besides.
      {"rows and bytes", {64, 4096}, by_id() ? 13 : 14, by_id() ? 13 : 14},
  };
  FakeCipher* from = &old_key;
  FakeCipher* to = &new_key;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    HeardPasses heard(k.chunks);
    c->exec("BEGIN");
    EXPECT_EQ(st::reseal_switch_identities(*c, from, to), kRows);
    c->exec("COMMIT");
    ASSERT_EQ(heard.passes.size(), 1u);
    const st::SwitchIdentityPass& pass = heard.passes[0];
    EXPECT_EQ(pass.rewritten, kRows);
    EXPECT_EQ(pass.dropped, 0);
    EXPECT_GE(pass.chunks, k.fewest_chunks);
    EXPECT_LE(pass.chunks, k.most_chunks);
    EXPECT_GE(pass.peak_held_bytes, kBig);
    if (k.chunks.bytes < kBig) {
      EXPECT_LE(pass.peak_held_bytes, most_held(k.chunks, kBig + 40));
    }
    int unopened = 0;
    EXPECT_EQ(stored(to, &unopened), written);
    EXPECT_EQ(unopened, 0);
    std::swap(from, to);
  }
}

// The old way, one chunk of 4,096 rows whatever their size, held every large
// identity at once; a budget below one large identity holds one at a time.
TEST_P(IdentityChunksTest, LargeIdentitiesAreNeverHeldTogether) {
  constexpr std::size_t kBig = 100000;
  FakeCipher key;
  fill(300, 30, kBig, nullptr);  // 10 large ones
  HeardPasses heard({4096, 16384});
  c->exec("BEGIN");
  EXPECT_EQ(st::reseal_switch_identities(*c, nullptr, &key), 300);
  c->exec("COMMIT");
  ASSERT_EQ(heard.passes.size(), 1u);
  EXPECT_LE(heard.passes[0].peak_held_bytes, most_held({4096, 16384}, kBig + 40));
  EXPECT_LT(heard.passes[0].peak_held_bytes, 4 * kBig);
}

// Rows that do not open are dropped wherever they fall in the chunks; rows
// with no node id to seal them for are passed by; a pass of the text rows
// alone leaves the sealed ones as they are.
TEST_P(IdentityChunksTest, UnopenedRowsAreDroppedAtEveryChunkEdgeAndTextOnlyPassesLeaveSealedOnes) {
  FakeCipher key(0x31), other(0x77);
  Identities written = fill(40, 1000, 0, &key);
  c->exec("BEGIN");
  for (int i = 0; i < 5; ++i)
    insert(std::string("m0"), sealed_by(other, "imported_from=mem0 source_id=lost" + std::to_string(i), "m0"));
  insert(Blob{'i', 'd'}, std::string("no id to seal it for"));
  insert(std::string("m1"), std::string("imported_from=mem0 source_id=clear"));
  c->exec("COMMIT");
  written["m1"].push_back("imported_from=mem0 source_id=clear");
  std::sort(written["m1"].begin(), written["m1"].end());

  {  // The heal's pass: the clear row alone is sealed.
    HeardPasses heard({3, 1 << 20});
    st::SwitchIdentityRewrite how;
    how.sealer = &key;
    how.text_rows_only = true;
    st::SwitchIdentityPass pass;
    st::rewrite_switch_identities(*c, how, pass);
    EXPECT_EQ(pass.rewritten, 1);
    EXPECT_EQ(pass.dropped, 0);
    EXPECT_EQ(c->query("SELECT 1 FROM switch_identities WHERE typeof(identity) = 'text'").size(), 1u);  // no id
    EXPECT_EQ(c->query("SELECT 1 FROM switch_identities").size(), 47u);
  }
  // The first pass also meets the five rows the heal's pass left.
  std::int64_t lost = 10;
  for (const st::SwitchIdentityChunks chunks : {st::SwitchIdentityChunks{1, 0}, st::SwitchIdentityChunks{4, 1 << 20},
                                                st::SwitchIdentityChunks{7, 64}}) {
    SCOPED_TRACE(chunks.rows);
    // Fresh rows that do not open, where the last pass dropped them.
    c->exec("BEGIN");
    for (int i = 0; i < 5; ++i) insert(std::string("m2"), sealed_by(other, "imported_from=mem0 source_id=lost", "m2"));
    c->exec("COMMIT");
    HeardPasses heard(chunks);
    LogCapture logs;
    c->exec("BEGIN");
    EXPECT_EQ(st::reseal_switch_identities(*c, &key, &key), 41);
    c->exec("COMMIT");
    ASSERT_EQ(heard.passes.size(), 1u);
    EXPECT_EQ(heard.passes[0].dropped, lost);
    EXPECT_EQ(logs.count(spdlog::level::warn,
                         "dropped " + std::to_string(lost) + " switch record identities that did not open"),
              1u)
        << logs.text();
    lost = 5;
    int unopened = 0;
    EXPECT_EQ(stored(&key, &unopened), written);
    EXPECT_EQ(unopened, 1);  // the row with no id, left as it was
  }
}

// A chunk whose work fails ends the pass there: the chunks done before it
// keep their rows and their count, and the figures are heard all the same.
TEST_P(IdentityChunksTest, AFailingChunkEndsThePassWithTheChunksBeforeItCounted) {
  FakeCipher key;
  fill(30, 1000, 0, nullptr);
  HeardPasses heard({10, 1 << 20});
  st::SwitchIdentityRewrite how;
  how.sealer = &key;
  int run = 0;
  how.in_chunk = [&](const std::function<void()>& chunk) {
    if (++run == 3) throw std::runtime_error("the disk is full");
    c->exec("BEGIN");
    chunk();
    c->exec("COMMIT");
  };
  st::SwitchIdentityPass pass;
  EXPECT_THROW(st::rewrite_switch_identities(*c, how, pass), std::runtime_error);
  EXPECT_EQ(pass.rewritten, 20);
  EXPECT_EQ(pass.chunks, 2);
  ASSERT_EQ(heard.passes.size(), 1u);
  EXPECT_EQ(heard.passes[0].rewritten, 20);
  EXPECT_EQ(c->query("SELECT 1 FROM switch_identities WHERE typeof(identity) = 'blob'").size(), 20u);
  EXPECT_EQ(c->query("SELECT 1 FROM switch_identities WHERE typeof(identity) = 'text'").size(), 10u);
}

// A memory's rows are opened a piece at a time: across the pieces' edges
// each row comes out once and in its order, text rows and sealed ones
// alike, and a row that does not open (sealed for another memory, or not
// an identity at all) is counted wherever it falls.
TEST_P(IdentityChunksTest, ReadingAMemorysRowsKeepsTheirOrderAcrossPieces) {
  const std::size_t piece = st::SEALED_IDENTITIES_PER_PIECE;
  FakeCipher key;
  struct Case {
    const char* what;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {"fewer than a piece", 10}, {"one piece exactly", piece}, {"two pieces and three rows", 2 * piece + 3}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c->exec("DELETE FROM switch_identities");
    std::vector<std::string> expected;
    std::int64_t unreadable = 0;
    c->exec("BEGIN");
    for (std::size_t i = 0; i < k.rows; ++i) {
      const std::string identity = "imported_from=mem0 source_id=" + std::to_string(i);
      if (i % 7 == 3) {
        insert(std::string("m0"), identity);  // left as text
      } else if (i % 11 == 5 || i + 1 == piece) {
        insert(std::string("m0"), sealed_by(key, identity, "m1"));
        ++unreadable;
        continue;
      } else if (i % 13 == 6) {
        insert(std::string("m0"), std::int64_t{42});
        ++unreadable;
        continue;
      } else {
        insert(std::string("m0"), sealed_by(key, identity, "m0"));
      }
      expected.push_back(identity);
    }
    c->exec("COMMIT");
    st::SwitchIdentityRows rows(*c);
    std::vector<std::string> read;
    EXPECT_EQ(rows.opened("m0", &key, [&](std::string&& identity) { read.push_back(std::move(identity)); }),
              unreadable);
    EXPECT_EQ(read, expected);
  }
}

// A reader that stops part way (its own error), while the next piece is
// being opened, ends the read with that error and nothing left running.
TEST_P(IdentityChunksTest, AReaderThatStopsPartWayEndsTheRead) {
  const std::size_t piece = st::SEALED_IDENTITIES_PER_PIECE;
  FakeCipher key;
  c->exec("BEGIN");
  for (std::size_t i = 0; i < 3 * piece; ++i)
    insert(std::string("m0"), sealed_by(key, "imported_from=mem0 source_id=" + std::to_string(i), "m0"));
  c->exec("COMMIT");
  for (const std::size_t stop : {std::size_t{0}, piece + 5, 2 * piece}) {
    SCOPED_TRACE(stop);
    st::SwitchIdentityRows rows(*c);
    std::size_t taken = 0;
    EXPECT_THROW(rows.opened("m0", &key,
                             [&](std::string&&) {
                               if (taken++ == stop) throw std::runtime_error("the reader stops");
                             }),
                 std::runtime_error);
    EXPECT_EQ(taken, stop + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, IdentityChunksTest,
                         ::testing::Values(st::SwitchIdentityForm::by_node_id, st::SwitchIdentityForm::by_node_key),
                         [](const ::testing::TestParamInfo<st::SwitchIdentityForm>& info) {
                           return std::string(identity_form_name(info.param));
                         });

// ---- every place that seals them, with the store's own keys -------------------------------------------------

enum class Place { encryption, rotation, decryption, heal_at_open };

std::string place_name(Place place) {
  switch (place) {
    case Place::encryption:
      return "InPlaceEncryption";
    case Place::rotation:
      return "Rotation";
    case Place::decryption:
      return "InPlaceDecryption";
    case Place::heal_at_open:
      break;
  }
  return "HealAtOpen";
}

void PrintTo(Place place, std::ostream* os) { *os << place_name(place); }

// Each place, on a store of this version's form and on one an earlier
// version wrote, which the place reads and writes as it stands (an open
// that finds no room to move it first).
class IdentitySealingPlaceTest : public RotationStoreTest,
                                 public ::testing::WithParamInterface<std::tuple<Place, st::SwitchIdentityForm>> {
 public:
  Place place() const { return std::get<0>(GetParam()); }
  bool earlier_form() const { return std::get<1>(GetParam()) == st::SwitchIdentityForm::by_node_id; }

  static constexpr std::size_t kBig = 96 * 1024;
  static constexpr int kSmall = 2000;
  static constexpr int kLarge = 6;
  static inline const st::SwitchIdentityChunks kChunks{256, 32 * 1024};

  // Many short identities over four memories with a few large ones among
  // them, written in clear by the plain backend.
  Identities add_identities() {
    Identities written;
    auto b = open_store();
    for (int group = 0; group < kLarge; ++group) {
      for (int i = 0; i < kSmall / kLarge; ++i) {
        const std::string node = numbered("n", i % 4);
        const std::string identity = "imported_from=mem0 source_id=" + std::to_string(group) + "-" + std::to_string(i);
        b->add_switch_identities(node, {identity});
        written[node].push_back(identity);
      }
      const std::string node = numbered("n", group % 4);
      const std::string identity = "imported_from=mem0 source_id=big" + std::to_string(group) + std::string(kBig, 'x');
      b->add_switch_identities(node, {identity});
      written[node].push_back(identity);
    }
    b->close();
    for (auto& [node, list] : written) std::sort(list.begin(), list.end());
    return written;
  }

  // A row sealed under a key the store does not hold.
  void add_unopenable_row() {
    st::StorageEncryptionManager other;
    other._activate_dek(security::crypto::Bytes(32, 7));
    const Blob lost = sealed_by(other, "imported_from=mem0 source_id=lost", "n1");
    if (earlier_form())
      raw_connection(5000)->execute("INSERT INTO switch_identities (node_id, identity) VALUES ('n1', ?)", {lost});
    else
      raw_connection(5000)->execute("INSERT INTO switch_identities (node_key, identity) VALUES (?, ?)",
                                    {st::switch_identity_key("n1"), lost});
  }

  // Every row as (its memory's id, its value), in either form.
  std::vector<std::pair<std::string, Value>> rows_by_memory() {
    std::vector<std::pair<std::string, Value>> out;
    auto con = raw_connection(5000);
    EXPECT_EQ(st::switch_identity_form(*con), std::get<1>(GetParam()));
    if (earlier_form()) {
      for (auto& row : con->query("SELECT node_id, identity FROM switch_identities"))
        out.emplace_back(std::get<std::string>(row[0]), row[1]);
      return out;
    }
    st::SwitchIdentityRows kept(*con);
    for (int i = 0; i < 4; ++i)
      for (auto& value : kept.values(numbered("n", i))) out.emplace_back(numbered("n", i), std::move(value));
    return out;
  }

  // Every row opened with `key` (none: taken as text, and a blob does not open).
  Identities identities_under(st::StorageEncryptionManager* key, int& unopened) {
    Identities out;
    unopened = 0;
    for (const auto& [node, value] : rows_by_memory()) {
      if (key && !std::holds_alternative<Blob>(value)) {
        ++unopened;  // left in clear
        continue;
      }
      if (auto identity = st::opened_switch_identity(value, key, node))
        out[node].push_back(std::move(*identity));
      else
        ++unopened;
    }
    for (auto& [node, list] : out) std::sort(list.begin(), list.end());
    return out;
  }
};

TEST_P(IdentitySealingPlaceTest, SealsEveryRowInChunksAndHoldsAtMostItsBudgetBesideOneRow) {
  write_plain_store(4, 3);
  const Identities written = add_identities();
  std::optional<FreeRoomForMove> no_room;
  if (earlier_form()) {
    put_identities_in_earlier_form(*raw_connection(5000));
    no_room.emplace(0);
  }
  const std::int64_t total = kSmall / kLarge * kLarge + kLarge;
  std::int64_t dropped = 0;
  std::optional<HeardPasses> heard;
  std::shared_ptr<st::StorageEncryptionManager> key;  // what opens the rows afterwards; none: in clear
  switch (place()) {
    case Place::encryption: {
      add_unopenable_row();  // a sealed row in a plaintext store has nothing to open it
      dropped = 1;
      heard.emplace(kChunks);
      encrypt_store(kRotationUuid);
      key = unlock();
      break;
    }
    case Place::rotation: {
      encrypt_store(kRotationUuid);
      add_unopenable_row();
      dropped = 1;
      auto m = unlock();
      heard.emplace(kChunks);
      const auto r = scheduler(m)->rotate_dek("user");
      ASSERT_TRUE(r.success);
      key = unlock();
      break;
    }
    case Place::decryption: {
      encrypt_store(kRotationUuid);
      add_unopenable_row();
      dropped = 1;
      heard.emplace(kChunks);
      st::decrypt_database(store_path(), kPassphrase, machine_fingerprint(kRotationUuid), fast());
      break;
    }
    case Place::heal_at_open: {
      // An encrypted store whose identities were left in clear (an encrypted
      // import cut short between its commit and its re-seal), and one row
      // that does not open, which the heal leaves to the readers as before.
      {
        auto c = raw_connection(5000);
        c->exec("ALTER TABLE switch_identities RENAME TO kept_in_clear");
      }
      encrypt_store(kRotationUuid);
      {
        auto c = raw_connection(5000);
        c->exec("DROP TABLE IF EXISTS switch_identities");
        c->exec("ALTER TABLE kept_in_clear RENAME TO switch_identities");
      }
      add_unopenable_row();
      heard.emplace(kChunks);
      LogCapture logs;
      auto store = st::EncryptedSQLiteBackend::open(path(), unlock(), options());
      EXPECT_EQ(logs.count(spdlog::level::info,
                           "[SEC-HEAL] Auto-encrypted " + std::to_string(total) + " plaintext switch identities on boot"),
                1u)
          << logs.text();
      // What the backend reads back is what was written.
      for (const auto& [node, list] : written) {
        auto read = store->load_switch_identities({node}).at(node);
        std::sort(read.begin(), read.end());
        EXPECT_EQ(read, list) << node;
      }
      store->close();
      key = unlock();
      break;
    }
  }
  ASSERT_EQ(heard->passes.size(), 1u);
  const st::SwitchIdentityPass& pass = heard->passes[0];
  EXPECT_EQ(pass.rewritten, total);
  EXPECT_EQ(pass.dropped, dropped);
  // Each large row ends a chunk, and so do 256 short ones: in rowid order
  // every run of short ones between two large ones holds such a chunk;
  // memory by memory at least the rows' count calls for them.
  EXPECT_GE(pass.chunks, earlier_form() ? 2 * kLarge : std::max<std::int64_t>(kLarge, (total + 255) / 256));
  EXPECT_GE(pass.peak_held_bytes, kBig);
  EXPECT_LE(pass.peak_held_bytes, most_held(kChunks, kBig + 64));

  int unopened = 0;
  EXPECT_EQ(identities_under(key.get(), unopened), written);
  EXPECT_EQ(unopened, place() == Place::heal_at_open ? 1 : 0);
  EXPECT_EQ(rows("SELECT 1 FROM switch_identities").size(),
            static_cast<std::size_t>(total) + (place() == Place::heal_at_open ? 1 : 0));
  if (place() == Place::heal_at_open) {
    // The next open finds nothing left in clear.
    HeardPasses again(kChunks);
    LogCapture logs;
    st::EncryptedSQLiteBackend::open(path(), unlock(), options())->close();
    EXPECT_TRUE(again.passes.empty());
    EXPECT_FALSE(logs.contains("switch identities")) << logs.text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, IdentitySealingPlaceTest,
    ::testing::Combine(::testing::Values(Place::encryption, Place::rotation, Place::decryption, Place::heal_at_open),
                       ::testing::Values(st::SwitchIdentityForm::by_node_key, st::SwitchIdentityForm::by_node_id)),
    [](const ::testing::TestParamInfo<std::tuple<Place, st::SwitchIdentityForm>>& info) {
      return place_name(std::get<0>(info.param)) + identity_form_name(std::get<1>(info.param));
    });

}  // namespace
}  // namespace orvel::testing
