// The edges of the host's code around an engine: recall stages replaced
// while recalls run, the provider set after the start, a close() from any
// of the host's code the engine runs (a store and a key holder handed in
// included), and throws of any type from a store or key holder handed in.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/embeddings/provider.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/store_lock.hpp"
#include "server/engine_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::server::testing {
namespace {

using orvel::testing::LogCapture;

// A plain store handed in with the boot, whose calls the test may hook:
// `on_call` is made with the operation's name ("get_metadata", "save_node",
// "vacuum", and "close" once the store has closed). Set it while no other
// thread uses the store.
class HookedStore : public storage::SQLiteBackend {
 public:
  using SQLiteBackend::SQLiteBackend;
  std::function<void(std::string_view op)> on_call;

  storage::StorageMetadata get_metadata() override {
    call("get_metadata");
    return SQLiteBackend::get_metadata();
  }
  bool save_node(const NodePtr& node) override {
    call("save_node");
    return SQLiteBackend::save_node(node);
  }
  storage::VacuumOutcome vacuum_files() override {
    call("vacuum");
    return SQLiteBackend::vacuum_files();
  }
  void close() override {
    SQLiteBackend::close();
    call("close");
  }

 private:
  void call(std::string_view op) {
    if (on_call) on_call(op);
  }
};

// The key holder of a boot: counts its locks, and `on_lock` runs in each.
class CountingKeyHolder : public StoreKeyLock {
 public:
  std::function<void()> on_lock;
  int locks = 0;
  void lock() override {
    ++locks;
    if (on_lock) on_lock();
  }
};

// The mock provider as a host's own; `on_model_name` runs in every
// model_name() (the start asks it, and so does status), `on_embed` in every
// embed_batch().
class NamedProvider : public embeddings::EmbeddingProvider {
 public:
  explicit NamedProvider(std::string name = {}) : name_(std::move(name)) {}
  std::function<void()> on_model_name;
  std::function<void()> on_embed;
  std::size_t dimension() override { return inner_.dimension(); }
  std::string model_name() const override {
    if (on_model_name) on_model_name();
    return name_.empty() ? inner_.model_name() : name_;
  }
  embeddings::Embedding embed(std::string_view text) override { return inner_.embed(text); }
  std::vector<embeddings::Embedding> embed_batch(std::span<const std::string> texts) override {
    if (on_embed) on_embed();
    return inner_.embed_batch(texts);
  }

 private:
  std::string name_;
  embeddings::MockEmbeddingProvider inner_;
};

// A reranker that is there and keeps the pool's order; `on_available` runs
// in every available().
class KeepingReranker : public RecallReranker {
 public:
  std::function<void()> on_available;
  bool available() override {
    if (on_available) on_available();
    return true;
  }
  bool prewarm() override { return true; }
  std::vector<RecallRow> rerank_pool(const std::string&, std::vector<RecallRow> pool, core::MemoryGraph&,
                                     std::int64_t) override {
    return pool;
  }
};

// An extension that counts the forgets it hears of.
class ForgetCounter : public EngineExtension {
 public:
  FormationResult on_ingest(core::MemoryGraph&, const NodePtr&) override { return {}; }
  void on_forget(const std::vector<std::string>&) override { ++forgets; }
  std::atomic<int> forgets{0};
};

// Runs `f` once, the first time the returned call is made.
std::function<void()> once(std::function<void()> f) {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  return [f = std::move(f), fired] {
    if (!fired->exchange(true)) f();
  };
}

class HostEdgesTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    kept_ = remember_id("The spare key of the shed hangs behind the door.");
    engine_->close();
    engine_.reset();
  }
  void TearDown() override {
    if (engine_) engine_->close();
    engine_.reset();
    clear_extension_builder();
  }
  // An engine on the store through a boot of a hooked store and a key holder.
  std::unique_ptr<OrvelEngine> engine_on_hooked(const std::shared_ptr<HookedStore>& store,
                                                const std::shared_ptr<CountingKeyHolder>& key) const {
    StorageBoot boot;
    boot.backend = store;
    boot.encryption_manager = key;
    auto engine = std::make_unique<OrvelEngine>(db_path_, "mock", boot);
    engine->set_reranker(settled_rerank_stage());
    return engine;
  }
  // Once a call returns: the store's lock free, no descriptor of it left,
  // and its memory read back by a new engine.
  void expect_store_let_go(const std::string& where) {
    EXPECT_FALSE(storage::StoreLock::holder(db_path_)) << where;
    EXPECT_EQ(descriptors_of(db_path_), 0) << where;
    auto reader = make_engine();
    EXPECT_EQ(reader->show(kept_).value("content", ""), "The spare key of the shed hangs behind the door.") << where;
    reader->close();
  }

  std::string kept_;
};

// A close() from any of the host's code the engine runs, on that thread,
// returns at once: in the start a verb or initialize() makes (the provider,
// the reranker, a store handed in), in status, in a verb that writes a store
// handed in under the engine's lock, in reclaim_space(), and inside close()
// itself (the store's close, the key holder's lock). Once the outer call
// returns, the store and its lock are free.
TEST_F(HostEdgesTest, ACloseFromAnyHostCodeReturnsAndLetsTheStoreGo) {
  struct Rig {
    std::unique_ptr<OrvelEngine> engine;
    std::shared_ptr<HookedStore> store;
    std::shared_ptr<CountingKeyHolder> key;
    std::shared_ptr<NamedProvider> provider;
    std::shared_ptr<KeepingReranker> reranker;
  };
  struct Row {
    const char* name;
    bool started_first;  // arm after the start
    std::function<void(Rig&)> arm;
    std::function<void(Rig&)> call;
  };
  const auto closes = [](Rig& rig) {
    OrvelEngine* engine = rig.engine.get();
    return once([engine] { engine->close(); });
  };
  const std::vector<Row> rows = {
      {"the provider's model_name() in the start of a verb", false,
       [&](Rig& rig) { rig.provider->on_model_name = closes(rig); },
       [](Rig& rig) { EXPECT_EQ(rig.engine->status().value("error", ""), ENGINE_CLOSED_TEXT); }},
      {"the reranker's available() in initialize()", false,
       [&](Rig& rig) { rig.reranker->on_available = closes(rig); },
       [](Rig& rig) { EXPECT_THROW(rig.engine->initialize(), EngineClosed); }},
      {"the store's get_metadata() in the start of a verb", false,
       [&](Rig& rig) {
         auto close = closes(rig);
         rig.store->on_call = [close](std::string_view op) {
           if (op == "get_metadata") close();
         };
       },
       [](Rig& rig) { EXPECT_EQ(rig.engine->recall("key", 5).value("error", ""), ENGINE_CLOSED_TEXT); }},
      {"the provider's model_name() in status", true, [&](Rig& rig) { rig.provider->on_model_name = closes(rig); },
       [](Rig& rig) { rig.engine->status(); }},
      {"the reranker's available() in status", true, [&](Rig& rig) { rig.reranker->on_available = closes(rig); },
       [](Rig& rig) { rig.engine->status(); }},
      {"the store's save_node() in retract, under the engine's lock", true,
       [&](Rig& rig) {
         auto close = closes(rig);
         rig.store->on_call = [close](std::string_view op) {
           if (op == "save_node") close();
         };
       },
       [this](Rig& rig) { rig.engine->retract(kept_, "not so"); }},
      {"the store's vacuum in reclaim_space()", true,
       [&](Rig& rig) {
         auto close = closes(rig);
         rig.store->on_call = [close](std::string_view op) {
           if (op == "vacuum") close();
         };
       },
       [](Rig& rig) { rig.engine->reclaim_space(); }},
      {"the key holder's lock() inside close()", true, [&](Rig& rig) { rig.key->on_lock = closes(rig); },
       [](Rig& rig) { rig.engine->close(); }},
      {"the store's close() inside close()", true,
       [&](Rig& rig) {
         auto close = closes(rig);
         rig.store->on_call = [close](std::string_view op) {
           if (op == "close") close();
         };
       },
       [](Rig& rig) { rig.engine->close(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    env_.set("ORVEL_RERANK", "on");
    Rig rig;
    rig.store = storage::SQLiteBackend::open<HookedStore>(db_path_);
    rig.key = std::make_shared<CountingKeyHolder>();
    rig.provider = std::make_shared<NamedProvider>();
    rig.reranker = std::make_shared<KeepingReranker>();
    rig.engine = engine_on_hooked(rig.store, rig.key);
    rig.engine->set_provider(rig.provider);
    rig.engine->set_reranker(rig.reranker);
    if (row.started_first) rig.engine->initialize();
    row.arm(rig);
    row.call(rig);
    EXPECT_GE(rig.key->locks, 1) << "the key wiped";
    env_.unset("ORVEL_RERANK");
    expect_store_let_go(row.name);
    rig.engine.reset();
  }
}

// What a store or key holder handed in throws, of a type that is no
// std::exception, never reaches the host: close() still wipes the key and
// lets the lock go, forget erases the memory and tells the extension, its
// reclaim answered false, and reclaim_space() logs it and returns.
TEST_F(HostEdgesTest, AThrowOfAnyTypeFromAStoreOrKeyHolderHandedInIsCaught) {
  struct Thrown {
    const char* name;
    std::function<void()> raise;
  };
  const std::vector<Thrown> thrown = {{"an int", [] { throw 7; }},
                                      {"a string", [] { throw std::string("the host's store gave up"); }}};
  for (const auto& t : thrown) {
    SCOPED_TRACE(t.name);
    {
      auto store = storage::SQLiteBackend::open<HookedStore>(db_path_);
      auto key = std::make_shared<CountingKeyHolder>();
      key->on_lock = t.raise;
      auto engine = engine_on_hooked(store, key);
      engine->initialize();
      store->on_call = [&](std::string_view op) {
        if (op == "close") t.raise();
      };
      EXPECT_NO_THROW(engine->close());
      EXPECT_EQ(key->locks, 1);
      expect_store_let_go("close");
    }
    {
      auto extension = std::make_shared<ForgetCounter>();
      set_extension_builder([extension](embeddings::EmbeddingService&, core::MemoryGraph&) { return extension; });
      auto store = storage::SQLiteBackend::open<HookedStore>(db_path_);
      auto engine = engine_on_hooked(store, std::make_shared<CountingKeyHolder>());
      const std::string gone = engine->remember("The old code of the gate was 1234.").value("node_id", "");
      ASSERT_FALSE(gone.empty());
      store->on_call = [&](std::string_view op) {
        if (op == "vacuum") t.raise();
      };
      const Json forgot = engine->forget(gone);
      EXPECT_FALSE(forgot.contains("error")) << forgot.dump();
      EXPECT_EQ(forgot.value("reclaimed", true), false);
      EXPECT_EQ(extension->forgets.load(), 1);
      EXPECT_EQ(engine->show(gone).value("error_type", ""), "not_found");
      EXPECT_EQ(store->load_node(gone), nullptr);

      LogCapture logs;
      EXPECT_NO_THROW(engine->reclaim_space());
      EXPECT_TRUE(logs.contains("VACUUM failed")) << logs.text();
      store->on_call = nullptr;
      engine->close();
      clear_extension_builder();
    }
  }
}

// A batch that a close() from its provider cuts short is rolled back and
// withdrawn, and said so at DEBUG: no failure of the store.
TEST_F(HostEdgesTest, ABatchCutShortByACloseIsNoStoreFailure) {
  auto provider = std::make_shared<NamedProvider>();
  engine_ = make_engine();
  engine_->set_provider(provider);
  engine_->initialize();
  provider->on_embed = once([this] { engine_->close(); });
  LogCapture logs;
  const Json answer = engine_->remember_batch(Json::array({"The first of three.", "The second.", "The third."}));
  EXPECT_EQ(answer.value("error", ""), ENGINE_CLOSED_TEXT) << answer.dump();
  EXPECT_EQ(logs.count(spdlog::level::err, "RETAINED"), 0u) << logs.text();
  EXPECT_EQ(logs.count(spdlog::level::debug, "rolled back and withdrawn"), 1u) << logs.text();
  EXPECT_EQ(engine_->graph()->node_count(), 1u) << "the batch's nodes withdrawn";
  expect_store_let_go("after the batch");
  auto reader = make_engine();
  EXPECT_EQ(reader->status().value("node_count", -1), 1);
  reader->close();
}

// A provider set once the start has read it is not taken, and says so.
TEST_F(HostEdgesTest, AProviderSetAfterTheStartIsWarnedAboutAndNotTaken) {
  engine_ = make_engine();
  engine_->initialize();
  const std::string model = engine_->status().value("embedding_model", "");
  LogCapture logs;
  EXPECT_NO_THROW(engine_->set_provider(std::make_shared<NamedProvider>("another-model")));
  EXPECT_EQ(logs.count(spdlog::level::warn, "set_provider came after the start"), 1u) << logs.text();
  EXPECT_EQ(engine_->status().value("embedding_model", ""), model);

  // Before the start it is taken.
  engine_->close();
  engine_ = std::make_unique<OrvelEngine>((dir_.path() / "other" / "memory.db").string(), "mock");
  engine_->set_reranker(settled_rerank_stage());
  engine_->set_provider(std::make_shared<NamedProvider>("another-model"));
  EXPECT_EQ(engine_->status().value("embedding_model", ""), "another-model");
}

// A provider set while another thread starts the engine is either taken by
// that start or warned about, never half of each. Run under ThreadSanitizer
// too.
TEST_F(HostEdgesTest, AProviderSetWhileTheEngineStartsConcurrency) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    engine_ = std::make_unique<OrvelEngine>((dir_.path() / ("racing" + std::to_string(round)) / "m.db").string(),
                                            "mock");
    engine_->set_reranker(settled_rerank_stage());
    LogCapture logs;
    std::thread starter([&] { engine_->initialize(); });
    engine_->set_provider(std::make_shared<NamedProvider>("another-model"));
    starter.join();
    const bool taken = engine_->status().value("embedding_model", "") == "another-model";
    EXPECT_EQ(logs.count(spdlog::level::warn, "set_provider came after the start"), taken ? 0u : 1u)
        << logs.text();
    engine_->close();
  }
}

// A recall stage replaced (by a new one, or by null: the default) while
// recalls and status run on four threads: every recall answers with the
// stage it began with, a replaced stage lives until its recall returns.
// Run under ThreadSanitizer too.
TEST_F(HostEdgesTest, ARecallStageReplacedWhileRecallsRunConcurrency) {
  engine_ = make_engine();
  engine_->initialize();
  for (const char* text : {"The boat is moored at the north pier.", "The north pier closes at dusk."})
    ASSERT_FALSE(engine_->remember(text).contains("error"));
  // The engine's own service, owned by the engine.
  const std::shared_ptr<embeddings::EmbeddingService> service(std::shared_ptr<void>(), engine_->service());
  struct Row {
    const char* name;
    std::function<void(OrvelEngine&, int round)> set;
  };
  const std::vector<Row> rows = {
      {"a new retriever each time",
       [&](OrvelEngine& e, int) { e.set_retriever(make_gossip_retriever(service)); }},
      {"a retriever, then null",
       [&](OrvelEngine& e, int round) {
         e.set_retriever(round % 2 == 0 ? make_gossip_retriever(service) : nullptr);
       }},
      {"a new reranker each time", [](OrvelEngine& e, int) { e.set_reranker(std::make_shared<KeepingReranker>()); }},
      {"a reranker, then null",
       [](OrvelEngine& e, int round) {
         e.set_reranker(round % 2 == 0 ? std::make_shared<KeepingReranker>() : nullptr);
       }},
  };
  constexpr int kThreads = 4;
  constexpr int kRounds = 8;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<int> done{0};
    std::atomic<int> errors{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t)
      readers.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          const Json found = engine_->recall("where is the boat?", 3);
          const Json state = engine_->status();
          if (found.contains("error") || state.contains("error") || found.value("returned", 0) == 0) ++errors;
        }
        ++done;
      });
    for (int round = 0; done.load() < kThreads || round < 2; ++round) row.set(*engine_, round);
    for (auto& r : readers) r.join();
    EXPECT_EQ(errors.load(), 0);
    // Null is the default stage: recall still answers.
    engine_->set_retriever(nullptr);
    engine_->set_reranker(nullptr);
    EXPECT_GT(engine_->recall("where is the boat?", 3).value("returned", 0), 0);
    EXPECT_EQ(engine_->status().value("rerank", ""), "unavailable");
  }
}

}  // namespace
}  // namespace orvel::server::testing
