#pragma once
// The JSON text a store keeps of a record (a node's or an edge's `data`
// column in clear, and the plaintext a sealed row seals):
// base::STORED_RECORD_STYLE, every character as UTF-8 as it stands, so that
// a text (a memory's, or a long id a host chose) takes in the store what it
// takes in an export line. A node's content is kept once: a row in clear
// keeps it in its content column and leaves it out of the record; a sealed
// row keeps it in the record alone.
//
// Every writer of a record writes it so:
//   - SQLiteBackend::_node_row and EncryptedSQLiteBackend::_node_row, through
//     MemoryNode::record_text, and the two backends' _edge_row and save_edge:
//     every save and bulk write (remember, the switch, the engine's later
//     writes), and the heal that seals rows found in clear at open (a node
//     is saved again, an edge sealed from its record);
//   - SQLiteBackend::save_nodes_raw_bulk and save_edges_raw_bulk: the rows of
//     an import and a restore;
//   - encrypt_database (a node record whose content column it folds in) and
//     upgrade_to_envelope (likewise), which seal the rows of a store in place;
//   - EncryptedSQLiteBackend::batch_update_counters and
//     update_accessibility_bulk, which seal a changed node record again.
// Those that move a record's text without making it keep it as they found it:
// encrypt_database and upgrade_to_envelope for every other record,
// decrypt_database, the data key's rotation, the cold tier's archive and
// return, and the plain store's counter updates (SQLite's json_set keeps the
// bytes of every text it does not set).
//
// Every reader parses the text as JSON (base::loads, SQLite's JSON
// functions), where an escape and the character it stands for are one
// value: a record an earlier version wrote with its characters escaped and
// one written here read alike, by this version and by the earlier ones.
#include <string>

#include "orvel/base/json.hpp"

namespace orvel::storage {

// A record map's JSON text as a store keeps it.
inline std::string stored_record_text(const base::Json& record) {
  return base::dumps(record, base::STORED_RECORD_STYLE);
}

}  // namespace orvel::storage
