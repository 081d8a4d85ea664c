// Search and the node list on a reopened encrypted store: every memory is
// searched and listed in its own words and with its own confidence, as on the
// same store kept plaintext, though the start left most of them stubs; the
// stubs' records are read beside the graph, never into it.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/security/crypto/symmetric.hpp"
#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/encryption.hpp"
#include "server/engine_fixture.hpp"

namespace orvel::server::testing {
namespace {

// The encrypted store, counting the ids its text read is asked for and
// running a hook once, before the next text read.
class WatchedEncryptedStore : public storage::EncryptedSQLiteBackend {
 public:
  using EncryptedSQLiteBackend::EncryptedSQLiteBackend;

  std::vector<core::StoredNodeText> load_node_texts(const std::vector<std::string>& ids) override {
    texts_asked += ids.size();
    if (auto hook = std::exchange(before_next_read, nullptr)) hook();
    return EncryptedSQLiteBackend::load_node_texts(ids);
  }

  std::atomic<std::size_t> texts_asked{0};
  std::function<void()> before_next_read;
};

// Two answers alike, or where they first differ (the answers are long).
::testing::AssertionResult same_answer(const Json& sealed, const Json& plain) {
  if (sealed == plain) return ::testing::AssertionSuccess();
  const Json patch = Json::diff(plain, sealed);
  std::string shown;
  for (std::size_t i = 0; i < patch.size() && i < 3; ++i) shown += "\n  " + patch[i].dump().substr(0, 300);
  return ::testing::AssertionFailure() << patch.size() << " differences from the plaintext answer, first:" << shown;
}

class EncryptedScanTest : public EngineTest {
 protected:
  static constexpr int kMemories = 600;  // more than one page of the scan

  void SetUp() override {
    EngineTest::SetUp();
    encrypted_path_ = (dir_.path() / "sealed" / "orvel_memory.db").string();
    // The same memories in both stores, none of them used in the last day,
    // so the start warms none: every one is a stub after the reopen.
    const base::Timestamp days_ago = base::system_clock().now().plus_seconds(-3 * 86400.0);
    std::vector<storage::NodePtr> records;
    for (int i = 0; i < kMemories; ++i) {
      auto node = core::MemoryNode::create(content_of(i));
      node->state = i % 50 == 7 ? core::NodeState::RETRACTED : core::NodeState::ACTIVE;
      node->epistemic.classification = i % 3 == 0   ? core::EpistemicClassification::FACT
                                       : i % 3 == 1 ? core::EpistemicClassification::ASSUMPTION
                                                    : core::EpistemicClassification::SPECULATION;
      node->epistemic.confidence = 0.05 + 0.1 * (i % 10);
      node->temporal.created_at = node->temporal.last_accessed = days_ago;
      records.push_back(node);
      if (node->state == core::NodeState::RETRACTED) ++retracted_;
    }
    engine_->close();
    {
      auto plain = storage::SQLiteBackend::open(db_path_);
      ASSERT_EQ(plain->save_nodes_bulk(records), kMemories);
      plain->close();
    }
    {
      auto sealed = storage::EncryptedSQLiteBackend::open(encrypted_path_, unlocked_manager());
      ASSERT_EQ(sealed->save_nodes_bulk(records), kMemories);
      // Some payloads live in the cold sidecar.
      for (int i = 0; i < kMemories; i += 97) ASSERT_GT(sealed->archive_node(records[i]->id), 0);
      sealed->close();
    }
    engine_ = make_engine();
    engine_->initialize();
    encrypted_ = open_encrypted_engine();
  }
  void TearDown() override {
    if (encrypted_) encrypted_->close();
    EngineTest::TearDown();
  }

  static std::string content_of(int i) {
    return "Halvardkeeper note " + std::to_string(i) + ": the " + (i % 2 ? "west" : "east") +
           " gate opens at dawn and closes when the lanterns are lit";
  }

  // A store's close wipes its manager: every opening gets one of its own.
  std::shared_ptr<storage::StorageEncryptionManager> unlocked_manager() const {
    auto manager = std::make_shared<storage::StorageEncryptionManager>();
    manager->_activate_dek(key_.view());
    return manager;
  }

  std::unique_ptr<OrvelEngine> open_encrypted_engine() {
    store_ = storage::SQLiteBackend::open<WatchedEncryptedStore>(encrypted_path_, unlocked_manager());
    StorageBoot boot;
    boot.backend = store_;
    boot.encrypted = true;
    auto engine = std::make_unique<OrvelEngine>(encrypted_path_, "mock", boot);
    engine->set_reranker(settled_rerank_stage());
    engine->initialize();
    return engine;
  }

  core::MemoryGraph& sealed_graph() const { return *encrypted_->graph(); }

  security::crypto::SecureBuffer key_ = security::crypto::generate_symmetric_key();
  std::string encrypted_path_;
  std::shared_ptr<WatchedEncryptedStore> store_;
  std::unique_ptr<OrvelEngine> encrypted_;
  int retracted_ = 0;
};

TEST_F(EncryptedScanTest, SearchAndTheNodeListAnswerAsOnThePlaintextStore) {
  ASSERT_EQ(sealed_graph().node_count(), static_cast<std::size_t>(kMemories));
  ASSERT_EQ(sealed_graph().materialized_count(), 0u) << "the start warms none of them";
  // One memory shown on each store: paged in, the rest stay stubs.
  const std::string shown = sealed_graph().node_ids()[3];
  ASSERT_FALSE(engine_->show(shown).contains("error"));
  ASSERT_FALSE(encrypted_->show(shown).contains("error"));
  const std::size_t materialized = sealed_graph().materialized_count();
  const auto hot = sealed_graph().hot_cache().size();
  const auto accessed = sealed_graph().get_dirty_access_counter_ids();

  const Json everything = encrypted_->search("Halvardkeeper", false, 100000);
  EXPECT_EQ(everything["total_matches"], kMemories - retracted_);
  EXPECT_TRUE(same_answer(everything, engine_->search("Halvardkeeper", false, 100000)));
  for (const char* pattern : {"note 17:", "WEST gate", "lanterns are lit$", "note 9[0-9]?:"}) {
    SCOPED_TRACE(pattern);
    const Json found = encrypted_->search(pattern, false, 100000);
    EXPECT_GT(found["total_matches"], 0);
    EXPECT_TRUE(same_answer(found, engine_->search(pattern, false, 100000)));
  }
  // The stubs' placeholder is no memory's text.
  EXPECT_EQ(encrypted_->search("ENCRYPTED")["total_matches"], 0);

  for (const char* filter : {"", "facts", "speculations"}) {
    SCOPED_TRACE(filter);
    const Json listed = encrypted_->nodes(filter, 100000);
    EXPECT_TRUE(same_answer(listed, engine_->nodes(filter, 100000)));
    EXPECT_GT(listed["nodes"].size(), 100u);
    // Each entry in the memory's own words and with its own confidence.
    std::size_t wrong = 0;
    std::string first_wrong;
    for (const Json& entry : listed["nodes"]) {
      const std::string preview = entry["content_preview"];
      const int i = preview.rfind("Halvardkeeper note ", 0) == 0 ? std::atoi(preview.c_str() + 19) : -1;
      if (i >= 0 && preview == content_of(i).substr(0, 60) + "..." &&
          std::abs(entry["confidence"].get<double>() - (0.05 + 0.1 * (i % 10))) < 1e-12)
        continue;
      if (wrong++ == 0) first_wrong = entry.dump();
    }
    EXPECT_EQ(wrong, 0u) << "first: " << first_wrong;
  }

  // Read beside the graph: nothing paged in, cached or counted.
  EXPECT_EQ(sealed_graph().materialized_count(), materialized);
  EXPECT_EQ(sealed_graph().hot_cache().size(), hot);
  EXPECT_EQ(sealed_graph().get_dirty_access_counter_ids(), accessed);

  // The match limit still ends the scan early: one first page of records.
  store_->texts_asked = 0;
  const Json first = encrypted_->search("Halvardkeeper", false, 5);
  ASSERT_EQ(first["total_matches"], 5);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(first["matches"][k], everything["matches"][k]);
  EXPECT_GT(store_->texts_asked, 0u);
  EXPECT_LT(store_->texts_asked, static_cast<std::size_t>(kMemories) / 2);
}

TEST_F(EncryptedScanTest, MemoriesForgottenOrPagedInWhileTheirPageIsReadAreTakenAsTheyThenStand) {
  // Two memories of the first page that the search matches.
  std::vector<std::string> first_page;
  for (const auto& node : sealed_graph().all_raw_nodes()) {
    auto held = sealed_graph().lock();
    if (node->state != core::NodeState::RETRACTED) first_page.push_back(node->id);
    if (first_page.size() == 2) break;
  }
  ASSERT_EQ(first_page.size(), 2u);
  const std::string forgotten = first_page[0];
  const std::string changed = first_page[1];
  // Another caller, while the scan reads its first page of records: the
  // read holds neither the graph's lock nor the engine's, so it finishes.
  std::thread other;
  std::future<void> other_done;
  store_->before_next_read = [&] {
    std::packaged_task<void()> work([&] {
      ASSERT_FALSE(encrypted_->forget(forgotten, "", false, /*reclaim=*/false).contains("error"));
      auto node = sealed_graph().get_node(changed);
      ASSERT_NE(node, nullptr);
      {
        auto held = sealed_graph().lock();
        node->content = "Halvardkeeper note rewritten in memory while the page was read";
      }
      sealed_graph().update_node(node);
    });
    other_done = work.get_future();
    other = std::thread(std::move(work));
    EXPECT_EQ(other_done.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the read holds a lock another caller needs";
  };
  const Json r = encrypted_->search("Halvardkeeper", false, 100000);
  other.join();
  other_done.get();
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["total_matches"], kMemories - retracted_ - 1);
  std::unordered_set<std::string> matched;
  for (const Json& m : r["matches"]) {
    matched.insert(m["node_id"]);
    if (m["node_id"] == changed) {
      EXPECT_EQ(m["content"], "Halvardkeeper note rewritten in memory while the page was read");
    }
  }
  EXPECT_FALSE(matched.contains(forgotten));
  EXPECT_TRUE(matched.contains(changed));
}

}  // namespace
}  // namespace orvel::server::testing
