/*
 * Checks that a program can register its own node class in place of MemoryNode and that building,
 * copying, reading and writing then follow it. GoalNode supplies an extra field with its
 * overrides, NodeClassOf wraps it for the registry, and get_node_class hands out the current
 * class. That class sits in one slot shared by the whole process, so each test holds a
 * RegistryScope that puts MemoryNode's class back. The last test replaces the class while other
 * threads build nodes from it.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/core/node_registry.hpp"

namespace orvel::core {
namespace {

using base::Json;

// A host's node class with one further field that carries spec data.
class GoalNode : public MemoryNode {
 public:
  using MemoryNode::MemoryNode;
  static constexpr std::string_view CLASS_NAME = "GoalNode";
  static constexpr std::string_view SPEC_FIELDS[] = {"goal_text"};
  // The span only points at the array above; both are static, so a span handed out by
  // spec_field_names stays valid without the node.
  static constexpr std::span<const std::string_view> SPEC_FIELD_NAMES{SPEC_FIELDS};

  std::optional<std::string> goal_text;

  // The copy has to be made where the full type is known, or a clone taken through a base pointer
  // would lose goal_text.
  std::shared_ptr<MemoryNode> clone() const override { return std::make_shared<GoalNode>(*this); }
  std::span<const std::string_view> spec_field_names() const override { return SPEC_FIELD_NAMES; }
  // There are two kinds of nothing here: no value for a name this class does not have, and a JSON
  // null for its own field while that is unset.
  std::optional<Json> spec_field(std::string_view name) const override {
    if (name != "goal_text") return std::nullopt;
    return goal_text ? Json(*goal_text) : Json(nullptr);
  }
  std::optional<std::string> resolved_spec_kind() const override {
    if (goal_text) return std::string("goal");
    return MemoryNode::resolved_spec_kind();
  }

 protected:
  void write_extra_fields(Json& out) const override {
    out["goal_text"] = goal_text ? Json(*goal_text) : Json(nullptr);
  }
  // Null and a missing key both leave the field unset, which matches the null written for an unset
  // one. A wrong type is added to errors and not thrown here; goal_text 3 ends in the
  // ValidationError the test expects.
  void read_extra_fields(const Json& data, FieldErrors& errors) override {
    auto it = data.find("goal_text");
    if (it == data.end() || it->is_null()) return;
    if (it->is_string()) goal_text = it->get<std::string>();
    else errors.add("goal_text", "Input should be a valid string");
  }
  // The cast is unchecked, so this may be called only when other is a GoalNode too.
  bool extra_fields_equal(const MemoryNode& other) const override {
    return goal_text == static_cast<const GoalNode&>(other).goal_text;
  }
};

// The class is put back in the destructor, so it also happens when a failed ASSERT leaves the test
// early.
class RegistryScope {
 public:
  ~RegistryScope() { set_node_class(memory_node_class()); }
};

TEST(NodeRegistry, DefaultAndDerivedClasses) {
  RegistryScope restore;
  EXPECT_EQ(get_node_class()->name(), "MemoryNode");
  EXPECT_TRUE(get_node_class()->spec_field_names().empty());

  set_node_class(std::make_shared<NodeClassOf<GoalNode>>());
  auto cls = get_node_class();
  EXPECT_EQ(cls->name(), "GoalNode");
  ASSERT_EQ(cls->spec_field_names().size(), 1u);
  EXPECT_EQ(cls->spec_field_names()[0], "goal_text");

  auto built = cls->from_dict(Json{{"content", "c"}, {"goal_text", "ship it"}});
  auto* goal = dynamic_cast<GoalNode*>(built.get());
  ASSERT_NE(goal, nullptr);
  EXPECT_EQ(goal->goal_text, "ship it");
  EXPECT_TRUE(goal->has_spec_data());
  EXPECT_EQ(goal->resolved_spec_kind(), "goal");
  Json d = built->to_dict();
  EXPECT_EQ(d["goal_text"], "ship it");
  EXPECT_EQ((--d.end()).key(), "goal_text");  // after the 25 base fields

  auto copy = built->clone();
  EXPECT_NE(dynamic_cast<GoalNode*>(copy.get()), nullptr);
  EXPECT_EQ(*copy, *built);

  // Rebuilt by the base class, the further field is dropped without error.
  auto plain = MemoryNode::from_dict(d);
  EXPECT_EQ(dynamic_cast<GoalNode*>(plain.get()), nullptr);
  EXPECT_FALSE(plain->to_dict().contains("goal_text"));

  auto stub = cls->from_stub(Json{{"id", "s"}, {"has_spec", 1}});
  EXPECT_NE(dynamic_cast<GoalNode*>(stub.get()), nullptr);
  EXPECT_FALSE(stub->_materialized);

  auto fresh = cls->create("hello");
  EXPECT_NE(dynamic_cast<GoalNode*>(fresh.get()), nullptr);
  EXPECT_EQ(fresh->content, "hello");
  EXPECT_EQ(fresh->id.size(), 36u);

  EXPECT_THROW(cls->from_dict(Json{{"content", "c"}, {"goal_text", 3}}), ValidationError);

  set_node_class(memory_node_class());
  EXPECT_EQ(get_node_class()->name(), "MemoryNode");
}

TEST(NodeRegistry, NullClassIsRefused) {
  RegistryScope restore;
  // GoalNode is registered first so that a refused call can be told apart from one that falls back
  // to the default class.
  set_node_class(std::make_shared<NodeClassOf<GoalNode>>());
  try {
    set_node_class(nullptr);
    ADD_FAILURE();
  } catch (const base::TypeError& e) {
    EXPECT_STREQ(e.what(), "node class must be a MemoryNode subclass, got None");
  }
  EXPECT_EQ(get_node_class()->name(), "GoalNode");
}

TEST(NodeRegistryConcurrency, BuildsWhileTheClassIsReplaced) {
  RegistryScope restore;
  auto goal = std::make_shared<NodeClassOf<GoalNode>>();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Even steps register GoalNode and odd ones MemoryNode, so the last step, 1999, ends on
    // MemoryNode.
    for (int i = 0; i < 2000; ++i) set_node_class(i % 2 ? memory_node_class() : goal);
    stop = true;
  });
  std::vector<std::thread> builders;
  for (int t = 0; t < 4; ++t)
    builders.emplace_back([&] {
      // A bounded number of builds: the slot's lock is not fair, and builders
      // taking it back to back could hold the writer off for long.
      for (int step = 0; step < 2000 && !stop; ++step) {
        auto cls = get_node_class();
        auto n = cls->from_stub(StubRow{});
        EXPECT_EQ(n->_materialized, false);
        bool is_goal = dynamic_cast<GoalNode*>(n.get()) != nullptr;
        // The name is asked of the class held since the start of the step. A second look at the
        // registry could already find the other class and fail for no reason.
        EXPECT_EQ(is_goal, cls->name() == "GoalNode");
      }
    });
  // The writer sets stop when it ends, so the builders finish soon after. They hold references to
  // locals and must be joined before the test returns.
  writer.join();
  for (auto& b : builders) b.join();
}

}  // namespace
}  // namespace orvel::core
