// What a forget's tombstone keeps out of the records that landed on the
// forgotten memory, by one rule: as the rule itself decides it, and as a
// store settles the tombstones it holds (rows sealed or not, in chunks of
// any size), which must agree; the forms earlier versions left (stamped
// identities, a list kept on the tombstone row, a record kept twice) are
// settled at the store's first opening by this version, once, and a store
// that cannot be settled opens as it was and is settled at a later opening.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/storage/one_time_pass.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/switch_lines.hpp"
#include "storage/identity_forms.hpp"
#include "storage/sqlite_fixture.hpp"
#include "storage/tombstone_rule_cases.hpp"
#include "support/log_capture.hpp"

namespace orvel::testing {
namespace {

namespace st = storage;

using namespace tombstone_rule;

TEST(TombstoneRule, EachRecordIsDecidedByTheLandingsKept) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(st::settle_tombstone_identities(c.forgotten, kept_later_of(c.kept)), c.settled);
  }
}

// The time a version is compared by: numbers in any spelling strtod reads,
// RFC 3339 times with either case of "t" and "z", and nothing for a text
// that is neither.
TEST(TombstoneRule, AVersionsTimeIsReadAsANumberOrAnInstant) {
  struct Spelling {
    const char* time;
    std::optional<double> number;
    const char* same_instant_as;  // nullptr: not an instant
  };
  const Spelling spellings[] = {
      {"1709283600000", 1709283600000.0, nullptr},
      {"007", 7.0, nullptr},
      {"2.50", 2.5, nullptr},
      {"1.", 1.0, nullptr},
      {".5", 0.5, nullptr},
      {"1e3", 1000.0, nullptr},
      {"99999999999999999999", 1e20, nullptr},
      {"2024-03-01T08:00:00Z", std::nullopt, "2024-03-01T08:00:00Z"},
      {"2024-03-01t08:00:00z", std::nullopt, "2024-03-01T08:00:00Z"},
      {"1.2.3", std::nullopt, nullptr},
      {"12abc", std::nullopt, nullptr},
  };
  for (const auto& s : spellings) {
    SCOPED_TRACE(s.time);
    const std::string text = mem0("r", updated(s.time));
    const auto stamp = st::stamp_of(*st::read_switch_line(text));
    if (s.number) {
      ASSERT_TRUE(stamp && !stamp->instant);
      EXPECT_EQ(stamp->number, *s.number);
    } else if (s.same_instant_as) {
      const std::string other = mem0("r", updated(s.same_instant_as));
      ASSERT_TRUE(stamp && stamp->instant);
      EXPECT_EQ(*stamp, *st::stamp_of(*st::read_switch_line(other)));
    } else {
      EXPECT_FALSE(stamp);
    }
  }
}

// The store's pass over its tombstones agrees with the rule, whatever holds
// the kept landings (a memory's own line or the rows beside it), sealed rows
// or not, and however little it may hold (a tombstone decided in parts, the
// landings kept looked up in its scratch); a landing on a memory forgotten
// since counts for nothing.
struct PassParam {
  bool sealed;
  std::size_t most_held_bytes;
  // The identity table in the form an earlier version wrote (not moved).
  bool earlier_form = false;
};

// Stores sealed or not, and in either form of the identity table, as the
// parameter (with its `sealed`) says.
template <typename Param>
class StoresOfEitherKind : public SQLiteTest, public ::testing::WithParamInterface<Param> {
 protected:
  std::shared_ptr<st::SQLiteBackend> open(const std::filesystem::path& path) {
    if (this->GetParam().sealed) return st::SQLiteBackend::open<CipherBackend>(path.string(), options(), cipher_);
    return st::SQLiteBackend::open(path, options());
  }
  // The store's identity table put in the form an earlier version wrote.
  static void in_earlier_form(st::SQLiteBackend& store) {
    st::sqlite::Connection raw(store.path());
    put_identities_in_earlier_form(raw);
    ASSERT_EQ(st::switch_identity_form(raw), st::SwitchIdentityForm::by_node_id);
  }
  std::shared_ptr<FakeCipher> cipher_ = std::make_shared<FakeCipher>();
};

using TombstoneSettling = StoresOfEitherKind<PassParam>;

TEST_P(TombstoneSettling, TheStoresPassAgreesWithTheRule) {
  int n = 0;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto store = open(dir_ / ("case" + std::to_string(n++) + ".db"));
    // The kept landings, in turn a memory's own line and a row beside a
    // memory; the same landings again on a memory forgotten since.
    for (std::size_t k = 0; k < c.kept.size(); ++k) {
      auto kept = node("kept" + std::to_string(k), "a kept memory " + std::to_string(k));
      if (k % 2 == 0) kept->provenance.mut().origin_id = c.kept[k];
      ASSERT_TRUE(store->save_node(kept));
      if (k % 2 == 1) store->add_switch_identities(kept->id, {c.kept[k]});
    }
    ASSERT_EQ(store->record_tombstones({{"since", "2025-01-01T00:00:00+00:00", {}}}), 1);
    if (!c.kept.empty()) store->add_switch_identities("since", c.kept);
    ASSERT_EQ(store->record_tombstones({{"gone", "2025-01-02T00:00:00+00:00", {}}}), 1);
    store->add_switch_identities("gone", c.forgotten);
    if (GetParam().earlier_form) {
      ASSERT_NO_FATAL_FAILURE(in_earlier_form(*store));
    }

    store->settle_tombstone_switch_records(GetParam().most_held_bytes);
    EXPECT_EQ(store->load_switch_identities({"gone"})["gone"], c.settled);
    for (std::size_t k = 1; k < c.kept.size(); k += 2) {
      const std::string id = "kept" + std::to_string(k);
      EXPECT_EQ(store->load_switch_identities({id})[id], std::vector<std::string>{c.kept[k]}) << "a kept memory's rows stay";
    }
    // Settled once, a pass again changes nothing.
    const auto again = store->settle_tombstone_switch_records(GetParam().most_held_bytes);
    EXPECT_EQ(again.rewritten + again.dropped, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, TombstoneSettling,
                         ::testing::Values(PassParam{false, st::SETTLE_HELD_BYTES}, PassParam{true, st::SETTLE_HELD_BYTES},
                                           PassParam{false, 600}, PassParam{true, 600},
                                           PassParam{false, st::SETTLE_HELD_BYTES, true}, PassParam{true, 600, true}),
                         [](const auto& info) {
                           return std::string(info.param.sealed ? "sealed" : "plain") +
                                  (info.param.most_held_bytes < st::SETTLE_HELD_BYTES ? "_holding_little" : "") +
                                  (info.param.earlier_form ? "_earlier_form" : "");
                         });

// A forget's tombstone that replaces its memory's rows: whatever the rows
// were, the memory's rows are then the list given, in its order (fewer rows
// than before, as many, more, or none), and a memory whose rows lie between
// them keeps its own; sealed or not, in either form of the table.
struct ReplaceParam {
  bool sealed;
  bool earlier_form;
};

using ReplacedRows = StoresOfEitherKind<ReplaceParam>;

TEST_P(ReplacedRows, TheListTakesTheRowsPlace) {
  std::vector<std::string> before, neighbour;
  for (int i = 0; i < 5; ++i) {
    before.push_back(mem0("r" + std::to_string(i), created("2024-01-0" + std::to_string(i + 1))));
    neighbour.push_back(mem0("n" + std::to_string(i)));
  }
  // A memory whose rows and list both run past a piece of rows sealed at once.
  const std::size_t piece = st::SEALED_IDENTITIES_PER_PIECE;
  std::vector<std::string> many_before, long_list;
  for (std::size_t i = 0; i < piece + 2; ++i) many_before.push_back(mem0("b" + std::to_string(i)));
  for (std::size_t i = 0; i < piece + 10; ++i) long_list.push_back(mem0("l" + std::to_string(i)));
  // And one of three pieces, each row rewritten in place.
  std::vector<std::string> more_before, longer_list;
  for (std::size_t i = 0; i < 2 * piece + 8; ++i) more_before.push_back(mem0("c" + std::to_string(i)));
  for (std::size_t i = 0; i < 2 * piece + 3; ++i) longer_list.push_back(mem0("k" + std::to_string(i)));
  const std::vector<std::vector<std::string>> lists = {
      {},
      {mem0("r0"), mem0("r3")},
      {mem0("r0"), mem0("r1"), mem0("r2"), mem0("r3"), mem0("r4")},
      {mem0("r0"), mem0("r1"), mem0("r2"), mem0("r3"), mem0("r4"), mem0("own"), mem0("r5"), mem0("r6")},
      long_list,
      longer_list,
  };
  int n = 0;
  for (const auto& list : lists) {
    SCOPED_TRACE(list.size());
    auto store = open(dir_ / ("replace" + std::to_string(n++) + ".db"));
    ASSERT_TRUE(store->save_node(node("gone", "a memory forgotten")));
    ASSERT_TRUE(store->save_node(node("other", "a memory kept")));
    // The two memories' rows one after the other.
    for (std::size_t i = 0; i < before.size(); ++i) {
      store->add_switch_identities("gone", {before[i]});
      store->add_switch_identities("other", {neighbour[i]});
    }
    if (list.size() > 2 * piece)
      store->add_switch_identities("gone", more_before);
    else if (list.size() > piece)
      store->add_switch_identities("gone", many_before);
    if (GetParam().earlier_form) {
      ASSERT_NO_FATAL_FAILURE(in_earlier_form(*store));
    }
    st::TombstoneEntry tombstone{"gone", "2025-01-02T00:00:00+00:00", list};
    tombstone.replaces_identities = true;
    EXPECT_TRUE(store->forget_node(tombstone).deleted);

    const auto rows = store->load_switch_identities({"gone", "other"});
    EXPECT_EQ(rows.contains("gone") ? rows.at("gone") : std::vector<std::string>{}, list);
    EXPECT_EQ(rows.at("other"), neighbour);
    EXPECT_EQ(scalar_int(*store, "SELECT count(*) FROM switch_identities"),
              static_cast<std::int64_t>(list.size() + neighbour.size()));
    EXPECT_EQ(scalar_int(*store, "SELECT count(*) FROM switch_identities WHERE typeof(identity) = ?",
                         {std::string(GetParam().sealed ? "blob" : "text")}),
              static_cast<std::int64_t>(list.size() + neighbour.size()))
        << "each row stored as the store stores it";
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ReplacedRows,
                         ::testing::Values(ReplaceParam{false, false}, ReplaceParam{true, false},
                                           ReplaceParam{false, true}, ReplaceParam{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.sealed ? "sealed" : "plain") +
                                  (info.param.earlier_form ? "_earlier_form" : "_by_key");
                         });

// A store an earlier version left: stamped identities beside a tombstone,
// and, from versions before the rows, a list on the tombstone row. Its first
// opening by this version settles both in one go and marks the store; the
// next opening finds nothing to do. An opening that cannot settle them
// leaves the store as it was and unmarked, and a later one settles it. All
// of it on rows sealed or not, in the table's earlier form (its move failing)
// or moved to keys before the pass.
struct EarlierParam {
  bool sealed;
  bool moved;
};

class EarlierStore : public SQLiteTest, public ::testing::WithParamInterface<EarlierParam> {
 protected:
  void SetUp() override {
    if (!GetParam().moved) no_move_.emplace();
  }
  std::shared_ptr<st::SQLiteBackend> open() {
    if (GetParam().sealed) return st::SQLiteBackend::open<CipherBackend>(store_path().string(), options(), cipher_);
    return open_store();
  }
  st::sqlite::Value stored(const std::string& identity, const std::string& node_id) {
    return st::stored_switch_identity(identity, GetParam().sealed ? cipher_.get() : nullptr, node_id);
  }
  // Takes the store back to an earlier version's form.
  void as_earlier_version() {
    auto raw = raw_connection();
    raw->execute("DELETE FROM metadata WHERE key = ?", {std::string(st::SWITCH_TOMBSTONES_SETTLED_META_KEY)});
    raw->exec("ALTER TABLE tombstones ADD COLUMN switch_records TEXT");
    raw->execute("INSERT INTO tombstones (node_id, forgotten_at, switch_records) VALUES (?, ?, ?)",
                 {std::string("listed"), std::string("2024-01-01T00:00:00+00:00"),
                  std::string(R"([")" + mem0("old", created("2023-01-01")) + R"(", ")" +
                              mem0("old", updated("2023-02-01")) + R"("])")});
    raw->execute("INSERT INTO tombstones (node_id, forgotten_at) VALUES (?, ?)",
                 {std::string("gone"), std::string("2024-02-01T00:00:00+00:00")});
    ASSERT_EQ(st::switch_identity_form(*raw), st::SwitchIdentityForm::none);
    raw->exec("CREATE TABLE switch_identities (node_id TEXT NOT NULL, identity NOT NULL)");
    raw->exec("CREATE INDEX idx_switch_identities_node ON switch_identities(node_id)");
    for (const auto& identity :
         {mem0("r", created("2024-01-01")), mem0("r", updated("2024-01-05")), mem0("s", created("2024-01-01"))})
      raw->execute("INSERT INTO switch_identities (node_id, identity) VALUES (?, ?)",
                   {std::string("gone"), stored(identity, "gone")});
    if (GetParam().moved) {
      ASSERT_EQ(st::move_switch_identities_to_keys(*raw, store_path().string()), st::SwitchIdentityMove::moved);
    }
  }
  // A memory kept with a later landing of record s.
  void keep_later_landing() {
    auto store = open();
    auto kept = node("kept", "a memory kept");
    kept->provenance.mut().origin_id = mem0("s", updated("2024-06-01"));
    ASSERT_TRUE(store->save_node(kept));
  }
  std::vector<std::string> rows_of(st::SQLiteBackend& store, const std::string& id) {
    auto found = store.load_switch_identities({id});
    return found.contains(id) ? found.at(id) : std::vector<std::string>{};
  }
  st::SwitchIdentityForm form_expected() const {
    return GetParam().moved ? st::SwitchIdentityForm::by_node_key : st::SwitchIdentityForm::by_node_id;
  }

  std::shared_ptr<FakeCipher> cipher_ = std::make_shared<FakeCipher>();
  std::optional<MoveFails> no_move_;
};

TEST_P(EarlierStore, ItsFirstOpeningSettlesItsTombstonesOnce) {
  keep_later_landing();
  as_earlier_version();
  LogCapture logs;
  const std::vector<std::string> gone = {mem0("r"), mem0("s", created("2024-01-01"))};
  {
    auto store = open();
    EXPECT_EQ(st::switch_identity_form(*raw_connection()), form_expected());
    EXPECT_TRUE(store->tombstone_switch_records_settled());
    EXPECT_EQ(rows_of(*store, "gone"), gone);
    EXPECT_EQ(rows_of(*store, "listed"), std::vector<std::string>{mem0("old")});
    EXPECT_TRUE(std::holds_alternative<std::monostate>(
        scalar(*store, "SELECT switch_records FROM tombstones WHERE node_id = 'listed'")));
    EXPECT_EQ(scalar_int(*store, "SELECT count(*) FROM switch_identities WHERE typeof(identity) = ?",
                         {std::string(GetParam().sealed ? "blob" : "text")}),
              3)
        << "each row stored as the store stores it";
  }
  EXPECT_EQ(logs.count(spdlog::level::info, "decided by this version's rule"), 1u) << logs.text();
  // Said before it began, with its size, and ended.
  // With the identities it decides: the three rows beside "gone" and the
  // two of the list on "listed".
  const std::string pass = "the settling of " + store_path().filename().string() +
                           ": deciding the 5 switch record identities of its 2 forget tombstones by this version's "
                           "rule";
  EXPECT_EQ(logs.count(spdlog::level::info, std::string(st::ONE_TIME_PASS_BEGINS) + pass), 1u) << logs.text();
  EXPECT_EQ(logs.count(spdlog::level::info, std::string(st::ONE_TIME_PASS_ENDED) + pass), 1u) << logs.text();
  logs.clear();
  auto store = open();
  EXPECT_EQ(logs.count("decided by this version's rule"), 0u) << logs.text();
  // Nothing but the move of the earlier form, tried again where it failed.
  EXPECT_EQ(logs.count("one-time pass"), GetParam().moved ? 0u : 2u) << logs.text();
  EXPECT_EQ(logs.count("the settling of"), 0u) << logs.text();
  EXPECT_EQ(rows_of(*store, "gone"), gone);
}

TEST_P(EarlierStore, AnOpeningThatCannotSettleItLeavesItAsItWas) {
  keep_later_landing();
  as_earlier_version();
  raw_connection()->exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON switch_identities BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  LogCapture logs;
  {
    auto store = open();
    EXPECT_EQ(logs.count(spdlog::level::warn, "could not be decided by this version's rule"), 1u) << logs.text();
    EXPECT_FALSE(store->tombstone_switch_records_settled());
    EXPECT_EQ(rows_of(*store, "gone").size(), 3u);
    EXPECT_FALSE(std::holds_alternative<std::monostate>(
        scalar(*store, "SELECT switch_records FROM tombstones WHERE node_id = 'listed'")));
  }
  raw_connection()->exec("DROP TRIGGER refuse");
  auto store = open();
  EXPECT_EQ(st::switch_identity_form(*raw_connection()), form_expected());
  EXPECT_TRUE(store->tombstone_switch_records_settled());
  EXPECT_EQ(rows_of(*store, "gone"), (std::vector<std::string>{mem0("r"), mem0("s", created("2024-01-01"))}));
}

INSTANTIATE_TEST_SUITE_P(Forms, EarlierStore,
                         ::testing::Values(EarlierParam{false, false}, EarlierParam{false, true},
                                           EarlierParam{true, false}, EarlierParam{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.sealed ? "sealed" : "plain") +
                                  (info.param.moved ? "_moved" : "_unmoved");
                         });

}  // namespace
}  // namespace orvel::testing
