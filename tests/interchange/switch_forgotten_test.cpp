// A forgotten memory stays forgotten whatever the source later does to its
// record: one table of sources (mem0, TencentDB, Letta, supermemory, read
// from their own files) and of what changes in them between runs, switched
// through both writers over a real engine, each run on an engine opened anew
// on the store. A forget of an old version of a record whose newer version
// the store keeps stops no later version of it, also once the store is
// restored from a backup or imported from an export. After every case, an
// export of the store holds none of the forgotten texts, and in a plaintext
// store no file under its folder holds one whole.
#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "interchange/fixtures.hpp"
#include "interchange/switch_store.hpp"
#include "orvel/backup/backup.hpp"
#include "orvel/interchange/foreign.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/transfer/export_file.hpp"
#include "orvel/transfer/gzip_stream.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

namespace orvel::interchange::testing {
namespace {
namespace forgotten {

using namespace switch_store;
using Null = std::monostate;

// ---- the sources, each version written into a folder of its own ---------------------------

// A mem0 history of one memory m1: `text` at `stamp` (its row's updated
// time when `updated`, else its created time), then the UPDATE rows given
// (id, text).
std::vector<MemoryRecord> mem0(const fs::path& folder, const std::string& text, const std::string& stamp,
                               bool updated, const std::vector<std::pair<std::string, std::string>>& updates = {}) {
  fs::create_directories(folder);
  SqliteFixture db(folder / "history.db");
  db.exec(MEM0_SCHEMA);
  db.insert(MEM0_INSERT, {"h1", "m1", Null{}, text, "ADD", "2024-01-01T00:00:00", updated ? Value(stamp) : Null{}, 0,
                          "alice", "user"});
  for (const auto& [id, newer] : updates)
    db.insert(MEM0_INSERT, {id, "m1", text, newer, "UPDATE", "2024-07-01T00:00:00", Null{}, 0, "alice", "user"});
  return parse_mem0_store(folder / "history.db");
}

// A TencentDB data folder: each (instance, layer, id, text, stamp) row; the
// root store for an empty instance.
struct TencentRow {
  std::string instance, layer, id, text, stamp;
  int version = 0;  // an L1 record's
};
std::vector<MemoryRecord> tencentdb(const fs::path& folder, const std::vector<TencentRow>& rows) {
  for (const std::string instance : {"", "work"}) {
    const fs::path at = instance.empty() ? folder : folder / "instances" / instance;
    fs::create_directories(at);
    SqliteFixture db(at / "vectors.db");
    db.exec(TENCENTDB_SCHEMA);
    for (const auto& r : rows) {
      if (r.instance != instance) continue;
      if (r.layer == "L1")
        db.insert(TENCENTDB_L1_INSERT, {r.id, r.text, "u1", r.version, "1700", r.stamp, Null{}});
      else
        db.insert(TENCENTDB_L0_INSERT, {r.id, "user", r.text, r.stamp, 1700});
    }
  }
  return parse_tencentdb_store(folder);
}

// A Letta store: blocks (id, value, updated time, deleted), their history
// rows (id, block, sequence number, value, created time) and passages (id,
// text, updated time, deleted).
struct LettaBlock {
  std::string id, value, updated;
  bool deleted = false;
};
struct LettaRevision {
  std::string id, block;
  int sequence;
  std::string value, created;
};
struct LettaPassage {
  std::string id, text, updated;
  bool deleted = false;
};
std::vector<MemoryRecord> letta(const fs::path& folder, const std::vector<LettaBlock>& blocks,
                                const std::vector<LettaRevision>& revisions = {},
                                const std::vector<LettaPassage>& passages = {}) {
  fs::create_directories(folder);
  SqliteFixture db(folder / "sqlite.db");
  db.exec(LETTA_SCHEMA);
  for (const auto& b : blocks)
    db.insert("INSERT INTO block (id, label, value, description, is_deleted, created_at, updated_at) VALUES "
              "(?, 'human', ?, Null, ?, '2024-01-01', ?)",
              {b.id, b.value, b.deleted ? 1 : 0, b.updated});
  for (const auto& r : revisions)
    db.insert("INSERT INTO block_history (id, block_id, sequence_number, label, value, actor_type, actor_id, "
              "created_at) VALUES (?, ?, ?, 'human', ?, 'agent', Null, ?)",
              {r.id, r.block, r.sequence, r.value, r.created});
  for (const auto& p : passages)
    db.insert("INSERT INTO archival_passages (id, text, metadata_, tags, organization_id, archive_id, _created_by_id, "
              "is_deleted, created_at, updated_at) VALUES (?, ?, Null, Null, 'org', 'arc', 'u1', ?, '2024-02-01', ?)",
              {p.id, p.text, p.deleted ? 1 : 0, p.updated});
  return parse_letta_store(folder);
}

// A supermemory entry of `text`, with the id and times given (none where
// empty).
std::string entry(const std::string& id, const std::string& text, const std::string& created,
                  const std::string& updated) {
  std::string out = "{";
  if (!id.empty()) out += R"("id": ")" + id + R"(", )";
  out += R"("memory": ")" + text + R"(")";
  if (!created.empty()) out += R"(, "createdAt": ")" + created + R"(")";
  if (!updated.empty()) out += R"(, "updatedAt": ")" + updated + R"(")";
  return out + "}";
}

// ---- the table --------------------------------------------------------------------------------

// What becomes of the store after a run's forget: it stays, or the runs
// after go on in a store restored from its backup, or imported from its
// export.
enum class Then { stays, restored, imported };
// Who wrote the forget's tombstones: this version, or an earlier one (each
// identity stamped as it landed; or that beside what this version keeps).
enum class By { this_version, rule_before, version_before };

// One switch run: its source, whether deleted records were asked for, what
// the user forgets after it, and what it must report (-1: not checked).
struct Run {
  std::function<std::vector<MemoryRecord>(const fs::path&)> source;
  bool include_deleted = false;
  std::vector<std::string> forget_after = {};
  std::int64_t imported = -1;
  std::int64_t forgotten_here = -1;
  Then then = Then::stays;
  By by = By::this_version;
};
struct Case {
  std::string name;
  std::vector<Run> runs;
  // Texts that no memory may hold at the end, and texts that one must.
  std::vector<std::string> absent;
  std::vector<std::string> present;
};

const std::string kKey = "The spare key is under the blue flowerpot by the door";
const std::string kAlarm = "The alarm code is 4455 Jaguarmint.";
const std::string kFrank = "The user's name is Frank";
const std::string kBaker = "Lives on Baker Street at number 221";

const std::string kKeyMoved = "The spare key is now with the neighbour at number 12";

// Three versions of one record, edited in place.
const std::string kOld = "The user's name is Frank Ollerenshaw";
const std::string kNewer = "The user's name is Frankie Ollerby";
const std::string kNewest = "The user's name is Francis Quillmore";

std::vector<Case> cases() {
  std::vector<Case> out;
  // Each source of one record, its text and whether its stamp moved since
  // the first run (its updated time, else its created time: a mem0 row's
  // updated_at, a TencentDB L1 version bump, a Letta block whose
  // description was edited, a supermemory updatedAt).
  using Source = std::function<std::vector<MemoryRecord>(const fs::path&, const std::string&, bool)>;
  const std::vector<std::pair<std::string, Source>> records = {
      {"mem0",
       [](const fs::path& f, const std::string& text, bool moved) {
         return mem0(f, text, moved ? "2024-06-01" : "", moved);
       }},
      {"tencentdb",
       [](const fs::path& f, const std::string& text, bool moved) {
         return tencentdb(f, {{"", "L1", "r1", text, moved ? "1800" : "", moved ? 1 : 0}});
       }},
      {"letta",
       [](const fs::path& f, const std::string& text, bool moved) {
         return letta(f, {{"b1", text, moved ? "2024-06-01" : "2024-01-02"}});
       }},
      {"supermemory", [](const fs::path& f, const std::string& text, bool moved) {
         return supermemory(f, R"({"id": "e1", "memory": ")" + text +
                                   R"(", "createdAt": "2024-01-01", "updatedAt": ")" +
                                   (moved ? "2024-06-01" : "2024-01-02") + R"("})");
       }}};
  for (const auto& [name, source] : records) {
    const auto at = [source](const std::string& text, bool moved) {
      return [source, text, moved](const fs::path& f) { return source(f, text, moved); };
    };
    // The stamp moved before the forget: the memory answered both stamps,
    // and the record stays out under either.
    out.push_back({"restamped before the forget, " + name,
                   {{at(kKey, false), false, {}, 1, 0},
                    {at(kKey, true), false, {kKey}, 0, 0},
                    {at(kKey, true), false, {}, 0, 1},
                    {at(kKey, false), false, {}, 0, 1}},
                   {kKey},
                   {}});
    // The stamp moved after the forget, the text kept: a tombstone keeps
    // nothing of the text, so the record stays out under any stamp.
    out.push_back({"restamped after the forget, " + name,
                   {{at(kKey, false), false, {kKey}, 1, 0},
                    {at(kKey, true), false, {}, 0, 1},
                    {at(kKey, false), false, {}, 0, 1}},
                   {kKey},
                   {}});
    // The record edited in place after the forget stays out too, under its
    // old stamp or a new one.
    out.push_back({"a new text of a forgotten record, " + name,
                   {{at(kKey, false), false, {kKey}, 1, 0},
                    {at(kKeyMoved, true), false, {}, 0, 1},
                    {at(kKeyMoved, false), false, {}, 0, 1}},
                   {kKey, kKeyMoved},
                   {}});
  }
  // A tombstone an earlier version wrote is read by this version's rule: the
  // record's only version forgotten, the record given again with a later
  // time and a new text stays out, in the store the tombstone was written
  // in and in one rebuilt from that store's export or backup.
  for (const auto& [name, by, then] : std::vector<std::tuple<std::string, By, Then>>{
           {"mem0", By::rule_before, Then::stays},
           {"mem0", By::version_before, Then::stays},
           {"tencentdb", By::rule_before, Then::stays},
           {"tencentdb", By::version_before, Then::stays},
           {"letta", By::rule_before, Then::stays},
           {"letta", By::rule_before, Then::imported},
           {"supermemory", By::rule_before, Then::stays},
           {"supermemory", By::rule_before, Then::restored}}) {
    const auto& source = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.first == name; })->second;
    const auto at = [source](const std::string& text, bool moved) {
      return [source, text, moved](const fs::path& f) { return source(f, text, moved); };
    };
    out.push_back({"forgotten whole by " + std::string(by == By::rule_before ? "the rule before" : "the version before") +
                       (then == Then::stays ? "" : then == Then::imported ? ", then imported" : ", then restored") +
                       ", " + name,
                   {{at(kKey, false), false, {kKey}, 1, 0, then, by}, {at(kKeyMoved, true), false, {}, 0, 1}},
                   {kKey, kKeyMoved},
                   {}});
  }
  // A record of its own that the source gives as a newer version of a
  // forgotten one comes in.
  out.push_back({"a mem0 UPDATE row after a forgotten one",
                 {{[](const fs::path& f) { return mem0(f, kKey, "", false); }, false, {kKey}, 1, 0},
                  {[](const fs::path& f) { return mem0(f, kKey, "2024-06-01", true, {{"h2", kKeyMoved}}); }, false,
                   {}, 1, 1}},
                 {kKey},
                 {kKeyMoved}});

  // A supermemory version keeps its identity as head and as history.
  const auto smv = [](std::string head_item, std::string history_item) {
    return std::vector<std::function<std::vector<MemoryRecord>(const fs::path&)>>{
        [head_item](const fs::path& f) {
          return supermemory(f, R"({"id": "m-v2", "memory": ")" + kBaker +
                                    R"(", "version": 2, "createdAt": "2024-02-01", "updatedAt": "2024-02-02",
            "history": [{"id": "m-v1", "memory": "Lives on Abbey Road", "version": 1, "createdAt": "2024-01-01"})" +
                                    head_item + "]}");
        },
        [history_item](const fs::path& f) {
          return supermemory(f, R"({"id": "m-v3", "memory": "Lives on Carnaby Street", "version": 3,
            "createdAt": "2024-03-01", "updatedAt": "2024-03-02",
            "history": [{"id": "m-v1", "memory": "Lives on Abbey Road", "version": 1, "createdAt": "2024-01-01"},
                        {"id": "m-v2", "memory": ")" +
                                    kBaker + R"(", "version": 2, "parentMemoryId": "m-v1")" + history_item + "}]}");
        }};
  };
  // A head its entry does not list takes the entry's stamps; once history,
  // it carries its own.
  for (const auto& [name, head_item, history_item] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"a supermemory head becomes history, its item without stamps", "", ""},
           {"a supermemory head becomes history, its item with stamps",
            R"(, {"id": "m-v2", "version": 2, "createdAt": "2024-02-01"})", R"(, "createdAt": "2024-02-01")"},
           {"an unlisted supermemory head becomes history with stamps of its own", "",
            R"(, "createdAt": "2024-02-01")"}}) {
    const auto versions = smv(head_item, history_item);
    out.push_back({name,
                   {{versions[0], false, {kBaker}, 2, 0},
                    {versions[0], false, {}, 0, 1},
                    {versions[1], false, {}, 1, 1}},
                   {kBaker},
                   {"Lives on Abbey Road", "Lives on Carnaby Street"}});
  }

  // The source soft-deletes a forgotten record and moves its time; deleted
  // records asked for bring in nothing of it.
  out.push_back({"supermemory forgets a forgotten entry, its time moved",
                 {{[](const fs::path& f) {
                    return supermemory(f, std::string(R"({"id": "e1", "memory": ")") + kKey +
                                              R"(", "updatedAt": "2024-01-02"})");
                  },
                   true, {kKey}, 1, 0},
                  {[](const fs::path& f) {
                     return supermemory(f, std::string(R"({"id": "e1", "memory": ")") + kKey +
                                               R"(", "updatedAt": "2024-07-01", "isForgotten": true})");
                   },
                   true, {}, 0, 1}},
                 {kKey},
                 {}});
  out.push_back({"letta deletes a forgotten passage and a forgotten block, their times moved",
                 {{[](const fs::path& f) {
                    return letta(f, {{"b1", kFrank, "2024-01-02"}}, {}, {{"p1", kKey, "2024-02-01"}});
                  },
                   true, {kKey, kFrank}, 2, 0},
                  {[](const fs::path& f) {
                     return letta(f, {{"b1", kFrank, "2024-08-01", true}}, {}, {{"p1", kKey, "2024-07-01", true}});
                   },
                   true, {}, 0, 2}},
                 {kKey, kFrank},
                 {}});

  // The source gives a forgotten record's text as an earlier version of it,
  // whatever its stamp; the forgotten block's new head stays out with it.
  out.push_back({"a letta block's history row holds the forgotten head",
                 {{[](const fs::path& f) { return letta(f, {{"b1", kFrank, "2024-01-02"}}); }, false, {kFrank}, 1, 0},
                  {[](const fs::path& f) {
                     return letta(f, {{"b1", "The user now goes by Frankie", "2024-03-01"}},
                                  {{"bh1", "b1", 1, kFrank, "2024-01-02"},
                                   {"bh2", "b1", 2, "The user went by Francis for a while", "2024-02-15"}});
                   },
                   false, {}, 0, 3}},
                 {kFrank, "The user now goes by Frankie", "The user went by Francis for a while"},
                 {}});
  // A history row stamped a second after the forgotten block: as the
  // block's current row (its head holds the same text), then beside a new
  // head.
  out.push_back({"a later letta history row holds the forgotten block's text",
                 {{[](const fs::path& f) { return letta(f, {{"b1", kFrank, "2024-01-02 00:00:00"}}); }, false,
                   {kFrank}, 1, 0},
                  {[](const fs::path& f) {
                     return letta(f, {{"b1", kFrank, "2024-01-02 00:00:01"}},
                                  {{"bh1", "b1", 1, kFrank, "2024-01-02 00:00:01"}});
                   },
                   false, {}, 0, 1},
                  {[](const fs::path& f) {
                     return letta(f, {{"b1", "The user now goes by Frankie", "2024-03-01"}},
                                  {{"bh1", "b1", 1, kFrank, "2024-01-02 00:00:01"}});
                   },
                   false, {}, 0, 2}},
                 {kFrank, "The user now goes by Frankie"},
                 {}});
  out.push_back({"a supermemory version before a forgotten one",
                 {{[](const fs::path& f) {
                    return supermemory(f, R"({"id": "m-v2", "memory": ")" + kBaker +
                                              R"(", "version": 2, "createdAt": "2024-02-01"})");
                  },
                   false, {kBaker}, 1, 0},
                  {[](const fs::path& f) {
                     return supermemory(f, R"({"id": "m-v3", "memory": "Lives on Carnaby Street", "version": 3,
                       "createdAt": "2024-03-01",
                       "history": [{"id": "m-v1", "memory": "Lives on Abbey Road", "version": 1, "createdAt": "2024-01-01"},
                                   {"id": "m-v2", "memory": ")" +
                                               kBaker + R"(", "version": 2, "createdAt": "2024-02-01",
                                    "parentMemoryId": "m-v1"}]})");
                   },
                   false, {}, 1, 2}},
                 {kBaker, "Lives on Abbey Road"},
                 {"Lives on Carnaby Street"}});

  // A record edited in place (a Letta block, a TencentDB L1 row), its
  // version `n` (1, 2, ...) holding `text`; a Letta block's history rows
  // (id, text, version) with it.
  using Versioned = std::function<std::vector<MemoryRecord>(
      const fs::path&, const std::string&, int, const std::vector<std::tuple<std::string, std::string, int>>&)>;
  const std::vector<std::pair<std::string, Versioned>> edited = {
      {"letta",
       [](const fs::path& f, const std::string& text, int n,
          const std::vector<std::tuple<std::string, std::string, int>>& history) {
         std::vector<LettaRevision> revisions;
         int sequence = 0;
         for (const auto& [id, value, at] : history)
           revisions.push_back({id, "b1", ++sequence, value, "2024-0" + std::to_string(at) + "-01 00:00:00"});
         return letta(f, {{"b1", text, "2024-0" + std::to_string(n) + "-01 00:00:00"}}, revisions);
       }},
      {"tencentdb", [](const fs::path& f, const std::string& text, int n,
                       const std::vector<std::tuple<std::string, std::string, int>>&) {
         return tencentdb(f, {{"", "L1", "r1", text, std::to_string(1700 + 100 * n), n - 1}});
       }}};
  for (const auto& [name, source] : edited) {
    const auto at = [source](const std::string& text, int n,
                             std::vector<std::tuple<std::string, std::string, int>> history = {}) {
      return [source, text, n, history](const fs::path& f) { return source(f, text, n, history); };
    };
    // The old version forgotten, the newer kept: a new edit comes in; a
    // history row holding the forgotten text stays out, one holding the
    // kept text lands on its memory. Also in a store restored from a backup
    // or imported from an export made after the forget.
    const bool history = name == "letta";
    const auto newest = at(kNewest, 3,
                           history ? std::vector<std::tuple<std::string, std::string, int>>{{"bh1", kOld, 1},
                                                                                            {"bh2", kNewer, 2}}
                                   : std::vector<std::tuple<std::string, std::string, int>>{});
    out.push_back({"an old version forgotten, its newer kept, " + name,
                   {{at(kOld, 1), false, {}, 1, 0},
                    {at(kNewer, 2), false, {kOld}, 1, 0},
                    {newest, false, {}, 1, history ? 1 : 0},
                    {newest, false, {}, 0, history ? 1 : 0}},
                   {kOld},
                   {kNewer, kNewest}});
    // So too when an earlier version, which kept such a record out whole,
    // wrote the tombstone, and when the store is then rebuilt from its export.
    out.push_back({"an old version forgotten by the rule before, its newer kept, " + name,
                   {{at(kOld, 1), false, {}, 1, 0},
                    {at(kNewer, 2), false, {kOld}, 1, 0, Then::stays, By::rule_before},
                    {newest, false, {}, 1, history ? 1 : 0}},
                   {kOld},
                   {kNewer, kNewest}});
    if (history)
      out.push_back({"an old version forgotten by the rule before, its newer kept, then imported, " + name,
                     {{at(kOld, 1), false, {}, 1, 0},
                      {at(kNewer, 2), false, {kOld}, 1, 0, Then::imported, By::rule_before},
                      {newest, false, {}, 1, 1}},
                     {kOld},
                     {kNewer, kNewest}});
    if (history)
      for (const auto& [how, then] : std::vector<std::pair<std::string, Then>>{
               {"restored from a backup", Then::restored}, {"imported from an export", Then::imported}})
        out.push_back({"an old version forgotten, its newer kept, the store then " + how + ", " + name,
                       {{at(kOld, 1), false, {}, 1, 0}, {at(kNewer, 2), false, {kOld}, 1, 0, then}, {newest, false, {}, 1, 1}},
                       {kOld},
                       {kNewer, kNewest}});
    // The newer version forgotten: the record stays out whole.
    out.push_back({"the newer version forgotten, " + name,
                   {{at(kOld, 1), false, {}, 1, 0},
                    {at(kNewer, 2), false, {kNewer}, 1, 0},
                    {newest, false, {}, 0, history ? 3 : 1}},
                   {kNewer, kNewest},
                   {kOld}});
    // Turned back to the old text, whose memory then holds the record's
    // latest landing: forgotten, the record stays out whole, also re-stamped.
    out.push_back({"a record turned back to its old text, that memory forgotten, " + name,
                   {{at(kOld, 1), false, {}, 1, 0},
                    {at(kNewer, 2), false, {}, 1, 0},
                    {at(kOld, 3), false, {kOld}, 0, 0},
                    {at(kOld, 4), false, {}, 0, 1},
                    {at(kNewest, 5), false, {}, 0, 1}},
                   {kOld, kNewest},
                   {kNewer}});
    // The old version forgotten, the newer kept: a source that turns the
    // record back to the forgotten text brings it in again, as a new memory.
    out.push_back({"a kept record turned back to the forgotten text, " + name,
                   {{at(kOld, 1), false, {}, 1, 0}, {at(kNewer, 2), false, {kOld}, 1, 0}, {at(kOld, 3), false, {}, 1, 0}},
                   {},
                   {kOld, kNewer}});
  }

  // Records without an id of their own, named by their created time: a
  // forgotten one stays out under a new stamp, a new one comes in. Records
  // without a created time either are named by their text: forgetting one
  // keeps exactly that record out, and takes nothing of the others; an
  // edited text of it is a record of its own.
  out.push_back({"supermemory records without an id",
                 {{[](const fs::path& f) {
                    return supermemory(f, "[" + entry("", kKey, "2024-01-01T10:00:00Z", "2024-01-02T10:00:00Z") + ", " +
                                              entry("", kBaker, "2024-01-03T10:00:00Z", "") + "]");
                  },
                   false, {kKey}, 2, 0},
                  {[](const fs::path& f) {
                     return supermemory(f, "[" + entry("", kKey, "2024-01-01T10:00:00Z", "2024-05-02T10:00:00Z") +
                                               ", " + entry("", kBaker, "2024-01-03T10:00:00Z", "") + ", " +
                                               entry("", kAlarm, "2024-05-03T10:00:00Z", "") + "]");
                   },
                   false, {}, 1, 1}},
                 {kKey},
                 {kBaker, kAlarm}});
  out.push_back({"supermemory records named by their text",
                 {{[](const fs::path& f) {
                    return supermemory(f, "[" + entry("", kKey, "", "") + ", " + entry("", kBaker, "", "") + "]");
                  },
                   false, {kKey}, 2, 0},
                  {[](const fs::path& f) {
                     return supermemory(f, "[" + entry("", kKey, "", "") + ", " + entry("", kBaker, "", "") + ", " +
                                               entry("", kKeyMoved, "", "") + ", " + entry("", kAlarm, "", "") + "]");
                   },
                   false, {}, 2, 1}},
                 {kKey},
                 {kBaker, kKeyMoved, kAlarm}});

  // One text from two records of one id: a root record and an instance's,
  // an L1 record and an L0 message.
  for (const auto& [name, second] :
       std::vector<std::pair<std::string, TencentRow>>{{"a tencentdb root and instance record of one id and text",
                                                        {"work", "L1", "r1", kAlarm, ""}},
                                                       {"a tencentdb L1 record and L0 message of one id and text",
                                                        {"", "L0", "r1", kAlarm, "1700"}}}) {
    const auto source = [second](const fs::path& f) { return tencentdb(f, {{"", "L1", "r1", kAlarm, ""}, second}); };
    out.push_back({name, {{source, false, {kAlarm}, 1, 0}, {source, false, {}, 0, 2}}, {kAlarm}, {}});
  }
  return out;
}

class SwitchForgotten : public SwitchStoreTest {
 protected:
  // The texts of the memories an export of the store carries.
  std::vector<std::string> exported_texts(const Store& store, const fs::path& out) const {
    transfer::export_store(store.db(), out, export_options());
    std::vector<std::string> texts;
    const std::string body = transfer::gunzip_all(platform::read_file(out), std::uint64_t{1} << 30);
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t end = std::min(body.find('\n', at), body.size());
      const Json record = Json::parse(body.substr(at, end - at));
      if (record.value("record", "") == "node") texts.push_back(record.value("content", ""));
      at = end + 1;
    }
    return texts;
  }
  // Whether a file under `folder` holds `text` whole.
  static bool folder_holds(const fs::path& folder, const std::string& text) {
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file() && file_bytes(entry.path()).find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_P(SwitchForgotten, AForgottenTextStaysOutWhateverTheSourceDoesToItsRecord) {
  int n = 0;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string name = "case" + std::to_string(n++);
    // Each store the case moves through, in a folder of its own.
    std::vector<fs::path> folders = {dir_ / name / "store"};
    fs::create_directories(folders.back());
    std::optional<Store> store(std::in_place, folders.back() / "orvel_memory.db", GetParam());
    int step = 0;
    for (const auto& run : c.runs) {
      SCOPED_TRACE("run " + std::to_string(step + 1));
      SwitchOptions options;
      options.include_deleted = run.include_deleted;
      const SwitchReport report =
          store->run(run.source(dir_ / name / ("source" + std::to_string(step++))), options);
      EXPECT_TRUE(report.ok()) << report.failures.front();
      if (run.imported >= 0) {
        EXPECT_EQ(report.imported, run.imported);
      }
      if (run.forgotten_here >= 0) {
        EXPECT_EQ(report.forgotten_here, run.forgotten_here);
      }
      if (!run.forget_after.empty()) {
        if (run.by == By::this_version)
          store->forget(run.forget_after);
        else
          store->forget_as_earlier_version(run.forget_after, run.by == By::version_before);
      }
      if (run.then == Then::stays) continue;
      folders.push_back(dir_ / name / ("store" + std::to_string(folders.size())));
      const fs::path moved = folders.back() / "orvel_memory.db";
      if (run.then == Then::restored) {
        const fs::path backup = dir_ / name / "store.orvelbak";
        backup::WriteOptions cheap;
        cheap.kdf_params = Json{{"name", "argon2id"}, {"memory_cost", 256}, {"time_cost", 1}, {"parallelism", 1}};
        cheap.unlock = transfer_unlock();
        backup::write_backup(store->db(), backup, "a backup passphrase", cheap);
        backup::restore_backup(backup, moved, "a backup passphrase", "", import_options());
      } else {
        const fs::path exported = dir_ / name / "moved.jsonl.gz";
        transfer::export_store(store->db(), exported, export_options());
        transfer::import_store(moved, exported, import_options());
      }
      store.emplace(moved, GetParam(), false);
    }
    const auto texts = exported_texts(*store, dir_ / name / "export.jsonl.gz");
    for (const auto& text : c.absent) {
      EXPECT_EQ(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
      if (!GetParam().encrypted) {
        for (const auto& folder : folders) EXPECT_FALSE(folder_holds(folder, text)) << text << " in " << folder;
      }
    }
    for (const auto& text : c.present) EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
    // A record its tombstone keeps out whole is kept once, without its
    // stamp, whoever wrote the tombstone.
    if (!GetParam().encrypted) {
      const auto kept = store->tombstone_records();
      for (const auto& identity : kept) {
        const auto line = storage::read_switch_line(identity);
        if (!line || line->created_at || line->updated_at) continue;
        EXPECT_EQ(std::count_if(kept.begin(), kept.end(),
                                [&](const std::string& other) {
                                  const auto o = storage::read_switch_line(other);
                                  return o && o->source() == line->source();
                                }),
                  1)
            << identity;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothWriters, SwitchForgotten,
                         ::testing::Values(Param{Way::engine, false}, Param{Way::wire, false},
                                           Param{Way::engine, true}),
                         [](const auto& info) {
                           return std::string(info.param.way == Way::engine ? "engine" : "wire") +
                                  (info.param.encrypted ? "_encrypted" : "_plaintext");
                         });

}  // namespace forgotten
}  // namespace
}  // namespace orvel::interchange::testing
