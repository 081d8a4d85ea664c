// The loud purge lines and their counting period, the boot profile, and the
// phases the bulk readers record.
#include <string>

#include "orvel/storage/boot_profile.hpp"
#include "storage/encrypted_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/num_id.hpp"

namespace orvel::testing {
namespace {

using storage::EncryptedSQLiteBackend;
namespace boot_profile = storage::boot_profile;

using EncryptedPurgeTest = EncryptedStoreTest;

TEST_F(EncryptedPurgeTest, TheTwentiethIsNamedTheTwentyFirstOnceThenSilence) {
  auto store = open_encrypted();
  // The counters are static and outlive a test, so a summary first ends whatever period earlier
  // tests left open.
  EncryptedSQLiteBackend::_log_purge_summary();
  LogCapture logs;
  const auto here = std::source_location::current();
  // The ids name no stored node, yet each call counts and logs, with 0 edges. Of the 22 calls, 20
  // are named, the 21st gives the single notice and the 22nd is silent.
  for (int i = 1; i <= 22; ++i) store->_purge_corrupt_node(num_id("gone-", i), here);
  EXPECT_EQ(logs.count(spdlog::level::warn, "DELETED node"), 20u);
  EXPECT_EQ(logs.count("[AUTO-CLEANUP] DELETED node gone-20 and 0 edge(s) as corrupt, called from "
                       "encrypted_purge_profile_test.cpp:"),
            1u)
      << logs.text();
  EXPECT_EQ(logs.count("DELETED node gone-21"), 0u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "[AUTO-CLEANUP] more than 20 nodes purged in this process"), 1u);
  // Silence stops the lines, not the counting.
  EXPECT_EQ(storage::purge_stats().nodes, 22);

  // Without force a summary of fewer than 10 nodes is at debug level; with it, info.
  EncryptedSQLiteBackend::_log_purge_summary();
  // 22 is at least 10, so info level applies without force; the summary then sets the counters
  // back to zero.
  EXPECT_EQ(logs.count(spdlog::level::info, "[AUTO-CLEANUP] Purged 22 corrupt nodes and 0 orphaned edges"), 1u);
  EXPECT_EQ(storage::purge_stats().nodes, 0);
  logs.clear();
  store->_purge_corrupt_node("", here);
  EXPECT_TRUE(logs.contains("DELETED node (empty-id) and 0 edge(s)"));  // named again after the summary
  EncryptedSQLiteBackend::_log_purge_summary();
  EXPECT_EQ(logs.count(spdlog::level::debug, "Purged 1 corrupt nodes"), 1u);
  store->_purge_corrupt_edge("e");
  EncryptedSQLiteBackend::_log_purge_summary(true);
  // Forced, a single edge is enough for info level, where the lone node above stayed at debug.
  EXPECT_EQ(logs.count(spdlog::level::info, "Purged 0 corrupt nodes and 1 orphaned edges"), 1u);
  logs.clear();
  EncryptedSQLiteBackend::_log_purge_summary(true);
  // The summary before this one emptied the counters, and with nothing purged even a forced
  // summary writes no line.
  EXPECT_EQ(logs.records().size(), 0u);
}

TEST(EncryptedPurgeCaller, NamesFileLineAndFunction) {
  const auto here = std::source_location::current();
  const std::string name = storage::_purge_caller(here);
  // TestBody is the method that the TEST macro defines around this code. The line number comes
  // from the same location object, so moving the test does not break it.
  EXPECT_EQ(name, "encrypted_purge_profile_test.cpp:" + std::to_string(here.line()) + " in TestBody");
}

class BootProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The profile is shared by the whole process; it is cleared and enabled both before and after,
    // since the test ends with recording switched off.
    boot_profile::reset();
    boot_profile::set_enabled(true);
  }
  void TearDown() override {
    boot_profile::reset();
    boot_profile::set_enabled(true);
  }
};

TEST_F(BootProfileTest, FlushOrderSumsAndReset) {
  LogCapture logs;
  boot_profile::flush();
  EXPECT_TRUE(logs.records().empty());

  // The values are sql, decrypt, json, from_dict and total milliseconds, then rows and purged.
  // Records under one name add up: with the later one, sql is 1.0 + 1.0 = 2.0, total 10.0 + 5.05 =
  // 15.05, printed as 15.1, and rows 10 + 5 = 15.
  boot_profile::record("load_nodes_batch", {1.0, 2.0, 3.0, 4.0, 10.0, 10, 0});
  boot_profile::record("load_all_nodes", {0, 0, 0, 0, 0, 0, 0});  // not logged
  boot_profile::record("load_all_edges", {0.3, 0.5, 0.0, 0.0, 1.0, 3, 1});
  boot_profile::record("load_nodes_batch", {1.0, 2.0, 3.0, 4.0, 5.05, 5, 2});
  const auto before = boot_profile::snapshot();
  boot_profile::record("load_all_edges", {0, 0, 0, 0, 0, 1, 0});
  EXPECT_EQ(before.at("load_all_edges").rows, 3);  // the copy does not move

  // Passing false keeps the sums, which lets the second flush below print them again.
  boot_profile::flush(spdlog::level::info, false);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  // The edges line comes first although load_nodes_batch was recorded before it, so output does
  // not follow recording order.
  EXPECT_EQ(records[0].message,
            "[BOOT-PROFILE i-0029] load_all_edges rows=4 total=1.0ms sql=0.3ms decrypt=0.5ms json=0.0ms "
            "from_dict=0.0ms purged=1");
  EXPECT_EQ(records[1].message,
            "[BOOT-PROFILE i-0029] load_nodes_batch rows=15 total=15.1ms sql=2.0ms decrypt=4.0ms json=6.0ms "
            "from_dict=8.0ms purged=2");
  boot_profile::flush(spdlog::level::debug);  // the same lines again, then cleared
  EXPECT_EQ(logs.count(spdlog::level::debug, "[BOOT-PROFILE i-0029]"), 2u);
  EXPECT_TRUE(boot_profile::snapshot().empty());

  boot_profile::set_enabled(false);
  boot_profile::record("load_all_nodes", {0, 0, 0, 0, 1.0, 1, 0});
  EXPECT_TRUE(boot_profile::snapshot().empty());
}

using EncryptedReadProfileTest = EncryptedStoreTest;

TEST_F(EncryptedReadProfileTest, BulkReadsRecordTheirPhases) {
  // This fixture does not reset the profile by itself, so the test clears it here and again at its
  // end.
  boot_profile::reset();
  auto store = open_encrypted();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store->save_node(node(num_id("p", i), "profiled content")));
  ASSERT_TRUE(store->save_edge(edge("pe", "p0", "p1")));
  EXPECT_TRUE(store->load_nodes_batch({}).empty());
  EXPECT_TRUE(boot_profile::snapshot().empty());  // nothing asked, nothing recorded
  // Four ids are asked for, but the repeated p1 is returned once and the unknown id is left out.
  EXPECT_EQ(store->load_nodes_batch({"p0", "p1", "p1", "nope"}).size(), 2u);
  EXPECT_EQ(store->load_all_nodes().size(), 5u);
  EXPECT_EQ(store->load_all_edges().size(), 1u);
  const auto profile = boot_profile::snapshot();
  // Rows counts the nodes found, 2, not the four ids asked for.
  EXPECT_EQ(profile.at("load_nodes_batch").rows, 2);
  EXPECT_EQ(profile.at("load_all_nodes").rows, 5);
  EXPECT_EQ(profile.at("load_all_edges").rows, 1);
  EXPECT_EQ(profile.at("load_all_edges").purged, 0);
  // Timings differ from run to run, so only a positive total can be checked.
  EXPECT_GT(profile.at("load_all_nodes").total_ms, 0.0);
  boot_profile::reset();
}

}  // namespace
}  // namespace orvel::testing
