// Auto-persist: records, flush passes, write-through, the factory and scoped
// use (no flush thread; the threaded tests are in
// auto_persist_concurrency_test.cpp).
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/core/cluster.hpp"
#include "orvel/storage/backend.hpp"
#include "orvel/storage/storage.hpp"
#include "storage/auto_persist_fixture.hpp"

namespace orvel::storage {
namespace {

using core::DeltaSet;
using testing::Answer;
using testing::make_edge;

// ---- records ------------------------------------------------------------------

FlushResult result_of(std::int64_t nodes_saved, std::int64_t edges_saved, std::int64_t nodes_deleted,
                      std::int64_t edges_deleted, double duration_ms,
                      std::optional<std::string> error = std::nullopt) {
  // The timestamp keeps its default. An error of nullopt means success, while an empty string
  // still counts as an error, which the "" case below relies on.
  FlushResult r;
  r.nodes_saved = nodes_saved;
  r.edges_saved = edges_saved;
  r.nodes_deleted = nodes_deleted;
  r.edges_deleted = edges_deleted;
  r.duration_ms = duration_ms;
  r.error = std::move(error);
  return r;
}

// Durations are rounded to one decimal (12.46 gives 12.5, 0.04 gives 0.0). success() depends on
// whether an error is present, not on its text: with "" it is false, although to_string() still
// prints the counts. Error text is put in single quotes, or in double quotes if it holds a single
// quote and no double quote; with both kinds it stays in single quotes and the inner single quote
// is escaped. Control characters are escaped, but UTF-8 letters pass through unchanged.
TEST(AutoPersistRecords, FlushResultText) {
  struct Case {
    FlushResult result;
    std::string text;
    bool success;
  };
  const std::vector<Case> cases = {
      {FlushResult{}, "FlushResult(saved=0n/0e, deleted=0n/0e, duration=0.0ms)", true},
      {result_of(3, 2, 1, 0, 12.46), "FlushResult(saved=3n/2e, deleted=1n/0e, duration=12.5ms)", true},
      {result_of(0, 0, 0, 0, 0.04), "FlushResult(saved=0n/0e, deleted=0n/0e, duration=0.0ms)", true},
      {result_of(0, 0, 0, 0, 1234.56), "FlushResult(saved=0n/0e, deleted=0n/0e, duration=1234.6ms)",
       true},
      {result_of(4, 0, 0, 0, 0.0, ""), "FlushResult(saved=4n/0e, deleted=0n/0e, duration=0.0ms)",
       false},
      {result_of(0, 0, 0, 0, 0.0, "abc"), "FlushResult(error='abc')", false},
      {result_of(0, 0, 0, 0, 0.0, "it's"), "FlushResult(error=\"it's\")", false},
      {result_of(0, 0, 0, 0, 0.0, "both ' and \""), "FlushResult(error='both \\' and \"')", false},
      {result_of(0, 0, 0, 0, 0.0, "line\nbreak\t\x01 caf\xc3\xa9"),
       "FlushResult(error='line\\nbreak\\t\\x01 caf\xc3\xa9')", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.to_string(), c.text);
    EXPECT_EQ(c.result.success(), c.success) << c.text;
  }
  // All four counters add up: 3 + 2 + 1 + 4 = 10. Each value differs, so a counter left out or
  // taken twice would change the sum.
  EXPECT_EQ(result_of(3, 2, 1, 4, 0.0).total_operations(), 10);
}

TEST(AutoPersistRecords, StatsDictKeysAndValues) {
  // The order counts as well as the names, because the keys are compared below as a sequence.
  const std::vector<std::string> keys = {"mode",           "flush_count",       "total_nodes_saved",
                                         "total_edges_saved", "total_nodes_deleted", "total_edges_deleted",
                                         "total_duration_ms", "last_flush",       "last_error",
                                         "flush_interval",  "is_running",        "halted_reason"};
  // Apart from the mode nothing is set, so this pins the defaults: unset optional fields appear as
  // null rather than being left out.
  AutoPersistStats fresh;
  fresh.mode = PersistMode::MANUAL;
  EXPECT_EQ(base::dumps(fresh.to_dict()),
            R"({"mode": "manual", "flush_count": 0, "total_nodes_saved": 0, "total_edges_saved": 0, )"
            R"("total_nodes_deleted": 0, "total_edges_deleted": 0, "total_duration_ms": 0.0, )"
            R"("last_flush": null, "last_error": null, "flush_interval": null, "is_running": false, )"
            R"("halted_reason": null})");

  AutoPersistStats busy;
  busy.mode = PersistMode::WRITE_BEHIND;
  busy.flush_count = 2;
  busy.total_duration_ms = 3.25;
  // 120 microseconds check that the fraction is padded to six digits (.000120) in the ISO text.
  busy.last_flush = base::from_civil(2026, 3, 1, 9, 30, 0).plus_micros(120);
  busy.last_error = "boom";
  busy.flush_interval = 5.0;
  busy.is_running = true;
  busy.halted_reason = "never";
  const base::Json d = busy.to_dict();
  std::vector<std::string> seen;
  // Iteration has to follow insertion order. An object that sorted its keys would put
  // "flush_count" ahead of "mode" and fail the comparison.
  for (const auto& [k, v] : d.items()) seen.push_back(k);
  EXPECT_EQ(seen, keys);
  EXPECT_EQ(d["mode"], "write_behind");
  EXPECT_EQ(d["last_flush"], "2026-03-01T09:30:00.000120+00:00");
  // Compared as dumped text, since a numeric comparison would not notice 5.0 being written as 5.
  EXPECT_EQ(base::dumps(d["flush_interval"]), "5.0");
  EXPECT_EQ(d["last_error"], "boom");
  EXPECT_EQ(d["halted_reason"], "never");
  EXPECT_EQ(d["is_running"], true);
  EXPECT_EQ(persist_mode_value(PersistMode::WRITE_THROUGH), "write_through");
}

// ---- flush passes ----------------------------------------------------------------

// Monotonic time moves 12.5 ms on every reading.
class TickingClock : public testing::FakeClock {
 public:
  // The first reading is 1000.0, the second 1000.0125, and so on. A duration taken from two
  // successive readings is therefore 12.5 ms, and each further reading in between would add
  // another 12.5.
  double monotonic() const override { return 1000.0 + 0.0125 * static_cast<double>(readings_++); }

 private:
  // Mutable because monotonic() is const, and atomic so that readings from several threads each
  // get their own number.
  mutable std::atomic<int> readings_{0};
};

class AutoPersistFlush : public testing::AutoPersistFixture {};

// A node that is in the added set but no longer dirty does not count as a pending change. flush()
// then returns an empty, successful result without counting a pass, calling on_flush or saving
// anything, and it leaves the added mark alone.
TEST_F(AutoPersistFlush, NothingPendingChangesNothing) {
  auto m = make(PersistMode::MANUAL);
  graph.add_node(node("a"));
  core::PendingChanges written;
  written.add("dirty_nodes", "a");
  graph.clear_persisted_changes(written);  // "a" stays in the added set only
  ASSERT_FALSE(graph.has_pending_changes());

  // Moves the clock away from its starting time, so the timestamp check shows that even an empty
  // flush is stamped with the time of the call.
  clock.advance(60);
  const FlushResult r = m->flush();
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.total_operations(), 0);
  EXPECT_EQ(r.duration_ms, 0.0);
  EXPECT_EQ(r.timestamp, clock.now());
  EXPECT_EQ(m->get_stats().flush_count, 0);
  EXPECT_EQ(flushes_seen(), 0u);
  EXPECT_TRUE(pending(DeltaSet::added_nodes, "a"));
  EXPECT_EQ(backend->calls_of("save_node"), 0);
}

// A cluster change is pending but adds nothing to the four counters. Unlike the empty flush above,
// this one is a real pass: it clears the change, raises flush_count and calls on_flush, though
// total_operations() is 0. Zero operations therefore does not mean that no pass ran.
TEST_F(AutoPersistFlush, OnlyClusterChangesRunAPass) {
  auto m = make(PersistMode::MANUAL);
  graph.add_cluster(std::make_shared<core::Cluster>(core::ClusterFields{.id = std::string("c1")}));
  ASSERT_TRUE(graph.has_pending_changes());
  const FlushResult r = m->flush();
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.total_operations(), 0);
  EXPECT_FALSE(graph.has_pending_changes());
  EXPECT_EQ(m->get_stats().flush_count, 1);
  EXPECT_EQ(flushes_seen(), 1u);
}

TEST_F(AutoPersistFlush, PassWritesEveryGroupAndClearsWhatItCopied) {
  // Goes to the manager alone; nodes and edges use the fixture's clock, so building them does not
  // use up readings.
  TickingClock stepping;
  AutoPersistManager m(graph, *backend, PersistMode::MANUAL, 5.0, nullptr, nullptr, stepping);
  graph.add_node(node("a"));
  graph.add_node(node("b"));
  graph.add_node(node("gone"));
  graph.add_edge(make_edge("a", "b", "ab", clock));
  graph.add_edge(make_edge("a", "gone", "a-gone", clock));
  graph.mark_node_for_persist("ghost");  // dirty, but the graph holds no such node
  // Stored directly, so that the pass has a real record to delete and can count it. Without this
  // the result would show 0n deleted.
  backend->save_node(node("gone"));
  graph.remove_node("gone");  // deletes "gone" and the edge "a-gone" (never stored)

  const FlushResult r = m.flush();
  // The two nodes are a and b; "ghost" is skipped without an error. One edge is saved, "ab". The
  // delete of "a-gone" is sent to the backend but finds no record, so it is not counted. 12.5 ms
  // means that the pass reads the monotonic clock exactly twice.
  EXPECT_EQ(r.to_string(), "FlushResult(saved=2n/1e, deleted=1n/0e, duration=12.5ms)");
  EXPECT_EQ(r.timestamp, stepping.now());
  EXPECT_EQ(backend->calls_of("save_node"), 3);  // "gone" before the pass, then a and b
  EXPECT_EQ(backend->calls_of("delete_edge"), 1);
  EXPECT_EQ(stored_content("a"), "the memory called a");
  EXPECT_EQ(stored_content("gone"), "<none>");
  EXPECT_TRUE(backend->edge_exists("ab"));
  // Goes through the sets one by one because has_pending_changes() ignores some leftovers, such as
  // an id in added_nodes. The mark of "ghost" has to be gone too, or it would come back in each
  // later pass.
  for (std::size_t i = 0; i < core::DELTA_SET_COUNT; ++i)
    EXPECT_EQ(graph.delta_size(static_cast<DeltaSet>(i)), 0u) << core::MemoryGraph::delta_key(static_cast<DeltaSet>(i));

  const AutoPersistStats s = m.get_stats();
  EXPECT_EQ(s.flush_count, 1);
  EXPECT_EQ(s.total_nodes_saved, 2);
  EXPECT_EQ(s.total_edges_saved, 1);
  EXPECT_EQ(s.total_nodes_deleted, 1);
  EXPECT_EQ(s.total_edges_deleted, 0);
  EXPECT_NEAR(s.total_duration_ms, 12.5, 1e-6);
  EXPECT_EQ(s.last_flush, r.timestamp);
  EXPECT_FALSE(s.last_error);
}

TEST_F(AutoPersistFlush, DeclinedSaveStaysPendingAndIsNoSuccess) {
  auto m = make(PersistMode::MANUAL);
  graph.add_node(node("a"));
  graph.add_node(node("b"));
  graph.add_edge(make_edge("a", "b", "ab", clock));
  // Scripted answers are used up one per call and later calls succeed. One of the two nodes is
  // therefore declined and the other saved, and the second flush meets no refusal.
  backend->script("save_node", {Answer::decline});
  backend->script("save_edge", {Answer::decline});

  const FlushResult first = m->flush();
  EXPECT_EQ(first.nodes_saved, 1);
  EXPECT_EQ(first.edges_saved, 0);
  // One node and one edge were declined, which makes 2. The pass goes on after a refusal and
  // clears just the marks of what was stored.
  EXPECT_EQ(first.error, "2 saves declined by the backend, kept pending");
  EXPECT_FALSE(first.success());
  EXPECT_EQ(m->get_stats().last_error, first.error);
  EXPECT_EQ(m->get_pending_count(), 2);  // the declined node and the edge
  EXPECT_TRUE(pending(DeltaSet::dirty_edges, "ab"));
  EXPECT_TRUE(pending(DeltaSet::added_edges, "ab"));
  // A declined save shows up in the result and in last_error, but it is not an exception, so
  // on_error is not called.
  EXPECT_TRUE(errors_seen().empty());

  const FlushResult second = m->flush();
  EXPECT_TRUE(second.success());
  // The node stored by the first flush is not written again, so the total below is 1 + 1 = 2.
  EXPECT_EQ(second.nodes_saved, 1);
  EXPECT_EQ(second.edges_saved, 1);
  EXPECT_FALSE(graph.has_pending_changes());
  EXPECT_EQ(backend->count_nodes(), 2);
  EXPECT_EQ(m->get_stats().total_nodes_saved, 2);
  EXPECT_EQ(m->get_stats().last_error, first.error);  // a later success keeps it

  // With a single refusal the message uses the singular, "1 save".
  backend->script("save_node", {Answer::decline});
  graph.mark_node_for_persist("a");
  EXPECT_EQ(m->flush().error, "1 save declined by the backend, kept pending");
}

TEST_F(AutoPersistFlush, ErrorMidPassKeepsEverythingPending) {
  auto m = make(PersistMode::MANUAL);
  for (const char* id : {"n1", "n2", "n3", "n4", "n5"}) graph.add_node(node(id));
  graph.add_edge(make_edge("n1", "n2", "e12", clock));
  // Adding and then removing "e12" leaves a pending delete for an edge that the store never held.
  // The test uses it to see whether the failed pass got as far as the deletes.
  graph.remove_edge("e12");
  graph.add_edge(make_edge("n2", "n3", "e23", clock));
  // A snapshot of the whole pending state, so that the comparison after the failure covers every
  // set in it and not just the dirty nodes.
  const auto before = graph.get_pending_changes().to_json();
  backend->script("save_node", {Answer::pass, Answer::pass, Answer::raise});

  const FlushResult r = m->flush();
  // Two saves succeed and the third throws, which ends the pass. Nodes are written before edges
  // and deletes, so neither of those is reached. The count reports what was written, even though
  // those two nodes also stay pending.
  EXPECT_EQ(r.nodes_saved, 2);
  EXPECT_EQ(r.error, "scripted failure of save_node");
  EXPECT_EQ(backend->calls_of("save_edge"), 0);
  EXPECT_EQ(backend->calls_of("delete_edge"), 0);
  EXPECT_EQ(graph.get_pending_changes().to_json(), before);
  EXPECT_EQ(errors_seen(), std::vector<std::string>{"scripted failure of save_node"});
  EXPECT_EQ(flushes_seen(), 1u);
  AutoPersistStats s = m->get_stats();
  EXPECT_EQ(s.flush_count, 1);
  EXPECT_EQ(s.total_nodes_saved, 2);
  EXPECT_EQ(s.last_error, "scripted failure of save_node");
  // An ordinary exception is reported and can be retried; fatal_error() stays empty for it.
  EXPECT_FALSE(m->fatal_error());

  const FlushResult again = m->flush();
  EXPECT_TRUE(again.success()) << again.to_string();
  // All five nodes are written, including the two that had already reached the store. A failed
  // pass clears no marks, so saving the same node twice has to give the same stored state.
  EXPECT_EQ(again.nodes_saved, 5);
  EXPECT_EQ(again.edges_saved, 1);
  EXPECT_EQ(again.edges_deleted, 0);  // "e12" was never stored
  EXPECT_FALSE(graph.has_pending_changes());
  EXPECT_EQ(m->get_stats().last_error, "scripted failure of save_node");
}

TEST_F(AutoPersistFlush, PermanentErrorIsFatalButReturnsNormally) {
  auto m = make(PersistMode::MANUAL);
  graph.add_node(node("a"));
  graph.add_node(node("b"));
  graph.add_edge(make_edge("a", "b", "ab", clock));
  graph.remove_edge("ab");
  // The delete comes after the node saves, so the result carries both nodes_saved = 2 and the
  // error.
  backend->script("delete_edge", {Answer::permanent});

  const FlushResult r = m->flush();
  EXPECT_EQ(r.nodes_saved, 2);
  EXPECT_EQ(r.error, "scripted permanent failure of delete_edge");
  ASSERT_TRUE(m->fatal_error());
  // fatal_error() hands out an exception_ptr, so the error has to be rethrown to check its type.
  // flush() itself does not throw it; a caller has to look at the result or at fatal_error().
  EXPECT_THROW(std::rethrow_exception(m->fatal_error()), PermanentPersistError);
  EXPECT_EQ(m->get_stats().flush_count, 1);
  EXPECT_EQ(flushes_seen(), 1u);
  EXPECT_EQ(errors_seen().size(), 1u);
  EXPECT_TRUE(pending(DeltaSet::deleted_edges, "ab"));

  // flush still runs after a permanent error and may succeed; the error stays.
  EXPECT_TRUE(m->flush().success());
  EXPECT_TRUE(m->fatal_error());
}

// Stubs (as a demand-paged boot leaves them) whose one change is their
// accessibility, as decay writes it, beside a full node changed in memory.
class AutoPersistStubFlush : public AutoPersistFlush {
 protected:
  // The order matters: the full records are stored first, then the stubs are put into the graph,
  // then the pending marks and the call log are cleared. What the tests see pending and count is
  // therefore just the four changes made at the end.
  void SetUp() override {
    graph.set_storage_backend(backend);
    for (const char* id : {"s1", "s2", "s3"}) {
      ASSERT_TRUE(backend->save_node(node(id, std::string("the stored memory ") + id)));
      core::StubRow row;
      row.id = id;
      // Differs from the stored content on purpose. If a stub were saved whole without being paged
      // in, this placeholder would replace the real text, and the stored_content checks would show
      // it.
      row.content = "[ENCRYPTED]";
      row.state = "active";
      row.epistemic_classification = "fact";
      graph.add_node(core::MemoryNode::from_stub(row), true, false);
    }
    graph.add_node(node("full"));
    graph.clear_pending_changes();
    backend->calls.clear();
    // Marks the stubs dirty without loading them. The three values are exact in binary, so the
    // tests can compare them with EXPECT_EQ.
    graph.write_node_accessibility("s1", 0.5);
    graph.write_node_accessibility("s2", 0.25);
    graph.write_node_accessibility("s3", 0.125);
    // Held until SetUp returns, so the change made in place and the update_node that marks it
    // happen under one lock.
    auto held = graph.lock();
    graph.get_node("full")->significant = true;
    graph.update_node(graph.get_node("full"));
  }
  // The id must be stored, because the loaded node is dereferenced directly. This goes through
  // load_node, so a test that counts load_node calls has to check the count before it calls this
  // helper.
  double stored_accessibility(const std::string& id) { return backend->load_node(id)->accessibility; }
};

TEST_F(AutoPersistStubFlush, StubsAreSavedThroughTheStoresAccessibilityWithoutPagingIn) {
  auto m = make(PersistMode::MANUAL);
  const FlushResult r = m->flush();
  EXPECT_TRUE(r.success()) << r.to_string();
  // Three stubs through one bulk call plus one full node through save_node make 4; both routes
  // count as saved nodes.
  EXPECT_EQ(r.nodes_saved, 4);
  ASSERT_EQ(backend->accessibility_writes.size(), 1u) << "one call for every stub";
  EXPECT_EQ(backend->accessibility_writes[0].size(), 3u);
  EXPECT_EQ(backend->calls_of("load_node"), 0);
  EXPECT_EQ(backend->calls_of("save_node"), 1) << "the full node only";
  EXPECT_EQ(graph.materialized_count(), 0u);
  EXPECT_FALSE(graph.has_pending_changes());
  EXPECT_EQ(stored_accessibility("s1"), 0.5);
  EXPECT_EQ(stored_accessibility("s3"), 0.125);
  // The bulk write touches the accessibility alone, so the stub's placeholder content never
  // reaches the store.
  EXPECT_EQ(stored_content("s2"), "the stored memory s2");
  EXPECT_TRUE(backend->load_node("full")->significant);
}

TEST_F(AutoPersistStubFlush, AFailedAccessibilityWriteStaysPendingAndIsReported) {
  auto m = make(PersistMode::MANUAL);
  backend->fail_with["update_accessibility_bulk"] = "disk I/O error";
  const FlushResult r = m->flush();
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.error, "disk I/O error");
  EXPECT_EQ(m->get_stats().last_error, "disk I/O error");
  EXPECT_EQ(errors_seen(), std::vector<std::string>{"disk I/O error"});
  // The full node stays pending as well: an exception from the bulk write keeps the marks of the
  // whole pass, not just those of the stubs.
  for (const char* id : {"s1", "s2", "s3", "full"}) EXPECT_TRUE(pending(DeltaSet::dirty_nodes, id)) << id;
  EXPECT_EQ(graph.materialized_count(), 0u) << "a failure pages nothing in either";
  EXPECT_EQ(backend->calls_of("load_node"), 0);
  // Still the value the node was stored with in SetUp, so the 0.5 exists in the graph alone until
  // the retry.
  EXPECT_EQ(stored_accessibility("s1"), 1.0);

  backend->fail_with.clear();
  const FlushResult again = m->flush();
  EXPECT_TRUE(again.success()) << again.to_string();
  EXPECT_EQ(again.nodes_saved, 4);
  EXPECT_FALSE(graph.has_pending_changes());
  EXPECT_EQ(stored_accessibility("s1"), 0.5);
}

TEST_F(AutoPersistStubFlush, WhatTheStoreLeavesOutIsPagedInAndSavedWhole) {
  auto m = make(PersistMode::MANUAL);
  // The bulk write does not take "s2", so the manager falls back to loading the node and saving it
  // whole. That is why save_node is called twice in the first flush.
  backend->accessibility_left_out = {"s2"};
  backend->script("save_node", {Answer::pass, Answer::decline});  // the full node, then s2
  const FlushResult first = m->flush();
  EXPECT_EQ(first.error, "1 save declined by the backend, kept pending");
  // s1 and s3 through the bulk write and the full node through save_node make 3. The declined s2
  // keeps its mark, while s1 loses its own.
  EXPECT_EQ(first.nodes_saved, 3);
  EXPECT_TRUE(pending(DeltaSet::dirty_nodes, "s2"));
  EXPECT_FALSE(pending(DeltaSet::dirty_nodes, "s1"));

  const FlushResult second = m->flush();
  EXPECT_TRUE(second.success()) << second.to_string();
  EXPECT_EQ(second.nodes_saved, 1);
  EXPECT_TRUE(graph.is_materialized_id("s2")) << "paged in for its whole save";
  EXPECT_FALSE(graph.is_materialized_id("s1"));
  EXPECT_FALSE(graph.is_materialized_id("s3"));
  // The pending 0.25 survives the paging in: the loaded record supplies the content, and the
  // changed accessibility is kept over the stored one.
  EXPECT_EQ(stored_accessibility("s2"), 0.25);
  EXPECT_EQ(stored_content("s2"), "the stored memory s2");
  EXPECT_FALSE(graph.has_pending_changes());
}

TEST_F(AutoPersistFlush, CallbackErrorsReachTheCaller) {
  AutoPersistManager m(
      graph, *backend, PersistMode::MANUAL, 5.0, [](const FlushResult&) { throw std::logic_error("on_flush"); },
      [](const std::exception&) { throw std::logic_error("on_error"); }, clock);
  graph.add_node(node("a"));
  EXPECT_THROW(m.flush(), std::logic_error);
  // The pass is counted before on_flush runs, so an exception from the callback does not lose the
  // statistics.
  EXPECT_EQ(m.get_stats().flush_count, 1);
  // Gives the second flush a node to save, whatever the first one cleared.
  graph.mark_node_for_persist("a");
  backend->script("save_node", {Answer::permanent});
  // Both callbacks throw the same type, so the message has to be checked. "on_error" shows that
  // the error callback runs before on_flush could throw.
  try {
    m.flush();
    FAIL() << "on_error's error should pass";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "on_error");
  }
  EXPECT_TRUE(m.fatal_error());  // set before on_error ran
  EXPECT_TRUE(pending(DeltaSet::dirty_nodes, "a"));
}

// ---- write-through ---------------------------------------------------------------

class AutoPersistWriteThrough : public testing::AutoPersistFixture {};

TEST_F(AutoPersistWriteThrough, ChangesAreWrittenAndOnlyTheirMarksCleared) {
  auto m = make(PersistMode::WRITE_THROUGH);
  m->add_node(node("a"));
  m->add_node(node("b"));
  EXPECT_EQ(stored_content("a"), "the memory called a");
  // A single write clears less than a pass does: a node loses its dirty mark and keeps its added
  // mark, while an edge below leaves all three of its sets.
  EXPECT_FALSE(pending(DeltaSet::dirty_nodes, "a"));
  EXPECT_TRUE(pending(DeltaSet::added_nodes, "a"));  // left for the next pass

  m->add_edge(make_edge("a", "b", "ab", clock));
  EXPECT_TRUE(backend->edge_exists("ab"));
  for (DeltaSet s : {DeltaSet::dirty_edges, DeltaSet::added_edges, DeltaSet::blob_changed_edges})
    EXPECT_FALSE(pending(s, "ab"));

  auto changed = node("a", "a new text for the memory a");
  m->update_node(changed);
  EXPECT_EQ(stored_content("a"), "a new text for the memory a");
  changed->content = "changed after the write";  // the store holds its own copy
  EXPECT_EQ(stored_content("a"), "a new text for the memory a");

  EXPECT_EQ(m->remove_node("b")->id, "b");
  EXPECT_FALSE(backend->node_exists("b"));
  EXPECT_FALSE(pending(DeltaSet::deleted_nodes, "b"));
  EXPECT_TRUE(pending(DeltaSet::deleted_edges, "ab"));  // removed with "b": waits for a flush

  // Unknown ids: a remove returns null and an update throws KeyError. Neither reaches the backend,
  // as the call counts below confirm.
  EXPECT_EQ(m->remove_node("nope"), nullptr);
  EXPECT_EQ(m->remove_edge("nope"), nullptr);
  EXPECT_THROW(m->update_node(node("nope")), base::KeyError);
  EXPECT_EQ(backend->calls_of("delete_node"), 1);
  EXPECT_EQ(backend->calls_of("delete_edge"), 0);
  // The two added nodes and the update of "a".
  EXPECT_EQ(backend->calls_of("save_node"), 3);

  const AutoPersistStats s = m->get_stats();
  EXPECT_EQ(s.total_nodes_saved, 3);
  EXPECT_EQ(s.total_edges_saved, 1);
  EXPECT_EQ(s.total_nodes_deleted, 1);
  // Single writes add to the saved and deleted totals but are not passes, so flush_count and the
  // duration stay at zero.
  EXPECT_EQ(s.flush_count, 0);
  EXPECT_EQ(s.total_duration_ms, 0.0);

  // The store dropped "ab" with "b"; the pass finds nothing left to delete.
  const FlushResult closing = m->close();
  EXPECT_TRUE(closing.success());
  EXPECT_EQ(closing.edges_deleted, 0);
  EXPECT_FALSE(graph.has_pending_changes());
}

TEST_F(AutoPersistWriteThrough, RefusedDuplicateIsNotStored) {
  auto m = make(PersistMode::WRITE_THROUGH);
  m->add_node(node("first", "the same remembered sentence"));
  // The graph turns this node away because its content matches that of "first". add_node must then
  // skip the save, or the store would hold an id that the graph does not have.
  m->add_node(node("second", "the same remembered sentence"));
  EXPECT_FALSE(graph.has_node("second"));
  EXPECT_FALSE(backend->node_exists("second"));
  EXPECT_EQ(backend->calls_of("save_node"), 1);
  EXPECT_EQ(m->get_stats().total_nodes_saved, 1);
}

TEST_F(AutoPersistWriteThrough, FailedWritesLeaveTheChangePending) {
  auto m = make(PersistMode::WRITE_THROUGH);
  backend->script("save_node", {Answer::decline, Answer::permanent});
  m->add_node(node("declined"));
  EXPECT_TRUE(pending(DeltaSet::dirty_nodes, "declined"));
  EXPECT_EQ(m->get_stats().total_nodes_saved, 0);
  // Differs from a flush: when a single write is declined, neither last_error nor on_error hears
  // of it. The dirty mark is the one sign that the node is not stored.
  EXPECT_FALSE(m->get_stats().last_error);
  EXPECT_TRUE(errors_seen().empty());

  m->add_node(node("refused"));  // returns normally
  EXPECT_TRUE(pending(DeltaSet::dirty_nodes, "refused"));
  EXPECT_EQ(m->get_stats().last_error, "scripted permanent failure of save_node");
  EXPECT_EQ(errors_seen(), std::vector<std::string>{"scripted permanent failure of save_node"});
  // The same permanent error that is fatal in a flush is not fatal in a single write; it is
  // reported and the change waits.
  EXPECT_FALSE(m->fatal_error());

  backend->script("delete_node", {Answer::raise});
  m->remove_node("declined");
  EXPECT_TRUE(pending(DeltaSet::deleted_nodes, "declined"));
  EXPECT_EQ(m->get_stats().total_nodes_deleted, 0);

  const FlushResult r = m->flush();  // the next flush writes all of it
  EXPECT_TRUE(r.success()) << r.to_string();
  // Just "refused": "declined" was removed from the graph in the meantime, so its delete is
  // pending instead of its save.
  EXPECT_EQ(r.nodes_saved, 1);
  EXPECT_FALSE(graph.has_pending_changes());
  EXPECT_TRUE(backend->node_exists("refused"));
}

// A delete that answers false while the record is still stored failed: it
// stays pending, is reported, and the next flush deletes the record.
TEST_F(AutoPersistWriteThrough, FailedDeleteStaysPendingAndSucceedsOnRetry) {
  struct Case {
    const char* name;
    PersistMode mode;  // write-through deletes at once; manual in the flush
    bool edge;
  };
  // Covers both kinds of record in both modes, each round with its own graph, backend and manager
  // so that no marks carry over.
  for (const Case& c : {Case{"edge, write-through", PersistMode::WRITE_THROUGH, true},
                        Case{"node, write-through", PersistMode::WRITE_THROUGH, false},
                        Case{"edge, flush", PersistMode::MANUAL, true},
                        Case{"node, flush", PersistMode::MANUAL, false}}) {
    SCOPED_TRACE(c.name);
    core::MemoryGraph g{nullptr, nullptr, nullptr, clock};
    auto b = std::make_shared<testing::FakeBackend>(clock);
    std::vector<std::string> reported;
    AutoPersistManager m(g, *b, c.mode, 5.0, nullptr,
                         [&](const std::exception& e) { reported.push_back(e.what()); }, clock);
    for (const char* id : {"a", "b"}) {
      // Goes to the graph directly, past the manager, so that write-through does not act here. The
      // records are stored by hand, and the flush below clears the marks, leaving graph and store
      // in agreement.
      g.add_node(node(id));
      ASSERT_TRUE(b->save_node(node(id)));
    }
    g.add_edge(make_edge("a", "b", "ab", clock));
    ASSERT_TRUE(b->save_edge(make_edge("a", "b", "ab", clock)));
    ASSERT_TRUE(m.flush().success());

    const std::string id = c.edge ? "ab" : "b";
    const DeltaSet deleted = c.edge ? DeltaSet::deleted_edges : DeltaSet::deleted_nodes;
    const auto stored = [&] { return c.edge ? b->edge_exists("ab") : b->node_exists("b"); };
    // The one scripted refusal leaves the record stored. The retry further down gets the normal
    // answer.
    b->script(c.edge ? "delete_edge" : "delete_node", {Answer::decline});
    if (c.edge)
      EXPECT_NE(m.remove_edge("ab"), nullptr);
    else
      EXPECT_NE(m.remove_node("b"), nullptr);
    // In write-through the failure arrives at once through on_error, as remove_edge and
    // remove_node still return the removed item. In manual mode nothing is sent until flush(),
    // whose result carries the error.
    if (c.mode == PersistMode::WRITE_THROUGH) {
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_EQ(reported[0], std::string("the backend did not delete ") + (c.edge ? "edge" : "node") + " " + id +
                                 "; the delete stays pending");
    } else {
      const FlushResult failed = m.flush();
      // Removing node "b" also removes "ab", yet the count is 1 in the node case too, because just
      // the refused delete is a failure.
      EXPECT_EQ(failed.error, "1 delete failed (the record is still stored), kept pending");
      EXPECT_EQ(c.edge ? failed.edges_deleted : failed.nodes_deleted, 0);
    }
    EXPECT_TRUE(stored());
    EXPECT_TRUE(g.delta_contains(deleted, id));

    const FlushResult retry = m.flush();
    EXPECT_TRUE(retry.success()) << retry.to_string();
    EXPECT_FALSE(stored());
    EXPECT_FALSE(g.has_pending_changes());
  }
}

TEST_F(AutoPersistWriteThrough, ErrorOfOnErrorReachesTheCaller) {
  AutoPersistManager m(graph, *backend, PersistMode::WRITE_THROUGH, 5.0, nullptr,
                       [](const std::exception&) { throw std::logic_error("on_error"); }, clock);
  backend->script("save_node", {Answer::raise});
  // The exception does not undo the add: the node is in the graph and still dirty, so a later
  // flush can store it. A caller must not take the throw to mean that nothing changed.
  EXPECT_THROW(m.add_node(node("a")), std::logic_error);
  EXPECT_TRUE(graph.has_node("a"));
  EXPECT_TRUE(pending(DeltaSet::dirty_nodes, "a"));
}

TEST_F(AutoPersistWriteThrough, OtherModesNeverWriteOnChange) {
  for (PersistMode mode : {PersistMode::WRITE_BEHIND, PersistMode::MANUAL}) {
    core::MemoryGraph g{nullptr, nullptr, nullptr, clock};
    auto b = std::make_shared<testing::FakeBackend>(clock);
    AutoPersistManager m(g, *b, mode, 60.0);
    m.add_node(node("a"));
    m.add_node(node("b"));
    m.update_node(node("a", "another text for the memory a"));
    m.add_edge(make_edge("a", "b", "ab", clock));
    m.update_edge(make_edge("a", "b", "ab", clock));
    m.remove_edge("ab");
    m.remove_node("b");
    // Counts every backend call recorded, so reads are ruled out as well as writes.
    EXPECT_EQ(b->calls.size(), 0u) << persist_mode_value(mode);
    // An id counts once however often it changed: "a" was added and updated and gives 1, and "b"
    // and "ab" count as deletes, not as saves.
    EXPECT_EQ(m.get_pending_count(), 3) << persist_mode_value(mode);  // a dirty, b and ab deleted
  }
}

// ---- factory, validation, text, scoped use ----------------------------------------------

class AutoPersistSurface : public testing::AutoPersistFixture {};

// Mode names are matched without regard to case, but nothing else is forgiven: a leading space or
// a hyphen in place of the underscore is an error, and the message repeats the name as it was
// given.
TEST_F(AutoPersistSurface, FactoryReadsModeNames) {
  for (const auto& [name, mode] : std::vector<std::pair<std::string, PersistMode>>{
           {"write_through", PersistMode::WRITE_THROUGH},
           {"MANUAL", PersistMode::MANUAL},
           {"Write_Behind", PersistMode::WRITE_BEHIND}}) {
    auto m = create_auto_persist_manager(graph, *backend, name, 60.0);
    EXPECT_EQ(m->mode(), mode) << name;
    EXPECT_EQ(m->get_stats().mode, mode) << name;
  }
  for (const std::string bad : {"fast", " manual", "write-behind", ""}) {
    try {
      create_auto_persist_manager(graph, *backend, bad);
      FAIL() << bad;
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Invalid mode: " + bad + ". Valid modes: write_through, write_behind, manual");
    }
  }
}

TEST_F(AutoPersistSurface, FlushIntervalMustBeAFinitePositiveNumber) {
  // NaN needs a check of its own, since each ordered comparison with it is false and a plain "<=
  // 0" test would accept it.
  for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW((void)AutoPersistManager(graph, *backend, PersistMode::MANUAL, bad), base::ValueError) << bad;
  }
  AutoPersistManager m(graph, *backend, PersistMode::MANUAL, 2.5);
  EXPECT_THROW(m.set_flush_interval(0.0), base::ValueError);
  // A rejected value leaves the earlier interval in force.
  EXPECT_EQ(m.flush_interval(), 2.5);
  m.set_flush_interval(0.25);
  EXPECT_EQ(m.flush_interval(), 0.25);
  EXPECT_FALSE(m.get_stats().flush_interval);  // manual: none recorded
}

TEST_F(AutoPersistSurface, TextForm) {
  auto m = make(PersistMode::MANUAL);
  EXPECT_EQ(m->to_string(), "AutoPersistManager(mode=manual, pending=0, running=False)");
  m->add_node(node("a"));
  // The new node is in both the dirty and the added set, but it counts as one pending change.
  EXPECT_EQ(m->to_string(), "AutoPersistManager(mode=manual, pending=1, running=False)");
}

TEST_F(AutoPersistSurface, ScopeClosesHoweverItEnds) {
  auto m = make(PersistMode::MANUAL);
  try {
    AutoPersistScope scope(*m);
    scope->add_node(node("a"));
    // Unwinding destroys the scope first, which closes the manager and flushes "a" before the
    // handler below runs. The host's own exception still arrives unchanged.
    throw std::runtime_error("the host failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the host failed");
  }
  EXPECT_TRUE(backend->node_exists("a"));
  EXPECT_EQ(flushes_seen(), 1u);

  // An error of close is logged, not thrown from the scope's end.
  AutoPersistManager failing(graph, *backend, PersistMode::MANUAL, 5.0,
                             [](const FlushResult&) { throw std::runtime_error("callback broke"); });
  {
    // The inner block ends the scope before the checks. Its destructor has to catch what close
    // throws, since an exception leaving a destructor would normally end the program.
    AutoPersistScope scope(failing);
    scope->add_node(node("b"));
  }
  // The write comes before on_flush, so the failing callback does not cost the data.
  EXPECT_TRUE(backend->node_exists("b"));
  EXPECT_EQ(logs.count(spdlog::level::err, "callback broke"), 1u);
}

}  // namespace
}  // namespace orvel::storage
