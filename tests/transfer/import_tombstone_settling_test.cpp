// An import decides the tombstones of its file as they go in, against the
// landings of the memories written before them, and leaves to its end only
// what the file's order does not allow: for each case of the tombstone rule,
// the rows it leaves are those the store's own pass leaves on the same store,
// whichever road the file takes (read whole or streamed), holding much or
// little, with the memories after the tombstones, or a memory written twice.
#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/base/json.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/switch_lines.hpp"
#include "orvel/transfer/export_file.hpp"
#include "storage/tombstone_rule_cases.hpp"
#include "transfer/export_text.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr const char* kForgottenAt = "2025-01-02T00:00:00+00:00";

std::string record_line(Json record, const char* kind) {
  record["record"] = kind;
  return transfer::_dumps(record);
}

// Each switch line of `lines` at a time later than any of the table's, as a
// number and as an instant: what a memory written over would have held.
std::vector<std::string> far_later(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& text : lines)
    if (const auto line = storage::read_switch_line(text))
      for (const char* stamp : {"99999999999", "2999-01-01T00:00:00Z"})
        out.push_back(std::string(line->record) + " source_updated_at=" + stamp + std::string(line->variant()));
  return out;
}

enum class EndDecides { nothing, what_was_left, everything };

struct Shape {
  const char* name;
  bool whole_read = false;       // read whole (import_verified) rather than streamed
  bool tombstones_first = false;  // the tombstone lines before the memories'
  bool node_twice = false;        // a memory's line twice, the first holding later landings
  bool holding_little = false;    // the import held to a few hundred bytes
  EndDecides end_decides = EndDecides::nothing;
};

TEST(ImportTombstoneSettling, TheImportLeavesTheRowsTheStoresPassLeaves) {
  TempDir dir;
  StoreSettingsHidden no_secrets;
  const std::vector<Shape> shapes = {
      {"streamed", false, false, false, false, EndDecides::nothing},
      {"read whole", true, false, false, false, EndDecides::nothing},
      {"holding little", false, false, false, true, EndDecides::nothing},
      {"tombstones written before the memories", false, true, false, true, EndDecides::what_was_left},
      {"a memory written twice", false, false, true, false, EndDecides::everything},
  };
  int n = 0;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    for (const auto& c : tombstone_rule::cases()) {
      SCOPED_TRACE(c.name);
      // The kept landings, in turn a memory's own line and an identity it
      // holds; the same landings again on a memory forgotten ("since"),
      // where they count for nothing.
      std::vector<std::string> nodes, tombstones;
      if (shape.node_twice)
        nodes.push_back(record_line({{"id", "kept0"},
                                     {"content", "a memory written over"},
                                     {"provenance", {{"switch_records", far_later(c.forgotten)}}}},
                                    "node"));
      for (std::size_t k = 0; k < std::max<std::size_t>(c.kept.size(), 1); ++k) {
        Json record = {{"id", "kept" + std::to_string(k)}, {"content", "a kept memory " + std::to_string(k)}};
        if (k < c.kept.size()) {
          if (k % 2 == 0)
            record["provenance"] = {{"origin_id", c.kept[k]}};
          else
            record["provenance"] = {{"switch_records", {c.kept[k]}}};
        }
        nodes.push_back(record_line(record, "node"));
      }
      tombstones.push_back(
          record_line({{"id", "since"}, {"forgotten_at", kForgottenAt}, {"switch_records", c.kept}}, "tombstone"));
      tombstones.push_back(
          record_line({{"id", "gone"}, {"forgotten_at", kForgottenAt}, {"switch_records", c.forgotten}}, "tombstone"));
      std::vector<std::string> body = shape.tombstones_first ? tombstones : nodes;
      for (const auto& line : shape.tombstones_first ? nodes : tombstones) body.push_back(line);
      const std::string text = export_text(body, static_cast<int>(nodes.size()), 2);

      const fs::path db = dir / ("case" + std::to_string(n++)) / "orvel_memory.db";
      transfer::ImportOptions options;
      if (shape.holding_little) options.limits.max_held_bytes = 700;
      LogCapture logs;
      if (shape.whole_read) {
        const fs::path file = dir / "export.jsonl";
        {
          std::ofstream out(file, std::ios::binary | std::ios::trunc);
          out << text;
        }
        transfer::import_verified(db, transfer::_read_and_verify(file), options);
      } else {
        transfer::StreamingImport import(db, "stream", options);
        for (std::size_t at = 0; at < text.size(); at += 97) import.feed(std::string_view(text).substr(at, 97));
        import.finish();
      }
      const std::size_t left = logs.count(spdlog::level::debug, "its file's order left to its end");
      const std::size_t none_left = logs.count(spdlog::level::debug, "but 0 its file's order left");
      const std::size_t all = logs.count(spdlog::level::debug, "every tombstone of the import is decided at its end");
      switch (shape.end_decides) {
        case EndDecides::nothing:
          EXPECT_EQ(none_left, 1u) << logs.text();
          break;
        case EndDecides::what_was_left:
          EXPECT_EQ(left - none_left, 1u) << logs.text();
          break;
        case EndDecides::everything:
          EXPECT_EQ(all, 1u) << logs.text();
          break;
      }

      auto store = storage::SQLiteBackend::open<storage::SQLiteBackend>(db.string());
      const auto rows = [&] {
        std::map<std::string, std::vector<std::string>> out;
        for (auto& [id, list] : store->load_switch_identities({"gone", "since"})) out[id] = std::move(list);
        return out;
      };
      const auto imported = rows();
      EXPECT_EQ(imported.contains("gone") ? imported.at("gone") : std::vector<std::string>{}, c.settled);
      // The same tombstones as a file brings them, decided by the store's pass.
      ASSERT_EQ(store->drop_tombstones({"gone", "since"}), 2);
      ASSERT_EQ(store->record_tombstones({{"since", kForgottenAt, c.kept}, {"gone", kForgottenAt, c.forgotten}}), 2);
      store->settle_tombstone_switch_records();
      EXPECT_EQ(rows(), imported);
      store->close();
    }
  }
}

}  // namespace
}  // namespace orvel::testing
