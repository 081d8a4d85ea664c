/*
 * Runs one updating thread against four reading threads on a shared engine and graph, to show that
 * reads made in the middle of updates stay in range and that no update is lost. The updater sets a
 * flag when its rounds are done, and a reader stops at that flag or at its own step limit,
 * whichever comes first. The threads capture the locals by reference, so they are joined before
 * the final counts are checked.
 */
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/homeostasis_test_util.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/agents/temporal_homeostasis.hpp"
#include "orvel/retrieval/retriever.hpp"
#include "support/fake_clock.hpp"

namespace orvel::agents {
namespace {

TEST(HomeostasisConcurrency, UpdatesWhileCorrectionsStatusAndRetrieverValuesAreRead) {
  core::MemoryGraph graph;
  homeostasis_test::add_classified_nodes(
      graph, std::vector<core::EpistemicClassification>(40, core::EpistemicClassification::FACT));
  homeostasis_test::add_edges(graph, 0, 60, [](int i) { return (i % 10) / 10.0; });
  orvel::testing::FakeClock clock;
  auto engine = std::make_shared<MSTHEngine>(graph, nullptr, clock, 11);
  retrieval::GossipRetriever retriever(nullptr);
  retriever.set_msth_engine(engine);

  std::atomic<bool> done{false};
  std::thread updater([&] {
    // Each round adds one data point to every scale, which is where the 300 in the closing checks
    // comes from.
    for (int i = 0; i < 300; ++i) {
      DomainActivationCounts counts;
      counts.insert_or_assign("a", i % 7);
      counts.insert_or_assign("b", 10);
      engine->update_fast(counts);
      engine->update_medium();
      engine->update_slow();
      // The graph grows while it is being sampled: i = 0, 50, ..., 250 add six edges, numbered
      // from 60 so that no edge id repeats.
      if (i % 50 == 0) homeostasis_test::add_edges(graph, 60 + i, 1, [](int) { return 0.3; });
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // Readers make a bounded number of reads: without end, they could keep
      // the updater out of the engine's lock for minutes on a small machine.
      for (int step = 0; step < 1000 && !done.load(); ++step) {
        const auto corrections = engine->get_corrections();
        const auto status = engine->get_status();
        EXPECT_EQ(status.size(), 3u);
        const auto report = engine->get_report();
        EXPECT_GE(report.overall_homeostasis, 0.0);
        EXPECT_LE(report.overall_homeostasis, 1.0);
        if (auto m = engine->fast_correction_magnitude()) {
          EXPECT_GT(*m, 0.1);
        }
        if (auto g = engine->fast_raw_gini()) {
          EXPECT_LE(*g, 1.0);
        }
        (void)corrections;
      }
    });
  }
  readers.emplace_back([&] {
    for (int step = 0; step < 1000 && !done.load(); ++step) {
      // The seeds are rebuilt on each step, so boosts do not pile up and s1, alone in its domain
      // against two, starts again from 0.5.
      retrieval::ActivationMap seeds;
      for (const char* id : {"s1", "s2", "s3"}) {
        auto node = orvel::testing::make_node(id, "memory", core::NodeState::ACTIVE,
                                              {id[1] == '1' ? "small" : "big"});
        seeds.insert_or_assign(id, retrieval::ActivatedNode{node, 0.5, true, 0, {"query"}, false});
      }
      retriever._apply_msth_domain_boost(seeds);
      EXPECT_GE(seeds.at("s1").activation, 0.5);
    }
  });
  updater.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(engine->fast_state().data_points, 300);
  EXPECT_EQ(engine->medium_state().data_points, 300);
  EXPECT_EQ(engine->slow_state().data_points, 300);
}

}  // namespace
}  // namespace orvel::agents
