/*
 * Pins the arithmetic, the limits and the exact record texts of the homeostasis engine on its
 * fast, medium and slow scales. Update tests feed readings in through domain counts, a hand-set
 * graph view or a small real graph, then read the returned state. Report and correction tests skip
 * the readings and write the scale states directly, so that each limit can be hit exactly. The
 * last tests follow the fast scale's magnitude into the retriever's domain boost. Many doubles are
 * compared exactly, so reordering the engine's arithmetic can break a test even where the formula
 * is equivalent.
 */
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/homeostasis_test_util.hpp"
#include "orvel/base/json.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/agents/temporal_homeostasis.hpp"
#include "orvel/retrieval/retriever.hpp"
#include "support/fake_clock.hpp"

namespace orvel::agents {
namespace {

using homeostasis_test::FakeGraphView;
using EC = core::EpistemicClassification;

// An engine whose states a test may set directly.
class SettableHomeostasisEngine : public MSTHEngine {
 public:
  using MSTHEngine::MSTHEngine;
  // Runs f on the chosen state while holding the engine's own mutex. No update follows, so the
  // fields f leaves alone keep their old values: setting ema_value does not recompute correction
  // or gain, and a test must set each field it relies on.
  template <typename F>
  void edit(HomeostasisScale scale, F f) {
    std::lock_guard lock(mu_);
    f(scale == HomeostasisScale::FAST ? fast_ : scale == HomeostasisScale::MEDIUM ? medium_ : slow_);
  }
};

// Names the domains by position, so {0, 0, 0, 10} gives four domains of which the last holds all
// ten activations. A zero still creates its domain and counts towards the number of domains.
DomainActivationCounts homeostasis_domain_counts(std::initializer_list<std::int64_t> counts) {
  DomainActivationCounts out;
  long long i = 0;
  for (auto c : counts) out.insert_or_assign(orvel::testing::num_id("d", i++), c);
  return out;
}

class HomeostasisTest : public ::testing::Test {
 protected:
  // Declared before the engine because members are initialised in declaration order and the
  // engine's initialiser uses both the clock and the view.
  orvel::testing::FakeClock clock{base::from_civil(2025, 1, 2, 3, 4, 5)};
  std::shared_ptr<FakeGraphView> view = std::make_shared<FakeGraphView>();
  SettableHomeostasisEngine engine{view, nullptr, clock, 7};
};

// ---------------------------------------------------------------------------
// Records

TEST(HomeostasisRecords, DeviationAndHealth) {
  // With no "healthy_threshold" in its details, a state falls back to a threshold of 0.1.
  ScaleState s;
  EXPECT_EQ(s.deviation(), 0.0);
  EXPECT_TRUE(s.is_healthy());
  s.ema_value = 0.1;
  EXPECT_TRUE(s.is_healthy());  // the deviation equals the default threshold
  s.ema_value = 0.1000001;
  EXPECT_FALSE(s.is_healthy());
  s.ema_value = -0.3;
  s.target = 0.2;
  // The deviation is a distance without sign: -0.3 lies 0.5 away from 0.2. A threshold of 0.5 in
  // the details then replaces the default, and being equal to it still counts as healthy.
  EXPECT_EQ(s.deviation(), 0.5);
  s.details["healthy_threshold"] = 0.5;
  EXPECT_TRUE(s.is_healthy());
}

TEST(HomeostasisRecords, ReportRecordForm) {
  MSTHReport empty;
  empty.timestamp = base::from_civil(2025, 1, 2, 3, 4, 5);
  // The texts are compared whole, so the order of the keys is part of what is checked. A time
  // without microseconds is written without a fraction, while the 120 microseconds further down
  // appear as .000120.
  EXPECT_EQ(base::dumps(empty.to_dict()),
            R"({"timestamp": "2025-01-02T03:04:05+00:00", "overall_homeostasis": 1.0, )"
            R"("concerns": [], "scales": {}, "corrections": {}})");

  MSTHReport r;
  r.timestamp = base::from_civil(2025, 1, 2, 3, 4, 5, 120);
  ScaleState fast;
  fast.ema_value = 0.45833333333333337;
  fast.target = 0.4;
  fast.correction = 0.05833333333333335;
  fast.data_points = 1;
  r.scales.insert_or_assign(HomeostasisScale::FAST, fast);
  r.overall_homeostasis = 0.123456;
  r.concerns = {"something"};
  r.corrections.insert_or_assign(HomeostasisScale::MEDIUM,
                                 base::Json{{"type", "x"}, {"magnitude", 1.000138888888889}});
  // Scale figures and the overall score are rounded to four decimals, as in 0.123456 to 0.1235,
  // but a correction's JSON passes through untouched with all its digits. The scale's details and
  // update time are not part of the record.
  EXPECT_EQ(base::dumps(r.to_dict()),
            R"({"timestamp": "2025-01-02T03:04:05.000120+00:00", "overall_homeostasis": 0.1235, )"
            R"("concerns": ["something"], "scales": {"fast": {"ema_value": 0.4583, "target": 0.4, )"
            R"("correction": 0.0583, "gain": 1.0, "deviation": 0.0583, "is_healthy": true, )"
            R"("data_points": 1}}, "corrections": {"medium": {"type": "x", )"
            R"("magnitude": 1.000138888888889}}})");
}

// ---------------------------------------------------------------------------
// Fast scale

TEST(HomeostasisGini, Coefficients) {
  // The order of the values does not matter, and an empty list or a zero sum gives 0 instead of a
  // division by zero. For 1, 2, 3, 4 the coefficient is 2 * 30 / (4 * 10) - 5/4 = 0.25. One holder
  // among n values gives (n - 1) / n, hence 0.5 for two values and 0.8 for five.
  const std::vector<std::pair<std::vector<double>, double>> rows = {
      {{1, 1, 1, 1}, 0.0}, {{0, 10}, 0.5},      {{3, 1}, 0.25}, {{1, 2, 3, 4}, 0.25},
      {{4, 3, 2, 1}, 0.25}, {{2, 0, 0, 0, 0}, 0.8}, {{0, 0, 0, 2, 0}, 0.8},
      {{0, 0, 0}, 0.0},    {{5}, 0.0},           {{}, 0.0},
  };
  for (const auto& [values, g] : rows) EXPECT_DOUBLE_EQ(MSTHEngine::_compute_gini(values), g);
}

TEST_F(HomeostasisTest, FastWorkedExample) {
  // The raw Gini is 0.75 and the average moves a sixth of the way towards it: 0.4 + 0.35 / 6 =
  // 0.4583. The correction is the average minus the target of 0.4.
  const ScaleState s = engine.update_fast(homeostasis_domain_counts({0, 0, 0, 10}));
  EXPECT_EQ(s.ema_value, 0.45833333333333337);
  EXPECT_EQ(s.correction, 0.05833333333333335);
  EXPECT_EQ(s.data_points, 1);
  EXPECT_EQ(s.last_updated, clock.now());
  EXPECT_TRUE(s.is_healthy());
  EXPECT_EQ(base::dumps(s.details),
            R"({"healthy_threshold": 0.29999999999999993, "domains": 4, "raw_gini": 0.75, )"
            R"("total_activations": 10})");
  EXPECT_EQ(engine.fast_state().ema_value, s.ema_value);
}

TEST_F(HomeostasisTest, FastEmptySingleAndAllZeroInputs) {
  // Having no counts is not a reading: neither the number of data points nor the update time
  // changes.
  EXPECT_EQ(engine.update_fast().data_points, 0);
  EXPECT_EQ(engine.update_fast({}).data_points, 0);
  EXPECT_FALSE(engine.fast_state().last_updated);

  // One domain has no balance to measure. The reading is counted and timed, but the average stays
  // at 0.4 and the details carry no raw_gini.
  const ScaleState single = engine.update_fast(homeostasis_domain_counts({42}));
  EXPECT_EQ(single.data_points, 1);
  EXPECT_TRUE(single.last_updated);
  EXPECT_EQ(single.ema_value, 0.4);
  EXPECT_EQ(base::dumps(single.details), R"({"healthy_threshold": 0.29999999999999993, "domains": 1})");

  // Two idle domains are a real reading with a Gini of 0, so the average falls by a sixth, from
  // 0.4 to 0.3333.
  const ScaleState zero = engine.update_fast(homeostasis_domain_counts({0, 0}));
  EXPECT_EQ(zero.ema_value, 0.33333333333333337);
  EXPECT_EQ(zero.details["total_activations"], 0);
  EXPECT_EQ(zero.details["raw_gini"].get<double>(), 0.0);
}

TEST_F(HomeostasisTest, FastHealthBand) {
  // The two ends of the band differ through rounding. The stored threshold is 0.29999999999999993,
  // which is what 0.7 - 0.4 gives in doubles, so 0.7 just passes. The distance from 0.1 to 0.4
  // comes out as 0.30000000000000004 and fails.
  engine.edit(HomeostasisScale::FAST, [](ScaleState& s) { s.ema_value = 0.7; });
  EXPECT_TRUE(engine.fast_state().is_healthy());
  engine.edit(HomeostasisScale::FAST, [](ScaleState& s) { s.ema_value = 0.1; });
  EXPECT_FALSE(engine.fast_state().is_healthy());
}

// ---------------------------------------------------------------------------
// Medium scale

TEST_F(HomeostasisTest, MediumWithTooFewWeightsOnlyCounts) {
  // Nine weights are one short of the ten that the rows of the next test use to get a reading. The
  // attempt still counts as a data point and sets the time, but average, correction and gain keep
  // their starting values.
  view->weights.assign(9, 0.6);
  const ScaleState s = engine.update_medium();
  EXPECT_EQ(s.data_points, 1);
  EXPECT_TRUE(s.last_updated);
  EXPECT_EQ(s.ema_value, 0.5);
  EXPECT_EQ(s.correction, 0.0);
  EXPECT_EQ(s.gain, 1.0);
  EXPECT_EQ(base::dumps(s.details), R"({"healthy_threshold": 0.3, "sample_size": 9})");
}

TEST_F(HomeostasisTest, MediumExamples) {
  struct Row {
    std::vector<double> weights;
    double ema, correction, gain;
    const char* details;
  };
  // Mean 0.5 and squared deviations summing to 0.9; divided by 9, not 10, that gives a standard
  // deviation of 0.3162 and a variation of 0.6325. The average moves 1/72 of the way there from
  // 0.5.
  std::vector<double> spread(5, 0.2);
  spread.insert(spread.end(), 5, 0.8);
  // Equal weights have no variation, so the average becomes 0.5 * 71/72 = 71/144 and the
  // correction -1/144. The gain moves against the correction by a fiftieth of it: 1 + 1/7200.
  // Weights that are all zero give the same result, as a zero mean is reported as a variation of
  // 0.
  const std::vector<Row> rows = {
      {std::vector<double>(10, 0.6), 71.0 / 144, -1.0 / 144, 1.0 + 1.0 / 7200,
       R"({"healthy_threshold": 0.3, "sample_size": 10, "mean_weight": 0.6, "std_weight": 0.0, "raw_cv": 0.0})"},
      {spread, 0.5018396601671344, 0.0018396601671344, 0.9999632067966573,
       R"({"healthy_threshold": 0.3, "sample_size": 10, "mean_weight": 0.5, "std_weight": 0.3162, "raw_cv": 0.6325})"},
      {std::vector<double>(12, 0.0), 71.0 / 144, -1.0 / 144, 1.0 + 1.0 / 7200,
       R"({"healthy_threshold": 0.3, "sample_size": 12, "mean_weight": 0.0, "std_weight": 0.0, "raw_cv": 0.0})"},
  };
  for (const auto& row : rows) {
    // Average and gain carry over from one update to the next, so each row needs an engine of its
    // own.
    auto fresh_view = std::make_shared<FakeGraphView>();
    fresh_view->weights = row.weights;
    MSTHEngine e(fresh_view, nullptr, clock, 1);
    const ScaleState s = e.update_medium();
    EXPECT_DOUBLE_EQ(s.ema_value, row.ema);
    // The correction is a small difference of two numbers near 0.5, so its rounding error is large
    // for its size and a comparison by relative precision could fail.
    EXPECT_NEAR(s.correction, row.correction, 1e-15);
    EXPECT_DOUBLE_EQ(s.gain, row.gain);
    EXPECT_EQ(base::dumps(s.details), row.details);
    EXPECT_EQ(s.data_points, 1);
  }
}

TEST(HomeostasisGraphSample, AllEdgesInOrderUpToKThenDistinctDraws) {
  core::MemoryGraph graph;
  homeostasis_test::add_classified_nodes(graph, std::vector<EC>(100, EC::FACT));
  homeostasis_test::add_edges(graph, 0, 500, [](int i) { return i / 1000.0; });
  std::vector<double> in_order;
  for (const auto& e : graph.all_edges()) in_order.push_back(e->weight.effective());
  // When the graph has no more edges than were asked for, the result is every weight in edge
  // order, whatever the seed.
  EXPECT_EQ(graph.sample_edge_weights(500, 1), in_order);
  EXPECT_EQ(graph.sample_edge_weights(500, 2), in_order);  // no draw at all

  // One edge more than the sample size is enough to force a real draw.
  homeostasis_test::add_edges(graph, 500, 1, [](int) { return 0.9999; });
  in_order.push_back(graph.all_edges().back()->weight.effective());
  const auto sampled = graph.sample_edge_weights(500, 1);
  ASSERT_EQ(sampled.size(), 500u);
  // std::includes needs both ranges sorted. It also counts repeats, so a weight drawn more often
  // than the graph holds it would fail the check.
  std::vector<double> sorted_sample = sampled;
  std::sort(sorted_sample.begin(), sorted_sample.end());
  std::vector<double> sorted_all = in_order;
  std::sort(sorted_all.begin(), sorted_all.end());
  EXPECT_TRUE(std::includes(sorted_all.begin(), sorted_all.end(), sorted_sample.begin(),
                            sorted_sample.end()));  // 500 distinct edges of the 501
  EXPECT_NE(sampled, std::vector<double>(in_order.begin(), in_order.begin() + 500));
  EXPECT_EQ(graph.sample_edge_weights(500, 1), sampled);  // the seed decides the draw

  // Removed edges are never drawn.
  for (int i = 0; i < 200; ++i) graph.remove_edge(orvel::testing::num_id("e", i));
  // 301 edges are left, so asking for 250 still makes a draw. Weights rise with the edge number,
  // which makes the first remaining edge the lower bound for anything drawn.
  const auto after = graph.sample_edge_weights(250, 3);
  ASSERT_EQ(after.size(), 250u);
  for (double w : after) EXPECT_GE(w, graph.all_edges().front()->weight.effective());
}

// ---------------------------------------------------------------------------
// Slow scale

TEST_F(HomeostasisTest, SlowDriftsAgainstTheFirstReading) {
  core::MemoryGraph graph;
  std::vector<EC> classes(10, EC::FACT);
  classes[3] = classes[7] = EC::SPECULATION;
  homeostasis_test::add_classified_nodes(graph, classes);
  homeostasis_test::add_edges(graph, 0, 20, [](int) { return 0.5; });
  MSTHEngine e(graph, nullptr, clock, 1);

  // The first reading becomes the baseline, 2 of 10 nodes speculative and 20 edges over 10 nodes,
  // so both drifts start at 0.
  ScaleState s = e.update_slow();
  EXPECT_EQ(s.data_points, 1);
  EXPECT_EQ(s.ema_value, 0.0);
  EXPECT_EQ(base::dumps(s.details),
            R"({"healthy_threshold": 0.05, "baseline_speculation_ratio": 0.2, )"
            R"("baseline_density": 2.0, "current_speculation_ratio": 0.2, "speculation_drift": 0.0, )"
            R"("current_density": 2.0, "density_drift": 0.0, )"
            R"("epistemic_distribution": {"fact": 0.8, "speculation": 0.2}})");

  // Density drift is relative to the baseline: 25 edges over 10 nodes is 2.5, and (2.5 - 2.0) /
  // 2.0 = 0.25.
  homeostasis_test::add_edges(graph, 20, 5, [](int) { return 0.5; });
  s = e.update_slow();
  EXPECT_EQ(s.details["current_density"].get<double>(), 2.5);
  EXPECT_EQ(s.details["density_drift"].get<double>(), 0.25);

  {
    // The nodes are changed in place, so the graph's lock is held meanwhile. The block releases it
    // before the next reading.
    auto held = graph.lock();
    for (const char* id : {"n0", "n1"})
      graph.get_node(id)->epistemic.classification = EC::SPECULATION;
  }
  s = e.update_slow();
  EXPECT_EQ(s.details["speculation_drift"].get<double>(), 0.2);
  // Speculation went from 0.2 to 0.4, and the average takes 1/2016 of that difference. The density
  // drift of the second reading left no trace in it. The target is 0, so correction and average
  // are equal.
  EXPECT_DOUBLE_EQ(s.ema_value, 0.2 / 2016);
  EXPECT_EQ(s.correction, s.ema_value);
  EXPECT_EQ(s.details["baseline_speculation_ratio"].get<double>(), 0.2);
  EXPECT_EQ(s.data_points, 3);
}

TEST_F(HomeostasisTest, SlowOnAnEmptyFirstGraph) {
  core::MemoryGraph graph;
  MSTHEngine e(graph, nullptr, clock, 1);
  ScaleState s = e.update_slow();
  EXPECT_EQ(s.details["baseline_speculation_ratio"].get<double>(), 0.0);
  EXPECT_EQ(s.details["baseline_density"].get<double>(), 0.0);
  EXPECT_TRUE(s.details["epistemic_distribution"].empty());
  homeostasis_test::add_classified_nodes(graph, {EC::FACT, EC::PENDING});
  homeostasis_test::add_edges(graph, 0, 1, [](int) { return 0.5; });
  s = e.update_slow();
  // A baseline density of 0 cannot be divided by, so the drift is reported as 0 although the graph
  // has gained an edge.
  EXPECT_EQ(s.details["density_drift"].get<double>(), 0.0);
  EXPECT_EQ(base::dumps(s.details["epistemic_distribution"]), R"({"fact": 0.5, "pending": 0.5})");
}

// ---------------------------------------------------------------------------
// Failure

TEST_F(HomeostasisTest, AFailingGraphReadChangesNothing) {
  view->fail = true;
  // The exception reaches the caller, and the state must be as it was before the call: no data
  // point, no time, and baselines still null, not 0.
  EXPECT_THROW(engine.update_medium(), std::runtime_error);
  EXPECT_THROW(engine.update_slow(), std::runtime_error);
  EXPECT_EQ(engine.medium_state().data_points, 0);
  EXPECT_FALSE(engine.medium_state().last_updated);
  const ScaleState slow = engine.slow_state();
  EXPECT_EQ(slow.data_points, 0);
  EXPECT_TRUE(slow.details["baseline_speculation_ratio"].is_null());
  EXPECT_TRUE(slow.details["baseline_density"].is_null());

  // The first reading that succeeds sets the baselines.
  view->fail = false;
  // One speculative node in four gives 0.25, and 6 edges over 4 nodes give 1.5. A later failure
  // must leave these baselines and all other details in place.
  view->classes = {{"speculation", 1}, {"fact", 3}};
  view->graph_counts = {4, 6};
  const ScaleState first = engine.update_slow();
  EXPECT_EQ(first.details["baseline_speculation_ratio"].get<double>(), 0.25);
  EXPECT_EQ(first.details["baseline_density"].get<double>(), 1.5);
  view->fail = true;
  EXPECT_THROW(engine.update_slow(), std::runtime_error);
  EXPECT_EQ(base::dumps(engine.slow_state().details), base::dumps(first.details));
  EXPECT_EQ(engine.slow_state().data_points, 1);
}

// ---------------------------------------------------------------------------
// Report, corrections and status

TEST_F(HomeostasisTest, FreshEngine) {
  const MSTHReport r = engine.get_report();
  EXPECT_EQ(r.overall_homeostasis, 1.0);
  EXPECT_TRUE(r.concerns.empty());
  EXPECT_TRUE(r.corrections.empty());
  EXPECT_EQ(r.timestamp, clock.now());
  // The scales are listed in the order fast, medium, slow even before any reading has been made.
  EXPECT_EQ(r.scales.keys(), (std::vector<HomeostasisScale>{HomeostasisScale::FAST,
                                                            HomeostasisScale::MEDIUM,
                                                            HomeostasisScale::SLOW}));
  EXPECT_TRUE(engine.get_corrections().empty());
  EXPECT_EQ(base::dumps(engine.get_status()),
            R"({"fast": {"ema": 0.4, "healthy": true, "data_points": 0}, )"
            R"("medium": {"ema": 0.5, "gain": 1.0, "healthy": true, "data_points": 0}, )"
            R"("slow": {"ema": 0.0, "healthy": true, "data_points": 0}})");
  for (const auto& s : {engine.fast_state(), engine.medium_state(), engine.slow_state()}) {
    EXPECT_TRUE(s.is_healthy());
    EXPECT_FALSE(s.last_updated);
  }
}

TEST_F(HomeostasisTest, OverallScore) {
  engine.edit(HomeostasisScale::MEDIUM, [](ScaleState& s) { s.ema_value = 0.8; });
  // Each scale scores 1 - deviation / threshold, not below 0, and the scores are weighted 0.3
  // fast, 0.4 medium and 0.3 slow. Medium at 0.8 is at its limit and scores 0, leaving 0.6. Slow
  // at 0.025 is halfway to 0.05 and costs 0.15, leaving 0.85.
  EXPECT_DOUBLE_EQ(engine.get_report().overall_homeostasis, 0.6);
  engine.edit(HomeostasisScale::MEDIUM, [](ScaleState& s) { s.ema_value = 0.5; });
  engine.edit(HomeostasisScale::SLOW, [](ScaleState& s) { s.ema_value = 0.025; });
  EXPECT_DOUBLE_EQ(engine.get_report().overall_homeostasis, 0.85);
  engine.edit(HomeostasisScale::FAST, [](ScaleState& s) { s.ema_value = 0.9; });
  engine.edit(HomeostasisScale::MEDIUM, [](ScaleState& s) { s.ema_value = 0.8; });
  engine.edit(HomeostasisScale::SLOW, [](ScaleState& s) { s.ema_value = -0.05; });
  EXPECT_EQ(engine.get_report().overall_homeostasis, 0.0);
  // A threshold of 0 counts as fully healthy.
  engine.edit(HomeostasisScale::SLOW, [](ScaleState& s) { s.details["healthy_threshold"] = 0.0; });
  EXPECT_DOUBLE_EQ(engine.get_report().overall_homeostasis, 0.3);
}

TEST_F(HomeostasisTest, ConcernsAndCorrectionsWaitForThreeDataPoints) {
  // Average and correction are both far out of range here, so the count of 2 is the only thing
  // that holds the concern and the correction back.
  engine.edit(HomeostasisScale::FAST, [](ScaleState& s) {
    s.ema_value = 0.9;
    s.correction = 0.5;
    s.data_points = 2;
  });
  EXPECT_TRUE(engine.get_report().concerns.empty());
  EXPECT_TRUE(engine.get_corrections().empty());
  engine.edit(HomeostasisScale::FAST, [](ScaleState& s) { s.data_points = 3; });
  const auto r = engine.get_report();
  EXPECT_EQ(r.concerns,
            std::vector<std::string>{"Domain activation imbalance (Gini EMA=0.90, target=0.40)"});
  ASSERT_TRUE(r.corrections.contains(HomeostasisScale::FAST));
  EXPECT_EQ(base::dumps(r.corrections.at(HomeostasisScale::FAST)),
            R"({"type": "domain_rebalance", "magnitude": 0.5, "details": {"gini_ema": 0.9, )"
            R"("recommendation": "Boost under-activated domains in retrieval"}})");

  // Below its target: a concern, but no rebalancing.
  engine.edit(HomeostasisScale::FAST, [](ScaleState& s) {
    s.ema_value = 0.05;
    s.correction = -0.35;
  });
  // The concern follows the distance from the target, 0.35 against a threshold of about 0.3, while
  // the rebalancing needs a positive correction.
  EXPECT_EQ(engine.get_report().concerns.size(), 1u);
  EXPECT_TRUE(engine.get_corrections().empty());
  // A correction of exactly 0.1 is not above the bound.
  engine.edit(HomeostasisScale::FAST, [](ScaleState& s) { s.correction = 0.1; });
  EXPECT_TRUE(engine.get_corrections().empty());
  EXPECT_FALSE(engine.fast_correction_magnitude());
}

TEST_F(HomeostasisTest, MediumGainBand) {
  const std::vector<std::pair<double, const char*>> rows = {
      {1.04, nullptr},
      {0.96, nullptr},
      {1.06, "Apply gain factor to edge decay rates"},
      {0.94, "Reduce decay rate gain factor"},
      {1.05, "Apply gain factor to edge decay rates"},
  };
  for (const auto& [gain, advice] : rows) {
    engine.edit(HomeostasisScale::MEDIUM, [&](ScaleState& s) {
      s.gain = gain;
      s.data_points = 3;
    });
    const auto c = engine.get_corrections();
    // A null advice marks a gain close enough to 1 that no entry is expected. A gain of 1.05
    // already gets one.
    if (!advice) {
      EXPECT_FALSE(c.contains(HomeostasisScale::MEDIUM)) << gain;
      continue;
    }
    ASSERT_TRUE(c.contains(HomeostasisScale::MEDIUM)) << gain;
    const auto& entry = c.at(HomeostasisScale::MEDIUM);
    EXPECT_EQ(entry["type"], "weight_gain_normalization");
    // The magnitude is the gain itself, not its distance from 1. The average is still at its
    // target of 0.5, so the gain alone brings about this correction.
    EXPECT_EQ(entry["magnitude"].get<double>(), gain);
    EXPECT_EQ(entry["details"]["cv_ema"].get<double>(), 0.5);
    EXPECT_EQ(entry["details"]["recommendation"], advice);
  }
}

TEST_F(HomeostasisTest, ConcernTexts) {
  engine.edit(HomeostasisScale::MEDIUM, [](ScaleState& s) {
    s.ema_value = 0.8;
    s.gain = 0.7;
    s.data_points = 3;
  });
  EXPECT_EQ(engine.get_report().concerns,
            std::vector<std::string>{
                "Edge weight distribution drift (CV EMA=0.80, target=0.50, gain=0.70)"});
  // Back to 0 data points, the medium scale falls silent and the rows below see slow concerns
  // alone.
  engine.edit(HomeostasisScale::MEDIUM, [](ScaleState& s) { s.data_points = 0; });

  // The text names just the drifts beyond their own limits, with speculation signed and density as
  // a percentage. In the last row the average of 0.06 is unhealthy, yet drifts of 0.05 and 0.2 are
  // not over the limits, so there is no concern at all.
  const std::vector<std::pair<std::pair<double, double>, std::string>> rows = {
      {{0.1234, 0.25}, "Structural drift detected: speculation drift=+0.12, density drift=25.0%"},
      {{-0.0567, 0.1}, "Structural drift detected: speculation drift=-0.06"},
      {{0.05, 0.2}, ""},
  };
  for (const auto& [drifts, text] : rows) {
    engine.edit(HomeostasisScale::SLOW, [&](ScaleState& s) {
      s.ema_value = 0.06;
      s.data_points = 3;
      s.details["speculation_drift"] = drifts.first;
      s.details["density_drift"] = drifts.second;
    });
    const auto concerns = engine.get_report().concerns;
    if (text.empty()) {
      EXPECT_TRUE(concerns.empty());
    } else {
      EXPECT_EQ(concerns, std::vector<std::string>{text});
    }
  }
}

TEST_F(HomeostasisTest, SlowStructuralAlert) {
  engine.edit(HomeostasisScale::SLOW, [](ScaleState& s) {
    s.ema_value = -0.06;
    s.correction = -0.06;
    s.data_points = 3;
  });
  const auto first = engine.get_corrections();
  ASSERT_TRUE(first.contains(HomeostasisScale::SLOW));
  // The magnitude drops the sign of the correction. Both drifts read 0.0 because no slow update
  // has filled them in.
  EXPECT_EQ(base::dumps(first.at(HomeostasisScale::SLOW)),
            R"({"type": "structural_alert", "magnitude": 0.06, "details": )"
            R"({"speculation_drift": 0.0, "density_drift": 0.0, )"
            R"("recommendation": "Review epistemic health and graph structure"}})");
  // Asking for corrections does not use them up: a second call returns the same entries.
  const auto second = engine.get_corrections();
  EXPECT_EQ(second.items(), first.items());
}

// ---------------------------------------------------------------------------
// The retriever's reads

TEST_F(HomeostasisTest, FastMagnitudeAfterThreeImbalancedSamples) {
  engine.update_fast(homeostasis_domain_counts({0, 0, 0, 10}));
  engine.update_fast(homeostasis_domain_counts({0, 0, 0, 10}));
  // The average has gone from 0.4583 to 0.5069, so the correction is already above 0.1, but the
  // magnitude waits for the third data point. The raw Gini is available from the first reading.
  EXPECT_FALSE(engine.fast_correction_magnitude());
  EXPECT_EQ(engine.fast_raw_gini(), 0.75);
  engine.update_fast(homeostasis_domain_counts({0, 0, 0, 10}));
  // The third average is 0.547454, and its distance of 0.147454 from the target is rounded to four
  // decimals.
  EXPECT_EQ(engine.fast_correction_magnitude(), 0.1475);
  EXPECT_EQ(engine.get_corrections().at(HomeostasisScale::FAST)["magnitude"].get<double>(),
            0.1475);

  MSTHEngine fresh(view, nullptr, clock, 1);
  EXPECT_FALSE(fresh.fast_raw_gini());
}

TEST_F(HomeostasisTest, AttachedToTheRetrieverItBoostsTheSmallerDomain) {
  auto shared = std::make_shared<MSTHEngine>(view, nullptr, clock, 1);
  // The engine's domains are d0 to d3 while the seeds use "big" and "small". The engine thus
  // supplies the strength of the boost, and the domain sizes come from the seeds.
  for (int i = 0; i < 3; ++i) shared->update_fast(homeostasis_domain_counts({0, 0, 0, 10}));
  retrieval::GossipRetriever retriever(nullptr);
  retriever.set_msth_engine(shared);

  retrieval::ActivationMap seeds;
  for (const char* id : {"a1", "a2", "a3", "b1"}) {
    auto node = orvel::testing::make_node(id, "memory", core::NodeState::ACTIVE,
                                          {id[0] == 'a' ? "big" : "small"});
    seeds.insert_or_assign(id, retrieval::ActivatedNode{node, 0.5, true, 0, {"query"}, false});
  }
  retriever._apply_msth_domain_boost(seeds);
  for (const char* id : {"a1", "a2", "a3"}) EXPECT_EQ(seeds.at(id).activation, 0.5);
  // "small" has 1 seed against 3 in the largest domain, so it gets 1 - 1/3 of the full boost. For
  // "big" the same term is 1 - 3/3 = 0, which leaves its activations at exactly 0.5.
  EXPECT_DOUBLE_EQ(seeds.at("b1").activation,
                   0.5 * (1.0 + (1.0 - 1.0 / 3.0) * 0.1475 * retrieval::MSTH_DOMAIN_BOOST_MAX));
}

}  // namespace
}  // namespace orvel::agents
