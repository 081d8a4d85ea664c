/*
 * Pins down how an edge's weights are built, blended into one effective weight and changed step by
 * step. Inputs reach the weights as typed fields or as a JSON record, and tables of cases compare
 * the outcome with expected numbers. Plain EXPECT_EQ demands the exact double, while EXPECT_NEAR
 * and EXPECT_DOUBLE_EQ allow for rounding against a decimal literal. The last tests change one
 * object in sequence and check that its record form survives a round trip.
 */
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/core/edge.hpp"
#include "orvel/core/record_errors.hpp"

namespace {

using orvel::core::ValidationError;
using orvel::core::WeightContext;
using orvel::core::WeightFields;
using orvel::core::WeightMetadata;
using Json = nlohmann::ordered_json;

// NaN compares unequal even to itself, so a NaN that slipped through clamping would fail every
// exact comparison below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Filled by position in the tables, so the member order must match the order of the numbers in
// each row.
struct WeightExpect {
  double current, initial, peak, structural, meta;
};

void expect_weights(const WeightMetadata& w, const WeightExpect& e, const std::string& label) {
  EXPECT_EQ(w.current, e.current) << label;
  EXPECT_EQ(w.initial, e.initial) << label;
  EXPECT_EQ(w.peak, e.peak) << label;
  EXPECT_EQ(w.structural, e.structural) << label;
  EXPECT_EQ(w.meta, e.meta) << label;
}

// Construction from typed named values and from a record form share one normaliser.
TEST(WeightMetadata, ConstructionClampsAndDerivesStructural) {
  // Both input forms share one expected result. For 1.7, current is clamped to 1.0 and structural
  // follows the clamped value, while initial and peak keep 0.5. A NaN ends at the upper limit: 1.0
  // for current, 0.5 for meta.
  struct Case {
    std::string label;
    WeightFields typed;
    Json record;
    WeightExpect want;
  } cases[] = {
      {"nothing", {}, Json::object(), {0.5, 0.5, 0.5, 0.5, 0.0}},
      {"current only", {.current = 0.8}, {{"current", 0.8}}, {0.8, 0.5, 0.5, 0.8, 0.0}},
      {"current above 1", {.current = 1.7}, {{"current", 1.7}}, {1.0, 0.5, 0.5, 1.0, 0.0}},
      {"meta below", {.meta = -0.9}, {{"meta", -0.9}}, {0.5, 0.5, 0.5, 0.5, -0.5}},
      {"initial negative", {.initial = -3}, {{"initial", -3}}, {0.5, 0.0, 0.5, 0.5, 0.0}},
      {"structural given", {.current = 0.9, .structural = 0.2}, {{"current", 0.9}, {"structural", 0.2}},
       {0.9, 0.5, 0.5, 0.2, 0.0}},
      {"NaN current", {.current = kNaN}, {{"current", kNaN}}, {1.0, 0.5, 0.5, 1.0, 0.0}},
      {"NaN meta", {.meta = kNaN}, {{"meta", kNaN}}, {0.5, 0.5, 0.5, 0.5, 0.5}},
      {"booleans count as 0 and 1", {.current = 1.0, .peak = 0.0}, {{"current", true}, {"peak", false}},
       {1.0, 0.5, 0.0, 1.0, 0.0}},
  };
  for (const auto& c : cases) {
    expect_weights(WeightMetadata(c.typed), c.want, c.label + " (typed)");
    expect_weights(WeightMetadata::from_dict(c.record), c.want, c.label + " (record)");
  }
}

TEST(WeightMetadata, NonNumbersMustAlreadyLieWithinBounds) {
  // A numeric text is read as it stands: not clamped, and it gives no structural.
  const WeightMetadata w = WeightMetadata::from_dict(Json{{"current", "0.8"}});
  EXPECT_EQ(w.current, 0.8);
  // The number 0.8 would have given structural 0.8; the text leaves the default 0.5.
  EXPECT_EQ(w.structural, 0.5);

  struct Case {
    Json record;
    std::string field;
  } cases[] = {
      {{{"current", "1.7"}}, "current"},
      {{{"meta", "0.9"}}, "meta"},
      {{{"peak", nullptr}}, "peak"},
      {{{"initial", "heavy"}}, "initial"},
      {{{"structural", Json::array()}}, "structural"},
  };
  for (const auto& c : cases) {
    // Reaching ADD_FAILURE means the record was accepted. The error must also name the offending
    // field, not merely be thrown.
    try {
      (void)WeightMetadata::from_dict(c.record);
      ADD_FAILURE() << c.record.dump();
    } catch (const ValidationError& e) {
      EXPECT_TRUE(e.names(c.field)) << e.what();
    }
  }
}

TEST(WeightMetadata, EffectiveBlendsByContext) {
  // Meta enters the blend shifted by 0.5, so 0.2 counts as 0.7. Retrieval is then 0.36 + 0.15 +
  // 0.07 = 0.58.
  const WeightMetadata w(WeightFields{.current = 0.9, .structural = 0.3, .meta = 0.2});
  // Context names are matched by case, and an unknown or empty name falls back to DEFAULT without
  // an error.
  struct Case {
    const char* context;
    WeightContext as_enum;
    double want;
  } cases[] = {
      {"retrieval", WeightContext::RETRIEVAL, 0.4 * 0.9 + 0.5 * 0.3 + 0.1 * 0.7},
      {"session", WeightContext::SESSION, 0.7 * 0.9 + 0.2 * 0.3 + 0.1 * 0.7},
      {"sleep", WeightContext::SLEEP, 0.1 * 0.9 + 0.7 * 0.3 + 0.2 * 0.7},
      {"default", WeightContext::DEFAULT, 0.34 * 0.9 + 0.33 * 0.3 + 0.33 * 0.7},
      {"Retrieval", WeightContext::DEFAULT, 0.34 * 0.9 + 0.33 * 0.3 + 0.33 * 0.7},
      {"", WeightContext::DEFAULT, 0.34 * 0.9 + 0.33 * 0.3 + 0.33 * 0.7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvel::core::weight_context(c.context), c.as_enum) << c.context;
    EXPECT_EQ(w.effective(c.context), c.want) << c.context;
    EXPECT_EQ(w.effective(c.as_enum), c.want) << c.context;
  }
  EXPECT_NEAR(w.effective("retrieval"), 0.58, 1e-15);
  EXPECT_NEAR(w.effective("session"), 0.76, 1e-15);
  EXPECT_NEAR(w.effective("sleep"), 0.44, 1e-15);
  EXPECT_NEAR(w.effective(), 0.636, 1e-15);

  // Default weights are 0.5 each with meta 0, also 0.5 once shifted; as the shares add up to 1,
  // every context yields 0.5.
  const WeightMetadata even;
  for (auto ctx : {WeightContext::RETRIEVAL, WeightContext::SESSION, WeightContext::SLEEP, WeightContext::DEFAULT})
    EXPECT_DOUBLE_EQ(even.effective(ctx), 0.5);

  // Values assigned out of range afterwards still give an effective weight in 0..1.
  WeightMetadata wild;
  wild.current = 5.0;
  wild.structural = 5.0;
  EXPECT_EQ(wild.effective("retrieval"), 1.0);
  wild.current = -5.0;
  wild.structural = -5.0;
  wild.meta = -3.0;
  EXPECT_EQ(wild.effective("retrieval"), 0.0);
}

TEST(WeightMetadata, Operations) {
  // One object runs through all the steps, so a peak or structural set earlier still counts later;
  // keep the order.
  WeightMetadata w;
  w.current = 0.95;
  w.peak = 0.95;
  EXPECT_EQ(w.strengthen(0.1), 1.0);
  EXPECT_EQ(w.peak, 1.0);
  w.current = 0.2;
  w.peak = 0.6;
  // The new current of 0.3 stays under the peak of 0.6, which therefore does not move.
  EXPECT_DOUBLE_EQ(w.strengthen(0.1), 0.3);
  EXPECT_EQ(w.peak, 0.6);

  w.current = 0.03;
  EXPECT_EQ(w.weaken(), 0.0);
  EXPECT_EQ(w.peak, 0.6);

  w.current = 1.0;
  EXPECT_EQ(w.decay(), 0.99);
  w.current = 0.0;
  EXPECT_EQ(w.decay(), 1e-9);  // a value below the floor is raised to it
  w.current = 0.7;
  // A rate of 1.0 takes the whole value away, which leaves the floor.
  EXPECT_EQ(w.decay(1.0), orvel::core::MIN_WEIGHT_THRESHOLD);
  w.structural = 0.4;
  // Half of 0.4 is 0.2, below the floor of 0.3 passed as second argument.
  EXPECT_EQ(w.decay_structural(0.5, 0.3), 0.3);

  w.structural = 0.5;
  w.current = 1.0;
  // The average moves 5% of the way to current: 0.5 + 0.05 * 0.5 = 0.525.
  EXPECT_NEAR(w.update_structural_ema(), 0.525, 1e-15);

  w.meta = 0.0;
  EXPECT_DOUBLE_EQ(w.update_meta(1.0), 0.01);
  w.meta = -0.495;
  EXPECT_EQ(w.update_meta(0.0), -0.5);

  // strengthen applies only the upper limit: a negative amount can go below 0,
  // and a record read back clamps it again.
  w.current = 0.1;
  EXPECT_DOUBLE_EQ(w.strengthen(-0.3), -0.2);
  EXPECT_EQ(WeightMetadata::from_dict(w.to_dict()).current, 0.0);
}

TEST(WeightMetadata, RecordForm) {
  const WeightMetadata w(WeightFields{.current = 1.0, .meta = -0.25});
  // The exact text fixes the key order and the "1.0" form of whole numbers. Structural is 1.0
  // because it was derived from current.
  EXPECT_EQ(orvel::base::dumps(w.to_dict()),
            R"({"current": 1.0, "initial": 0.5, "peak": 0.5, "structural": 1.0, "meta": -0.25})");
  EXPECT_EQ(WeightMetadata::from_dict(w.to_dict()), w);
}

}  // namespace
