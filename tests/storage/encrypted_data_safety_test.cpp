// Rows of an encrypted store that do not open are deleted only when they are
// proven damaged: never for a locked manager, another store's key, a recovery
// unlock, empty data, a record stored in clear, or an archived row under the
// delete guard.
#include <ostream>
#include <string>

#include "orvel/core/graph.hpp"
#include "orvel/core/node_spec.hpp"
#include "orvel/storage/cold_tier.hpp"
#include "storage/encrypted_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::testing {
namespace {

using storage::EncryptedSQLiteBackend;
using storage::StorageEncryptionError;
using storage::StorageEncryptionRefused;

// Three nodes a, b, c and the edges ab, bc, ac, written sealed.
class EncryptedDataSafetyTest : public EncryptedStoreTest {
 public:
  void SetUp() override {
    storage::EncryptedSQLiteBackend::_log_purge_summary();  // a fresh counting period
    auto store = open_encrypted();
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store->save_node(node(id, std::string("memory ") + id)));
    ASSERT_TRUE(store->save_edge(edge("ab", "a", "b")));
    ASSERT_TRUE(store->save_edge(edge("bc", "b", "c")));
    ASSERT_TRUE(store->save_edge(edge("ac", "a", "c")));
    store->close();
  }

  // Changes one base64 character in the middle of a row's data: the value
  // still decodes, its tag no longer verifies.
  void alter(const std::string& table, const std::string& id) {
    std::string data = raw_text("SELECT data FROM " + table + " WHERE id = ?", {id});
    ASSERT_GT(data.size(), 40u);
    char& ch = data[data.size() / 2];
    ch = ch == 'A' ? 'B' : 'A';
    raw_exec("UPDATE " + table + " SET data = ? WHERE id = ?", {data, id});
  }

  void expect_counts(std::int64_t nodes, std::int64_t edges) {
    EXPECT_EQ(raw_count("nodes"), nodes);
    EXPECT_EQ(raw_count("edges"), edges);
  }
};

template <typename E, typename Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no error";
  return {};
}

TEST_F(EncryptedDataSafetyTest, ALockedManagerDeletesNothing) {
  auto manager = keys().by_passphrase();
  auto store = open_encrypted(manager);
  manager->lock();
  const std::string text = error_of<StorageEncryptionRefused>([&] { store->load_node("a"); });
  EXPECT_NE(text.find("Nothing was deleted"), std::string::npos) << text;
  error_of<StorageEncryptionRefused>([&] { store->load_nodes_batch({"a", "b"}); });
  error_of<StorageEncryptionRefused>([&] { store->load_all_nodes(); });
  error_of<StorageEncryptionRefused>([&] { store->load_all_edges(); });
  error_of<StorageEncryptionRefused>([&] { store->load_edges_for_node("a"); });
  expect_counts(3, 3);
}

TEST_F(EncryptedDataSafetyTest, AnotherStoresKeyDeletesNothing) {
  LogCapture logs;
  auto store = open_encrypted(other_keys().by_passphrase());
  const std::string text = error_of<StorageEncryptionError>([&] { store->load_node("a"); });
  EXPECT_NE(text.find("opens none of this store's rows"), std::string::npos) << text;
  EXPECT_NE(text.find("Nothing was deleted"), std::string::npos) << text;
  error_of<StorageEncryptionError>([&] { store->load_all_nodes(); });
  error_of<StorageEncryptionError>([&] { store->load_all_edges(); });
  error_of<StorageEncryptionError>([&] { store->load_edge("ab"); });
  expect_counts(3, 3);
  EXPECT_FALSE(logs.contains("DELETED")) << logs.text();
}

TEST_F(EncryptedDataSafetyTest, OneAlteredRowGoesWithItsEdgesAfterAPassphraseUnlock) {
  alter("nodes", "a");
  LogCapture logs;
  auto store = open_encrypted(keys().by_passphrase());
  const auto batch = store->load_nodes_batch({"a", "b"});
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].first, "b");
  expect_counts(2, 1);  // a, ab and ac went together
  EXPECT_EQ(logs.count(spdlog::level::warn, "[AUTO-CLEANUP] DELETED node a and 2 edge(s) as corrupt, called from "
                                            "encrypted_sqlite_backend_nodes.cpp:"),
            1u)
      << logs.text();
  EXPECT_TRUE(logs.contains("in load_nodes_batch. This is irreversible")) << logs.text();
  // Only that row: the other readers find everything else intact.
  EXPECT_EQ(store->load_all_nodes().size(), 2u);
  EXPECT_EQ(store->load_all_edges().size(), 1u);
  expect_counts(2, 1);
  EXPECT_EQ(storage::purge_stats().nodes, 0);  // the full load's summary closed the period
}

TEST_F(EncryptedDataSafetyTest, AnAlteredRowIsKeptAfterARecoveryUnlock) {
  alter("nodes", "a");
  LogCapture logs;
  auto store = open_encrypted(keys().by_recovery());
  EXPECT_EQ(store->load_node("a"), nullptr);
  EXPECT_EQ(store->load_all_nodes().size(), 2u);
  expect_counts(3, 3);
  EXPECT_TRUE(logs.contains("kept 1 node row(s) that did not open")) << logs.text();
  EXPECT_TRUE(logs.contains("without a master key")) << logs.text();
  EXPECT_FALSE(logs.contains("DELETED")) << logs.text();
}

TEST_F(EncryptedDataSafetyTest, EmptyDataIsKept) {
  raw_exec("UPDATE nodes SET data = '' WHERE id = 'a'");
  auto store = open_encrypted();
  EXPECT_EQ(store->load_node("a"), nullptr);
  EXPECT_EQ(store->load_nodes_batch({"a", "b", "c"}).size(), 2u);
  EXPECT_EQ(store->load_all_nodes().size(), 2u);
  expect_counts(3, 3);
}

TEST_F(EncryptedDataSafetyTest, APlainJsonEdgeIsKeptAndSealedAtTheNextOpen) {
  auto store = open_encrypted();
  const std::string plain = base::dumps(edge("bc", "b", "c")->to_dict());
  raw_exec("UPDATE edges SET data = ? WHERE id = 'bc'", {plain});
  EXPECT_EQ(store->load_all_edges().size(), 2u);
  EXPECT_EQ(store->load_edges_for_node("b").size(), 1u);
  EXPECT_EQ(store->load_edge("bc"), nullptr);
  expect_counts(3, 3);
  store->close();

  LogCapture logs;
  store = open_encrypted();
  EXPECT_EQ(logs.count(spdlog::level::info, "[SEC-HEAL] Auto-encrypted 1 plaintext edges on boot"), 1u) << logs.text();
  EXPECT_NE(raw_text("SELECT data FROM edges WHERE id = 'bc'"), plain);
  ASSERT_NE(store->load_edge("bc"), nullptr);
  EXPECT_EQ(store->load_all_edges().size(), 3u);
}

TEST_F(EncryptedDataSafetyTest, AnArchivedRowUnderTheGuardIsRolledBack) {
  {
    auto store = open_encrypted();
    ASSERT_GT(store->archive_node("a"), 0);
    storage::install_delete_guard(store->conn());
    store->close();
  }
  // The sidecar's copy is damaged: the row's own record fails its tag.
  {
    storage::sqlite::Connection sidecar(store_path().string() + ".cold");
    auto row = sidecar.query_one("SELECT data FROM cold_nodes WHERE id = 'a'");
    std::string data = std::get<std::string>((*row)[0]);
    char& ch = data[data.size() / 2];
    ch = ch == 'A' ? 'B' : 'A';
    sidecar.execute("UPDATE cold_nodes SET data = ? WHERE id = 'a'", {data});
  }
  LogCapture logs;
  auto store = open_encrypted();
  EXPECT_EQ(store->load_node("a"), nullptr);
  expect_counts(3, 3);  // the edge delete was undone with the refused node delete
  EXPECT_TRUE(logs.contains("[AUTO-CLEANUP] Failed to purge corrupt node a")) << logs.text();
  EXPECT_TRUE(logs.contains("refusing to delete an archived node")) << logs.text();
  EXPECT_EQ(storage::purge_stats().nodes, 0);
}

TEST_F(EncryptedDataSafetyTest, AForeignKeySealsNoPlainRow) {
  const std::string record = base::dumps(node("p", "written in clear")->to_dict());
  raw_exec("INSERT INTO nodes (id, content, data) VALUES ('p', 'written in clear', ?)", {record});
  raw_exec("UPDATE edges SET data = ? WHERE id = 'bc'", {base::dumps(edge("bc", "b", "c")->to_dict())});
  {
    LogCapture logs;
    auto store = open_encrypted(other_keys().by_passphrase());
    EXPECT_TRUE(logs.contains("[SEC-HEAL] plaintext nodes left in clear")) << logs.text();
    EXPECT_TRUE(logs.contains("[SEC-HEAL] plaintext edges left in clear")) << logs.text();
    EXPECT_EQ(raw_text("SELECT content FROM nodes WHERE id = 'p'"), "written in clear");
    store->close();
  }
  auto store = open_encrypted();
  EXPECT_EQ(raw_text("SELECT content FROM nodes WHERE id = 'p'"), "[ENCRYPTED]");
  EXPECT_EQ(store->load_node("p")->content, "written in clear");
  EXPECT_NE(store->load_edge("bc"), nullptr);
  expect_counts(4, 3);
}

// A record deleted as damaged while the boot pages it in takes its stub with
// it: the graph neither answers the id nor counts it.
struct BootPurgeCase {
  const char* name;
  bool spec;             // b carries a spec: paged in with the spec nodes
  bool extended_warmup;  // otherwise paged in by the warm-up (recently accessed)

  friend void PrintTo(const BootPurgeCase& c, std::ostream* os) { *os << c.name; }
};

class EncryptedBootPurge : public EncryptedDataSafetyTest, public ::testing::WithParamInterface<BootPurgeCase> {};

TEST_P(EncryptedBootPurge, DropsTheStubOfAPurgedRecord) {
  if (GetParam().spec) {
    auto store = open_encrypted();
    auto b = node("b", "memory b");
    b->spec = core::NodeSpec{"goal", {}};
    ASSERT_TRUE(store->save_node(b));
    store->close();
  }
  alter("nodes", "b");
  auto store = open_encrypted();
  auto graph = store->load_graph_demand_paged(GetParam().extended_warmup);
  expect_counts(2, 1);  // b, ab and bc were purged
  EXPECT_FALSE(graph->has_node("b"));
  EXPECT_EQ(graph->get_node("b"), nullptr);
  EXPECT_EQ(graph->node_count(), 2u);
  EXPECT_FALSE(graph->is_retrievable_id("b"));
  EXPECT_EQ(graph->retrievable_count(), 2u);
  EXPECT_EQ(graph->edge_count(), 1u);
  EXPECT_FALSE(graph->has_pending_changes());
  // The other stubs stay and page in.
  ASSERT_NE(graph->get_node("a"), nullptr);
  EXPECT_EQ(graph->get_node("a")->content, "memory a");
}

// A record found damaged when its stub is paged in after the boot takes the
// stub with it: the graph answers the id no more and counts it nowhere. A
// stub whose read fails for another reason (a locked manager) stays.
TEST_F(EncryptedDataSafetyTest, AStubPagedInAfterBootGoesWithItsPurgedRecord) {
  {
    auto store = open_encrypted();
    auto graph = store->load_graph_demand_paged(/*extended_warmup=*/false);
    ASSERT_EQ(graph->materialized_count(), 0u);
    ASSERT_EQ(graph->edge_count(), 3u);
    alter("nodes", "b");
    EXPECT_EQ(graph->get_node("b"), nullptr);
    expect_counts(2, 1);  // b, ab and bc were purged
    EXPECT_FALSE(graph->has_node("b"));
    EXPECT_EQ(graph->node_count(), 2u);
    EXPECT_FALSE(graph->is_retrievable_id("b"));
    EXPECT_EQ(graph->retrievable_count(), 2u);
    EXPECT_EQ(graph->edge_count(), 1u);
    EXPECT_FALSE(graph->has_edge("ab"));
    EXPECT_FALSE(graph->has_edge("bc"));
    EXPECT_FALSE(graph->has_pending_changes()) << "the store deleted them already";
    ASSERT_NE(graph->get_node("a"), nullptr);
    EXPECT_EQ(graph->get_node("a")->content, "memory a");
    store->close();
  }
  auto manager = keys().by_passphrase();
  auto store = open_encrypted(manager);
  auto graph = store->load_graph_demand_paged(/*extended_warmup=*/false);
  alter("nodes", "c");
  manager->lock();
  EXPECT_THROW(graph->get_node("c"), StorageEncryptionRefused);
  EXPECT_TRUE(graph->has_node("c"));
  EXPECT_EQ(graph->node_count(), 2u);
  EXPECT_TRUE(graph->has_edge("ac"));
  expect_counts(2, 1);
}

INSTANTIATE_TEST_SUITE_P(BootPaging, EncryptedBootPurge,
                         ::testing::Values(BootPurgeCase{"warm_up", false, true},
                                           BootPurgeCase{"spec_nodes", true, false}),
                         [](const ::testing::TestParamInfo<BootPurgeCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace orvel::testing
