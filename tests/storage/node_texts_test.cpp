// The text read of stored records (load_node_texts): each backend gives the
// content and confidence of the ids it holds, in request order; the encrypted
// store opens its records (archived payloads too) and leaves every row it
// cannot read where it is.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/storage/cold_tier.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "storage/encrypted_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::testing {
namespace {

using core::StoredNodeText;

class NodeTextsTest : public EncryptedStoreTest, public ::testing::WithParamInterface<StoreKind> {
 protected:
  std::shared_ptr<core::MemoryNode> memory(const std::string& id, double confidence) {
    auto n = node(id, "memory " + id + " in its own words");
    n->epistemic.confidence = confidence;
    return n;
  }
};

TEST_P(NodeTextsTest, ContentAndConfidenceOfTheIdsHeldInRequestOrder) {
  {
    auto store = open_kind(GetParam());
    ASSERT_TRUE(store->save_node(memory("a", 0.8)));
    ASSERT_TRUE(store->save_node(memory("b", 0.25)));
    store->close();
  }
  auto store = open_kind(GetParam());
  EXPECT_TRUE(store->load_node_texts({}).empty());
  EXPECT_EQ(store->load_node_texts({"b", "ghost", "a", "b", ""}),
            (std::vector<StoredNodeText>{{"b", "memory b in its own words", 0.25},
                                         {"a", "memory a in its own words", 0.8}}));
}

INSTANTIATE_TEST_SUITE_P(Stores, NodeTextsTest,
                         ::testing::Values(StoreKind::sqlite, StoreKind::encrypted, StoreKind::memory, StoreKind::json),
                         [](const ::testing::TestParamInfo<StoreKind>& info) { return store_kind_name(info.param); });

class EncryptedNodeTextsTest : public EncryptedStoreTest {
 protected:
  void SetUp() override {
    auto store = open_encrypted();
    for (const char* id : {"archived", "lost", "damaged", "plain"})
      ASSERT_TRUE(store->save_node(node(id, std::string("memory ") + id)));
    ASSERT_GT(store->archive_node("archived"), 0);
    ASSERT_GT(store->archive_node("lost"), 0);
    store->close();
    storage::sqlite::Connection sidecar(store_path().string() + ".cold");
    sidecar.execute("DELETE FROM cold_nodes WHERE id = 'lost'");
    // One base64 character changed: the record still decodes, its tag fails.
    std::string data = raw_text("SELECT data FROM nodes WHERE id = 'damaged'");
    char& ch = data[data.size() / 2];
    ch = ch == 'A' ? 'B' : 'A';
    raw_exec("UPDATE nodes SET data = ? WHERE id = 'damaged'", {data});
  }
};

TEST_F(EncryptedNodeTextsTest, ArchivedPayloadsAreReadAndRowsThatDoNotOpenAreKept) {
  auto store = open_encrypted();
  LogCapture logs;
  const auto texts = store->load_node_texts({"archived", "lost", "damaged", "plain"});
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0].content, "memory archived");
  EXPECT_EQ(texts[0].confidence, 0.5);
  for (const auto& unread : {texts[1], texts[2]}) {
    SCOPED_TRACE(unread.node_id);
    EXPECT_EQ(unread.content, std::nullopt);
    EXPECT_EQ(unread.confidence, std::nullopt);
  }
  EXPECT_EQ(texts[3].content, "memory plain");
  EXPECT_TRUE(logs.contains("1 archived node payloads are missing from the cold sidecar")) << logs.text();
  // Nothing is purged: every row is still there for a repair.
  EXPECT_EQ(raw_count("nodes"), 4);
  EXPECT_TRUE(store->take_purged_node_ids().empty());
}

TEST_F(EncryptedNodeTextsTest, AManagerWithoutItsKeyIsRaised) {
  auto manager = keys().by_passphrase();
  auto store = open_encrypted(manager);
  manager->lock();
  EXPECT_THROW(store->load_node_texts({"plain"}), storage::StorageEncryptionError);
}

}  // namespace
}  // namespace orvel::testing
