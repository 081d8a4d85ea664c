// The one-time spec back-fill.
#include "orvel/base/json.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/storage/spec_backfill.hpp"
#include "sqlite_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::testing {
namespace {

using base::Json;

// A host's node class with two spec-carrying fields kept in the record.
class PlanNode : public core::MemoryNode {
 public:
  using MemoryNode::MemoryNode;
  static constexpr std::string_view CLASS_NAME = "PlanNode";
  static constexpr std::string_view FIELDS[] = {"goal_text", "plan_text"};
  // This span points at the static FIELDS array, so the span that spec_field_names() returns
  // outlives any node.
  static constexpr std::span<const std::string_view> SPEC_FIELD_NAMES{FIELDS};
  std::optional<std::string> goal_text;
  std::optional<std::string> plan_text;

  // The copy constructor carries the two texts along with the base part; a clone that built a
  // plain MemoryNode would drop them.
  std::shared_ptr<MemoryNode> clone() const override { return std::make_shared<PlanNode>(*this); }
  std::span<const std::string_view> spec_field_names() const override { return SPEC_FIELD_NAMES; }
  // Tells three cases apart: nullopt for a name this class does not have, JSON null for a known
  // field that is unset, and the text itself otherwise.
  std::optional<Json> spec_field(std::string_view name) const override {
    const auto* f = field(name);
    if (!f) return std::nullopt;
    return *f ? Json(**f) : Json(nullptr);
  }

 protected:
  // Both keys are written even when unset, as null, which read_extra_fields() then passes over.
  void write_extra_fields(Json& out) const override {
    out["goal_text"] = goal_text ? Json(*goal_text) : Json(nullptr);
    out["plan_text"] = plan_text ? Json(*plan_text) : Json(nullptr);
  }
  // A missing, null or non-string value leaves the field as it was, and no field error is recorded
  // for it.
  void read_extra_fields(const Json& data, core::FieldErrors&) override {
    for (const char* name : {"goal_text", "plan_text"}) {
      auto it = data.find(name);
      // field() hands out a pointer to const; casting that away is valid here because this method
      // is itself non-const, so the node is too.
      if (it != data.end() && it->is_string())
        *const_cast<std::optional<std::string>*>(field(name)) = it->get<std::string>();
    }
  }
  // The cast is unchecked: the caller must already know that the other node is a PlanNode.
  bool extra_fields_equal(const MemoryNode& other) const override {
    const auto& o = static_cast<const PlanNode&>(other);
    return goal_text == o.goal_text && plan_text == o.plan_text;
  }

 private:
  // Maps a name to the member that holds it, or to null for an unknown name. The pointer is good
  // only while the node lives.
  const std::optional<std::string>* field(std::string_view name) const {
    if (name == "goal_text") return &goal_text;
    if (name == "plan_text") return &plan_text;
    return nullptr;
  }
};

// Puts the default node class back when a test ends, also when an ASSERT leaves the test early.
// The class is set for the whole process, so later tests would otherwise run with PlanNode.
class RegistryScope {
 public:
  ~RegistryScope() { core::set_node_class(core::memory_node_class()); }
};

// A store whose stored records lose their spec, so verification fails.
class ForgetfulBackend : public storage::SQLiteBackend {
 public:
  using SQLiteBackend::SQLiteBackend;
  // Only the returned copy loses its spec; the row on disk keeps it, and a node without a record
  // still gives nullopt.
  std::optional<Json> load_node_raw_dict(const std::string& node_id) override {
    auto record = SQLiteBackend::load_node_raw_dict(node_id);
    if (record) (*record)["spec"] = nullptr;
    return record;
  }
};

class SQLiteSpecBackfillTest : public SQLiteTest {
 public:
  void SetUp() override { store = open_store(); }
  storage::NodePtr spec_node(const std::string& id) {
    auto n = node(id, "node with a spec " + id);
    n->spec = core::NodeSpec{"goal", core::JsonBox()};
    return n;
  }
  // Ids count up from 1000, so they all have four digits and sort as text in number order. A
  // failed ASSERT here leaves only this helper, not the test that called it.
  void add_spec_nodes(int n) {
    std::vector<storage::NodePtr> batch;
    for (int i = 0; i < n; ++i) batch.push_back(spec_node(numbered("s", 1000 + i)));
    ASSERT_EQ(store->save_nodes_bulk(batch), n);
  }
  std::shared_ptr<storage::SQLiteBackend> store;
};

TEST_F(SQLiteSpecBackfillTest, NothingToDoWritesTheMarker) {
  LogCapture logs;
  auto report = storage::run_spec_backfill(*store);
  EXPECT_TRUE(report["complete"]);
  EXPECT_EQ(report["total"], 0);
  // The report leaves finished_at out when there was no work, while the marker below holds the key
  // with a null.
  EXPECT_FALSE(report.contains("finished_at"));
  EXPECT_TRUE(logs.contains("[spec-backfill] Nothing to do (0 spec rows)"));
  auto marker = base::loads(*store->get_meta_value(storage::MARKER_KEY));
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(base::dumps(marker),
            "{\"total\": 0, \"verified\": 0, \"multi_spec_count\": 0, \"multi_spec\": [], "
            "\"column_corrected\": 0, \"finished_at\": null}");

  logs.clear();
  auto skipped = storage::run_spec_backfill(*store);
  // The whole report is compared: a skipped run has no counts, and it passes the marker on as its
  // stored text, not as parsed JSON.
  EXPECT_EQ(skipped, (Json{{"skipped", true}, {"complete", true}, {"marker", *store->get_meta_value(storage::MARKER_KEY)}}));
  EXPECT_TRUE(logs.contains("[spec-backfill] Already complete (marker present); skipping"));
}

TEST_F(SQLiteSpecBackfillTest, ChunksProgressAndCompletes) {
  add_spec_nodes(120);
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  storage::SpecBackfillOptions o;
  o.on_chunk = [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); };
  LogCapture logs;
  auto report = storage::run_spec_backfill(*store, nullptr, o);
  // With the default options a chunk is 50 nodes, and done is a running total: 50, 100, then 120
  // after a last chunk of 20.
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{50, 120}, {100, 120}, {120, 120}}));
  EXPECT_TRUE(report["complete"]);
  EXPECT_EQ(report["saved"], 120);
  EXPECT_EQ(report["verified"], 120);
  EXPECT_TRUE(report.contains("finished_at"));
  EXPECT_TRUE(logs.contains("[spec-backfill] COMPLETE: 120/120 verified (0 multi-spec, 0 stale-column corrected)"));
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  // The keys are compared in the order the report lists them, so adding, dropping or moving one
  // fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"skipped", "complete", "total", "saved", "verified",
                                            "column_corrected", "load_failed", "save_failed",
                                            "verify_failed", "multi_spec_count", "multi_spec",
                                            "failed_ids", "started_at", "finished_at"}));
  // Forced: a full run again, and the marker is rewritten.
  o.force = true;
  // The first run left a marker, which would make an unforced run skip. Planting a known value
  // shows that the forced run wrote its own over it.
  store->set_meta_value(storage::MARKER_KEY, "old");
  auto again = storage::run_spec_backfill(*store, nullptr, o);
  EXPECT_TRUE(again["complete"]);
  EXPECT_NE(store->get_meta_value(storage::MARKER_KEY), "old");
}

TEST_F(SQLiteSpecBackfillTest, StopBeforeTheFirstChunk) {
  add_spec_nodes(120);
  storage::SpecBackfillOptions o;
  // The stop is already asked for when the run starts, so no chunk is saved, yet the total of 120
  // is known and appears in the log lines.
  o.should_stop = [] { return true; };
  bool chunk_called = false;
  o.on_chunk = [&](std::int64_t, std::int64_t) { chunk_called = true; };
  LogCapture logs;
  auto report = storage::run_spec_backfill(*store, nullptr, o);
  EXPECT_FALSE(report["complete"]);
  EXPECT_EQ(report["saved"], 0);
  EXPECT_FALSE(chunk_called);
  EXPECT_TRUE(logs.contains("[spec-backfill] Stopped (shutdown) at 0/120"));
  EXPECT_TRUE(logs.contains("[spec-backfill] INCOMPLETE (aborted=True): 0/120 verified"));
  // Without a marker the next run is not skipped, so the work that was stopped can still be done.
  EXPECT_EQ(store->get_meta_value(storage::MARKER_KEY), std::nullopt);
}

TEST_F(SQLiteSpecBackfillTest, StaleFlagIsCorrected) {
  ASSERT_TRUE(store->save_node(node("plain", "no spec at all here")));
  // Sets the column behind the store's back: the flag now claims a spec that the record does not
  // have.
  store->execute_raw("UPDATE nodes SET has_spec = 1 WHERE id = 'plain'");
  auto report = storage::run_spec_backfill(*store);
  EXPECT_EQ(report["column_corrected"], 1);
  // The corrected node counts as verified too, which lets the run complete; afterwards it is no
  // longer listed as a spec node.
  EXPECT_EQ(report["verified"], 1);
  EXPECT_TRUE(report["complete"]);
  EXPECT_TRUE(store->list_spec_node_ids().empty());
}

TEST_F(SQLiteSpecBackfillTest, VerifyFailuresAreListedUpTo200) {
  // The fixture's own store is closed first, since the same file is opened again through the
  // subclass.
  store->close();
  auto forgetful = storage::SQLiteBackend::open<ForgetfulBackend>(store_path(), options());
  std::vector<storage::NodePtr> batch;
  for (int i = 0; i < 250; ++i) batch.push_back(spec_node(numbered("v", 1000 + i)));
  ASSERT_EQ(forgetful->save_nodes_bulk(batch), 250);
  LogCapture logs;
  auto report = storage::run_spec_backfill(*forgetful);
  EXPECT_EQ(report["verify_failed"], 250);
  // Only the list of ids is capped; verify_failed still counts all 250.
  EXPECT_EQ(report["failed_ids"].size(), 200u);
  EXPECT_FALSE(report["complete"]);
  EXPECT_TRUE(logs.contains("Failed ids (first 200): ['v1000', 'v1001'"));
  EXPECT_EQ(forgetful->get_meta_value(storage::MARKER_KEY), std::nullopt);
}

TEST_F(SQLiteSpecBackfillTest, MultiSpecNodesOfAHostClass) {
  // Declared before the class is switched, so that every way out of the test restores it.
  RegistryScope restore;
  core::set_node_class(std::make_shared<core::NodeClassOf<PlanNode>>());
  // Starts from a bare PlanNode and assigns only its MemoryNode part from spec_node(), which
  // leaves the two texts to be set one by one.
  auto both = std::make_shared<PlanNode>(core::MemoryNode::Bare{});
  *static_cast<core::MemoryNode*>(both.get()) = *spec_node("both");
  both->goal_text = "ship";
  both->plan_text = "weekly";
  auto one = std::make_shared<PlanNode>(core::MemoryNode::Bare{});
  *static_cast<core::MemoryNode*>(one.get()) = *spec_node("one");
  one->goal_text = "ship";
  ASSERT_EQ(store->save_nodes_bulk({both, one}), 2);
  auto report = storage::run_spec_backfill(*store);
  // Both nodes also carry the base spec, but only the class's named fields count: "both" has two
  // of them set, "one" has a single text and is not multi-spec.
  EXPECT_EQ(report["multi_spec_count"], 1);
  EXPECT_EQ(report["multi_spec"], (Json::array({Json{{"id", "both"}, {"fields", {"goal_text", "plan_text"}}}})));
  EXPECT_EQ(report["verified"], 2);
}

TEST_F(SQLiteSpecBackfillTest, NodesComeFromTheGraphWhenGiven) {
  add_spec_nodes(3);
  // A fourth node without a spec: the run must verify 3, not 4, though the graph covers the whole
  // store.
  ASSERT_TRUE(store->save_node(node("other", "not flagged at all")));
  auto graph = store->load_graph_demand_paged();
  auto report = storage::run_spec_backfill(*store, graph.get());
  EXPECT_EQ(report["verified"], 3);
  EXPECT_TRUE(report["complete"]);
}

TEST_F(SQLiteSpecBackfillTest, ANodeTheGraphCannotPageInIsASaveFailure) {
  add_spec_nodes(2);
  // An unreadable record keeps its node a stub in the graph: nothing of it
  // can be saved again or verified, so the run must not pass it.
  store->execute_raw("UPDATE nodes SET data = 'not json' WHERE id = 's1000'");
  auto graph = store->load_graph_demand_paged();
  auto stub = graph->get_node_thin("s1000");
  ASSERT_NE(stub, nullptr);
  // Confirms the setup: unless s1000 is still a stub, the counts below would not be about a node
  // that failed to page in.
  ASSERT_FALSE(stub->_materialized);
  auto report = storage::run_spec_backfill(*store, graph.get());
  EXPECT_EQ(report["save_failed"], 1);
  EXPECT_EQ(report["saved"], 1);
  EXPECT_EQ(report["verified"], 1);
  // The failed node is counted once, as a save failure, and not again as a verify failure or a
  // stale column. The other node, s1001, is saved and verified as usual, but one failure is enough
  // to withhold the marker.
  EXPECT_EQ(report["verify_failed"], 0);
  EXPECT_EQ(report["column_corrected"], 0);
  EXPECT_EQ(report["failed_ids"], Json::array({"s1000"}));
  EXPECT_FALSE(report["complete"]);
  EXPECT_EQ(store->get_meta_value(storage::MARKER_KEY), std::nullopt);
}

}  // namespace
}  // namespace orvel::testing
