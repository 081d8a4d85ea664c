// Recall through the cross-encoder stage (QueryReranker with a scripted
// runtime: no model is read or fetched).
#include <mutex>
#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "orvel/core/graph.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/retrieval/rerank_reranker.hpp"
#include "server/engine_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::server::testing {
namespace {

// Scores a text by the number the test gave it; throws when told to.
class ScriptedModel : public retrieval::CrossEncoderModel {
 public:
  explicit ScriptedModel(std::shared_ptr<std::map<std::string, double>> scores, std::shared_ptr<std::atomic<bool>> fail)
      : scores_(std::move(scores)), fail_(std::move(fail)) {}
  std::string device() const override { return "cpu"; }
  void to_half() override {}
  std::vector<double> score(const std::vector<std::pair<std::string, std::string>>& pairs) override {
    if (*fail_) throw std::runtime_error("scoring failed");
    std::vector<double> out;
    for (const auto& [query, text] : pairs) {
      auto it = scores_->find(text);
      out.push_back(it == scores_->end() ? 0.0 : it->second);
    }
    return out;
  }

 private:
  std::shared_ptr<std::map<std::string, double>> scores_;
  std::shared_ptr<std::atomic<bool>> fail_;
};

class ScriptedRuntime : public retrieval::CrossEncoderRuntime {
 public:
  bool loadable() override { return !missing; }
  std::string package_name() const override { return "scripted_runtime"; }
  std::unique_ptr<retrieval::CrossEncoderModel> load(std::string_view, bool) override {
    ++loads;
    {
      std::lock_guard<std::mutex> held(mu);
      load_threads.push_back(platform::current_thread_name());
    }
    if (load_fails) throw std::runtime_error("no such model");
    return std::make_unique<ScriptedModel>(scores, fail);
  }
  bool missing = false;
  std::atomic<bool> load_fails{false};
  std::mutex mu;
  std::vector<std::string> load_threads;  // the name of the thread of each load
  std::atomic<int> loads{0};
  std::shared_ptr<std::map<std::string, double>> scores = std::make_shared<std::map<std::string, double>>();
  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);
};

class FixedRetriever : public RecallRetriever {
 public:
  std::vector<RecallRow> retrieve(const std::string&, core::MemoryGraph&, const RetrievalContext& context) override {
    std::lock_guard<std::mutex> hold(mu);
    seen = context;
    return rows;
  }
  std::vector<RecallRow> rows;
  RetrievalContext seen;
  std::mutex mu;  // recalls run on several threads in the concurrency test
};

class EngineRerankTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    runtime_ = std::make_shared<ScriptedRuntime>();
    engine_->set_reranker(make_query_reranker(std::make_shared<retrieval::QueryReranker>("test/cross", runtime_)));
    retriever_ = std::make_shared<FixedRetriever>();
    engine_->set_retriever(retriever_);
    for (const char* text : {"Rerank probe one.", "Rerank probe two.", "Rerank probe three."}) {
      const std::string id = remember_id(text);
      ids_.push_back(id);
      retriever_->rows.push_back({id, text, 1.0 / static_cast<double>(ids_.size()), std::nullopt});
    }
  }
  std::vector<std::string> recalled(const Json& r) {
    std::vector<std::string> out;
    for (const auto& row : r.at("nodes")) out.push_back(row.at("node_id").get<std::string>());
    return out;
  }

  std::shared_ptr<ScriptedRuntime> runtime_;
  std::shared_ptr<FixedRetriever> retriever_;
  std::vector<std::string> ids_;
};

TEST_F(EngineRerankTest, RecallServesTheCrossEncoderOrder) {
  *runtime_->scores = {{"Rerank probe one.", 0.1}, {"Rerank probe two.", 0.2}, {"Rerank probe three.", 0.9}};
  EXPECT_EQ(engine_->status()["rerank"], "on");
  Json r = engine_->recall("probe", 3);
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(recalled(r), (std::vector<std::string>{ids_[2], ids_[1], ids_[0]}));
  // The decoration follows its row: scores moved with the reordered rows.
  EXPECT_DOUBLE_EQ(r["nodes"][0]["score"].get<double>(), 1.0 / 3.0);
  EXPECT_EQ(r["nodes"][0]["content"], "Rerank probe three.");
  EXPECT_EQ(retriever_->seen.max_results, DEFAULT_RERANK_DEPTH);  // widened to the rerank depth
  EXPECT_EQ(runtime_->loads.load(), 1);
  engine_->recall("probe", 3);
  EXPECT_EQ(runtime_->loads.load(), 1);  // loaded once for the process
}

TEST_F(EngineRerankTest, HistoricalRowsArePushedDownOutsideValidTimeMode) {
  *runtime_->scores = {{"Rerank probe one.", 0.9}, {"Rerank probe two.", 0.5}, {"Rerank probe three.", 0.1}};
  {
    auto held = graph().lock();
    graph().get_node(ids_[0])->state = core::NodeState::HISTORICAL;
  }
  orvel::testing::EnvScope env{{"ORVEL_RERANK_SUPERSEDED_PENALTY", "5"}};
  EXPECT_EQ(recalled(engine_->recall("probe", 3)), (std::vector<std::string>{ids_[1], ids_[2], ids_[0]}));
  // With a date the stage does not demote history.
  EXPECT_EQ(recalled(engine_->recall("probe", 3, "2999-01-01")).front(), ids_[0]);
}

TEST_F(EngineRerankTest, UnusableStageLeavesTheRetrieverOrder) {
  const std::vector<std::string> retrieved = ids_;
  // Scoring fails: the order stays, and recall is no failure.
  *runtime_->fail = true;
  Json r = engine_->recall("probe", 3);
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(recalled(r), retrieved);
  // Switched off: neither widened nor reranked.
  *runtime_->fail = false;
  *runtime_->scores = {{"Rerank probe three.", 0.9}};
  {
    orvel::testing::EnvScope off{{"ORVEL_RERANK", "off"}};
    EXPECT_EQ(recalled(engine_->recall("probe", 3)), retrieved);
    EXPECT_EQ(retriever_->seen.max_results, DEFAULT_MAX_RESULTS);
    EXPECT_EQ(engine_->status()["rerank"], "off");
  }
  // No runtime: "unavailable", and the pool is not widened.
  auto missing = std::make_shared<ScriptedRuntime>();
  missing->missing = true;
  engine_->set_reranker(make_query_reranker(std::make_shared<retrieval::QueryReranker>("test/cross", missing)));
  EXPECT_EQ(engine_->status()["rerank"], "unavailable");
  EXPECT_EQ(recalled(engine_->recall("probe", 3)), retrieved);
  EXPECT_EQ(retriever_->seen.max_results, DEFAULT_MAX_RESULTS);
  EXPECT_EQ(missing->loads.load(), 0);
}

TEST_F(EngineRerankTest, FailedLoadDisablesTheStageOnce) {
  const std::vector<std::string> retrieved = ids_;
  runtime_->load_fails = true;
  *runtime_->scores = {{"Rerank probe three.", 0.9}};
  // Before any load the stage counts as usable: the model is not looked for.
  EXPECT_EQ(engine_->status()["rerank"], "on");
  orvel::testing::LogCapture logs;
  Json first = engine_->recall("probe", 3);
  ASSERT_FALSE(first.contains("error")) << first.dump();
  EXPECT_EQ(recalled(first), retrieved);
  EXPECT_EQ(runtime_->loads.load(), 2);  // local files, then the hub
  for (int i = 0; i < 3; ++i) {
    Json later = engine_->recall("probe", 3);
    EXPECT_EQ(recalled(later), retrieved);
    // Skipped: the pool is no longer widened for it.
    EXPECT_EQ(retriever_->seen.max_results, DEFAULT_MAX_RESULTS);
  }
  EXPECT_EQ(runtime_->loads.load(), 2);
  EXPECT_EQ(logs.count(spdlog::level::warn, "rerank model test/cross failed to load; stage disabled for this process"),
            1u)
      << logs.text();
  EXPECT_EQ(engine_->status()["rerank"], "unavailable");
}

// The engine's pre-warm thread beside the test's thread.
using EngineRerankStageConcurrency = EngineTest;

TEST_F(EngineRerankStageConcurrency, RerankModelIsWarmedOnItsOwnThreadWhenSwitchedOn) {
  struct Case {
    const char* rerank;  // ORVEL_RERANK
    bool missing;        // the runtime cannot be loaded
    std::vector<std::string> load_threads;
  };
  const Case cases[] = {
      {"", false, {"rerank-prewarm"}},
      {"off", false, {}},
      {"", true, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    orvel::testing::EnvScope env{{"ORVEL_RERANK", c.rerank}};
    auto runtime = std::make_shared<ScriptedRuntime>();
    runtime->missing = c.missing;
    {
      OrvelEngine engine((dir_.path() / ("warm" + std::to_string(n++)) / "orvel_memory.db").string(), "mock");
      engine.set_reranker(make_query_reranker(std::make_shared<retrieval::QueryReranker>("test/cross", runtime)));
      engine.initialize();
      engine.close();
    }  // the engine's end waits for its pre-warm thread
    std::lock_guard<std::mutex> held(runtime->mu);
    EXPECT_EQ(runtime->load_threads, c.load_threads) << c.rerank << " " << c.missing;
  }
}

TEST_F(EngineTest, DefaultRerankStagesAreNotShared) {
  // The stage an engine installs by default is its own: one that failed to
  // load (the fixture's hub is offline and empty) leaves another untouched.
  auto first = make_query_reranker();
  auto second = make_query_reranker();
  EXPECT_FALSE(first->prewarm());
  EXPECT_FALSE(first->available());
  EXPECT_TRUE(second->available());
}

using EngineRerankConcurrency = EngineRerankTest;

// Reranked, dated and chronological recalls beside a writer that changes the
// nodes they read: no failure, and every reranked answer keeps its rows.
TEST_F(EngineRerankConcurrency, RerankedAndDatedRecallsBesideAWriter) {
  *runtime_->scores = {{"Rerank probe one.", 0.3}, {"Rerank probe two.", 0.2}, {"Rerank probe three.", 0.9}};
  engine_->connect(ids_[0], ids_[1], "semantic");
  std::atomic<int> errors{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t)
    readers.emplace_back([&] {
      // Bounded: readers that never let go of the engine's lock could hold
      // the writer off for minutes on a small machine.
      for (int step = 0; step < 200 && !stop.load(); ++step) {
        for (Json r : {engine_->recall("probe", 3), engine_->recall("probe", 3, "2024-01-01"),
                       engine_->recall("the probes in chronological order", 2)})
          if (r.contains("error") || r["returned"] != (r["nodes"].size())) ++errors;
      }
    });
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) {
      RememberRequest req;
      req.content = "Writer memory " + std::to_string(i) + " beside reranked recalls.";
      req.valid_from = "2020-01-01";
      const Json written = engine_->remember(req);
      // Only the first takes; the later ones are refused, which is fine here.
      engine_->supersede(ids_[1], written.value("node_id", std::string()));
    }
  });
  writer.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(errors.load(), 0);
}

TEST_F(EngineRerankStageConcurrency, DefaultRerankStageFetchesNothingWhenTheModelIsMissing) {
  // An engine with the stage it builds itself. The fixture's hub is offline
  // and empty: the model cannot load, so the stage disables itself (on its
  // pre-warm thread, or in the first recall, which waits for that load) and
  // recall serves the retriever's order.
  OrvelEngine engine((dir_.path() / "own" / "orvel_memory.db").string(), "mock");
  engine.initialize();
  EXPECT_FALSE(engine.remember("Offline rerank probe.").contains("error"));
  Json r = engine.recall("Offline rerank probe.", 1);
  EXPECT_EQ(r["returned"], 1) << r.dump();
  EXPECT_EQ(engine.status()["rerank"], "unavailable");
  engine.close();
}

}  // namespace
}  // namespace orvel::server::testing
