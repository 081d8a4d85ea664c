/*
 * Checks the workspace settings, the switch that turns the workspace on, and the JSON text of a
 * snapshot. A config is built by make from typed fields or by with_changes from named numbers,
 * which returns a changed copy. Both ways clamp the capacity and refuse other bad values with an
 * exact message. The later tests fix how the switch reads a given map or the process environment,
 * and the snapshot text down to its spacing and escapes.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/workspace_test_util.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/core/workspace.hpp"
#include "support/env_scope.hpp"

namespace orvel::core {
namespace {

// NaN compares false with every number, so a check written as "refuse if x <= 0" would let it
// through.
constexpr double kWorkspaceNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kWorkspaceInf = std::numeric_limits<double>::infinity();

TEST(WorkspaceConfig, DefaultsAndWeightsInSignalOrder) {
  const WorkspaceConfig c;
  EXPECT_EQ(c.capacity(), 32);
  EXPECT_EQ(c.half_life_s(), 1800.0);
  EXPECT_EQ(c.min_dwell_s(), 120.0);
  EXPECT_EQ(c.entry_margin(), 1.1);
  EXPECT_EQ(c.pressure_override(), 2.0);
  EXPECT_EQ(c.floor_activation(), 0.05);
  EXPECT_EQ(c.max_activation(), 2.0);
  EXPECT_EQ(c.history_size(), 64);
  EXPECT_EQ(c.decay_tick_s(), 60.0);
  const auto w = c.weights().items();
  // The items are compared as a sequence, so this fixes the order of the signals as well as their
  // weights.
  const std::vector<std::pair<std::string, double>> expected = {
      {"recall", 1.0}, {"event", 0.8}, {"agent", 0.6},
      {"goal", 0.7},   {"affect", 0.4}, {"recency", 0.3}};
  EXPECT_EQ(w, expected);
  EXPECT_EQ(WorkspaceConfig::make({}), c);
}

TEST(WorkspaceConfig, CapacityIsClampedNeverRefused) {
  // The allowed range is 16 to 64. Values outside it move to the nearer limit without an error,
  // negative ones included.
  const std::vector<std::pair<std::int64_t, std::int64_t>> rows = {
      {0, 16}, {10, 16}, {64, 64}, {500, 64}, {-3, 16}, {40, 40}};
  for (const auto& [given, held] : rows) {
    WorkspaceConfig::Fields f;
    f.capacity = given;
    EXPECT_EQ(WorkspaceConfig::make(f).capacity(), held) << given;
  }
  // A named change is cut toward zero, then clamped.
  const WorkspaceConfig c;
  EXPECT_EQ(c.with_changes({{"capacity", 40.9}}).capacity(), 40);
  EXPECT_EQ(c.with_changes({{"capacity", 15.9}}).capacity(), 16);
  // 1e300 does not fit a 64-bit integer, so the value has to be limited before it is converted.
  EXPECT_EQ(c.with_changes({{"capacity", 1e300}}).capacity(), 64);
  // NaN has no nearer limit, so here an exception is the expected answer.
  EXPECT_THROW(c.with_changes({{"capacity", kWorkspaceNaN}}), base::ValueError);
}

struct WorkspaceRefusalRow {
  WorkspaceConfig::Changes changes;
  std::string message;
};

TEST(WorkspaceConfig, ValidationOrderAndMessages) {
  const std::string margin_msg =
      "WorkspaceConfig.entry_margin must be >= 1.0 (a margin below 1 rewards weaker challengers)";
  // The first failed check decides the message, and the checks have their own order: half_life_s
  // is reported before w_goal even though the change to w_goal is listed first. For entry_margin
  // the test for being positive runs before the test against 1.0, so 0.0 and 0.9 give different
  // messages. An infinite weight is refused with the same text as a negative one.
  const std::vector<WorkspaceRefusalRow> rows = {
      {{{"entry_margin", 0.0}}, "WorkspaceConfig.entry_margin must be > 0"},
      {{{"entry_margin", 0.9}}, margin_msg},
      {{{"history_size", 0.0}}, "WorkspaceConfig.history_size must be > 0"},
      {{{"w_goal", -1.0}, {"half_life_s", -5.0}}, "WorkspaceConfig.half_life_s must be > 0"},
      {{{"w_affect", -0.01}}, "WorkspaceConfig.w_affect must be >= 0"},
      {{{"decay_tick_s", 0.0}, {"min_dwell_s", -1.0}}, "WorkspaceConfig.min_dwell_s must be > 0"},
      // NaN fails each field's own test instead of slipping through.
      {{{"half_life_s", kWorkspaceNaN}}, "WorkspaceConfig.half_life_s must be > 0"},
      {{{"entry_margin", kWorkspaceNaN}}, "WorkspaceConfig.entry_margin must be > 0"},
      {{{"floor_activation", kWorkspaceNaN}}, "WorkspaceConfig.floor_activation must be > 0"},
      {{{"pressure_override", kWorkspaceNaN}}, "WorkspaceConfig.pressure_override must be > 0"},
      {{{"history_size", kWorkspaceNaN}}, "WorkspaceConfig.history_size must be > 0"},
      {{{"w_recall", kWorkspaceNaN}}, "WorkspaceConfig.w_recall must be >= 0"},
      {{{"w_recency", kWorkspaceInf}}, "WorkspaceConfig.w_recency must be >= 0"},
      {{{"w_event", -kWorkspaceInf}}, "WorkspaceConfig.w_event must be >= 0"},
      {{{"history_size", 2.5}}, "WorkspaceConfig.history_size must be a whole number"},
  };
  // This variable shares its name with the namespace, but base::ValueError below still compiles,
  // because a name before "::" is looked up among namespaces and types and not among variables.
  const WorkspaceConfig base;
  for (const auto& row : rows) {
    try {
      (void)base.with_changes(row.changes);
      ADD_FAILURE() << row.message;
    } catch (const base::ValueError& e) {
      EXPECT_EQ(e.what(), row.message);
    }
  }
  // The typed factory runs the same checks.
  WorkspaceConfig::Fields f;
  f.entry_margin = 0.9;
  EXPECT_THROW(WorkspaceConfig::make(f), base::ValueError);
  // The margin is set back to a good value first; otherwise it would cause the exception and the
  // NaN weight would go untested.
  f.entry_margin = 1.1;
  f.w_goal = kWorkspaceNaN;
  EXPECT_THROW(WorkspaceConfig::make(f), base::ValueError);
  // An unknown field name is a different kind of error from a bad value and has its own type.
  EXPECT_THROW(base.with_changes({{"no_such_field", 1.0}}), base::TypeError);
}

TEST(WorkspaceConfig, BoundaryValuesAreAccepted) {
  const WorkspaceConfig base;
  // These sit exactly on the limits, so changing a >= into a > would show here. 3.0 is accepted
  // for history_size because it is whole.
  EXPECT_EQ(base.with_changes({{"entry_margin", 1.0}}).entry_margin(), 1.0);
  EXPECT_EQ(base.with_changes({{"w_affect", 0.0}}).w_affect(), 0.0);
  EXPECT_EQ(base.with_changes({{"history_size", 3.0}}).history_size(), 3);
}

TEST(WorkspaceConfig, FailedCopyLeavesTheSourceUntouched) {
  // The source differs from the default of 1800, so falling back to the defaults could not pass
  // for being untouched.
  const WorkspaceConfig source = WorkspaceConfig().with_changes({{"half_life_s", 60.0}});
  // One change is good and the other bad. The good one must not reach the source either.
  EXPECT_THROW(source.with_changes({{"half_life_s", 30.0}, {"entry_margin", 0.5}}),
               base::ValueError);
  EXPECT_EQ(source.half_life_s(), 60.0);
  EXPECT_EQ(source.entry_margin(), 1.1);
}

TEST(WorkspaceSwitch, ReadsTheMapOrTheEnvironment) {
  struct Row {
    std::optional<std::string> value;
    bool on;
  };
  // Surrounding spaces and case are ignored. Words outside the accepted ones switch the workspace
  // off without an error, as do an empty and a missing value.
  const std::vector<Row> rows = {{" On ", true}, {"TRUE", true}, {"1", true},
                                 {"yes", true},  {"2", false},   {"enabled", false},
                                 {"", false},    {std::nullopt, false}};
  for (const auto& row : rows) {
    EnvSource env;
    // For a row without a value the key is left out of the map altogether.
    if (row.value) env.emplace(std::string(WORKSPACE_ENV_FLAG), row.value);
    EXPECT_EQ(workspace_enabled_from_env(&env), row.on) << row.value.value_or("<unset>");
  }
  orvel::testing::EnvScope scope;
  scope.set(std::string(WORKSPACE_ENV_FLAG), "on");
  EXPECT_TRUE(workspace_enabled_from_env());
  // A map that is passed in replaces the environment and is not merged with it: the variable is
  // still "on" here, yet the empty map gives off.
  const EnvSource without;
  EXPECT_FALSE(workspace_enabled_from_env(&without));
  scope.unset(std::string(WORKSPACE_ENV_FLAG));
  EXPECT_FALSE(workspace_enabled_from_env());
}

TEST(WorkspaceSnapshot, JsonTextByteForByte) {
  // Even with no items the key is written, with an empty list.
  WorkspaceSnapshot empty{"2026-01-01T00:00:00+00:00", 0, 32, {}};
  EXPECT_EQ(empty.to_json(),
            R"({"timestamp": "2026-01-01T00:00:00+00:00", "occupancy": 0, "capacity": 32, )"
            R"("items": []})");

  orvel::testing::FakeClock clock;
  WorkspaceManager m(WorkspaceConfig::make(workspace_test::recall_only_fields()), clock);
  // The id mixes a two-byte letter and a character beyond U+FFFF to exercise both forms of escape.
  m.nominate("n\xc5\x93ud-\xf0\x9f\x98\x80", workspace_test::recall(1.0), "h\xc3\xb4te",
             "caf\xc3\xa9");
  EXPECT_EQ(m.snapshot().to_json(),
            R"({"timestamp": "2026-01-01T00:00:00+00:00", "occupancy": 1, "capacity": 32, )"
            R"("items": [{"node_id": "n\u0153ud-\ud83d\ude00", "activation": 1.0, )"
            R"("entered_at": "2026-01-01T00:00:00+00:00", )"
            R"("last_boost_at": "2026-01-01T00:00:00+00:00", "boost_count": 0, )"
            R"("sources": {"h\u00f4te": 1}, "entry_reason": "caf\u00e9"}]})");
}

}  // namespace
}  // namespace orvel::core
