#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "orvel/core/residency.hpp"

namespace orvel::core {
namespace {

TEST(ResidencyUnreadable, TextTable) {
  struct Case {
    std::string content;
    bool unreadable;
  };
  const Case cases[] = {
      {"", true},
      {"[ENCRYPTED]", true},
      {"[ENCRYPTED:", true},
      {"[ENCRYPTED:abc-123]", true},
      {"[ENCRYPTED:x", true},
      {"[ENCRYPTED]x", false},
      {"[ENCRYPTED] ", false},
      {" [ENCRYPTED]", false},
      {"[encrypted]", false},
      {"[ENCRYPTED", false},
      {"[ENCRYPTE]", false},
      {"ENCRYPTED]", false},
      {"   ", false},
      {"hello", false},
      {std::string("\0", 1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_unreadable(c.content), c.unreadable) << '"' << c.content << '"';
    EXPECT_EQ(is_unreadable(std::string_view(c.content)), c.unreadable) << c.content;
    EXPECT_EQ(is_unreadable(std::optional<std::string>(c.content)), c.unreadable) << c.content;
    EXPECT_EQ(is_unreadable(&c.content), c.unreadable) << c.content;
  }
  static_assert(is_unreadable(std::string_view("[ENCRYPTED]")));
  static_assert(!is_unreadable(std::string_view("x")));
}

TEST(ResidencyUnreadable, MissingAndNonTextValuesAreUnreadable) {
  EXPECT_TRUE(is_unreadable(nullptr));
  EXPECT_TRUE(is_unreadable(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(is_unreadable(static_cast<const std::string*>(nullptr)));
  EXPECT_TRUE(is_unreadable(std::optional<std::string>()));
  EXPECT_TRUE(is_unreadable("[ENCRYPTED]"));
  EXPECT_FALSE(is_unreadable("text"));

  using nlohmann::ordered_json;
  EXPECT_TRUE(is_unreadable(ordered_json(nullptr)));
  EXPECT_TRUE(is_unreadable(ordered_json(42)));
  EXPECT_TRUE(is_unreadable(ordered_json(1.5)));
  EXPECT_TRUE(is_unreadable(ordered_json(true)));
  EXPECT_TRUE(is_unreadable(ordered_json::array({"x"})));
  EXPECT_TRUE(is_unreadable(ordered_json::object()));
  EXPECT_TRUE(is_unreadable(ordered_json("")));
  EXPECT_TRUE(is_unreadable(ordered_json("[ENCRYPTED:n1]")));
  EXPECT_FALSE(is_unreadable(ordered_json("readable")));
  EXPECT_FALSE(is_unreadable(nlohmann::json("readable")));
  EXPECT_TRUE(is_unreadable(nlohmann::json(7)));
}

TEST(ResidencyUnreadable, SentinelValue) {
  EXPECT_EQ(ENCRYPTED_CONTENT_SENTINEL, "[ENCRYPTED]");
  EXPECT_DOUBLE_EQ(MAX_UNREADABLE_SHARE, 0.02);
  EXPECT_EQ(DEFAULT_MATERIALIZE_BUDGET, 25000);
}

// --- readable_content --------------------------------------------------------

struct TestNode {
  std::string id;
  std::string content;
};

// Stands in for the memory graph: hands out the "full" node for an id and
// counts the lookups.
struct TestGraph {
  std::unordered_map<std::string, std::shared_ptr<TestNode>> full;
  int calls = 0;
  bool fail = false;
  std::shared_ptr<TestNode> get_node(const std::string& id) {
    ++calls;
    if (fail) throw std::runtime_error("storage down");
    auto it = full.find(id);
    return it == full.end() ? nullptr : it->second;
  }
};

TEST(ResidencyReadableContent, ReadableContentTouchesNoGraph) {
  TestNode node{"n1", "hello"};
  MaterializeStats stats;
  TestGraph graph;
  EXPECT_EQ(readable_content(node, &graph, &stats), "hello");
  EXPECT_EQ(readable_content(node, static_cast<TestGraph*>(nullptr), &stats), "hello");
  EXPECT_EQ(readable_content(node, nullptr, &stats), "hello");
  EXPECT_EQ(graph.calls, 0);
  EXPECT_EQ(stats, (MaterializeStats{3, 0, 0, DEFAULT_MATERIALIZE_BUDGET}));
}

TEST(ResidencyReadableContent, PlaceholderWithoutGraphCountsUnreadable) {
  TestNode node{"n1", "[ENCRYPTED]"};
  MaterializeStats stats;
  EXPECT_EQ(readable_content(node, nullptr, &stats), std::nullopt);
  EXPECT_EQ(readable_content(node, static_cast<TestGraph*>(nullptr), &stats), std::nullopt);
  EXPECT_EQ(stats.total, 2);
  EXPECT_EQ(stats.unreadable, 2);
  EXPECT_EQ(stats.materialized, 0);
  // No record: no counting and no budget.
  EXPECT_EQ(readable_content(node), std::nullopt);
}

TEST(ResidencyReadableContent, StubIsPagedInThroughTheGraph) {
  TestGraph graph;
  graph.full["n1"] = std::make_shared<TestNode>(TestNode{"n1", "full text"});
  TestNode stub{"n1", "[ENCRYPTED]"};
  MaterializeStats stats;
  EXPECT_EQ(readable_content(stub, &graph, &stats), "full text");
  EXPECT_EQ(stats, (MaterializeStats{1, 0, 1, DEFAULT_MATERIALIZE_BUDGET}));
  // Without a record there is no budget at all.
  EXPECT_EQ(readable_content(stub, &graph), "full text");
  EXPECT_EQ(graph.calls, 2);
}

TEST(ResidencyReadableContent, BudgetStopsPageIns) {
  TestGraph graph;  // storage lacks every full record
  MaterializeStats stats;
  stats.budget = 2;
  for (const char* id : {"a", "b", "c"}) {
    TestNode stub{id, "[ENCRYPTED]"};
    EXPECT_EQ(readable_content(stub, &graph, &stats), std::nullopt);
  }
  EXPECT_EQ(graph.calls, 2);
  EXPECT_EQ(stats.total, 3);
  EXPECT_EQ(stats.materialized, 2);
  EXPECT_EQ(stats.unreadable, 3);

  MaterializeStats none;
  none.budget = 0;
  TestNode stub{"a", ""};
  EXPECT_EQ(readable_content(stub, &graph, &none), std::nullopt);
  EXPECT_EQ(graph.calls, 2);
  EXPECT_EQ(none.unreadable, 1);
}

TEST(ResidencyReadableContent, HydratedNodeStillSealedIsUnreadable) {
  TestGraph graph;
  graph.full["n1"] = std::make_shared<TestNode>(TestNode{"n1", "[ENCRYPTED:n1]"});
  TestNode stub{"n1", ""};
  MaterializeStats stats;
  EXPECT_EQ(readable_content(stub, &graph, &stats), std::nullopt);
  EXPECT_EQ(stats, (MaterializeStats{1, 1, 1, DEFAULT_MATERIALIZE_BUDGET}));
}

TEST(ResidencyReadableContent, GraphErrorReachesCallerAfterCounting) {
  TestGraph graph;
  graph.fail = true;
  TestNode stub{"n1", "[ENCRYPTED]"};
  MaterializeStats stats;
  EXPECT_THROW(readable_content(stub, &graph, &stats), std::runtime_error);
  EXPECT_EQ(stats.total, 1);
  EXPECT_EQ(stats.materialized, 1);
  EXPECT_EQ(stats.unreadable, 0);
}

TEST(ResidencyMaterializeStats, ShareProvisionalAndDescribe) {
  MaterializeStats fresh;
  EXPECT_DOUBLE_EQ(fresh.unreadable_share(), 0.0);
  EXPECT_FALSE(fresh.provisional());
  EXPECT_EQ(fresh.describe(), "0 read, 0 unreadable (0.0%), 0 materialized");

  struct Case {
    std::int64_t total, unreadable, materialized;
    bool provisional;
    std::string text;
  };
  const Case cases[] = {
      {1000, 21, 7, true, "1000 read, 21 unreadable (2.1%), 7 materialized -- PROVISIONAL"},
      {1000, 20, 7, false, "1000 read, 20 unreadable (2.0%), 7 materialized"},
      {2500, 51, 0, true, "2500 read, 51 unreadable (2.0%), 0 materialized -- PROVISIONAL"},
      {3, 3, 2, true, "3 read, 3 unreadable (100.0%), 2 materialized -- PROVISIONAL"},
  };
  for (const auto& c : cases) {
    MaterializeStats s{c.total, c.unreadable, c.materialized};
    EXPECT_EQ(s.provisional(), c.provisional) << c.text;
    EXPECT_EQ(s.describe(), c.text);
  }
}

}  // namespace
}  // namespace orvel::core
