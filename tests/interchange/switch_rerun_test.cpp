// A switch run again ends where one whole run ends: through the real driver
// and both writers over a real engine, each run on an engine opened anew on
// the store (plaintext and encrypted), a capped run or one stopped in any
// pass and then run again leaves the memories, states and links of one whole
// run; the same source run again adds and changes nothing; a record whose
// times changed is still the same record; what the user retired since stays
// as it is.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/interchange/switch.hpp"
#include "orvel/interchange/writers.hpp"
#include "interchange/engine_client.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/offline_opener.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

namespace orvel::interchange::testing {
namespace {
namespace rerun {

using orvel::testing::TempDir;

enum class Way { engine, wire };
struct Param {
  Way way;
  bool encrypted;
};

// Every stored memory by id: text, state, and the texts of what supersedes
// it and of what it supersedes; its confidence, which a corroboration moves.
struct Memory {
  std::string text, state, superseded_by, supersedes;
  double confidence = 0.0;
  friend bool operator==(const Memory&, const Memory&) = default;
  friend void PrintTo(const Memory& m, std::ostream* out) {
    *out << m.text << " | " << m.state << " | by " << m.superseded_by << " | after " << m.supersedes << " | "
         << m.confidence;
  }
};
using ById = std::map<std::string, Memory>;

std::vector<std::string> shape(const ById& memories) {
  std::vector<std::string> out;
  const auto text_of = [&](const std::string& id) {
    const auto it = memories.find(id);
    return it == memories.end() ? id : it->second.text;
  };
  for (const auto& [id, m] : memories)
    out.push_back(m.text + " | " + m.state + " | by " + (m.superseded_by.empty() ? "-" : text_of(m.superseded_by)) +
                  " | after " + (m.supersedes.empty() ? "-" : text_of(m.supersedes)));
  std::sort(out.begin(), out.end());
  return out;
}

// A store on disk that every run and every look opens anew.
class Store {
 public:
  Store(const TempDir& dir, const std::string& name, Param param)
      : db_((dir / name).string()), param_(param) {
    if (param.encrypted) {
      // Set up encrypted under the passphrase, as a direct switch does.
      auto writer = EngineWriter::open(db_, "mock", [](const std::string&) {});
      writer->close();
    }
  }

  std::shared_ptr<server::OrvelEngine> engine() const {
    std::optional<server::StorageBoot> boot;
    if (param_.encrypted) {
      server::StorageBoot sealed;
      sealed.backend = storage::open_encrypted_backend_for_tooling(db_);
      sealed.encrypted = true;
      boot = std::move(sealed);
    }
    return std::make_shared<server::OrvelEngine>(db_, "mock", std::move(boot));
  }

  // One run; a stop passes through, the writer closed first.
  SwitchReport run(const std::vector<MemoryRecord>& records, SwitchOptions options) const {
    if (!options.stop_requested) options.stop_requested = [] { return false; };
    std::shared_ptr<server::OrvelEngine> engine;
    std::unique_ptr<MemoryWriter> writer;
    if (param_.way == Way::engine) {
      writer = EngineWriter::open(db_, "mock");
    } else {
      engine = this->engine();
      writer = std::make_unique<WireWriter>(std::make_unique<EngineClient>(engine));
    }
    try {
      SwitchReport report = run_switch(records, *writer, options);
      writer->close();
      if (engine) engine->close();
      return report;
    } catch (...) {
      writer->close();
      if (engine) engine->close();
      throw;
    }
  }

  ById memories() const {
    auto engine = this->engine();
    ById out;
    const Json listed = engine->nodes("all", 1000);
    for (const auto& entry : listed["nodes"]) {
      const Json shown = engine->show(entry.value("node_id", std::string()));
      out[shown.value("id", std::string())] = {shown.value("content", std::string()),
                                               shown.value("state", std::string()),
                                               shown.value("superseded_by", std::string()),
                                               shown.value("supersedes", std::string()),
                                               shown.value("confidence", 0.0)};
    }
    engine->close();
    return out;
  }

  // What the user does on the store between two runs.
  void as_user(const std::function<void(server::OrvelEngine&)>& act) const {
    auto engine = this->engine();
    act(*engine);
    engine->close();
  }

 private:
  std::string db_;
  Param param_;
};

MemoryRecord record(const std::string& id, const std::string& text, const std::string& supersedes = "",
                    bool deleted = false) {
  MemoryRecord r(id, text, "mem0");
  if (!supersedes.empty()) r.supersedes = supersedes;
  r.deleted = deleted;
  r.created_at = "2024-03-01T10:00:00";
  r.actor = "alice";
  return r;
}

// A mem0 history: a revised PIN, a code its DELETE row took away (keeping no
// text), two records of one short text, and the same shapes with longer
// texts (two records of one long text land on one memory).
std::vector<MemoryRecord> history() {
  return {record("a1", "PIN 1234"),
          record("a2", "PIN 5678", "a1"),
          record("c1", "Code 42"),
          record("c2", "", "c1", true),
          record("o1", "ok."),
          record("o2", "ok."),
          record("b1", "The garage door opens with PIN 1234"),
          record("b2", "The garage door opens with PIN 5678", "b1"),
          record("d1", "The bike lock opens with code 42"),
          record("d2", "", "d1", true),
          record("p1", "That is fine with me, thanks."),
          record("p2", "That is fine with me, thanks.")};
}
constexpr std::int64_t kRecords = 12, kMemories = 11, kLinks = 4, kRetractions = 4;

SwitchOptions with_deleted(std::int64_t cap = DEFAULT_MAX_RECORDS) {
  SwitchOptions options;
  options.include_deleted = true;
  options.max_records = cap;
  return options;
}
// Stops the run once `items` items (records, links, retractions) are done.
SwitchOptions stopped_after(int items) {
  SwitchOptions options = with_deleted();
  auto done = std::make_shared<int>(0);
  options.stop_requested = [done, items] { return ++*done >= items; };
  return options;
}

class SwitchRunAgain : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    for (const char* name : {"ORVEL_STORAGE_KEY_SOURCE", "ORVEL_STORAGE_KEY_COMMAND", "ORVEL_ALLOW_PLAINTEXT"})
      env_.unset(name);
    if (GetParam().encrypted)
      env_.set("ORVEL_STORAGE_PASSWORD", "correct horse battery");
    else
      env_.unset("ORVEL_STORAGE_PASSWORD");
  }
  Store store(const std::string& name) const { return Store(dir_, name, GetParam()); }

  orvel::testing::EnvScope env_{{"ORVEL_RERANK", "off"}};
  TempDir dir_;
};

TEST_P(SwitchRunAgain, AnUnfinishedRunRunAgainEndsAsOneWholeRun) {
  const auto source = history();
  const Store whole = store("whole.db");
  const SwitchReport first = whole.run(source, with_deleted());
  ASSERT_TRUE(first.ok()) << first.failures.front();
  EXPECT_EQ(first.imported, kMemories);
  EXPECT_EQ(first.matched, 1);
  EXPECT_EQ(first.superseded, kLinks);
  EXPECT_EQ(first.retracted, kRetractions);
  const auto expected = shape(whole.memories());
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kMemories));

  struct Case {
    const char* name;
    SwitchOptions first_run;
    bool stops;
  };
  const std::vector<Case> cases = {
      {"capped at 3 records", with_deleted(3), false},
      {"stopped in the first pass", stopped_after(3), true},
      {"stopped in the second pass", stopped_after(kRecords + 1), true},
      {"stopped in the third pass", stopped_after(kRecords + kLinks + 1), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Store again = store("case" + std::to_string(n++) + ".db");
    std::int64_t written = 0;
    if (c.stops) {
      EXPECT_THROW(again.run(source, c.first_run), StopRequested);
      written = static_cast<std::int64_t>(again.memories().size());
    } else {
      const SwitchReport capped = again.run(source, c.first_run);
      EXPECT_TRUE(capped.cap_binding);
      written = capped.imported;
    }
    const SwitchReport rest = again.run(source, with_deleted());
    EXPECT_TRUE(rest.ok()) << rest.failures.front();
    EXPECT_EQ(rest.imported, kMemories - written) << "only what the first run did not reach is added";
    EXPECT_EQ(rest.links_left_out + rest.retractions_left_out, 0);
    EXPECT_EQ(shape(again.memories()), expected);
  }
}

TEST_P(SwitchRunAgain, TheSameSourceTwiceAddsAndChangesNothing) {
  const auto source = history();
  const Store s = store("store.db");
  ASSERT_TRUE(s.run(source, with_deleted()).ok());
  const ById before = s.memories();
  const SwitchReport second = s.run(source, with_deleted());
  EXPECT_TRUE(second.ok()) << second.failures.front();
  EXPECT_EQ(second.imported, 0);
  EXPECT_EQ(second.matched, kRecords);
  EXPECT_EQ(second.superseded, 0);
  EXPECT_EQ(second.retracted, 0);
  EXPECT_EQ(second.links_left_out + second.retractions_left_out, 0);
  // Not a memory added, no state or link moved, and no memory written from
  // a record corroborated by that record read again. (p2 landed on p1's
  // memory, a record of its own: its remember is the duplicate's, as any.)
  ById after = s.memories();
  for (auto& [id, m] : after)
    if (m.text == "That is fine with me, thanks.") m.confidence = before.at(id).confidence;
  EXPECT_EQ(after, before);
  const auto lines = second.lines();
  EXPECT_EQ(lines[1], "imported   : 0 memories");
  EXPECT_EQ(lines[2], "matched    : 12 records whose text a memory here already holds; nothing was added for them");
}

// The record's times and actor are no part of its identity: a record the
// source deleted since, its times moved, retracts the memory the first run
// wrote from it (a short text too); every other record is matched.
TEST_P(SwitchRunAgain, ARecordWhoseTimesChangedIsTheSameRecord) {
  const Store s = store("store.db");
  ASSERT_TRUE(s.run(history(), with_deleted()).ok());
  auto later = history();
  for (auto& r : later) {
    r.created_at = "2024-05-01T09:00:00";
    r.updated_at = "2024-05-02T09:00:00";
    r.actor = "alice@example.org";
  }
  for (auto& r : later)
    if (r.record_id == "o1" || r.record_id == "p2") r.deleted = true;
  const SwitchReport second = s.run(later, with_deleted());
  EXPECT_TRUE(second.ok()) << second.failures.front();
  EXPECT_EQ(second.imported, 0);
  EXPECT_EQ(second.retracted, 1) << "o1's memory; p2 shares p1's, which the source keeps";
  EXPECT_EQ(second.retractions_left_out, 1);
  std::vector<std::string> ok_states;
  for (const auto& [id, m] : s.memories())
    if (m.text == "ok.") ok_states.push_back(m.state);
  std::sort(ok_states.begin(), ok_states.end());
  EXPECT_EQ(ok_states, (std::vector<std::string>{"active", "retracted"}));
}

// What the user retired since the first run (a retraction of a current
// memory, a revision of their own) stays as they left it, also when the
// source deletes that record since.
TEST_P(SwitchRunAgain, WhatTheUserRetiredSinceStaysAsItIs) {
  const Store s = store("store.db");
  ASSERT_TRUE(s.run(history(), with_deleted()).ok());
  s.as_user([](server::OrvelEngine& engine) {
    const auto id_of = [&](const std::string& text) {
      const Json listed = engine.nodes("all", 1000);
      for (const auto& entry : listed["nodes"]) {
        const std::string id = entry.value("node_id", std::string());
        if (engine.show(id)["content"] == text) return id;
      }
      return std::string();
    };
    ASSERT_FALSE(engine.retract(id_of("PIN 5678"), "no longer true").contains("error"));
    const std::string own = engine.remember("The garage door opens with PIN 9999 since May").value("node_id", "");
    ASSERT_FALSE(engine.supersede(id_of("The garage door opens with PIN 5678"), own).contains("error"));
  });
  const ById before = s.memories();
  auto later = history();
  later[1].deleted = true;  // a2, "PIN 5678": the source deleted it since
  const SwitchReport second = s.run(later, with_deleted());
  EXPECT_TRUE(second.ok()) << second.failures.front();
  EXPECT_EQ(second.imported, 0);
  EXPECT_EQ(second.superseded, 0);
  // a1's memory, "PIN 1234", historical by a2's: the deletion reaches it.
  EXPECT_EQ(second.retracted, 1);
  EXPECT_EQ(second.links_left_out + second.retractions_left_out, 0);
  ById after = s.memories();
  for (auto& [id, m] : after) {
    if (m.text == "That is fine with me, thanks.") m.confidence = before.at(id).confidence;  // p2's, as above
    if (m.text != "PIN 1234") continue;
    EXPECT_EQ(m.state, "retracted");
    m.state = before.at(id).state;
  }
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(BothWritersBothStores, SwitchRunAgain,
                         ::testing::Values(Param{Way::engine, false}, Param{Way::wire, false},
                                           Param{Way::engine, true}, Param{Way::wire, true}),
                         [](const auto& info) {
                           return std::string(info.param.way == Way::engine ? "engine" : "wire") +
                                  (info.param.encrypted ? "_encrypted" : "_plaintext");
                         });

}  // namespace rerun
}  // namespace
}  // namespace orvel::interchange::testing
