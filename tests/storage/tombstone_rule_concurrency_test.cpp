// The rule a forget's tombstone keeps records out by, on a list long enough
// to be read on several threads: it decides as it does on a short one.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/storage/switch_lines.hpp"
#include "storage/tombstone_rule_cases.hpp"

namespace orvel::testing {
namespace {

using namespace tombstone_rule;

// A tombstone of many landings is read in pieces on threads of their own:
// copies of the table's cases, each its records its own, laid end to end past
// several pieces (a copy's records cut by a piece's end among them), keep
// what each copy keeps alone.
TEST(TombstoneRuleConcurrency, ALongListIsDecidedAsEachOfItsPartsAlone) {
  const auto copy_of = [](const std::string& text, std::size_t k) {
    const std::string tag = "c" + std::to_string(k) + "_";
    const std::size_t id = text.find("source_id=");
    if (id == std::string::npos) return text + " " + tag;
    std::string out = text;
    out.insert(id + std::string_view("source_id=").size(), tag);
    return out;
  };
  // Cases whose every line names its record: a copy's tag keeps them apart.
  std::vector<Case> usable;
  for (const auto& c : cases()) {
    bool named = true;
    for (const auto* list : {&c.forgotten, &c.kept, &c.settled})
      for (const auto& text : *list) {
        const std::size_t id = text.find("source_id=");
        const std::size_t after = id + std::string_view("source_id=").size();
        if (id != std::string::npos && (after == text.size() || text[after] == ' ')) named = false;
      }
    if (named) usable.push_back(c);
  }
  ASSERT_GT(usable.size(), 10u);
  std::vector<std::string> forgotten, settled;
  std::unordered_map<std::string, std::vector<std::string>> kept_by_record;
  for (std::size_t k = 0; forgotten.size() < 60000;)
    for (const auto& c : usable) {
      ++k;
      for (const auto& text : c.forgotten) forgotten.push_back(copy_of(text, k));
      for (const auto& text : c.settled) settled.push_back(copy_of(text, k));
      for (const auto& text : c.kept) {
        const std::string kept = copy_of(text, k);
        if (const auto line = st::read_switch_line(kept)) kept_by_record[std::string(line->record)].push_back(kept);
      }
    }
  const st::KeptLater kept_later = [&](std::string_view base, std::optional<std::string_view> variant,
                                       const st::Stamp& bar) {
    const auto it = kept_by_record.find(std::string(base));
    return it != kept_by_record.end() && kept_later_of(it->second)(base, variant, bar);
  };
  EXPECT_EQ(st::settle_tombstone_identities(forgotten, kept_later), settled);
}

}  // namespace
}  // namespace orvel::testing
