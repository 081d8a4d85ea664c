#pragma once
// The two forms of a store's switch identity table: this version's (rows
// naming their memory by its key) and the one an earlier version wrote
// (rows naming it by its id), made from a store of this version's form, and
// a scope in which no open finds the room to move the earlier form.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::testing {

inline const char* identity_form_name(storage::SwitchIdentityForm form) {
  return form == storage::SwitchIdentityForm::by_node_id ? "EarlierForm" : "ByKey";
}

// Rewrites the identity table on `c` in the earlier version's form: each
// memory's rows (the nodes' and the tombstones') with their memory's id,
// in the order written, their values as they stand. Nothing without the
// table or when it has that form already.
inline void put_identities_in_earlier_form(storage::sqlite::Connection& c) {
  if (storage::switch_identity_form(c) != storage::SwitchIdentityForm::by_node_key) return;
  c.exec("BEGIN IMMEDIATE");
  c.exec("CREATE TABLE earlier_identities (node_id TEXT NOT NULL, identity NOT NULL)");
  std::vector<std::string> ids;
  for (const auto& row : c.query("SELECT id FROM nodes UNION SELECT node_id FROM tombstones ORDER BY 1"))
    ids.push_back(std::get<std::string>(row[0]));
  // In the order the rows were written, whichever memory they belong to.
  std::vector<std::pair<std::int64_t, std::pair<std::string, storage::sqlite::Value>>> rows;
  for (const auto& id : ids)
    for (const auto& row : c.query("SELECT rowid, identity FROM switch_identities WHERE node_key = ?",
                                   {storage::switch_identity_key(id)}))
      rows.push_back({std::get<std::int64_t>(row[0]), {id, row[1]}});
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [rowid, row] : rows)
    c.execute("INSERT INTO earlier_identities (node_id, identity) VALUES (?, ?)", {row.first, row.second});
  c.exec("DROP TABLE switch_identities");
  c.exec("ALTER TABLE earlier_identities RENAME TO switch_identities");
  c.exec("CREATE INDEX idx_switch_identities_node ON switch_identities(node_id)");
  c.exec("COMMIT");
}

// While it lives, every open finds `free` bytes free in the store's folder
// (0: no room to move the earlier form, nor to settle its tombstones).
class FreeRoomForMove {
 public:
  explicit FreeRoomForMove(std::uint64_t free = 0) {
    storage::SwitchIdentityMoveHooks hooks;
    hooks.free_bytes = [free](const std::string&) -> std::optional<std::uint64_t> { return free; };
    storage::set_switch_identity_move_hooks(std::move(hooks));
  }
  ~FreeRoomForMove() { storage::set_switch_identity_move_hooks({}); }
  FreeRoomForMove(const FreeRoomForMove&) = delete;
  FreeRoomForMove& operator=(const FreeRoomForMove&) = delete;
};

// While it lives, every open's move of the earlier form fails once every row
// is copied, and is rolled back: the store keeps that form, and the rest of
// the opening goes on.
class MoveFails {
 public:
  MoveFails() {
    storage::SwitchIdentityMoveHooks hooks;
    hooks.at = [](std::string_view step) {
      if (step == "copied") throw std::runtime_error("the move is made to fail here");
    };
    storage::set_switch_identity_move_hooks(std::move(hooks));
  }
  ~MoveFails() { storage::set_switch_identity_move_hooks({}); }
  MoveFails(const MoveFails&) = delete;
  MoveFails& operator=(const MoveFails&) = delete;
};

}  // namespace orvel::testing
