// A forget killed at any step leaves the store with the memory and its rows
// as they were, or with the tombstone, its identities and no memory: a
// plaintext store and an encrypted one write both in one transaction. Only
// an encrypted store's archived memory is forgotten in two (its tombstone
// committed before its payload leaves the sidecar): killed between them, it
// is left with both, which the engine's next start finishes.
#include <sqlite3.h>

#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "storage/encrypted_fixture.hpp"
#include "support/in_child.hpp"

namespace orvel::testing {
namespace {

namespace st = storage;

enum class Kind { plaintext, encrypted, archived };

std::string kind_name(Kind kind) {
  switch (kind) {
    case Kind::plaintext:
      return "plaintext";
    case Kind::encrypted:
      return "encrypted";
    case Kind::archived:
      break;
  }
  return "archived";
}

void PrintTo(Kind kind, std::ostream* os) { *os << kind_name(kind); }

std::string identity(int record) {
  return "imported_from=tencentdb source_id=r" + std::to_string(record) +
         " source_created_at=1700000000000 source_layer=L0";
}

// Where the child is killed.
enum class At { tombstone_row, identity_rewritten, node_row_deleted, commit, returned };

// What the store holds after the kill.
enum class Left { before, cut_short, after };

// The kill, armed by a statement of the forget: at once, or at the next
// commit that follows it.
bool kill_at_commit = false;
void kill_now(sqlite3_context*, int, sqlite3_value**) { ::raise(SIGKILL); }
void arm_commit(sqlite3_context*, int, sqlite3_value**) { kill_at_commit = true; }
int on_commit(void*) {
  if (kill_at_commit) ::raise(SIGKILL);
  return 0;
}

class ForgetKillTest : public EncryptedStoreTest, public ::testing::WithParamInterface<Kind> {
 public:
  Kind kind() const { return GetParam(); }
  std::shared_ptr<st::SQLiteBackend> open() {
    if (kind() == Kind::plaintext) return open_store();
    return open_encrypted();
  }

  // The memory with three identity rows beside it, and another memory.
  void make_store() {
    auto store = open();
    ASSERT_TRUE(store->save_node(node("m1", "The gate code is 4412")));
    ASSERT_TRUE(store->save_node(node("m2", "The bins go out on Tuesday")));
    store->add_switch_identities("m1", {identity(1), identity(2), identity(3)});
    if (kind() == Kind::archived) {
      auto* sealed = dynamic_cast<st::EncryptedSQLiteBackend*>(store.get());
      ASSERT_NE(sealed, nullptr);
      ASSERT_GT(sealed->archive_node("m1"), 0);
    }
    store->close();
  }

  // The memory's tombstone: its records kept whole, fewer than its rows.
  static st::TombstoneEntry tombstone() {
    st::TombstoneEntry entry{"m1", "2026-02-01T00:00:00+00:00", {"imported_from=tencentdb source_id=r1",
                                                                  "imported_from=tencentdb source_id=r2"}};
    entry.replaces_identities = true;
    return entry;
  }

  // In a child: the store opened, the kill set at `at`, the forget made.
  int forget_killed_at(At at) {
    return status_of_child([&] {
      auto store = open();
      sqlite3* db = store->conn().handle();
      sqlite3_create_function(db, "kill_now", 0, SQLITE_UTF8, nullptr, kill_now, nullptr, nullptr);
      sqlite3_create_function(db, "arm_commit", 0, SQLITE_UTF8, nullptr, arm_commit, nullptr, nullptr);
      sqlite3_commit_hook(db, on_commit, nullptr);
      const auto trigger = [&](const char* when) {
        store->conn().exec((std::string("CREATE TEMP TRIGGER kill_at ") + when).c_str());
      };
      switch (at) {
        case At::tombstone_row:
          trigger("AFTER INSERT ON main.tombstones BEGIN SELECT kill_now(); END");
          break;
        case At::identity_rewritten:
          trigger("AFTER UPDATE ON main.switch_identities BEGIN SELECT kill_now(); END");
          break;
        case At::node_row_deleted:
          trigger("AFTER DELETE ON main.nodes BEGIN SELECT kill_now(); END");
          break;
        case At::commit:
          trigger("AFTER INSERT ON main.tombstones BEGIN SELECT arm_commit(); END");
          break;
        case At::returned:
          break;
      }
      store->forget_node(tombstone());
      ::raise(SIGKILL);
      return 0;
    });
  }
};

TEST_P(ForgetKillTest, AForgetKilledAtAnyStepLeavesAllOrNothing) {
  struct Case {
    const char* name;
    At at;
    Left left;
    Left left_archived;
  };
  const Case cases[] = {
      {"at the tombstone's row", At::tombstone_row, Left::before, Left::before},
      {"as the identities are rewritten", At::identity_rewritten, Left::before, Left::before},
      {"at the memory's row deleted", At::node_row_deleted, Left::before, Left::cut_short},
      {"as the tombstone commits", At::commit, Left::before, Left::before},
      {"once the forget returned", At::returned, Left::after, Left::after},
  };
  const std::vector<std::string> rows_before = {identity(1), identity(2), identity(3)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(store_path().parent_path());
    make_store();
    ASSERT_EQ(forget_killed_at(c.at), -SIGKILL);

    const Left left = kind() == Kind::archived ? c.left_archived : c.left;
    EXPECT_EQ(raw_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw_count("nodes WHERE id = 'm1'"), left == Left::after ? 0 : 1);
    EXPECT_EQ(raw_count("tombstones WHERE node_id = 'm1'"), left == Left::before ? 0 : 1);
    EXPECT_EQ(raw_count("nodes WHERE id = 'm2'"), 1);
    auto store = open();
    EXPECT_EQ(store->load_switch_identities({"m1"})["m1"],
              left == Left::before ? rows_before : tombstone().switch_records);
    // Cut short, an archived memory's payload has left the sidecar already.
    if (left == Left::before) {
      EXPECT_EQ(store->load_node("m1")->content, "The gate code is 4412");
    }
    store->close();
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, ForgetKillTest, ::testing::Values(Kind::plaintext, Kind::encrypted, Kind::archived),
                         [](const ::testing::TestParamInfo<Kind>& info) { return kind_name(info.param); });

}  // namespace
}  // namespace orvel::testing
