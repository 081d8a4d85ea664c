// The metadata table, the embedding-model pin and the store metadata record.
#include "sqlite_fixture.hpp"

namespace orvel::testing {
namespace {

class SQLiteMetadataTest : public SQLiteTest {
 public:
  void SetUp() override { store = open_store(); }
  std::shared_ptr<storage::SQLiteBackend> store;
};

TEST_F(SQLiteMetadataTest, MetaValues) {
  EXPECT_EQ(store->get_meta_value("missing"), std::nullopt);
  store->set_meta_value("k", "");
  EXPECT_EQ(store->get_meta_value("k"), "");
  store->set_meta_value("k", "one");
  store->set_meta_value("k", "two");
  EXPECT_EQ(store->get_meta_value("k"), "two");
  EXPECT_EQ(scalar_int(*store, "SELECT COUNT(*) FROM metadata WHERE key = 'k'"), 1);
  EXPECT_EQ(store->get_meta_value("last_modified"), std::nullopt);  // not a record write
}

// The pin guards the stored vectors: a store that holds any refuses another
// model and keeps its pin; one that holds none (no vector, or only empty
// ones) takes the running model's name.
TEST_F(SQLiteMetadataTest, EmbeddingModelPin) {
  EXPECT_EQ(store->assert_embedding_model(""), std::nullopt);
  EXPECT_EQ(store->get_meta_value("embedding_model"), std::nullopt);
  EXPECT_EQ(store->assert_embedding_model("all-MiniLM-L6-v2"), std::nullopt);
  EXPECT_EQ(store->assert_embedding_model("all-MiniLM-L6-v2"), "all-MiniLM-L6-v2");

  // No vector stored: the running model takes the pin.
  ASSERT_TRUE(store->save_node(node("no-vector", "a memory an import brought in")));
  ASSERT_TRUE(store->save_node(node("empty-vector", "a memory with an empty vector")));
  store->execute_raw("UPDATE nodes SET embedding = X'' WHERE id = 'empty-vector'");
  EXPECT_FALSE(store->holds_stored_vectors());
  EXPECT_EQ(store->assert_embedding_model("mock-384d"), std::nullopt);
  EXPECT_EQ(store->get_meta_value("embedding_model"), "mock-384d");
  EXPECT_EQ(store->assert_embedding_model("all-MiniLM-L6-v2"), std::nullopt);
  EXPECT_EQ(store->assert_embedding_model("all-MiniLM-L6-v2"), "all-MiniLM-L6-v2");

  // One stored vector, or one that does not open: refused, the pin unchanged.
  auto with_vector = node("with-vector", "a memory with its vector");
  with_vector->content_embedding = std::vector<float>{0.6f, 0.8f};
  for (const char* how : {"a vector", "a vector that does not open"}) {
    SCOPED_TRACE(how);
    ASSERT_TRUE(store->save_node(with_vector));
    if (std::string_view(how) != "a vector")
      store->execute_raw("UPDATE nodes SET embedding = X'DEADBE' WHERE id = 'with-vector'");
    EXPECT_TRUE(store->holds_stored_vectors());
    try {
      store->assert_embedding_model("other-model");
      ADD_FAILURE() << "no mismatch error";
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "embedding model mismatch: this store's vectors were produced by "
                "'all-MiniLM-L6-v2' and the running service is 'other-model'. Vectors from two "
                "models are not comparable, and a dimension check CANNOT catch this when the "
                "dimensions match -- every cosine would return a plausible, meaningless number. "
                "Re-embed the store under one model, or point the service back at "
                "'all-MiniLM-L6-v2'.");
    }
    EXPECT_EQ(store->get_meta_value("embedding_model"), "all-MiniLM-L6-v2");
  }
  EXPECT_EQ(store->assert_embedding_model(""), std::nullopt);  // checks nothing

  store->set_meta_value("embedding_model", "");  // an empty pin is a pin
  EXPECT_THROW(store->assert_embedding_model("x"), base::ValueError);
  store->execute_raw("UPDATE metadata SET value = NULL WHERE key = 'embedding_model'");
  EXPECT_EQ(store->assert_embedding_model("x"), std::nullopt);  // a NULL pin is none
  EXPECT_EQ(store->get_meta_value("embedding_model"), "x");
}

// A model named by more bytes than a pin may take (a host's model path, a
// misconfigured name) is refused in words before the pin is looked at: a
// store not yet pinned stays so, a pinned one keeps its pin, whether it
// holds vectors or not. A name as long as a pin may be is pinned.
TEST_F(SQLiteMetadataTest, AModelNameLongerThanAPinMayBeIsNotPinned) {
  const std::size_t most = storage::SQLiteBackend::MAX_EMBEDDING_MODEL_NAME_BYTES;
  const std::string too_long(most + 1, 'm');
  const std::string refusal =
      "the embedding model's name is 4097 bytes long, more than the 4096 bytes a model name may take, so the store "
      "is not pinned to it: name the model by a shorter name or path";
  for (const auto& pin : std::vector<std::optional<std::string>>{std::nullopt, std::string("mock-384d")}) {
    SCOPED_TRACE(pin.value_or("no pin"));
    if (pin) store->set_meta_value("embedding_model", *pin);
    try {
      store->assert_embedding_model(too_long);
      ADD_FAILURE() << "pinned";
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), refusal);
    }
    EXPECT_EQ(store->get_meta_value("embedding_model"), pin);
  }
  const std::string longest(most, 'm');
  EXPECT_EQ(store->assert_embedding_model(longest), std::nullopt);  // no vector: the pin moves
  EXPECT_EQ(store->assert_embedding_model(longest), longest);
}

TEST_F(SQLiteMetadataTest, StoreMetadataRecord) {
  auto meta = store->get_metadata();
  EXPECT_EQ(meta.node_count, 0);
  EXPECT_EQ(meta.last_modified, std::nullopt);
  ASSERT_TRUE(store->save_node(node("a", "content of a")));
  ASSERT_TRUE(store->save_node(node("b", "content of b")));
  ASSERT_TRUE(store->save_edge(edge("ab", "a", "b")));
  meta = store->get_metadata();
  EXPECT_EQ(meta.node_count, 2);
  EXPECT_EQ(meta.edge_count, 1);
  EXPECT_EQ(meta.created_at->iso(), "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(meta.last_modified->iso(), "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(meta.version, "2.0.0");
  store->set_meta_value("last_modified", "yesterday");
  EXPECT_THROW(store->get_metadata(), base::ValueError);
}

}  // namespace
}  // namespace orvel::testing
