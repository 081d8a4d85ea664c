// The rerank stage: settings, the query reranker on a fake runtime, the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/env.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/retrieval/rerank_pool.hpp"
#include "orvel/retrieval/rerank_reranker.hpp"
#include "orvel/retrieval/rerank_settings.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace orvel::retrieval {
namespace {


using Ids = std::vector<std::string>;
using Row = nlohmann::ordered_json;

// ---- settings -----------------------------------------------------------------

TEST(RerankSettings, Switches) {
  struct Case {
    std::optional<std::string> value;
    bool on;
    bool warns;
  };
  // Unset and blank values mean the default, on, without a warning. Known words are matched after
  // trimming and without regard to case, so " OFF " switches the stage off. An unknown word such
  // as "enabled", or a number such as "2", also leaves it on but warns.
  const std::vector<Case> cases = {
      {std::nullopt, true, false}, {"", true, false},      {"   ", true, false}, {" OFF ", false, false},
      {"no", false, false},        {"0", false, false},    {"False", false, false}, {"YES", true, false},
      {"enabled", true, true},     {"2", true, true},
  };
  for (const auto& c : cases) {
    orvel::testing::EnvScope env;
    if (c.value)
      env.set("ORVEL_RERANK", *c.value);
    else
      env.unset("ORVEL_RERANK");
    // Left unset throughout, so the half-precision switch must stay on whatever the main switch
    // says.
    env.unset("ORVEL_RERANK_FP16");
    orvel::testing::LogCapture logs;
    EXPECT_EQ(rerank_enabled(), c.on) << c.value.value_or("<unset>");
    EXPECT_TRUE(rerank_fp16());
    // The warning quotes the raw value. For an unset variable the text is still built, but it is
    // expected zero times.
    std::string warning = "ORVEL_RERANK='";
    warning += c.value.value_or("");
    warning += "' is not a recognised boolean; using default ON";
    EXPECT_EQ(logs.count(spdlog::level::warn, warning), c.warns ? 1u : 0u) << logs.text();
  }
}

TEST(RerankSettings, Integers) {
  struct Case {
    const char* var;
    std::optional<std::string> value;
    std::int64_t want;
    const char* warning;  // substring, or null
  };
  // Both bounds are inclusive: 1 and 500 pass, 0 and 501 fall back to 40. Surrounding blanks, a
  // plus sign and single underscores between digits are accepted, so "1_0" is 10, while "1__0" and
  // "1 0" are not integers. A rejected value is replaced by the default, not clamped to the
  // nearest bound, and the message says whether the form or the range was wrong.
  const std::vector<Case> cases = {
      {"ORVEL_RERANK_DEPTH", std::nullopt, 40, nullptr},
      {"ORVEL_RERANK_DEPTH", "1", 1, nullptr},
      {"ORVEL_RERANK_DEPTH", "500", 500, nullptr},
      {"ORVEL_RERANK_DEPTH", " 25 ", 25, nullptr},
      {"ORVEL_RERANK_DEPTH", "+7", 7, nullptr},
      {"ORVEL_RERANK_DEPTH", "1_0", 10, nullptr},
      {"ORVEL_RERANK_DEPTH", "  ", 40, nullptr},
      {"ORVEL_RERANK_DEPTH", "0", 40, "ORVEL_RERANK_DEPTH='0' is outside [1, 500]; using default 40"},
      {"ORVEL_RERANK_DEPTH", "501", 40, "ORVEL_RERANK_DEPTH='501' is outside [1, 500]; using default 40"},
      {"ORVEL_RERANK_DEPTH", "25.0", 40, "ORVEL_RERANK_DEPTH='25.0' is not an integer; using default 40"},
      {"ORVEL_RERANK_DEPTH", "abc", 40, "ORVEL_RERANK_DEPTH='abc' is not an integer; using default 40"},
      // Numbers beyond 64 bits are still numbers, outside the bounds.
      {"ORVEL_RERANK_DEPTH", "99999999999999999999", 40,
       "ORVEL_RERANK_DEPTH='99999999999999999999' is outside [1, 500]; using default 40"},
      {"ORVEL_RERANK_DEPTH", "1__0", 40, "ORVEL_RERANK_DEPTH='1__0' is not an integer; using default 40"},
      {"ORVEL_RERANK_DEPTH", "1 0", 40, "ORVEL_RERANK_DEPTH='1 0' is not an integer; using default 40"},
      {"ORVEL_RERANK_SUPERSEDED_PENALTY", std::nullopt, 4, nullptr},
      {"ORVEL_RERANK_SUPERSEDED_PENALTY", "0", 0, nullptr},
      {"ORVEL_RERANK_SUPERSEDED_PENALTY", "1000", 1000, nullptr},
      {"ORVEL_RERANK_SUPERSEDED_PENALTY", "-1", 4,
       "ORVEL_RERANK_SUPERSEDED_PENALTY='-1' is outside [0, 1000]; using default 4"},
      {"ORVEL_RERANK_SUPERSEDED_PENALTY", "1001", 4,
       "ORVEL_RERANK_SUPERSEDED_PENALTY='1001' is outside [0, 1000]; using default 4"},
      {"ORVEL_RERANK_SUPERSEDED_PENALTY", "four", 4,
       "ORVEL_RERANK_SUPERSEDED_PENALTY='four' is not an integer; using default 4"},
      {"ORVEL_RERANK_SUPERSEDED_PENALTY", "-1_000_000_000_000_000_000_000", 4,
       "ORVEL_RERANK_SUPERSEDED_PENALTY='-1_000_000_000_000_000_000_000' is outside [0, 1000]; using default 4"},
  };
  for (const auto& c : cases) {
    orvel::testing::EnvScope env;
    if (c.value)
      env.set(c.var, *c.value);
    else
      env.unset(c.var);
    orvel::testing::LogCapture logs;
    const bool depth = std::string(c.var) == "ORVEL_RERANK_DEPTH";
    // Read twice: a bad value warns at every call.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(depth ? rerank_depth() : rerank_superseded_penalty(), c.want) << c.var;
    // Two warnings, one for each of the two reads. Accepted values must log nothing at all.
    if (c.warning)
      EXPECT_EQ(logs.count(spdlog::level::warn, c.warning), 2u) << logs.text();
    else
      EXPECT_EQ(logs.records().size(), 0u) << logs.text();
  }
}

// ---- a fake runtime -------------------------------------------------------------

struct FakeRuntime final : CrossEncoderRuntime {
  bool missing = false;  // the runtime cannot be loaded into the process
  bool local_fails = false;
  bool remote_fails = false;
  std::string device = "cpu";
  bool score_fails = false;
  // A text without an entry scores 0.0, so an empty table makes all scores equal and the rerank
  // keeps its input order.
  std::map<std::string, double> scores;  // by text
  int local_loads = 0, remote_loads = 0, probes = 0, score_calls = 0;
  bool halved = false;
  std::vector<std::pair<std::string, std::string>> last_pairs;

  // The model keeps a pointer to its runtime and reads the flags and scores at each call, so a
  // test can change them after the model has been loaded. The runtime must outlive the model.
  struct Model final : CrossEncoderModel {
    FakeRuntime* rt;
    explicit Model(FakeRuntime* r) : rt(r) {}
    std::string device() const override { return rt->device; }
    void to_half() override { rt->halved = true; }
    std::vector<double> score(const std::vector<std::pair<std::string, std::string>>& pairs) override {
      // The count and the pairs are stored before the failure check, so a failed call still leaves
      // its trace.
      ++rt->score_calls;
      rt->last_pairs = pairs;
      if (rt->score_fails) throw std::runtime_error("scoring exploded");
      std::vector<double> out;
      // Looked up by the second half of the pair, the item's text; the query does not affect the
      // score. Checking count() first keeps operator[] from adding entries.
      for (const auto& p : pairs) out.push_back(rt->scores.count(p.second) ? rt->scores[p.second] : 0.0);
      return out;
    }
  };
  bool loadable() override {
    ++probes;
    return !missing;
  }
  std::string package_name() const override { return "fake_runtime"; }
  std::unique_ptr<CrossEncoderModel> load(std::string_view, bool local_files_only) override {
    // The two kinds of load are counted apart, and before they fail, so tests can tell that the
    // local cache was tried first and how often each way was attempted.
    if (local_files_only) {
      ++local_loads;
      if (local_fails) throw std::runtime_error("not in the local cache");
    } else {
      ++remote_loads;
      if (remote_fails) throw std::runtime_error("download refused");
    }
    return std::make_unique<Model>(this);
  }
};

class RerankerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HF_HUB_OFFLINE", "1");  // no offline decision against the real cache
    env.unset("ORVEL_RERANK_FP16");
  }
  orvel::testing::EnvScope env;
  // Shared by the rerankers a test creates, so its counters and flags carry over from one to the
  // next.
  std::shared_ptr<FakeRuntime> rt = std::make_shared<FakeRuntime>();
};

TEST_F(RerankerTest, ReadableItemsByScoreThenUnreadableInInputOrder) {
  rt->scores = {{"x", 0.1}, {"y", 0.9}};
  QueryReranker r("m", rt);
  // Empty text, the plain marker and the marker with an id all count as unreadable. "d" scores 0.9
  // and "a" 0.1, so they lead, and b, c, e follow in input order.
  const std::vector<RerankItem> items = {
      {"a", "x"}, {"b", ""}, {"c", "[ENCRYPTED]"}, {"d", "y"}, {"e", "[ENCRYPTED:e]"}};
  auto got = r.rescore("q", items);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Ids{"d", "a", "b", "c", "e"}));
  // Only the two readable texts reach the model, still in input order.
  EXPECT_EQ(rt->last_pairs, (std::vector<std::pair<std::string, std::string>>{{"q", "x"}, {"q", "y"}}));
  // Equal scores keep the input order.
  EXPECT_EQ(*r.rescore("q", {{"p", "same"}, {"o", "same"}}), (Ids{"p", "o"}));
}

TEST_F(RerankerTest, EmptyItemsNeedNoModelAndUnreadableOnlyGivesNothing) {
  rt->missing = true;
  QueryReranker r("m", rt);
  // No items gives an empty list, which is an answer. Having items but nothing to score gives no
  // value, which tells the caller to keep its own order.
  auto none = r.rescore("q", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(rt->local_loads, 0);
  EXPECT_FALSE(r.loaded());

  QueryReranker s("m", rt);
  EXPECT_FALSE(s.rescore("q", {{"a", ""}, {"b", "[ENCRYPTED]"}}));
  EXPECT_EQ(rt->score_calls, 0);
}

TEST_F(RerankerTest, LoadFailureDisablesTheStageForTheProcess) {
  rt->local_fails = true;
  rt->remote_fails = true;
  QueryReranker r("m", rt);
  orvel::testing::LogCapture logs;
  // Availability asks the runtime only: the missing model is not known yet.
  EXPECT_TRUE(r.available());
  EXPECT_EQ(rt->probes, 1);
  // The first call that needs the model makes the load: one local try, then one from the hub, and
  // the failure is remembered.
  EXPECT_FALSE(r.prewarm());
  EXPECT_EQ(rt->local_loads, 1);
  EXPECT_EQ(rt->remote_loads, 1);
  EXPECT_EQ(logs.count(spdlog::level::warn, "rerank model m failed to load; stage disabled for this process"), 1u);
  EXPECT_TRUE(r.load_failed());
  logs.clear();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(r.available());
    EXPECT_FALSE(r.prewarm());
    EXPECT_FALSE(r.rescore("q", {{"a", "x"}}));
  }
  // Disabled for good: no further probe, load or line.
  EXPECT_EQ(rt->probes, 1);
  // The sum is still the one local and one remote try from before the loop.
  EXPECT_EQ(rt->local_loads + rt->remote_loads, 2);
  EXPECT_EQ(logs.records().size(), 0u) << logs.text();
}

TEST_F(RerankerTest, NativeRuntimeWithoutTheModelDisablesTheStageOnItsFirstLoad) {
  orvel::testing::TempDir hub;
  // Points the hub cache at an empty directory, so the model cannot be found there. No runtime is
  // passed to the reranker, so it uses its default one.
  env.set("HUGGINGFACE_HUB_CACHE", hub.path().string());
  QueryReranker r("test-org/absent-cross-encoder");
  orvel::testing::LogCapture logs;
  EXPECT_TRUE(r.available());
  EXPECT_FALSE(r.rescore("q", {{"a", "x"}}));
  EXPECT_EQ(logs.count(spdlog::level::warn,
                       "rerank model test-org/absent-cross-encoder failed to load; stage disabled for this process"),
            1u)
      << logs.text();
  EXPECT_FALSE(r.available());
  EXPECT_FALSE(r.prewarm());
  // Still one line after the failed rescore and the two later calls: the failure is reported once.
  EXPECT_EQ(logs.count("failed to load"), 1u) << logs.text();
}

TEST_F(RerankerTest, LocalFailureFallsBackToTheHubLoad) {
  rt->local_fails = true;
  QueryReranker r("m", rt);
  orvel::testing::LogCapture logs;
  EXPECT_TRUE(r.prewarm());
  EXPECT_EQ(rt->remote_loads, 1);
  EXPECT_EQ(logs.count(spdlog::level::info, "rerank stage ready (m, fp32)"), 1u) << logs.text();
  EXPECT_TRUE(r.available());
  // The model is held by now, so a second prewarm succeeds without another load.
  EXPECT_TRUE(r.prewarm());
  EXPECT_EQ(rt->remote_loads, 1);
}

TEST_F(RerankerTest, HalfPrecisionOnlyOnCudaAndWhenAllowed) {
  {
    // Half precision needs both the cuda device and the switch, which SetUp leaves unset and so
    // on.
    rt->device = "cuda";
    QueryReranker r("m", rt);
    orvel::testing::LogCapture logs;
    EXPECT_TRUE(r.prewarm());
    EXPECT_TRUE(rt->halved);
    EXPECT_EQ(logs.count("rerank stage ready (m, fp16)"), 1u);
  }
  {
    // The runtime is shared by both blocks, so its flag must be cleared or the first block's value
    // would still be seen. A new reranker is needed as well, because the first has already loaded
    // its model.
    rt->halved = false;
    env.set("ORVEL_RERANK_FP16", "off");
    QueryReranker r("m", rt);
    orvel::testing::LogCapture logs;
    EXPECT_TRUE(r.prewarm());
    EXPECT_FALSE(rt->halved);
    EXPECT_EQ(logs.count("rerank stage ready (m, fp32)"), 1u);
  }
}

TEST_F(RerankerTest, UnavailableIsLoggedOnceAndProbedAgain) {
  rt->missing = true;
  QueryReranker r("m", rt);
  orvel::testing::LogCapture logs;
  // A missing runtime is not remembered as a failure: each call probes again, so the stage can
  // come up later, while the message is logged only once. That is why load_failed() stays false,
  // unlike after a model that failed to load.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(r.available());
  EXPECT_EQ(rt->probes, 4);
  EXPECT_EQ(logs.count(spdlog::level::info,
                       "rerank stage unavailable (fake_runtime not importable); recall serves the un-reranked order"),
            1u);
  EXPECT_FALSE(r.loaded());
  EXPECT_FALSE(r.load_failed());
}

TEST_F(RerankerTest, ScoringFailureIsLoggedWithoutTheQueryAndRetried) {
  rt->score_fails = true;
  QueryReranker r("m", rt);
  // 108 characters, longer than the 80 that the debug line may quote, so the cut can be checked:
  // "find my " and 72 z's.
  std::string query = "find my ";
  query.append(100, 'z');
  orvel::testing::LogCapture logs;
  EXPECT_FALSE(r.rescore(query, {{"a", "x"}}));
  EXPECT_EQ(logs.count(spdlog::level::warn, "rerank predict failed for query len="), 1u) << logs.text();
  // The warning gives the query's length but none of its text; the text appears at debug level
  // only.
  EXPECT_EQ(logs.count(spdlog::level::warn, "zzzz"), 0u);
  std::string cut = "'";
  cut += query.substr(0, 80);
  cut += "'";
  EXPECT_EQ(logs.count(spdlog::level::debug, cut), 1u) << logs.text();
  // Unlike a failed load, a failed scoring does not disable the stage, so the next call is
  // answered.
  rt->score_fails = false;
  EXPECT_TRUE(r.rescore(query, {{"a", "x"}}));
  EXPECT_TRUE(r.loaded());
}

TEST_F(RerankerTest, OfflineDecisionGoesToTheOverlayOnly) {
  // HF_HUB_OFFLINE already present: the decision leaves it alone.
  QueryReranker r("m", rt);
  EXPECT_TRUE(r.prewarm());
  EXPECT_EQ(base::get_env("HF_HUB_OFFLINE"), "1");
}

TEST(RerankerConcurrency, SharedRerankerIsOneInstance) {
  std::vector<std::shared_ptr<QueryReranker>> got(4);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector sized beforehand, so no lock is needed.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&got, i] { got[static_cast<std::size_t>(i)] = shared_reranker(); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(got[0]->model_name(), RERANK_MODEL);
}

TEST_F(RerankerTest, ConcurrentRescoresLoadOnce) {
  rt->scores = {{"x", 1.0}, {"y", 2.0}};
  QueryReranker r("m", rt);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        auto got = r.rescore("q", {{"a", "x"}, {"b", "y"}});
        if (got && *got == Ids{"b", "a"}) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  // 4 threads with 20 calls each, all of which must give "b" (2.0) before "a" (1.0).
  EXPECT_EQ(ok.load(), 80);
  // The threads may all find the model absent at first, yet just one of them may load it.
  EXPECT_EQ(rt->local_loads, 1);
}

// ---- the pool -------------------------------------------------------------------

class RerankPoolTest : public RerankerTest {
 protected:
  std::vector<Row> pool(const std::vector<std::string>& ids) {
    std::vector<Row> rows;
    // The content is "text " plus the id, the same key that score_reversed() uses, so the two must
    // change together.
    for (const auto& id : ids) rows.push_back(Row{{"node_id", id}, {"content", std::string("text ").append(id)}});
    return rows;
  }
  static Ids ids_of(const std::vector<Row>& rows) {
    Ids out;
    for (const auto& r : rows) out.push_back(r.at("node_id").get<std::string>());
    return out;
  }
  // Without a depth the pool falls back to the ORVEL_RERANK_DEPTH setting. The lookup captures the
  // fixture, so the options must not outlive the test; it counts its calls, and "missing" wins
  // over "historical" for an id in both sets.
  RerankPoolOptions options(std::int64_t penalty, std::optional<std::int64_t> depth = std::nullopt) {
    RerankPoolOptions o;
    o.superseded_penalty = penalty;
    o.depth = depth;
    o.get_node = [this](const std::string& id) -> std::shared_ptr<core::MemoryNode> {
      ++lookups;
      if (missing.count(id)) return nullptr;
      auto n = core::MemoryNode::create("c");
      n->id = id;
      n->state = historical.count(id) ? core::NodeState::HISTORICAL : core::NodeState::ACTIVE;
      return n;
    };
    return o;
  }
  void score_reversed(const Ids& ids) {
    double s = 0.0;
    // Scores rise by 1 from the first id, a = 1, b = 2 and so on, so a full rescore reverses the
    // order.
    for (const auto& id : ids) rt->scores[std::string("text ").append(id)] = s += 1.0;  // later ids score higher
  }
  std::set<std::string> historical, missing;
  int lookups = 0;
};

TEST_F(RerankPoolTest, EmptyPoolUsesNothing) {
  QueryReranker r("m", rt);
  // Even with a penalty set, an empty pool causes no load and no lookup.
  auto out = rerank_pool(r, "q", {}, options(4));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(rt->local_loads, 0);
  EXPECT_EQ(lookups, 0);
}

TEST_F(RerankPoolTest, HeadRescoredTailKept) {
  score_reversed({"a", "b", "c", "d", "e"});
  QueryReranker r("m", rt);
  // Depth 3 rescores a, b, c into c, b, a. "d" and "e" would score higher still, but they lie in
  // the tail and keep their places.
  auto out = rerank_pool(r, "q", pool({"a", "b", "c", "d", "e"}), options(0, 3));
  EXPECT_EQ(ids_of(out), (Ids{"c", "b", "a", "d", "e"}));
  EXPECT_EQ(lookups, 0);  // penalty 0: no lookups
  // Depth larger than the pool: all head.
  out = rerank_pool(r, "q", pool({"a", "b"}), options(0, 10));
  EXPECT_EQ(ids_of(out), (Ids{"b", "a"}));
  // The rows themselves travel, content and all.
  EXPECT_EQ(out[0].at("content"), "text b");
}

TEST_F(RerankPoolTest, NoAnswerReturnsThePoolUnchanged) {
  rt->local_fails = rt->remote_fails = true;
  // "a" would be pushed down if the penalty applied. Without an answer from the reranker the pool
  // comes back as it was, so no node is looked up either.
  historical = {"a"};
  QueryReranker r("m", rt);
  auto out = rerank_pool(r, "q", pool({"a", "b", "c", "d", "e", "f"}), options(4));
  EXPECT_EQ(ids_of(out), (Ids{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(lookups, 0);
  // No readable head text either gives no answer.
  QueryReranker s("m", std::make_shared<FakeRuntime>());
  std::vector<Row> blank = {Row{{"node_id", "a"}}, Row{{"node_id", "b"}, {"content", "[ENCRYPTED]"}}};
  EXPECT_EQ(ids_of(rerank_pool(s, "q", blank, options(4))), (Ids{"a", "b"}));
}

TEST_F(RerankPoolTest, HistoricalRowsArePushedDown) {
  QueryReranker r("m", rt);  // all scores equal: the head keeps its order
  struct Case {
    std::set<std::string> historical;
    std::int64_t penalty;
    Ids in;
    Ids want;
  };
  // The expected orders follow from adding the penalty to a historical row's position and sorting
  // stably. With penalty 4, "A" moves from 0 to 4 and ties with "E", which it precedes as the
  // earlier row: B, C, D, A, E, F. Penalty 1 only ties "A" with "B", so nothing moves, and when
  // all rows are historical they shift together. In the last case "E" at 4 moves to 6, behind "F"
  // at 5 and ahead of "G" at 6.
  const std::vector<Case> cases = {
      {{"A"}, 4, {"A", "B", "C", "D", "E", "F"}, {"B", "C", "D", "A", "E", "F"}},
      {{"A", "B"}, 4, {"A", "B", "C", "D", "E", "F", "G"}, {"C", "D", "A", "E", "B", "F", "G"}},
      {{"A"}, 4, {"A", "B"}, {"B", "A"}},
      {{"A"}, 1, {"A", "B", "C"}, {"A", "B", "C"}},
      {{"A", "B", "C"}, 4, {"A", "B", "C"}, {"A", "B", "C"}},
      {{"E"}, 2, {"A", "B", "C", "D", "E", "F", "G"}, {"A", "B", "C", "D", "F", "E", "G"}},  // in the tail
  };
  for (const auto& c : cases) {
    historical = c.historical;
    lookups = 0;
    auto out = rerank_pool(r, "q", pool(c.in), options(c.penalty, 4));
    EXPECT_EQ(ids_of(out), c.want);
    // One lookup per row, tail included, because the penalty covers the whole pool and not just
    // the rescored head.
    EXPECT_EQ(lookups, static_cast<int>(c.in.size()));
  }
  // A node that cannot be found is not pushed down.
  historical = {"B"};
  missing = {"A"};
  // "A" stays first because its lookup gives null. "B" goes from 1 to 5, past "C" at 2 and "D" at
  // 3.
  EXPECT_EQ(ids_of(rerank_pool(r, "q", pool({"A", "B", "C", "D"}), options(4, 4))), (Ids{"A", "C", "D", "B"}));
}

TEST_F(RerankPoolTest, DepthZeroAndTheDepthSetting) {
  QueryReranker r("m", rt);
  historical = {"a"};
  // Depth 0 leaves no head to rescore, yet the penalty still applies: "a" goes from 0 to 3, behind
  // "b" at 1 and "c" at 2.
  EXPECT_EQ(ids_of(rerank_pool(r, "q", pool({"a", "b", "c"}), options(3, 0))), (Ids{"b", "c", "a"}));
  score_reversed({"a", "b", "c"});
  historical.clear();
  env.set("ORVEL_RERANK_DEPTH", "2");
  // No depth in the options, so the setting's 2 is used: "a" and "b" swap, while "c" stays in the
  // tail despite the highest score.
  EXPECT_EQ(ids_of(rerank_pool(r, "q", pool({"a", "b", "c"}), options(0))), (Ids{"b", "a", "c"}));
}

TEST_F(RerankPoolTest, OnAMemoryGraph) {
  core::MemoryGraph graph;
  for (const char* id : {"a", "b", "c"}) {
    auto n = core::MemoryNode::create(std::string("content of ").append(id));
    n->id = id;
    n->state = std::string_view(id) == "a" ? core::NodeState::HISTORICAL : core::NodeState::ACTIVE;
    graph.add_node(n);
  }
  QueryReranker r("m", rt);
  // The lookup now goes to a real graph, which holds "a" as historical. No scores are set, so the
  // rescored order is a, b, c; the penalty of 2 then moves "a" from 0 to 2, behind "b" and ahead
  // of "c" on the tie.
  auto o = rerank_options_for(graph, 2);
  o.depth = 3;
  EXPECT_EQ(ids_of(rerank_pool(r, "q", pool({"a", "b", "c"}), o)), (Ids{"b", "a", "c"}));
}

}  // namespace
}  // namespace orvel::retrieval
