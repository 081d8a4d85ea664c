// A run the record cap cut short, run again with larger caps and at last
// without one, ends as one whole run: one table of sources (mem0, TencentDB,
// Letta, supermemory, read from their own files) and of cap sequences,
// switched through both writers over a real engine, each run on an engine
// opened anew on the store, compared memory by memory (text, state,
// confidence, and the texts it supersedes and is superseded by) with one
// whole run of the same source, with and without deleted records.
#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interchange/fixtures.hpp"
#include "interchange/switch_store.hpp"
#include "orvel/base/text.hpp"
#include "orvel/interchange/foreign.hpp"

namespace orvel::interchange::testing {
namespace {
namespace capped {

using namespace switch_store;
using Null = std::monostate;

// ---- the sources ------------------------------------------------------------------------------

// A mem0 history: (row id, memory id, new text or none, event) rows, in
// the order given (their created times rise with it).
struct Mem0Row {
  std::string id, memory;
  std::optional<std::string> text;
  std::string event = "ADD";
};
std::vector<MemoryRecord> mem0(const fs::path& folder, const std::vector<Mem0Row>& rows) {
  fs::create_directories(folder);
  SqliteFixture db(folder / "history.db");
  db.exec(MEM0_SCHEMA);
  int n = 0;
  for (const auto& r : rows) {
    const std::string at = "2024-01-01T00:00:" + std::string(n < 10 ? "0" : "") + std::to_string(n);
    ++n;
    db.insert(MEM0_INSERT, {r.id, r.memory, Null{}, r.text ? Value(*r.text) : Null{}, r.event, at, Null{},
                            r.event == "DELETE" ? 1 : 0, "alice", "user"});
  }
  return parse_mem0_store(folder / "history.db");
}

// A TencentDB data folder: the root store and instances a and b, each with
// L1 records (id, text), audit-only deletions (ids) and L0 messages (id,
// text).
struct TencentStore {
  std::string instance;
  std::vector<std::pair<std::string, std::string>> l1;
  std::vector<std::string> deleted;
  std::vector<std::pair<std::string, std::string>> l0;
};
std::vector<MemoryRecord> tencentdb(const fs::path& folder, const std::vector<TencentStore>& stores) {
  for (const auto& s : stores) {
    const fs::path at = s.instance.empty() ? folder : folder / "instances" / s.instance;
    fs::create_directories(at);
    SqliteFixture db(at / "vectors.db");
    db.exec(TENCENTDB_SCHEMA);
    int n = 0;
    for (const auto& [id, text] : s.l1) {
      const std::string at = std::to_string(1700 + n++);
      db.insert(TENCENTDB_L1_INSERT, {id, text, "u1", 0, at, at, Null{}});
    }
    for (const auto& id : s.deleted) db.insert(TENCENTDB_AUDIT_INSERT, {id, 1900 + n++, 2, "L1", "delete"});
    for (const auto& [id, text] : s.l0) {
      const int at = 1700 + n++;
      db.insert(TENCENTDB_L0_INSERT, {id, "user", text, std::to_string(at), at});
    }
  }
  return parse_tencentdb_store(folder);
}

// A Letta store: blocks (id, head value, its history values, deleted),
// archival passages (id, text, deleted) and messages (id, text).
struct LettaBlock {
  std::string id, value;
  std::vector<std::string> history = {};
  bool deleted = false;
};
struct LettaRow {
  std::string id, text;
  bool deleted = false;
};
std::vector<MemoryRecord> letta(const fs::path& folder, const std::vector<LettaBlock>& blocks,
                                const std::vector<LettaRow>& passages, const std::vector<LettaRow>& messages) {
  fs::create_directories(folder);
  SqliteFixture db(folder / "sqlite.db");
  db.exec(LETTA_SCHEMA);
  int n = 0;
  for (const auto& b : blocks) {
    ++n;
    const std::string day = "2024-01-" + std::string(n < 10 ? "0" : "") + std::to_string(n);
    db.insert("INSERT INTO block (id, label, value, description, is_deleted, created_at, updated_at) VALUES "
              "(?, 'human', ?, Null, ?, ?, ?)",
              {b.id, b.value, b.deleted ? 1 : 0, day, day});
    for (std::size_t i = 0; i < b.history.size(); ++i)
      db.insert("INSERT INTO block_history (id, block_id, sequence_number, label, value, actor_type, actor_id, "
                "created_at) VALUES (?, ?, ?, 'human', ?, 'agent', Null, ?)",
                {b.id + "-h" + std::to_string(i), b.id, static_cast<std::int64_t>(i), b.history[i], day});
  }
  for (const auto& p : passages)
    db.insert("INSERT INTO archival_passages (id, text, metadata_, tags, organization_id, archive_id, _created_by_id, "
              "is_deleted, created_at, updated_at) VALUES (?, ?, Null, Null, 'org', 'arc', 'u1', ?, ?, ?)",
              {p.id, p.text, p.deleted ? 1 : 0, "2024-02-" + p.id.substr(1), "2024-02-" + p.id.substr(1)});
  int sequence = 0;
  for (const auto& m : messages)
    db.insert("INSERT INTO messages (id, role, text, content, model, name, agent_id, conversation_id, sequence_id, "
              "is_deleted, created_at) VALUES (?, 'user', ?, Null, Null, Null, 'agent', 'c1', ?, ?, '2024-03-01')",
              {m.id, m.text, ++sequence, m.deleted ? 1 : 0});
  return parse_letta_store(folder);
}

// ---- the table --------------------------------------------------------------------------------

// A cap of a run; none for a run without one.
using Caps = std::vector<std::optional<std::int64_t>>;
struct Case {
  std::string name;
  std::function<std::vector<MemoryRecord>(const fs::path&)> source;
  std::vector<Caps> sequences;
};

const std::string kMonday = "The team meets on Mondays at nine", kTuesday = "The team meets on Tuesdays at ten",
                  kFriday = "The team meets on Fridays at noon";
const std::string kKey = "The spare key is under the blue flowerpot";
const std::string kGymSix = "The gym opens at six";
const std::string kThursday = "The dentist is on Thursday at nine", kFridayDentist = "The dentist is on Friday at nine";

std::vector<Case> cases() {
  std::vector<Case> out;
  // A revision's text that a later memory of the source holds: one whole
  // run leaves Mondays historical, one Tuesdays current and Fridays current.
  out.push_back({"mem0: the team meets on Tuesdays",
                 [](const fs::path& f) {
                   return mem0(f, {{"h1", "m1", kMonday},
                                   {"h2", "m1", kTuesday, "UPDATE"},
                                   {"h3", "m1", kFriday, "UPDATE"},
                                   {"h4", "m2", kTuesday}});
                 },
                 {{3, std::nullopt}, {1, 2, std::nullopt}, {-1, std::nullopt}}});
  // Beside that: a text that a deleted memory and a current one share; a
  // revision back to the text of the first version; DELETE rows that kept
  // no text; short texts; a memory whose text comes back, so that one of its
  // links would close a loop (the link made first stands, the later one is
  // refused), and whose text a later memory holds and revises.
  out.push_back({"mem0: shared texts, a revision back, deletions",
                 [](const fs::path& f) {
                   return mem0(f, {{"h1", "m1", kMonday},
                                   {"h2", "m1", kTuesday, "UPDATE"},
                                   {"h3", "m1", kFriday, "UPDATE"},
                                   {"h4", "m2", kTuesday},
                                   {"h5", "m3", kKey},
                                   {"h6", "m3", std::nullopt, "DELETE"},
                                   {"h7", "m4", kKey},
                                   {"h8", "m5", "Code 42"},
                                   {"h9", "m5", "Code 43", "UPDATE"},
                                   {"h10", "m6", "Code 42"},
                                   {"h11", "m7", kThursday},
                                   {"h12", "m7", kFridayDentist, "UPDATE"},
                                   {"h13", "m7", kThursday, "UPDATE"},
                                   {"h14", "m8", "The car is parked on level three"},
                                   {"h15", "m8", std::nullopt, "DELETE"},
                                   {"h16", "m9", kGymSix},
                                   {"h17", "m9", "The gym opens at seven", "UPDATE"},
                                   {"h18", "m9", kGymSix, "UPDATE"},
                                   {"h19", "m9", "The gym opens at eight", "UPDATE"},
                                   {"h20", "n1", kGymSix},
                                   {"h21", "n1", "The gym opens at nine", "UPDATE"}});
                 },
                 {{6, std::nullopt}, {4, 4, 8, std::nullopt}, {6, 6, 12, std::nullopt}, {2, 5, 11, std::nullopt},
                  {9, 9, 18, std::nullopt}, {11, 4, std::nullopt}}});
  // One id deleted in the root store and in both instances (each deletion
  // keeps no text: one placeholder for all), a text two instances share, an
  // L1 record of that id in one instance, an L0 message beside it.
  out.push_back({"tencentdb: a root and two instances",
                 [](const fs::path& f) {
                   return tencentdb(
                       f, {{"",
                            {{"t1", "The office wifi password is hunter2"}, {"t2", "Parking is on level two today"}},
                            {"g1"},
                            {{"g1", "Could you note down the server room code?"}}},
                           {"a", {{"t1", "The office wifi password is hunter2"}}, {"g1", "g2"}, {}},
                           {"b",
                            {{"g1", "The server room code is 5150 Falcon"}, {"t3", "The badge office closes at five"}},
                            {"g2"},
                            {{"g1", "Could you note down the server room code?"}}}});
                 },
                 {{4, std::nullopt}, {3, 3, 6, std::nullopt}, {4, 9, std::nullopt}, {5, 8, std::nullopt}}});
  // A block whose middle revision is another block's value; a deleted block
  // whose old value a current passage holds; a deleted passage whose text
  // a current one holds; two messages of one text.
  out.push_back({"letta: blocks, passages, messages",
                 [](const fs::path& f) {
                   return letta(f,
                                {{"b1", "The user's name is Frank Moss",
                                  {"The user's name is Frank", "The user's name is Franklin"}},
                                 {"b2", "The user's name is Franklin"},
                                 {"b3", "The user lives in Bergen", {"The user lives in Oslo"}, true}},
                                {{"p1", "The user lives in Oslo"},
                                 {"p2", "Archival: the cat is named Miso", true},
                                 {"p3", "Archival: the cat is named Miso"}},
                                {{"x1", "Hello there, how are you today?"}, {"x2", "Hello there, how are you today?"}});
                 },
                 {{3, std::nullopt}, {2, 2, 5, std::nullopt}, {3, 7, std::nullopt}, {4, 8, std::nullopt}}});
  // An entry whose middle version another entry holds, a forgotten entry
  // whose text a live one holds, a version back to its first text.
  out.push_back({"supermemory: versions and forgotten entries",
                 [](const fs::path& f) {
                   return supermemory(f, R"([
  {"id": "s3", "memory": "The meeting is in room twelve", "version": 3,
   "history": [{"id": "s1", "memory": "The meeting is in room ten", "version": 1},
               {"id": "s2", "memory": "The meeting is in room eleven", "version": 2, "parentMemoryId": "s1"}]},
  {"id": "r1", "memory": "The meeting is in room eleven"},
  {"id": "f2", "memory": "The locker combination is 1-2-3", "version": 2, "isForgotten": true,
   "history": [{"id": "f1", "memory": "The locker combination is 3-2-1", "version": 1}]},
  {"id": "k1", "memory": "The locker combination is 3-2-1"},
  {"id": "v3", "memory": "The bus leaves at seven", "version": 3,
   "history": [{"id": "v1", "memory": "The bus leaves at seven", "version": 1},
               {"id": "v2", "memory": "The bus leaves at eight", "version": 2, "parentMemoryId": "v1"}]}
])");
                 },
                 {{3, std::nullopt}, {2, 2, 5, std::nullopt}, {3, 6, std::nullopt}, {4, 9, std::nullopt}}});
  return out;
}

// Every memory as its text, state and confidence, and the texts of what
// supersedes it and of what it supersedes, in order.
std::vector<std::string> memory_by_memory(const ById& memories) {
  const auto text_of = [&](const std::string& id) {
    const auto it = memories.find(id);
    return id.empty() ? std::string("-") : it == memories.end() ? id : it->second.text;
  };
  std::vector<std::string> out;
  for (const auto& [id, m] : memories)
    out.push_back(m.text + " | " + m.state + " | confidence " + base::float_repr(m.confidence) + " | by " +
                  text_of(m.superseded_by) + " | after " + text_of(m.supersedes));
  std::sort(out.begin(), out.end());
  return out;
}

std::string named(const Caps& caps) {
  std::string out;
  for (const auto& cap : caps) out += (out.empty() ? "" : ", ") + (cap ? std::to_string(*cap) : std::string("none"));
  return out;
}

class SwitchCapped : public SwitchStoreTest {
 protected:
  // For each case, a whole run on a store of its own, and on a new store
  // each sequence of caps that `sequences_of` gives for the case's records:
  // the memories the sequence leaves are those of the whole run.
  void expect_whole_runs(const std::function<std::vector<Caps>(const Case&, std::size_t records)>& sequences_of,
                         const std::vector<bool>& include_deleted = {false, true}) {
    int n = 0;
    for (const auto& c : cases()) {
      const std::string at = std::to_string(n++);
      const auto source = c.source(dir_ / ("source" + at));
      for (const bool deleted : include_deleted) {
        SwitchOptions whole_run;
        whole_run.include_deleted = deleted;
        const std::string name = at + (deleted ? "d" : "");
        const Store whole = store("whole" + name + ".db");
        // A link that would close a loop is refused, in every run that
        // tries it; no run fails otherwise.
        const SwitchReport report = whole.run(source, whole_run);
        const auto refusals = report.failures;
        const auto expected_failures = [&](const SwitchReport& run) {
          for (const auto& failure : run.failures)
            EXPECT_NE(std::find(refusals.begin(), refusals.end(), failure), refusals.end()) << failure;
        };
        for (const auto& failure : refusals) ASSERT_TRUE(failure.ends_with("refused by the engine")) << failure;
        const auto expected = memory_by_memory(whole.memories());
        int m = 0;
        for (const auto& caps : sequences_of(c, source.size())) {
          SCOPED_TRACE(c.name + (deleted ? ", deleted records asked for" : "") + "; caps " + named(caps));
          const Store s = store("case" + name + "-" + std::to_string(m++) + ".db");
          for (const auto& cap : caps) {
            SwitchOptions options = whole_run;
            if (cap) options.max_records = *cap;
            const SwitchReport run = s.run(source, options);
            expected_failures(run);
            EXPECT_EQ(run.cap_binding, cap.has_value());
          }
          EXPECT_EQ(memory_by_memory(s.memories()), expected);
        }
      }
    }
  }
};

// Each sequence of caps of the table ends where one whole run ends.
TEST_P(SwitchCapped, RunsCappedThenRunAgainEndAsOneWholeRun) {
  expect_whole_runs([](const Case& c, std::size_t) { return c.sequences; });
}

INSTANTIATE_TEST_SUITE_P(BothWriters, SwitchCapped,
                         ::testing::Values(Param{Way::engine, false}, Param{Way::wire, false}),
                         [](const auto& info) { return info.param.way == Way::engine ? "engine" : "wire"; });

// The same on an encrypted store, where every opening unlocks it anew: the
// first sequence of each source, deleted records asked for.
class SwitchCappedEncryptedSlow : public SwitchCapped {};
TEST_P(SwitchCappedEncryptedSlow, RunsCappedThenRunAgainEndAsOneWholeRun) {
  expect_whole_runs([](const Case& c, std::size_t) { return std::vector<Caps>{c.sequences.front()}; }, {true});
}

INSTANTIATE_TEST_SUITE_P(BothWriters, SwitchCappedEncryptedSlow,
                         ::testing::Values(Param{Way::engine, true}, Param{Way::wire, true}),
                         [](const auto& info) { return info.param.way == Way::engine ? "engine" : "wire"; });

// A run capped after any one record, then a run without a cap, ends where
// one whole run ends.
class SwitchCappedSlow : public SwitchCapped {};
TEST_P(SwitchCappedSlow, ACapAfterAnyRecordThenNoCapEndsAsOneWholeRun) {
  expect_whole_runs([](const Case&, std::size_t records) {
    std::vector<Caps> out;
    for (std::int64_t cut = 1; cut < static_cast<std::int64_t>(records); ++cut) out.push_back({cut, std::nullopt});
    return out;
  });
}

INSTANTIATE_TEST_SUITE_P(EngineWriter, SwitchCappedSlow, ::testing::Values(Param{Way::engine, false}),
                         [](const auto&) { return "plaintext"; });

}  // namespace capped
}  // namespace
}  // namespace orvel::interchange::testing
