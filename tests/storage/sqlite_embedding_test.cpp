// The stored embedding layout and the embedding column operations.
#include "sqlite_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::testing {
namespace {

using storage::Bytes;
using V = std::vector<float>;

// Checks how float vectors become blobs and come back, first through pack_embedding and
// unpack_embedding alone, then through the embedding column of a store. A sealed blob starts with
// a marker that tells it from a plain one, and opens only with the cipher and the node id it was
// sealed for. The store tests then cover bulk updates, clearing, listing nodes that lack a vector,
// and a backend that seals what it writes. Absent vectors, empty vectors and unreadable blobs are
// kept apart throughout, since each is stored or reported differently.
Bytes bytes_of(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(SQLiteEmbeddingCodec, PlainLayout) {
  const std::vector<float> v{1.0f, -2.5f};
  auto packed = storage::pack_embedding(v);
  ASSERT_TRUE(packed);
  // Four bytes per float, lowest byte first: 1.0f is 0x3F800000 and is stored as 00 00 80 3F, and
  // -2.5f is 0xC0200000, stored as 00 00 20 C0.
  EXPECT_EQ(*packed, bytes_of({0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}));
  EXPECT_EQ(storage::unpack_embedding(*packed), v);
  // Doubles are narrowed to floats before packing, so the same two numbers give the same eight
  // bytes.
  const std::vector<double> wide{1.0, -2.5};
  EXPECT_EQ(storage::pack_embedding(std::span<const double>(wide)), packed);
  // No vector packs to no blob, unlike an empty vector, which packs to a blob of length zero.
  EXPECT_EQ(storage::pack_embedding(std::optional<std::vector<float>>()), std::nullopt);
}

TEST(SQLiteEmbeddingCodec, CodecTable) {
  FakeCipher cipher;
  const std::vector<float> v384(384, 0.25f);
  struct Case {
    const char* name;
    std::optional<std::vector<float>> vector;
    bool sealed;
    std::size_t size;
  };
  // A plain blob is 384 * 4 = 1536 bytes. Sealing adds 36: the fake cipher's 12-byte nonce and
  // 16-byte tag, and 8 bytes of marker in front. That is why a sealed empty vector still has a
  // size, and can be told from no vector when it is read back.
  const Case cases[] = {
      {"384 plain", v384, false, 1536},
      {"384 sealed", v384, true, 1572},
      {"empty plain", std::vector<float>{}, false, 0},
      {"empty sealed", std::vector<float>{}, true, 36},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto packed = storage::pack_embedding(*c.vector, c.sealed ? &cipher : nullptr, "node-1");
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->size(), c.size);
    EXPECT_EQ(storage::is_encrypted_embedding(*packed), c.sealed);
    auto back = storage::unpack_embedding(*packed, c.sealed ? &cipher : nullptr, "node-1");
    if (c.vector->empty() && !c.sealed)
      EXPECT_EQ(back, std::nullopt);  // a zero-length plain blob is no vector
    else
      EXPECT_EQ(back, c.vector);
  }
}

TEST(SQLiteEmbeddingCodec, UnreadableBlobsGiveNoVector) {
  FakeCipher cipher;
  const std::vector<float> v{1.0f, 2.0f};
  auto sealed = *storage::pack_embedding(v, &cipher, "node-1");
  const Bytes magic(std::begin(storage::EMBEDDING_ENVELOPE_MAGIC), std::end(storage::EMBEDDING_ENVELOPE_MAGIC));
  LogCapture logs;
  // A null log means that the case must pass without any log record; otherwise the text must
  // appear in exactly one warning.
  struct Case {
    const char* name;
    Bytes blob;
    storage::RecordCipher* enc;
    std::string node_id;
    const char* log;
  };
  // Ten bytes are not a whole number of 4-byte floats. The sealed blob fails without a cipher, and
  // also under node-2, because the tag was made with node-1. The bare marker counts as sealed but
  // leaves the cipher nothing to open, and FakeCipher refuses input under 28 bytes.
  const Case cases[] = {
      {"short plain blob", Bytes(10, 1), nullptr, "n", nullptr},
      {"sealed without a key", sealed, nullptr, "", "encrypted embedding for node <unknown> read without a key"},
      {"wrong node id", sealed, &cipher, "node-2", "embedding for node node-2 failed to decrypt"},
      {"magic only", magic, &cipher, "node-1", "embedding for node node-1 failed to decrypt"},
      {"empty", Bytes{}, &cipher, "node-1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the counts below do not include the warnings of earlier ones.
    logs.clear();
    EXPECT_EQ(storage::unpack_embedding(c.blob, c.enc, c.node_id), std::nullopt);
    if (c.log)
      EXPECT_EQ(logs.count(spdlog::level::warn, c.log), 1u) << logs.text();
    else
      EXPECT_EQ(logs.records().size(), 0u) << logs.text();
  }
  // Detection looks at the marker alone, not at whether the rest can be opened; a marker cut to 7
  // bytes no longer matches.
  EXPECT_TRUE(storage::is_encrypted_embedding(magic));
  EXPECT_FALSE(storage::is_encrypted_embedding(std::span(magic).first(7)));
  // A plain vector still reads on a backend that seals.
  EXPECT_EQ(storage::unpack_embedding(*storage::pack_embedding(v), &cipher, "x"), v);
}

// The nodes are saved without vectors. They have to exist before a test starts, because the bulk
// update changes existing rows and does not insert any.
class SQLiteEmbeddingTest : public SQLiteTest {
 public:
  void SetUp() override {
    store = open_store();
    for (auto id : {"a", "b", "c"}) ASSERT_TRUE(store->save_node(node(id, std::string("node ") + id)));
  }
  std::shared_ptr<storage::SQLiteBackend> store;
};

TEST_F(SQLiteEmbeddingTest, UpdateEmbeddingsBulk) {
  const auto stamp = store->get_meta_value("last_modified");
  EXPECT_EQ(store->update_embeddings_bulk({}), 0);
  store->set_incident_write_lock(true);
  EXPECT_EQ(store->update_embeddings_bulk({{"a", V{1.0f}}}), 0);
  store->set_incident_write_lock(false);
  EXPECT_EQ(store->get_meta_value("last_modified"), stamp);
  // The result counts rows that were changed: a and b give 2, and zzz matches no node. The empty
  // vector for b counts as a write although it reads back as no vector.
  EXPECT_EQ(store->update_embeddings_bulk({{"a", V{1.0f, 2.0f}}, {"zzz", V{1.0f}}, {"b", V{}}}), 2);
  EXPECT_EQ(*store->load_node("a")->content_embedding, (std::vector<float>{1.0f, 2.0f}));
  auto pairs = store->load_node_embeddings().collect();
  ASSERT_EQ(pairs.size(), 1u);  // b's zero-length blob is no vector
  EXPECT_EQ(pairs[0].first, "a");
}

TEST_F(SQLiteEmbeddingTest, AnAbsentVectorClearsTheColumn) {
  // Tells NULL from a zero-length blob, which load_node would not show. scalar also gives
  // monostate when no row matches, so the id passed in must exist.
  const auto column_is_null = [](storage::SQLiteBackend& b, const char* id) {
    return std::holds_alternative<std::monostate>(
        scalar(b, "SELECT embedding FROM nodes WHERE id = ?", {std::string(id)}));
  };
  ASSERT_EQ(store->update_embeddings_bulk({{"a", V{1.0f}}, {"b", V{2.0f}}}), 2);
  EXPECT_EQ(store->update_embeddings_bulk({{"a", std::nullopt}}), 1);
  EXPECT_TRUE(column_is_null(*store, "a"));
  EXPECT_FALSE(store->load_node("a")->content_embedding);
  EXPECT_FALSE(column_is_null(*store, "b"));
  store->close();

  // On a sealing backend too: NULL, never a sealed empty vector.
  auto sealing =
      storage::SQLiteBackend::open<CipherBackend>(store_path(), options(), std::make_shared<FakeCipher>());
  // Node b still holds the plain vector written by the first store, so this has something to
  // clear. A sealed empty vector would have left a 36-byte blob here instead of NULL.
  EXPECT_EQ(sealing->update_embeddings_bulk({{"b", std::nullopt}}), 1);
  EXPECT_TRUE(column_is_null(*sealing, "b"));
  EXPECT_FALSE(sealing->load_node("b")->content_embedding);
  EXPECT_TRUE(sealing->load_node_embeddings().collect().empty());
}

TEST_F(SQLiteEmbeddingTest, UpdateEmbeddingsBulkIsGuardedAndAFailureIsAnError) {
  auto other = raw_connection();
  // Takes the write lock of the file from a second connection. The short busy timeout below lets
  // the update give up after about 20 ms.
  other->exec("BEGIN IMMEDIATE");
  store->execute_raw("PRAGMA busy_timeout = 20");
  LogCapture logs;
  EXPECT_THROW(store->update_embeddings_bulk({{"a", V{1.0f}}}), storage::sqlite::SqliteError);
  EXPECT_TRUE(logs.contains("Bulk embedding update failed"));
  // The other connection has to let go of the write lock before the metadata write below can
  // succeed.
  other->rollback();

  store->set_meta_value("encrypted", "true");
  // Opened after the marker was set and without a cipher, so this backend refuses to store plain
  // vectors in a store marked as encrypted, and node a stays without one.
  auto reopened = open_store();
  EXPECT_THROW(reopened->update_embeddings_bulk({{"a", V{1.0f}}}), storage::PermanentPersistError);
  EXPECT_FALSE(reopened->load_node("a")->content_embedding);
}

// The nodes without a vector: no embedding or an empty one, listed in id
// order page by page; a vector that does not open is a vector all the same.
TEST_F(SQLiteEmbeddingTest, ListsTheNodesWithoutAVector) {
  for (auto id : {"d", "e", "f", "g"}) ASSERT_TRUE(store->save_node(node(id, std::string("node ") + id)));
  // Of the seven nodes, b gets a vector and d a 2-byte blob that cannot be read but still counts
  // as one. That leaves a, c, e, g and f, whose blob is empty: five.
  store->update_embeddings_bulk({{"b", V{1.0f}}, {"f", V{}}});
  store->execute_raw("UPDATE nodes SET embedding = X'0102' WHERE id = 'd'");  // does not open
  EXPECT_EQ(store->count_nodes_without_embedding(), 5);
  // The sizes cover one id per page, a last page that is partly filled, a page that holds exactly
  // all five, and one larger than the list.
  for (const std::int64_t page : {1, 2, 5, 100}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(store->iter_node_ids_without_embedding(page).collect(),
              (std::vector<std::string>{"a", "c", "e", "f", "g"}));
  }
  // A node that gains a vector while the listing runs is left out of the pages still to come.
  auto cursor = store->iter_node_ids_without_embedding(2);
  // With two ids per page, a and c have been fetched by now. Node f gets its vector before its
  // page is read, so the rest is c, e and g.
  EXPECT_EQ(cursor.next(), "a");
  store->update_embeddings_bulk({{"f", V{2.0f}}});
  EXPECT_EQ(cursor.collect(), (std::vector<std::string>{"c", "e", "g"}));
}

TEST_F(SQLiteEmbeddingTest, SealingBackendWarnsAboutPlaintextVectorsAtTheEndOfAPass) {
  store->update_embeddings_bulk({{"a", V{1.0f}}, {"b", V{2.0f}}});
  store->close();
  auto cipher = std::make_shared<FakeCipher>();
  auto sealing = storage::SQLiteBackend::open<CipherBackend>(store_path(), options(), cipher);
  // Only c is written through the cipher. The vectors of a and b stay plain from the first store,
  // which gives the 2 of 3 in the warning.
  sealing->update_embeddings_bulk({{"c", V{3.0f}}});
  auto blob = std::get<storage::sqlite::Blob>(
      scalar(*sealing, "SELECT embedding FROM nodes WHERE id = 'c'"));
  EXPECT_TRUE(storage::is_encrypted_embedding(blob));
  EXPECT_EQ(*sealing->load_node("c")->content_embedding, std::vector<float>{3.0f});

  LogCapture logs;
  auto cursor = sealing->load_node_embeddings();
  ASSERT_TRUE(cursor.next());
  EXPECT_FALSE(logs.contains("PLAINTEXT"));  // a consumer that stops early causes no warning
  // Reading to the end triggers the warning, as only then are all the stored vectors counted.
  auto rest = cursor.collect();
  EXPECT_EQ(rest.size(), 2u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "[i-0118] 2 of 3 stored embeddings are still PLAINTEXT"), 1u);
}

}  // namespace
}  // namespace orvel::testing
