// The check of a memory against the export's caps answers as the memory's
// export record at its longest, made and weighed whole, does: memories
// just under and just over each cap (the line, and what its parse takes),
// of texts in one- to four-byte UTF-8 and of characters that escape to two
// and to six bytes, holding a vector or not. A bound counted from the
// fields never lets through what the whole record refuses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/core/memory_node.hpp"
#include "orvel/storage/export_caps.hpp"

namespace orvel::storage {
namespace {

// The model's vectors, kept short so that the fixtures stay small.
constexpr std::size_t kItems = 32;

core::MemoryNode memory(const std::string& unit, std::size_t count, bool with_vector) {
  std::string text;
  text.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) text += unit;
  core::MemoryNode node(std::move(text));
  node.state = core::NodeState::ACTIVE;
  node.provenance.mut().origin_id = "imported_from=mem0 source_id=m-1 source_created_at=2026-01-01T00:00:00";
  if (with_vector) node.content_embedding = std::vector<float>(kItems, 0.03125f);
  return node;
}

// The memory's record at its longest, made and weighed whole.
std::optional<std::string> weighed_whole(const core::MemoryNode& node, const ReadLimits& limits) {
  const Json record = node_export_record_at_longest(node, kItems);
  return ExportCaps(limits).line_fault(record, export_dumps(record));
}

TEST(NodeExportCaps, AnsweredAsTheRecordAtItsLongestIsJustUnderAndJustOverEachCap) {
  ReadLimits line_cap;
  line_cap.max_line_bytes = 16 << 10;
  line_cap.max_line_parse_bytes = 16 << 20;
  ReadLimits parse_cap;
  parse_cap.max_line_bytes = 16 << 20;
  parse_cap.max_line_parse_bytes = 64 << 10;
  const std::string too_long = "would take a line of the export longer than the 16384 bytes";
  const std::string too_large = "would take more than 65536 bytes of memory once its line of the export is parsed";
  const std::vector<std::pair<std::string, std::string>> units = {
      {"one-byte", "a"},        {"two-byte", "\xC3\xA9"},   {"three-byte", "\xE2\x82\xAC"},
      {"four-byte", "\xF0\x9F\x98\x80"}, {"quote, two once escaped", "\""}, {"control, six once escaped", "\x01"},
  };
  for (const auto& [cap_name, limits, refusal] :
       {std::tuple{"the line", line_cap, too_long}, std::tuple{"the parse", parse_cap, too_large}}) {
    for (const auto& [unit_name, unit] : units) {
      for (const bool with_vector : {false, true}) {
        SCOPED_TRACE(std::string(cap_name) + ", " + unit_name + (with_vector ? ", a vector" : ", no vector"));
        const auto whole = [&](std::size_t n) { return weighed_whole(memory(unit, n, with_vector), limits); };
        // The most units the whole record takes within the cap.
        std::size_t within = 0, past = 1;
        while (!whole(past)) within = past, past *= 2;
        while (past - within > 1) {
          const std::size_t n = (within + past) / 2;
          (whole(n) ? past : within) = n;
        }
        ASSERT_GT(within, 0u);
        ASSERT_FALSE(whole(within));
        const auto over = whole(within + 1);
        ASSERT_TRUE(over);
        EXPECT_NE(over->find(refusal), std::string::npos) << *over;
        // Just under and just over, and on the way up to them.
        std::vector<std::size_t> sizes = {within - 1, within, within + 1, within + 2};
        for (std::size_t n = 1; n < within; n = n * 3 / 2 + 1) sizes.push_back(n);
        for (const std::size_t n : sizes) {
          const core::MemoryNode node = memory(unit, n, with_vector);
          EXPECT_EQ(node_export_fault(node, limits, kItems), weighed_whole(node, limits)) << n;
        }
      }
    }
  }
}

// The room a memory keeps for its vector is the model's, whether or not it
// holds the vector yet; a vector longer than the model's counts whole, at
// its longest.
TEST(NodeExportCaps, TheVectorsRoomIsTheModelsWhetherOrNotTheMemoryHoldsIt) {
  ReadLimits limits;
  limits.max_line_bytes = 16 << 10;
  const auto passes = [&](std::size_t n, bool with_vector, std::size_t items) {
    return !node_export_fault(memory("a", n, with_vector), limits, items);
  };
  std::size_t within = 1, past = limits.max_line_bytes;
  while (past - within > 1) {
    const std::size_t n = (within + past) / 2;
    (passes(n, false, kItems) ? within : past) = n;
  }
  EXPECT_TRUE(passes(within, true, kItems));
  EXPECT_FALSE(passes(within + 1, true, kItems));
  // A store of no model's vectors leaves no room for one: the vector's
  // elements, commas and brackets in place of null.
  const std::size_t room = kItems * VECTOR_ITEM_MOST_BYTES + 1 - 4;
  EXPECT_TRUE(passes(within + room, false, 0));
  EXPECT_FALSE(passes(within + room + 1, false, 0));
  const auto holding_twice = [&](std::size_t n) {
    core::MemoryNode node = memory("a", n, false);
    node.content_embedding = std::vector<float>(2 * kItems, 0.5f);
    return !node_export_fault(node, limits, kItems);
  };
  EXPECT_TRUE(holding_twice(within - kItems * VECTOR_ITEM_MOST_BYTES));
  EXPECT_FALSE(holding_twice(within - kItems * VECTOR_ITEM_MOST_BYTES + 1));
}

}  // namespace
}  // namespace orvel::storage
