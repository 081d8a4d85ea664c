// The pass that embeds the memories a store holds without a vector (as an
// import brings them in), and the corroborating remember that embeds one.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include <gtest/gtest.h>

#include "orvel/agents/agents.hpp"
#include "orvel/agents/decay_agent.hpp"
#include "orvel/agents/fact_digestion_agent.hpp"
#include "orvel/embeddings/provider.hpp"
#include "orvel/embeddings/worker_provider.hpp"
#include "orvel/events/bus.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/signals.hpp"
#include "orvel/storage/auto_persist.hpp"
#include "server/engine_fixture.hpp"
#include "support/fake_llm_provider.hpp"
#include "support/log_capture.hpp"
#include "support/wait_until.hpp"

namespace orvel::server::testing {
namespace {

using orvel::testing::LogCapture;
namespace fs = std::filesystem;

std::string memory_text(int i) { return "Imported memory number " + std::to_string(i) + " about the harbour"; }

// Answers as the mock provider. Its `gate_at`-th embed_batch call (1-based;
// 0: none) waits until open() is called; with `fail_batches` every
// embed_batch call fails as a worker that went away does.
class TestProvider : public embeddings::EmbeddingProvider {
 public:
  explicit TestProvider(int gate_at = 0, bool fail_batches = false) : gate_at_(gate_at), fail_(fail_batches) {}
  std::size_t dimension() override { return inner_.dimension(); }
  std::string model_name() const override { return inner_.model_name(); }
  embeddings::Embedding embed(std::string_view text) override { return inner_.embed(text); }
  std::vector<embeddings::Embedding> embed_batch(std::span<const std::string> texts) override {
    std::unique_lock held(mu_);
    const int call = ++batch_calls_;
    changed_.notify_all();
    if (fail_) throw std::runtime_error("the embedding worker went away");
    if (call == gate_at_) changed_.wait(held, [&] { return open_; });
    held.unlock();
    return inner_.embed_batch(texts);
  }
  // Waits until the gated call has come.
  bool wait_for_gate() {
    std::unique_lock held(mu_);
    return changed_.wait_for(held, std::chrono::seconds(60), [&] { return batch_calls_ >= gate_at_; });
  }
  void open() {
    std::lock_guard held(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int batch_calls() {
    std::lock_guard held(mu_);
    return batch_calls_;
  }

 private:
  embeddings::MockEmbeddingProvider inner_;
  const int gate_at_;
  const bool fail_;
  std::mutex mu_;
  std::condition_variable changed_;
  int batch_calls_ = 0;
  bool open_ = false;
};

// An SQLite store that refuses to save the memories a test names, as a store
// whose writes fail does: a corroboration of one of them is taken back.
class RefusingStore : public storage::SQLiteBackend {
 public:
  using SQLiteBackend::SQLiteBackend;
  bool save_node(const NodePtr& node) override {
    {
      std::lock_guard held(mu_);
      if (refused_.count(node->id)) return false;
    }
    return SQLiteBackend::save_node(node);
  }
  void refuse(const std::string& id) {
    std::lock_guard held(mu_);
    refused_.insert(id);
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> refused_;
};

class EngineBackfillTest : public EngineTest {
 protected:
  // `count` memories in the store, none with a stored vector (as an import
  // leaves them), and an engine started on it with `provider` (the mock one
  // when none). Returns the ids in id order, the order the pass takes.
  std::vector<std::string> store_without_vectors(int count) {
    Json items = Json::array();
    for (int i = 0; i < count; ++i) items.push_back(memory_text(i));
    Json r = engine_->remember_batch(items);
    EXPECT_EQ(r["stored"], count) << r.dump();
    sqlite()->execute_raw("UPDATE nodes SET embedding = NULL");
    std::vector<std::string> ids;
    for (const auto& item : r["items"]) ids.push_back(item["node_id"]);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  void restart(std::shared_ptr<embeddings::EmbeddingProvider> provider = nullptr) {
    engine_->close();
    engine_ = make_engine();
    if (provider) engine_->set_provider(std::move(provider));
    engine_->initialize();
  }
  // The same on a store that refuses the saves it is told to.
  std::shared_ptr<RefusingStore> restart_on_refusing_store(std::shared_ptr<embeddings::EmbeddingProvider> provider) {
    engine_->close();
    auto store = storage::SQLiteBackend::open<RefusingStore>(db_path_);
    StorageBoot boot;
    boot.backend = store;
    engine_ = std::make_unique<OrvelEngine>(db_path_, "mock", boot);
    engine_->set_reranker(settled_rerank_stage());
    engine_->set_provider(std::move(provider));
    engine_->initialize();
    return store;
  }
  std::int64_t embedded_count() { return engine_->status()["embedded_count"].get<std::int64_t>(); }
  std::int64_t stored_without_vector() { return sqlite()->count_nodes_without_embedding(); }
  // Whether recall of the memory's exact text answers that memory first.
  bool recall_finds(const std::string& id, const std::string& text) {
    const Json r = engine_->recall(text, 3);
    return r.contains("nodes") && !r["nodes"].empty() && r["nodes"][0]["node_id"] == id;
  }
};

// Every memory without a stored vector is embedded, those the graph holds as
// stubs too, with the vector the provider gives its text, written to the
// store and filed for recall; a stored vector that does not open is left as
// it is, and the next pass finds nothing to do.
TEST_F(EngineBackfillTest, EmbedsEveryStoredMemoryWithoutAVector) {
  constexpr int kCount = 600;
  auto ids = store_without_vectors(kCount);
  const std::string unopenable = ids[5];
  sqlite()->execute_raw("UPDATE nodes SET embedding = X'DEADBE' WHERE id = ?", {unopenable});
  sqlite()->execute_raw("UPDATE nodes SET embedding = X'' WHERE id = ?", {ids[6]});  // an empty vector is none
  restart();
  ASSERT_EQ(graph().node_count(), static_cast<std::size_t>(kCount));
  std::string stub_id;
  std::string full_id;
  for (const auto& id : ids) {
    if (id == unopenable) continue;
    (graph().is_materialized_id(id) ? full_id : stub_id) = id;
  }
  ASSERT_FALSE(stub_id.empty()) << "the boot graph holds every memory in full";
  ASSERT_FALSE(full_id.empty());
  const std::string stub_text = sqlite()->load_node(stub_id)->content;
  EXPECT_EQ(embedded_count(), 0);
  EXPECT_FALSE(recall_finds(stub_id, stub_text));

  LogCapture logs(spdlog::level::info);
  EXPECT_EQ(engine_->embed_stored_without_vectors(), kCount - 1);
  EXPECT_EQ(embedded_count(), kCount - 1);
  EXPECT_EQ(logs.count(spdlog::level::info, "embedded 599 stored memories that had no vector"), 1u) << logs.text();
  EXPECT_EQ(logs.count(spdlog::level::warn, ""), 0u) << logs.text();
  EXPECT_TRUE(recall_finds(stub_id, stub_text));
  EXPECT_FALSE(graph().is_materialized_id(stub_id) && !graph().get_node_thin(stub_id)->content_embedding);
  EXPECT_TRUE(graph().get_node_thin(full_id)->content_embedding) << "a memory held in full takes its vector too";
  const auto stored = sqlite()->load_node(stub_id);
  ASSERT_TRUE(stored->content_embedding);
  EXPECT_EQ(*stored->content_embedding, embeddings::MockEmbeddingProvider().embed(stub_text));
  const auto blob = sqlite()->execute_raw("SELECT hex(embedding) FROM nodes WHERE id = ?", {unopenable});
  EXPECT_EQ(std::get<std::string>(blob.at(0).at(0)), "DEADBE") << "a stored vector that does not open stays";
  EXPECT_EQ(stored_without_vector(), 0);

  restart();
  EXPECT_EQ(embedded_count(), kCount - 1);
  logs.clear();
  EXPECT_EQ(engine_->embed_stored_without_vectors(), 0);
  EXPECT_EQ(logs.count(spdlog::level::info, "stored memories"), 0u) << logs.text();
}

// A stop ends the pass with the batch in hand, whose vectors are kept; what
// a forget took away meanwhile gets none; the engine serves while the
// provider computes; the next pass embeds the rest.
TEST_F(EngineBackfillTest, AStopConcurrencyEndsThePassWithTheBatchInHandAndTheNextFinishes) {
  constexpr int kCount = 300;
  const auto ids = store_without_vectors(kCount);
  auto provider = std::make_shared<TestProvider>(/*gate_at=*/2);
  restart(provider);
  LogCapture logs(spdlog::level::info);
  engine_->start_embedding_backfill();
  ASSERT_TRUE(provider->wait_for_gate());
  // Batch 2 is being embedded: the engine serves, and a memory of that
  // batch is forgotten.
  const std::string gone = ids[_BACKFILL_BATCH + 3];
  EXPECT_FALSE(engine_->forget(gone).contains("error"));
  const std::string added = remember_id("A memory remembered while the pass computes.");
  EXPECT_TRUE(recall_finds(added, "A memory remembered while the pass computes."));
  auto stopped = std::async(std::launch::async, [&] { engine_->stop_embedding_backfill(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the stop waits for the batch in hand";
  provider->open();
  stopped.get();
  EXPECT_EQ(provider->batch_calls(), 2);
  const std::int64_t filed = 2 * static_cast<std::int64_t>(_BACKFILL_BATCH) - 1;
  EXPECT_EQ(embedded_count(), filed + 1);  // and the memory remembered meanwhile
  EXPECT_FALSE(engine_->service()->embedding_matrix().has(gone));
  EXPECT_EQ(stored_without_vector(), kCount - 1 - filed);
  EXPECT_EQ(logs.count(spdlog::level::info,
                       "stopped after 127 of 300 (the background pass was stopped); the next start embeds the rest"),
            1u)
      << logs.text();
  EXPECT_EQ(logs.count(spdlog::level::warn, ""), 0u) << logs.text();

  restart();
  EXPECT_EQ(engine_->embed_stored_without_vectors(), kCount - 1 - filed);
  EXPECT_EQ(embedded_count(), kCount);
  EXPECT_EQ(stored_without_vector(), 0);
}

// The pass files its batches while recalls page memories in and remembers
// and forgets change the graph: every memory left ends with one vector, in
// the store and the matrix alike, and none that a forget took away has one.
TEST_F(EngineBackfillTest, ThePassBesideReadersAndWritersConcurrencyEmbedsEachMemoryOnce) {
  constexpr int kCount = 1000;
  const auto ids = store_without_vectors(kCount);
  restart();
  LogCapture logs(spdlog::level::info);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (int i = 0; !done.load(); i = (i + 37) % kCount) {
      engine_->recall(memory_text(i), 3);
      engine_->status();
    }
  });
  engine_->start_embedding_backfill();
  std::vector<std::string> forgotten;
  for (int i = 0; i < 40; ++i) {
    const int k = (i * 53) % kCount;
    if (i % 2 == 0) {
      EXPECT_FALSE(engine_->remember(memory_text(k)).contains("error"));
    } else {
      const Json gone = engine_->forget(engine_->search("number " + std::to_string(k) + " ", false, 1)["matches"][0]["node_id"]);
      EXPECT_FALSE(gone.contains("error")) << gone.dump();
      for (const auto& id : gone["erased_node_ids"]) forgotten.push_back(id);
    }
  }
  const bool ended = orvel::testing::wait_until([&] { return logs.contains("stored memories that had no vector"); });
  done = true;
  reader.join();
  engine_->stop_embedding_backfill();
  ASSERT_TRUE(ended) << logs.text();
  EXPECT_EQ(logs.count(spdlog::level::warn, "OrvelEngine"), 0u) << logs.text();
  EXPECT_EQ(forgotten.size(), 20u);
  for (const auto& id : forgotten) EXPECT_FALSE(engine_->service()->embedding_matrix().has(id)) << id;
  EXPECT_EQ(graph().node_count(), static_cast<std::size_t>(kCount) - forgotten.size());
  EXPECT_EQ(embedded_count(), static_cast<std::int64_t>(graph().node_count()));
  EXPECT_EQ(stored_without_vector(), 0);
  restart();
  EXPECT_EQ(embedded_count(), static_cast<std::int64_t>(graph().node_count()));
}

// Recalls, searches and status run beside every writer of a memory's vector
// on an imported store: first while the matrix has no row (the pass holds
// its first batch), so recalls score the memories one by one, as
// corroborations that the store refuses give a memory a vector and take it
// back and forgets free theirs; then beside the pass, corroborating and new
// remembers, forgets and refused corroborations, with recalls on the matrix.
// Every memory left ends with its one vector, and a refused corroboration
// counts for nothing.
TEST_F(EngineBackfillTest, RecallsBesideTheWritersOfVectorsConcurrencyScoreWhatTheyCopied) {
  constexpr int kCount = 600;
  const auto ids = store_without_vectors(kCount);
  auto provider = std::make_shared<TestProvider>(/*gate_at=*/1);
  const auto store = restart_on_refusing_store(provider);
  std::vector<std::string> refused_texts;
  for (std::size_t k = 0; k < 8; ++k) {
    store->refuse(ids[k]);
    refused_texts.push_back(sqlite()->load_node(ids[k])->content);
  }
  // Remembered again: imported memories that are neither refused nor forgotten.
  std::vector<std::string> again_texts;
  for (std::size_t k = 100; k < 112; ++k) again_texts.push_back(sqlite()->load_node(ids[k])->content);
  // Forgotten in turn: memories the store does not refuse.
  std::size_t next_forget = 8;
  std::vector<std::string> forgotten;
  const auto forget_next = [&] {
    const Json gone = engine_->forget(ids[next_forget++]);
    EXPECT_FALSE(gone.contains("error")) << gone.dump();
    for (const auto& id : gone["erased_node_ids"]) forgotten.push_back(id);
  };
  const auto refused_remember = [&](std::size_t round) {
    const Json r = engine_->remember(refused_texts[round % refused_texts.size()]);
    EXPECT_NE(r.value("error", std::string()).find("corroboration write-through failed"), std::string::npos)
        << r.dump();
  };
  LogCapture logs(spdlog::level::info);
  std::atomic<bool> done{false};
  std::atomic<int> recalls{0};
  std::thread recaller([&] {
    for (int i = 0; !done.load(); i = (i + 37) % kCount) {
      const Json r = engine_->recall(memory_text(i), 3);
      EXPECT_FALSE(r.contains("error")) << r.dump();
      ++recalls;
    }
  });
  std::thread searcher([&] {
    for (int i = 0; !done.load(); i = (i + 41) % kCount) {
      const Json found = engine_->search("number " + std::to_string(i) + " ", false, 2);
      EXPECT_FALSE(found.contains("error")) << found.dump();
      EXPECT_FALSE(engine_->status().contains("error"));
    }
  });

  engine_->start_embedding_backfill();
  ASSERT_TRUE(provider->wait_for_gate());
  const int recalls_before = recalls.load();
  for (std::size_t round = 0; round < 48 || (recalls.load() < recalls_before + 20 && round < 2000); ++round) {
    refused_remember(round);
    if (round % 8 == 7 && round < 48) forget_next();
  }
  EXPECT_EQ(engine_->service()->embedding_matrix().count(), 0u) << "the recalls so far scored one by one";

  provider->open();
  for (std::size_t round = 0; round < 48; ++round) {
    switch (round % 4) {
      case 0: {
        const Json again = engine_->remember(again_texts[round / 4]);
        EXPECT_EQ(again.value("created", true), false) << again.dump();
        break;
      }
      case 1:
        remember_id("A new memory number " + std::to_string(round) + " beside the pass");
        break;
      case 2:
        forget_next();
        break;
      default:
        refused_remember(round);
    }
  }
  const bool ended = orvel::testing::wait_until([&] { return logs.contains("stored memories that had no vector"); });
  done = true;
  recaller.join();
  searcher.join();
  engine_->stop_embedding_backfill();
  ASSERT_TRUE(ended) << logs.text();
  EXPECT_GT(recalls.load(), recalls_before + 20);
  EXPECT_EQ(logs.count(spdlog::level::warn, "OrvelEngine"), 0u) << logs.text();
  EXPECT_EQ(forgotten.size(), 18u);
  for (const auto& id : forgotten) EXPECT_FALSE(engine_->service()->embedding_matrix().has(id)) << id;
  EXPECT_EQ(embedded_count(), static_cast<std::int64_t>(graph().node_count()));
  EXPECT_EQ(stored_without_vector(), 0);
  for (std::size_t k = 0; k < refused_texts.size(); ++k) {
    const auto stored = sqlite()->load_node(ids[k]);
    EXPECT_EQ(stored->epistemic.verification_count, 0) << "a refused corroboration counts for nothing";
    ASSERT_TRUE(stored->content_embedding) << "the pass embedded it";
    EXPECT_EQ(*stored->content_embedding, embeddings::MockEmbeddingProvider().embed(refused_texts[k]));
  }
}

// The pass's lifecycle calls from several threads at once: one background
// pass at most, however many starts; stops and closes from several threads
// end it once and all return; after close() no pass starts, the host's own
// included, and close() waits for a host's pass in flight; after a stop,
// the host's own pass runs. Each stop line says which stop ended the pass.
TEST_F(EngineBackfillTest, LifecycleCallsFromManyThreadsConcurrencyStartAndEndThePassOnce) {
  using namespace std::chrono_literals;
  constexpr int kCount = 200;  // four batches
  constexpr int kBatch = static_cast<int>(_BACKFILL_BATCH);
  store_without_vectors(kCount);
  enum class Call { start, stop, close, host_pass };
  constexpr int kAny = -1;  // timing decides
  struct Row {
    const char* name;
    std::optional<Call> held;  // a pass started before the calls, held at its first batch
    std::vector<Call> at_once;  // from one thread each
    std::vector<Call> after;    // then, on the test's thread
    int begun;                  // passes that began ("in the background" lines)
    int stopped;                // "(the background pass was stopped)"
    int closed;                 // "(the engine was closed)"
    int finished;               // passes that embedded all they found
    int left;                   // memories without a vector at the end
  };
  const Row rows[] = {
      {"two starts", std::nullopt, {Call::start, Call::start}, {}, 1, 0, 0, 1, 0},
      {"two stops, then the host's own pass", Call::start, {Call::stop, Call::stop}, {Call::host_pass}, 2, 1, 0, 1, 0},
      {"two closes while the pass runs, then a start and a host's pass", Call::start, {Call::close, Call::close},
       {Call::start, Call::host_pass}, 1, 0, 1, 0, kCount - kBatch},
      {"a close while a host's pass runs", Call::host_pass, {Call::close}, {Call::host_pass}, 1, 0, 1, 0,
       kCount - kBatch},
      {"a start, a stop and a close at once, then a start", std::nullopt, {Call::start, Call::stop, Call::close},
       {Call::start}, kAny, kAny, kAny, kAny, kAny},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sqlite()->execute_raw("UPDATE nodes SET embedding = NULL");
    auto provider = std::make_shared<TestProvider>(/*gate_at=*/row.held ? 1 : 0);
    restart(provider);
    LogCapture logs(spdlog::level::info);
    std::future<std::int64_t> held_host_pass;
    if (row.held == Call::start) engine_->start_embedding_backfill();
    if (row.held == Call::host_pass)
      held_host_pass = std::async(std::launch::async, [&] { return engine_->embed_stored_without_vectors(); });
    if (row.held) {
      ASSERT_TRUE(provider->wait_for_gate());
    }

    const auto make = [&](Call call) {
      switch (call) {
        case Call::start: engine_->start_embedding_backfill(); break;
        case Call::stop: engine_->stop_embedding_backfill(); break;
        case Call::close: engine_->close(); break;
        case Call::host_pass: engine_->embed_stored_without_vectors(); break;
      }
    };
    std::atomic<bool> go{false};
    std::vector<std::future<void>> calls;
    for (Call call : row.at_once)
      calls.push_back(std::async(std::launch::async, [&, call] {
        while (!go.load()) std::this_thread::yield();
        make(call);
      }));
    go = true;
    if (row.held) {
      // Stops and closes wait for the batch in hand.
      for (auto& call : calls) EXPECT_EQ(call.wait_for(100ms), std::future_status::timeout);
      provider->open();
    }
    for (auto& call : calls) call.get();
    if (row.held == Call::host_pass) {
      // The pass writes its last line before close() may go on; the call
      // itself returns to its thread a moment later.
      EXPECT_EQ(logs.count(spdlog::level::info, "(the engine was closed); the next start embeds the rest"), 1u)
          << "close() waited for the host's pass\n" << logs.text();
      EXPECT_EQ(held_host_pass.get(), kBatch) << "the batch in hand is kept";
    }
    // Then, on this thread: after a stop, a host's pass embeds the rest;
    // after close(), a start or a host's pass does nothing.
    for (Call call : row.after) make(call);
    if (row.finished > 0) {
      EXPECT_TRUE(orvel::testing::wait_until([&] {
        return logs.count(spdlog::level::info, "stored memories that had no vector") >= std::size_t(row.finished);
      }));
    }
    engine_->close();

    const auto expect_lines = [&](int expected, std::string_view needle) {
      if (expected == kAny) return;
      EXPECT_EQ(logs.count(spdlog::level::info, needle), std::size_t(expected)) << needle << "\n" << logs.text();
    };
    expect_lines(row.begun, "stored memories that have no vector, in the background");
    expect_lines(row.stopped, "(the background pass was stopped); the next start embeds the rest");
    expect_lines(row.closed, "(the engine was closed); the next start embeds the rest");
    expect_lines(row.finished, "stored memories that had no vector");
    EXPECT_EQ(logs.count(spdlog::level::info, "(the program is stopping)"), 0u) << logs.text();
    EXPECT_EQ(logs.count(spdlog::level::warn, ""), 0u) << logs.text();
    restart();
    if (row.left != kAny) {
      EXPECT_EQ(stored_without_vector(), row.left);
    }
    EXPECT_EQ(embedded_count(), kCount - stored_without_vector()) << "the vectors written are filed";
  }
}

// A provider that cannot embed ends the pass with one warning saying why;
// nothing is written, the engine serves on, and the next pass tries again.
TEST_F(EngineBackfillTest, AProviderThatFailsEndsThePassWithOneWarning) {
  constexpr int kCount = 200;
  const auto ids = store_without_vectors(kCount);
  auto provider = std::make_shared<TestProvider>(0, /*fail_batches=*/true);
  restart(provider);
  LogCapture logs(spdlog::level::info);
  engine_->start_embedding_backfill();
  ASSERT_TRUE(orvel::testing::wait_until([&] { return logs.count(spdlog::level::warn, "") > 0; }));
  engine_->stop_embedding_backfill();
  EXPECT_EQ(provider->batch_calls(), 1) << "no retry";
  EXPECT_EQ(logs.count(spdlog::level::warn, ""), 1u) << logs.text();
  EXPECT_EQ(logs.count(spdlog::level::warn,
                       "OrvelEngine: the embedding of stored memories without a vector stopped after 0 of 200 (the "
                       "embedding provider failed: the embedding worker went away); the next start embeds the rest"),
            1u)
      << logs.text();
  EXPECT_EQ(stored_without_vector(), kCount);
  EXPECT_EQ(embedded_count(), 0);
  EXPECT_EQ(engine_->search("harbour", false, 500)["total_matches"], kCount);
  EXPECT_FALSE(remember_id("A new memory while the old ones wait.").empty());

  restart();
  EXPECT_EQ(engine_->embed_stored_without_vectors(), kCount);
  EXPECT_EQ(stored_without_vector(), 0);
}

// Remembering the text of a memory stored without a vector corroborates it
// and embeds it: stored, filed, found by recall. One with a vector keeps it.
TEST_F(EngineBackfillTest, ACorroboratingRememberEmbedsAMemoryWithoutAVector) {
  const auto ids = store_without_vectors(3);
  restart();
  const std::string id = ids[1];
  const std::string text = sqlite()->load_node(id)->content;
  EXPECT_FALSE(recall_finds(id, text));
  const Json again = engine_->remember(text);
  ASSERT_EQ(again["node_id"], id) << again.dump();
  EXPECT_TRUE(engine_->service()->embedding_matrix().has(id));
  EXPECT_TRUE(recall_finds(id, text));
  const auto stored = sqlite()->load_node(id);
  ASSERT_TRUE(stored->content_embedding);
  EXPECT_EQ(*stored->content_embedding, embeddings::MockEmbeddingProvider().embed(text));
  EXPECT_EQ(stored->epistemic.verification_count, 1) << "and it was corroborated";
  EXPECT_EQ(embedded_count(), 1);

  // Corroborated again, it keeps the vector it has.
  auto provider = std::make_shared<TestProvider>();
  restart(provider);
  EXPECT_EQ(engine_->remember(text)["node_id"], id);
  EXPECT_EQ(embedded_count(), 1);
  EXPECT_EQ(*sqlite()->load_node(id)->content_embedding, embeddings::MockEmbeddingProvider().embed(text));
}

#ifdef ORVEL_FAKE_EMBED_WORKER
// A host's close() while its embedding worker hangs (it took the pass's
// batch and never answers): close returns at once, long before the reply's
// time-out, the pass and the verbs that wait on the worker answer as
// stopped, no worker starts again, and the program's interrupt flag stays
// down.
TEST_F(EngineBackfillTest, CloseConcurrencyEndsEveryWaitOnAHungWorker) {
  store_without_vectors(5);  // a store without vectors takes the running model's pin
  const auto starts = dir_.path() / "worker-starts";
  const auto requests = dir_.path() / "worker-requests";
  embeddings::WorkerProviderOptions options;
  options.worker_program = ORVEL_FAKE_EMBED_WORKER;
  options.log_dir = dir_.path() / "runtime";
  options.ready_timeout = std::chrono::seconds(60);  // the reply's time-out keeps its 120 s
  auto provider = std::make_shared<embeddings::SentenceTransformersProvider>(
      "hang,count=" + starts.string() + ",log=" + requests.string(), "cpu", true, options);
  restart(provider);
  engine_->start_embedding_backfill();
  ASSERT_TRUE(orvel::testing::wait_until([&] { return fs::exists(requests) && fs::file_size(requests) > 0; }))
      << "the pass's batch reaches the worker";
  std::future<Json> remembered = std::async(std::launch::async, [&] {
    return engine_->remember("A memory that waits behind the pass for the worker.");
  });
  std::future<Json> recalled = std::async(std::launch::async, [&] { return engine_->recall("harbour", 3); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both wait for the worker now

  LogCapture logs(spdlog::level::info);
  const auto asked = std::chrono::steady_clock::now();
  engine_->close();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
  for (auto* answer : {&remembered, &recalled}) {
    const Json r = answer->get();
    EXPECT_EQ(r["error_type"], "backend_error") << r.dump();
    // A remember that reached the store only after the close's mark (a slow
    // machine) is refused by it instead.
    if (answer == &remembered && r["error"] == ENGINE_CLOSED_TEXT) continue;
    EXPECT_EQ(r["error"], "interrupted") << r.dump();
  }
  EXPECT_EQ(logs.count(spdlog::level::info, "(the engine was closed); the next start embeds the rest"), 1u)
      << logs.text();
  EXPECT_EQ(logs.count(spdlog::level::warn, ""), 0u) << logs.text();
  EXPECT_FALSE(platform::interrupt_requested());
  // After the close a write is refused at once; a read that needs the
  // worker finds it stopped.
  EXPECT_EQ(engine_->remember("One more memory after the close.")["error"], ENGINE_CLOSED_TEXT);
  EXPECT_EQ(engine_->recall("One more query after the close.", 3)["error"], "interrupted");
  EXPECT_TRUE(platform::process_descendants(platform::current_pid()).empty()) << "the worker is gone";
  std::ifstream count(starts);
  int started = 0;
  count >> started;
  EXPECT_EQ(started, 1) << "no new worker starts";
}
#endif

// A host's shape: memories remembered, the fact digestion agent's facts
// written by an AutoPersistManager, then embedded by the pass. The next save
// of a fact (after a decay pass, or an update) keeps its stored vector, so
// after a reopen every fact is stored with its vector and recall finds it.
TEST_F(EngineBackfillTest, TheFactsThePassEmbedsKeepTheirVectorsThroughTheirNextSave) {
  constexpr int kMemories = 12;
  struct Case {
    const char* then;
    std::function<void(const std::vector<std::string>& facts, const std::shared_ptr<events::EventBus>& bus)> change;
  };
  const Case cases[] = {
      {"a decay pass",
       [&](const std::vector<std::string>&, const std::shared_ptr<events::EventBus>& bus) {
         agents::make_agent<agents::DecayAgent>(graph(), bus)->_decay_nodes();
       }},
      {"update_node",
       [&](const std::vector<std::string>& facts, const std::shared_ptr<events::EventBus>&) {
         for (const auto& id : facts) graph().update_node(graph().get_node(id));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.then);
    const std::string tag = std::string("[") + c.then + "] ";
    // The model draws one fact from each memory of this case.
    auto llm = std::make_shared<orvel::testing::FakeLLMProvider>();
    llm->set_responder([tag](const orvel::testing::FakeLLMProvider::Call& call) {
      llm::LLMResponse reply{.content = ""};
      const auto at = call.prompt.find(tag);
      reply.data = {{"facts", Json::array()}};
      if (at != std::string::npos) reply.data["facts"].push_back("It is a fact that " + call.prompt.substr(at));
      reply.content = reply.data.dump();
      return reply;
    });
    auto bus = std::make_shared<events::EventBus>();
    std::vector<std::string> facts;
    {
      storage::AutoPersistManager persist(graph(), *engine_->storage(), storage::PersistMode::MANUAL);
      for (int i = 0; i < kMemories; ++i)
        remember_id(tag + "the ferry to island " + std::to_string(i) + " leaves from pier " + std::to_string(i));
      agents::FactDigestionAgentOptions options;
      options.llm_provider = llm;
      options.max_digests_per_cycle = 100;  // the memories of an earlier case come again to a new agent
      const std::shared_ptr<core::MemoryGraph> shared_graph(std::shared_ptr<void>(), &graph());
      auto digestion = agents::make_agent<agents::FactDigestionAgent>(shared_graph, bus, options);
      digestion->process();
      ASSERT_EQ(digestion->facts_created(), kMemories);
      {
        auto held = graph().lock();
        for (const auto& node : graph().all_nodes())
          if (node->content.starts_with("It is a fact that " + tag)) facts.push_back(node->id);
      }
      ASSERT_EQ(facts.size(), static_cast<std::size_t>(kMemories));
      persist.flush();
      EXPECT_EQ(stored_without_vector(), kMemories) << "the graph embeds none of the facts";
      EXPECT_EQ(engine_->embed_stored_without_vectors(), kMemories);
      c.change(facts, bus);
      persist.flush();
      persist.close();
    }
    reopen();
    EXPECT_EQ(stored_without_vector(), 0);
    EXPECT_EQ(embedded_count(), static_cast<std::int64_t>(graph().node_count()));
    for (const auto& id : facts) {
      const auto stored = sqlite()->load_node(id);
      ASSERT_TRUE(stored);
      ASSERT_TRUE(stored->content_embedding) << id;
      EXPECT_EQ(*stored->content_embedding, embeddings::MockEmbeddingProvider().embed(stored->content));
      const Json found = engine_->recall(stored->content, 3);
      EXPECT_TRUE(std::any_of(found["nodes"].begin(), found["nodes"].end(),
                              [&](const Json& row) { return row["node_id"] == id; }))
          << found.dump();
    }
  }
}

}  // namespace
}  // namespace orvel::server::testing
