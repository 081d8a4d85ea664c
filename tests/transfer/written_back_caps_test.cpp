// An import and a restore take every memory whose record fits the caps as
// the export of the store it goes into writes it back, not as its line was
// read: a record that grows on the way back (no content_embedding key, a
// vector kept as 32-bit floats, no content) is refused by the line it
// stands on, and one that shrinks (escapes written as the characters they
// stand for) is taken, and the store it made exports under the same caps.
// Both import paths, the streamed one and the one that reads a file whole.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/transfer/export_file.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"
#include "transfer/export_text.hpp"

namespace orvel::transfer {
namespace {

using base::Json;

constexpr std::size_t kLineCap = 16 << 10;

ReadLimits scaled() {
  ReadLimits limits;
  limits.max_line_bytes = kLineCap;
  return limits;
}

// `record` with its content filled with `unit` (as its line spells it), and
// "a" after it, until the line is `length` bytes long; the line.
std::string line_of(Json record, const std::string& unit, std::size_t length) {
  record["content"] = "";
  std::string line = storage::export_dumps(record);
  const std::size_t bare = line.size();
  const std::string empty = "\"content\":\"\"";
  std::string filled;
  while (bare + filled.size() + unit.size() <= length) filled += unit;
  filled.append(length - bare - filled.size(), 'a');
  line.insert(line.find(empty) + empty.size() - 1, filled);
  return line;
}

TEST(WrittenBackCaps, AnImportTakesWhatItsExportWritesBackWithinTheCaps) {
  orvel::testing::TempDir dir;
  const Json plain = {{"record", "node"}, {"id", "n"}, {"content_embedding", nullptr}};
  Json without_key = plain;
  without_key.erase("content_embedding");
  Json short_numbers = plain;
  short_numbers["content_embedding"] = Json(Json::array_t(200, 0.1));
  const std::string too_long =
      "import file line 2: as the export writes it back, the memory 'n' would take a line of the export longer than "
      "the 16384 bytes an import or a restore reads in one line; nothing was imported";
  struct Case {
    std::string name;
    std::string line;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"at the cap as written back", line_of(plain, "a", kLineCap), true},
      // ,"content_embedding":null (25 bytes) comes in on the way back.
      {"no content_embedding key, 10 bytes under", line_of(without_key, "a", kLineCap - 10), false},
      {"no content_embedding key, 24 bytes under", line_of(without_key, "a", kLineCap - 24), false},
      {"no content_embedding key, 25 bytes under", line_of(without_key, "a", kLineCap - 25), true},
      // 0.1 comes back as 0.10000000149011612.
      {"a vector in short numbers, 1000 bytes under", line_of(short_numbers, "a", kLineCap - 1000), false},
      // Each \u00e9 comes back as the two bytes it stands for.
      {"escapes at the cap as read", line_of(plain, "\\u00e9", kLineCap - 4), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.write("in" + std::to_string(n) + ".jsonl", orvel::testing::export_text({c.line}, 1, 0));
    ImportOptions options;
    options.limits = scaled();
    const fs::path streamed = dir / ("streamed" + std::to_string(n)) / "orvel_memory.db";
    const std::string streamed_error = orvel::testing::error_of([&] { import_store(streamed, file, options); });
    const std::string whole_error = orvel::testing::error_of([&] { _read_and_verify(file, scaled()); });
    ++n;
    if (!c.taken) {
      EXPECT_EQ(streamed_error, too_long);
      EXPECT_EQ(whole_error, too_long);
      EXPECT_FALSE(fs::exists(streamed.parent_path()));
      continue;
    }
    EXPECT_EQ(streamed_error, "accepted");
    EXPECT_EQ(whole_error, "accepted");
    // What it took exports under the same caps.
    ExportOptions exported;
    exported.limits = scaled();
    exported.compress = false;
    EXPECT_EQ(orvel::testing::error_of([&] { export_store(streamed, dir / ("out" + std::to_string(n)), exported); }),
              "accepted");
  }
}

// An edge is written back as it is stored: numbers a line spells short
// (1e2) come back in their own form (100.0).
TEST(WrittenBackCaps, AnEdgeThatComesBackPastTheCapIsRefused) {
  orvel::testing::TempDir dir;
  const std::string node = storage::export_dumps(Json{{"record", "node"}, {"id", "n"}, {"content", "a memory"}});
  std::string edge = R"({"id":"e","record":"edge","source_node":"n","target_node":"n","weights":[1e2)";
  while (edge.size() + 6 < kLineCap) edge += ",1e2";
  edge += "]}";
  const fs::path file = dir.write("in.jsonl", orvel::testing::export_text({node, edge}, 1, 0, 1));
  const std::string refused =
      "import file line 3: as the export writes it back, the link 'e' would take a line of the export longer than "
      "the 16384 bytes an import or a restore reads in one line; nothing was imported";
  ImportOptions options;
  options.limits = scaled();
  EXPECT_EQ(orvel::testing::error_of([&] { import_store(dir / "db" / "orvel_memory.db", file, options); }), refused);
  EXPECT_EQ(orvel::testing::error_of([&] { _read_and_verify(file, scaled()); }), refused);
}

}  // namespace
}  // namespace orvel::transfer
