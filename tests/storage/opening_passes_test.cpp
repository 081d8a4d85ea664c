// The one-time passes of a store's opening as the disk and a stop meet them:
// each gives back the room its log took once it has ended (succeeded or
// failed), the settling of an earlier version's tombstones is weighed as
// the move is and skipped, the store served as it is, without the room it
// needs, and a stop that comes during a pass ends the opening once that
// pass has ended, before the next begins.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/platform/signals.hpp"
#include "orvel/storage/one_time_pass.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "storage/identity_forms.hpp"
#include "storage/sqlite_fixture.hpp"
#include "support/disk_peak.hpp"
#include "support/in_child.hpp"
#include "support/log_capture.hpp"
#include "support/small_file_system.hpp"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;
namespace st = storage;

std::uint64_t log_bytes(const fs::path& store) {
  std::error_code ec;
  const auto size = fs::file_size(store.string() + "-wal", ec);
  return ec ? 0 : size;
}

// The interrupt flag down again however the test ends.
struct FlagDownAtEnd {
  ~FlagDownAtEnd() { platform::clear_interrupt_flag(); }
};

// Stores of either kind: plain, or with their identity rows sealed.
class OpeningPasses : public SQLiteTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::shared_ptr<st::SQLiteBackend> open(const fs::path& path) {
    if (GetParam()) return st::SQLiteBackend::open<CipherBackend>(path.string(), options(), cipher_);
    return st::SQLiteBackend::open(path, options());
  }
  std::shared_ptr<st::SQLiteBackend> open() { return open(store_path()); }

  // A store an earlier version left, of this kind (identity_forms.hpp).
  void make_unsettled_store(bool earlier_form, std::size_t padding = 40) {
    orvel::testing::make_unsettled_store(*open(), store_path(), earlier_form, padding);
  }

  bool settled(const fs::path& path) {
    st::sqlite::Connection c(path.string());
    return c.query_one("SELECT 1 FROM metadata WHERE key = ?", {std::string(st::SWITCH_TOMBSTONES_SETTLED_META_KEY)})
        .has_value();
  }
  bool settled() { return settled(store_path()); }
  st::SwitchIdentityForm form() { return st::switch_identity_form(*raw_connection(1000)); }

  std::shared_ptr<FakeCipher> cipher_ = std::make_shared<FakeCipher>();
};

// Once the open is done, while the store is still open, its log holds
// nothing of what a pass wrote: after the settling, and after the move and
// then the settling. (A pass that fails gives its room back as well: on a
// full disk, below.)
TEST_P(OpeningPasses, EachPassGivesTheRoomItsLogTookBack) {
  struct Case {
    const char* name;
    bool earlier_form;
    const char* pass;  // the first pass the open begins
  };
  const Case cases[] = {
      {"the settling", false, "the settling of store.db"},
      {"the move, then the settling", true, "moving the "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_path().parent_path());
    ASSERT_NO_FATAL_FAILURE(make_unsettled_store(c.earlier_form));
    LogCapture logs;
    auto store = open();
    ASSERT_TRUE(logs.contains(std::string(st::ONE_TIME_PASS_BEGINS) + c.pass)) << logs.text();
    EXPECT_TRUE(settled());
    EXPECT_EQ(log_bytes(store_path()), 0u) << "the log kept what the passes wrote";
    EXPECT_EQ(scalar_int(*store, "SELECT count(*) FROM switch_identities"), kUnsettledForgotten + 2);
  }
}

// Without the room the settling takes (as the move's, read through the same
// hook) it is not begun: a warning names the room it needs and the room
// there is, the store is served as it is, unmarked, every tombstone keeping
// what it kept, and a later open with the room settles it. The room it asks
// for covers what it takes, measured, and is not far beyond it.
TEST_P(OpeningPasses, TheSettlingWithoutItsRoomIsSkippedAndTheStoreServedAsItIs) {
  ASSERT_NO_FATAL_FAILURE(make_unsettled_store(false, 200));
  // What the settling takes in the store's folder, on a copy of its own.
  const fs::path measured = dir_ / "measured" / "store.db";
  fs::create_directories(measured.parent_path());
  fs::copy_file(store_path(), measured);
  const std::uint64_t before = fs::file_size(measured);
  std::uint64_t took = 0;
  {
    const DiskPeak peak(measured.parent_path());
    auto store = open(measured);
    took = peak.peak() - before;
  }
  ASSERT_TRUE(settled(measured));
  ASSERT_GT(took, 0u);

  std::vector<std::string> forgotten_before;
  for (int r = 0; r < kUnsettledForgotten; ++r) forgotten_before.push_back(landing(r, 200));
  std::sort(forgotten_before.begin(), forgotten_before.end());
  {
    // As much room as it took: too little for what it asks.
    FreeRoomForMove short_of_room(took);
    LogCapture logs;
    auto store = open();
    EXPECT_EQ(logs.count(spdlog::level::warn, "the switch records of the forget tombstones of store.db stay as an "
                                              "earlier version wrote them: settling them needs about "),
              1u)
        << logs.text();
    EXPECT_TRUE(logs.contains(" free in " + store_path().parent_path().string() + ", and ")) << logs.text();
    EXPECT_TRUE(logs.contains("the store is served as it is")) << logs.text();
    EXPECT_TRUE(logs.contains("the settling is tried again at its next open")) << logs.text();
    EXPECT_FALSE(logs.contains("one-time pass")) << logs.text();
    auto forgotten = store->load_tombstone_switch_records();
    std::sort(forgotten.begin(), forgotten.end());
    EXPECT_EQ(forgotten, forgotten_before);
    EXPECT_TRUE(store->save_node(node("new", "a memory remembered meanwhile")));
  }
  EXPECT_FALSE(settled());
  {
    // Three times what it took: room enough.
    FreeRoomForMove room(3 * took);
    open()->close();
  }
  EXPECT_TRUE(settled());
}

// A stop that comes while a pass runs lets that pass end, whole, and ends
// the opening before the next begins (platform::Interrupted); one that came
// before the opening lets none begin. The next opening goes on from there.
TEST_P(OpeningPasses, AStopEndsTheOpeningOnceThePassUnderWayHasEnded) {
  struct Case {
    const char* name;
    bool during_the_move;  // else before the opening
  };
  for (const Case c : {Case{"during the move", true}, Case{"before the opening", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_path().parent_path());
    ASSERT_NO_FATAL_FAILURE(make_unsettled_store(true));
    const FlagDownAtEnd flag_down;
    st::SwitchIdentityMoveHooks hooks;
    hooks.at = [](std::string_view step) {
      if (step == "moved") platform::raise_interrupt_flag(SIGTERM);
    };
    std::optional<MoveHooksSet> held(std::move(hooks));
    if (!c.during_the_move) platform::raise_interrupt_flag(SIGTERM);
    LogCapture logs;
    try {
      open()->close();
      ADD_FAILURE() << "the opening went on after the stop";
    } catch (const st::OpeningStopped& stopped) {
      EXPECT_NE(std::string(stopped.what()).find(c.during_the_move ? "the settling of store.db" : "moving the "),
                std::string::npos)
          << stopped.what();
    }
    EXPECT_TRUE(platform::interrupt_requested());
    platform::clear_interrupt_flag();
    held.reset();
    EXPECT_EQ(form(), c.during_the_move ? st::SwitchIdentityForm::by_node_key : st::SwitchIdentityForm::by_node_id);
    EXPECT_EQ(logs.count(std::string(st::ONE_TIME_PASS_ENDED) + "moving the "), c.during_the_move ? 1u : 0u)
        << logs.text();
    EXPECT_FALSE(logs.contains("the settling of")) << logs.text();
    EXPECT_FALSE(settled());

    logs.clear();
    auto store = open();
    EXPECT_EQ(form(), st::SwitchIdentityForm::by_node_key);
    EXPECT_TRUE(settled());
    EXPECT_EQ(logs.count(std::string(st::ONE_TIME_PASS_BEGINS) + "moving the "), c.during_the_move ? 0u : 1u)
        << logs.text();
    EXPECT_EQ(store->load_tombstone_switch_records().size(), static_cast<std::size_t>(kUnsettledForgotten));
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, OpeningPasses, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "sealed" : "plain");
                         });

// ---- on a disk that is full ----------------------------------------------------------------

class SettlingOnAFullDisk : public SQLiteTest {};

// The room seems there but the disk fills during the settling: it is
// rolled back, said with the disk's state, and the room its log took is
// back once the open is done, as free as before it.
TEST_F(SettlingOnAFullDisk, ItsRollbackGivesTheRoomBack) {
  const fs::path folder = store_path().parent_path();
  fs::create_directories(folder);
  const ChildReport child = reported_by_child(dir_ / "report.txt", [&](std::ostream& out) -> int {
    if (const int mounted = mount_small_file_system(folder, "16m"); mounted != 0) return mounted;
    make_unsettled_store(*open_store(), store_path(), false, 600);
    // A fifth of what the settling rewrites is free.
    fill_leaving(folder, folder / "ballast", fs::file_size(store_path()) / 5);
    const std::uint64_t free_before = fs::space(folder).available;
    FreeRoomForMove seeming(std::uint64_t{1} << 40);
    LogCapture logs;
    auto store = open_store();
    out << "said " << std::quoted(logs.count(spdlog::level::warn, "the disk holding " + folder.string() +
                                                                      " is full, and settling them needs about ") == 1
                                      ? "yes"
                                      : logs.text())
        << "\n";
    out << "settled " << store->tombstone_switch_records_settled() << "\n";
    out << "log " << log_bytes(store_path()) << "\n";
    out << "given-back " << (fs::space(folder).available + (64 << 10) >= free_before) << "\n";
    out << "check " << std::quoted(scalar_text(*store, "PRAGMA integrity_check")) << "\n";
    return 0;
  });
  if (child.status == 77) GTEST_SKIP() << "this machine allows no file system of a test's own";
  ASSERT_EQ(child.status, 0);
  auto seen = child.seen;
  ASSERT_EQ(seen.count("error"), 0u) << seen["error"];
  EXPECT_EQ(seen["said"], "yes");
  EXPECT_EQ(seen["settled"], "0");
  EXPECT_EQ(seen["log"], "0");
  EXPECT_EQ(seen["given-back"], "1");
  EXPECT_EQ(seen["check"], "ok");
}

}  // namespace
}  // namespace orvel::testing
