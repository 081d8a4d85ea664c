// Forget tombstones: the module helper the forget verb calls, over backends
// that keep tombstones and over ones that keep the contract's defaults.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/storage/backend.hpp"
#include "orvel/storage/json_backend.hpp"
#include "storage/fake_backend.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace orvel::storage {
namespace {

using testing::FakeBackend;

// The clock comes before the backend because members are built in declaration order and the
// backend's constructor takes it.
class TombstoneTest : public ::testing::Test {
 protected:
  // The last argument counts microseconds: 789 shows up as .000789 in the stamps below.
  testing::FakeClock clock{base::from_civil(2026, 2, 3, 4, 5, 6, 789)};
  FakeBackend b{clock};
  void SetUp() override { b.keep_tombstones = true; }
};

TEST_F(TombstoneTest, NothingToRecordTouchesNothing) {
  EXPECT_EQ(record_forget_tombstones(&b, {}), 0);
  EXPECT_EQ(b.calls["record_tombstones"], 0);
  // The helper is also called with a shared pointer below, so the cast says that this null is a
  // plain backend pointer.
  EXPECT_EQ(record_forget_tombstones(static_cast<StorageBackend*>(nullptr), {"a"}), 0);
}

TEST_F(TombstoneTest, OneStampPerCallAndFirstStampWins) {
  // The ids go in out of order, so the ascending order read back is not just the order given.
  EXPECT_EQ(record_forget_tombstones(&b, {"n2", "n1"}), 2);
  auto records = b.load_tombstones();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["id"], "n1");  // ascending by id
  EXPECT_EQ(records[0]["forgotten_at"], "2026-02-03T04:05:06.000789+00:00");
  EXPECT_EQ(records[1]["forgotten_at"], records[0]["forgotten_at"]);
  EXPECT_EQ(records[0].size(), 2u);
  EXPECT_EQ(b.tombstone_coverage_start(), "2026-02-03T04:05:06.000789+00:00");

  clock.advance(60);
  // n1 already has a record and n3 counts once, so three ids give 1. Sixty seconds on, n3 is
  // stamped 04:06:06 while n1 keeps 04:05:06.
  EXPECT_EQ(record_forget_tombstones(&b, {"n1", "n3", "n3"}), 1);  // repeats ignored
  records = b.load_tombstones();
  EXPECT_EQ(records[0]["forgotten_at"], "2026-02-03T04:05:06.000789+00:00");
  EXPECT_EQ(records[2]["forgotten_at"], "2026-02-03T04:06:06.000789+00:00");
  EXPECT_EQ(b.tombstone_coverage_start(), "2026-02-03T04:05:06.000789+00:00");

  // The count is of records removed: n1 had one, the other id had none.
  EXPECT_EQ(b.drop_tombstones({"n1", "never"}), 1);
  EXPECT_EQ(b.drop_tombstones({}), 0);
}

TEST_F(TombstoneTest, AFailingWriteIsAWarningAndTheErasureStands) {
  b.fail_with["record_tombstones"] = "disk full";
  testing::LogCapture logs;
  // The failure comes back as 0, not as an exception, and the batch of three gives one warning
  // that carries the backend's reason.
  EXPECT_EQ(record_forget_tombstones(&b, {"a", "b", "c"}), 0);
  EXPECT_EQ(logs.count(spdlog::level::warn,
                       "forget: tombstone write failed for 3 id(s); the erasure stands but an "
                       "export cannot say it was deliberate"),
            1u)
      << logs.text();
  EXPECT_TRUE(logs.contains("disk full"));
}

TEST(TombstoneDefaults, JsonBackendKeepsNone) {
  testing::TempDir dir;
  auto b = std::make_shared<JSONBackend>(dir / "store.json");
  EXPECT_EQ(record_forget_tombstones(b, {"gone"}), 0);
  EXPECT_TRUE(b->load_tombstones().empty());
  EXPECT_EQ(b->tombstone_coverage_start(), std::nullopt);
}

}  // namespace
}  // namespace orvel::storage
