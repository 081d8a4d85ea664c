/*
 * Checks how WorkspaceAwareMixin orders candidates and scores ids by workspace activation, with a
 * view passed in or with one fetched from an attached WorkspaceManager. WorkspaceTestAgent opens
 * the mixin's methods to the tests, make_candidates builds the input and candidate_ids turns a
 * result back into ids to compare. WorkspaceProbeClock goes into the manager, so a test can make
 * the fetch of a view throw or see whether one took place.
 */
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/workspace_test_util.hpp"
#include "orvel/core/workspace.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace orvel::core {
namespace {

using workspace_test::make_view;
using workspace_test::recall;

using workspace_test::Candidate;
using CandidatePtr = std::shared_ptr<Candidate>;

// The using-declarations make these names public here, so tests call the mixin's own code with no
// wrapper between.
class WorkspaceTestAgent : public WorkspaceAwareMixin {
 public:
  using WorkspaceAwareMixin::_get_workspace_view;
  using WorkspaceAwareMixin::_prioritize_by_workspace;
  using WorkspaceAwareMixin::_workspace_relevance;
};

// A clock that counts how often the manager reads it, or fails every read.
class WorkspaceProbeClock : public orvel::testing::FakeClock {
 public:
  // The count rises before the throw, so failed reads are counted too.
  double monotonic() const override {
    ++reads;
    if (fail) throw std::runtime_error("clock gone");
    return FakeClock::monotonic();
  }
  // Mutable because monotonic() is const.
  mutable std::atomic<int> reads{0};
  bool fail = false;
};

// A null element becomes "<null>", which keeps its position visible and distinct from an element
// whose id is empty.
std::vector<std::string> candidate_ids(const std::vector<CandidatePtr>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n ? n->id : "<null>");
  return out;
}

std::vector<CandidatePtr> make_candidates(std::initializer_list<const char*> ids) {
  std::vector<CandidatePtr> out;
  for (const char* id : ids) out.push_back(std::make_shared<Candidate>(Candidate{id}));
  return out;
}

TEST(WorkspaceMixin, WithoutManagerEverythingStaysAsItWas) {
  WorkspaceTestAgent agent;
  EXPECT_TRUE(agent._get_workspace_view().empty());
  auto nodes = make_candidates({"b", "a", "c"});
  // Taken before the vector is moved away; the shared_ptr keeps the element at this address.
  const Candidate* first = nodes[0].get();
  const auto out = agent._prioritize_by_workspace(std::move(nodes));
  EXPECT_EQ(candidate_ids(out), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(out[0].get(), first);  // the same elements, not copies
  EXPECT_EQ(agent._workspace_relevance({"a"}), 0.0);
}

TEST(WorkspaceMixin, AFailingViewActsLikeNoManagerAndIsLoggedAtDebug) {
  WorkspaceProbeClock clock;
  auto manager = std::make_shared<WorkspaceManager>(WorkspaceConfig(), clock);
  manager->nominate("c", recall(1.0), "s");
  // Set after the nomination, so the failure hits the reading of the view and not the filling of
  // the manager.
  clock.fail = true;
  WorkspaceTestAgent agent;
  agent.set_workspace_manager(manager);
  orvel::testing::LogCapture logs;
  EXPECT_TRUE(agent._get_workspace_view().empty());
  EXPECT_EQ(candidate_ids(agent._prioritize_by_workspace(make_candidates({"a", "c"}))),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(agent._workspace_relevance({"c"}), 0.0);
  // One record for each of the three calls above, since each fetches the view itself.
  EXPECT_EQ(logs.count(spdlog::level::debug, "clock gone"), 3u);
  EXPECT_EQ(logs.count(spdlog::level::info, ""), 0u);
}

TEST(WorkspaceMixin, AnExplicitEmptyViewIsNotReplacedByTheManagers) {
  WorkspaceProbeClock clock;
  auto manager = std::make_shared<WorkspaceManager>(WorkspaceConfig(), clock);
  manager->nominate("c", recall(1.0), "s");
  WorkspaceTestAgent agent;
  agent.set_workspace_manager(manager);
  // Taken after the nomination, so the clock reads of the setup do not count.
  const int reads = clock.reads;
  const WorkspaceView empty;
  EXPECT_EQ(candidate_ids(agent._prioritize_by_workspace(make_candidates({"a", "c"}), &empty)),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(agent._workspace_relevance({"c"}, &empty), 0.0);
  EXPECT_EQ(clock.reads, reads);  // the manager was not asked
  // Without an explicit view the manager's is used.
  EXPECT_EQ(candidate_ids(agent._prioritize_by_workspace(make_candidates({"a", "c"}))),
            (std::vector<std::string>{"c", "a"}));
  agent.set_workspace_manager(nullptr);
  EXPECT_EQ(candidate_ids(agent._prioritize_by_workspace(make_candidates({"a", "c"}))),
            (std::vector<std::string>{"a", "c"}));
}

TEST(WorkspaceMixin, OrdersByCappedActivationKeepingInputOrderAmongEquals) {
  WorkspaceTestAgent agent;
  // With the cap, 1.7 and 1.2 both count as 1.0, so "c" stays ahead of "b" as in the input;
  // uncapped, "b" would lead. "x" is absent and sorts last.
  const auto view = make_view({{"a", 0.4}, {"b", 1.7}, {"c", 1.2}});
  EXPECT_EQ(candidate_ids(agent._prioritize_by_workspace(make_candidates({"x", "c", "a", "b"}), &view)),
            (std::vector<std::string>{"c", "b", "a", "x"}));

  // Nodes without an id sort with the absent ones, in input order.
  auto nodes = make_candidates({"x", "", "a"});
  // The input is now x, null, "", a.
  nodes.insert(nodes.begin() + 1, nullptr);
  EXPECT_EQ(candidate_ids(agent._prioritize_by_workspace(std::move(nodes), &view)),
            (std::vector<std::string>{"a", "x", "<null>", ""}));

  // Plain values carrying an id work as well.
  const std::vector<Candidate> plain = {{"x"}, {"b"}};
  const auto sorted = agent._prioritize_by_workspace(plain, &view);
  EXPECT_EQ(sorted[0].id, "b");
}

TEST(WorkspaceMixin, RelevanceIsTheBestActivationCappedAtOne) {
  WorkspaceTestAgent agent;
  const auto low = make_view({{"a", 0.3}});
  const auto high = make_view({{"a", 3.0}});
  // The absent ids do not lower the result: the best activation counts, not a mean.
  EXPECT_EQ(agent._workspace_relevance({"", "a", "z"}, &low), 0.3);
  EXPECT_EQ(agent._workspace_relevance({"", "a", "z"}, &high), 1.0);
  EXPECT_EQ(agent._workspace_relevance({}, &low), 0.0);
}

}  // namespace
}  // namespace orvel::core
