#include <gtest/gtest.h>

#include "server/engine_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::server::testing {
namespace {

// Records the context it was given and answers the rows it holds.
class ScriptedRetriever : public RecallRetriever {
 public:
  std::vector<RecallRow> retrieve(const std::string&, core::MemoryGraph&, const RetrievalContext& context) override {
    seen = context;
    ++calls;
    return rows;
  }
  std::vector<RecallRow> rows;
  RetrievalContext seen;
  int calls = 0;
};

class StubReranker : public RecallReranker {
 public:
  bool available() override { return true; }
  bool prewarm() override { return true; }
  std::vector<RecallRow> rerank_pool(const std::string&, std::vector<RecallRow> pool, core::MemoryGraph&,
                                     std::int64_t penalty) override {
    last_penalty = penalty;
    std::reverse(pool.begin(), pool.end());
    return pool;
  }
  std::int64_t last_penalty = -1;
};

TEST_F(EngineTest, RecallOnEmptyGraph) {
  Json r = engine_->recall("anything", Json("abc"), "2024-03");
  EXPECT_EQ(r, Json({{"query", "anything"},
                     {"returned", 0},
                     {"truncated", false},
                     {"nodes", Json::array()},
                     {"coverage", {{"verdict", "none"}, {"best_match_strength", nullptr}}},
                     {"as_of", "2024-03-01T00:00:00+00:00"},
                     {"order", "relevance"}}));
  Json bad = engine_->recall("anything", 5, "2024-13-01");
  EXPECT_EQ(bad, Json({{"error", "as_of is not an ISO-8601 date: 2024-13-01"}, {"error_type", "invalid_param"}}));
  EXPECT_EQ(engine_->recall("what happened as of March 2024", 5)["as_of"], "2024-03-31T23:59:59.999999+00:00");
  EXPECT_TRUE(engine_->recall("q", 5, "   ")["as_of"].is_null());
}

TEST_F(EngineTest, RecallFindsTheClosestMemoryAndDecoratesRows) {
  const std::string id = remember_id("Paris is the capital of France.");
  remember_id("The moon orbits the earth.");
  remember_id("Bananas are yellow when ripe.");
  Json r = engine_->recall("Paris is the capital of France.", 2);
  ASSERT_EQ(r["returned"], 2) << r.dump();
  const auto& top = r["nodes"][0];
  EXPECT_EQ(top["node_id"], id);
  std::vector<std::string> keys;
  for (auto it = top.begin(); it != top.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "content", "classification", "confidence", "score",
                                            "match_strength", "trust_score", "state", "superseded_by", "valid_at",
                                            "observed_at", "valid_from", "valid_to"}));
  EXPECT_NEAR(top["match_strength"].get<double>(), 1.0, 1e-5);
  EXPECT_EQ(r["coverage"]["verdict"], "covered");
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(engine_->recall("x", 0)["returned"], 0);
  orvel::testing::LogCapture logs;
  EXPECT_EQ(engine_->recall("x", Json("ten"))["error_type"], "backend_error");
  EXPECT_TRUE(logs.contains("orvel recall failed"));
  EXPECT_FALSE(logs.contains("Paris"));
}

TEST_F(EngineTest, RecallSizingAndOverrides) {
  auto retriever = std::make_shared<ScriptedRetriever>();
  engine_->set_retriever(retriever);
  const std::string a = remember_id("Sizing probe memory alpha.");
  retriever->rows = {{a, "Sizing probe memory alpha.", 0.5, std::nullopt}};
  engine_->recall("q", 3);
  EXPECT_EQ(retriever->seen.max_results, 20);
  EXPECT_EQ(retriever->seen.seed_count, 5);
  EXPECT_EQ(retriever->seen.superseded_rank_penalty, 25);
  engine_->recall("q", 1000);
  EXPECT_EQ(retriever->seen.max_results, 500);
  EXPECT_EQ(retriever->seen.seed_count, 500);
  {
    orvel::testing::EnvScope env{{"ORVEL_SUPERSEDED_RANK_PENALTY", "bad"}, {"ORVEL_COVERAGE_RANK_LIMIT", "200"}};
    orvel::testing::LogCapture logs;
    engine_->recall("q", 3, "2024");  // valid-time mode reads no demotion setting
    EXPECT_EQ(retriever->seen.superseded_rank_penalty, 0);
    EXPECT_DOUBLE_EQ(retriever->seen.superseded_seed_factor, 1.0);
    EXPECT_EQ(retriever->seen.coverage_rank_limit, 200);
    EXPECT_FALSE(logs.contains("is not an integer"));
  }
  auto reranker = std::make_shared<StubReranker>();
  engine_->set_reranker(reranker);
  orvel::testing::EnvScope env{{"ORVEL_RERANK_DEPTH", "60"}};
  engine_->recall("q", 3);
  EXPECT_EQ(retriever->seen.max_results, 60);
  EXPECT_EQ(reranker->last_penalty, DEFAULT_RERANK_SUPERSEDED_PENALTY);  // the stage's default, 4
  EXPECT_EQ(engine_->status()["rerank"], "on");
  orvel::testing::EnvScope off{{"ORVEL_RERANK", "off"}};
  EXPECT_EQ(engine_->status()["rerank"], "off");
}

TEST_F(EngineTest, RecallAsOfPutsValidRowsFirstAndKeepsAll) {
  auto retriever = std::make_shared<ScriptedRetriever>();
  engine_->set_retriever(retriever);
  RememberRequest old_req;
  old_req.content = "The team lead was Ana.";
  old_req.valid_from = "2020";
  old_req.valid_to = "2021";
  old_req.observed_at = "2020-01-05";
  const std::string old_id = engine_->remember(old_req)["node_id"];
  RememberRequest new_req;
  new_req.content = "The team lead is Bo.";
  new_req.valid_from = "2022";
  new_req.observed_at = "2022-01-05";
  const std::string new_id = engine_->remember(new_req)["node_id"];
  retriever->rows = {{new_id, "The team lead is Bo.", 0.9, 0.9},
                     {old_id, "The team lead was Ana.", 0.8, 0.8},
                     {"gone-node", "vanished", 0.1, std::nullopt}};
  Json r = engine_->recall("who was the team lead", 5, "2020-06-01");
  ASSERT_EQ(r["returned"], 3);
  EXPECT_EQ(r["nodes"][0]["node_id"], old_id);
  EXPECT_EQ(r["nodes"][0]["valid_at"], true);
  EXPECT_EQ(r["nodes"][1]["valid_at"], false);
  EXPECT_EQ(r["nodes"][2]["state"], "unknown");
  EXPECT_EQ(r["nodes"][2]["classification"], "unknown");
  EXPECT_EQ(r["as_of"], "2020-06-01T00:00:00+00:00");

  // Chronological order when the rows form one subject.
  engine_->connect(old_id, new_id, "semantic");
  Json c = engine_->recall("list the team leads in chronological order", 2);
  EXPECT_EQ(c["order"], "chronological");
  EXPECT_EQ(c["nodes"][0]["node_id"], old_id);
}

}  // namespace
}  // namespace orvel::server::testing

namespace orvel::server::testing {
namespace {

TEST_F(EngineTest, ValidTimeEdgesOfDateReading) {
  // An offset that moves the instant before the year 1 is an unreadable
  // date, never an escaping failure.
  const std::string early = "0001-01-01T00:00:00+01:00";
  EXPECT_EQ(engine_->recall("q", 5, early),
            Json({{"error", "as_of is not an ISO-8601 date: " + early}, {"error_type", "invalid_param"}}));
  RememberRequest req;
  req.content = "Offset probe memory.";
  req.valid_from = early;
  EXPECT_EQ(engine_->remember(req)["error_type"], "invalid_param");
  // ISO week dates are dates too.
  EXPECT_EQ(engine_->recall("q", 5, "2024-W10-1")["as_of"], "2024-03-04T00:00:00+00:00");
}

TEST_F(EngineTest, ChronologicalOrderFollowsTheStatedValidity) {
  auto retriever = std::make_shared<ScriptedRetriever>();
  engine_->set_retriever(retriever);
  // Written first, but valid from later: the stated validity orders them.
  RememberRequest later;
  later.content = "The office moved to the harbour.";
  later.valid_from = "2023-05-01";
  const std::string later_id = engine_->remember(later).value("node_id", std::string());
  RememberRequest earlier;
  earlier.content = "The office opened in the old town.";
  earlier.valid_from = "2019-02-01";
  const std::string earlier_id = engine_->remember(earlier).value("node_id", std::string());
  ASSERT_FALSE(later_id.empty());
  ASSERT_FALSE(earlier_id.empty());
  engine_->connect(later_id, earlier_id, "semantic");
  retriever->rows = {{later_id, later.content, 0.9, 0.9}, {earlier_id, earlier.content, 0.8, 0.8}};
  Json c = engine_->recall("where was the office, in chronological order", 2);
  EXPECT_EQ(c["order"], "chronological");
  ASSERT_EQ(c["returned"], 2) << c.dump();
  EXPECT_EQ(c["nodes"][0]["node_id"], earlier_id);
  EXPECT_EQ(c["nodes"][1]["node_id"], later_id);
}

}  // namespace
}  // namespace orvel::server::testing

namespace orvel::server::testing {
namespace {

// An extension whose recall context turns the coverage fusion on.
class CoverageExtension : public EngineExtension {
 public:
  FormationResult on_ingest(core::MemoryGraph&, const NodePtr&) override { return {}; }
  std::optional<RetrievalContext> retrieval_context(std::int64_t pool_size) override {
    return RetrievalContext::from_dict({{"max_results", pool_size}, {"coverage_harvest", true}});
  }
};

// An extension whose context sets recall parameters the engine never sets.
class TuningExtension : public EngineExtension {
 public:
  FormationResult on_ingest(core::MemoryGraph&, const NodePtr&) override { return {}; }
  std::optional<RetrievalContext> retrieval_context(std::int64_t pool_size) override {
    asked = pool_size;
    return RetrievalContext::from_dict({{"max_results", 33},
                                        {"decay_factor", 0.55},
                                        {"max_iterations", 7},
                                        {"strengthen_on_retrieval", false},
                                        {"coverage_rank_limit", 200},
                                        {"superseded_rank_penalty", 25}});
  }
  std::int64_t asked = 0;
};

TEST_F(EngineTest, ExtensionContextReachesTheRetrieverAsGiven) {
  auto ext = std::make_shared<TuningExtension>();
  set_extension_builder([ext](embeddings::EmbeddingService&, core::MemoryGraph&) { return ext; });
  reopen();
  auto retriever = std::make_shared<ScriptedRetriever>();
  engine_->set_retriever(retriever);
  const std::string a = remember_id("Extension context probe memory.");
  retriever->rows = {{a, "Extension context probe memory.", 0.5, std::nullopt}};
  engine_->recall("probe", 3);
  EXPECT_EQ(ext->asked, 20);
  const RetrievalContext& seen = retriever->seen;
  // Its own fields stand, its sizes included.
  EXPECT_EQ(seen.max_results, 33);
  EXPECT_DOUBLE_EQ(seen.decay_factor, 0.55);
  EXPECT_EQ(seen.max_iterations, 7);
  EXPECT_FALSE(seen.strengthen_on_retrieval);
  EXPECT_EQ(seen.coverage_rank_limit, 200);  // the setting is unset: the context's value stays
  EXPECT_TRUE(seen.is_explicit("decay_factor"));
  // Only the engine's four settings are laid over it.
  {
    orvel::testing::EnvScope env{{"ORVEL_SUPERSEDED_RANK_PENALTY", "40"}, {"ORVEL_COVERAGE_LEXICAL", "off"}};
    engine_->recall("probe", 3);
    EXPECT_EQ(retriever->seen.superseded_rank_penalty, 40);
    EXPECT_FALSE(retriever->seen.coverage_lexical);
    EXPECT_DOUBLE_EQ(retriever->seen.decay_factor, 0.55);
  }
  engine_->recall("probe", 3, "2024");  // valid-time mode
  EXPECT_EQ(retriever->seen.superseded_rank_penalty, 0);
  EXPECT_EQ(retriever->seen.max_iterations, 7);
}

TEST_F(EngineTest, StatusReportsTheExactSeedPathOnceRecallsTakeIt) {
  remember_id("Seed path probe about lighthouses.");
  remember_id("Another memory about harbours.");
  EXPECT_EQ(engine_->status()["retrieval_path"], "none");
  EXPECT_FALSE(engine_->recall("lighthouses", 5).contains("error"));
  EXPECT_EQ(engine_->status()["retrieval_path"], "exact");
  const auto state = engine_->service()->seed_path_state();
  EXPECT_GE(state.exact_queries, 1u);
  EXPECT_EQ(state.approximate_queries, 0u);
}

TEST_F(EngineTest, ExtensionContextTurnsCoverageFusionOnAndTheSwitchKeepsLexicalOut) {
  auto ext = std::make_shared<CoverageExtension>();
  set_extension_builder([ext](embeddings::EmbeddingService&, core::MemoryGraph&) { return ext; });
  reopen();
  ASSERT_TRUE(engine_->extension());
  remember_id("The zanzibar ferry leaves at noon.");
  remember_id("Bananas are yellow when ripe.");
  {
    orvel::testing::LogCapture logs;
    EXPECT_FALSE(engine_->recall("zanzibar ferry", 5).contains("error"));
    EXPECT_TRUE(logs.contains("CAH global ranking"));
    EXPECT_TRUE(logs.contains("lexical channel: 1 BM25 candidates"));
  }
  env_.set("ORVEL_COVERAGE_LEXICAL", "off");
  {
    orvel::testing::LogCapture logs;
    EXPECT_FALSE(engine_->recall("zanzibar ferry", 5).contains("error"));
    EXPECT_TRUE(logs.contains("CAH global ranking"));
    EXPECT_FALSE(logs.contains("lexical channel"));
  }
}

}  // namespace
}  // namespace orvel::server::testing
