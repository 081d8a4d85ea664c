#pragma once
// A fresh engine on a temporary SQLite store with the mock provider.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/core/graph.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "storage/fake_backend.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

namespace orvel::server::testing {

using Json = nlohmann::ordered_json;

// How often `marker` stands in the bytes of the store file and its
// write-ahead log (missing files count 0).
inline std::int64_t occurrences_on_disk(const std::string& db_path, const std::string& marker) {
  std::int64_t n = 0;
  for (const std::string& file : {db_path, db_path + "-wal"}) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + marker.size())) ++n;
  }
  return n;
}

// The descriptors this process holds open on the store at `db_path` or on a
// file beside it named after it (its log, its index, its sidecar, its lock).
inline int descriptors_of(const std::string& db_path) {
  const std::string store = std::filesystem::weakly_canonical(db_path).string();
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    if (!link_ec && target.string().starts_with(store)) ++n;
  }
  return n;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("ORVEL_DISABLE_EXTENSION");
    env_.unset("ORVEL_RERANK");
    // The default cross-encoder stage must find no model and fetch none.
    env_.set("HF_HUB_OFFLINE", "1");
    env_.set("HUGGINGFACE_HUB_CACHE", (dir_.path() / "hub").string());
    db_path_ = (dir_.path() / "db" / "orvel_memory.db").string();
    engine_ = make_engine();
    engine_->initialize();
  }
  void TearDown() override {
    if (engine_) engine_->close();
    clear_extension_builder();
  }
  std::unique_ptr<OrvelEngine> make_engine() const {
    auto engine = std::make_unique<OrvelEngine>(db_path_, "mock");
    engine->set_reranker(settled_rerank_stage());
    return engine;
  }
  // The default cross-encoder stage with its load already tried: the hub is
  // offline and empty, so the stage is disabled before the engine starts and
  // no pre-warm thread changes what status reports while a test runs.
  static std::shared_ptr<RecallReranker> settled_rerank_stage() {
    auto stage = make_query_reranker();
    stage->prewarm();
    return stage;
  }
  // Closes the engine and opens a new one on the same store.
  void reopen() {
    engine_->close();
    engine_ = make_engine();
    engine_->initialize();
  }
  // Closes the engine and opens one on a store that keeps tombstones but no
  // identity rows beside a memory's record, so that a memory's switch
  // identities stay in its record.
  void reopen_on_a_store_that_keeps_identities_in_records() {
    engine_->close();
    auto fake = std::make_shared<orvel::testing::FakeBackend>();
    fake->keep_tombstones = true;
    StorageBoot boot;
    boot.backend = fake;
    engine_ = std::make_unique<OrvelEngine>(db_path_, "mock", boot);
    engine_->set_reranker(settled_rerank_stage());
    engine_->initialize();
  }
  storage::SQLiteBackend* sqlite() const {
    auto* backend = dynamic_cast<storage::SQLiteBackend*>(engine_->storage().get());
    if (!backend) throw std::logic_error("the engine's store is not SQLite");
    return backend;
  }
  core::MemoryGraph& graph() const { return *engine_->graph(); }
  std::string remember_id(const std::string& content) {
    Json r = engine_->remember(content);
    EXPECT_FALSE(r.contains("error")) << r.dump();
    return r.value("node_id", std::string());
  }
  // A remember of `content` with its context line (a switch's, say); the
  // answer, which must be no error.
  Json remember_with_context(const std::string& content, const std::string& context) {
    RememberRequest request;
    request.content = content;
    request.context = context;
    Json r = engine_->remember(request);
    EXPECT_FALSE(r.contains("error")) << r.dump();
    return r;
  }

  orvel::testing::TempDir dir_;
  orvel::testing::EnvScope env_;
  std::string db_path_;
  std::unique_ptr<OrvelEngine> engine_;
};

}  // namespace orvel::server::testing
