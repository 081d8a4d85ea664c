#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/base/time.hpp"
#include "orvel/core/lineage.hpp"
#include "orvel/core/memory_node.hpp"
#include "support/num_id.hpp"

namespace orvel::core {
namespace {

// A map-backed graph; predecessors are the nodes whose superseded_by names the id.
class FakeGraph : public LineageSource {
 public:
  bool predecessors_offered = true;
  std::vector<std::string> extra_predecessors;  // returned for every id, after the real ones
  int node_lookups = 0;
  std::vector<std::string> order;               // insertion order, for predecessor listing

  std::shared_ptr<MemoryNode> add(const std::string& id, std::string content = "content") {
    auto n = MemoryNode::create(std::move(content));
    n->id = id;
    n->state = NodeState::ACTIVE;
    n->temporal.created_at = base::from_civil(2024, 3, 12, 10, 0);
    nodes_[id] = n;
    order.push_back(id);
    return n;
  }
  // `older` was replaced by `newer`.
  void link(const std::string& older, const std::string& newer, bool both_ways = true) {
    if (nodes_.count(older)) nodes_[older]->superseded_by = newer;
    if (both_ways && nodes_.count(newer)) nodes_[newer]->supersedes = older;
  }
  void remove(const std::string& id) { nodes_.erase(id); }
  MemoryNode* operator[](const std::string& id) { return nodes_.at(id).get(); }

  std::shared_ptr<MemoryNode> get_node(const std::string& id) override {
    ++node_lookups;
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : it->second;
  }
  bool has_predecessor_lookup() const override { return predecessors_offered; }
  std::vector<std::string> get_supersession_predecessors(const std::string& id) override {
    std::vector<std::string> out;
    for (const auto& key : order) {
      auto it = nodes_.find(key);
      if (it != nodes_.end() && it->second->superseded_by == id) out.push_back(key);
    }
    out.insert(out.end(), extra_predecessors.begin(), extra_predecessors.end());
    return out;
  }

 private:
  std::map<std::string, std::shared_ptr<MemoryNode>> nodes_;
};

std::vector<std::string> ids(const std::vector<LineageHop>& hops) {
  std::vector<std::string> out;
  for (const auto& h : hops) out.push_back(h.node_id);
  return out;
}
using Ids = std::vector<std::string>;

TEST(LineageWalk, AbsentResults) {
  FakeGraph g;
  auto lone = g.add("lone");
  EXPECT_FALSE(resolve_lineage(&g, lone.get()));
  auto linked = g.add("linked");
  g.link("linked", "next", false);
  EXPECT_FALSE(resolve_lineage(&g, linked.get(), 0));
  EXPECT_FALSE(resolve_lineage(&g, linked.get(), -1));
  EXPECT_FALSE(resolve_lineage(&g, nullptr));
  EXPECT_FALSE(resolve_lineage(static_cast<LineageSource*>(nullptr), linked.get()));
  EXPECT_FALSE(resolve_lineage(static_cast<MemoryGraph*>(nullptr), linked.get()));
}

TEST(LineageWalk, ForwardTruncationAndUnresolved) {
  FakeGraph g;
  for (const char* id : {"n0", "n1", "n2", "n3"}) g.add(id);
  g.link("n0", "n1");
  g.link("n1", "n2");
  g.link("n2", "n3");
  auto v = resolve_lineage(&g, g["n0"]);
  ASSERT_TRUE(v);
  EXPECT_EQ(ids(v->forward), (Ids{"n1", "n2"}));
  EXPECT_TRUE(v->forward_truncated);
  EXPECT_TRUE(v->backward.empty());

  auto exact = resolve_lineage(&g, g["n0"], 3);
  EXPECT_EQ(ids(exact->forward), (Ids{"n1", "n2", "n3"}));
  EXPECT_FALSE(exact->forward_truncated);

  // A successor the graph does not hold ends the walk, even on the last step.
  g.link("n1", "gone", false);
  auto u = resolve_lineage(&g, g["n0"]);
  EXPECT_EQ(ids(u->forward), (Ids{"n1", "gone"}));
  EXPECT_FALSE(u->forward[1].resolved);
  EXPECT_FALSE(u->forward_truncated);
  EXPECT_TRUE(u->has_unresolved());

  // A forward cycle ends by depth.
  FakeGraph c;
  c.add("a");
  c.add("b");
  c["a"]->superseded_by = "b";
  c["b"]->superseded_by = "a";
  c.predecessors_offered = false;
  auto cyc = resolve_lineage(&c, c["a"]);
  EXPECT_EQ(ids(cyc->forward), (Ids{"b", "a"}));
  EXPECT_TRUE(cyc->forward_truncated);
}

TEST(LineageWalk, BackwardBreadthFirstAndTruncation) {
  FakeGraph g;
  for (const char* id : {"root", "p1", "p2", "q1", "q2", "r1"}) g.add(id);
  g.link("p1", "root");
  g.link("p2", "root", false);
  g.link("q1", "p1");
  g.link("q2", "p2");
  g.link("r1", "q1");
  auto v = resolve_lineage(&g, g["root"]);
  ASSERT_TRUE(v);
  EXPECT_EQ(ids(v->backward), (Ids{"p1", "p2", "q1", "q2"}));
  EXPECT_TRUE(v->backward_truncated);  // r1 waits beyond the last level
  auto deep = resolve_lineage(&g, g["root"], 3);
  EXPECT_EQ(ids(deep->backward), (Ids{"p1", "p2", "q1", "q2", "r1"}));
  EXPECT_FALSE(deep->backward_truncated);

  auto one = resolve_lineage(&g, g["root"], 1);
  EXPECT_EQ(ids(one->backward), (Ids{"p1", "p2"}));
  EXPECT_TRUE(one->backward_truncated);

  // Own supersedes first, duplicates once, empty ids dropped, self skipped.
  FakeGraph d;
  d.add("n");
  d.add("x");
  d.add("y");
  d["n"]->supersedes = "y";
  d.link("x", "n", false);
  d.link("y", "n", false);
  d.extra_predecessors = {"", "n"};
  auto dv = resolve_lineage(&d, d["n"], 1);
  EXPECT_EQ(ids(dv->backward), (Ids{"y", "x"}));

  // Without the predecessor look-up the node's own link still counts.
  d.predecessors_offered = false;
  d.extra_predecessors.clear();
  auto own = resolve_lineage(&d, d["n"], 1);
  EXPECT_EQ(ids(own->backward), Ids{"y"});

  // A level whose new ids are all unresolved ends the walk untruncated.
  FakeGraph u;
  u.add("n")->supersedes = "ghost";
  auto uv = resolve_lineage(&u, u["n"], 1);
  EXPECT_EQ(ids(uv->backward), Ids{"ghost"});
  EXPECT_FALSE(uv->backward[0].resolved);
  EXPECT_FALSE(uv->backward_truncated);
}

TEST(LineageWalk, HopContentsAndSnippets) {
  FakeGraph g;
  g.add("start");
  struct Case {
    std::string content;
    std::string snippet;
  };
  const Case cases[] = {
      {std::string(48, 'a'), std::string(48, 'a')},
      {std::string(49, 'a'), std::string(45, 'a') + "..."},
      {"  \n \n  ", ""},
      {std::string(44, 'b') + " cdef", std::string(44, 'b') + " ..."},
      {"line one\r\nline two", "line one\r line two"},
      {"\r\ntext\r\n", "text"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto n = g.add(orvel::testing::num_id("s", i), cases[i].content);
    g.link("start", n->id, false);
    auto v = resolve_lineage(&g, g["start"], 1);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->forward[0].snippet, cases[i].snippet) << i;
  }
  std::string accents;
  for (int i = 0; i < 60; ++i) accents += "\xc3\xa9";
  g.add("accent", accents);
  g.link("start", "accent", false);
  auto v = resolve_lineage(&g, g["start"], 1);
  std::string want;
  for (int i = 0; i < 45; ++i) want += "\xc3\xa9";
  EXPECT_EQ(v->forward[0].snippet, want + "...");

  auto h = g.add("hist", "old belief");
  h->state = NodeState::HISTORICAL;
  g.link("start", "hist", false);
  auto hv = resolve_lineage(&g, g["start"], 1);
  EXPECT_EQ(hv->forward[0], (LineageHop{"hist", true, "old belief", "2024-03-12", "historical"}));
  g["hist"]->state = NodeState::ACTIVE;
  EXPECT_EQ(resolve_lineage(&g, g["start"], 1)->forward[0].state, "active");
}

TEST(LineageRender, FullAndCompactForms) {
  LineageView v;
  v.forward = {LineageHop{"abcdefghijk", true, "", "2024-03-12", "historical"}};
  v.forward_truncated = true;
  v.backward = {LineageHop{"stuvwxyz123", false, "", "", ""}};
  EXPECT_EQ(format_lineage(v),
            "lineage: superseded by [abcdefgh] 2024-03-12 HISTORICAL (+more); supersedes "
            "[stuvwxyz] UNRESOLVED (node not in graph)");
  EXPECT_EQ(format_lineage(v, true), "lin:>1<1!");

  LineageView back;
  back.backward = {LineageHop{"p1", true, "say \"hi\"", "2024-01-01", "ACTIVE"},
                   LineageHop{"p2", true, "", "", ""}};
  back.backward_truncated = true;
  EXPECT_EQ(format_lineage(back), "lineage: supersedes [p1] 2024-01-01 \"say \"hi\"\" > [p2] (+more)");
  EXPECT_EQ(format_lineage(back, true), "lin:>0<2");

  LineageView fwd;
  fwd.forward = {LineageHop{"12345678", true, "x", "", "Active"}};
  EXPECT_EQ(format_lineage(fwd), "lineage: superseded by [12345678] \"x\"");
  EXPECT_EQ(format_lineage(fwd, true), "lin:>1<0");
  fwd.forward[0].resolved = false;
  EXPECT_EQ(format_lineage(fwd, true), "lin:>1<0!");

  LineageView both;
  both.forward = {LineageHop{"f", true, "", "", "contested"}};
  both.backward = {LineageHop{"b", true, "", "", ""}};
  both.forward_truncated = both.backward_truncated = true;
  EXPECT_EQ(format_lineage(both), "lineage: superseded by [f] CONTESTED (+more); supersedes [b] (+more)");

  EXPECT_EQ(format_lineage(LineageView{}), "");
  EXPECT_EQ(format_lineage(LineageView{}, true), "");
  EXPECT_FALSE(LineageView{}.has_unresolved());
}

TEST(LineageWalk, LookupFailuresPropagate) {
  class Failing : public FakeGraph {
   public:
    std::shared_ptr<MemoryNode> get_node(const std::string&) override {
      throw std::runtime_error("storage down");
    }
  } g;
  auto n = g.add("n");
  n->superseded_by = "m";
  EXPECT_THROW(resolve_lineage(&g, n.get()), std::runtime_error);
}

}  // namespace
}  // namespace orvel::core
