#pragma once
// The memory that many records of another system landed on (a greeting a
// large chat store repeats: each message a TencentDB L0 record of its own,
// all of one text), written straight into a store: the memory from the
// first record (its line its own), the other records' identities in rows
// beside it, and `others` memories each written from a record of its own.
#include <cstddef>
#include <string>
#include <vector>

#include "orvel/base/digest.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::bench {

// A message's line, as the switch writes it.
inline std::string landing_line(std::size_t n) {
  return "imported_from=tencentdb source_id=" + base::uuid4() + " source_created_at=" +
         std::to_string(1700000000000 + n) + " source_layer=L0";
}

// The memory of `landings` records and the other memories; the memory's id.
inline std::string write_landed_memory(storage::SQLiteBackend& store, std::size_t landings, std::size_t others) {
  constexpr std::size_t kPiece = 10000;  // identities per write
  auto greeting = core::MemoryNode::create("Thank you, that helps a lot!");
  greeting->state = core::NodeState::ACTIVE;
  greeting->provenance.mut().origin_id = landing_line(0);
  std::vector<storage::NodePtr> nodes = {greeting};
  for (std::size_t i = 0; i < others; ++i) {
    auto node = core::MemoryNode::create("A message of its own, number " + std::to_string(i));
    node->state = core::NodeState::ACTIVE;
    node->provenance.mut().origin_id = landing_line(landings + i);
    nodes.push_back(std::move(node));
  }
  store.save_nodes_bulk(nodes);
  std::vector<std::string> piece;
  for (std::size_t n = 1; n < landings; ++n) {
    piece.push_back(landing_line(n));
    if (piece.size() == kPiece || n + 1 == landings) {
      store.add_switch_identities(greeting->id, piece);
      piece.clear();
    }
  }
  store.checkpoint_truncate();
  return greeting->id;
}

}  // namespace orvel::bench
