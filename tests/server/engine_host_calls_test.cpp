// The host's code that the engine runs: hooks, recall stages, providers and
// extension builders that throw what is not a std::exception, and calls back
// into the engine from inside its own callbacks (a close(), a verb, a stop
// of the background pass).
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iomanip>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/base/digest.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/embeddings/provider.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_lock.hpp"
#include "server/engine_fixture.hpp"
#include "storage/fake_backend.hpp"
#include "support/in_child.hpp"
#include "support/log_capture.hpp"
#include "support/wait_until.hpp"

namespace orvel::server::testing {
namespace {

using namespace std::chrono_literals;
using orvel::testing::LogCapture;
using orvel::testing::wait_until;

// What a host's code throws here, and how the engine then says it.
struct Thrown {
  const char* name;
  std::function<void()> raise;
  std::string text;
};
const Thrown kThrown[] = {
    {"an int", [] { throw 42; }, "an exception of type int"},
    {"a string", [] { throw std::string("the host's own failure"); }, "the host's own failure"},
};

// An extension whose hook named `failing` throws.
class ThrowingExtension : public EngineExtension {
 public:
  ThrowingExtension(std::string failing, std::function<void()> raise, bool batch_hook = false)
      : failing_(std::move(failing)), raise_(std::move(raise)), batch_hook_(batch_hook) {}
  FormationResult on_ingest(core::MemoryGraph&, const NodePtr&) override {
    if (failing_ == "on_ingest") raise_();
    return {};
  }
  bool has_on_ingest_batch() const override { return batch_hook_; }
  FormationResult on_ingest_batch(core::MemoryGraph&, const std::vector<NodePtr>&) override {
    if (failing_ == "on_ingest_batch") raise_();
    return {};
  }
  std::optional<RetrievalContext> retrieval_context(std::int64_t) override {
    if (failing_ == "retrieval_context") raise_();
    return std::nullopt;
  }
  void on_forget(const std::vector<std::string>&) override {
    if (failing_ == "on_forget") raise_();
  }

 private:
  std::string failing_;
  std::function<void()> raise_;
  bool batch_hook_;
};

class ThrowingRetriever : public RecallRetriever {
 public:
  explicit ThrowingRetriever(std::function<void()> raise) : raise_(std::move(raise)) {}
  std::vector<RecallRow> retrieve(const std::string&, core::MemoryGraph&, const RetrievalContext&) override {
    raise_();
    return {};
  }

 private:
  std::function<void()> raise_;
};

// A reranker that is there (so rerank is on) and whose every call throws.
class ThrowingReranker : public RecallReranker {
 public:
  explicit ThrowingReranker(std::function<void()> raise) : raise_(std::move(raise)) {}
  bool available() override { return true; }
  bool prewarm() override {
    raise_();
    return false;
  }
  std::vector<RecallRow> rerank_pool(const std::string&, std::vector<RecallRow> pool, core::MemoryGraph&,
                                     std::int64_t) override {
    raise_();
    return pool;
  }

 private:
  std::function<void()> raise_;
};

// The mock provider as a host's own. Set before the engine starts:
// `on_call` is made on the thread of every call that embeds (embed or
// embed_batch), with the call's number from 1, before it embeds; `raise` is
// thrown from every such call.
class HostProvider : public embeddings::EmbeddingProvider {
 public:
  std::function<void(int call)> on_call;
  std::function<void()> raise;

  std::size_t dimension() override { return inner_.dimension(); }
  std::string model_name() const override { return inner_.model_name(); }
  embeddings::Embedding embed(std::string_view text) override {
    called();
    return inner_.embed(text);
  }
  std::vector<embeddings::Embedding> embed_batch(std::span<const std::string> texts) override {
    called();
    return inner_.embed_batch(texts);
  }

 private:
  void called() {
    if (raise) raise();
    const int call = ++calls_;
    if (on_call) on_call(call);
  }
  embeddings::MockEmbeddingProvider inner_;
  std::atomic<int> calls_{0};
};

// An extension whose every formation embeds through the engine's service
// (so its hook calls the provider) and links the node to `to`.
class EmbeddingExtension : public EngineExtension {
 public:
  EmbeddingExtension(embeddings::EmbeddingService& service, std::string to) : service_(service), to_(std::move(to)) {}
  FormationResult on_ingest(core::MemoryGraph& graph, const NodePtr& node) override {
    service_.embed_text("What the extension compares the new memory with.");
    auto edge = std::make_shared<core::MemoryEdge>(node->id, to_);
    graph.add_edge(edge);
    return {{edge}, {}};
  }
  void on_forget(const std::vector<std::string>&) override {
    service_.embed_text("What the extension compares the forgotten memories with.");
  }

 private:
  embeddings::EmbeddingService& service_;
  std::string to_;
};

class HostCodeTest : public EngineTest {
 protected:
  // A new engine on the store; `setup` prepares it before it starts.
  void restart(const std::function<void(OrvelEngine&)>& setup = {}) {
    engine_->close();
    engine_ = make_engine();
    if (setup) setup(*engine_);
    engine_->initialize();
  }
  void restart_with_extension(std::shared_ptr<EngineExtension> extension) {
    set_extension_builder([extension](embeddings::EmbeddingService&, core::MemoryGraph&) { return extension; });
    restart();
  }
  // A text no other row of a test has written.
  std::string fresh(const std::string& what) { return what + " (number " + std::to_string(++written_) + ")"; }
  // The store's memories, and those without a vector, read from its file.
  std::pair<std::int64_t, std::int64_t> stored_counts() const {
    storage::sqlite::Connection reader(db_path_);
    const auto all = reader.query_one("SELECT COUNT(*) FROM nodes");
    const auto bare = reader.query_one("SELECT COUNT(*) FROM nodes WHERE embedding IS NULL");
    return {std::get<std::int64_t>(all->at(0)), std::get<std::int64_t>(bare->at(0))};
  }

  int written_ = 0;
};

// A throw of any type from a host's code, in every place the engine runs
// it, is answered as a failure of that code: a hook's is logged with its
// text and the verb goes on (the memory stored, erased or recalled), a
// stage's or the provider's is the verb's error record, the background
// pass ends with its one warning, and a builder's leaves the engine without
// extension. Nothing reaches the host.
TEST_F(HostCodeTest, AThrowOfAnyTypeFromTheHostsCodeIsAnsweredAsItsFailure) {
  struct Hook {
    const char* name;
    std::function<void(const Thrown&)> run;
  };
  const auto record_of = [](const Thrown& t) { return Json{{"error", t.text}, {"error_type", "backend_error"}}; };
  const auto traced = [](const std::string& message, const Thrown& t) { return message + "\nTraceback: " + t.text; };
  const Hook hooks[] = {
      {"on_ingest, in remember",
       [&](const Thrown& t) {
         restart_with_extension(std::make_shared<ThrowingExtension>("on_ingest", t.raise));
         LogCapture logs;
         const Json r = engine_->remember(fresh("A memory whose formation throws"));
         ASSERT_TRUE(r.contains("node_id")) << r.dump();
         EXPECT_EQ(r["connections_created"], 0);
         EXPECT_TRUE(sqlite()->node_exists(r["node_id"])) << "the memory is stored";
         EXPECT_EQ(logs.count(spdlog::level::warn, traced("orvel remember: extension formation failed", t)), 1u)
             << logs.text();
       }},
      {"on_ingest, in remember_batch",
       [&](const Thrown& t) {
         restart_with_extension(std::make_shared<ThrowingExtension>("on_ingest", t.raise));
         LogCapture logs;
         const Json r = engine_->remember_batch(Json::array({fresh("A batch memory"), fresh("A batch memory")}));
         ASSERT_EQ(r.value("stored", -1), 2) << r.dump();
         for (const auto& item : r["items"]) EXPECT_TRUE(sqlite()->node_exists(item["node_id"]));
         EXPECT_EQ(logs.count(spdlog::level::warn, traced("orvel remember_batch: extension formation failed", t)), 2u)
             << logs.text();
       }},
      {"on_ingest, at the end of a bulk-load window",
       [&](const Thrown& t) {
         restart_with_extension(std::make_shared<ThrowingExtension>("on_ingest", t.raise));
         ASSERT_EQ(engine_->bulk_load("begin")["changed"], true);
         const std::string id = remember_id(fresh("A memory of the window"));
         LogCapture logs;
         const Json r = engine_->bulk_load("end");
         ASSERT_TRUE(r.contains("formation")) << r.dump();
         EXPECT_EQ(r["formation"]["formed_nodes"], 1);
         EXPECT_EQ(logs.count(spdlog::level::warn, traced("orvel bulk_load end: formation failed for " + id, t)), 1u)
             << logs.text();
       }},
      {"on_ingest_batch, at the end of a bulk-load window",
       [&](const Thrown& t) {
         restart_with_extension(std::make_shared<ThrowingExtension>("on_ingest_batch", t.raise, true));
         ASSERT_EQ(engine_->bulk_load("begin")["changed"], true);
         remember_id(fresh("A memory of the window"));
         const Json r = engine_->bulk_load("end");
         EXPECT_EQ(r, Json({{"bulk_load", "closed"}, {"changed", true}, {"formation_error", t.text}}));
         EXPECT_EQ(engine_->bulk_load("status"), Json({{"bulk_load", "closed"}, {"changed", false}}));
       }},
      {"retrieval_context, in recall",
       [&](const Thrown& t) {
         restart_with_extension(std::make_shared<ThrowingExtension>("retrieval_context", t.raise));
         const std::string text = fresh("A memory that recall finds");
         const std::string id = remember_id(text);
         LogCapture logs;
         const Json r = engine_->recall(text, 5);
         ASSERT_FALSE(r.contains("error")) << r.dump();
         ASSERT_FALSE(r["nodes"].empty()) << r.dump();
         EXPECT_EQ(r["nodes"][0]["node_id"], id);
         EXPECT_EQ(logs.count(spdlog::level::warn, traced("orvel recall: extension context failed; using default", t)),
                   1u)
             << logs.text();
       }},
      {"on_forget, in forget",
       [&](const Thrown& t) {
         restart_with_extension(std::make_shared<ThrowingExtension>("on_forget", t.raise));
         const std::string id = remember_id(fresh("A memory to forget"));
         LogCapture logs;
         const Json r = engine_->forget(id);
         ASSERT_FALSE(r.contains("error")) << r.dump();
         EXPECT_EQ(r["erased_node_ids"], Json::array({id}));
         EXPECT_FALSE(sqlite()->node_exists(id)) << "the memory is erased";
         EXPECT_EQ(logs.count(spdlog::level::debug, traced("orvel forget: extension notify failed", t)), 1u)
             << logs.text();
       }},
      {"a host's retriever, in recall",
       [&](const Thrown& t) {
         restart([&](OrvelEngine& e) { e.set_retriever(std::make_shared<ThrowingRetriever>(t.raise)); });
         remember_id(fresh("A memory for the retriever"));
         LogCapture logs;
         EXPECT_EQ(engine_->recall("memory", 5), record_of(t));
         EXPECT_EQ(logs.count(spdlog::level::warn, traced("orvel recall failed", t)), 1u) << logs.text();
       }},
      {"a host's reranker with rerank on, in recall and at its pre-warm",
       [&](const Thrown& t) {
         LogCapture logs;
         restart([&](OrvelEngine& e) { e.set_reranker(std::make_shared<ThrowingReranker>(t.raise)); });
         EXPECT_TRUE(wait_until([&] { return logs.count(spdlog::level::debug, "rerank prewarm failed: " + t.text); }))
             << logs.text();
         const std::string text = fresh("A memory for the reranker");
         remember_id(text);
         EXPECT_EQ(engine_->recall(text, 5), record_of(t));
         EXPECT_EQ(logs.count(spdlog::level::warn, traced("orvel recall failed", t)), 1u) << logs.text();
       }},
      {"the host's embedding provider, in remember",
       [&](const Thrown& t) {
         auto provider = std::make_shared<HostProvider>();
         provider->raise = t.raise;
         restart([&](OrvelEngine& e) { e.set_provider(provider); });
         const auto [before, _] = stored_counts();
         EXPECT_EQ(engine_->remember(fresh("A memory the provider cannot embed")), record_of(t));
         EXPECT_EQ(stored_counts().first, before) << "nothing stored";
       }},
      {"the host's embedding provider, on the background pass",
       [&](const Thrown& t) {
         restart();
         remember_id(fresh("A memory the pass embeds again"));
         sqlite()->execute_raw("UPDATE nodes SET embedding = NULL");
         auto provider = std::make_shared<HostProvider>();
         provider->raise = t.raise;
         restart([&](OrvelEngine& e) { e.set_provider(provider); });
         const auto [stored, bare] = stored_counts();
         LogCapture logs;
         engine_->start_embedding_backfill();
         const std::string warning = "(the embedding provider failed: " + t.text + "); the next start embeds the rest";
         EXPECT_TRUE(wait_until([&] { return logs.count(spdlog::level::warn, warning) == 1; })) << logs.text();
         engine_->stop_embedding_backfill();
         EXPECT_EQ(stored_counts(), std::make_pair(stored, bare));
         EXPECT_FALSE(engine_->status().contains("error")) << "the engine serves on";
       }},
      {"the extension builder",
       [&](const Thrown& t) {
         set_extension_builder([&t](embeddings::EmbeddingService&, core::MemoryGraph&) {
           t.raise();
           return std::shared_ptr<EngineExtension>();
         });
         LogCapture logs;
         restart();
         EXPECT_FALSE(engine_->extension());
         EXPECT_EQ(logs.count(spdlog::level::warn,
                              traced("OrvelEngine: extension orvel_weave failed to build; running without it", t)),
                   1u)
             << logs.text();
         EXPECT_TRUE(engine_->remember(fresh("A memory of an engine without extension")).contains("node_id"));
       }},
  };
  for (const Hook& hook : hooks)
    for (const Thrown& t : kThrown) {
      SCOPED_TRACE(std::string(hook.name) + ", throwing " + t.name);
      hook.run(t);
      clear_extension_builder();
    }
}

// Every verb of the engine, and initialize() and _ensure(), called from
// inside its extension builder, are answered at once (the start they would
// wait for is the one the builder runs in); the start then goes on and the
// engine serves.
TEST_F(HostCodeTest, AVerbFromInsideTheExtensionBuilderIsAnsweredWithoutWaiting) {
  const std::string id = remember_id("A memory stored before the start.");
  std::vector<std::pair<std::string, Json>> answers;
  std::vector<std::string> raised;
  const auto extension = std::make_shared<ThrowingExtension>("", [] {});
  set_extension_builder([&](embeddings::EmbeddingService&, core::MemoryGraph&) {
    OrvelEngine& e = *engine_;
    answers = {{"remember", e.remember("A memory from inside the builder.")},
               {"remember_batch", e.remember_batch(Json::array({"A batch from inside the builder."}))},
               {"bulk_load begin", e.bulk_load("begin")},
               {"recall", e.recall("memory", 5)},
               {"show", e.show(id)},
               {"search", e.search("memory", false, 5)},
               {"retract", e.retract(id)},
               {"forget", e.forget(id)},
               {"supersede", e.supersede(id, id)},
               {"connect", e.connect(id, id)},
               {"status", e.status()},
               {"nodes", e.nodes("", 5)}};
    for (const auto& [name, call] : std::initializer_list<std::pair<const char*, std::function<void()>>>{
             {"initialize", [&] { e.initialize(); }}, {"_ensure", [&] { e._ensure(); }}}) {
      try {
        call();
      } catch (const EngineStarting& exc) {
        EXPECT_EQ(std::string(exc.what()), ENGINE_STARTING_TEXT);
        raised.push_back(name);
      }
    }
    return extension;
  });
  restart();
  const Json starting = {{"error", std::string(ENGINE_STARTING_TEXT)}, {"error_type", "backend_error"}};
  ASSERT_EQ(answers.size(), 12u);
  for (const auto& [verb, answer] : answers) EXPECT_EQ(answer, starting) << verb;
  EXPECT_EQ(raised, (std::vector<std::string>{"initialize", "_ensure"}));
  EXPECT_EQ(engine_->extension(), extension) << "the start went on";
  EXPECT_EQ(engine_->show(id)["state"], "active") << "nothing the builder asked was done";
  EXPECT_EQ(engine_->status().value("node_count", -1), 1);
  EXPECT_TRUE(engine_->remember("A memory once the engine has started.").contains("node_id"));
}

// An extension whose formation hooks hand back null entries beside the one
// edge they add per node (to `to`): on_ingest two nulls around it,
// on_ingest_batch two nulls in all.
class NullEdgeExtension : public EngineExtension {
 public:
  NullEdgeExtension(std::string to, bool batch_hook) : to_(std::move(to)), batch_hook_(batch_hook) {}
  FormationResult on_ingest(core::MemoryGraph& graph, const NodePtr& node) override {
    return {{nullptr, link(graph, node), nullptr}, {}};
  }
  bool has_on_ingest_batch() const override { return batch_hook_; }
  FormationResult on_ingest_batch(core::MemoryGraph& graph, const std::vector<NodePtr>& nodes) override {
    FormationResult formed;
    formed.created.push_back(nullptr);
    for (const auto& node : nodes) formed.created.push_back(link(graph, node));
    formed.created.push_back(nullptr);
    return formed;
  }

 private:
  EdgePtr link(core::MemoryGraph& graph, const NodePtr& node) {
    auto edge = std::make_shared<core::MemoryEdge>(node->id, to_);
    graph.add_edge(edge);
    return edge;
  }
  std::string to_;
  bool batch_hook_;
};

// Null entries an extension's hook hands back are dropped where it returns,
// with one warning per verb or window end naming the hook and how many: the
// memories are stored, and only the edges kept are counted and stored.
TEST_F(HostCodeTest, NullEdgesAHookHandsBackAreDroppedAndCountedOut) {
  const std::string anchor = remember_id("The memory every new one is linked to.");
  struct Row {
    const char* name;
    bool batch_hook;
    std::function<std::int64_t()> write;  // answers the edges the answer counts
    std::int64_t memories;
    std::string warning;
  };
  const Row rows[] = {
      {"on_ingest, in remember", false,
       [&] {
         const Json r = engine_->remember(fresh("A memory linked once"));
         EXPECT_TRUE(r.contains("node_id")) << r.dump();
         return r.value("connections_created", std::int64_t{-1});
       },
       1, "orvel remember: the extension's on_ingest handed back 2 null edge(s); they were dropped"},
      {"on_ingest, in remember_batch", false,
       [&] {
         const Json r = engine_->remember_batch(
             Json::array({fresh("A batch memory"), fresh("A batch memory"), fresh("A batch memory")}));
         EXPECT_EQ(r.value("stored", -1), 3) << r.dump();
         for (const auto& item : r["items"]) EXPECT_EQ(item["connections_created"], 1) << r.dump();
         return r.value("connections_created", std::int64_t{-1});
       },
       3, "orvel remember_batch: the extension's on_ingest handed back 6 null edge(s); they were dropped"},
      {"on_ingest, at the end of a bulk-load window", false,
       [&] {
         EXPECT_EQ(engine_->bulk_load("begin")["changed"], true);
         remember_id(fresh("A memory of the window"));
         remember_id(fresh("A memory of the window"));
         const Json r = engine_->bulk_load("end");
         EXPECT_TRUE(r.contains("formation")) << r.dump();
         return r["formation"].value("edges_created", std::int64_t{-1});
       },
       2, "orvel bulk_load end: the extension's on_ingest handed back 4 null edge(s); they were dropped"},
      {"on_ingest_batch, at the end of a bulk-load window", true,
       [&] {
         EXPECT_EQ(engine_->bulk_load("begin")["changed"], true);
         remember_id(fresh("A memory of the window"));
         remember_id(fresh("A memory of the window"));
         const Json r = engine_->bulk_load("end");
         EXPECT_TRUE(r.contains("formation")) << r.dump();
         return r["formation"].value("edges_created", std::int64_t{-1});
       },
       2, "orvel bulk_load end: the extension's on_ingest_batch handed back 2 null edge(s); they were dropped"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    restart_with_extension(std::make_shared<NullEdgeExtension>(anchor, row.batch_hook));
    const auto [nodes_before, _] = stored_counts();
    const std::int64_t edges_before = sqlite()->count_edges();
    LogCapture logs;
    EXPECT_EQ(row.write(), row.memories) << "only the edges kept are counted";
    EXPECT_EQ(stored_counts().first, nodes_before + row.memories) << "every memory is stored";
    EXPECT_EQ(sqlite()->count_edges(), edges_before + row.memories) << "every edge kept is stored";
    EXPECT_EQ(logs.count(spdlog::level::warn, "null edge"), 1u) << logs.text();
    EXPECT_EQ(logs.count(spdlog::level::warn, row.warning), 1u) << logs.text();
    clear_extension_builder();
  }
}

// The host's code that the start runs (here the provider's model_name(), a
// store handed in, a recall stage) calling the engine back on the thread
// running the start.
class StartProvider : public embeddings::EmbeddingProvider {
 public:
  mutable std::function<void()> during_start;
  std::string model_name() const override {
    if (during_start) std::exchange(during_start, nullptr)();
    return inner_.model_name();
  }
  std::size_t dimension() override { return inner_.dimension(); }
  embeddings::Embedding embed(std::string_view text) override { return inner_.embed(text); }
  std::vector<embeddings::Embedding> embed_batch(std::span<const std::string> texts) override {
    return inner_.embed_batch(texts);
  }

 private:
  embeddings::MockEmbeddingProvider inner_;
};
class StartStore : public orvel::testing::FakeBackend {
 public:
  std::function<void()> during_start;
  storage::StorageMetadata get_metadata() override {
    if (during_start) std::exchange(during_start, nullptr)();
    return FakeBackend::get_metadata();
  }
};
class StartReranker : public RecallReranker {
 public:
  std::function<void()> during_start;
  bool available() override {
    if (during_start) std::exchange(during_start, nullptr)();
    return false;
  }
  bool prewarm() override { return false; }
  std::vector<RecallRow> rerank_pool(const std::string&, std::vector<RecallRow> pool, core::MemoryGraph&,
                                     std::int64_t) override {
    return pool;
  }
};

// An engine on a store of its own whose start runs `call` from the host's
// code `where` ("the provider", "a store handed in", "the reranker").
std::unique_ptr<OrvelEngine> engine_calling_back(const std::string& db_path, const std::string& where,
                                                 std::function<void(OrvelEngine&)> call) {
  std::optional<StorageBoot> boot;
  std::shared_ptr<StartStore> store;
  if (where == "a store handed in") {
    store = std::make_shared<StartStore>();
    boot.emplace();
    boot->backend = store;
  }
  auto engine = std::make_unique<OrvelEngine>(db_path, "mock", boot);
  auto provider = std::make_shared<StartProvider>();
  auto reranker = std::make_shared<StartReranker>();
  engine->set_provider(provider);
  engine->set_reranker(reranker);
  std::function<void()> during_start = [e = engine.get(), call = std::move(call)] { call(*e); };
  if (where == "the provider") provider->during_start = during_start;
  if (where == "a store handed in") store->during_start = during_start;
  if (where == "the reranker") reranker->during_start = during_start;
  return engine;
}

// A verb, or initialize(), called from the host's code that the start runs,
// on the thread running it, answers EngineStarting at once, and the start
// goes on; each in a child with a deadline, so that a wait for the start
// fails fast. A close() from another thread that such code starts returns
// once the start has reached the end of its step, and the start ends there.
TEST_F(HostCodeTest, AVerbFromTheHostCodeTheStartRunsIsAnsweredAtOnce) {
  const Json starting = {{"error", std::string(ENGINE_STARTING_TEXT)}, {"error_type", "backend_error"}};
  const std::pair<const char*, std::function<std::string(OrvelEngine&)>> calls[] = {
      {"status", [](OrvelEngine& e) { return e.status().dump(); }},
      {"remember", [](OrvelEngine& e) { return e.remember("Asked for during the start.").dump(); }},
      {"initialize()",
       [](OrvelEngine& e) {
         try {
           e.initialize();
           return std::string("returned");
         } catch (const EngineStarting& exc) {
           return std::string("EngineStarting: ") + exc.what();
         }
       }},
  };
  int run = 0;
  for (const char* where : {"the provider", "a store handed in", "the reranker"})
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(std::string(where) + ", " + name);
      const std::string db_path = (dir_.path() / ("start" + std::to_string(++run)) / "memory.db").string();
      const auto report = orvel::testing::reported_by_child(
          dir_.path() / "report",
          [&](std::ostream& out) {
            std::string answer = "never called";
            auto engine = engine_calling_back(db_path, where, [&](OrvelEngine& e) { answer = call(e); });
            engine->initialize();
            out << "answer " << std::quoted(answer) << "\n";
            out << "then " << std::quoted(engine->remember("Once the engine has started.").value("node_id", "none"))
                << "\n";
            engine->close();
            return 0;
          },
          std::chrono::seconds(10));
      ASSERT_EQ(report.status, 0) << "the call from inside the start waited for it";
      EXPECT_EQ(report.seen.count("error"), 0u) << report.seen.at("error");
      if (std::string(name) == "initialize()")
        EXPECT_EQ(report.seen.at("answer"), "EngineStarting: " + std::string(ENGINE_STARTING_TEXT));
      else
        EXPECT_EQ(report.seen.at("answer"), starting.dump());
      EXPECT_NE(report.seen.at("then"), "none") << "the start went on and the engine serves";
    }

  // The close() from another thread.
  const std::string db_path = (dir_.path() / "closed" / "memory.db").string();
  const auto report = orvel::testing::reported_by_child(
      dir_.path() / "report",
      [&](std::ostream& out) {
        std::thread closer;
        std::atomic<bool> closed{false};
        std::promise<void> marked;
        std::string answer;
        auto engine = engine_calling_back(db_path, "the provider", [&](OrvelEngine& e) {
          answer = e.remember("Asked for during the start.").value("error", "");
          closer = std::thread([&] {
            e.close();
            closed = true;
          });
          // Held until the close() has marked the engine closed.
          marked.get_future().wait();
        });
        engine->set_lifecycle_hook([&](std::string_view point) {
          if (point == "close: marked closed") marked.set_value();
        });
        try {
          engine->initialize();
          out << "start " << std::quoted("finished") << "\n";
        } catch (const EngineClosed&) {
          out << "start " << std::quoted("ended by the close") << "\n";
        }
        closer.join();
        out << "answer " << std::quoted(answer) << "\n";
        out << "closed " << closed.load() << "\n";
        out << "initialized " << engine->is_initialized() << "\n";
        out << "held " << storage::StoreLock::holder(db_path).has_value() << "\n";
        return 0;
      },
      std::chrono::seconds(10));
  ASSERT_EQ(report.status, 0) << "the start or the close() waited for good";
  EXPECT_EQ(report.seen.count("error"), 0u) << report.seen.at("error");
  EXPECT_EQ(report.seen.at("answer"), ENGINE_STARTING_TEXT);
  EXPECT_EQ(report.seen.at("start"), "ended by the close");
  EXPECT_EQ(report.seen.at("closed"), "1");
  EXPECT_EQ(report.seen.at("initialized"), "0");
  EXPECT_EQ(report.seen.at("held"), "0") << "the store's lock is free once close() has returned";
}

// A digest of the store file and its write-ahead log as they lie on disk.
std::string files_digest(const std::string& db_path) {
  std::string bytes;
  for (const std::string& file : {db_path, db_path + "-wal"}) {
    std::ifstream in(file, std::ios::binary);
    bytes += base::sha256_hex(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  return bytes;
}

// A host's callback that the engine runs, held once it has made its call
// into the engine, until the test lets it go.
class HeldCallback {
 public:
  // In the callback: `call` is made, then the callback waits.
  void make_and_wait(const std::function<void()>& call) {
    entered_.set_value();
    call();
    made_.set_value();
    released_future_.wait_for(120s);
  }
  std::future<void>& entered() { return entered_future_; }
  std::future<void>& made() { return made_future_; }
  void release() { released_.set_value(); }

 private:
  std::promise<void> entered_;
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> made_;
  std::future<void> made_future_ = made_.get_future();
  std::promise<void> released_;
  std::shared_future<void> released_future_ = released_.get_future().share();
};

// How many edges, and how many of its edge indexes, the store file holds.
std::pair<std::int64_t, std::int64_t> stored_edges(const std::string& db_path) {
  storage::sqlite::Connection reader(db_path);
  const auto edges = reader.query_one("SELECT COUNT(*) FROM edges");
  const auto indexes =
      reader.query_one("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_edges_%'");
  return {std::get<std::int64_t>(edges->at(0)), std::get<std::int64_t>(indexes->at(0))};
}

// close() from inside each callback the engine runs, on a thread of its own
// making or of the host's: the provider in the host's pass, in the
// background pass, in remember, in a remember_batch of one block (on the
// caller's thread) and of several (on the thread that embeds ahead, while
// the caller holds the store's transaction and waits for it), in recall's
// query, and called by the extension's hook in remember, in remember_batch
// and at the end of a bulk-load window; the extension builder with the store
// the engine opens and with one handed in. It returns within a second,
// having waited for nothing; while the callback is held, every write is
// refused with the closed error and the store file and its log do not
// change; once the callback has returned to the engine, the verb answers (a
// write that the close came before with the closed error; recall with what
// it found), and the close is finished: the lock is free within a second,
// nothing of the store is open, and the store holds what it held when
// close() returned, its files as they were then (the close's own writes
// apart: the checkpoint of a log a verb wrote to before it, the rebuild of
// the edge indexes of a window it leaves).
TEST_F(HostCodeTest, ACloseFromInsideTheEnginesCallbackConcurrencyReturnsAtOnceAndEndsAsItReturns) {
  enum class Where {
    host_pass,
    background_pass,
    builder,
    builder_with_boot,
    remember,
    remember_hook,
    batch,
    batch_of_blocks,
    batch_hook,
    recall,
    window_end,
    forget_hook
  };
  struct Row {
    const char* name;
    Where where;
    int call = 1;  // the provider's call the close is made in
  };
  // The rows that null the stored vectors come last.
  const Row rows[] = {
      {"the provider, in remember", Where::remember},
      {"the provider, called by the extension's hook in remember", Where::remember_hook, 2},
      {"the provider, in a remember_batch of one block", Where::batch},
      {"the provider, in the second of three blocks of a remember_batch", Where::batch_of_blocks, 2},
      {"the provider, called by the extension's hook in remember_batch", Where::batch_hook, 2},
      {"the provider, in recall's query", Where::recall},
      {"the provider, called by the extension's hook at the end of a bulk-load window", Where::window_end, 2},
      {"the provider, called by the extension's hook in forget", Where::forget_hook},
      {"the extension builder", Where::builder},
      {"the extension builder, the store handed in with the boot", Where::builder_with_boot},
      {"the provider, in the host's embed_stored_without_vectors()", Where::host_pass},
      {"the provider, in the background pass", Where::background_pass},
  };
  const Json closed_error = {{"error", std::string(ENGINE_CLOSED_TEXT)}, {"error_type", "backend_error"}};
  Json items = Json::array();
  for (int i = 0; i < 100; ++i) items.push_back("A stored memory number " + std::to_string(i) + ".");
  const Json seeded = engine_->remember_batch(items);
  ASSERT_EQ(seeded.value("stored", -1), 100) << seeded.dump();
  const std::string linked = seeded["items"][0]["node_id"];
  const std::string forgotten = seeded["items"][1]["node_id"];
  engine_->close();

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool pass = row.where == Where::host_pass || row.where == Where::background_pass;
    const bool builder = row.where == Where::builder || row.where == Where::builder_with_boot;
    const bool hook = row.where == Where::remember_hook || row.where == Where::batch_hook ||
                      row.where == Where::window_end || row.where == Where::forget_hook;
    // Where the callback runs under the engine lock, a write from another
    // thread waits for it in the lock, as beside any write in progress.
    const bool under_engine_lock = !pass && !builder && row.where != Where::recall;
    // The close's own writes change the files: the checkpoint of the memory
    // remember wrote before its hook made the close, the rebuild of the
    // indexes of the window the close leaves.
    const bool close_writes =
        row.where == Where::remember_hook || row.where == Where::window_end || row.where == Where::forget_hook;
    // Memories without a vector, as an import leaves them, for the passes.
    if (pass) storage::sqlite::Connection(db_path_).exec("UPDATE nodes SET embedding = NULL");
    HeldCallback held;
    std::unique_ptr<OrvelEngine> engine;
    const auto close_inside = [&] { held.make_and_wait([&] { engine->close(); }); };
    StorageBoot boot;
    if (row.where == Where::builder_with_boot) boot.backend = storage::SQLiteBackend::open(db_path_);
    engine = std::make_unique<OrvelEngine>(db_path_, "mock",
                                           boot.backend ? std::optional<StorageBoot>(boot) : std::nullopt);
    engine->set_reranker(settled_rerank_stage());
    if (builder) {
      set_extension_builder([&](embeddings::EmbeddingService&, core::MemoryGraph&) {
        close_inside();
        return std::shared_ptr<EngineExtension>();
      });
    } else {
      if (hook)
        set_extension_builder([&](embeddings::EmbeddingService& service, core::MemoryGraph&) {
          return std::make_shared<EmbeddingExtension>(service, linked);
        });
      auto provider = std::make_shared<HostProvider>();
      provider->on_call = [&, at = row.call](int call) {
        if (call == at) close_inside();
      };
      engine->set_provider(provider);
      engine->initialize();
    }
    if (row.where == Where::window_end) {
      // The provider's first call: the memory of the window, whose formation waits.
      ASSERT_EQ(engine->bulk_load("begin")["changed"], true);
      ASSERT_TRUE(engine->remember(fresh("A memory of the window")).contains("node_id"));
    }
    const auto before = stored_counts();
    Json batch = Json::array();
    // Three blocks: the close comes on the thread embedding the second,
    // and the third is being embedded as the batch ends.
    const std::size_t batch_size = row.where == Where::batch_of_blocks ? 2 * _EMBED_CHUNK + 1 : 3;
    for (std::size_t i = 0; i < batch_size; ++i)
      batch.push_back(fresh("A memory of a batch the provider closes the engine in"));
    std::future<void> call = std::async(std::launch::async, [&] {
      switch (row.where) {
        case Where::host_pass: EXPECT_EQ(engine->embed_stored_without_vectors(), 0); break;
        case Where::background_pass: engine->start_embedding_backfill(); break;
        case Where::remember:
          EXPECT_EQ(engine->remember(fresh("A memory the provider closes the engine in")), closed_error);
          break;
        case Where::remember_hook: {
          // Stored before its hook ran; the edge the hook formed is not written.
          const Json r = engine->remember(fresh("A memory whose hook closes the engine"));
          ASSERT_TRUE(r.contains("node_id")) << r.dump();
          EXPECT_EQ(r["connections_created"], 0);
          break;
        }
        case Where::batch:
        case Where::batch_of_blocks:
        case Where::batch_hook: EXPECT_EQ(engine->remember_batch(batch), closed_error); break;
        case Where::recall: {
          const Json found = engine->recall("A stored memory number 7.", 5);
          ASSERT_FALSE(found.contains("error")) << found.dump();
          EXPECT_FALSE(found["nodes"].empty()) << "recall reads on until its own end";
          break;
        }
        case Where::forget_hook: {
          // Erased before its hook ran, and answered so.
          const Json r = engine->forget(forgotten);
          EXPECT_FALSE(r.contains("error")) << r.dump();
          break;
        }
        case Where::window_end:
          EXPECT_EQ(engine->bulk_load("end"), Json({{"bulk_load", "closed"},
                                                    {"changed", true},
                                                    {"formation_error", std::string(ENGINE_CLOSED_TEXT)}}));
          break;
        default: EXPECT_THROW(engine->initialize(), EngineClosed); break;
      }
    });
    ASSERT_EQ(held.entered().wait_for(120s), std::future_status::ready) << "the engine ran the callback";
    ASSERT_EQ(held.made().wait_for(1s), std::future_status::ready) << "close() returned within a second";

    // Closed, with the store open until the callback returns: nothing is written.
    const std::string files = files_digest(db_path_);
    const auto at_close = stored_counts();
    const auto edges_at_close = stored_edges(db_path_);
    EXPECT_EQ(engine->bulk_load("begin"), closed_error);
    if (!under_engine_lock) {
      EXPECT_EQ(engine->remember("A memory after the close from inside the callback."), closed_error);
      EXPECT_EQ(engine->forget("A stored memory"), closed_error);
    }
    EXPECT_EQ(files_digest(db_path_), files) << "nothing written after close() returned";
    EXPECT_TRUE(storage::StoreLock::holder(db_path_)) << "the store is let go once the callback has returned";

    held.release();
    call.get();
    EXPECT_TRUE(wait_until([&] { return !storage::StoreLock::holder(db_path_); }, 1s)) << "the lock is free";
    EXPECT_TRUE(wait_until([&] { return descriptors_of(db_path_) == 0; }, 1s)) << "nothing of the store is open";
    EXPECT_EQ(stored_counts(), at_close) << "the store holds what it held when close() returned";
    EXPECT_EQ(stored_edges(db_path_), std::make_pair(edges_at_close.first, std::int64_t{3}))
        << "no edge is written, and the store keeps its edge indexes";
    if (row.where == Where::remember_hook) {
      EXPECT_EQ(at_close.first, before.first + 1) << "the memory stored before its hook ran stays";
    } else if (row.where == Where::forget_hook) {
      EXPECT_EQ(at_close.first, before.first - 1) << "the memory erased before its hook ran stays erased";
    } else {
      EXPECT_EQ(at_close, before) << "the verb wrote nothing";
    }
    if (!close_writes) {
      EXPECT_EQ(files_digest(db_path_), files) << "nothing written after close() returned";
    }
    if (builder) {
      EXPECT_FALSE(engine->is_initialized()) << "the start the builder ran in ended";
    }
    engine.reset();
    clear_extension_builder();
  }
  engine_ = make_engine();
  EXPECT_EQ(engine_->status().value("node_count", -1), stored_counts().first) << "a second engine starts on the store";
}

// stop_embedding_backfill() from inside the provider, while the background
// pass runs: on the pass itself, and in a verb while the pass is held in its
// own call of the provider (remember and a remember_batch of one block hold
// the engine lock the pass files its batch under; a batch of several calls
// the provider on the thread that embeds ahead; recall holds none). It
// returns within a second, waiting neither for the pass's thread nor for
// what that thread waits for; the verb answers as without it, the pass ends
// after the batch in hand, whose vectors it keeps, and the engine serves on.
TEST_F(HostCodeTest, AStopFromTheProviderConcurrencyReturnsAtOnceAndTheBackgroundPassEndsAfterItsBatch) {
  struct Row {
    const char* name;
    int call;  // the provider's call the stop is made in; the pass makes the first
    int stored;  // memories the verb stores
    std::function<Json(OrvelEngine&, const Json& batch)> verb;
  };
  const Row rows[] = {
      {"the provider, on the background pass", 1, 0, nullptr},
      {"the provider, in remember", 2, 1,
       [&](OrvelEngine& e, const Json&) { return e.remember(fresh("A memory the provider stops the pass in")); }},
      {"the provider, in a remember_batch of one block", 2, 3,
       [](OrvelEngine& e, const Json& batch) { return e.remember_batch(batch); }},
      {"the provider, in the second of two blocks of a remember_batch", 3, static_cast<int>(_EMBED_CHUNK) + 1,
       [](OrvelEngine& e, const Json& batch) { return e.remember_batch(batch); }},
      {"the provider, in recall's query", 2, 0,
       [](OrvelEngine& e, const Json&) { return e.recall("A memory the pass embeds, number 7.", 5); }},
  };
  constexpr int kStored = 200;  // four batches of the pass
  Json items = Json::array();
  for (int i = 0; i < kStored; ++i) items.push_back("A memory the pass embeds, number " + std::to_string(i) + ".");
  ASSERT_EQ(engine_->remember_batch(items).value("stored", -1), kStored);
  const auto batch_of_pass = static_cast<std::int64_t>(_BACKFILL_BATCH);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sqlite()->execute_raw("UPDATE nodes SET embedding = NULL");
    const std::int64_t stored = stored_counts().first;
    HeldCallback pass;  // the pass, held in its first call while a verb makes the stop
    HeldCallback stop;
    auto provider = std::make_shared<HostProvider>();
    provider->on_call = [&](int call) {
      if (call == row.call)
        stop.make_and_wait([&] { engine_->stop_embedding_backfill(); });
      else if (call == 1)
        pass.make_and_wait([] {});
    };
    restart([&](OrvelEngine& e) { e.set_provider(provider); });
    Json batch = Json::array();
    for (int i = 0; i < row.stored; ++i) batch.push_back(fresh("A memory of a batch the provider stops the pass in"));
    LogCapture logs(spdlog::level::info);
    engine_->start_embedding_backfill();
    std::future<Json> answer;
    if (row.verb) {
      ASSERT_EQ(pass.entered().wait_for(120s), std::future_status::ready) << "the pass ran the provider";
      answer = std::async(std::launch::async, [&] { return row.verb(*engine_, batch); });
    }
    ASSERT_EQ(stop.entered().wait_for(120s), std::future_status::ready) << "the provider was called";
    ASSERT_EQ(stop.made().wait_for(1s), std::future_status::ready) << "the stop returned within a second";
    stop.release();
    if (row.verb) {
      pass.release();
      const Json r = answer.get();
      EXPECT_FALSE(r.contains("error")) << r.dump();
      if (r.contains("items")) {
        EXPECT_EQ(r.value("stored", -1), row.stored) << r.dump();
      }
    }
    const std::string line = "stopped after " + std::to_string(batch_of_pass) + " of " + std::to_string(stored) +
                             " (the background pass was stopped)";
    EXPECT_TRUE(wait_until([&] { return logs.count(spdlog::level::info, line) == 1; })) << logs.text();
    engine_->stop_embedding_backfill();
    EXPECT_EQ(stored_counts(), std::make_pair(stored + row.stored, stored - batch_of_pass))
        << "the batch in hand is kept, and the verb stored what it was given";
    EXPECT_EQ(logs.count(spdlog::level::warn, ""), 0u) << logs.text();
    EXPECT_TRUE(engine_->remember(fresh("A memory once the pass has stopped")).contains("node_id"));
  }
}

}  // namespace
}  // namespace orvel::server::testing
