// The bulk-load window beside the engine's close(): no state of the verb
// throws, racing the close or after it, and the closed store keeps its edge
// indexes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/storage/sqlite_db.hpp"
#include "server/engine_fixture.hpp"

namespace orvel::server::testing {
namespace {

using BulkLoadCloseConcurrency = EngineTest;

// The edge indexes the store file holds, read straight from the file: no
// store is opened over it, since opening one recreates what is missing.
std::int64_t edge_indexes_in(const std::string& db_path) {
  storage::sqlite::Connection reader(db_path);
  const auto row =
      reader.query_one("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_edges_%'");
  return std::get<std::int64_t>(row->at(0));
}

// Each round: a started engine, one thread per state of the verb making it
// again and again, and close() from the test's thread after 0 to 400 us;
// then each state once more on the closed engine. No call throws; every
// answer is one its state gives (the closed error for "begin" once the
// close has come); the closed file holds its three edge indexes.
TEST_F(BulkLoadCloseConcurrency, NoStateThrowsBesideTheCloseAndTheClosedStoreKeepsItsIndexes) {
  constexpr int kRounds = 300;
  constexpr int kMaxDelayUs = 400;
  const Json closed_error = {{"error", std::string(ENGINE_CLOSED_TEXT)}, {"error_type", "backend_error"}};
  const Json opened = {{"bulk_load", "open"}, {"changed", true}};
  const Json already_open = {{"bulk_load", "open"}, {"changed", false}, {"note", "a window was already open"}};
  const Json ended = {{"bulk_load", "closed"}, {"changed", true}};
  const Json no_window = {{"bulk_load", "closed"}, {"changed", false}, {"note", "no window was open"}};
  const Json status_open = {{"bulk_load", "open"}, {"changed", false}};
  const Json status_closed = {{"bulk_load", "closed"}, {"changed", false}};
  struct Row {
    const char* state;
    std::vector<Json> racing;  // the answers it may give beside the close
    Json after;                // its answer on the closed engine
  };
  const Row rows[] = {
      {"begin", {opened, already_open, closed_error}, closed_error},
      {"end", {ended, no_window}, no_window},
      {"status", {status_open, status_closed}, status_closed},
  };
  ASSERT_EQ(edge_indexes_in(db_path_), 3);
  engine_->close();

  std::atomic<int> throws{0};
  std::map<std::string, std::set<std::string>> unexpected;  // state -> answers
  int rounds_with_a_window = 0;
  const auto rerank_stage = settled_rerank_stage();
  for (int round = 0; round < kRounds; ++round) {
    auto engine = std::make_unique<OrvelEngine>(db_path_, "mock");
    engine->set_reranker(rerank_stage);
    engine->initialize();
    std::atomic<bool> go{false};
    std::atomic<bool> closed{false};
    std::vector<std::vector<Json>> answers(std::size(rows));
    std::vector<Json> after(std::size(rows));
    std::vector<std::thread> threads;
    for (std::size_t r = 0; r < std::size(rows); ++r)
      threads.emplace_back([&, r] {
        const auto call = [&]() -> Json {
          try {
            return engine->bulk_load(rows[r].state);
          } catch (...) {
            ++throws;
            return Json();
          }
        };
        while (!go.load()) std::this_thread::yield();
        while (!closed.load()) {
          answers[r].push_back(call());
          std::this_thread::yield();
        }
        after[r] = call();
      });
    go = true;
    std::this_thread::sleep_for(std::chrono::microseconds(round * kMaxDelayUs / (kRounds - 1)));
    engine->close();
    closed = true;
    for (auto& thread : threads) thread.join();

    if (std::find(answers[0].begin(), answers[0].end(), opened) != answers[0].end()) ++rounds_with_a_window;
    for (std::size_t r = 0; r < std::size(rows); ++r) {
      for (const Json& answer : answers[r])
        if (std::find(rows[r].racing.begin(), rows[r].racing.end(), answer) == rows[r].racing.end())
          unexpected[rows[r].state].insert(answer.dump());
      if (after[r] != rows[r].after) unexpected[std::string(rows[r].state) + " after the close"].insert(after[r].dump());
    }
    // Read before anything opens the store again.
    const std::int64_t indexes = edge_indexes_in(db_path_);
    ASSERT_EQ(indexes, 3) << "round " << round << ": the closed store lost its edge indexes";
  }
  EXPECT_EQ(throws.load(), 0);
  for (const auto& [state, answers] : unexpected)
    for (const auto& answer : answers) ADD_FAILURE() << state << ": " << answer;
  // Windows were opened beside the closes.
  EXPECT_GT(rounds_with_a_window, 0);
  engine_ = make_engine();
  engine_->initialize();
}

}  // namespace
}  // namespace orvel::server::testing
