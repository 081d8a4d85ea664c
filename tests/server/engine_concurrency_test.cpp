#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/engine_fixture.hpp"

namespace orvel::server::testing {
namespace {

using EngineConcurrency = EngineTest;

// Writers and readers on one engine: every write lands once, and readers
// never see a failure while writes, batches and erasures run beside them.
TEST_F(EngineConcurrency, WritersAndReadersShareOneEngine) {
  for (int i = 0; i < 20; ++i) remember_id("Seed memory " + std::to_string(i) + " for the readers.");
  std::atomic<int> reader_errors{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i)
        engine_->remember("Writer " + std::to_string(t) + " memory " + std::to_string(i) + " text.");
    });
  threads.emplace_back([&] {
    Json items = Json::array();
    for (int i = 0; i < 150; ++i) items.push_back("Concurrent batch memory " + std::to_string(i));
    engine_->remember_batch(items);
  });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      // Bounded: readers that never let go of the engine's lock could hold
      // the writers off for minutes on a small machine.
      for (int step = 0; step < 200 && !stop.load(); ++step) {
        for (Json r : {engine_->recall("Seed memory for the readers", 5), engine_->search("memory", false, 5),
                       engine_->status(), engine_->nodes("", 5)})
          if (r.contains("error")) ++reader_errors;
      }
    });
  for (std::size_t i = 0; i + 2 < threads.size(); ++i) threads[i].join();
  stop = true;
  for (std::size_t i = threads.size() - 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(reader_errors.load(), 0);
  EXPECT_EQ(graph().node_count(), 20u + 45u + 150u);
  EXPECT_EQ(sqlite()->count_nodes(), 20 + 45 + 150);
}

// A new memory is visible in the graph before its vector is computed: the
// vector must reach the live node under the graph lock, so readers that hold
// that lock never see it half written.
TEST_F(EngineConcurrency, NewMemoryVectorIsSetUnderTheGraphLock) {
  std::atomic<bool> stop{false};
  std::atomic<long> seen{0};
  std::thread reader([&] {
    // Bounded, so that the writer is never held off the graph lock for long.
    for (int pass = 0; pass < 2000 && !stop.load(); ++pass) {
      for (const auto& id : graph().node_ids()) {
        auto held = graph().lock();
        auto node = graph().get_node_thin(id);
        if (node && node->content_embedding && !node->content_embedding->empty()) ++seen;
      }
    }
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(remember_id("Vector race memory number " + std::to_string(i) + "."));
  stop = true;
  reader.join();
  auto held = graph().lock();
  for (const auto& id : ids) {
    auto node = graph().get_node_thin(id);
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->content_embedding.has_value()) << id;
  }
}

// An extension whose formation waits until the test opens the gate, so a
// remember holds the engine lock for as long as the test needs.
class GateExtension : public EngineExtension {
 public:
  FormationResult on_ingest(core::MemoryGraph&, const NodePtr&) override {
    std::unique_lock held(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(held, [&] { return open_; });
    return {};
  }
  bool wait_entered(std::chrono::seconds limit) {
    std::unique_lock held(mu_);
    return cv_.wait_for(held, limit, [&] { return entered_; });
  }
  void open() {
    std::lock_guard held(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

TEST_F(EngineConcurrency, BulkLoadBeginAndStatusDoNotWaitForTheEngineLock) {
  using namespace std::chrono_literals;
  auto gate = std::make_shared<GateExtension>();
  set_extension_builder([gate](embeddings::EmbeddingService&, core::MemoryGraph&) { return gate; });
  reopen();
  ASSERT_TRUE(engine_->extension());
  std::thread writer([&] { engine_->remember("A memory whose formation holds the engine lock."); });
  const bool held = gate->wait_entered(120s);
  // Each answer is awaited with a bound; the gate opens whatever happens, so
  // a verb that does wait for the lock fails the test instead of hanging it.
  auto status = std::async(std::launch::async, [&] { return engine_->bulk_load("status"); });
  const bool status_answered = status.wait_for(120s) == std::future_status::ready;
  auto begin = std::async(std::launch::async, [&] { return engine_->bulk_load("begin"); });
  const bool begin_answered = begin.wait_for(120s) == std::future_status::ready;
  gate->open();
  writer.join();
  ASSERT_TRUE(held);
  EXPECT_TRUE(status_answered);
  EXPECT_TRUE(begin_answered);
  EXPECT_EQ(status.get(), Json({{"bulk_load", "closed"}, {"changed", false}}));
  EXPECT_EQ(begin.get(), Json({{"bulk_load", "open"}, {"changed", true}}));
  EXPECT_EQ(engine_->bulk_load("end")["changed"], true);
}

}  // namespace
}  // namespace orvel::server::testing
