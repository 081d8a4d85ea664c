/*
 * Supplies the data and helpers that tests of the tombstone rule share. Small builders spell out
 * the identity lines, and a table pairs forgotten and kept landings with the list that has to come
 * out. A test hands a case's forgotten list to st::settle_tombstone_identities, along with a
 * predicate made from its kept list, and compares the answer with the settled list, order
 * included. The helpers hold no shared state, so cases can run in any order.
 */
#pragma once
// The rule a forget's tombstone keeps records out by, as a table of cases:
// the identities that landed on the forgotten memory, the landings of the
// memories kept, and what the tombstone keeps; for every road that decides
// a tombstone (the rule itself, a store's pass, an import).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/storage/switch_lines.hpp"

namespace orvel::testing::tombstone_rule {

namespace st = storage;

// A mem0 record's line, with its time items.
inline std::string mem0(const std::string& id, const std::string& items = "") {
  // The items are appended as they come, so each has to bring its own leading space, as created()
  // and updated() do; without it the id and the item would run together.
  return "imported_from=mem0 source_id=" + id + items;
}
// A TencentDB record's line; its layer, when given, last.
inline std::string tencent(const std::string& id, const std::string& time, const std::string& layer = "") {
  std::string out = "imported_from=tencentdb source_id=" + id;
  // An empty time leaves the item out altogether: tencent("t1", "", "L1") gives
  // "imported_from=tencentdb source_id=t1 source_layer=L1", the settled form of a record kept out
  // whole within its layer.
  if (!time.empty()) out += " source_created_at=" + time;
  if (!layer.empty()) out += " source_layer=" + layer;
  return out;
}
inline std::string created(const std::string& time) { return " source_created_at=" + time; }
inline std::string updated(const std::string& time) { return " source_updated_at=" + time; }

// The landings of the memories kept, as the rule asks after them.
inline st::KeptLater kept_later_of(std::vector<std::string> kept) {
  // The closure owns its list, so it stays valid after the caller's vector is gone.
  return [kept = std::move(kept)](std::string_view base, std::optional<std::string_view> variant,
                                  const st::Stamp& bar) {
    for (const auto& text : kept) {
      const auto line = st::read_switch_line(text);
      // Texts that do not read as a switch's line are passed over. The record is compared without
      // its layer, which the next check weighs.
      if (!line || line->record != base) continue;
      const std::string_view own = line->variant();
      // With no variant asked for, a landing in any layer counts. With one, only the same layer or
      // a landing without a layer does: asked about L1, a kept L0 line is skipped, while a kept
      // line naming no layer can still answer.
      if (variant && own != *variant && !own.empty()) continue;
      // A kept landing whose time cannot be read is never later, and one later landing is enough.
      if (const auto stamp = st::stamp_of(*line); stamp && stamp->later_than(bar)) return true;
    }
    return false;
  };
}

struct Case {
  const char* name;
  // Order and repeats matter here: the settled list follows the first appearance of each record or
  // landing.
  std::vector<std::string> forgotten;  // the identities on the forgotten memory
  std::vector<std::string> kept;       // landings of the memories kept
  // A line without a time keeps the whole record out; one with its time means a later landing was
  // kept. Forgotten a at 1, b at 1 and a at 2, with b at 3 kept, settle to a bare a, its two
  // landings folded into one, then b at 1. The kept landing must be later than every forgotten
  // one: February does not outdo a forgotten March.
  std::vector<std::string> settled;    // what the tombstone keeps
};

// A case added here also runs through the store's pass and, if no line has an empty source_id, is
// copied many times over into the long-list test.
inline std::vector<Case> cases() {
  const std::string r = mem0("r");
  return {
      {"one landing, nothing later kept", {mem0("r", created("2024-01-01"))}, {}, {r}},
      {"a later landing kept", {mem0("r", created("2024-01-01"))}, {mem0("r", updated("2024-02-01"))},
       {mem0("r", created("2024-01-01"))}},
      {"kept later than one forgotten landing only",
       {mem0("r", created("2024-01-01")), mem0("r", updated("2024-03-01"))},
       {mem0("r", updated("2024-02-01"))},
       {r}},
      {"a forgotten landing without a time", {r, mem0("r", updated("2024-01-01"))}, {mem0("r", updated("2025-01-01"))},
       {r}},
      {"a time in a form not read", {mem0("r", updated("Fri, 01 Mar 2024 08:00:00 GMT"))},
       {mem0("r", updated("2025-01-01"))},
       {r}},
      {"a number is never later than a time", {mem0("r", updated("2024-03-01T08:00:00Z"))},
       {mem0("r", updated("1709283600000"))},
       {r}},
      {"numbers compared as numbers", {mem0("r", updated("9"))}, {mem0("r", updated("10"))},
       {mem0("r", updated("9"))}},
      {"times compared as instants, offsets read", {mem0("r", updated("2024-03-01T10:00:00+02:00"))},
       {mem0("r", updated("2024-03-01T09:00:00Z"))},
       {mem0("r", updated("2024-03-01T10:00:00+02:00"))}},
      {"a lower-case t and z read as capitals", {mem0("r", updated("2024-03-01t08:00:00z"))},
       {mem0("r", updated("2024-03-02t08:00:00z"))},
       {mem0("r", updated("2024-03-01t08:00:00z"))}},
      {"a number and a time on the forgotten memory", {mem0("r", updated("1700")), mem0("r", created("2024-01-01"))},
       {mem0("r", updated("1800"))},
       {r}},
      {"the record without its stamp beside its stamped landings, kept once",
       {mem0("r", updated("2024-01-01")), r, mem0("r", updated("2024-01-01")), mem0("r", updated("2024-02-01"))},
       {},
       {r}},
      {"the landings of a record kept in part, each once",
       {mem0("r", updated("1")), mem0("r", updated("1")), mem0("r", updated("2"))},
       {mem0("r", updated("5"))},
       {mem0("r", updated("1")), mem0("r", updated("2"))}},
      {"a kept landing of another record", {mem0("r", updated("1"))}, {mem0("r2", updated("5"))}, {r}},
      {"a line without its layer, a later one kept in the layer", {tencent("t1", "1700")},
       {tencent("t1", "1800", "L1")},
       {tencent("t1", "1700")}},
      {"a line in its layer, a later one kept without a layer", {tencent("t1", "1700", "L1")},
       {tencent("t1", "1800")},
       {tencent("t1", "1700", "L1")}},
      {"a line with and without its layer, nothing later kept",
       {tencent("t1", "1700"), tencent("t1", "1700", "L1")},
       {tencent("t1", "1600", "L1")},
       {tencent("t1", ""), tencent("t1", "", "L1")}},
      {"a line with and without its layer, a later one kept in another layer",
       {tencent("t1", "1700"), tencent("t1", "1700", "L1")},
       {tencent("t1", "1800", "L0")},
       {tencent("t1", "1700"), tencent("t1", "", "L1")}},
      {"a line without its layer weighed by its own landings beside a later one in its layer",
       {tencent("t1", "1700"), tencent("t1", "1900", "L1")},
       {tencent("t1", "1800", "L0")},
       {tencent("t1", "1700"), tencent("t1", "", "L1")}},
      {"a line in its layer before its line without one, nothing later kept",
       {tencent("t1", "1700", "L1"), tencent("t1", "1650"), tencent("t1", "1700")},
       {},
       {tencent("t1", "", "L1"), tencent("t1", "")}},
      {"a line with and without its layer, a later one kept",
       {tencent("t1", "1700"), tencent("t1", "1700", "L1")},
       {tencent("t1", "1800", "L1")},
       {tencent("t1", "1700"), tencent("t1", "1700", "L1")}},
      {"another layer is another record", {tencent("t1", "1700", "L0")}, {tencent("t1", "1800", "L1")},
       {tencent("t1", "", "L0")}},
      {"a line that names no record", {"imported_from=supermemory source_id="}, {},
       {"imported_from=supermemory source_id="}},
      {"two records, one of them kept later",
       {mem0("a", updated("1")), mem0("b", updated("1")), mem0("a", updated("2"))},
       {mem0("b", updated("3"))},
       {mem0("a"), mem0("b", updated("1"))}},
      {"a text that is no switch's line, once", {"kept-identity-of-the-record", "kept-identity-of-the-record"}, {},
       {"kept-identity-of-the-record"}},
  };
}

}  // namespace orvel::testing::tombstone_rule
