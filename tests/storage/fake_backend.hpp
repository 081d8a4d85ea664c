#pragma once
// FakeBackend: an in-memory storage backend for tests, with call records and
// switches for the optional behaviour a test needs (index-field rows, goal
// dependencies, tombstones kept like a real store, injected failures).
//
// Built on MemoryBackend, so nodes and edges are shared with the caller and
// kept in insertion order. Hold it by std::shared_ptr (make_shared) when it
// is handed to a graph.
//
// The four single-record writes (save_node, save_edge, delete_node,
// delete_edge) can be scripted per call and may be called from several
// threads at once; read `calls` only while no other thread uses the fake (or
// through calls_of).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/storage/memory_backend.hpp"

namespace orvel::testing {

class FakeBackend : public storage::MemoryBackend {
 public:
  using storage::MemoryBackend::MemoryBackend;

  // ---- call records ----
  std::map<std::string, int> calls;  // operation name -> times called
  std::vector<std::vector<std::string>> batch_requests;  // ids of each load_nodes_batch
  int close_calls = 0;

  // ---- switches ----
  // Rows served by iter_node_index_fields; none keeps the contract's default.
  std::optional<std::vector<storage::IndexFieldRow>> index_rows;
  // With index rows: the cursor raises after handing out this many rows.
  std::optional<std::size_t> index_rows_fail_after;
  // The goal of a node's spec, by node id (nothing for ids not listed).
  std::map<std::string, std::vector<std::string>> goals;
  // Keep tombstones as a real store does (first time wins, ascending order).
  bool keep_tombstones = false;
  std::map<std::string, std::string> tombstones;
  std::optional<std::string> coverage_start;
  // Throws from the named operations ("record_tombstones", "close",
  // "load_all_nodes", "load_all_edges", "save_nodes_bulk", ...).
  std::map<std::string, std::string> fail_with;
  // Ids update_accessibility_bulk leaves to a whole save, and the updates
  // each call was handed.
  std::set<std::string> accessibility_left_out;
  std::vector<std::vector<storage::AccessibilityUpdate>> accessibility_writes;
  // Node loads hand out copies, as a store that rebuilds records from rows
  // does (set before the fake is shared between threads).
  bool copy_on_load = false;

  // ---- scripted single-record writes ----
  // pass: the real write; decline: answer false, write nothing; raise: throw
  // std::runtime_error; permanent: throw PermanentPersistError; block: wait at
  // the latch until open_latch(), then pass.
  enum class Answer { pass, decline, raise, permanent, block };
  // The answers of the next calls of `op`, in order; calls after the last
  // answer pass.
  void script(const std::string& op, std::vector<Answer> answers) {
    std::lock_guard held(script_mu_);
    auto& queue = scripts_[op];
    queue.insert(queue.end(), answers.begin(), answers.end());
  }
  // Runs `action` once, in the next call of `op`, before its scripted answer:
  // another writer acting while the write is under way.
  void on_next(const std::string& op, std::function<void()> action) {
    std::lock_guard held(script_mu_);
    actions_[op].push_back(std::move(action));
  }
  // Returns once `n` calls wait at the latch.
  void wait_blocked(int n = 1) {
    std::unique_lock held(script_mu_);
    latch_cv_.wait(held, [&] { return blocked_ >= n; });
  }
  // Lets the waiting calls go on; later block answers pass at once.
  void open_latch() {
    std::lock_guard held(script_mu_);
    latch_open_ = true;
    latch_cv_.notify_all();
  }
  // Sleeps a few microseconds (varying) before and after every pass, so that
  // writes from several threads land in shuffled orders.
  std::atomic<bool> jitter{false};

  int calls_of(const std::string& op) {
    std::lock_guard held(script_mu_);
    auto it = calls.find(op);
    return it == calls.end() ? 0 : it->second;
  }

  bool save_node(const storage::NodePtr& node) override {
    return scripted("save_node", [&] { return storage::MemoryBackend::save_node(node); });
  }
  bool save_edge(const storage::EdgePtr& edge) override {
    return scripted("save_edge", [&] { return storage::MemoryBackend::save_edge(edge); });
  }
  bool delete_node(const std::string& id,
                   std::source_location caller = std::source_location::current()) override {
    return scripted("delete_node", [&] { return storage::MemoryBackend::delete_node(id, caller); });
  }
  bool delete_edge(const std::string& id) override {
    return scripted("delete_edge", [&] { return storage::MemoryBackend::delete_edge(id); });
  }

  storage::NodePtr load_node(const std::string& id) override {
    hit("load_node");
    storage::NodePtr node = storage::MemoryBackend::load_node(id);
    return node && copy_on_load ? node->clone() : node;
  }
  std::vector<std::string> update_accessibility_bulk(
      const std::vector<storage::AccessibilityUpdate>& updates) override {
    hit("update_accessibility_bulk");
    accessibility_writes.push_back(updates);
    std::vector<storage::AccessibilityUpdate> written;
    for (const auto& u : updates)
      if (!accessibility_left_out.count(u.node_id)) written.push_back(u);
    return storage::MemoryBackend::update_accessibility_bulk(written);
  }

  storage::NodeBatch load_nodes_batch(const std::vector<std::string>& ids) override {
    hit("load_nodes_batch");
    batch_requests.push_back(ids);
    return storage::MemoryBackend::load_nodes_batch(ids);
  }
  std::vector<storage::NodePtr> load_all_nodes() override {
    hit("load_all_nodes");
    return storage::MemoryBackend::load_all_nodes();
  }
  std::vector<storage::EdgePtr> load_all_edges() override {
    hit("load_all_edges");
    return storage::MemoryBackend::load_all_edges();
  }
  std::int64_t save_nodes_bulk(const std::vector<storage::NodePtr>& nodes) override {
    hit("save_nodes_bulk");
    return storage::MemoryBackend::save_nodes_bulk(nodes);
  }
  std::int64_t save_edges_bulk(const std::vector<storage::EdgePtr>& edges) override {
    hit("save_edges_bulk");
    return storage::MemoryBackend::save_edges_bulk(edges);
  }
  bool clear_all() override {
    hit("clear_all");
    return storage::MemoryBackend::clear_all();
  }
  void close() override {
    ++close_calls;
    hit("close");
  }

  storage::Cursor<storage::IndexFieldRow> iter_node_index_fields(std::int64_t batch_size) override {
    hit("iter_node_index_fields");
    if (!index_rows) return storage::MemoryBackend::iter_node_index_fields(batch_size);
    auto rows = *index_rows;
    auto fail_after = index_rows_fail_after;
    return storage::Cursor<storage::IndexFieldRow>([rows, fail_after]() {
      auto pos = std::make_shared<std::size_t>(0);
      return storage::Cursor<storage::IndexFieldRow>::Step(
          [rows, fail_after, pos]() -> std::optional<storage::IndexFieldRow> {
            if (fail_after && *pos >= *fail_after) throw std::runtime_error("index read failed");
            if (*pos >= rows.size()) return std::nullopt;
            return rows[(*pos)++];
          });
    });
  }

  std::optional<std::vector<std::string>> spec_goal_dependencies(
      const core::MemoryNode& node) const override {
    auto it = goals.find(node.id);
    if (it == goals.end()) return std::nullopt;
    return it->second;
  }

  std::int64_t record_tombstones(const std::vector<storage::TombstoneEntry>& entries) override {
    hit("record_tombstones");
    if (!keep_tombstones) return storage::MemoryBackend::record_tombstones(entries);
    if (entries.empty()) return 0;
    if (!coverage_start) coverage_start = storage::iso_utc(clock().now());
    std::int64_t stored = 0;
    for (const auto& e : entries)
      if (tombstones.emplace(e.node_id, e.forgotten_at).second) ++stored;
    return stored;
  }
  std::int64_t restore_tombstones(const std::vector<storage::TombstoneEntry>& entries,
                                  const std::optional<std::string>& start) override {
    hit("restore_tombstones");
    if (!keep_tombstones) return storage::MemoryBackend::restore_tombstones(entries, start);
    coverage_start = start;
    std::int64_t stored = 0;
    for (const auto& e : entries)
      if (tombstones.emplace(e.node_id, e.forgotten_at).second) ++stored;
    return stored;
  }
  std::vector<base::Json> load_tombstones() override {
    hit("load_tombstones");
    if (!keep_tombstones) return storage::MemoryBackend::load_tombstones();
    std::vector<base::Json> out;
    for (const auto& [id, at] : tombstones) out.push_back({{"id", id}, {"forgotten_at", at}});
    return out;
  }
  std::int64_t drop_tombstones(const std::vector<std::string>& ids) override {
    hit("drop_tombstones");
    if (!keep_tombstones) return storage::MemoryBackend::drop_tombstones(ids);
    std::int64_t removed = 0;
    for (const auto& id : ids) removed += static_cast<std::int64_t>(tombstones.erase(id));
    return removed;
  }
  std::optional<std::string> tombstone_coverage_start() override {
    hit("tombstone_coverage_start");
    if (!keep_tombstones) return storage::MemoryBackend::tombstone_coverage_start();
    return coverage_start;
  }

 private:
  void hit(const std::string& op) {
    {
      std::lock_guard held(script_mu_);
      ++calls[op];
    }
    if (auto it = fail_with.find(op); it != fail_with.end()) throw std::runtime_error(it->second);
  }

  bool scripted(const std::string& op, const std::function<bool()>& real) {
    hit(op);
    std::function<void()> action;
    {
      std::lock_guard held(script_mu_);
      if (auto it = actions_.find(op); it != actions_.end() && !it->second.empty()) {
        action = std::move(it->second.front());
        it->second.pop_front();
      }
    }
    if (action) action();
    Answer answer = Answer::pass;
    {
      std::unique_lock held(script_mu_);
      if (auto it = scripts_.find(op); it != scripts_.end() && !it->second.empty()) {
        answer = it->second.front();
        it->second.pop_front();
      }
      if (answer == Answer::block) {
        ++blocked_;
        latch_cv_.notify_all();
        latch_cv_.wait(held, [&] { return latch_open_; });
        --blocked_;
      }
    }
    switch (answer) {
      case Answer::decline:
        return false;
      case Answer::raise:
        throw std::runtime_error("scripted failure of " + op);
      case Answer::permanent:
        throw storage::PermanentPersistError("scripted permanent failure of " + op);
      default:
        break;
    }
    if (!jitter) return real();
    shake();
    const bool written = real();
    shake();
    return written;
  }

  void shake() {
    thread_local unsigned state = 12345u;
    state = state * 1103515245u + 12345u;
    std::this_thread::sleep_for(std::chrono::microseconds((state >> 16) % 50));
  }

  std::mutex script_mu_;
  std::condition_variable latch_cv_;
  std::map<std::string, std::deque<Answer>> scripts_;
  std::map<std::string, std::deque<std::function<void()>>> actions_;
  int blocked_ = 0;
  bool latch_open_ = false;
};

}  // namespace orvel::testing
