/*
 * Checks how the engine's settings are read from environment variables. Each table row sets one
 * variable through a scoped environment, captures the log, calls a reader and compares the
 * returned value. Rows with warning text also need that text in the log. Unusable input falls back
 * to the default instead of failing.
 */
#include <gtest/gtest.h>

#include "orvel/server/engine.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"

namespace orvel::server {
namespace {

using orvel::testing::EnvScope;
using orvel::testing::LogCapture;

TEST(EngineConfig, SeedFactorReadsRangeAndWarns) {
  struct Case {
    const char* raw;
    double want;
    const char* warning;
  };
  // Blank input gives the default 1.0 without a warning, and both ends of the range are accepted.
  // "inf" and "nan" count as numbers, so they are reported as out of range and not as "not a
  // number".
  const Case cases[] = {
      {" 0.25 ", 0.25, nullptr},
      {"", 1.0, nullptr},
      {"   ", 1.0, nullptr},
      {"0", 0.0, nullptr},
      {"1", 1.0, nullptr},
      {"abc", 1.0, "ORVEL_HISTORICAL_WEIGHT='abc' is not a number; using default 1.0"},
      {"1.5", 1.0, "is outside [0.0, 1.0]; using default 1.0"},
      {"-0.1", 1.0, "is outside [0.0, 1.0]"},
      {"inf", 1.0, "is outside [0.0, 1.0]"},
      {"nan", 1.0, "is outside [0.0, 1.0]"},
  };
  for (const auto& c : cases) {
    EnvScope env{{"ORVEL_HISTORICAL_WEIGHT", c.raw}};
    LogCapture logs;
    EXPECT_DOUBLE_EQ(_superseded_seed_factor(), c.want) << c.raw;
    if (c.warning)
      EXPECT_TRUE(logs.contains(c.warning)) << c.raw << "\n" << logs.text();
    else
      EXPECT_EQ(logs.records().size(), 0u) << c.raw << "\n" << logs.text();
  }
}

TEST(EngineConfig, IntegerAndBooleanReaders) {
  struct Case {
    const char* name;
    const char* raw;
    std::int64_t want;
    const char* warning;
  };
  const Case cases[] = {
      {"ORVEL_SUPERSEDED_RANK_PENALTY", "1000", 1000, nullptr},
      {"ORVEL_SUPERSEDED_RANK_PENALTY", "0", 0, nullptr},
      {"ORVEL_SUPERSEDED_RANK_PENALTY", "1001", 25, "is outside [0, 1000]; using default 25"},
      {"ORVEL_SUPERSEDED_RANK_PENALTY", "-1", 25, "is outside [0, 1000]"},
      {"ORVEL_SUPERSEDED_RANK_PENALTY", "2.5", 25, "'2.5' is not an integer; using default 25"},
      {"ORVEL_SUPERSEDED_RANK_PENALTY", "ten", 25, "is not an integer"},
      {"ORVEL_COVERAGE_RANK_LIMIT", "500", 500, nullptr},
      {"ORVEL_COVERAGE_RANK_LIMIT", "501", 0, "is outside [0, 500]; using shipped default"},
      {"ORVEL_COVERAGE_RANK_LIMIT", "0", 0, nullptr},
  };
  for (const auto& c : cases) {
    EnvScope env{{c.name, c.raw}};
    // A fresh capture per row matters: the last row expects an empty log right after the 501 row
    // has logged a warning.
    LogCapture logs;
    // The name is compared as std::string because == on two const char* would compare addresses.
    const auto got = std::string(c.name) == "ORVEL_COVERAGE_RANK_LIMIT" ? _coverage_rank_limit()
                                                                       : _superseded_rank_penalty();
    EXPECT_EQ(got, c.want) << c.name << "=" << c.raw;
    if (c.warning)
      EXPECT_TRUE(logs.contains(c.warning)) << c.raw << "\n" << logs.text();
    else
      EXPECT_EQ(logs.records().size(), 0u) << c.raw;
  }
  // Case and surrounding spaces are ignored, so " Yes " reads as true.
  const std::pair<const char*, bool> bools[] = {{" Yes ", true}, {"OFF", false}, {"maybe", true}, {"2", true}};
  for (const auto& [raw, want] : bools) {
    EnvScope env{{"ORVEL_COVERAGE_LEXICAL", raw}};
    LogCapture logs;
    EXPECT_EQ(_coverage_lexical(), want) << raw;
    if (std::string(raw) == "maybe") {
      EXPECT_TRUE(logs.contains("is not a recognised boolean; using default True")) << logs.text();
    }
  }
}

}  // namespace
}  // namespace orvel::server
