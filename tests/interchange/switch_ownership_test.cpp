// A switch retires only memories it wrote from the record being retired:
// through the real driver and both writers over a real engine, the user's own
// memories and those a current record also holds stay as they were.
#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "interchange/engine_client.hpp"
#include "interchange/fixtures.hpp"
#include "orvel/interchange/switch.hpp"
#include "orvel/interchange/writers.hpp"
#include "orvel/server/engine.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

namespace orvel::interchange::testing {
namespace {
namespace ownership {

using orvel::testing::TempDir;

enum class Way { engine, wire };

std::unique_ptr<MemoryWriter> writer_over(Way way, const std::shared_ptr<server::OrvelEngine>& engine) {
  if (way == Way::wire) return std::make_unique<WireWriter>(std::make_unique<EngineClient>(engine));
  return std::make_unique<EngineWriter>(engine_verbs(engine, true), false);
}

SwitchOptions options(std::function<bool()> stop = [] { return false; }) {
  SwitchOptions o;
  o.include_deleted = true;
  o.stop_requested = std::move(stop);
  return o;
}

// Every stored memory as (text, state, the id of what supersedes it, its id).
struct Held {
  std::string text, state, superseded_by, id;
};
std::vector<Held> held(server::OrvelEngine& engine) {
  std::vector<Held> out;
  const Json listed = engine.nodes("all", 1000);
  for (const auto& entry : listed["nodes"]) {
    const Json shown = engine.show(entry.value("node_id", std::string()));
    out.push_back({shown.value("content", std::string()), shown.value("state", std::string()),
                   shown.value("superseded_by", std::string()), shown.value("id", std::string())});
  }
  return out;
}
// "state" or "state superseded-by-text" of each memory holding `text`.
std::vector<std::string> states_of(server::OrvelEngine& engine, const std::string& text) {
  const auto all = held(engine);
  std::vector<std::string> out;
  for (const auto& h : all) {
    if (h.text != text) continue;
    std::string line = h.state;
    for (const auto& other : all)
      if (!h.superseded_by.empty() && other.id == h.superseded_by) line += " by " + other.text;
    out.push_back(line);
  }
  return out;
}

std::string own_memory(server::OrvelEngine& engine, const std::string& text) {
  return engine.remember(text).value("node_id", std::string());
}

class SwitchOwnership : public ::testing::TestWithParam<Way> {
 protected:
  orvel::testing::EnvScope no_rerank_{{"ORVEL_RERANK", "off"}};
  TempDir dir_;
};

TEST_P(SwitchOwnership, TheUsersOwnAndCurrentMemoriesAreNeverRetired) {
  auto engine = std::make_shared<server::OrvelEngine>((dir_ / "store.db").string(), "mock");
  ASSERT_FALSE(own_memory(*engine, "Keep this one current.").empty());
  ASSERT_FALSE(own_memory(*engine, "The meeting is on Monday.").empty());

  const std::vector<MemoryRecord> records = {
      // The user's own texts: a deleted record and a revised version.
      rec("f1", "Keep this one current.", "", true),
      rec("v1", "The meeting is on Monday."),
      rec("v2", "The meeting is on Tuesday.", "v1"),
      // One text in two records of the source: a revised one and a current one.
      rec("m1a", "Lunch is at noon."),
      rec("m1b", "Lunch is at one o'clock.", "m1a"),
      rec("m9", "Lunch is at noon."),
      // The source's own: a revision and a deletion.
      rec("c1", "The car is blue."),
      rec("c2", "The car is red.", "c1"),
      rec("d1", "The old plan for the garden.", "", true),
  };
  auto writer = writer_over(GetParam(), engine);
  const SwitchReport report = run_switch(records, *writer, options());
  writer->close();

  EXPECT_TRUE(report.ok()) << report.failures.front();
  EXPECT_EQ(report.imported, 6);
  EXPECT_EQ(report.matched, 3);
  EXPECT_EQ(report.superseded, 1);
  EXPECT_EQ(report.links_left_out, 2);
  EXPECT_EQ(report.retracted, 1);
  EXPECT_EQ(report.retractions_left_out, 1);

  using States = std::vector<std::string>;
  EXPECT_EQ(states_of(*engine, "Keep this one current."), States{"active"});
  EXPECT_EQ(states_of(*engine, "The meeting is on Monday."), States{"active"});
  EXPECT_EQ(states_of(*engine, "The meeting is on Tuesday."), States{"active"});
  EXPECT_EQ(states_of(*engine, "Lunch is at noon."), States{"active"});
  EXPECT_EQ(states_of(*engine, "The car is blue."), States{"historical by The car is red."});
  EXPECT_EQ(states_of(*engine, "The old plan for the garden."), States{"retracted"});

  const auto lines = report.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "matched    : 3 records whose text a memory here already holds; nothing was added for them"),
            lines.end());
  engine->close();
}

// Two revisions of one record: the engine refuses the second link (the
// memory is superseded already), and the run leaves it out, not failed.
TEST_P(SwitchOwnership, ASecondRevisionOfOneRecordIsLeftOut) {
  auto engine = std::make_shared<server::OrvelEngine>((dir_ / "store.db").string(), "mock");
  const std::vector<MemoryRecord> records = {
      rec("b1", "The boat is green."),
      rec("b2", "The boat is yellow.", "b1"),
      rec("b3", "The boat is white.", "b1"),
  };
  auto writer = writer_over(GetParam(), engine);
  const SwitchReport report = run_switch(records, *writer, options());
  writer->close();

  EXPECT_TRUE(report.ok()) << report.failures.front();
  EXPECT_EQ(report.superseded, 1);
  EXPECT_EQ(report.links_left_out, 0);
  EXPECT_EQ(report.links_to_superseded, 1);
  using States = std::vector<std::string>;
  EXPECT_EQ(states_of(*engine, "The boat is green."), States{"historical by The boat is yellow."});
  EXPECT_EQ(states_of(*engine, "The boat is white."), States{"active"});
}

// A record whose memory would take a line of the export longer than an
// import reads is left out on a line of its own that names it and the
// limit; the run goes on with the others, and the revision of it comes in
// as a memory of its own.
TEST_P(SwitchOwnership, ARecordTooLargeToExportIsLeftOutAndTheRunGoesOn) {
  auto engine = std::make_shared<server::OrvelEngine>((dir_ / "store.db").string(), "mock");
  storage::ReadLimits small;
  small.max_line_bytes = 64 << 10;
  small.max_line_parse_bytes = 256 << 10;
  engine->_set_export_limits(small);
  const std::string large = "The long note. " + std::string(80 << 10, 'x');
  const std::vector<MemoryRecord> records = {
      rec("s1", "A small memory that fits."),
      rec("big", large),
      rec("s2", "The short note.", "big"),
  };
  auto writer = writer_over(GetParam(), engine);
  const SwitchReport report = run_switch(records, *writer, options());
  writer->close();
  EXPECT_TRUE(report.ok()) << report.failures.front();
  EXPECT_EQ(report.imported, 2);
  EXPECT_EQ(report.superseded, 0);
  const auto lines = report.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "not imported: the record mem0:big, as its memory would be too large to export: the memory "
                      "would take a line of the export longer than the 65536 bytes an import or a restore reads in "
                      "one line."),
            lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(states_of(*engine, large).empty());
  EXPECT_EQ(states_of(*engine, "The short note."), std::vector<std::string>{"active"});
  EXPECT_EQ(held(*engine).size(), 2u);
  engine->close();
}

INSTANTIATE_TEST_SUITE_P(BothWriters, SwitchOwnership, ::testing::Values(Way::engine, Way::wire),
                         [](const auto& info) { return info.param == Way::engine ? "engine" : "wire"; });

}  // namespace ownership
}  // namespace
}  // namespace orvel::interchange::testing
