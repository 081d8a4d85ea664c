#pragma once
// GraphStore: the storage calls the memory graph makes, and nothing else.
//
// The graph sits below the storage package, so it cannot name the storage
// contract itself; the storage backend derives from this class instead and
// answers these calls with the same names and meanings. The graph uses a store
// to page stub nodes in, to write its access counters back, to catch up with
// writes other processes made to the same store, to look supersession links
// up, and to learn of records the store deleted as damaged while reading.
//
// Defaults match the storage contract's own defaults: a backend that does not
// keep recent ids, counters or tombstones answers with empty results. Storage
// errors are thrown; the graph says per call what it does with them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel/base/json.hpp"

namespace orvel::core {

class MemoryNode;
class MemoryEdge;

// (node id, access count, last-access time as ISO-8601 text with 'T' and offset)
struct CounterUpdate {
  std::string node_id;
  std::int64_t access_count = 0;
  std::string last_accessed;

  friend bool operator==(const CounterUpdate&, const CounterUpdate&) = default;
};

// A batch load result: (node id, full node) pairs in first-request order, an
// entry only for the ids the store could supply.
using NodeBatch = std::vector<std::pair<std::string, std::shared_ptr<MemoryNode>>>;

// What a walk over stub nodes reads of one stored record: its content and its
// epistemic confidence, each none where the record gives none (both none for
// a record that could not be read).
struct StoredNodeText {
  std::string node_id;
  std::optional<std::string> content;
  std::optional<double> confidence;

  friend bool operator==(const StoredNodeText&, const StoredNodeText&) = default;
};

// The content and confidence of one node record in its record form: "content"
// when it is text, and the "epistemic" record's "confidence" when it is a
// number from 0 to 1 (the values a record is read back with).
StoredNodeText node_text_of_record(std::string node_id, const base::Json& record);

class GraphStore {
 public:
  virtual ~GraphStore() = default;

  // The node's full record (content and embedding included), or null when the
  // store holds no usable row for the id.
  virtual std::shared_ptr<MemoryNode> load_node(const std::string& node_id) = 0;
  // Full nodes for the ids the store can supply; absent and unreadable ids are
  // left out, an id given twice yields one entry. The default loads the ids
  // one by one with load_node.
  virtual NodeBatch load_nodes_batch(const std::vector<std::string>& node_ids);
  // The content and confidence of the records of the ids, for walks that must
  // see a stub's text without paging it in: an entry per id that has a row,
  // in first-request order (an id given twice yields one entry). Each record
  // is opened, read and dropped: nothing is cached, counted or purged. The
  // default reads the full nodes with load_nodes_batch.
  virtual std::vector<StoredNodeText> load_node_texts(const std::vector<std::string>& node_ids);
  // Whether a node record holds the id.
  virtual bool node_exists(const std::string& node_id) = 0;
  // Number of stored node records.
  virtual std::int64_t count_nodes() = 0;
  // Ids of at most `limit` stored nodes, the most recently created first. The
  // default keeps no such list and answers nothing.
  virtual std::vector<std::string> get_recent_node_ids(std::int64_t limit = 1000);
  // Every stored edge whose source or target is the node.
  virtual std::vector<std::shared_ptr<MemoryEdge>> load_edges_for_node(const std::string& node_id) = 0;
  // Writes access counts and last-access times; returns the rows updated. The
  // default writes nothing and returns 0.
  virtual std::int64_t batch_update_counters(const std::vector<CounterUpdate>& updates);
  // Tombstone records of forgotten nodes: {"id": ..., "forgotten_at": ...},
  // ascending by id. The default keeps none.
  virtual std::vector<base::Json> load_tombstones();
  // Ids of the node records the store deleted as damaged when it read them
  // (a load returned nothing for them), each handed out once, oldest first:
  // the graph drops the stubs it holds for them. The default deletes no
  // record and answers nothing.
  virtual std::vector<std::string> take_purged_node_ids();

  // Optional: ids of the stored nodes whose stored superseded_by equals the id.
  // A store that cannot answer says so here and is not asked.
  virtual bool offers_find_supersession_predecessors() const { return false; }
  virtual std::vector<std::string> find_supersession_predecessors(const std::string& node_id);
};

}  // namespace orvel::core
