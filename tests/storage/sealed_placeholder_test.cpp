// A node whose content is still its in-memory sealing placeholder
// ("[ENCRYPTED:<id>]") is never written over the stored text, by any backend
// and through any node write.
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "orvel/storage/memory_backend.hpp"
#include "storage/encrypted_fixture.hpp"

namespace orvel::testing {
namespace {

// Saves a node, then tries to save its placeholder over it, once for each backend in the table at
// the end. Each case pairs a name with a function that opens a store from the running fixture, so
// the same body drives the memory, SQLite and encrypted stores. The single save, the bulk save
// and, where the store offers it, the bulk write session are tried in turn against the same stored
// row.
struct BackendCase {
  const char* name;
  std::function<std::shared_ptr<storage::StorageBackend>(EncryptedStoreTest&)> open;

  // GoogleTest finds this by argument-dependent lookup and prints the name; without it a failure
  // would show the struct's raw bytes.
  friend void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }
};

class SealedPlaceholderGuard : public EncryptedStoreTest, public ::testing::WithParamInterface<BackendCase> {};

TEST_P(SealedPlaceholderGuard, NeverReplacesTheStoredText) {
  auto store = GetParam().open(*this);
  ASSERT_TRUE(store->save_node(node("s", "the real text of s")));

  // The id inside the brackets matches the node's own id, which is what gets the save refused.
  auto unopened = node("s", "[ENCRYPTED:s]");
  EXPECT_FALSE(store->save_node(unopened));
  // In a bulk save only that node is left out; another node's sentinel is
  // just text.
  EXPECT_EQ(store->save_nodes_bulk({unopened, node("t", "[ENCRYPTED:s]")}), 1);
  // The session and the unsaved-id report belong to SQLiteBackend, so a store of another type
  // yields null here and skips them.
  if (auto* sqlite = dynamic_cast<storage::SQLiteBackend*>(store.get())) {
    EXPECT_EQ(sqlite->last_unsaved_node_ids(), storage::IdSet{"s"});
    auto session = sqlite->bulk_write_session([&](const auto& s) { s->write_nodes({unopened}); });
    EXPECT_EQ(session->saved_nodes, 0);
    EXPECT_EQ(session->unsaved_node_ids, storage::IdSet{"s"});
  }

  EXPECT_EQ(store->load_node("s")->content, "the real text of s");
  EXPECT_EQ(store->load_node("t")->content, "[ENCRYPTED:s]");
  // One row is s from the first save, the other is t from the bulk save; the refused writes added
  // none.
  EXPECT_EQ(store->count_nodes(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    EveryBackend, SealedPlaceholderGuard,
    ::testing::Values(BackendCase{"memory", [](EncryptedStoreTest&) -> std::shared_ptr<storage::StorageBackend> {
                                    return std::make_shared<storage::MemoryBackend>();
                                  }},
                      BackendCase{"sqlite",
                                  [](EncryptedStoreTest& t) -> std::shared_ptr<storage::StorageBackend> {
                                    return t.open_store();
                                  }},
                      BackendCase{"encrypted",
                                  [](EncryptedStoreTest& t) -> std::shared_ptr<storage::StorageBackend> {
                                    return t.open_encrypted();
                                  }}),
    [](const ::testing::TestParamInfo<BackendCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvel::testing
