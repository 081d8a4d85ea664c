#pragma once
// The JSON text a store keeps of a node's record (its `data` column, in
// clear, and the plaintext a sealed row seals): base::STORED_RECORD_STYLE,
// every character as UTF-8 as it stands, so that a memory's text takes in
// the store what it takes in an export line, and once: a row in clear keeps
// the content in its own column and leaves it out of the record; a sealed
// row keeps it in the record alone.
//
// Every writer of a node's record writes it so:
//   - SQLiteBackend::_node_row and EncryptedSQLiteBackend::_node_row, through
//     MemoryNode::record_text: every save and bulk write (remember, the
//     switch, the engine's later writes), and the heal that seals rows found
//     in clear at open (it saves them again);
//   - SQLiteBackend::save_nodes_raw_bulk: the rows of an import and a restore;
//   - encrypt_database (a record whose content column it folds in) and
//     upgrade_to_envelope, which seal the rows of a store in place;
//   - EncryptedSQLiteBackend::batch_update_counters and
//     update_accessibility_bulk, which seal a changed record again.
// Those that move a record's text without making it keep it as they found it:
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
