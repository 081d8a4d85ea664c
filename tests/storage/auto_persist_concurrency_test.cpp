// Auto-persist with threads: the flush thread's lifecycle, halting, stuck
// flushes, and changes made while passes and write-throughs run.
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/storage/backend.hpp"
#include "storage/auto_persist_fixture.hpp"
#include "support/num_id.hpp"

namespace orvel::storage {
namespace {

using core::DeltaSet;
using testing::Answer;
using testing::eventually;
using testing::make_edge;

// Threads of this process with the given name (Linux; 0 elsewhere).
int threads_named(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

constexpr const char* kThreadName = "OrvelAutoPersis";  // cut to 15 characters

class AutoPersistLifecycleConcurrency : public testing::AutoPersistFixture {};

TEST_F(AutoPersistLifecycleConcurrency, ThreeModesThroughPauseResumeAndClose) {
  for (PersistMode mode : {PersistMode::WRITE_THROUGH, PersistMode::WRITE_BEHIND, PersistMode::MANUAL}) {
    SCOPED_TRACE(std::string(persist_mode_value(mode)));
    core::MemoryGraph g{nullptr, nullptr, nullptr, clock};
    auto b = std::make_shared<testing::FakeBackend>(clock);
    const bool behind = mode == PersistMode::WRITE_BEHIND;
    {
      AutoPersistManager defaults(g, *b, mode);
      EXPECT_EQ(defaults.get_stats().flush_interval, behind ? std::optional<double>(5.0) : std::nullopt);
    }
    // Its thread is gone before the next one is counted.
    ASSERT_TRUE(eventually([] { return threads_named(kThreadName) == 0; }));
    // A tick would flush what the checks below hold pending: none comes
    // within the test.
    AutoPersistManager m(g, *b, mode, 3600.0);

    EXPECT_EQ(m.is_running(), behind);
    EXPECT_EQ(m.get_stats().is_running, behind);
    EXPECT_EQ(m.get_stats().flush_interval, behind ? std::optional<double>(3600.0) : std::nullopt);
    EXPECT_TRUE(eventually([&] { return threads_named(kThreadName) == (behind ? 1 : 0); }));

    m.resume();  // running already, or not write-behind: nothing
    EXPECT_EQ(threads_named(kThreadName), behind ? 1 : 0);

    g.add_node(node("a"));
    m.pause();
    EXPECT_FALSE(m.is_running());
    EXPECT_FALSE(m.get_stats().is_running);
    EXPECT_EQ(m.get_pending_count(), 1);  // pause flushes nothing

    m.resume();
    EXPECT_EQ(m.is_running(), behind);
    EXPECT_EQ(m.get_stats().is_running, behind);
    if (behind) {
      EXPECT_EQ(m.to_string(), "AutoPersistManager(mode=write_behind, pending=1, running=True)");
    }

    const FlushResult closed = m.close();
    EXPECT_EQ(closed.nodes_saved, 1);
    EXPECT_FALSE(m.is_running());
    EXPECT_FALSE(m.get_stats().is_running);
    EXPECT_TRUE(eventually([] { return threads_named(kThreadName) == 0; }));
    EXPECT_EQ(m.get_stats().flush_count, 1);

    const FlushResult again = m.close();  // nothing pending: no statistics change
    EXPECT_EQ(again.total_operations(), 0);
    EXPECT_EQ(m.get_stats().flush_count, 1);

    m.resume();  // a closed write-behind manager starts a new thread
    EXPECT_EQ(m.is_running(), behind);
  }
}

TEST_F(AutoPersistLifecycleConcurrency, FlushThreadWritesPendingChanges) {
  auto m = make(PersistMode::WRITE_BEHIND, 0.005);
  m->add_node(node("a"));
  m->add_node(node("b"));
  // The statistics are counted just after a pass releases the graph, so wait
  // for them too.
  ASSERT_TRUE(eventually([&] {
    return backend->count_nodes() == 2 && m->get_pending_count() == 0 && m->get_stats().flush_count >= 1;
  }));
  EXPECT_TRUE(m->is_running());
  m->set_flush_interval(60.0);  // idle ticks flush nothing
  EXPECT_EQ(m->close().total_operations(), 0);
}

TEST_F(AutoPersistLifecycleConcurrency, PermanentErrorHaltsTheThreadOncePerTick) {
  auto m = make(PersistMode::WRITE_BEHIND, 0.005);
  backend->script("save_node", {Answer::permanent});
  m->add_node(node("a"));
  ASSERT_TRUE(eventually([&] { return !m->is_running(); }));
  AutoPersistStats s = m->get_stats();
  EXPECT_EQ(s.halted_reason, "scripted permanent failure of save_node");
  EXPECT_FALSE(s.is_running);
  const std::string halt = "AutoPersist HALTED (permanent persist error -- retrying cannot succeed; "
                           "pending changes remain in RAM only): scripted permanent failure of save_node";
  EXPECT_EQ(logs.count(spdlog::level::err, halt), 1u);
  EXPECT_TRUE(pending(DeltaSet::dirty_nodes, "a"));

  // One more tick (its flush succeeds) and one more halt.
  m->resume();
  ASSERT_TRUE(eventually([&] { return !m->is_running(); }));
  EXPECT_EQ(logs.count(spdlog::level::err, halt), 2u);
  EXPECT_TRUE(backend->node_exists("a"));

  // Even with nothing pending, a resumed thread halts after its first tick.
  m->resume();
  ASSERT_TRUE(eventually([&] { return !m->is_running(); }));
  EXPECT_EQ(logs.count(spdlog::level::err, halt), 3u);

  m->add_node(node("b"));
  EXPECT_EQ(m->close().nodes_saved, 1);  // close after a halt still flushes
}

TEST_F(AutoPersistLifecycleConcurrency, ErrorOfOnErrorStopsTheThread) {
  AutoPersistManager m(
      graph, *backend, PersistMode::WRITE_BEHIND, 0.005,
      [](const FlushResult&) { throw std::runtime_error("on_flush broke"); },
      [](const std::exception&) { throw std::runtime_error("on_error broke"); }, clock);
  m.add_node(node("a"));
  ASSERT_TRUE(eventually([&] { return !m.is_running(); }));
  EXPECT_EQ(m.get_stats().last_error, "on_flush broke");
  EXPECT_FALSE(m.get_stats().halted_reason);
  EXPECT_EQ(logs.count(spdlog::level::err, "on_error broke"), 1u);
}

TEST_F(AutoPersistLifecycleConcurrency, ConcurrentResumeStartsOneThread) {
  auto m = make(PersistMode::WRITE_BEHIND, 60.0);
  for (int round = 0; round < 3; ++round) {
    m->pause();
    // A joined thread may still be listed for a moment as it exits.
    ASSERT_TRUE(eventually([] { return threads_named(kThreadName) == 0; }));
    std::latch go(4);
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
      callers.emplace_back([&] {
        go.arrive_and_wait();
        m->resume();
      });
    for (auto& t : callers) t.join();
    EXPECT_TRUE(m->is_running());
    ASSERT_TRUE(eventually([] { return threads_named(kThreadName) >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a second thread would be named by now
    EXPECT_EQ(threads_named(kThreadName), 1);
  }
}

TEST_F(AutoPersistLifecycleConcurrency, StuckFlushHarmsNeitherCloseNorDestruction) {
  {
    auto m = make(PersistMode::WRITE_BEHIND, 0.005, /*stop_wait=*/0.02);
    backend->script("save_node", {Answer::block});
    m->add_node(node("a"));
    backend->wait_blocked();
    m->pause();  // gives up waiting; the thread stays inside its flush
    EXPECT_TRUE(m->is_running());
    EXPECT_TRUE(m->get_stats().is_running);  // refreshed from the live thread
    m->resume();  // still alive: no second thread
    EXPECT_EQ(threads_named(kThreadName), 1);

    auto closing = std::async(std::launch::async, [&] { return m->close(); });
    EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "close waits for the stuck pass to release the lock";
    backend->open_latch();
    const FlushResult r = closing.get();
    EXPECT_TRUE(r.success());
    EXPECT_TRUE(backend->node_exists("a"));
    EXPECT_FALSE(m->is_running());
    EXPECT_EQ(m->get_pending_count(), 0);
  }
  EXPECT_TRUE(eventually([] { return threads_named(kThreadName) == 0; }));

  // Destroyed while its thread is stuck: the destructor waits for that flush.
  auto b = std::make_shared<testing::FakeBackend>(clock);
  core::MemoryGraph g{nullptr, nullptr, nullptr, clock};
  auto m = std::make_unique<AutoPersistManager>(g, *b, PersistMode::WRITE_BEHIND, 0.005, nullptr, nullptr,
                                                clock, 0.02);
  b->script("save_node", {Answer::block});
  m->add_node(node("c"));
  b->wait_blocked();
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b->open_latch();
  });
  m.reset();
  opener.join();
  EXPECT_TRUE(b->node_exists("c"));
  EXPECT_TRUE(eventually([] { return threads_named(kThreadName) == 0; }));
}

// ---- changes beside running passes and write-throughs ---------------------------------

class AutoPersistConcurrency : public testing::AutoPersistFixture {};

TEST_F(AutoPersistConcurrency, ChangeDuringABlockedPassStaysPending) {
  auto m = make(PersistMode::MANUAL);
  graph.add_node(node("a", "the text the pass copied"));
  backend->script("save_node", {Answer::block});
  auto pass = std::async(std::launch::async, [&] { return m->flush(); });
  backend->wait_blocked();
  graph.update_node(node("a", "a text written while the pass ran"));  // beside the manager
  backend->open_latch();
  EXPECT_EQ(pass.get().nodes_saved, 1);
  EXPECT_EQ(stored_content("a"), "the text the pass copied");
  EXPECT_TRUE(pending(DeltaSet::dirty_nodes, "a"));

  EXPECT_EQ(m->flush().nodes_saved, 1);
  EXPECT_EQ(stored_content("a"), "a text written while the pass ran");
  EXPECT_FALSE(graph.has_pending_changes());
}

TEST_F(AutoPersistConcurrency, WriteThroughOverlappingAPassIsNotLost) {
  // A write-through of an older text lands after a pass wrote a newer one:
  // the id must stay pending so that close writes the graph's state.
  AutoPersistManager m(graph, *backend, PersistMode::WRITE_THROUGH, 5.0,
                       [&](const FlushResult&) { backend->open_latch(); }, nullptr, clock);
  m.add_node(node("a", "the first text of a"));
  backend->script("save_node", {Answer::block});
  auto writer = std::async(std::launch::async, [&] { m.update_node(node("a", "the second text of a")); });
  backend->wait_blocked();
  graph.update_node(node("a", "the third text of a"));  // beside the manager
  EXPECT_EQ(m.flush().nodes_saved, 1);  // the third text; on_flush then lets the second one land
  writer.get();
  EXPECT_EQ(stored_content("a"), "the second text of a");
  EXPECT_TRUE(pending(DeltaSet::dirty_nodes, "a"));
  m.close();
  EXPECT_EQ(stored_content("a"), "the third text of a");
  EXPECT_FALSE(graph.has_pending_changes());
}

// A save copied before a removal and still on its way to the backend lands
// before the removal's delete, never after it: the record stays gone.
TEST_F(AutoPersistConcurrency, ASaveRacingARemoveNeverBringsTheRecordBack) {
  for (const bool edge : {false, true}) {
    SCOPED_TRACE(edge ? "edge" : "node");
    core::MemoryGraph g{nullptr, nullptr, nullptr, clock};
    auto b = std::make_shared<testing::FakeBackend>(clock);
    AutoPersistManager m(g, *b, PersistMode::WRITE_THROUGH, 5.0, nullptr, nullptr, clock);
    m.add_node(node("a"));
    m.add_node(node("b", "the first text of b"));
    m.add_edge(make_edge("a", "b", "ab", clock));
    int waits = 0;
    // The removal's delete finds the save under way: it waits for it, and
    // lets it land.
    m.set_write_wait_hook([&](const std::string& id) {
      ++waits;
      EXPECT_EQ(id, edge ? "ab" : "b");
      b->open_latch();
    });
    b->script(edge ? "save_edge" : "save_node", {Answer::block});
    auto writer = std::async(std::launch::async, [&] {
      if (edge) {
        auto changed = make_edge("a", "b", "ab", clock);
        changed->weight.current = 0.25;
        m.update_edge(changed);
      } else {
        m.update_node(node("b", "the second text of b"));
      }
    });
    b->wait_blocked();
    if (edge)
      EXPECT_NE(m.remove_edge("ab"), nullptr);
    else
      EXPECT_NE(m.remove_node("b"), nullptr);
    b->open_latch();  // when nothing waited, the save lands only now
    writer.get();
    EXPECT_EQ(waits, 1);
    EXPECT_FALSE(edge ? b->edge_exists("ab") : b->node_exists("b"));

    EXPECT_TRUE(m.close().success());
    EXPECT_FALSE(edge ? b->edge_exists("ab") : b->node_exists("b"));
    EXPECT_TRUE(b->node_exists("a"));
    EXPECT_FALSE(g.has_pending_changes());
  }
}

TEST_F(AutoPersistConcurrency, TwoThreadsUpdatingOneNodeEndWithTheGraphsState) {
  auto m = make(PersistMode::WRITE_THROUGH);
  m->add_node(node("n", "the first text of the shared node"));
  backend->jitter = true;
  constexpr int kRounds = 200;
  std::latch go(2);
  auto updater = [&](const char* who) {
    go.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i)
      m->update_node(node("n", testing::num_id((std::string("text from ") + who + " round ").c_str(), i)));
  };
  std::thread t1(updater, "one");
  std::thread t2(updater, "two");
  t1.join();
  t2.join();
  m->close();
  std::string in_graph;
  {
    auto held = graph.lock();
    in_graph = graph.get_node("n")->content;
  }
  EXPECT_EQ(stored_content("n"), in_graph);
  EXPECT_FALSE(graph.has_pending_changes());
  // Every write-through, and close's save when the last ones overlapped.
  EXPECT_GE(m->get_stats().total_nodes_saved, 2 * kRounds + 1);
  EXPECT_LE(m->get_stats().total_nodes_saved, 2 * kRounds + 2);
}

// Decay writing stubs, readers paging some of them in and writers changing
// them, all beside the flush thread: whichever way a pass saved each node
// (its accessibility alone or its whole record), the store ends with what the
// graph holds.
TEST_F(AutoPersistConcurrency, DecayOfStubsBesideTheFlushThreadLosesNothing) {
  constexpr int kNodes = 120;
  constexpr int kRounds = 200;
  backend->copy_on_load = true;
  graph.set_storage_backend(backend);
  for (int i = 0; i < kNodes; ++i) {
    const std::string id = testing::num_id("s", i);
    ASSERT_TRUE(backend->save_node(node(id)));
    core::StubRow row;
    row.id = id;
    row.content = "[ENCRYPTED]";
    row.state = "active";
    row.epistemic_classification = "fact";
    graph.add_node(core::MemoryNode::from_stub(row), true, false);
  }
  graph.clear_pending_changes();
  auto m = make(PersistMode::WRITE_BEHIND, 0.001);
  std::latch go(3);
  std::thread decay([&] {
    go.arrive_and_wait();
    for (int r = 1; r <= kRounds; ++r) {
      for (int i = 0; i < kNodes; ++i)
        graph.write_node_accessibility(testing::num_id("s", i), 1.0 - 0.004 * r - 0.0001 * i);
      std::this_thread::yield();
    }
  });
  std::thread reader([&] {
    go.arrive_and_wait();
    for (int i = 0; i < kNodes; i += 3) {
      const std::string id = testing::num_id("s", i);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      auto held = graph.lock();
      auto n = graph.get_node(id);
      if (i % 2 == 0) {
        n->significant = true;
        graph.update_node(n);
      }
    }
  });
  go.arrive_and_wait();
  decay.join();
  reader.join();
  EXPECT_TRUE(m->close().success());

  EXPECT_FALSE(graph.has_pending_changes());
  auto held = graph.lock();
  for (int i = 0; i < kNodes; ++i) {
    const std::string id = testing::num_id("s", i);
    const auto in_graph = graph.get_node_thin(id);
    const auto stored = backend->load_node(id);
    EXPECT_EQ(stored->accessibility, in_graph->accessibility) << id;
    EXPECT_EQ(stored->significant, i % 6 == 0) << id;
    EXPECT_EQ(stored->content, "the memory called " + id) << id;
  }
}

TEST_F(AutoPersistConcurrency, WritersBesideTheFlushThreadLoseNothing) {
  auto m = make(PersistMode::WRITE_BEHIND, 0.001);
  constexpr int kPerWriter = 100;
  std::latch go(3);
  std::thread through_manager([&] {
    go.arrive_and_wait();
    for (int i = 0; i < kPerWriter; ++i) {
      const std::string id = testing::num_id("m", i);
      m->add_node(node(id));
      if (i % 3 == 0) m->update_node(node(id, "changed text of " + id));
      if (i % 7 == 0) m->remove_node(id);
    }
  });
  std::thread beside([&] {
    go.arrive_and_wait();
    for (int i = 0; i < kPerWriter; ++i) {
      const std::string id = testing::num_id("g", i);
      graph.add_node(node(id));
      if (i % 2 == 0) graph.update_node(node(id, "changed text of " + id));
    }
  });
  go.arrive_and_wait();
  through_manager.join();
  beside.join();
  m->close();

  EXPECT_FALSE(graph.has_pending_changes());
  EXPECT_EQ(backend->count_nodes(), static_cast<std::int64_t>(graph.node_count()));
  auto held = graph.lock();
  for (const auto& n : graph.all_nodes()) EXPECT_EQ(stored_content(n->id), n->content) << n->id;
}

}  // namespace
}  // namespace orvel::storage
