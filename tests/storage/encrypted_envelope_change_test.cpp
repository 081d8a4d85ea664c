// A backend whose store had its key changed by another process (a data-key
// rotation committed on another connection) deletes nothing it cannot open
// and refuses record writes: its key is no longer the store's.
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/unlock.hpp"
#include "storage/rotation_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::testing {
namespace {

using storage::EncryptedSQLiteBackend;

class EncryptedEnvelopeChange : public RotationStoreTest {
 public:
  void SetUp() override {
    RotationStoreTest::SetUp();
    EncryptedSQLiteBackend::_log_purge_summary();  // a fresh counting period
    make_store(4, 3);  // n0..n3, edges e0 (n0-n1), e1 (n1-n2), e2 (n2-n3)
  }

  std::shared_ptr<EncryptedSQLiteBackend> open_backend(std::shared_ptr<storage::StorageEncryptionManager> m) {
    return EncryptedSQLiteBackend::open(path(), std::move(m), options());
  }

  // A data-key rotation by another process: its own manager and connection.
  void rotate_elsewhere() {
    storage::RotationSchedulerOptions opts;
    opts.recovery_key_callback = [](const std::string&) {};
    scheduler(unlock(), kPassphrase, {}, std::move(opts))->rotate_dek("user");
  }

  std::int64_t count(const char* table) {
    return std::get<std::int64_t>(rows(std::string("SELECT COUNT(*) FROM ") + table)[0][0]);
  }
};

struct StaleRead {
  const char* name;
  std::function<void(EncryptedSQLiteBackend&)> read;

  friend void PrintTo(const StaleRead& r, std::ostream* os) { *os << r.name; }
};

class EncryptedEnvelopeChangeRead : public EncryptedEnvelopeChange,
                                    public ::testing::WithParamInterface<StaleRead> {};

TEST_P(EncryptedEnvelopeChangeRead, DeletesNothingAndRefusesWrites) {
  auto daemon = open_backend(unlock());
  // The daemon's key has opened rows of this store before.
  ASSERT_NE(daemon->load_node("n1"), nullptr);
  ASSERT_EQ(daemon->load_all_edges().size(), 3u);
  rotate_elsewhere();

  LogCapture logs;
  try {
    GetParam().read(*daemon);
    ADD_FAILURE() << "the read did not fail";
  } catch (const storage::StorageEncryptionError& e) {
    EXPECT_NE(std::string(e.what()).find("key envelope changed"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("Nothing was deleted"), std::string::npos) << e.what();
  }
  EXPECT_EQ(count("nodes"), 4);
  EXPECT_EQ(count("edges"), 3);
  EXPECT_FALSE(logs.contains("DELETED")) << logs.text();
  EXPECT_EQ(logs.count(spdlog::level::err, "store's key envelope is no longer the one this process unlocked"), 1u)
      << logs.text();

  // Nothing more is written under the old key: saves are refused, and a later
  // read deletes nothing either.
  EXPECT_TRUE(daemon->is_write_locked());
  EXPECT_FALSE(daemon->save_node(node("fresh", "written after the rotation")));
  EXPECT_FALSE(daemon->save_edge(edge("e9", "n0", "n3")));
  EXPECT_EQ(daemon->batch_update_counters({{"n0", 7, "2026-01-01T00:00:00+00:00"}}), 0);
  EXPECT_THROW(daemon->load_all_nodes(), storage::StorageEncryptionError);
  EXPECT_EQ(count("nodes"), 4);
  EXPECT_EQ(count("edges"), 3);
  EXPECT_EQ(storage::purge_stats().nodes, 0);
  EXPECT_EQ(storage::purge_stats().edges, 0);

  // The store itself is whole under its new key.
  daemon->close();
  EXPECT_EQ(unreadable_under(*unlock()), 0);
  auto reopened = open_backend(unlock());
  EXPECT_EQ(reopened->load_all_nodes().size(), 4u);
  EXPECT_EQ(reopened->load_all_edges().size(), 3u);
  EXPECT_FALSE(reopened->is_write_locked());
}

INSTANTIATE_TEST_SUITE_P(
    EveryPurgingReader, EncryptedEnvelopeChangeRead,
    ::testing::Values(StaleRead{"load_node", [](EncryptedSQLiteBackend& b) { b.load_node("n2"); }},
                      StaleRead{"load_nodes_batch", [](EncryptedSQLiteBackend& b) { b.load_nodes_batch({"n2", "n3"}); }},
                      StaleRead{"load_all_nodes", [](EncryptedSQLiteBackend& b) { b.load_all_nodes(); }},
                      StaleRead{"load_edge", [](EncryptedSQLiteBackend& b) { b.load_edge("e1"); }},
                      StaleRead{"load_all_edges", [](EncryptedSQLiteBackend& b) { b.load_all_edges(); }},
                      StaleRead{"load_edges_for_node", [](EncryptedSQLiteBackend& b) { b.load_edges_for_node("n2"); }}),
    [](const ::testing::TestParamInfo<StaleRead>& info) { return std::string(info.param.name); });

// A damaged row still goes while the envelope is the one the manager was
// unlocked from: at open, or again after the manager was unlocked anew from
// the envelope another process wrote.
struct CurrentEnvelope {
  const char* name;
  bool rotated_and_unlocked_again;

  friend void PrintTo(const CurrentEnvelope& c, std::ostream* os) { *os << c.name; }
};

class EncryptedEnvelopeCurrent : public EncryptedEnvelopeChange,
                                 public ::testing::WithParamInterface<CurrentEnvelope> {};

TEST_P(EncryptedEnvelopeCurrent, ADamagedRowStillGoes) {
  auto manager = unlock();
  auto store = open_backend(manager);
  ASSERT_NE(store->load_node("n1"), nullptr);
  if (GetParam().rotated_and_unlocked_again) {
    rotate_elsewhere();
    storage::unlock_from_db_metadata(store_path(), kPassphrase, manager);
  }
  std::string data = std::get<std::string>(rows("SELECT data FROM nodes WHERE id = 'n2'")[0][0]);
  char& ch = data[data.size() / 2];
  ch = ch == 'A' ? 'B' : 'A';
  raw_connection(5000)->execute("UPDATE nodes SET data = ? WHERE id = 'n2'", {data});

  LogCapture logs;
  EXPECT_EQ(store->load_nodes_batch({"n1", "n2"}).size(), 1u);
  EXPECT_EQ(count("nodes"), 3);
  EXPECT_EQ(count("edges"), 1);  // e1 and e2 went with n2
  EXPECT_TRUE(logs.contains("[AUTO-CLEANUP] DELETED node n2 and 2 edge(s)")) << logs.text();
  EXPECT_FALSE(store->is_write_locked());
  EXPECT_TRUE(store->save_node(node("fresh", "written after the purge")));
}

INSTANTIATE_TEST_SUITE_P(EnvelopeUnlockedFrom, EncryptedEnvelopeCurrent,
                         ::testing::Values(CurrentEnvelope{"at_open", false},
                                           CurrentEnvelope{"after_rotation_and_new_unlock", true}),
                         [](const ::testing::TestParamInfo<CurrentEnvelope>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace orvel::testing
