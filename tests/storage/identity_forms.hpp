#pragma once
// The two forms of a store's switch identity table: this version's (rows
// naming their memory by its key) and the one an earlier version wrote
// (rows naming it by its id), made from a store of this version's form; a
// store an earlier version left unsettled; and scopes in which the move's
// hooks are set.
#include <algorithm>
#include <cstdint>
#include <filesystem>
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

// The identity a landing from mem0 stamped on its record `record`, made
// `padding` bytes longer.
inline std::string landing(int record, std::size_t padding = 40) {
  return "imported_from=mem0 source_id=" + std::to_string(record) + "-" + std::string(padding, 'r') +
         " source_updated_at=2024-03-01T08:00:00+00:00";
}

// The stamped identities the tombstone of an unsettled store keeps: the
// settling rewrites each.
inline constexpr int kUnsettledForgotten = 3000;

// Makes the store at `path`, open in `store` (closed here), one an earlier
// version left: a memory "kept" with identities of its own (landing(-1) and
// landing(-2)), and a forgotten one whose tombstone keeps
// kUnsettledForgotten stamped identities (landing(0, padding) on) not
// settled yet; the identity table in the earlier form when `earlier_form`;
// compacted.
inline void make_unsettled_store(storage::SQLiteBackend& store, const std::filesystem::path& path, bool earlier_form,
                                 std::size_t padding = 40) {
  store.save_nodes_raw_bulk({{{"id", "kept"}, {"content", "the spare key is under the pot"}, {"node_type", "fact"}}});
  store.add_switch_identities("kept", {landing(-1), landing(-2)});
  std::vector<std::string> forgotten;
  for (int r = 0; r < kUnsettledForgotten; ++r) forgotten.push_back(landing(r, padding));
  if (store.record_tombstones({{"gone", "2025-01-01T00:00:00+00:00", forgotten}}) != 1)
    throw std::runtime_error("the forgotten memory's tombstone was not recorded");
  store.close();
  storage::sqlite::Connection raw(path.string());
  raw.execute("DELETE FROM metadata WHERE key = ?", {std::string(storage::SWITCH_TOMBSTONES_SETTLED_META_KEY)});
  if (earlier_form) put_identities_in_earlier_form(raw);
  raw.exec("VACUUM");
}

// The move's hooks (and the room the passes read) set while it lives, and
// none once it has gone.
class MoveHooksSet {
 public:
  explicit MoveHooksSet(storage::SwitchIdentityMoveHooks hooks) {
    storage::set_switch_identity_move_hooks(std::move(hooks));
  }
  ~MoveHooksSet() { storage::set_switch_identity_move_hooks({}); }
  MoveHooksSet(const MoveHooksSet&) = delete;
  MoveHooksSet& operator=(const MoveHooksSet&) = delete;
};

// While it lives, every open finds `free` bytes free in the store's folder
// (0: no room to move the earlier form, nor to settle its tombstones).
class FreeRoomForMove : public MoveHooksSet {
 public:
  explicit FreeRoomForMove(std::uint64_t free = 0) : MoveHooksSet(hooks(free)) {}

 private:
  static storage::SwitchIdentityMoveHooks hooks(std::uint64_t free) {
    storage::SwitchIdentityMoveHooks hooks;
    hooks.free_bytes = [free](const std::string&) -> std::optional<std::uint64_t> { return free; };
    return hooks;
  }
};

// While it lives, every open's move of the earlier form fails once every row
// is copied, and is rolled back: the store keeps that form, and the rest of
// the opening goes on.
class MoveFails : public MoveHooksSet {
 public:
  MoveFails() : MoveHooksSet(hooks()) {}

 private:
  static storage::SwitchIdentityMoveHooks hooks() {
    storage::SwitchIdentityMoveHooks hooks;
    hooks.at = [](std::string_view step) {
      if (step == "copied") throw std::runtime_error("the move is made to fail here");
    };
    return hooks;
  }
};

}  // namespace orvel::testing
