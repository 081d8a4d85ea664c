// The identity rows of a store an earlier version wrote name their memory by
// its id; the first writable open by this version moves them to the key of
// that id, in one transaction, sealed rows copied as they are. A move killed
// midway leaves the earlier form whole for the next open; an open without
// the room for it (or whose disk fills during it) serves the store as it is
// and tries again later. Meanwhile every reader and writer takes the table
// in the form it has.
#include <csignal>
#include <fstream>
#include <iomanip>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/one_time_pass.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "storage/encrypted_fixture.hpp"
#include "storage/identity_forms.hpp"
#include "support/in_child.hpp"
#include "support/log_capture.hpp"
#include "support/small_file_system.hpp"

namespace orvel::testing {
namespace {

namespace st = storage;
using st::sqlite::Value;

// Each memory's identity rows as stored (sealed ones as their bytes), in the
// order written.
using StoredRows = std::map<std::string, std::vector<Value>>;

std::string identity(int memory, int record) {
  return "imported_from=mem0 source_id=" + std::to_string(memory) + "-" + std::to_string(record) +
         " source_updated_at=2024-03-01T08:00:00+00:00";
}

class IdentityMoveTest : public EncryptedStoreTest, public ::testing::WithParamInterface<bool> {
 public:
  bool encrypted() const { return GetParam(); }

  std::shared_ptr<st::SQLiteBackend> open() {
    if (encrypted()) return open_encrypted();
    return open_store();
  }

  // Nine memories with identities (m0 with many), one forgotten with its
  // own, and a tombstone that kept identities of its own; then the table
  // written again in the earlier form.
  void make_earlier_store(int rows_of_m0 = 300) {
    auto store = open();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(store->save_node(node(numbered("m", i), numbered("memory ", i))));
    std::vector<std::string> many;
    for (int r = 0; r < rows_of_m0; ++r) many.push_back(identity(0, r));
    store->add_switch_identities("m0", many);
    for (int i = 1; i < 10; ++i) store->add_switch_identities(numbered("m", i), {identity(i, 0), identity(i, 1)});
    store->forget_node({"m9", "2026-02-01T00:00:00+00:00", {identity(9, 2)}});
    store->record_tombstones({{"gone", "2026-02-01T00:00:00+00:00", {identity(99, 0), identity(99, 1)}}});
    store->close();
    put_identities_in_earlier_form(*raw_connection(1000));
    ASSERT_EQ(form(), st::SwitchIdentityForm::by_node_id);
  }

  st::SwitchIdentityForm form() { return st::switch_identity_form(*raw_connection(1000)); }

  StoredRows stored_rows() {
    auto c = raw_connection(1000);
    st::SwitchIdentityRows kept(*c);
    StoredRows out;
    for (const auto& row : c->query("SELECT id FROM nodes UNION SELECT node_id FROM tombstones"))
      out[std::get<std::string>(row[0])] = kept.values(std::get<std::string>(row[0]));
    return out;
  }

  // What the backend reads: each memory's identities, and the tombstones'.
  std::pair<std::map<std::string, std::vector<std::string>>, std::vector<std::string>> read_back() {
    auto store = open();
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(numbered("m", i));
    ids.push_back("gone");
    const auto loaded = store->load_switch_identities(ids);
    std::map<std::string, std::vector<std::string>> by_memory(loaded.begin(), loaded.end());
    auto forgotten = store->load_tombstone_switch_records();
    std::sort(forgotten.begin(), forgotten.end());
    store->close();
    return {by_memory, forgotten};
  }

  std::string schema_sql(const std::string& name) {
    return raw_text("SELECT sql FROM sqlite_master WHERE name = ?", {name});
  }
};

TEST_P(IdentityMoveTest, TheFirstWritableOpenMovesTheTableInOneTransaction) {
  make_earlier_store();
  const StoredRows before = stored_rows();
  ASSERT_EQ(before.at("m0").size(), 300u);
  ASSERT_EQ(before.at("m9").size(), 3u);  // its own two and its tombstone's
  for (const auto& [id, values] : before)
    for (const auto& value : values)
      EXPECT_EQ(std::holds_alternative<st::sqlite::Blob>(value), encrypted()) << id;
  std::size_t rows = 0;
  for (const auto& [id, values] : before) rows += values.size();
  {
    LogCapture logs;
    open()->close();
    EXPECT_EQ(logs.count(spdlog::level::info,
                         "moved the " + std::to_string(rows) + " switch record identities of store.db"),
              1u)
        << logs.text();
    // Said once, as a warning before the move begins, with what it means for
    // the previous version; its end after the move.
    const std::string pass = "moving the " + std::to_string(rows) + " switch record identities of store.db";
    std::vector<std::string> said;
    for (const auto& record : logs.records()) {
      if (record.message.find(pass) != std::string::npos)
        said.push_back(std::string(record.level == spdlog::level::warn ? "warning " : "info ") +
                       (record.message.rfind(st::ONE_TIME_PASS_BEGINS, 0) == 0 ? "begins" : "ends"));
      else if (record.message.rfind("moved the ", 0) == 0)
        said.push_back("moved");
      if (record.message.rfind(st::ONE_TIME_PASS_BEGINS, 0) == 0 && record.message.find(pass) != std::string::npos) {
        EXPECT_NE(record.message.find("the previous version of Orvel must not be run on this store"),
                  std::string::npos)
            << record.message;
      }
    }
    EXPECT_EQ(said, (std::vector<std::string>{"warning begins", "moved", "info ends"})) << logs.text();
  }
  EXPECT_EQ(form(), st::SwitchIdentityForm::by_node_key);
  EXPECT_EQ(schema_sql("switch_identities"), st::SWITCH_IDENTITIES_TABLE_SQL);
  EXPECT_EQ(schema_sql("idx_switch_identities_key"), st::SWITCH_IDENTITIES_INDEX_SQL);
  EXPECT_EQ(raw_count("sqlite_master WHERE name LIKE '%switch_identities%'"), 2);
  EXPECT_EQ(raw_text("PRAGMA integrity_check"), "ok");
  // Every row once, in its order, its value (sealed or not) as it was.
  EXPECT_EQ(stored_rows(), before);
  const auto [by_memory, forgotten] = read_back();
  EXPECT_EQ(by_memory.size(), 11u);  // m9's and "gone"'s are their tombstones' rows
  EXPECT_EQ(by_memory.at("gone"), (std::vector<std::string>{identity(99, 0), identity(99, 1)}));
  EXPECT_EQ(by_memory.at("m1"), (std::vector<std::string>{identity(1, 0), identity(1, 1)}));
  EXPECT_EQ(by_memory.at("m0").size(), 300u);
  EXPECT_EQ(forgotten,
            (std::vector<std::string>{identity(9, 0), identity(9, 1), identity(9, 2), identity(99, 0), identity(99, 1)}));
  // Moved once: the next open does nothing.
  LogCapture logs;
  open()->close();
  EXPECT_FALSE(logs.contains("switch record identities")) << logs.text();
}

// Killed after every row is in the new table, and just before the commit:
// the earlier form is there whole, as if nothing had begun, and the next
// open moves it.
TEST_P(IdentityMoveTest, AMoveKilledMidwayLeavesTheEarlierFormWholeAndTheNextOpenMovesIt) {
  for (const char* step : {"copied", "moved"}) {
    SCOPED_TRACE(step);
    std::filesystem::remove_all(store_path().parent_path());
    make_earlier_store();
    const StoredRows before = stored_rows();
    const int status = status_of_child([&] {
      st::SwitchIdentityMoveHooks hooks;
      hooks.at = [step](std::string_view at) {
        if (at == step) ::raise(SIGKILL);
      };
      st::set_switch_identity_move_hooks(std::move(hooks));
      open()->close();
      return 0;
    });
    ASSERT_EQ(status, -SIGKILL);
    EXPECT_EQ(form(), st::SwitchIdentityForm::by_node_id);
    EXPECT_EQ(raw_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw_count("sqlite_master WHERE name LIKE '%switch_identities%'"), 2);  // the table and its index
    EXPECT_EQ(stored_rows(), before);
    open()->close();
    EXPECT_EQ(form(), st::SwitchIdentityForm::by_node_key);
    EXPECT_EQ(stored_rows(), before);
  }
}

// The warning's two figures tell the room needed and the room there is
// apart, also where both round to the same whole megabytes.
TEST_P(IdentityMoveTest, TheWarningsFiguresTellTheRoomsApart) {
  make_earlier_store();
  for (const std::uint64_t free : {std::uint64_t{1000}, std::uint64_t{1000000}, std::uint64_t{1048576}}) {
    SCOPED_TRACE(free);
    FreeRoomForMove no_room(free);
    LogCapture logs;
    open()->close();
    std::smatch figures;
    const std::string text = logs.text();
    ASSERT_TRUE(std::regex_search(text, figures, std::regex("needs about ([0-9.]+ [a-zA-Z]+) free in [^,]*, and "
                                                            "([0-9.]+ [a-zA-Z]+) are;")))
        << text;
    EXPECT_NE(figures[1].str(), figures[2].str()) << text;
  }
}

// Without the room for the move the store is served as it is, every reader
// and writer taking the earlier form, and WARNING says how much room the
// move needs; the next open with the room moves what is there by then.
TEST_P(IdentityMoveTest, WithoutTheRoomTheStoreIsServedAsItIsAndMovedAtALaterOpen) {
  make_earlier_store();
  {
    FreeRoomForMove no_room(1000);
    LogCapture logs;
    auto store = open();
    EXPECT_EQ(logs.count(spdlog::level::warn,
                         "the switch record identities of store.db stay in the form an earlier version wrote: moving "
                         "them needs about "),
              1u)
        << logs.text();
    EXPECT_TRUE(logs.contains(" MB free in " + store_path().parent_path().string() + ", and 0 MB are;"))
        << logs.text();
    EXPECT_TRUE(logs.contains("the move is tried again at its next open")) << logs.text();
    store->add_switch_identities("m1", {identity(1, 2)});
    store->forget_node({"m2", "2026-02-02T00:00:00+00:00", {identity(2, 9)}});
    EXPECT_TRUE(store->delete_node("m3"));
    EXPECT_EQ(store->drop_tombstones({"gone"}), 1);
    store->close();
  }
  EXPECT_EQ(form(), st::SwitchIdentityForm::by_node_id);
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "as it was");
    std::optional<FreeRoomForMove> no_room;
    if (!moved) no_room.emplace(1000);
    const auto [by_memory, forgotten] = read_back();
    EXPECT_EQ(form(), moved ? st::SwitchIdentityForm::by_node_key : st::SwitchIdentityForm::by_node_id);
    EXPECT_EQ(by_memory.at("m1"), (std::vector<std::string>{identity(1, 0), identity(1, 1), identity(1, 2)}));
    EXPECT_FALSE(by_memory.contains("m3"));  // deleted without a tombstone: its rows went
    EXPECT_FALSE(by_memory.contains("gone"));
    EXPECT_EQ(forgotten, (std::vector<std::string>{identity(2, 0), identity(2, 1), identity(2, 9), identity(9, 0),
                                                   identity(9, 1), identity(9, 2)}));
    // m0's 300, three each of m1 and m2, two each of m4 to m8, and m9's three.
    EXPECT_EQ(raw_count("switch_identities"), 319);
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, IdentityMoveTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "encrypted" : "plain");
                         });

// ---- on a disk that is full ----------------------------------------------------------------

class IdentityMoveOnAFullDisk : public SQLiteTest {};

// A store whose identity table takes some megabytes, on a file system of its
// own (where the machine allows one): with less free than the move needs it
// is not tried; with the room it seems to need but a disk that fills during
// it, it is rolled back and the store is served as it was. Each says so,
// with the room it needs; once there is room, the next open moves it.
TEST_F(IdentityMoveOnAFullDisk, TheStoreIsServedAsItWasAndMovedOnceThereIsRoom) {
  const std::filesystem::path folder = store_path().parent_path();
  std::filesystem::create_directories(folder);
  const std::filesystem::path report = dir_ / "report.txt";
  const ChildReport child = reported_by_child(report, [&](std::ostream& out) -> int {
    if (const int mounted = mount_small_file_system(folder, "32m"); mounted != 0) return mounted;
    {
      {
        auto store = open_store();
        if (!store->save_node(node("m", "a memory many records landed on"))) throw std::runtime_error("not saved");
        std::vector<std::string> many;
        for (int r = 0; r < 20000; ++r) many.push_back(identity(0, r) + std::string(150, 'x'));
        store->add_switch_identities("m", many);
        store->close();
        put_identities_in_earlier_form(*raw_connection(1000));
        st::sqlite::Connection c(store_path().string());
        c.exec("VACUUM");
      }
      const auto table_bytes = std::filesystem::file_size(store_path());
      const std::filesystem::path ballast = folder / "ballast";
      for (const bool room_seems_there : {false, true}) {
        // About the table's size free: too little for the move.
        std::filesystem::remove(ballast);
        fill_leaving(folder, ballast, table_bytes);
        std::optional<FreeRoomForMove> seeming;
        if (room_seems_there) seeming.emplace(std::uint64_t{1} << 40);
        LogCapture logs;
        open_store()->close();
        out << (room_seems_there ? "filled" : "not-tried") << " "
            << std::quoted(logs.count(spdlog::level::warn, room_seems_there
                                                               ? "the disk holding " + folder.string() +
                                                                     " is full, and moving them needs about "
                                                               : "moving them needs about ") == 1
                               ? "said"
                               : logs.text())
            << "\n";
        auto c = std::make_unique<st::sqlite::Connection>(store_path().string());
        out << (room_seems_there ? "filled-form " : "not-tried-form ")
            << static_cast<int>(st::switch_identity_form(*c)) << "\n";
        out << (room_seems_there ? "filled-rows " : "not-tried-rows ")
            << std::get<std::int64_t>(c->query("SELECT count(*) FROM switch_identities")[0][0]) << "\n";
        out << (room_seems_there ? "filled-check " : "not-tried-check ")
            << std::get<std::string>(c->query("PRAGMA integrity_check")[0][0]) << "\n";
      }
      std::filesystem::remove(ballast);
      open_store()->close();
      st::sqlite::Connection c(store_path().string());
      out << "at-last " << static_cast<int>(st::switch_identity_form(c)) << "\n";
      out << "at-last-rows " << std::get<std::int64_t>(c.query("SELECT count(*) FROM switch_identities")[0][0])
          << "\n";
    }
    return 0;
  });
  if (child.status == 77) GTEST_SKIP() << "this machine allows no file system of a test's own";
  ASSERT_EQ(child.status, 0);
  auto seen = child.seen;
  ASSERT_EQ(seen.count("error"), 0u) << seen["error"];
  const std::string earlier = std::to_string(static_cast<int>(st::SwitchIdentityForm::by_node_id));
  for (const char* how : {"not-tried", "filled"}) {
    SCOPED_TRACE(how);
    EXPECT_EQ(seen[how], "said");
    EXPECT_EQ(seen[std::string(how) + "-form"], earlier);
    EXPECT_EQ(seen[std::string(how) + "-rows"], "20000");
    EXPECT_EQ(seen[std::string(how) + "-check"], "ok");
  }
  EXPECT_EQ(seen["at-last"], std::to_string(static_cast<int>(st::SwitchIdentityForm::by_node_key)));
  EXPECT_EQ(seen["at-last-rows"], "20000");
}

}  // namespace
}  // namespace orvel::testing
