// Deep recall: the run through a host's recursive retriever, the date filter and the two text forms.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_views_support.hpp"
#include "orvel/core/memory_views.hpp"

namespace orvel::core {
namespace {

using orvel::testing::runs_of;

// Records what it was built from; its retriever answers a canned result.
class FakeRecursiveFactory : public RecursiveRetrieverFactory {
 public:
  struct Built {
    RecursiveRetrievalConfig config;
    MemoryGraph* graph = nullptr;
    std::shared_ptr<void> gossip_retriever, llm_provider, rate_limiter;
  };
  std::unique_ptr<RecursiveRetriever> create(const RecursiveRetrieverParts& parts) override {
    built.push_back(Built{parts.config, &parts.graph, parts.gossip_retriever, parts.llm_provider, parts.rate_limiter});
    struct Retriever : RecursiveRetriever {
      explicit Retriever(FakeRecursiveFactory& f) : factory(f) {}
      DeepRecallResult retrieve(const std::string& query) override {
        factory.queries.push_back(query);
        return factory.answer;
      }
      FakeRecursiveFactory& factory;
    };
    return std::make_unique<Retriever>(*this);
  }
  std::vector<Built> built;
  std::vector<std::string> queries;
  DeepRecallResult answer;
};

// Registers a factory for one test and removes it after.
struct FactoryScope {
  explicit FactoryScope(std::shared_ptr<RecursiveRetrieverFactory> f) { set_recursive_retriever_factory(std::move(f)); }
  ~FactoryScope() { set_recursive_retriever_factory(nullptr); }
};

class DeepRecallTest : public orvel::testing::MemoryViewsFixture {
 protected:
  std::shared_ptr<MemoryNode> add_created(const std::string& id, base::Timestamp created,
                                          const std::string& content = "a node for deep recall") {
    auto node = add(id, content);
    node->temporal.created_at = created;
    return node;
  }
  static DeepRecallEntry entry(const std::string& id, const std::string& content = "entry content",
                               double activation = 0.5, std::optional<std::vector<std::int64_t>> passes = std::nullopt) {
    return DeepRecallEntry{id, content, activation, std::move(passes)};
  }
  static std::vector<std::string> ids(const DeepRecallResult& r) {
    std::vector<std::string> out;
    for (const auto& e : r.nodes) out.push_back(e.node_id);
    return out;
  }
};

TEST_F(DeepRecallTest, RunClampsAndHandsOn) {
  auto factory = std::make_shared<FakeRecursiveFactory>();
  factory->answer.total_passes = 3;
  FactoryScope scope(factory);
  auto retriever = std::make_shared<int>(1);
  auto provider = std::make_shared<int>(2);
  auto limiter = std::make_shared<int>(3);
  const auto p = pipeline(retriever);

  struct Case {
    std::int64_t passes, limit, want_passes, want_limit;
  };
  for (const Case c : {Case{0, 0, 1, 1}, Case{25, 500, 10, 100}, Case{4, 15, 4, 15}, Case{-3, -7, 1, 1}}) {
    const auto result = run_recall_deep(p, "dark mode", c.passes, c.limit, false, provider, limiter);
    EXPECT_EQ(result.total_passes, 3);
    const auto& b = factory->built.back();
    EXPECT_EQ(b.config.max_passes, c.want_passes);
    EXPECT_EQ(b.config.max_total_results, c.want_limit);
    EXPECT_FALSE(b.config.enable_llm_refinement);
    EXPECT_EQ(b.graph, &graph);
    EXPECT_EQ(b.gossip_retriever, retriever);
    // Without use_llm the provider and the limiter are not handed on.
    EXPECT_EQ(b.llm_provider, nullptr);
    EXPECT_EQ(b.rate_limiter, nullptr);
  }
  run_recall_deep(p, "q2");
  EXPECT_EQ(factory->built.back().config.max_passes, 4);
  EXPECT_EQ(factory->built.back().config.max_total_results, 15);

  run_recall_deep(p, "with llm", 2, 5, true, provider, limiter);
  const auto& b = factory->built.back();
  EXPECT_TRUE(b.config.enable_llm_refinement);
  EXPECT_EQ(b.llm_provider, provider);
  EXPECT_EQ(b.rate_limiter, limiter);
  EXPECT_EQ(factory->queries.back(), "with llm");
}

TEST_F(DeepRecallTest, RunWithoutARegisteredRetrieverFails) {
  set_recursive_retriever_factory(nullptr);
  add("n1", "a memory the other views still show");
  const auto p = pipeline();
  EXPECT_THROW(run_recall_deep(p, "anything"), RecursiveRetrieverUnavailable);
  EXPECT_EQ(build_show_view(p, "n1").second, "n1");
}

TEST_F(DeepRecallTest, DateFilter) {
  const auto at = [](int d, int h, int m = 0, int s = 0) { return base::from_civil(2024, 5, d, h, m, s); };
  add_created("before", at(1, 9, 59, 59));
  add_created("at-from", at(1, 10));
  add_created("inside", at(1, 23));
  add_created("at-to", at(2, 0));
  add_created("after", at(2, 0, 0, 1));
  const auto p = pipeline();
  const auto fresh = [&] {
    DeepRecallResult r;
    for (const char* id : {"before", "at-from", "missing", "inside", "at-to", "after"}) r.nodes.push_back(entry(id));
    return r;
  };

  DeepRecallResult r = fresh();
  EXPECT_EQ(filter_recall_deep_by_dates(p, r, "", ""), 0);
  EXPECT_EQ(r.nodes.size(), 6u);  // untouched, the missing node included

  r = fresh();
  EXPECT_EQ(filter_recall_deep_by_dates(p, r, "2024-05-01T10:00:00Z", "2024-05-02"), 3);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"at-from", "inside", "at-to"}));

  // Bounds compare instants: 12:00+02:00 is 10:00 UTC.
  r = fresh();
  EXPECT_EQ(filter_recall_deep_by_dates(p, r, "", "2024-05-01T12:00:00+02:00"), 4);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"before", "at-from"}));

  // An unparsable bound is no bound; the missing node still goes.
  r = fresh();
  EXPECT_EQ(filter_recall_deep_by_dates(p, r, "not a date", ""), 1);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"before", "at-from", "inside", "at-to", "after"}));
}

class DeepRecallFormatTest : public DeepRecallTest {
 protected:
  void SetUp() override {
    add("3f2a9c1d-fact", "The user prefers dark mode in editors", EpistemicClassification::FACT);
    add("77777777-pend", "", EpistemicClassification::PENDING);
    add("88888888-assu", "readable node content for an unreadable entry", EpistemicClassification::ASSUMPTION);
    result.total_passes = 2;
    result.total_unique_nodes = 4;
    result.cluster_coverage = 0.6;
    result.clusters_covered = {"c1", "c2", "c3"};
    result.topic_diversity = 0.455;
    result.termination_reason = "volume_target";
    result.volume_achieved = 1.0;
    result.nodes = {
        entry("3f2a9c1d-fact", "The user prefers dark mode in editors", 0.9125, std::vector<std::int64_t>{1, 3}),
        entry("77777777-pend", "[ENCRYPTED]", 0.9, std::vector<std::int64_t>{}),
        entry("88888888-assu", "", 0.1),
        entry("99999999-gone", "[ENCRYPTED:abc]", 0.05, std::vector<std::int64_t>{2}),
    };
    result.passes = {
        PassRecord{1, "dark mode", {"3f2a9c1d-fact", "77777777-pend"}, 0, "", false},
        PassRecord{2, runs_of("q", 51), {"88888888-assu"}, 3, "entity_expansion", true},
    };
  }
  DeepRecallResult result;
};

TEST_F(DeepRecallFormatTest, CompactForm) {
  const auto [text, accessed] = format_recall_deep_result(pipeline(), "dark mode", result, 10, "compact",
                                                          std::vector<std::string>{"header only"},
                                                          std::vector<std::string>{"compact extra"});
  EXPECT_EQ(text,
            "Q: dark mode (2 passes, 4 unique, 60% coverage)\n"
            "compact extra\n"
            "1. [3f2a9c1d] FACT [0.912] The user prefers dark mode in editors\n"
            "2. [77777777] PEND [0.900] [ENCRYPTED]\n"
            "3. [88888888] ASSU [0.100] readable node content for an unreadab...\n"
            "4. [99999999] ? [0.050] [ENCRYPTED:abc]");
  EXPECT_EQ(accessed,
            (std::vector<std::string>{"3f2a9c1d-fact", "77777777-pend", "88888888-assu", "99999999-gone"}));
}

TEST_F(DeepRecallFormatTest, FullForm) {
  result.clarion_triggered = true;
  const auto [text, accessed] = format_recall_deep_result(pipeline(), "dark mode", result, 4, "FULL",
                                                          std::vector<std::string>{"header extra"},
                                                          std::vector<std::string>{"compact only"});
  EXPECT_EQ(text,
            "Query: dark mode\n"
            "Passes: 2, Unique results: 4\n"
            "Clusters: 3/60% coverage, Diversity: 0.46\n"
            "Termination: volume_target\n"
            "Volume: 1.00\n"
            "header extra\n"
            "\n"
            "Results:\n"
            "1. [3f2a9c1d] FACT (pass 1,3) [0.912]\n"
            "   The user prefers dark mode in editors\n"
            "2. [77777777] PENDING (?) [0.900]\n"
            "   [ENCRYPTED]\n"
            "3. [88888888] ASSUMPTION (?) [0.100]\n"
            "   readable node content for an unreadable entry\n"
            "4. [99999999] ? (pass 2) [0.050]\n"
            "   [ENCRYPTED:abc]\n"
            "\n"
            "Pass Summary:\n"
            "  Pass 1: 'dark mode' -> 2 new, 0 dup\n"
            "  Pass 2: '" + runs_of("q", 50) + "...' -> 1 new, 3 dup [entity_expansion] +LLM\n"
            "\n"
            "[Clarionbound triggered: volume_target]");
  EXPECT_EQ(accessed.size(), 4u);
}

TEST_F(DeepRecallFormatTest, ContentCutsAndLimits) {
  result.nodes = {entry("3f2a9c1d-fact", runs_of("é", 40)), entry("3f2a9c1d-fact", runs_of("é", 41)),
                  entry("3f2a9c1d-fact", runs_of("é", 80)), entry("3f2a9c1d-fact", runs_of("é", 81))};
  result.passes = {PassRecord{1, runs_of("q", 50), {}, 0, "", false}};
  const auto p = pipeline();
  const std::string compact = format_recall_deep_result(p, "q", result, 2, "compact").first;
  EXPECT_TRUE(compact.ends_with("1. [3f2a9c1d] FACT [0.500] " + runs_of("é", 40) + "\n2. [3f2a9c1d] FACT [0.500] " +
                                runs_of("é", 37) + "..."))
      << compact;
  const std::string full = format_recall_deep_result(p, "q", result, 4).first;
  EXPECT_NE(full.find("\n   " + runs_of("é", 80) + "\n"), std::string::npos);
  EXPECT_NE(full.find("\n   " + runs_of("é", 77) + "...\n"), std::string::npos);
  EXPECT_TRUE(full.ends_with("Pass Summary:\n  Pass 1: '" + runs_of("q", 50) + "' -> 0 new, 0 dup")) << full;

  // Limit 0: headers only, nothing accessed.
  const auto [zero, accessed] = format_recall_deep_result(p, "q", result, 0);
  EXPECT_TRUE(accessed.empty());
  EXPECT_NE(zero.find("\n\nResults:\n\nPass Summary:\n"), std::string::npos) << zero;
  EXPECT_EQ(format_recall_deep_result(p, "q", result, 0, "compact").first, "Q: q (2 passes, 4 unique, 60% coverage)");
  // No passes: the text ends with the summary heading.
  result.passes.clear();
  EXPECT_TRUE(format_recall_deep_result(p, "q", result, 0).first.ends_with("\n\nPass Summary:"));
}

}  // namespace
}  // namespace orvel::core
