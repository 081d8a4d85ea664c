#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <set>
#include <functional>
#include <stdexcept>

#include "orvel/base/text.hpp"
#include "orvel/base/time.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/signals.hpp"
#include "orvel/storage/export_caps.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "server/engine_fixture.hpp"
#include "storage/fake_backend.hpp"
#include "support/log_capture.hpp"

namespace orvel::server::testing {
namespace {

TEST_F(EngineTest, RememberStoresClassifiedMemory) {
  Json r = engine_->remember("The capital of France is Paris.");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "classification", "confidence", "memory_kind",
                                            "connections_created", "origin", "trust_score", "validation_flags",
                                            "enrichment_pending", "context", "created", "state",
                                            "superseded_by"}));
  EXPECT_EQ(r["context"], "");
  EXPECT_EQ(r["created"], true);
  EXPECT_EQ(r["state"], "active");
  EXPECT_EQ(r["memory_kind"], "semantic");
  EXPECT_EQ(r["origin"], "user");
  EXPECT_EQ(r["connections_created"], 0);
  EXPECT_EQ(r["enrichment_pending"], false);
  const std::string id = r["node_id"];
  EXPECT_TRUE(graph().has_node(id));
  EXPECT_TRUE(engine_->service()->embedding_matrix().has(id));
  EXPECT_TRUE(sqlite()->node_exists(id));

  RememberRequest declared;
  declared.content = "Water boils at 100 degrees at sea level.";
  declared.classification = "fact";
  Json f = engine_->remember(declared);
  EXPECT_EQ(f["classification"], "fact");
  EXPECT_DOUBLE_EQ(f["confidence"].get<double>(), 0.9);
}

TEST_F(EngineTest, RememberDuplicateCorroboratesTheHolder) {
  const std::string first = remember_id("  Remember this exact sentence.  ");
  Json again = engine_->remember("Remember this exact sentence.");
  EXPECT_EQ(again["node_id"], first);
  EXPECT_EQ(again["connections_created"], 0);
  EXPECT_EQ(graph().node_count(), 1u);
  // The stored content keeps its blanks.
  EXPECT_EQ(graph().get_node(first)->content, "  Remember this exact sentence.  ");
  // Short texts are never duplicates.
  remember_id("short");
  remember_id("short");
  EXPECT_EQ(graph().node_count(), 3u);
}

// The context line of the remember that made a memory stays with it, also
// across a restart, and is what a later remember of the same text is
// answered with.
TEST_F(EngineTest, RememberKeepsTheContextLineOfTheMemoryItMade) {
  RememberRequest made;
  made.content = "A memory brought over from elsewhere.";
  made.context = "imported_from=mem0 source_id=m1";
  EXPECT_EQ(engine_->remember(made)["context"], "imported_from=mem0 source_id=m1");
  made.context = "imported_from=mem0 source_id=m9";
  EXPECT_EQ(engine_->remember(made)["context"], "imported_from=mem0 source_id=m1");
  engine_->close();
  engine_ = make_engine();
  made.context = "";
  EXPECT_EQ(engine_->remember(made)["context"], "imported_from=mem0 source_id=m1");
}

// Corroboration can raise a memory's class; the class listings follow at
// once, and the store holds the new class.
TEST_F(EngineTest, CorroborationReclassifiesInEveryView) {
  const std::string id = remember_id("Water boils at one hundred degrees at sea level.");
  Json last = Json::object();
  for (int i = 0; i < 5 && last.value("classification", "") != "fact"; ++i)
    last = engine_->remember("Water boils at one hundred degrees at sea level.");
  ASSERT_EQ(last["node_id"], id);
  const std::string cls = last["classification"];
  EXPECT_EQ(engine_->show(id)["classification"], cls);
  const std::string filter = cls == "fact" ? "facts" : cls == "assumption" ? "assumptions" : "speculations";
  Json listed = engine_->nodes(filter, 20);
  ASSERT_EQ(listed["total"], 1) << cls;
  EXPECT_EQ(listed["nodes"][0]["node_id"], id);
  EXPECT_EQ(engine_->status()[filter], 1);
  reopen();
  EXPECT_EQ(engine_->show(id)["classification"], cls);
  EXPECT_EQ(engine_->nodes(filter, 20)["total"], 1);
}

TEST_F(EngineTest, RememberRefusesEmptyContentAndBadDates) {
  for (const std::string content : {"", "   ", "\n\t"}) {
    Json r = engine_->remember(content);
    EXPECT_EQ(r, Json({{"error", "content is empty"}, {"error_type", "backend_error"}}));
  }
  RememberRequest bad;
  bad.content = "A memory with a bad end date.";
  bad.valid_to = "2024-13";
  Json r = engine_->remember(bad);
  EXPECT_EQ(r["error"], "valid_to is not an ISO-8601 date: 2024-13");
  EXPECT_EQ(r["error_type"], "invalid_param");
  EXPECT_EQ(graph().node_count(), 0u);
}

TEST_F(EngineTest, RememberValidTimeAndOrigins) {
  RememberRequest req;
  req.content = "The project ran through 2024.";
  req.valid_from = "2024";
  req.valid_to = "2024-02";
  req.observed_at = "2024-03-12T10:00:00+02:00";
  const std::string id = engine_->remember(req)["node_id"];
  auto node = graph().get_node(id);
  EXPECT_EQ(node->temporal.valid_from, base::from_civil(2024, 1, 1));
  EXPECT_EQ(node->temporal.valid_to, base::from_civil(2024, 2, 29, 23, 59, 59, 999999));
  EXPECT_EQ(node->temporal.observed_at, base::from_civil(2024, 3, 12, 8));
  const std::pair<const char*, const char*> origins[] = {
      {"assistant", "llm_generated"}, {"agent", "llm_generated"}, {"", "unknown"}, {"martian", "unknown"}};
  int i = 0;
  for (const auto& [label, want] : origins) {
    RememberRequest o;
    // Built in steps: a literal + to_string trips a false -Warray-bounds in GCC 12.
    o.content = "Origin probe number ";
    o.content += std::to_string(i++);
    o.content += " for the mapping.";
    o.origin = label;
    EXPECT_EQ(engine_->remember(o)["origin"], want) << label;
  }
}

TEST_F(EngineTest, RememberWhoseStoreWriteFailsLeavesNothingBehind) {
  sqlite()->set_incident_write_lock(true);  // save_node answers false
  Json r = engine_->remember("This write will not reach the store.");
  EXPECT_EQ(r["error_type"], "backend_error");
  EXPECT_EQ(graph().node_count(), 0u);
  EXPECT_EQ(engine_->service()->embedding_matrix().count(), 0u);
  sqlite()->set_incident_write_lock(false);
  // The same content is a new memory afterwards, not a duplicate of a ghost.
  Json ok = engine_->remember("This write will not reach the store.");
  ASSERT_FALSE(ok.contains("error")) << ok.dump();
  EXPECT_TRUE(sqlite()->node_exists(ok["node_id"]));
}

// A memory whose line of the export an import or a restore would refuse is
// not stored, by remember or by a batch, whichever cap its line passes: the
// line as the export writes it counts (a control character takes six bytes
// there, a character that is not ASCII its own bytes), and nothing of it is
// left in the graph, the vectors or the store. One within the caps is stored.
TEST_F(EngineTest, AMemoryWhoseExportLineAnImportRefusesIsNotStored) {
  storage::ReadLimits lines;
  lines.max_line_bytes = 64 << 10;
  lines.max_line_parse_bytes = 256 << 10;
  storage::ReadLimits parses = lines;
  parses.max_line_parse_bytes = 32 << 10;
  const std::string too_long =
      "the memory would take a line of the export longer than the 65536 bytes an import or a restore reads in one "
      "line";
  const std::string too_large =
      "the memory would take more than 32768 bytes of memory once its line of the export is parsed, the most an "
      "import or a restore gives one line";
  struct Case {
    std::string name;
    std::string content;
    storage::ReadLimits limits;
    std::string refused;  // empty: stored
  };
  const std::string lead = "A note of some length: ";
  int n = 0;
  const auto text = [&](std::size_t count, const std::string& unit) {
    std::string out = lead + std::to_string(n++) + " ";
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
  };
  const std::vector<Case> cases = {
      {"well within", text(1000, "a"), lines, ""},
      {"past the line cap", text(70 << 10, "a"), lines, too_long},
      {"control characters, fewer than the cap", text(12 << 10, "\x01"), lines, too_long},
      {"not ASCII, within as it stands", text(20000, "\xc3\xa9"), lines, ""},
      {"within the line cap, past the parse cap", text(40 << 10, "a"), parses, too_large},
  };
  std::size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->_set_export_limits(c.limits);
    const Json one = engine_->remember(c.content);
    const Json batch = engine_->remember_batch(Json::array({"A batch neighbour " + std::to_string(n++) + ".", c.content}));
    ASSERT_TRUE(batch.contains("items")) << batch.dump().substr(0, 300);
    const Json& item = batch["items"][1];
    stored += 1;  // the neighbour
    if (c.refused.empty()) {
      EXPECT_FALSE(one.contains("error")) << one.dump().substr(0, 300);
      // The batch's item repeats the memory remember stored.
      EXPECT_EQ(item["deduped"], true);
      EXPECT_TRUE(sqlite()->node_exists(one["node_id"]));
      stored += 1;
    } else {
      EXPECT_EQ(one["error_type"], "invalid_param");
      EXPECT_EQ(one["error"], "not stored: " + c.refused);
      EXPECT_EQ(item["error"], "not stored: " + c.refused);
      EXPECT_EQ(item["node_id"], "");
      EXPECT_EQ(batch["failed"], 1);
    }
    EXPECT_EQ(batch["stored"], 1);
    EXPECT_EQ(graph().node_count(), stored);
    EXPECT_EQ(engine_->service()->embedding_matrix().count(), stored);
    EXPECT_EQ(sqlite()->count_nodes(), static_cast<std::int64_t>(stored));
  }
}

// At each cap (the line, and what its parse takes), for texts in one- to
// four-byte UTF-8 and of characters that escape to two and to six bytes, a
// remember and a batch item store the memory just under it and refuse the
// one just over it, as the memory's record at its longest (its vector of
// the model's 384 elements, its numbers, kinds and times at their longest)
// weighed whole answers: the longest text stored leaves that room.
TEST_F(EngineTest, AMemoryAtTheCapsIsAnsweredAsItsRecordAtItsLongestIs) {
  storage::ReadLimits lines;
  lines.max_line_bytes = 24 << 10;
  storage::ReadLimits parses;
  parses.max_line_bytes = 16 << 20;
  parses.max_line_parse_bytes = 64 << 10;
  int k = 0;
  for (const auto& [cap, limits] : {std::pair{"the line", lines}, std::pair{"the parse", parses}}) {
    engine_->_set_export_limits(limits);
    for (const std::string unit : {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\"", "\x01"}) {
      SCOPED_TRACE(std::string(cap) + ", unit of " + std::to_string(unit.size()) + " byte(s): " +
                   base::py_repr(unit));
      // Texts that differ in their first character only, so that each is new.
      const std::string lead = std::to_string(++k) + " ";
      const auto text = [&](std::size_t n) {
        std::string out = lead;
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
      };
      const auto whole = [&](std::size_t n) {
        RememberRequest request;
        request.content = text(n);
        const auto node = OrvelEngine::_remembered_node(request, {});
        const Json record = storage::node_export_record_at_longest(*node, 384);
        return storage::ExportCaps(limits).line_fault(record, storage::export_dumps(record), "the memory");
      };
      std::size_t within = 0, past = 1;
      while (!whole(past)) within = past, past *= 2;
      while (past - within > 1) ((whole((within + past) / 2) ? past : within) = (within + past) / 2);
      const auto over = whole(within + 1);
      ASSERT_TRUE(over);
      const Json refused = engine_->remember(text(within + 1));
      EXPECT_EQ(refused.value("error", ""), "not stored: " + *over);
      const Json batch = engine_->remember_batch(Json::array({text(within + 1)}));
      EXPECT_EQ(batch["items"][0]["error"], "not stored: " + *over);
      const Json stored = engine_->remember(text(within));
      EXPECT_FALSE(stored.contains("error")) << stored.dump().substr(0, 300);
      EXPECT_TRUE(sqlite()->node_exists(stored.value("node_id", "")));
    }
  }
}

// An SQLite store that counts the node records it is asked for.
class ReadCountingStore : public storage::SQLiteBackend {
 public:
  using SQLiteBackend::SQLiteBackend;
  NodePtr load_node(const std::string& node_id) override {
    ++reads;
    return SQLiteBackend::load_node(node_id);
  }
  core::NodeBatch load_nodes_batch(const std::vector<std::string>& node_ids) override {
    reads += static_cast<int>(node_ids.size());
    return SQLiteBackend::load_nodes_batch(node_ids);
  }
  std::atomic<int> reads{0};
};

// A remember with a switch's line is answered with the memory written from
// that very record with that text, in whatever state and of any length, and
// leaves it as it is; its times and actor are no part of the record. Every
// other remember is answered as before.
TEST_F(EngineTest, ASwitchLineIsAnsweredWithTheMemoryWrittenFromItsRecord) {
  const auto line = [](const std::string& id, const std::string& times = "") {
    return "imported_from=mem0 source_id=" + id + times;
  };
  const auto remember = [&](const std::string& content, const std::string& context) {
    return remember_with_context(content, context);
  };
  const std::string ok = remember("ok.", line("o1"))["node_id"];
  const std::string old_pin = remember("PIN 1234", line("a1", " source_created_at=2024-01-01"))["node_id"];
  const std::string new_pin = remember("PIN 5678", line("a2"))["node_id"];
  ASSERT_FALSE(engine_->supersede(old_pin, new_pin).contains("error"));
  const std::string gone = remember("The bike lock opens with code 42", line("d1"))["node_id"];
  ASSERT_FALSE(engine_->retract(gone, "deleted there").contains("error"));
  const Json shown_before = engine_->show(old_pin);

  engine_->close();
  auto store = storage::SQLiteBackend::open<ReadCountingStore>(db_path_);
  StorageBoot boot;
  boot.backend = store;
  engine_ = std::make_unique<OrvelEngine>(db_path_, "mock", boot);
  engine_->set_reranker(settled_rerank_stage());
  engine_->initialize();
  const std::size_t held = graph().node_count();

  struct Case {
    const char* name;
    std::string content, context, node_id, state;
  };
  const std::vector<Case> found = {
      {"a short text", "ok.", line("o1"), ok, "active"},
      {"historical, its times changed", "  PIN 1234 ", line("a1", " source_created_at=2024-02-02 source_actor=al"),
       old_pin, "historical"},
      {"retracted", "The bike lock opens with code 42", line("d1"), gone, "retracted"},
  };
  bool first = true;
  for (const auto& c : found) {
    SCOPED_TRACE(c.name);
    const int reads_before = store->reads;
    const Json r = remember(c.content, c.context);
    EXPECT_EQ(r["node_id"], c.node_id);
    EXPECT_EQ(r["created"], false);
    EXPECT_EQ(r["state"], c.state);
    if (!first) {
      EXPECT_EQ(store->reads, reads_before) << "the stored records are read once, by the first";
    }
    first = false;
  }
  EXPECT_EQ(remember("PIN 1234", line("a1"))["superseded_by"], new_pin);
  EXPECT_EQ(remember("PIN 1234", line("a1"))["context"], line("a1", " source_created_at=2024-01-01"));
  // Nothing was added, moved or corroborated.
  EXPECT_EQ(graph().node_count(), held);
  const Json shown_after = engine_->show(old_pin);
  for (const char* key : {"state", "superseded_by", "confidence", "classification"})
    EXPECT_EQ(shown_after[key], shown_before[key]) << key;

  // Each of these makes a new memory.
  const std::vector<Case> made = {
      {"a short text of another record", "ok.", line("o2"), "", "active"},
      {"a short text without a switch's line", "ok.", "", "", "active"},
      {"a historical text without a switch's line", "PIN 1234", "", "", "active"},
      {"a retracted text of another record", "The bike lock opens with code 42", line("d9"), "", "active"},
      {"another text of the same record", "ok!", line("o1"), "", "active"},
      {"another system's record of that id", "ok.", "imported_from=letta source_id=o1", "", "active"},
  };
  std::set<std::string> ids{ok, old_pin, new_pin, gone};
  for (const auto& c : made) {
    SCOPED_TRACE(c.name);
    const Json r = remember(c.content, c.context);
    EXPECT_EQ(r["created"], true);
    EXPECT_EQ(r["state"], "active");
    EXPECT_TRUE(ids.insert(r["node_id"].get<std::string>()).second) << "a new memory";
  }
  // Made from a switch's line, it answers that line from now on.
  const Json again = remember("ok.", line("o2"));
  EXPECT_EQ(again["created"], false);
  EXPECT_EQ(graph().node_count(), held + made.size());

  // A memory forgotten since is not written again from its record, whatever
  // its text or stamp now: the answer names no memory.
  ASSERT_FALSE(engine_->forget(ok).contains("error"));
  const std::size_t after_forget = graph().node_count();
  for (const std::string& context : {line("o1"), line("o1", " source_updated_at=2024-09-09")})
    for (const char* text : {"ok.", "another text of o1"}) {
      SCOPED_TRACE(context + " / " + text);
      const Json forgotten = remember(text, context);
      EXPECT_EQ(forgotten["forgotten"], true);
      EXPECT_EQ(forgotten["created"], false);
      EXPECT_FALSE(forgotten.contains("node_id"));
    }
  EXPECT_EQ(graph().node_count(), after_forget);
}

// Every identity that answers a memory is kept for it, once, whichever record
// wrote the memory and however it answers (the look-up, or the duplicate
// check for a text spaced otherwise): the same identity again writes
// nothing, the record under a new stamp writes one and corroborates nothing,
// and a record new to the memory corroborates it once. The memory, once
// forgotten, takes every one of them with it. Beside the memory's record in
// an SQLite store, in the record in a store that keeps none beside it.
TEST_F(EngineTest, EveryIdentityThatAnswersAMemoryIsKeptOnce) {
  const auto line = [](const std::string& id, const std::string& stamp) {
    return "imported_from=mem0 source_id=" + id + " source_updated_at=" + stamp;
  };
  for (const bool beside : {true, false}) {
    SCOPED_TRACE(beside ? "beside the record" : "in the record");
    if (!beside) reopen_on_a_store_that_keeps_identities_in_records();
    const std::string text = "The quarterly report is due on the first Monday of the month";
    const std::string id = remember_with_context(text, line("r1", "t1"))["node_id"];
    const auto kept = [&] {
      std::size_t n = engine_->storage()->load_node(id)->provenance->switch_records.size();
      if (const auto rows = engine_->storage()->load_switch_identities({id}); rows.contains(id))
        n += rows.at(id).size();
      return n;
    };
    const auto confidence = [&] { return engine_->show(id)["confidence"].get<double>(); };
    struct Step {
      const char* name;
      std::string content, context;
      std::size_t kept;
      bool corroborates;
    };
    const Step steps[] = {
        {"its own line again", text, line("r1", "t1"), 0, false},
        {"its record under a new stamp", text, line("r1", "t2"), 1, false},
        {"that identity again", text, line("r1", "t2"), 1, false},
        {"a record new to it", "  " + text + " ", line("r2", "t1"), 2, true},
        {"that record again, spaced otherwise", text + "  ", line("r2", "t1"), 2, false},
        {"that record under a new stamp", text, line("r2", "t5"), 3, false},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      const double before = confidence();
      const Json r = remember_with_context(step.content, step.context);
      EXPECT_EQ(r["node_id"], id) << r.dump();
      EXPECT_EQ(kept(), step.kept);
      EXPECT_EQ(confidence() > before, step.corroborates);
    }
    ASSERT_FALSE(engine_->forget(id).contains("error"));
    if (beside) reopen();
    for (const auto& [record, stamp] :
         std::vector<std::pair<std::string, std::string>>{{"r1", "t1"}, {"r1", "t2"}, {"r2", "t1"}, {"r2", "t5"}})
      EXPECT_EQ(remember_with_context(text, line(record, stamp))["forgotten"], true) << record << "@" << stamp;
  }
}

// A memory whose record lists switch identities (as an earlier version kept
// them there) keeps the list through an opening and an answer that writes
// nothing; the next write that rewrites the record, a record new to it
// landing or the user remembering its text, moves the list into rows beside
// it, each identity once beside the rows it had. The look-up still answers
// every one of them, and its tombstone names each record once without its
// stamp (no other memory holds a later version of it: each is forgotten
// whole), beside the rows the memory kept.
TEST_F(EngineTest, AMemorysRecordThatListsIdentitiesHasThemMovedIntoRowsAtItsNextRewrite) {
  const std::string text = "The ferry to the island leaves at seven";
  for (const bool by_switch : {true, false}) {
    SCOPED_TRACE(by_switch ? "a record new to it lands" : "the user remembers its text");
    const std::string prefix = by_switch ? "s" : "u";
    const auto line = [&](int n) {
      return "imported_from=mem0 source_id=" + prefix + std::to_string(n) + " source_created_at=1";
    };
    const std::string id = remember_with_context(text, line(1))["node_id"];
    {
      auto node = sqlite()->load_node(id);
      node->provenance.mut().switch_records = {line(2), line(3)};
      ASSERT_TRUE(sqlite()->save_node(node));
      sqlite()->add_switch_identities(id, {line(3)});
    }
    reopen();
    const auto listed = [&] { return sqlite()->load_node(id)->provenance->switch_records; };
    const auto rows = [&] {
      const auto kept = sqlite()->load_switch_identities({id});
      return kept.contains(id) ? kept.at(id) : std::vector<std::string>{};
    };
    EXPECT_EQ(listed().size(), 2u) << "opening moves nothing";
    EXPECT_EQ(remember_with_context(text, line(2))["created"], false);
    EXPECT_EQ(listed().size(), 2u) << "an answer that writes nothing moves nothing";

    const double before = engine_->show(id)["confidence"].get<double>();
    const Json rewrite = by_switch ? remember_with_context(text, line(4)) : engine_->remember(text);
    EXPECT_EQ(rewrite["node_id"], id);
    EXPECT_GT(engine_->show(id)["confidence"].get<double>(), before) << "the rewrite is a corroboration";
    EXPECT_TRUE(listed().empty());
    std::vector<std::string> expected = {line(3), line(2)};
    if (by_switch) expected.push_back(line(4));
    EXPECT_EQ(rows(), expected);

    reopen();
    const double settled = engine_->show(id)["confidence"].get<double>();
    for (const int n : {1, 2, 3}) {
      const Json again = remember_with_context(text, line(n));
      EXPECT_EQ(again["node_id"], id) << n;
      EXPECT_EQ(again["created"], false) << n;
    }
    EXPECT_EQ(engine_->show(id)["confidence"].get<double>(), settled) << "no record corroborates it twice";
    EXPECT_EQ(rows(), expected);
    ASSERT_FALSE(engine_->forget(id).contains("error"));
    std::vector<std::string> forgotten;
    for (const auto& identity : sqlite()->load_tombstone_switch_records())
      if (identity.find("source_id=" + prefix) != std::string::npos) forgotten.push_back(identity);
    std::sort(forgotten.begin(), forgotten.end());
    // Each record once, forgotten whole, without its stamp: the one that
    // wrote it, and one per row beside it; none of those rows stays beside.
    std::vector<std::string> records;
    for (int n = 1; n <= static_cast<int>(expected.size()) + 1; ++n)
      records.push_back("imported_from=mem0 source_id=" + prefix + std::to_string(n));
    EXPECT_EQ(forgotten, records);
  }
}

// A forget weighs each record that landed on the memory by the source's own
// times of its versions (its updated time, else its created time; numbers
// as numbers, times as instants): when a memory the store keeps holds a
// version later than every one on the forgotten memory, only the forgotten
// versions stay out, and an earlier version the source gives of the record
// stays out unless its text is a kept memory's; otherwise the whole record
// stays out. Beside the memory's record in an SQLite store (read again
// after a restart), in the record in a store that keeps none beside it.
TEST_F(EngineTest, AForgetWeighsARecordByTheTimesOfItsVersions) {
  struct Case {
    const char* name;
    std::string forgotten, kept;  // the versions' time items
    bool whole;
  };
  const std::vector<Case> cases = {
      {"a later date kept", " source_updated_at=2024-01-01", " source_updated_at=2024-02-01", false},
      {"a later number kept", " source_created_at=1700", " source_created_at=1800", false},
      {"an earlier number kept", " source_created_at=1800", " source_created_at=900", true},
      {"the same time kept", " source_updated_at=2024-01-01", " source_updated_at=2024-01-01", true},
      {"a later text, an earlier instant", " source_updated_at=2024-01-01T12:00:00+00:00",
       " source_updated_at=2024-01-01T13:00:00+02:00", true},
      {"the updated time before the created", " source_created_at=2024-01-01",
       " source_created_at=2023-12-01 source_updated_at=2024-02-01", false},
      {"a number and a date", " source_created_at=1700", " source_created_at=2024-02-01", true},
      {"none kept", " source_created_at=2024-01-01", "", true},
      {"none forgotten", "", " source_created_at=2024-02-01", true},
  };
  for (const bool beside : {true, false}) {
    SCOPED_TRACE(beside ? "beside the record" : "in the record");
    if (!beside) reopen_on_a_store_that_keeps_identities_in_records();
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string id = "r" + std::to_string(n++) + (beside ? "s" : "f");
      const std::string record = "imported_from=letta source_id=" + id;
      const std::string old_text = "The first version of " + id + " that the user forgets";
      const std::string kept_text = "The second version of " + id + " that the user keeps";
      const std::string old_id = remember_with_context(old_text, record + c.forgotten)["node_id"];
      const std::string kept_id = remember_with_context(kept_text, record + c.kept)["node_id"];
      ASSERT_NE(old_id, kept_id);
      ASSERT_FALSE(engine_->forget(old_id).contains("error"));
      if (beside) reopen();
      // A new version, the forgotten one again, and history rows holding
      // the forgotten and the kept text.
      const std::string history = "imported_from=letta source_id=h-" + id + " source_actor= source_earlier_than=" + id;
      const Json newest = remember_with_context("A third version of " + id, record + " source_updated_at=2099-01-01");
      EXPECT_EQ(newest.value("forgotten", false), c.whole) << newest.dump();
      EXPECT_EQ(remember_with_context(old_text, record + c.forgotten)["forgotten"], true);
      EXPECT_EQ(remember_with_context(old_text, history)["forgotten"], true);
      const Json kept_again = remember_with_context(kept_text, history);
      if (c.whole) {
        EXPECT_EQ(kept_again["forgotten"], true);
      } else {
        EXPECT_EQ(kept_again["node_id"], kept_id) << kept_again.dump();
      }
    }
  }
}

// A TencentDB record's lines with its layer and without it (as a version
// before the layers wrote them) are one record to a forget: a later landing
// kept in either form leaves the record coming in; a memory that held both
// forms, with nothing later kept, keeps the record out whole.
TEST_F(EngineTest, AForgetWeighsARecordsLinesWithAndWithoutItsLayerAsOneRecord) {
  struct Case {
    const char* name;
    std::vector<std::string> forgotten;  // the items after the record part of each line on the forgotten memory
    std::string kept;
    bool whole;
  };
  const std::string layer = " source_layer=L1";
  const std::vector<Case> cases = {
      {"forgotten without its layer, a later one kept in it", {" source_created_at=1700"},
       " source_created_at=1800" + layer, false},
      {"forgotten in its layer, a later one kept without it", {" source_created_at=1700" + layer},
       " source_created_at=1800", false},
      {"both forms forgotten, an earlier one kept", {" source_created_at=1700", " source_created_at=1700" + layer},
       " source_created_at=1600" + layer, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = "imported_from=tencentdb source_id=t" + std::to_string(n++);
    const std::string old_text = "A first text of " + record + " that the user forgets";
    std::string old_id;
    for (const auto& items : c.forgotten) old_id = remember_with_context(old_text, record + items)["node_id"];
    const std::string kept_id = remember_with_context("A second text of " + record + " kept", record + c.kept)["node_id"];
    ASSERT_NE(old_id, kept_id);
    ASSERT_FALSE(engine_->forget(old_id).contains("error"));
    reopen();
    const Json newest = remember_with_context("A third text of " + record, record + " source_created_at=2099" + layer);
    EXPECT_EQ(newest.value("forgotten", false), c.whole) << newest.dump();
  }
}

// A record's line without its layer and its line in a layer on one memory,
// forgotten with nothing later kept, keep the record out in every form:
// each line sent again, and the record in another layer, stay out, before
// and after a restart. So does a tombstone an earlier version wrote holding
// both lines, once this version's first opening has decided it.
TEST_F(EngineTest, ARecordsLineWithoutItsLayerForgottenKeepsTheRecordOutInEveryLayer) {
  for (const bool earlier_version : {false, true}) {
    SCOPED_TRACE(earlier_version ? "as an earlier version left it" : "forgotten here");
    const std::string text = earlier_version ? "The boiler is serviced every October" : "The gutters are cleared in May";
    const std::string record = std::string("imported_from=tencentdb source_id=") + (earlier_version ? "t2" : "t1");
    const std::string bare = record + " source_created_at=1700";
    const std::string layered = record + " source_created_at=1700 source_layer=L1";
    if (earlier_version) {
      engine_->close();
      {
        auto store = storage::SQLiteBackend::open<storage::SQLiteBackend>(db_path_);
        ASSERT_EQ(store->record_tombstones({{"earlier", "2025-01-01T00:00:00+00:00", {bare, layered}}}), 1);
        store->close();
        storage::sqlite::Connection(db_path_).execute("DELETE FROM metadata WHERE key = ?",
                                                      {std::string(storage::SWITCH_TOMBSTONES_SETTLED_META_KEY)});
      }
      engine_ = make_engine();
      engine_->initialize();
      EXPECT_EQ(sqlite()->load_switch_identities({"earlier"})["earlier"],
                (std::vector<std::string>{record, record + " source_layer=L1"}));
    } else {
      const std::string id = remember_with_context(text, bare)["node_id"];
      ASSERT_EQ(remember_with_context(text, layered)["node_id"], id) << "the layered line lands on the same memory";
      ASSERT_FALSE(engine_->forget(id).contains("error"));
    }
    for (const bool restarted : {false, true}) {
      SCOPED_TRACE(restarted ? "after a restart" : "as it stands");
      if (restarted) reopen();
      for (const auto& line : {bare, layered, record + " source_created_at=1700 source_layer=L0"}) {
        const Json again = remember_with_context(text, line);
        EXPECT_EQ(again.value("forgotten", false), true) << line << ": " << again.dump();
        EXPECT_FALSE(again.value("created", false)) << line;
      }
    }
  }
}

// A record with neither an id nor a created time is named by its text. A
// memory an earlier version wrote for such a record (under no name) answers
// it, corroborated no further; forgetting that memory keeps exactly that
// record out, and records of other texts come in.
TEST_F(EngineTest, ARecordNamedByItsTextIsAnsweredByTheMemoryWrittenForItUnderNoName) {
  const std::string text = "The spare tyre is in the boot under the floor";
  const std::string unnamed = "imported_from=supermemory source_id=";
  const auto named = [&](const std::string& of) { return unnamed + storage::text_named_record_id(of); };
  const std::string id = remember_with_context(text, unnamed)["node_id"];
  reopen();
  const double before = engine_->show(id)["confidence"].get<double>();
  const Json answered = remember_with_context(text, named(text));
  EXPECT_EQ(answered["node_id"], id);
  EXPECT_EQ(answered["created"], false);
  EXPECT_EQ(engine_->show(id)["confidence"].get<double>(), before) << "not corroborated";

  ASSERT_FALSE(engine_->forget(id).contains("error"));
  EXPECT_EQ(sqlite()->load_tombstone_switch_records(), std::vector<std::string>{named(text)});
  reopen();
  EXPECT_EQ(remember_with_context(text, named(text))["forgotten"], true);
  const std::string other = "The jack is beside the spare tyre";
  EXPECT_EQ(remember_with_context(other, named(other))["created"], true);
}

// An earlier version's tombstone of a record with neither an id nor a time
// keeps out every such record of its system, as that version did; a record
// of another system comes in.
TEST_F(EngineTest, AnEarlierVersionsTombstoneOfARecordWithNoNameKeepsOutEveryRecordNamedByItsText) {
  ASSERT_EQ(sqlite()->record_tombstones({{"old", "2025-01-01T00:00:00+00:00", {"imported_from=supermemory source_id="}}}),
            1);
  reopen();
  for (const std::string text : {"The garage code is 1904", "The shed code is 2210"})
    EXPECT_EQ(remember_with_context(text, "imported_from=supermemory source_id=" + storage::text_named_record_id(text))
                  ["forgotten"],
              true)
        << text;
  const std::string text = "The attic code is 3377";
  EXPECT_EQ(remember_with_context(text, "imported_from=mem0 source_id=" + storage::text_named_record_id(text))["created"],
            true);
}

// A store whose first opening by this version could not decide its
// tombstones is read as the version that wrote them read them: each
// identity keeps its record out whole. Once a later opening decides them,
// a record whose later version a kept memory holds comes in again.
TEST_F(EngineTest, TombstonesNotYetDecidedKeepTheirRecordsOutWhole) {
  const std::string record = "imported_from=mem0 source_id=q";
  const std::string stale = remember_with_context("The old text of q", record + " source_created_at=2024-01-01")["node_id"];
  remember_with_context("The kept text of q", record + " source_created_at=2024-06-01");
  ASSERT_FALSE(engine_->forget(stale).contains("error"));
  engine_->close();
  {
    storage::sqlite::Connection raw(db_path_);
    raw.execute("DELETE FROM metadata WHERE key = ?", {std::string(storage::SWITCH_TOMBSTONES_SETTLED_META_KEY)});
    raw.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON metadata WHEN NEW.key = 'switch_tombstones_settled' BEGIN SELECT "
        "RAISE(ABORT, 'refused'); END");
  }
  engine_ = make_engine();
  engine_->initialize();
  ASSERT_FALSE(sqlite()->tombstone_switch_records_settled());
  EXPECT_EQ(remember_with_context("The newest text of q", record + " source_created_at=2025-01-01")["forgotten"], true);
  engine_->close();
  storage::sqlite::Connection(db_path_).exec("DROP TRIGGER refuse");
  engine_ = make_engine();
  engine_->initialize();
  ASSERT_TRUE(sqlite()->tombstone_switch_records_settled());
  EXPECT_EQ(remember_with_context("The newest text of q", record + " source_created_at=2025-01-01")["created"], true);
}

// A switch's line read into its items; its identity is the record, its
// stamp (updated, else created), its layer and instance, never its actor.
TEST(SwitchLine, ItemsIdentityAndSource) {
  struct Case {
    const char* name;
    std::string line, record, identity, source;
    bool text_absent;
  };
  const std::string r1 = "imported_from=tencentdb source_id=r1";
  const std::vector<Case> cases = {
      {"the record alone", "imported_from=mem0 source_id=m1", "imported_from=mem0 source_id=m1",
       "imported_from=mem0 source_id=m1", "imported_from=mem0 source_id=m1", false},
      {"created only", "imported_from=letta source_id=b1 source_created_at=2024-01-01 10:00 source_actor=ann",
       "imported_from=letta source_id=b1", "imported_from=letta source_id=b1 source_created_at=2024-01-01 10:00",
       "imported_from=letta source_id=b1", false},
      {"updated wins", r1 + " source_created_at=1 source_updated_at=2 source_actor=u source_layer=L1 source_instance=a",
       r1, r1 + " source_updated_at=2 source_layer=L1 source_instance=a", r1 + " source_layer=L1 source_instance=a",
       false},
      {"a deletion that kept no text", r1 + " source_actor= source_layer=L1 source_text=none", r1,
       r1 + " source_layer=L1", r1 + " source_layer=L1", true},
      {"an empty id", "imported_from=mem0 source_id= source_actor=x", "imported_from=mem0 source_id=",
       "imported_from=mem0 source_id=", "imported_from=mem0 source_id=", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto line = read_switch_line(c.line);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->record, c.record);
    EXPECT_EQ(line->identity(), c.identity);
    EXPECT_EQ(line->source(), c.source);
    EXPECT_EQ(line->text_absent, c.text_absent);
    EXPECT_EQ(switch_identity_of(c.identity), c.identity) << "an identity reads as itself";
  }
  EXPECT_FALSE(read_switch_line("from a conversation"));
  EXPECT_FALSE(read_switch_line("imported_from=mem0"));
  // A kept line without a layer (an earlier version wrote it) names the
  // record in any layer; with one, only in its own.
  EXPECT_TRUE(same_switch_record(r1 + " source_created_at=1", r1 + " source_updated_at=9 source_layer=L0"));
  EXPECT_TRUE(same_switch_record(r1 + " source_layer=L1", r1 + " source_actor=u source_layer=L1"));
  EXPECT_FALSE(same_switch_record(r1 + " source_layer=L1", r1 + " source_layer=L0"));
  EXPECT_FALSE(same_switch_record(r1 + " source_layer=L1 source_instance=a", r1 + " source_layer=L1"));
  EXPECT_FALSE(same_switch_record(r1, "imported_from=tencentdb source_id=r2"));
}

// The records of forgotten memories are kept with their tombstones, read by
// the look-up after a restart, and answer a switch's line of that record as
// forgotten, under any stamp or none: nothing is made. The same id in another
// layer or instance is another record. A tombstone of a line without a layer
// (an earlier version's) stands for the record in every layer.
TEST_F(EngineTest, AForgottenMemorysRecordIsNotWrittenAgainAfterARestart) {
  const std::string r1 = "imported_from=tencentdb source_id=r1";
  const auto remember = [&](const std::string& content, const std::string& context) {
    return remember_with_context(content, context);
  };
  const std::string l1 = r1 + " source_created_at=1700 source_layer=L1 source_instance=a";
  const std::string l0 = r1 + " source_created_at=1700 source_layer=L0 source_instance=a";
  const std::string alarm = remember("The alarm code is 4455 Jaguarmint.", l1)["node_id"];
  const std::string message = remember("Please remember the alarm code for me.", l0)["node_id"];
  const std::string old = remember("An older version wrote this memory.", "imported_from=mem0 source_id=m7 "
                                                                          "source_created_at=5")["node_id"];
  for (const auto& id : {alarm, old}) ASSERT_FALSE(engine_->forget(id).contains("error"));
  EXPECT_EQ(sqlite()->load_tombstone_switch_records().size(), 2u);
  reopen();
  const std::size_t held = graph().node_count();
  EXPECT_EQ(remember("The alarm code is 4455 Jaguarmint.", l1)["forgotten"], true);
  EXPECT_EQ(remember("The alarm code is 4455 Jaguarmint.",
                     r1 + " source_created_at=1700 source_actor=u9 source_layer=L1 source_instance=a")["forgotten"],
            true)
      << "the actor is no part of the record";
  EXPECT_EQ(remember("Please remember the alarm code for me.", l0)["node_id"], message);
  EXPECT_EQ(remember("An older version wrote this memory.", "imported_from=mem0 source_id=m7 source_created_at=5")
                ["forgotten"],
            true);
  // A line that carries no stamp is the record under any stamp.
  EXPECT_EQ(remember("An older version wrote this memory.", "imported_from=mem0 source_id=m7")["forgotten"], true);
  EXPECT_EQ(remember("The alarm code is 4455 Jaguarmint.",
                     r1 + " source_created_at=1701 source_layer=L1 source_instance=a")["forgotten"],
            true)
      << "the record with its stamp moved";
  EXPECT_EQ(graph().node_count(), held);
  for (const std::string& other : {r1 + " source_created_at=1701 source_layer=L1 source_instance=b",
                                   r1 + " source_created_at=1700 source_layer=L0 source_instance=b"}) {
    const Json r = remember("The alarm code is 4455 Jaguarmint.", other);
    EXPECT_EQ(r["created"], true) << other;
    ASSERT_FALSE(engine_->forget(r["node_id"]).contains("error"));
  }
  // An earlier version's line named no layer.
  ASSERT_EQ(sqlite()->record_tombstones({{"gone", "2025-01-01T00:00:00+00:00", {r1 + " source_created_at=1600"}}}),
            1);
  reopen();
  EXPECT_EQ(remember("A text of the L0 message.", r1 + " source_created_at=1600 source_layer=L0")["forgotten"], true);
  EXPECT_EQ(remember("The alarm code is 4455 Jaguarmint.", l1)["forgotten"], true);
}

// A switch's line of a deletion that kept no text is answered with every
// memory written from its record, of its layer and instance, whatever their
// text, and nothing is made; without any, a placeholder an earlier version
// wrote for it answers, and else the placeholder is made. The same after a
// restart, from the stored records.
TEST_F(EngineTest, ADeletionThatKeptNoTextIsAnsweredWithTheMemoriesOfItsRecord) {
  const std::string r1 = "imported_from=tencentdb source_id=r1";
  const auto remember = [&](const std::string& content, const std::string& context) {
    return remember_with_context(content, context);
  };
  const std::string first = remember("The alarm code is 4455 Jaguarmint.",
                                     r1 + " source_created_at=1 source_layer=L1 source_instance=a")["node_id"];
  const std::string edited = remember("The alarm code is 7788 Jaguarmint.",
                                      r1 + " source_updated_at=2 source_layer=L1 source_instance=a")["node_id"];
  remember("Could you note down the alarm code?", r1 + " source_created_at=1 source_layer=L0 source_instance=a");
  remember("The alarm code of the other instance.", r1 + " source_created_at=1 source_layer=L1 source_instance=b");
  const std::string placeholder = "[deleted in tencentdb] the source recorded that memory r9 was deleted and did not "
                                  "keep its text";
  const std::string older = remember(placeholder, "imported_from=tencentdb source_id=r9")["node_id"];
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "as written");
    if (restarted) reopen();
    const std::size_t held = graph().node_count();
    const Json deleted = remember("[deleted in tencentdb] the source recorded that memory r1 was deleted and did not "
                                  "keep its text",
                                  r1 + " source_actor= source_layer=L1 source_instance=a source_text=none");
    EXPECT_EQ(deleted["created"], false);
    EXPECT_FALSE(deleted.contains("node_id"));
    std::set<std::string> ids;
    for (const auto& memory : deleted["record_memories"]) {
      ids.insert(memory["node_id"].get<std::string>());
      EXPECT_EQ(memory["state"], "active");
    }
    EXPECT_EQ(ids, (std::set<std::string>{first, edited}));
    // The memory an earlier version wrote from the record, naming no layer.
    const Json earlier = remember(placeholder, "imported_from=tencentdb source_id=r9 source_actor= source_layer=L1 "
                                               "source_text=none");
    ASSERT_EQ(earlier["record_memories"].size(), 1u) << earlier.dump();
    EXPECT_EQ(earlier["record_memories"][0]["node_id"], older);
    EXPECT_EQ(graph().node_count(), held);
  }
  const Json made = remember("[deleted in tencentdb] the source recorded that memory r5 was deleted and did not keep "
                             "its text",
                             "imported_from=tencentdb source_id=r5 source_actor= source_layer=L1 source_text=none");
  EXPECT_EQ(made["created"], true);
}

TEST_F(EngineTest, RememberSurvivesReopen) {
  const std::string id = remember_id("A memory that must survive a restart.");
  reopen();
  EXPECT_TRUE(graph().has_node(id));
  EXPECT_TRUE(engine_->service()->embedding_matrix().has(id));
  // The stored copy is a duplicate holder after the restart too.
  EXPECT_EQ(engine_->remember("A memory that must survive a restart.")["node_id"], id);
}

// Answers as the mock provider, but for one text, whose embedding fails: as
// a wait that the stop signal ended (the flag up, Interrupted), or on its own.
class FailingOnceProvider : public embeddings::EmbeddingProvider {
 public:
  FailingOnceProvider(std::string text, bool by_the_stop) : text_(std::move(text)), by_the_stop_(by_the_stop) {}
  std::size_t dimension() override { return inner_.dimension(); }
  std::string model_name() const override { return inner_.model_name(); }
  embeddings::Embedding embed(std::string_view text) override {
    fail_on(text);
    return inner_.embed(text);
  }
  std::vector<embeddings::Embedding> embed_batch(std::span<const std::string> texts) override {
    for (const auto& text : texts) fail_on(text);
    return inner_.embed_batch(texts);
  }

 private:
  void fail_on(std::string_view text) {
    if (text != text_) return;
    if (!by_the_stop_) throw std::runtime_error("the worker went away");
    platform::raise_interrupt_flag(SIGTERM);
    throw platform::Interrupted();
  }
  embeddings::MockEmbeddingProvider inner_;
  std::string text_;
  bool by_the_stop_;
};

// A verb that the stop signal cut short is no failure of the memory or the
// query: the engine notes it at debug, not as a warning; a remember leaves
// no node either way.
TEST_F(EngineTest, AVerbTheStopCutShortIsNoWarning) {
  struct Verb {
    const char* name;
    const char* warning;
    std::function<Json(OrvelEngine&, const std::string&)> call;
  };
  const Verb verbs[] = {
      {"remember", "orvel remember failed", [](OrvelEngine& e, const std::string& text) { return e.remember(text); }},
      {"remember_batch", "orvel remember_batch: batch embed/form/persist failed",
       [](OrvelEngine& e, const std::string& text) {
         return e.remember_batch(Json::array({"An item that embeds well enough.", text}));
       }},
      {"recall", "orvel recall failed", [](OrvelEngine& e, const std::string& text) { return e.recall(text, 5); }},
  };
  for (const auto& verb : verbs) {
    for (const bool by_the_stop : {true, false}) {
      SCOPED_TRACE(std::string(verb.name) + (by_the_stop ? ": the stop signal" : ": a failure of its own"));
      engine_->close();
      engine_ = make_engine();
      const std::string text = "A memory whose embedding does not come.";
      engine_->set_provider(std::make_shared<FailingOnceProvider>(text, by_the_stop));
      engine_->initialize();
      const bool recall = std::string(verb.name) == "recall";
      // Something to recall from, so that the query is embedded.
      if (recall) remember_id("The harbour opens at six.");
      LogCapture logs;
      const Json answer = verb.call(*engine_, text);
      platform::clear_interrupt_flag();
      EXPECT_TRUE(answer.contains("error")) << answer.dump();
      EXPECT_EQ(graph().node_count(), recall ? 1u : 0u);
      EXPECT_EQ(logs.count(spdlog::level::warn, verb.warning), by_the_stop ? 0u : 1u) << logs.text();
      EXPECT_EQ(logs.count(spdlog::level::debug, "orvel " + std::string(verb.name) + " ended by the stop signal"),
                by_the_stop ? 1u : 0u)
          << logs.text();
      if (by_the_stop) {
        EXPECT_EQ(logs.count(spdlog::level::warn, ""), 0u) << logs.text();
        EXPECT_EQ(logs.count(spdlog::level::err, ""), 0u) << logs.text();
      }
    }
  }
}

TEST_F(EngineTest, InitializeRefusesAnotherEmbeddingModel) {
  remember_id("Pinned to the mock model.");
  engine_->close();
  engine_ = make_engine();
  engine_->set_provider(std::make_shared<embeddings::MockEmbeddingProvider>(16));
  EXPECT_THROW(engine_->initialize(), base::ValueError);
  EXPECT_FALSE(engine_->is_initialized());
}

// ---- batch ------------------------------------------------------------------------

TEST_F(EngineTest, BatchRefusesBadArguments) {
  EXPECT_EQ(engine_->remember_batch(Json::object())["error"], "items must be a list");
  EXPECT_EQ(engine_->remember_batch(Json::array())["error"], "items is empty");
  Json big = Json::array();
  for (int i = 0; i < 4097; ++i) big.push_back("item");
  EXPECT_EQ(engine_->remember_batch(big)["error"], "batch of 4097 items exceeds the 4096-item cap; split the load");
  EXPECT_EQ(graph().node_count(), 0u);
}

TEST_F(EngineTest, BatchReportsPerItemOutcomes) {
  Json items = Json::array({"A first memory for the batch.", 42, nullptr, true, Json::array({"x"}),
                            Json::object({{"content", ""}}), "   ",
                            Json::object({{"content", "Dated memory in the batch."}, {"valid_from", "not-a-date"}}),
                            "A first memory for the batch.",
                            Json::object({{"content", "Object memory with empty origin."}, {"origin", ""}})});
  Json r = engine_->remember_batch(items);
  ASSERT_TRUE(r.contains("items")) << r.dump();
  const auto& out = r["items"];
  ASSERT_EQ(out.size(), items.size());
  for (int i : {1, 2, 3, 4}) EXPECT_EQ(out[i]["error"], "item must be a string or an object with 'content'");
  EXPECT_EQ(out[5]["error"], "content is empty");
  EXPECT_EQ(out[6]["error"], "content is empty");
  EXPECT_EQ(out[7]["error"], "valid_from is not an ISO-8601 date: not-a-date");
  EXPECT_EQ(out[8]["deduped"], true);
  EXPECT_EQ(out[8]["node_id"], out[0]["node_id"]);
  EXPECT_EQ(r["stored"], 2);
  EXPECT_EQ(r["deduped"], 1);
  EXPECT_EQ(r["failed"], 7);
  EXPECT_EQ(r["requested"].get<int>(), r["stored"].get<int>() + r["deduped"].get<int>() + r["failed"].get<int>());
  EXPECT_EQ(r["durability"], "call");
  auto node = graph().get_node(out[9]["node_id"]);
  EXPECT_EQ(node->provenance->origin_type, core::OriginType::USER);
  EXPECT_TRUE(sqlite()->node_exists(out[0]["node_id"]));
}

TEST_F(EngineTest, BatchOfSeveralBlocksLandsInOneCall) {
  Json items = Json::array();
  for (int i = 0; i < 300; ++i) items.push_back("Batch memory number " + std::to_string(i) + " of the load.");
  Json r = engine_->remember_batch(items);
  EXPECT_EQ(r["stored"], 300) << r.dump().substr(0, 300);
  EXPECT_EQ(graph().node_count(), 300u);
  EXPECT_EQ(engine_->service()->embedding_matrix().count(), 300u);
  EXPECT_EQ(sqlite()->count_nodes(), 300);
  EXPECT_EQ(graph().delta_size(core::DeltaSet::added_nodes), 0u);
  reopen();
  EXPECT_EQ(engine_->service()->embedding_matrix().count(), 300u);
}

TEST_F(EngineTest, BatchThatLandsNothingRollsBackGraphAndVectors) {
  remember_id("Already stored before the batch.");
  sqlite()->set_incident_write_lock(true);
  Json items = Json::array();
  for (int i = 0; i < 130; ++i) items.push_back("Refused batch memory " + std::to_string(i) + ".");
  Json r = engine_->remember_batch(items);
  EXPECT_EQ(r["error"], "bulk node persist failed; nothing landed (see server log)");
  EXPECT_EQ(graph().node_count(), 1u);
  EXPECT_EQ(engine_->service()->embedding_matrix().count(), 1u);
}

TEST(EngineBatchSlow, FullSizeBatch) {
  orvel::testing::TempDir dir;
  OrvelEngine engine((dir.path() / "s.db").string(), "mock");
  Json items = Json::array();
  for (std::size_t i = 0; i < MAX_BATCH_ITEMS; ++i) items.push_back("Full batch memory " + std::to_string(i));
  Json r = engine.remember_batch(items);
  EXPECT_EQ(r["stored"], static_cast<int>(MAX_BATCH_ITEMS));
  engine.close();
}

// ---- bulk-load window ---------------------------------------------------------------

class CountingExtension : public EngineExtension {
 public:
  FormationResult on_ingest(core::MemoryGraph&, const NodePtr&) override {
    ++calls;
    return {};
  }
  int calls = 0;
};

TEST_F(EngineTest, BulkLoadWindowStateMachine) {
  EXPECT_EQ(engine_->bulk_load("status"), Json({{"bulk_load", "closed"}, {"changed", false}}));
  EXPECT_EQ(engine_->bulk_load("end"),
            Json({{"bulk_load", "closed"}, {"changed", false}, {"note", "no window was open"}}));
  EXPECT_EQ(engine_->bulk_load(" BEGIN "), Json({{"bulk_load", "open"}, {"changed", true}}));
  EXPECT_EQ(engine_->bulk_load("begin"),
            Json({{"bulk_load", "open"}, {"changed", false}, {"note", "a window was already open"}}));
  EXPECT_EQ(engine_->bulk_load(""), Json({{"bulk_load", "open"}, {"changed", false}}));
  // Only an empty state means "status": blanks, or a word that trims to
  // nothing else known, are unknown states, repeated as received.
  for (const char* unknown : {"open", "   ", "\t"}) {
    Json bad = engine_->bulk_load(unknown);
    EXPECT_EQ(bad["error"], "unknown bulk_load state " + base::py_repr(unknown) + "; expected begin, end or status");
    EXPECT_EQ(bad["error_type"], "backend_error");
  }
  EXPECT_EQ(engine_->bulk_load("open")["error"], "unknown bulk_load state 'open'; expected begin, end or status");
  remember_id("Written while the window is open.");
  EXPECT_EQ(engine_->bulk_load("end"), Json({{"bulk_load", "closed"}, {"changed", true}}));
}

// "begin" raises where the store of an engine that is not closed cannot open
// a window (it offers none, or cannot drop its indexes); a closed engine
// answers the closed error instead, opening nothing of its store. Either way
// the window stays closed.
TEST_F(EngineTest, BulkLoadBeginRaisesWhenTheStoreCannotOpenAWindow) {
  struct Case {
    const char* name;
    std::function<OrvelEngine&()> engine;
    const char* message;  // of the error raised; none: answered
  };
  StorageBoot boot;
  boot.backend = std::make_shared<orvel::testing::FakeBackend>();
  OrvelEngine on_fake("unused.db", "mock", boot);
  on_fake.set_reranker(settled_rerank_stage());
  on_fake.initialize();
  const Case cases[] = {
      {"a store without bulk-load window", [&]() -> OrvelEngine& { return on_fake; },
       "the storage backend offers no bulk-load window"},
      {"a store closed under an engine that is not",
       [&]() -> OrvelEngine& {
         sqlite()->close();
         return *engine_;
       },
       "closed database"},
      {"a closed engine",
       [&]() -> OrvelEngine& {
         reopen();
         engine_->close();
         return *engine_;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    OrvelEngine& engine = c.engine();
    try {
      const Json answer = engine.bulk_load("begin");
      if (c.message) ADD_FAILURE() << c.name << ": no error raised";
      else EXPECT_EQ(answer, Json({{"error", std::string(ENGINE_CLOSED_TEXT)}, {"error_type", "backend_error"}}));
    } catch (const std::exception& exc) {
      if (!c.message) ADD_FAILURE() << c.name << ": raised " << exc.what();
      else EXPECT_NE(std::string(exc.what()).find(c.message), std::string::npos) << c.name << ": " << exc.what();
    }
    // The window stays closed.
    EXPECT_EQ(engine.bulk_load("status"), Json({{"bulk_load", "closed"}, {"changed", false}})) << c.name;
    EXPECT_EQ(engine.bulk_load("end")["changed"], false) << c.name;
  }
  on_fake.close();
}

TEST_F(EngineTest, BulkLoadDefersFormationToTheWindowEnd) {
  auto ext = std::make_shared<CountingExtension>();
  set_extension_builder([ext](embeddings::EmbeddingService&, core::MemoryGraph&) { return ext; });
  engine_->close();
  engine_ = make_engine();
  engine_->initialize();
  ASSERT_TRUE(engine_->extension());
  engine_->bulk_load("begin");
  const std::string a = remember_id("First memory inside the window.");
  remember_id("Second memory inside the window.");
  remember_id("Third memory inside the window.");
  remember_id("First memory inside the window.");  // duplicate: nothing deferred
  EXPECT_EQ(ext->calls, 0);
  EXPECT_EQ(engine_->bulk_load("status")["pending_formation"], 3);
  engine_->forget(a);
  orvel::testing::LogCapture logs;
  Json closed = engine_->bulk_load("end");
  ASSERT_TRUE(closed.contains("formation")) << closed.dump();
  EXPECT_EQ(closed["formation"]["pending_nodes"], 3);
  EXPECT_EQ(closed["formation"]["formed_nodes"], 2);
  EXPECT_EQ(ext->calls, 2);
  EXPECT_TRUE(logs.contains("orvel bulk_load end: 1 of 3 deferred node(s) no longer resolve and will stay edgeless"));
  EXPECT_EQ(logs.count("extension has no on_ingest_batch"), 1u);
  EXPECT_EQ(engine_->bulk_load("status"), Json({{"bulk_load", "closed"}, {"changed", false}}));
}

}  // namespace
}  // namespace orvel::server::testing
