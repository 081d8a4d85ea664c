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

#include "orvel/interchange/foreign.hpp"
#include "orvel/interchange/switch.hpp"
#include "orvel/interchange/writers.hpp"
#include "interchange/engine_client.hpp"
#include "interchange/fixtures.hpp"
#include "interchange/switch_store.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/transfer/export_file.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/offline_opener.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

namespace orvel::interchange::testing {
namespace {
namespace rerun {

using orvel::testing::TempDir;
using namespace switch_store;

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

class SwitchRunAgain : public SwitchStoreTest {};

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
  // Not a memory added, no state or link moved, and no memory corroborated
  // again by a record read again (p2 landed on p1's memory and corroborated
  // it in the first run only).
  EXPECT_EQ(s.memories(), before);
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
  later[7].deleted = true;  // b2: its memory the user retired behind one of their own
  const SwitchReport second = s.run(later, with_deleted());
  EXPECT_TRUE(second.ok()) << second.failures.front();
  EXPECT_EQ(second.imported, 0);
  EXPECT_EQ(second.superseded, 0);
  // a1's and b1's memories, historical by a2's and b2's, which records of
  // the run were written from: the deletions reach them. b2's memory stays
  // behind the user's.
  EXPECT_EQ(second.retracted, 2);
  EXPECT_EQ(second.links_left_out + second.retractions_left_out, 0);
  ById after = s.memories();
  for (auto& [id, m] : after) {
    if (m.text != "PIN 1234" && m.text != "The garage door opens with PIN 1234") continue;
    EXPECT_EQ(m.state, "retracted") << m.text;
    m.state = before.at(id).state;
  }
  EXPECT_EQ(after, before);
}

// A record corroborates a memory at most once, however often the source is
// run: two supermemory entries of one long text share one memory, and the
// user's own memory holds the text of a third; four runs leave confidence
// and class as the first left them, and every later record is matched.
// When the source deletes the records since, a run with deleted records
// asked for leaves the user's memory current.
TEST_P(SwitchRunAgain, ARecordCorroboratesAMemoryOnce) {
  const std::string shared = "The quarterly report is due on the first Monday of the month";
  const std::string users = "The dentist appointment is on Thursday at nine";
  const auto source = [&](bool deleted) {
    std::vector<MemoryRecord> out;
    for (const auto& [id, text] : std::vector<std::pair<std::string, std::string>>{
             {"e1", shared}, {"e2", shared}, {"e3", users}}) {
      MemoryRecord r(id, text, "supermemory");
      r.created_at = "2024-04-0" + id.substr(1);
      r.deleted = deleted && id != "e1";
      out.push_back(std::move(r));
    }
    return out;
  };
  const Store s = store("store.db");
  s.as_user([&](server::OrvelEngine& engine) { ASSERT_FALSE(engine.remember(users).contains("error")); });
  const auto class_of = [&] {
    std::map<std::string, std::pair<std::string, double>> out;
    auto engine = s.engine();
    const Json listed = engine->nodes("all", 1000);
    for (const auto& entry : listed["nodes"]) {
      const Json shown = engine->show(entry.value("node_id", std::string()));
      out[shown.value("content", std::string())] = {shown.value("classification", std::string()),
                                                    shown.value("confidence", 0.0)};
    }
    engine->close();
    return out;
  };
  const auto before = class_of();
  std::optional<ById> after_first;
  std::map<std::string, std::pair<std::string, double>> classes;
  for (int run = 1; run <= 4; ++run) {
    SCOPED_TRACE(run);
    const SwitchReport report = s.run(source(false), with_deleted());
    EXPECT_TRUE(report.ok()) << report.failures.front();
    EXPECT_EQ(report.imported, run == 1 ? 1 : 0);
    EXPECT_EQ(report.matched, run == 1 ? 2 : 3);
    if (!after_first) {
      after_first = s.memories();
      classes = class_of();
      EXPECT_GT(classes.at(users).second, before.at(users).second) << "the record corroborates the user's memory";
      continue;
    }
    EXPECT_EQ(s.memories(), *after_first);
    EXPECT_EQ(class_of(), classes);
  }
  // The memory keeps the records that landed on it in its record, sealed
  // with it in an encrypted store.
  EXPECT_EQ(s.holds("source_id=e3"), !GetParam().encrypted);
  const SwitchReport deleted = s.run(source(true), with_deleted());
  EXPECT_TRUE(deleted.ok()) << deleted.failures.front();
  EXPECT_EQ(deleted.retracted, 0);
  EXPECT_EQ(deleted.retractions_left_out, 2);
  for (const auto& [id, m] : s.memories()) EXPECT_EQ(m.state, "active") << m.text;
  // Forgotten, each memory takes with it every record that landed on it.
  s.forget({shared, users});
  const SwitchReport forgotten = s.run(source(false), with_deleted());
  EXPECT_EQ(forgotten.imported, 0);
  EXPECT_EQ(forgotten.forgotten_here, 3);
  EXPECT_TRUE(s.memories().empty());
}

// A Letta store: a block of three revisions (the middle one "The user's
// name is Franklin"), a block without revisions, two archival passages.
// `changed`: the second block's value changed since (its stamp moved), a new
// passage, and the Miso passage marked deleted.
std::vector<MemoryRecord> letta(const TempDir& dir, const std::string& name, bool changed) {
  using Null = std::monostate;
  const fs::path folder = dir / name;
  fs::create_directories(folder);
  SqliteFixture db(folder / "sqlite.db");
  db.exec(LETTA_SCHEMA);
  const char* block =
      "INSERT INTO block (id, label, value, description, is_deleted, created_at, updated_at) VALUES (?, ?, ?, ?, 0, ?, "
      "?)";
  const char* revision =
      "INSERT INTO block_history (id, block_id, sequence_number, label, value, actor_type, actor_id, created_at) "
      "VALUES (?, 'b1', ?, 'human', ?, 'agent', Null, ?)";
  const char* passage =
      "INSERT INTO archival_passages (id, text, metadata_, tags, organization_id, archive_id, _created_by_id, "
      "is_deleted, created_at, updated_at) VALUES (?, ?, Null, Null, 'org', 'arc', 'u1', ?, ?, ?)";
  db.insert(block, {"b1", "human", "The user's name is Frank Moss", Null{}, "2024-01-01", "2024-01-03"})
      .insert(revision, {"h1", 1, "The user's name is Frank", "2024-01-01"})
      .insert(revision, {"h2", 2, "The user's name is Franklin", "2024-01-02"});
  if (changed)
    db.insert(block, {"b2", "home", "The user lives in Bergen now", Null{}, "2024-01-01", "2024-06-01"});
  else
    db.insert(block, {"b2", "home", "The user lives in Oslo", Null{}, "2024-01-01", "2024-01-01"});
  db.insert(passage, {"p1", "Archival: the cat is named Miso", changed ? 1 : 0, "2024-02-01", "2024-02-01"})
      .insert(passage, {"p2", "Archival: the dog is named Rex", 0, "2024-02-02", "2024-02-02"});
  if (changed) db.insert(passage, {"p3", "Archival: the parrot is named Kiwi", 0, "2024-07-01", "2024-07-01"});
  return parse_letta_store(folder);
}

const std::vector<std::string> kForgotten = {"Archival: the cat is named Miso", "The user's name is Franklin",
                                             "The user lives in Oslo"};
const std::string kForgottenLine = "left alone : 2 records whose memory was forgotten here; not brought in again";

// The memories the user forgot (one a middle revision) are not brought in
// again by the same source, nor by the source changed since with deleted
// records asked for, nor as a block's new head whose old head was
// forgotten; the forget left none of their words in the store; a new
// record comes in.
TEST_P(SwitchRunAgain, AMemoryTheUserForgotIsNotBroughtBack) {
  const Store s = store("store.db");
  const auto source = letta(dir_, "letta", false);
  const SwitchReport first = s.run(source, with_deleted());
  ASSERT_TRUE(first.ok()) << first.failures.front();
  EXPECT_EQ(first.imported, 6);
  EXPECT_EQ(first.superseded, 2);
  s.forget(kForgotten);
  const auto kept = shape(s.memories());
  EXPECT_EQ(kept, (std::vector<std::string>{"Archival: the dog is named Rex | active | by - | after -",
                                            "The user's name is Frank Moss | active | by - | after The user's name is Frank",
                                            "The user's name is Frank | historical | by The user's name is Frank Moss | after -"}));
  const auto records = s.tombstone_records();
  EXPECT_EQ(records.size(), 3u);
  // A word in a plaintext store; in an encrypted one, where four sealed
  // bytes may spell a short word by chance, the whole text.
  const auto left_in_store = [&](const std::string& word, const std::string& text) {
    return s.holds(GetParam().encrypted ? text : word);
  };
  const std::vector<std::pair<std::string, std::string>> words = {
      {"Miso", kForgotten[0]}, {"Franklin", kForgotten[1]}, {"Oslo", kForgotten[2]}};
  for (const auto& [word, text] : words) {
    EXPECT_FALSE(left_in_store(word, text)) << word;
    for (const auto& r : records) EXPECT_EQ(r.find(word), std::string::npos) << r;
  }
  // Sealed in an encrypted store: not even the record's id reads in clear.
  for (const auto& r : records) EXPECT_EQ(r.find("imported_from="), GetParam().encrypted ? std::string::npos : 0u) << r;

  const SwitchReport again = s.run(source, with_deleted());
  EXPECT_TRUE(again.ok()) << again.failures.front();
  EXPECT_EQ(again.imported, 0);
  EXPECT_EQ(again.forgotten_here, 3);
  EXPECT_EQ(again.matched, 3);
  EXPECT_EQ(again.superseded + again.retracted + again.unresolved_predecessors, 0);
  const auto lines = again.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "left alone : 3 records whose memory was forgotten here; not brought in again"),
            lines.end());
  EXPECT_EQ(shape(s.memories()), kept);

  const SwitchReport changed = s.run(letta(dir_, "letta-later", true), with_deleted());
  EXPECT_TRUE(changed.ok()) << changed.failures.front();
  EXPECT_EQ(changed.imported, 1) << "the new passage";
  EXPECT_EQ(changed.forgotten_here, 3);
  EXPECT_EQ(changed.retracted, 0);
  auto now = kept;
  now.push_back("Archival: the parrot is named Kiwi | active | by - | after -");
  std::sort(now.begin(), now.end());
  EXPECT_EQ(shape(s.memories()), now);
  auto later = words;
  later.emplace_back("Bergen", "The user lives in Bergen now");
  for (const auto& [word, text] : later) EXPECT_FALSE(left_in_store(word, text)) << word;
}

// An export of the store and an import of it keep what was forgotten: the
// same source switched into the imported store brings nothing back.
TEST_P(SwitchRunAgain, AnExportAndImportKeepWhatWasForgotten) {
  const Store s = store("store.db");
  const auto source = letta(dir_, "letta", false);
  ASSERT_TRUE(s.run(source, with_deleted()).ok());
  s.forget(kForgotten);
  transfer::export_store(s.db(), dir_ / "export.jsonl.gz", export_options());
  const Store imported(dir_, "imported.db", GetParam(), false);
  transfer::import_store(imported.db(), dir_ / "export.jsonl.gz", import_options());
  const SwitchReport again = imported.run(source, with_deleted());
  EXPECT_TRUE(again.ok()) << again.failures.front();
  EXPECT_EQ(again.imported, 0);
  EXPECT_EQ(again.forgotten_here, 3);
  EXPECT_EQ(shape(imported.memories()), shape(s.memories()));
}

// A TencentDB data folder whose root store holds the L1 record r1. `later`:
// since then an L0 message of the root and an L1 record of an instance
// came, both r1 and of the same time.
std::vector<MemoryRecord> tencentdb(const TempDir& dir, const std::string& name, bool later) {
  using Null = std::monostate;
  fs::create_directories(dir / name / "instances" / "work");
  SqliteFixture root(dir / name / "vectors.db");
  SqliteFixture work(dir / name / "instances" / "work" / "vectors.db");
  for (auto* db : {&root, &work}) db->exec(TENCENTDB_SCHEMA);
  root.insert(TENCENTDB_L1_INSERT, {"r1", "The alarm code is 4455 Jaguarmint.", "u1", 0, "1700", Null{}, Null{}});
  if (later) {
    root.insert(TENCENTDB_L0_INSERT, {"r1", "user", "Please keep the alarm code safe for me.", "1700", 1700});
    work.insert(TENCENTDB_L1_INSERT, {"r1", "The office alarm code is 9911 Redwing.", "u1", 0, "1700", Null{}, Null{}});
  }
  return parse_tencentdb_store(dir / name);
}

// A TencentDB L1 record, an L0 message of the same id and the record of
// another instance are records of their own: the L1 record's memory
// forgotten, the other two come in, and stay as they are run again.
TEST_P(SwitchRunAgain, TheLayerAndInstanceOfAForgottenRecordAreItsOwn) {
  const Store s = store("store.db");
  ASSERT_TRUE(s.run(tencentdb(dir_, "first", false), with_deleted()).ok());
  s.forget({"The alarm code is 4455 Jaguarmint."});
  const auto later = tencentdb(dir_, "later", true);
  for (const std::int64_t imported : {2, 0}) {
    const SwitchReport run = s.run(later, with_deleted());
    EXPECT_TRUE(run.ok()) << run.failures.front();
    EXPECT_EQ(run.imported, imported);
    EXPECT_EQ(run.matched, 2 - imported);
    EXPECT_EQ(run.forgotten_here, 1);
  }
  std::vector<std::string> texts;
  for (const auto& [id, m] : s.memories()) texts.push_back(m.text);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"Please keep the alarm code safe for me.",
                                             "The office alarm code is 9911 Redwing."}));
}

// A TencentDB store of the L1 records r1 (`alarm`, or none when the source
// deleted it since: only its audit entry stays) and r2, and an L0 message
// of the id r1.
std::vector<MemoryRecord> alarm_store(const TempDir& dir, const std::string& name,
                                      const std::optional<std::string>& alarm, const std::string& stamp = "1700") {
  using Null = std::monostate;
  fs::create_directories(dir / name);
  SqliteFixture db(dir / name / "vectors.db");
  db.exec(TENCENTDB_SCHEMA);
  if (alarm)
    db.insert(TENCENTDB_L1_INSERT, {"r1", *alarm, "u1", 0, "1700", stamp, Null{}});
  else
    db.insert(TENCENTDB_AUDIT_INSERT, {"r1", 1900, 2, "L1", "delete"});
  db.insert(TENCENTDB_L1_INSERT, {"r2", "The garden gate sticks in the rain.", "u1", 0, "1701", "1701", Null{}});
  db.insert(TENCENTDB_L0_INSERT, {"r1", "user", "Could you note down the alarm code?", "1700", 1700});
  return parse_tencentdb_store(dir / name);
}

// A TencentDB deletion since an earlier run arrives as an audit entry that
// kept no text: with deleted records asked for, it retracts every memory an
// earlier run wrote from that L1 record (its text edited in place since, too)
// and writes no placeholder; the L0 message of the same id stays. Without
// them asked for, those memories stay as they are. A first run of the
// deleted store writes the placeholder, retracted, as before.
TEST_P(SwitchRunAgain, ATencentDbDeletionRetractsTheMemoriesWrittenFromItsRecord) {
  const std::string first_code = "The alarm code is 4455 Jaguarmint.", second_code = "The alarm code is 7788 Jaguarmint.";
  const Store s = store("store.db");
  ASSERT_TRUE(s.run(alarm_store(dir_, "v1", first_code), with_deleted()).ok());
  const SwitchReport edited = s.run(alarm_store(dir_, "v2", second_code, "1800"), with_deleted());
  ASSERT_TRUE(edited.ok()) << edited.failures.front();
  EXPECT_EQ(edited.imported, 1);
  const auto deleted = alarm_store(dir_, "v3", std::nullopt);
  const auto states = [&] {
    std::map<std::string, std::string> out;
    for (const auto& [id, m] : s.memories()) out[m.text] = m.state;
    return out;
  };
  const auto before = states();

  SwitchOptions left = with_deleted();
  left.include_deleted = false;
  const SwitchReport kept = s.run(deleted, left);
  EXPECT_TRUE(kept.ok()) << kept.failures.front();
  EXPECT_EQ(kept.skipped_deleted, 1);
  EXPECT_EQ(states(), before);

  for (const std::int64_t retracted : {2, 0}) {
    const SwitchReport run = s.run(deleted, with_deleted());
    EXPECT_TRUE(run.ok()) << run.failures.front();
    EXPECT_EQ(run.imported, 0);
    EXPECT_EQ(run.retracted, retracted);
    EXPECT_EQ(run.retractions_left_out, 0);
  }
  EXPECT_EQ(states(), (std::map<std::string, std::string>{{first_code, "retracted"},
                                                          {second_code, "retracted"},
                                                          {"Could you note down the alarm code?", "active"},
                                                          {"The garden gate sticks in the rain.", "active"}}));

  const Store fresh = store("fresh.db");
  const SwitchReport first = fresh.run(deleted, with_deleted());
  EXPECT_TRUE(first.ok()) << first.failures.front();
  EXPECT_EQ(first.imported, 3);
  EXPECT_EQ(first.retracted, 1);
  std::vector<std::string> retracted;
  for (const auto& [id, m] : fresh.memories())
    if (m.state == "retracted") retracted.push_back(m.text);
  EXPECT_EQ(retracted, (std::vector<std::string>{"[deleted in tencentdb] the source recorded that memory r1 was "
                                                 "deleted and did not keep its text"}));
}

// Memories the version before the layers wrote from a TencentDB L1 record r1
// and from the L0 message r1 of another text, their lines naming no layer:
// r1 deleted at the source since, a run with deleted records asked for
// retracts only the L1 record's memory, and writes no placeholder; the
// message's memory, which the current message r1 still lands on, stays.
TEST_P(SwitchRunAgain, ADeletionFindsWhatAnEarlierVersionWroteAndLayersStayApart) {
  const Store s = store("store.db");
  const std::string alarm = "The alarm code is 4455 Jaguarmint.", message = "Could you note down the alarm code?";
  s.as_user([&](server::OrvelEngine& engine) {
    for (const auto& [text, line] : std::vector<std::pair<std::string, std::string>>{
             {alarm, "imported_from=tencentdb source_id=r1 source_created_at=1700 source_actor=u1"},
             {message, "imported_from=tencentdb source_id=r1 source_created_at=1700 source_actor=user"}}) {
      server::RememberRequest request;
      request.content = text;
      request.context = line;
      ASSERT_FALSE(engine.remember(request).contains("error"));
    }
  });
  const SwitchReport run = s.run(alarm_store(dir_, "deleted", std::nullopt), with_deleted());
  EXPECT_TRUE(run.ok()) << run.failures.front();
  EXPECT_EQ(run.retracted, 1);
  EXPECT_EQ(run.imported, 1) << "r2, the garden gate";
  std::map<std::string, std::string> states;
  for (const auto& [id, m] : s.memories()) states[m.text] = m.state;
  EXPECT_EQ(states, (std::map<std::string, std::string>{{alarm, "retracted"},
                                                        {message, "active"},
                                                        {"The garden gate sticks in the rain.", "active"}}));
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
