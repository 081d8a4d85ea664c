#pragma once
// The lexical (BM25) arm of recall: the ids of a graph's best lexical
// matches for a query, best first. One index per graph, brought up to date
// with the graph's retrievable set (by set difference, plus the nodes whose
// readable content changed) only when the graph's retrievable stamp moved
// since the last query. Never throws: a failure is logged and answers an
// empty list, so recall goes on without the lexical list.
//
// Unreadable content (a sealed placeholder, an empty text) is never indexed:
// such a node is indexed once its content can be read, and a node released
// back to a placeholder keeps the document it was indexed with.
//
// Locks, always in this order: the graph's lock, then an index's maintenance
// mutex, then its data lock. Maintenance (one at a time per index) reads the
// graph under its lock, tokenises outside it and swaps the changes in under
// the exclusive data lock; queries share the data lock and run side by side.
// Callers may hold the graph's lock when they call in.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/retrieval/lexical_index.hpp"
#include "orvel/retrieval/recall_records.hpp"

namespace orvel::core {
class MemoryGraph;
}

namespace orvel::retrieval {

// The state of a graph's retrievable set, read under the graph's lock.
struct LexicalView {
  // nullopt when the graph gives none: the index is then brought up to date
  // at every query.
  std::optional<LexicalStamp> stamp;
  // An object the graph keeps while the set is unchanged (empty when it has
  // none). A different or expired object means a changed set, or another
  // graph at the same address.
  std::shared_ptr<const void> identity;
};

// What the arm reads of a graph.
class LexicalSource {
 public:
  virtual ~LexicalSource() = default;
  // The graph's lock (recursive). view() and for_each_retrievable() are
  // called while it is held.
  virtual std::unique_lock<std::recursive_mutex> lock() = 0;
  virtual std::size_t node_count() = 0;
  virtual LexicalView view() = 0;
  // Every retrievable id with its node's content as held, without paging
  // anything in; null when the graph has no such node.
  virtual void for_each_retrievable(const std::function<void(std::string_view id, const std::string* content)>& visit) = 0;
};

// A source over a memory graph (which must outlive it).
std::unique_ptr<LexicalSource> make_lexical_source(core::MemoryGraph& graph);

class LexicalArm final : public LexicalArmProtocol {
 public:
  // Most graphs whose indexes one arm keeps; the least recently queried goes first.
  static constexpr std::size_t MAX_GRAPHS = 8;

  LexicalArm();
  ~LexicalArm() override;
  LexicalArm(const LexicalArm&) = delete;
  LexicalArm& operator=(const LexicalArm&) = delete;

  std::vector<std::string> lexical_ids(MemoryGraphProtocol& graph, const std::string& query,
                                       std::int64_t top_k) override;
  // A graph held by shared pointer: its index goes when the graph goes.
  std::vector<std::string> lexical_ids(const std::shared_ptr<core::MemoryGraph>& graph, std::string_view query,
                                       std::int64_t top_k);
  // Any source, keyed by `key` (the graph's identity). When `owner` is given,
  // the index is dropped once it expires.
  std::vector<std::string> lexical_ids(LexicalSource& source, const void* key, std::weak_ptr<const void> owner,
                                       std::string_view query, std::int64_t top_k);

  // Drops the index of one graph.
  void forget(const void* key);
  // Number of graphs with an index.
  std::size_t cached_graphs() const;
  // Read-outs of one graph's index (nullopt / 0 when it has none).
  std::optional<LexicalStamp> maintained_at(const void* key) const;
  std::vector<std::string> indexed_ids(const void* key) const;
  // Maintenance runs since construction (all graphs).
  std::int64_t maintenance_runs() const;

 private:
  struct Holder;
  struct Entry;
  std::shared_ptr<Holder> holder_for(const void* key, const std::weak_ptr<const void>& owner);
  std::shared_ptr<Holder> find_holder(const void* key) const;
  void maintain(LexicalSource& source, Holder& holder);

  mutable std::mutex registry_mu_;
  std::vector<Entry> entries_;
  std::uint64_t tick_ = 0;
  std::atomic<std::int64_t> maintenance_runs_{0};
};

// The process-wide arm (for hosts and the free function below).
LexicalArm& shared_lexical_arm();

// lexical_ids on the process-wide arm.
std::vector<std::string> lexical_ids(const std::shared_ptr<core::MemoryGraph>& graph, std::string_view query,
                                     std::int64_t top_k);

}  // namespace orvel::retrieval
