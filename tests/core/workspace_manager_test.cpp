/*
 * Checks the workspace manager, which holds a limited set of items whose activation fades with
 * time. A nomination is scored from its signals and then either boosts an item already present,
 * enters a free place, or competes with the residents of a full workspace. The fixture scores by
 * the recall signal alone and uses a clock that moves when a test advances it, so activations can
 * be computed by hand. Fading is worked out on reading, and just tick removes items for being too
 * weak. Most tests therefore follow one pattern: nominate, advance the clock, then read
 * activations, history and counters.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/workspace_test_util.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/core/workspace.hpp"
#include "support/fake_clock.hpp"
#include "support/num_id.hpp"

namespace orvel::core {
namespace {

using orvel::testing::num_id;
using workspace_test::recall;

// A manager whose scores are the recall strength, with a clock tests move.
class WorkspaceManagerTest : public ::testing::Test {
 protected:
  // Replaces the manager with an empty one, so counters and history start again, but leaves the
  // clock where it is. cfg keeps a copy of the settings for later comparison.
  void make(WorkspaceConfig::Changes changes = {}) {
    cfg = WorkspaceConfig::make(workspace_test::recall_only_fields()).with_changes(changes);
    m = std::make_unique<WorkspaceManager>(cfg, clock);
  }
  // Fills the workspace to capacity with residents of the given activation.
  void fill(double activation, int count = 16, const std::string& prefix = "r") {
    // The default count of 16 is also the smallest capacity a config allows. As long as there is
    // room each id enters without a contest, so the entry order is r0, r1 and so on.
    for (int i = 0; i < count; ++i) m->nominate(num_id(prefix.c_str(), i), recall(activation), "fill");
  }
  std::vector<std::string> history_kinds() const {
    std::vector<std::string> out;
    for (const auto& r : m->history()) out.push_back(r["kind"].get<std::string>());
    return out;
  }

  // Declared before the manager because members are destroyed in reverse order, so the clock
  // outlives the manager that was built with it.
  orvel::testing::FakeClock clock;
  WorkspaceConfig cfg;
  std::unique_ptr<WorkspaceManager> m;
};

TEST_F(WorkspaceManagerTest, ComposeScore) {
  WorkspaceManager d(WorkspaceConfig(), clock);
  // The score is the weighted sum divided by the sum of all weights, including those of signals
  // not given. The terms are added in signal order because floating-point sums depend on order and
  // the comparisons below are exact.
  const double total = 1.0 + 0.8 + 0.6 + 0.7 + 0.4 + 0.3;
  EXPECT_EQ(d.compose_score({{"recall", 1.0}}), 1.0 / total);
  EXPECT_EQ(d.compose_score({{"recall", 1.0}, {"event", 1.0}, {"agent", 1.0}, {"goal", 1.0},
                             {"affect", 1.0}, {"recency", 1.0}}),
            1.0);
  EXPECT_EQ(d.compose_score({}), 0.0);
  EXPECT_EQ(d.compose_score({{"goal", 0.0}, {"recency", 1.0}}), 0.3 / total);
  // A repeated key counts once, with its last value.
  EXPECT_EQ(d.compose_score({{"recall", 0.2}, {"recall", 1.0}}), 1.0 / total);

  WorkspaceConfig::Fields zero = workspace_test::recall_only_fields();
  // With all weights at zero there is nothing to divide by, and the score is defined as 0.
  // Strengths outside [0, 1] raise no error here; nominate is what refuses them.
  zero.w_recall = 0.0;
  WorkspaceManager z(WorkspaceConfig::make(zero), clock);
  EXPECT_EQ(z.compose_score({{"recall", 5.0}, {"goal", -1.0}}), 0.0);
}

TEST_F(WorkspaceManagerTest, RefusedSignalsChangeNothing) {
  make();
  m->nominate("a", recall(0.5), "s");
  const auto before = m->stats();
  const auto history_before = m->history();
  const std::string valid = "valid: ['recall', 'event', 'agent', 'goal', 'affect', 'recency']";
  // Unknown keys are checked before strengths: the last row also holds a recall of 2.0, yet the
  // message names the keys. They are listed in sorted order, not in the order given.
  const std::vector<std::pair<WorkspaceSignals, std::string>> rows = {
      {{{"recall", 1.01}}, "Signal 'recall' strength 1.01 outside [0, 1]"},
      {{{"goal", -0.01}}, "Signal 'goal' strength -0.01 outside [0, 1]"},
      {{{"recall", std::nan("")}}, "Signal 'recall' strength nan outside [0, 1]"},
      {{{"recall", 0.5}, {"foo", 0.5}}, "Unknown workspace signal keys: ['foo']; " + valid},
      {{{"zeta", 0.1}, {"alpha", 0.1}, {"recall", 2.0}},
       "Unknown workspace signal keys: ['alpha', 'zeta']; " + valid},
  };
  for (const auto& [signals, message] : rows) {
    for (const std::string id : {"a", "b"}) {  // a boost and an entry alike
      try {
        m->nominate(id, signals, "s");
        ADD_FAILURE() << message;
      } catch (const base::ValueError& e) {
        EXPECT_EQ(e.what(), message);
      }
    }
  }
  // The check runs before any change, so a refused call is not even counted as a rejection. That
  // counter is for challengers that lost.
  EXPECT_EQ(m->stats(), before);
  EXPECT_EQ(m->history(), history_before);
  EXPECT_EQ(m->activation_of("a"), 0.5);
  EXPECT_FALSE(m->contains("b"));
  // The edges of the range are accepted.
  EXPECT_TRUE(m->nominate("c", {{"recall", 0.0}, {"goal", 1.0}}, "s").accepted);
}

TEST_F(WorkspaceManagerTest, EntryRecordAndEmptySignals) {
  make();
  // An empty signal list scores 0 and still enters, since there is room. Such an item is below the
  // floor but stays until a tick.
  const auto r = m->nominate("a", {}, "producer", "why");
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.action, "entered");
  EXPECT_EQ(r.score, 0.0);
  EXPECT_FALSE(r.evicted_node_id);
  EXPECT_EQ(m->activation_of("a"), 0.0);
  ASSERT_EQ(m->history().size(), 1u);
  EXPECT_EQ(base::dumps(m->history()[0]),
            R"({"ts": "2026-01-01T00:00:00+00:00", "kind": "enter", "node_id": "a", )"
            R"("score": 0.0, "source": "producer", "reason": "why"})");
  // History holds scores rounded to four places, so 0.123456 is recorded as 0.1235.
  m->nominate("b", recall(0.123456), "p");
  EXPECT_EQ(m->history()[1]["score"].get<double>(), 0.1235);
}

// Each row fills a full workspace of 16 (margin 1.5, pressure 2.0, dwell 120 s,
// a half-life long enough that 120 s barely decays), then challenges it.
TEST_F(WorkspaceManagerTest, CompetitionTable) {
  struct Row {
    const char* name;
    // residents entered at t0, then `wait` seconds, then a fresh weakest
    double old_activation;
    double wait;
    std::optional<double> fresh_weakest;
    double challenger;
    std::string action;
    std::string evicted;
  };
  // The challenger must first beat the weakest resident times the margin, or it is
  // "rejected_weak". If that resident is still protected, it can be pushed out by exceeding its
  // activation times the pressure. Otherwise the search goes on to residents whose dwell has
  // expired, and each must be beaten by the margin too. In "pressure tie falls through", 0.5 is
  // not above 0.25 × 2.0, but it is above 0.3 × 1.5 = 0.45, so r0 goes. If the search finds
  // nobody, the result is "rejected_protected".
  const std::vector<Row> rows = {
      // 0.5 × 1.5 = 0.75 exactly: a tie with the margin is refused
      {"margin tie", 0.5, 0.0, std::nullopt, 0.75, "rejected_weak", ""},
      {"all protected", 0.5, 119.0, std::nullopt, 0.9, "rejected_protected", ""},
      {"dwell exactly min_dwell_s has expired", 0.5, 120.0, std::nullopt, 0.9, "entered", "r0"},
      // protected weakest 0.25: 0.5 equals 0.25 × 2.0, no override; the search
      // finds r0 expired and beaten
      {"pressure tie falls through", 0.3, 120.0, 0.25, 0.5, "entered", "r0"},
      // just above the pressure: the protected weakest goes
      {"pressure override", 0.3, 0.0, 0.25, 0.51, "entered", "w"},
      // the second-weakest has expired but 0.45 is not above 0.4 × 1.5
      {"second-weakest not beaten", 0.4, 120.0, 0.25, 0.45, "rejected_protected", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from the same reading, so waits from earlier rows do not add up.
    clock.set_monotonic(1000.0);
    make({{"capacity", 16.0}, {"entry_margin", 1.5}, {"half_life_s", 1e9}});
    // One place is left free when the row wants a fresh weakest resident, which enters after the
    // wait and is therefore still protected.
    fill(row.old_activation, row.fresh_weakest ? 15 : 16);
    clock.advance(row.wait);
    if (row.fresh_weakest) m->nominate("w", recall(*row.fresh_weakest), "fill");
    // With a free place the challenger would simply enter and the row would test nothing.
    ASSERT_EQ(m->size(), 16u);
    const auto r = m->nominate("c", recall(row.challenger), "challenger");
    EXPECT_EQ(r.action, row.action);
    EXPECT_EQ(r.accepted, row.action == "entered");
    EXPECT_EQ(r.evicted_node_id.value_or(""), row.evicted);
    EXPECT_EQ(m->size(), 16u);
    // The manager is new for each row, so the counters show the outcome of this one challenge.
    const auto s = m->stats();
    EXPECT_EQ(s["total_rejections"].get<int>(), r.accepted ? 0 : 1);
    EXPECT_EQ(s["total_evictions"].get<int>(), r.accepted ? 1 : 0);
  }
}

TEST_F(WorkspaceManagerTest, EvictionTakesTheEarliestOfEqualsAndLogsEvictBeforeEnter) {
  make({{"capacity", 16.0}, {"half_life_s", 1e9}});
  fill(0.5);
  // 130 s is past the dwell time, so all residents can be evicted. Their activations are equal,
  // and the one that entered first is chosen.
  clock.advance(130.0);
  const auto r = m->nominate("c", recall(0.9), "challenger", "pushes in");
  EXPECT_EQ(r.evicted_node_id, "r0");
  EXPECT_FALSE(m->contains("r0"));
  EXPECT_TRUE(m->contains("c"));
  const auto h = m->history();
  // 16 entries from the fill, then one eviction and one entry, which puts the last two at
  // positions 16 and 17.
  ASSERT_EQ(h.size(), 18u);
  EXPECT_EQ(h[16]["kind"], "evict");
  EXPECT_EQ(h[16]["node_id"], "r0");
  EXPECT_EQ(h[16]["activation"].get<double>(), 0.5);
  EXPECT_EQ(h[16]["dwell_s"].get<double>(), 130.0);
  EXPECT_EQ(h[16]["challenger"], "c");
  // The wall clock moves along with the monotonic one: 130 s is two minutes and ten seconds.
  EXPECT_EQ(h[16]["ts"], "2026-01-01T00:02:10+00:00");
  EXPECT_EQ(h[17]["kind"], "enter");
  EXPECT_EQ(h[17]["node_id"], "c");
  // The evicted node comes back as a new item at the end of the order.
  m->remove("r1");
  // Removing r1 made room, so r0 enters without a contest despite its low score.
  m->nominate("r0", recall(0.2), "again");
  EXPECT_EQ(m->snapshot().items.back().node_id, "r0");
  // Nothing is remembered from the earlier stay; a leftover count would shrink the next boost.
  EXPECT_EQ(m->snapshot().items.back().boost_count, 0);
  m->nominate("r0", recall(0.2), "again");
  EXPECT_DOUBLE_EQ(m->activation_of("r0"), 0.4);  // the first boost adds the whole score
}

TEST_F(WorkspaceManagerTest, BoostsAddDiminishingGainsUpToTheCeiling) {
  make();
  m->nominate("a", recall(0.2), "s");
  // The nth boost adds the score divided by n: 0.2, then 0.1, 0.0667 and 0.05. The activation goes
  // from 0.2 to 0.4, 0.5, 0.5667 and 0.6167.
  const std::vector<double> expected = {0.4, 0.5, 0.2 + 0.2 + 0.1 + 0.2 / 3,
                                        0.2 + 0.2 + 0.1 + 0.2 / 3 + 0.05};
  for (double e : expected) {
    const auto r = m->nominate("a", recall(0.2), "t");
    EXPECT_EQ(r.action, "boosted");
    EXPECT_DOUBLE_EQ(m->activation_of("a"), e);
  }
  const auto item = m->snapshot().items.at(0);
  // The entry is not a boost, so the count is 4, but the source of the entry is counted in
  // sources.
  EXPECT_EQ(item.boost_count, 4);
  EXPECT_EQ(item.sources.items(),
            (std::vector<std::pair<std::string, std::int64_t>>{{"s", 1}, {"t", 4}}));

  // The second boost would reach 0.9 + 0.9 + 0.45 = 2.25 and is held at the ceiling of 2.0.
  m->nominate("b", recall(0.9), "s");
  for (int i = 0; i < 4; ++i) m->nominate("b", recall(0.9), "s");
  EXPECT_EQ(m->activation_of("b"), 2.0);
  // Boosts that no longer raise the activation still count: 4 for each item.
  EXPECT_EQ(m->stats()["total_boosts"].get<int>(), 8);
}

TEST_F(WorkspaceManagerTest, BoostStartsFromTheDecayedValue) {
  make();
  m->nominate("a", recall(0.8), "s");
  // One half-life passes, so 0.8 reads as 0.4. The first boost adds 0.6 to that value and the
  // second adds 0.3.
  clock.advance(1800.0);
  EXPECT_EQ(m->activation_of("a"), 0.4);
  m->nominate("a", recall(0.6), "s");
  EXPECT_EQ(m->activation_of("a"), 1.0);
  m->nominate("a", recall(0.6), "s");
  EXPECT_DOUBLE_EQ(m->activation_of("a"), 1.3);
  // A reading before the anchor gives the stored activation.
  WorkspaceItem item;
  item.activation = 0.7;
  item._anchor_mono = 5000.0;
  // Decay over a negative time would be growth: 1000 s before the anchor the formula would turn
  // 0.7 into about 1.03.
  EXPECT_EQ(m->_effective(item, 4000.0), 0.7);
}

TEST_F(WorkspaceManagerTest, HistoryKeepsTheLastHistorySizeRecords) {
  // Capacity and history length are both 64, so the entries fill the history exactly and the
  // removal pushes out the record of n0.
  make({{"capacity", 64.0}});
  for (int i = 0; i < 64; ++i) m->nominate(num_id("n", i), recall(0.5), "s");
  EXPECT_EQ(m->history().size(), 64u);
  EXPECT_TRUE(m->remove("n5"));
  // Removing an absent id returns false and leaves no trace in history or counters.
  EXPECT_FALSE(m->remove("n5"));
  const auto h = m->history();
  ASSERT_EQ(h.size(), 64u);
  EXPECT_EQ(h.front()["node_id"], "n1");
  EXPECT_EQ(base::dumps(h.back()),
            R"({"ts": "2026-01-01T00:00:00+00:00", "kind": "removed", "node_id": "n5"})");
  EXPECT_EQ(m->stats()["total_removals"].get<int>(), 1);
}

TEST_F(WorkspaceManagerTest, TickDropsBelowTheFloorOnly) {
  make();
  // A tick that drops nothing writes no record.
  EXPECT_EQ(m->tick(), 0);
  EXPECT_TRUE(m->history().empty());
  m->nominate("at", recall(0.05), "s");
  m->nominate("below", recall(0.049999), "s");
  m->nominate("high", recall(0.8), "s");
  EXPECT_EQ(m->size(), 3u);  // faded items count until a tick
  // The comparison is strict: an activation equal to the floor of 0.05 stays, and 0.049999 goes.
  EXPECT_EQ(m->tick(), 1);
  EXPECT_TRUE(m->contains("at"));
  EXPECT_FALSE(m->contains("below"));
  const auto h = m->history();
  // The recorded activation is rounded, so a dropped item can show the floor value itself.
  EXPECT_EQ(base::dumps(h.back()),
            R"({"ts": "2026-01-01T00:00:00+00:00", "kind": "drop_floor", "node_id": "below", )"
            R"("activation": 0.05})");
  EXPECT_EQ(m->stats()["total_floor_drops"].get<int>(), 1);

  // A tick writes the decay back: survivors read the same, a second tick at
  // the same reading changes nothing.
  clock.advance(900.0);
  // 900 s is half a half-life: 0.8 has faded to about 0.566, and "at" from 0.05 to about 0.035.
  const double before = m->activation_of("high");
  EXPECT_EQ(m->tick(), 1);  // "at" has faded below the floor
  EXPECT_EQ(m->activation_of("high"), before);
  EXPECT_EQ(m->snapshot().items.at(0).activation, base::py_round(before, 4));
  // If the tick stored the faded value without also moving the anchor, the same time would be
  // counted twice and this reading would be lower.
  EXPECT_EQ(m->tick(), 0);
  EXPECT_EQ(m->activation_of("high"), before);
}

TEST_F(WorkspaceManagerTest, ViewLeavesOutZeroAndRoundsToFourPlaces) {
  make();
  m->nominate("zero", {}, "s");
  m->nominate("tiny", recall(0.00004), "s");
  m->nominate("a", recall(0.123456), "s");
  const auto v = m->view();
  // Zero is tested before rounding: "tiny" is above zero and stays in the view although it is
  // shown as 0.0. Items keep their entry order here.
  EXPECT_EQ(v.items(), (std::vector<std::pair<std::string, double>>{{"tiny", 0.0},
                                                                    {"a", 0.1235}}));
  // An unknown id reads as 0.0, the same as a resident with no activation. Use contains to tell
  // them apart.
  EXPECT_EQ(m->activation_of("missing"), 0.0);
}

TEST_F(WorkspaceManagerTest, SnapshotOrderAndCopiedSources) {
  make();
  m->nominate("a", recall(0.3), "s1", "first");
  m->nominate("b", recall(0.6), "s1");
  m->nominate("c", recall(0.3), "s2");
  const auto snap = m->snapshot();
  // This boost comes after the snapshot. The snapshot must not see the new source or the higher
  // activation.
  m->nominate("a", recall(0.3), "s3");
  ASSERT_EQ(snap.items.size(), 3u);
  // The highest activation comes first, and equal ones keep the order of entry, so a stands before
  // c.
  EXPECT_EQ(snap.items[0].node_id, "b");
  EXPECT_EQ(snap.items[1].node_id, "a");
  EXPECT_EQ(snap.items[2].node_id, "c");
  EXPECT_EQ(snap.items[1].sources.size(), 1u);
  EXPECT_EQ(snap.items[1].entry_reason, "first");
  EXPECT_EQ(snap.occupancy, 3);
  EXPECT_EQ(snap.capacity, 32);
  EXPECT_EQ(m->snapshot().items[0].node_id, "a");  // 0.6 then; entry order breaks the tie
}

TEST_F(WorkspaceManagerTest, StatsKeysAndSourceMix) {
  make();
  const auto empty = m->stats();
  EXPECT_EQ(empty.size(), 17u);
  EXPECT_EQ(empty["occupancy"], 0);
  // With no items there is no dwell to average, and the result is 0 instead of a division by zero.
  EXPECT_EQ(empty["mean_dwell_s"].get<double>(), 0.0);
  EXPECT_TRUE(empty["source_mix"].empty());
  // The JSON object keeps insertion order, so the order of the keys is part of what is fixed here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : empty.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "occupancy", "capacity", "total_entries", "total_evictions",
                      "total_floor_drops", "total_boosts", "total_rejections", "total_removals",
                      "total_bias_applications", "total_bias_influenced", "mean_dwell_s",
                      "source_mix", "weights", "half_life_s", "min_dwell_s", "entry_margin",
                      "floor_activation"}));

  // The mix adds up the sources of all residents in the order first met: y has one use from a, and
  // x has two from a and three from b.
  m->nominate("a", recall(0.5), "y");
  m->nominate("a", recall(0.5), "x");
  m->nominate("a", recall(0.5), "x");
  clock.advance(10.0);
  m->nominate("b", recall(0.5), "x");
  for (int i = 0; i < 2; ++i) m->nominate("b", recall(0.5), "x");
  // The clock does not move during b's boosts, and boosts do not restart the dwell of an item: a
  // has been present for 15 s and b for 5 s.
  clock.advance(5.0);
  const auto s = m->stats();
  EXPECT_EQ(base::dumps(s["source_mix"]), R"({"y": 1, "x": 5})");
  EXPECT_EQ(s["mean_dwell_s"].get<double>(), 10.0);  // (15 + 5) / 2
  EXPECT_EQ(base::dumps(s["weights"]),
            R"({"recall": 1.0, "event": 0.0, "agent": 0.0, "goal": 0.0, "affect": 0.0, )"
            R"("recency": 0.0})");
}

TEST_F(WorkspaceManagerTest, RecordInfluence) {
  make({{"history_size", 2.0}});
  // A call that boosted nothing counts as an application but not as influenced. The second total
  // counts calls, 3 of 4, and not the 7 boosted items.
  m->record_influence("consolidation", 0, 10);
  m->record_influence("synthesis", 5, 10);
  m->record_influence("a", 1, 1);
  m->record_influence("b", 1, 1);
  const auto s = m->stats();
  EXPECT_EQ(s["total_bias_applications"], 4);
  EXPECT_EQ(s["total_bias_influenced"], 3);
  // This log is limited by history_size as well, while the totals keep counting past it.
  const auto inf = m->influence();
  ASSERT_EQ(inf.size(), 2u);
  EXPECT_EQ(base::dumps(inf[0]),
            R"({"ts": "2026-01-01T00:00:00+00:00", "source": "a", "boosted": 1, "considered": 1})");
  EXPECT_EQ(inf[1]["source"], "b");
}

TEST_F(WorkspaceManagerTest, Tuning) {
  make();
  try {
    // half_life_s may be tuned, but one name that may not refuses the whole call, so no part of it
    // is applied.
    m->apply_tuning({{"half_life_s", 10.0}, {"capacity", 20.0}});
    ADD_FAILURE();
  } catch (const base::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "non-tunable workspace fields: ['capacity'] (tunable: ['entry_margin', "
                 "'floor_activation', 'half_life_s', 'min_dwell_s'])");
  }
  EXPECT_EQ(m->config(), cfg);
  // A tunable name does not excuse a bad value: zero and NaN are refused and the old settings
  // stay.
  EXPECT_THROW(m->apply_tuning({{"half_life_s", 0.0}}), base::ValueError);
  EXPECT_THROW(m->apply_tuning({{"entry_margin", std::nan("")}}), base::ValueError);
  EXPECT_EQ(m->config(), cfg);
  // An empty request is valid and reports no changes.
  EXPECT_TRUE(m->apply_tuning({}).empty());
  EXPECT_EQ(m->config(), cfg);

  m->nominate("a", recall(0.8), "s");
  clock.advance(1800.0);
  // The changes are reported in the order given, each with its old and new value.
  const auto changes = m->apply_tuning({{"min_dwell_s", 30.0}, {"half_life_s", 900.0}});
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].name, "min_dwell_s");
  EXPECT_EQ(changes[0].old_value, 120.0);
  EXPECT_EQ(changes[0].new_value, 30.0);
  EXPECT_EQ(changes[1].name, "half_life_s");
  EXPECT_EQ(changes[1].old_value, 1800.0);
  EXPECT_EQ(changes[1].new_value, 900.0);
  // The new half-life applies to the whole time since the anchor, not just from now on: 1800 s are
  // two half-lives of 900 s, so 0.8 becomes 0.2.
  EXPECT_EQ(m->activation_of("a"), 0.2);  // a quarter, not a half

  // A raised floor drops nothing until the next tick.
  m->apply_tuning({{"floor_activation", 0.5}});
  EXPECT_TRUE(m->contains("a"));
  // The item stands at 0.2, below the new floor of 0.5, and goes as soon as a tick compares them.
  EXPECT_EQ(m->tick(), 1);
  EXPECT_FALSE(m->contains("a"));
}

}  // namespace
}  // namespace orvel::core
