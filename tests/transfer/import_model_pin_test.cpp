// A store an import filled holds memories and no vectors: an engine running
// another model than the one the store was first opened with takes it, pins
// that model and embeds the memories; once vectors are stored, the store
// refuses any other model again.
#include <string>

#include <gtest/gtest.h>

#include "cli/cli_fixture.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/embeddings/provider.hpp"
#include "server/engine_fixture.hpp"

namespace orvel::server::testing {
namespace {

using orvel::cli::testing::fill_store;
using orvel::cli::testing::run_cli;

class ImportedStoreModelTest : public EngineTest {
 protected:
  void SetUp() override {
    for (const char* name : {"ORVEL_STORAGE_PASSWORD", "ORVEL_STORAGE_KEY_SOURCE", "ORVEL_STORAGE_KEY_COMMAND",
                             "ORVEL_RECOVERY_KEY", "TAVO_RECOVERY_KEY", "TAVO_STORAGE_PASSWORD", "ORVEL_ALLOW_PLAINTEXT"})
      env_.unset(name);
    EngineTest::SetUp();
  }
  // The model the closed store is pinned to.
  std::string pinned_model() const {
    storage::sqlite::Connection raw(db_path_);
    const auto row = raw.query_one("SELECT value FROM metadata WHERE key = 'embedding_model'");
    return row ? std::get<std::string>((*row)[0]) : std::string("<none>");
  }
  // An engine on the store with the mock provider of `dimension`, whose model is "mock-<dimension>d".
  std::unique_ptr<OrvelEngine> engine_with_model(std::size_t dimension) const {
    auto engine = make_engine();
    engine->set_provider(std::make_shared<embeddings::MockEmbeddingProvider>(dimension));
    return engine;
  }
};

TEST_F(ImportedStoreModelTest, AStoreWithoutVectorsTakesTheRunningModelAndIsEmbedded) {
  // The mock engine's first start made the store and pinned it to its model.
  engine_->close();
  ASSERT_EQ(pinned_model(), "mock-384d");

  // Memories from elsewhere, exported and imported as a user does.
  const std::vector<std::string> texts = {"The harbour ferry leaves at seven", "Mira keeps bees on the roof",
                                          "The archive key hangs by the door"};
  std::vector<base::Json> records;
  for (std::size_t i = 0; i < texts.size(); ++i)
    records.push_back({{"id", "imported-" + std::to_string(i)}, {"content", texts[i]}, {"node_type", "fact"},
                       {"state", "active"}});
  fill_store(dir_.path() / "elsewhere.db", records);
  const std::string file = (dir_.path() / "moved.jsonl.gz").string();
  const auto exported = run_cli({"export", "--db", (dir_.path() / "elsewhere.db").string(), "--out", file});
  ASSERT_EQ(exported.code, 0) << exported.err;
  const auto imported = run_cli({"import", "--data-dir", dir_.path().string(), "--in", file});
  ASSERT_EQ(imported.code, 0) << imported.err;

  // Another model: taken, pinned, and every memory embedded under it.
  engine_ = engine_with_model(16);
  ASSERT_NO_THROW(engine_->initialize());
  EXPECT_EQ(sqlite()->get_meta_value("embedding_model"), "mock-16d");
  EXPECT_EQ(engine_->embed_stored_without_vectors(), 3);
  EXPECT_EQ(engine_->status()["embedded_count"], 3);
  EXPECT_EQ(sqlite()->count_nodes_without_embedding(), 0);
  const Json found = engine_->recall(texts[1], 1);
  ASSERT_FALSE(found.value("nodes", Json::array()).empty()) << found.dump();
  EXPECT_EQ(found["nodes"][0]["node_id"], "imported-1");
  engine_->close();

  // The store holds that model's vectors now: the first model is refused,
  // and the pin stays.
  engine_ = make_engine();
  try {
    engine_->initialize();
    ADD_FAILURE() << "a store with vectors took another model";
  } catch (const base::ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("embedding model mismatch: this store's vectors were produced by "
                                          "'mock-16d' and the running service is 'mock-384d'.",
                                          0),
              0u)
        << e.what();
  }
  engine_->close();
  EXPECT_EQ(pinned_model(), "mock-16d");
}

// One stored vector is enough: a store the mock engine wrote one memory into
// refuses another model, and nothing of it changes.
TEST_F(ImportedStoreModelTest, AStoreWithOneVectorRefusesAnotherModel) {
  remember_id("One memory, embedded by the mock model");
  engine_->close();
  engine_ = engine_with_model(16);
  EXPECT_THROW(engine_->initialize(), base::ValueError);
  engine_->close();
  EXPECT_EQ(pinned_model(), "mock-384d");
}

}  // namespace
}  // namespace orvel::server::testing
