// The store-health report and its command.
#include <sstream>

#include "orvel/base/json.hpp"
#include "orvel/storage/store_health.hpp"
#include "sqlite_fixture.hpp"

namespace orvel::testing {
namespace {

class SQLiteStoreHealthTest : public SQLiteTest {
 public:
  void SetUp() override { store = open_store(); }
  void add(const std::string& id, std::int64_t size, std::optional<std::string> state) {
    store->execute_raw("INSERT INTO nodes (id, content, state, data) VALUES (?, '', ?, zeroblob(?))",
                       {id, state ? storage::sqlite::Value(*state) : storage::sqlite::Value(), size});
  }
  std::string path() const { return store_path().string(); }
  int run_main(std::vector<std::string> args, std::string* out = nullptr) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int rc = storage::store_health_main(args);
    std::string o = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    if (out) *out = o;
    return rc;
  }
  std::shared_ptr<storage::SQLiteBackend> store;
};

TEST(SQLiteStoreHealth, TopShare) {
  EXPECT_EQ(storage::_top_share_pct({}, 100), 0.0);
  EXPECT_EQ(storage::_top_share_pct({5}, 0), 0.0);
  std::vector<std::int64_t> sizes(999, 1);
  sizes[0] = 1000;
  EXPECT_DOUBLE_EQ(storage::_top_share_pct(sizes, 1998), 100.0 * 1000 / 1998);
  std::vector<std::int64_t> two(2000, 1);
  EXPECT_DOUBLE_EQ(storage::_top_share_pct(two, 2000), 0.1);  // the largest two
  std::vector<std::int64_t> one(1999, 1);
  EXPECT_DOUBLE_EQ(storage::_top_share_pct(one, 1999), 100.0 / 1999);
}

TEST_F(SQLiteStoreHealthTest, EmptyStore) {
  auto h = storage::measure_store_health(path());
  EXPECT_EQ(h.node_count, 0);
  EXPECT_FALSE(h.alarming());
  EXPECT_EQ(h.verdict(), "[STORE-HEALTH] empty store");
  EXPECT_EQ(h.retention_verdict(), "[RETENTION] no retained history");
  const std::string report = storage::format_report(h);
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 4);
  EXPECT_NE(report.find("  store: 0 nodes holding 0.0 MB | median 0 B | p99 0 B"), std::string::npos);
  EXPECT_EQ(run_main({path()}), 0);
}

TEST_F(SQLiteStoreHealthTest, FiguresVerdictsAndExitStatus) {
  add("aaaaaaaaaaaa", 1000000, "ACTIVE");    // oversized at exactly 1 MB
  add("bbbbbbbbbbbb", 999999, "Active");
  add("cccccccccccc", 1000000, "historical");
  add("dddddddddddd", 999999, std::nullopt);
  auto h = storage::measure_store_health(path());
  EXPECT_EQ(h.node_count, 4);
  EXPECT_EQ(h.active_count, 2);
  EXPECT_EQ(h.over_alarm_count, 2);
  EXPECT_EQ(h.active_over_alarm_count, 1);
  EXPECT_EQ(h.historical_count, 1);
  EXPECT_EQ(h.historical_over_alarm_bytes, 1000000);
  EXPECT_EQ(h.median_bytes, 999999);  // the smaller of the two middle sizes
  EXPECT_EQ(h.p99_bytes, 1000000);
  ASSERT_EQ(h.largest.size(), 2u);
  EXPECT_EQ(h.largest[0], (storage::OversizedNode{"aaaaaaaaaaaa", 1000000, "ACTIVE"}));
  EXPECT_EQ(h.largest[1].state, "historical");  // equal sizes keep listing order
  EXPECT_TRUE(h.alarming());  // the largest of 2 active nodes holds ~50 %
  EXPECT_EQ(h.verdict().rfind("[STORE-HEALTH ALARM] CONCENTRATION 50.0% -- the largest 1 of 2 ACTIVE nodes hold 50.0% of 2 MB, past the 25% line.", 0), 0u)
      << h.verdict();
  EXPECT_EQ(h.retention_verdict(),
            "[RETENTION] history is 1 MB of 4 MB (25.0% of the store) over 1 nodes; 1 of them are "
            ">= 1 MB and hold 100.0% of it. Retention acts on SIZE, never age -- see "
            "docs/architecture/cognition/retention-policy.md");
  const std::string report = storage::format_report(h);
  EXPECT_NE(report.find("\n  largest nodes:\n         1.00 MB  aaaaaaaa  ACTIVE"), std::string::npos) << report;
  std::vector<std::string> keys;
  auto d = h.as_dict();
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 17u);
  EXPECT_EQ(keys.front(), "node_count");
  EXPECT_EQ(keys.back(), "elapsed_s");
  EXPECT_EQ(d["largest_active_mb"], 1.0);
  EXPECT_EQ(run_main({path()}), 1);
  std::string out;
  EXPECT_EQ(run_main({path(), "--top", "0"}, &out), 1);
  EXPECT_EQ(out.find("largest nodes:"), std::string::npos);
}

TEST_F(SQLiteStoreHealthTest, AlarmLineAndMedian) {
  for (int i = 0; i < 4; ++i) add(numbered("n", i), 10 * (i + 1), "active");
  auto h = storage::measure_store_health(path());
  EXPECT_EQ(h.median_bytes, 20);
  EXPECT_EQ(h.p99_bytes, 40);
  EXPECT_DOUBLE_EQ(h.concentration_pct, 40.0);
  storage::StoreHealth line;
  line.node_count = 1;
  line.concentration_pct = 25.0;
  EXPECT_TRUE(line.alarming());
  line.concentration_pct = 24.99;
  EXPECT_FALSE(line.alarming());
}

TEST_F(SQLiteStoreHealthTest, RowsThatCannotBeMeasuredAreSkippedAndTheSweepGoesOn) {
  // A value that is neither text nor a blob has no blob handle: the row
  // counts nowhere, and the rows listed after it are still measured.
  add("first-row", 100, "active");
  store->execute_raw("INSERT INTO nodes (id, content, state, data) VALUES ('not-a-blob', '', "
                     "'active', 12345)");
  add("third-row", 300, "active");
  add("fourth-row", 400, "historical");
  auto h = storage::measure_store_health(path());
  EXPECT_EQ(h.node_count, 3);
  EXPECT_EQ(h.total_bytes, 800);
  EXPECT_EQ(h.active_count, 2);
  EXPECT_EQ(h.historical_bytes, 400);
}

// The program's arguments and exit statuses: 0 healthy, 1 alarming, 2 a
// malformed command line (nothing opened), 3 a store that cannot be read.
TEST_F(SQLiteStoreHealthTest, ProgramArgumentsAndExitStatuses) {
  const std::string missing = (dir_ / "nope.db").string();
  const std::string usage = "usage: orvel-store-health [-h] [--top TOP] db\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_part;  // in standard output ("" when it must stay empty)
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {{path()}, 0, "[STORE-HEALTH] empty store\n", ""},
      {{path(), "--top", "0"}, 0, "[STORE-HEALTH] empty store\n", ""},
      {{path(), "--top=-1"}, 0, "[STORE-HEALTH] empty store\n", ""},
      {{"--top", "3", path()}, 0, "[STORE-HEALTH] empty store\n", ""},
      {{"--help"}, 0, "Store health -- concentration (IBA-3).", ""},
      {{"-h"}, 0, "oversized nodes to name", ""},
      {{}, 2, "", usage},
      {{path(), "--top", "x"}, 2, "", usage},
      {{path(), "--top", "1.5"}, 2, "", usage},
      {{path(), "--top"}, 2, "", usage},
      {{path(), "--depth", "2"}, 2, "", usage},
      {{path(), path()}, 2, "", usage},
      {{missing}, 3, "", "orvel-store-health: "},
      {{missing, "--top", "x"}, 2, "", usage},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int rc = storage::store_health_main(c.args);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.status);
    if (c.out_part.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(c.out_part), std::string::npos) << out;
    }
    EXPECT_EQ(err.rfind(c.err_start, 0), 0u) << err;
    if (c.status == 2) {
      EXPECT_NE(err.find("orvel-store-health: error: "), std::string::npos) << err;
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
  // The report is the whole of standard output, ended by one line feed.
  std::string out;
  EXPECT_EQ(run_main({path()}, &out), 0);
  EXPECT_EQ(out.rfind("[STORE-HEALTH] empty store\n  store: 0 nodes holding 0.0 MB", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5);
  EXPECT_EQ(out.back(), '\n');
  EXPECT_THROW(storage::measure_store_health(missing), storage::sqlite::SqliteError);
}

}  // namespace
}  // namespace orvel::testing
