#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <span>
#include <string>
#include <string_view>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/embeddings/provider.hpp"
#include "orvel/embeddings/worker_provider.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/server/setup.hpp"
#include "orvel/storage/store_lock.hpp"
#include "server/engine_fixture.hpp"
#include "storage/encryption_fixture.hpp"
#include "support/wait_until.hpp"

namespace orvel::server::testing {
namespace {

using EngineConcurrency = EngineTest;

// Writers and readers on one engine: every write lands once, and readers
// never see a failure while writes, batches and erasures run beside them.
TEST_F(EngineConcurrency, WritersAndReadersShareOneEngine) {
  for (int i = 0; i < 20; ++i) remember_id("Seed memory " + std::to_string(i) + " for the readers.");
  std::atomic<int> reader_errors{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i)
        engine_->remember("Writer " + std::to_string(t) + " memory " + std::to_string(i) + " text.");
    });
  threads.emplace_back([&] {
    Json items = Json::array();
    for (int i = 0; i < 150; ++i) items.push_back("Concurrent batch memory " + std::to_string(i));
    engine_->remember_batch(items);
  });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      // Bounded: readers that never let go of the engine's lock could hold
      // the writers off for minutes on a small machine.
      for (int step = 0; step < 200 && !stop.load(); ++step) {
        for (Json r : {engine_->recall("Seed memory for the readers", 5), engine_->search("memory", false, 5),
                       engine_->status(), engine_->nodes("", 5)})
          if (r.contains("error")) ++reader_errors;
      }
    });
  for (std::size_t i = 0; i + 2 < threads.size(); ++i) threads[i].join();
  stop = true;
  for (std::size_t i = threads.size() - 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(reader_errors.load(), 0);
  EXPECT_EQ(graph().node_count(), 20u + 45u + 150u);
  EXPECT_EQ(sqlite()->count_nodes(), 20 + 45 + 150);
}

// A new memory is visible in the graph before its vector is computed: the
// vector must reach the live node under the graph lock, so readers that hold
// that lock never see it half written.
TEST_F(EngineConcurrency, NewMemoryVectorIsSetUnderTheGraphLock) {
  std::atomic<bool> stop{false};
  std::atomic<long> seen{0};
  std::thread reader([&] {
    // Bounded, so that the writer is never held off the graph lock for long.
    for (int pass = 0; pass < 2000 && !stop.load(); ++pass) {
      for (const auto& id : graph().node_ids()) {
        auto held = graph().lock();
        auto node = graph().get_node_thin(id);
        if (node && node->content_embedding && !node->content_embedding->empty()) ++seen;
      }
    }
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(remember_id("Vector race memory number " + std::to_string(i) + "."));
  stop = true;
  reader.join();
  auto held = graph().lock();
  for (const auto& id : ids) {
    auto node = graph().get_node_thin(id);
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->content_embedding.has_value()) << id;
  }
}

// A gate a thread waits at until the test opens it: in an extension's
// formation (a remember then holds the engine lock for as long as the test
// needs), or in the extension builder (the engine's start waits there).
class Gate {
 public:
  void enter_and_wait() {
    std::unique_lock held(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(held, std::chrono::seconds(120), [&] { return open_; });
  }
  bool wait_entered() {
    std::unique_lock held(mu_);
    return cv_.wait_for(held, std::chrono::seconds(120), [&] { return entered_; });
  }
  void open() {
    std::lock_guard held(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

class GateExtension : public EngineExtension, public Gate {
 public:
  FormationResult on_ingest(core::MemoryGraph&, const NodePtr&) override {
    enter_and_wait();
    return {};
  }
};

TEST_F(EngineConcurrency, BulkLoadBeginAndStatusDoNotWaitForTheEngineLock) {
  using namespace std::chrono_literals;
  auto gate = std::make_shared<GateExtension>();
  set_extension_builder([gate](embeddings::EmbeddingService&, core::MemoryGraph&) { return gate; });
  reopen();
  ASSERT_TRUE(engine_->extension());
  std::thread writer([&] { engine_->remember("A memory whose formation holds the engine lock."); });
  const bool held = gate->wait_entered();
  // Each answer is awaited with a bound; the gate opens whatever happens, so
  // a verb that does wait for the lock fails the test instead of hanging it.
  auto status = std::async(std::launch::async, [&] { return engine_->bulk_load("status"); });
  const bool status_answered = status.wait_for(120s) == std::future_status::ready;
  auto begin = std::async(std::launch::async, [&] { return engine_->bulk_load("begin"); });
  const bool begin_answered = begin.wait_for(120s) == std::future_status::ready;
  gate->open();
  writer.join();
  ASSERT_TRUE(held);
  EXPECT_TRUE(status_answered);
  EXPECT_TRUE(begin_answered);
  EXPECT_EQ(status.get(), Json({{"bulk_load", "closed"}, {"changed", false}}));
  EXPECT_EQ(begin.get(), Json({{"bulk_load", "open"}, {"changed", true}}));
  EXPECT_EQ(engine_->bulk_load("end")["changed"], true);
}

// The mock provider under another model's name, whose first naming (the
// initialisation's model check) can be held until the test lets it go.
class HeldNamingProvider : public embeddings::EmbeddingProvider {
 public:
  explicit HeldNamingProvider(std::string name) : name_(std::move(name)) {}
  std::size_t dimension() override { return inner_.dimension(); }
  std::string model_name() const override {
    std::unique_lock held(mu_);
    ++namings_;
    changed_.notify_all();
    if (namings_ == 1) changed_.wait(held, [&] { return released_; });
    return name_;
  }
  embeddings::Embedding embed(std::string_view text) override { return inner_.embed(text); }
  std::vector<embeddings::Embedding> embed_batch(std::span<const std::string> texts) override {
    return inner_.embed_batch(texts);
  }
  // Waits until the first naming has begun.
  void wait_for_first_naming() const {
    std::unique_lock held(mu_);
    changed_.wait(held, [&] { return namings_ >= 1; });
  }
  void release(std::string name) {
    std::lock_guard held(mu_);
    name_ = std::move(name);
    released_ = true;
    changed_.notify_all();
  }
  int namings() const {
    std::lock_guard held(mu_);
    return namings_;
  }

 private:
  embeddings::MockEmbeddingProvider inner_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable int namings_ = 0;
  bool released_ = false;
  std::string name_;
};

// Every verb of the engine as a thread's first call, by number.
Json first_verb(OrvelEngine& engine, int n, const std::string& text) {
  switch (n % 8) {
    case 0: return engine.remember(text);
    case 1: return engine.recall("memory of the store", 5);
    case 2: return engine.search("memory", false, 5);
    case 3: return engine.nodes("", 5);
    case 4: return engine.status();
    case 5: return engine.remember_batch(Json::array({text + " (batch)"}));
    case 6: return engine.show("no-such-memory");
    default: return engine.bulk_load("begin");
  }
}

// Threads making the first verbs of an engine nobody initialised, on a store
// that holds memories: one initialisation, one graph, and every write kept.
TEST_F(EngineConcurrency, FirstVerbsFromManyThreadsInitialiseOnce) {
  constexpr int kStored = 400;
  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  Json items = Json::array();
  for (int i = 0; i < kStored; ++i) items.push_back("Stored memory of the store number " + std::to_string(i) + ".");
  ASSERT_FALSE(engine_->remember_batch(items).contains("error"));
  engine_->close();
  std::vector<std::string> written;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    engine_ = make_engine();
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<Json> answers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        answers[t] = first_verb(*engine_, t,
                                "Round " + std::to_string(round) + " thread " + std::to_string(t) + " remembers this.");
      });
    while (ready.load() < kThreads) std::this_thread::yield();
    go = true;
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      const Json& answer = answers[t];
      if (t == 6) {
        EXPECT_EQ(answer.value("error_type", ""), "not_found") << answer.dump();
        continue;
      }
      EXPECT_FALSE(answer.contains("error")) << t << ": " << answer.dump();
    }
    // The writes: a remember (thread 0) and a batch (thread 5).
    written.push_back(answers[0].value("node_id", ""));
    ASSERT_TRUE(answers[5].contains("items")) << answers[5].dump();
    for (const auto& item : answers[5]["items"]) written.push_back(item.value("node_id", ""));
    const std::size_t expected = static_cast<std::size_t>(kStored) + written.size();
    EXPECT_EQ(graph().node_count(), expected) << "the writes went into the one graph";
    EXPECT_EQ(engine_->bulk_load("end").value("bulk_load", ""), "closed");
    engine_->close();
  }
  engine_ = make_engine();
  engine_->initialize();
  EXPECT_EQ(graph().node_count(), static_cast<std::size_t>(kStored) + written.size());
  for (const auto& id : written) {
    ASSERT_FALSE(id.empty());
    EXPECT_FALSE(engine_->show(id).contains("error")) << id;
  }
}

// An initialisation that fails is the failure of every verb that waited for
// it, as an error record each; the next verb tries again.
TEST_F(EngineConcurrency, AFailedFirstInitialisationReachesEveryWaitingVerb) {
  const std::string pinned = engine_->service()->model_name();
  remember_id("A memory of the pinned model.");
  engine_->close();
  engine_ = make_engine();
  auto provider = std::make_shared<HeldNamingProvider>("another-model");
  engine_->set_provider(provider);
  // Counts the verbs that have come to the start's guard, the attempt's
  // own first.
  std::atomic<int> at_guard{0};
  engine_->set_lifecycle_hook([&](std::string_view point) {
    if (point == "start: waiting for the attempt in progress") ++at_guard;
  });
  constexpr int kThreads = 8;
  std::vector<Json> answers(kThreads);
  std::vector<std::thread> threads;
  // The first thread's attempt is held at its model check; the others come
  // meanwhile and wait for it.
  threads.emplace_back([&] { answers[0] = first_verb(*engine_, 0, "The first verb of all."); });
  provider->wait_for_first_naming();
  for (int t = 1; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      answers[t] = first_verb(*engine_, t, "Thread " + std::to_string(t) + " remembers this.");
    });
  // Each of them has read how many attempts failed before it waits.
  while (at_guard.load() < kThreads) std::this_thread::yield();
  provider->release("another-model");
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(provider->namings(), 1) << "one attempt for all of them";
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(answers[t].value("error_type", ""), "backend_error") << t << ": " << answers[t].dump();
    EXPECT_EQ(answers[t].value("error", ""), answers[0].value("error", "")) << t;
  }
  EXPECT_NE(answers[0].value("error", "").find("another-model"), std::string::npos) << answers[0].dump();
  EXPECT_FALSE(engine_->is_initialized());
  EXPECT_THROW(engine_->initialize(), std::exception) << "initialize() itself raises";
  EXPECT_EQ(provider->namings(), 2) << "a later call tries again";

  provider->release(pinned);
  const Json status = engine_->status();
  EXPECT_FALSE(status.contains("error")) << status.dump();
  EXPECT_EQ(status.value("node_count", -1), 1);
}

// Supersessions racing the engine's close(): every one answered as linked
// is in the store after a restart, and every one answered as an error is
// in neither the store nor, before the restart, the graph.
TEST_F(EngineConcurrency, SupersedesBesideCloseAnswerWhatTheStoreHolds) {
  constexpr int kThreads = 4;
  constexpr int kPairs = 12;
  std::vector<std::vector<std::pair<std::string, std::string>>> pairs(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPairs; ++i) {
      const std::string tag = std::to_string(t) + "." + std::to_string(i);
      pairs[t].emplace_back(remember_id("The old opening hours of shop " + tag),
                            remember_id("The new opening hours of shop " + tag));
    }
  std::vector<std::vector<Json>> answers(kThreads);
  std::atomic<int> answered{0};
  std::atomic<bool> closed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPairs; ++i) {
        // The last two of each thread come after the close for certain.
        if (i == kPairs - 2)
          while (!closed.load()) std::this_thread::yield();
        answers[t].push_back(engine_->supersede(pairs[t][i].first, pairs[t][i].second));
        ++answered;
      }
    });
  while (answered.load() < kThreads * kPairs / 4) std::this_thread::yield();
  engine_->close();
  closed.store(true);
  for (auto& th : threads) th.join();
  int linked = 0;
  int failed = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPairs; ++i) {
      const Json& answer = answers[t][i];
      if (answer.value("linked", false)) {
        ++linked;
        EXPECT_EQ(answer["persisted"], true) << answer.dump();
      } else {
        ++failed;
        EXPECT_EQ(answer["error_type"], "backend_error") << answer.dump();
        EXPECT_EQ(engine_->show(pairs[t][i].first)["state"], "active") << answer.dump();
      }
    }
  EXPECT_GT(linked, 0);
  EXPECT_GT(failed, 0);
  reopen();
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPairs; ++i) {
      const bool was_linked = answers[t][i].value("linked", false);
      EXPECT_EQ(engine_->show(pairs[t][i].first)["state"], was_linked ? "historical" : "active")
          << answers[t][i].dump();
      EXPECT_EQ(engine_->show(pairs[t][i].second)["supersedes"], was_linked ? pairs[t][i].first : "")
          << answers[t][i].dump();
    }
}

// A host's close() from another thread while four threads make an engine's
// first verbs, at a spread of moments: before any verb, at once or a little
// later (the start may or may not have finished), while the start waits in
// the extension builder (at a gate the test holds, or on an embedding
// worker that never answers), once the start is past its last step and
// about to mark the engine initialised, and on an encrypted store opened
// through a StorageBoot. Once close() and every first verb have returned:
// the store's lock is free and no descriptor of the store is open (the
// store handed in with the boot included); an engine that close() reached
// before its start had finished answered every verb, and answers the next,
// with the closed error, wrote nothing and is not initialised; one that
// had initialised answered as usual; and a second engine on the store
// initialises and writes.
TEST_F(EngineConcurrency, ACloseDuringOrBeforeTheStartClosesTheEngineForGood) {
  using namespace std::chrono_literals;
  enum class When { before_any_verb, after_delay, at_gate, at_mark, at_hung_worker };
  struct Row {
    const char* name;
    When when;
    std::chrono::microseconds delay{0};
    bool encrypted = false;
  };
  std::vector<Row> rows = {
      {"before any verb", When::before_any_verb},
      {"at once", When::after_delay, 0us},
      {"after 100 us", When::after_delay, 100us},
      {"after 300 us", When::after_delay, 300us},
      {"after 1 ms", When::after_delay, 1000us},
      {"after 3 ms", When::after_delay, 3000us},
      {"after 10 ms", When::after_delay, 10000us},
      {"after 30 ms", When::after_delay, 30000us},
      {"after 100 ms", When::after_delay, 100000us},
      {"while the start waits in the extension builder", When::at_gate},
      {"while the start is about to mark the engine initialised", When::at_mark},
      {"encrypted, before any verb", When::before_any_verb, 0us, true},
      {"encrypted, at once", When::after_delay, 0us, true},
      {"encrypted, while the start waits in the extension builder", When::at_gate, 0us, true},
      {"encrypted, while the start is about to mark the engine initialised", When::at_mark, 0us, true},
  };
#ifdef ORVEL_FAKE_EMBED_WORKER
  rows.push_back({"while the extension builder waits on a worker that never answers", When::at_hung_worker});
#endif
  const Json closed_error = {{"error", std::string(ENGINE_CLOSED_TEXT)}, {"error_type", "backend_error"}};

  // The stores: the plaintext one of the fixture, an encrypted one opened
  // with its passphrase, and (for the worker) a new one pinned to the
  // worker's model; each holds these many memories.
  env_.set("ORVEL_STORAGE_PASSWORD", "the passphrase of the sealed store");
  for (const char* name : {"ORVEL_STORAGE_KEY_SOURCE", "ORVEL_STORAGE_KEY_COMMAND", "ORVEL_RECOVERY_KEY"})
    env_.unset(name);
  StoreOpenOptions sealed_options;
  sealed_options.encryption = orvel::testing::fast_options();
  sealed_options.fingerprint = [](std::string_view) { return security::crypto::Fingerprint{}; };
  sealed_options.key_display_ready = [] { return true; };
  const std::string sealed_path = (dir_.path() / "sealed" / "orvel_memory.db").string();
  const std::string worker_path = (dir_.path() / "worker" / "orvel_memory.db").string();
  const auto worker_starts = dir_.path() / "worker-starts";
  const auto worker_requests = dir_.path() / "worker-requests";
  std::map<std::string, std::int64_t> stored = {{db_path_, 40}, {sealed_path, 40}, {worker_path, 0}};
  const auto make = [&](const std::string& path) {
    std::unique_ptr<OrvelEngine> engine;
    if (path == sealed_path) {
      engine = std::make_unique<OrvelEngine>(path, "mock", open_server_storage(path, sealed_options));
    } else {
      engine = std::make_unique<OrvelEngine>(path, "mock");
    }
#ifdef ORVEL_FAKE_EMBED_WORKER
    if (path == worker_path) {
      // Its first start hangs on the first request; later starts answer.
      embeddings::WorkerProviderOptions options;
      options.worker_program = ORVEL_FAKE_EMBED_WORKER;
      options.log_dir = dir_.path() / "runtime";
      engine->set_provider(std::make_shared<embeddings::SentenceTransformersProvider>(
          "hang,bad=1,count=" + worker_starts.string() + ",log=" + worker_requests.string(), "cpu", true, options));
    }
#endif
    engine->set_reranker(settled_rerank_stage());
    return engine;
  };
  engine_->close();
  for (const auto& path : {db_path_, sealed_path}) {
    auto seeding = make(path);
    Json items = Json::array();
    for (int i = 0; i < stored[path]; ++i) items.push_back("Stored memory number " + std::to_string(i) + ".");
    ASSERT_EQ(seeding->remember_batch(items).value("stored", -1), stored[path]);
    seeding->close();
  }

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path =
        row.when == When::at_hung_worker ? worker_path : row.encrypted ? sealed_path : db_path_;
    Gate gate;
    if (row.when == When::at_gate)
      set_extension_builder([&gate](embeddings::EmbeddingService&, core::MemoryGraph&) {
        gate.enter_and_wait();
        return std::shared_ptr<EngineExtension>();
      });
    if (row.when == When::at_hung_worker)
      set_extension_builder([](embeddings::EmbeddingService& service, core::MemoryGraph&) {
        service.embed_text("The extension builder asks the worker for a vector.");
        return std::shared_ptr<EngineExtension>();
      });
    std::promise<void> close_marked;
    std::atomic<bool> close_marked_once{false};
    auto engine = make(path);
    // The start held at a gate (in the builder, or at the mark) is let go
    // once close() has set its mark.
    if (row.when == When::at_gate || row.when == When::at_mark)
      engine->set_lifecycle_hook([&](std::string_view point) {
        if (row.when == When::at_mark && point == "start: marking initialised") gate.enter_and_wait();
        if (point == "close: marked closed" && !close_marked_once.exchange(true)) close_marked.set_value();
      });
    if (row.when == When::before_any_verb) engine->close();

    // The first verbs, from four threads at once, and close() from a fifth.
    constexpr int kVerbs = 4;
    std::vector<Json> answers(kVerbs);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    const auto verb = [&](int t) -> Json {
      const std::string text = std::string(row.name) + ": thread " + std::to_string(t) + " remembers this.";
      switch (t) {
        case 0: return engine->remember(text);
        case 1: return engine->remember_batch(Json::array({text}));
        case 2: return engine->recall("stored memory", 5);
        default: return engine->status();
      }
    };
    for (int t = 0; t < kVerbs; ++t)
      threads.emplace_back([&, t] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        answers[t] = verb(t);
      });
    std::future<void> closed;
    if (row.when == When::after_delay)
      closed = std::async(std::launch::async, [&] {
        while (!go.load()) std::this_thread::yield();
        if (row.delay.count() > 0) std::this_thread::sleep_for(row.delay);
        engine->close();
      });
    while (ready.load() < kVerbs) std::this_thread::yield();
    go = true;
    if (row.when == When::at_gate || row.when == When::at_mark) {
      ASSERT_TRUE(gate.wait_entered());
      closed = std::async(std::launch::async, [&] { engine->close(); });
      // close() marks the engine at once, but closes the store only once
      // the start has let go of it.
      if (row.when == When::at_gate) {
        EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout) << "close() waits for the start's step";
      }
      const bool marked = close_marked.get_future().wait_for(120s) == std::future_status::ready;
      gate.open();
      ASSERT_TRUE(marked) << "close() sets its mark without waiting for the start";
    }
    if (row.when == When::at_hung_worker) {
      ASSERT_TRUE(orvel::testing::wait_until(
          [&] { return std::filesystem::exists(worker_requests) && std::filesystem::file_size(worker_requests) > 0; }))
          << "the builder's request reaches the worker";
      closed = std::async(std::launch::async, [&] { engine->close(); });
      EXPECT_EQ(closed.wait_for(30s), std::future_status::ready)
          << "close() ends the start's wait on the worker before it waits for the start";
    }
    if (closed.valid()) closed.get();
    for (auto& thread : threads) thread.join();
    clear_extension_builder();

    EXPECT_FALSE(storage::StoreLock::holder(path)) << "the closed engine holds no lock";
    EXPECT_EQ(descriptors_of(path), 0) << "the closed engine holds nothing of the store open";
    const bool started = engine->is_initialized();
    if (row.when != When::after_delay) {
      EXPECT_FALSE(started) << "close() came before the start had finished";
    }
    std::vector<std::string> written;
    for (int t = 0; t < kVerbs; ++t) {
      const Json& answer = answers[t];
      if (!started) {
        EXPECT_EQ(answer, closed_error) << t;
        continue;
      }
      // A writing verb that reaches the store after close()'s mark is
      // refused with the closed error; the reading ones answer from memory.
      if (t >= 2) {
        EXPECT_NE(answer.value("error", ""), ENGINE_CLOSED_TEXT) << t << ": " << answer.dump();
      }
      if (t == 0 && answer.contains("node_id")) written.push_back(answer["node_id"]);
      if (t == 1 && answer.contains("items"))
        for (const auto& item : answer["items"])
          if (item.contains("node_id")) written.push_back(item["node_id"]);
    }
    const Json late = engine->remember("A memory for an engine that was closed.");
    if (!started) {
      EXPECT_EQ(late, closed_error);
      EXPECT_THROW(engine->initialize(), EngineClosed);
      EXPECT_THROW(engine->_ensure(), EngineClosed);
      EXPECT_EQ(engine->embed_stored_without_vectors(), 0);
      engine->start_embedding_backfill();
      engine->reclaim_space();
      EXPECT_FALSE(engine->is_initialized());
    } else {
      EXPECT_TRUE(late.contains("error")) << "the closed store takes nothing: " << late.dump();
    }
    EXPECT_FALSE(storage::StoreLock::holder(path)) << "nothing took the lock again";
    if (row.when == When::at_hung_worker) {
      EXPECT_TRUE(platform::process_descendants(platform::current_pid()).empty()) << "the worker is gone";
      std::ifstream count(worker_starts);
      int starts = 0;
      count >> starts;
      EXPECT_EQ(starts, 1) << "no worker starts once close() has returned";
    }

    // A second engine on the store: it finds what the first wrote before
    // its close (no more), and writes.
    auto second = make(path);
    const Json status = second->status();
    ASSERT_FALSE(status.contains("error")) << status.dump();
    EXPECT_EQ(status.value("node_count", -1), stored[path] + static_cast<std::int64_t>(written.size()));
    for (const auto& id : written) EXPECT_FALSE(second->show(id).contains("error")) << id;
    const Json again = second->remember(std::string(row.name) + ": the second engine writes.");
    EXPECT_TRUE(again.contains("node_id")) << again.dump();
    EXPECT_EQ(second->status().value("node_count", -1), stored[path] + static_cast<std::int64_t>(written.size()) + 1);
    second->close();
    stored[path] += static_cast<std::int64_t>(written.size()) + 1;
  }
  env_.unset("ORVEL_STORAGE_PASSWORD");
  engine_ = make_engine();
}

}  // namespace
}  // namespace orvel::server::testing
