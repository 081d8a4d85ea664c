#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/core/match_gate.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"

namespace orvel::core {
namespace {

using J = nlohmann::ordered_json;

J rows(std::initializer_list<J> strengths) {
  J out = J::array();
  for (const auto& s : strengths) {
    J row = J::object();
    row["node_id"] = "n";
    if (!s.is_discarded()) row["match_strength"] = s;
    out.push_back(row);
  }
  return out;
}

TEST(MatchGate, CoverageVerdicts) {
  testing::EnvScope env;
  env.unset(std::string(MATCH_GATE_THRESHOLD_ENV));
  struct Case {
    J nodes;
    const char* verdict;
    J best;
  };
  J no_strength = J::array({J{{"node_id", "a"}}, J{{"node_id", "b"}, {"match_strength", nullptr}}});
  const Case cases[] = {
      {J::array(), "none", J()},
      {no_strength, "unknown", J()},
      {rows({0.2, 0.7, 0.5}), "covered", J(0.7)},
      {rows({0.6438}), "covered", J(0.6438)},
      {rows({0.6437}), "none", J(0.6437)},
      {rows({-0.5, -0.2}), "none", J(-0.2)},
      {rows({J(), 0.9}), "covered", J(0.9)},
  };
  for (const auto& c : cases) {
    J block = coverage_block(c.nodes);
    EXPECT_EQ(block.dump(), J({{"verdict", c.verdict}, {"best_match_strength", c.best}}).dump())
        << c.nodes.dump();
    // Key order is part of the answer.
    EXPECT_EQ(block.begin().key(), "verdict");
  }
}

TEST(MatchGate, EnvironmentOverrides) {
  testing::EnvScope env;
  const std::string name(MATCH_GATE_THRESHOLD_ENV);
  struct Case {
    const char* raw;
    double gate;
    const char* warning;  // substring, or nullptr for no log line
  };
  const Case cases[] = {
      {"0.9", 0.9, nullptr},
      {" 0.5 ", 0.5, nullptr},
      {"0", 0.0, nullptr},
      {"1", 1.0, nullptr},
      {"1e-1", 0.1, nullptr},
      {"", 0.6438, nullptr},
      {"   ", 0.6438, nullptr},
      {"1.5", 0.6438, "ORVEL_MATCH_GATE_THRESHOLD='1.5' is outside [0.0, 1.0]; using default 0.6438"},
      {"-0.1", 0.6438, "is outside [0.0, 1.0]; using default 0.6438"},
      {"nan", 0.6438, "ORVEL_MATCH_GATE_THRESHOLD='nan' is outside [0.0, 1.0]"},
      {"abc", 0.6438, "ORVEL_MATCH_GATE_THRESHOLD='abc' is not a number; using default 0.6438"},
      {"it's", 0.6438, "ORVEL_MATCH_GATE_THRESHOLD=\"it's\" is not a number"},
  };
  for (const auto& c : cases) {
    env.set(name, c.raw);
    testing::LogCapture logs;
    EXPECT_EQ(match_gate_threshold(), c.gate) << c.raw;
    if (c.warning) {
      EXPECT_EQ(logs.count(spdlog::level::warn, c.warning), 1u) << c.raw << "\n" << logs.text();
    } else {
      EXPECT_EQ(logs.records().size(), 0u) << c.raw << "\n" << logs.text();
    }
  }
  env.set(name, "0.9");
  EXPECT_EQ(coverage_block(rows({0.8}))["verdict"], "none");
  env.set(name, "0.5");
  EXPECT_EQ(coverage_block(rows({0.8}))["verdict"], "covered");
}

TEST(MatchGate, GateReadOnlyWhenAStrengthExists) {
  testing::EnvScope env;
  env.set(std::string(MATCH_GATE_THRESHOLD_ENV), "abc");
  testing::LogCapture logs;
  EXPECT_EQ(coverage_block(J::array())["verdict"], "none");
  EXPECT_EQ(coverage_block(J::array({J{{"node_id", "a"}}}))["verdict"], "unknown");
  EXPECT_EQ(logs.records().size(), 0u);
  // Each read warns again: nothing is cached.
  coverage_block(rows({0.9}));
  coverage_block(rows({0.9}));
  EXPECT_EQ(logs.count(spdlog::level::warn, "is not a number"), 2u);
}

}  // namespace
}  // namespace orvel::core
