/*
 * Runs eight threads that nominate, tick and move a shared clock on two workspace managers, while
 * another thread keeps changing which manager an agent uses. After all threads have joined, the
 * test checks rules that hold for any interleaving: the workspace is within capacity, its ids are
 * unique and its counters add up. The expected values do not depend on timing.
 */
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/workspace_test_util.hpp"
#include "orvel/core/workspace.hpp"
#include "support/fake_clock.hpp"
#include "support/num_id.hpp"

namespace orvel::core {
namespace {

// The using-declaration makes the mixin's method public, so the test can call it directly.
class WorkspaceConcurrencyAgent : public WorkspaceAwareMixin {
 public:
  using WorkspaceAwareMixin::_prioritize_by_workspace;
};

using workspace_test::Candidate;

void expect_bounded_and_unique(const WorkspaceManager& m) {
  // One snapshot is taken and used for all the checks, so the numbers belong to the same moment.
  const auto snap = m.snapshot();
  EXPECT_LE(snap.occupancy, snap.capacity);
  std::set<std::string> ids;
  for (const auto& item : snap.items) ids.insert(item.node_id);
  EXPECT_EQ(ids.size(), snap.items.size());
  EXPECT_EQ(static_cast<std::int64_t>(ids.size()), snap.occupancy);
}

TEST(WorkspaceConcurrency, NominatorsAndTicksStayWithinCapacityWhileTheManagerIsSwapped) {
  orvel::testing::FakeClock clock;
  WorkspaceConfig::Fields f;
  f.capacity = 16;
  f.min_dwell_s = 1.0;
  f.half_life_s = 20.0;
  auto first = std::make_shared<WorkspaceManager>(WorkspaceConfig::make(f), clock);
  auto second = std::make_shared<WorkspaceManager>(WorkspaceConfig::make(f), clock);
  WorkspaceConcurrencyAgent agent;
  agent.set_workspace_manager(first);

  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run. Everything else is shared by reference and outlives the threads, which are joined
    // below.
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto& m = (i + t) % 2 ? *first : *second;
        // Strengths run from 0.00 to 0.99 and their complement stays within [0, 1], so nominate
        // has no reason to throw. For i = 3 and t = 2 the pair is 0.47 and 0.53.
        const double strength = static_cast<double>((i * 7 + t * 13) % 100) / 100.0;
        // 120 possible ids compete for 16 places, which forces entries, boosts, refusals and
        // evictions.
        m.nominate(orvel::testing::num_id("n", (i * 31 + t) % 120),
                   {{"recall", strength}, {"event", 1.0 - strength}}, "worker");
        if (i % 10 == t % 10) m.tick();
        // Each thread does this 8 times, so the clock moves 32 s in all, past both the dwell time
        // and the half-life.
        if (i % 50 == 0) clock.advance(0.5);
        if (i % 25 == 0) {
          EXPECT_LE(m.size(), 16u);
        }
      }
    });
  }
  std::thread swapper([&] {
    int k = 0;
    // Bounded, so that the workers are never held off the managers' locks
    // for long by swaps that follow each other without end.
    while (k < 2000 && !done.load()) {
      agent.set_workspace_manager(k % 3 == 0 ? first : k % 3 == 1 ? second : nullptr);
      std::vector<Candidate> nodes;
      for (int i = 0; i < 20; ++i) nodes.push_back({orvel::testing::num_id("n", i)});
      // Reordering must keep all 20 nodes whichever manager is set, and also when none is.
      EXPECT_EQ(agent._prioritize_by_workspace(std::move(nodes)).size(), 20u);
      ++k;
    }
  });
  for (auto& w : workers) w.join();
  done = true;
  swapper.join();

  expect_bounded_and_unique(*first);
  expect_bounded_and_unique(*second);
  // What entered and has not left must still be there. With 50 entries, 30 evictions and 5 floor
  // drops, 15 items remain; nothing here calls remove.
  const auto s = first->stats();
  EXPECT_EQ(s["total_entries"].get<std::int64_t>() - s["total_evictions"].get<std::int64_t>() -
                s["total_floor_drops"].get<std::int64_t>() - s["total_removals"].get<std::int64_t>(),
            s["occupancy"].get<std::int64_t>());
}

}  // namespace
}  // namespace orvel::core
