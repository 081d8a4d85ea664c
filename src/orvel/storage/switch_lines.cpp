// A switch's context line read into its parts, the source's time of the
// version it names, and the rule a forget's tombstone keeps records out by.
#include "orvel/storage/switch_lines.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "orvel/base/digest.hpp"
#include "orvel/base/text.hpp"
#include "orvel/base/time.hpp"

namespace orvel::storage {

namespace {

// The items a switch writes after the record's id, in this order.
constexpr std::string_view kLaterItems[] = {SWITCH_CREATED_ITEM, SWITCH_UPDATED_ITEM, SWITCH_ACTOR_ITEM,
                                            SWITCH_DELETED_ITEM, SWITCH_EARLIER_ITEM, SWITCH_LAYER_ITEM,
                                            SWITCH_INSTANCE_ITEM, SWITCH_TEXT_ITEM};

}  // namespace

std::string text_named_record_id(std::string_view text) {
  const auto digest = base::sha256(base::py_strip(text));
  return std::string(TEXT_NAMED_RECORD_PREFIX) + base::hex_encode(digest.data(), 16);
}

std::optional<SwitchLine> read_switch_line(std::string_view context) {
  if (!context.starts_with(SWITCH_SYSTEM_ITEM)) return std::nullopt;
  const std::size_t id_item = context.find(SWITCH_RECORD_ITEM, SWITCH_SYSTEM_ITEM.size());
  if (id_item == std::string_view::npos) return std::nullopt;
  const std::size_t id_start = id_item + SWITCH_RECORD_ITEM.size();
  // Each item is looked for after the one before it; a value runs to the
  // next item found.
  const auto next_item = [&](std::size_t from, std::size_t first) {
    std::size_t end = context.size();
    for (std::size_t i = first; i < std::size(kLaterItems); ++i)
      end = std::min(end, context.find(kLaterItems[i], from));
    return end;
  };
  SwitchLine line;
  std::size_t at = next_item(id_start, 0);
  line.record = context.substr(0, at);
  std::optional<std::string_view> deleted, text;
  std::optional<std::string_view>* values[] = {&line.created_at,  &line.updated_at, &line.actor,
                                               &deleted,          &line.earlier_than, &line.layer,
                                               &line.instance,    &text};
  for (std::size_t i = 0; i < std::size(kLaterItems) && at < context.size(); ++i) {
    if (!context.substr(at).starts_with(kLaterItems[i])) continue;
    const std::size_t start = at + kLaterItems[i].size();
    at = next_item(start, i + 1);
    const std::string_view value = context.substr(start, at - start);
    if (!value.empty()) *values[i] = value;
  }
  line.deleted = deleted == SWITCH_DELETED_YES;
  line.text_absent = text == SWITCH_TEXT_ABSENT;
  return line;
}

std::string SwitchLine::variant() const {
  std::string out;
  if (layer) (out += SWITCH_LAYER_ITEM) += *layer;
  if (instance) (out += SWITCH_INSTANCE_ITEM) += *instance;
  return out;
}

std::string SwitchLine::source() const { return std::string(record) + variant(); }

std::string SwitchLine::identity() const {
  std::string out(record);
  if (updated_at)
    (out += SWITCH_UPDATED_ITEM) += *updated_at;
  else if (created_at)
    (out += SWITCH_CREATED_ITEM) += *created_at;
  return out + variant();
}

std::string_view SwitchLine::record_id() const {
  const std::size_t at = record.find(SWITCH_RECORD_ITEM);
  return at == std::string_view::npos ? std::string_view() : record.substr(at + SWITCH_RECORD_ITEM.size());
}

std::optional<Stamp> stamp_of(const SwitchLine& line) {
  const auto text = line.updated_at ? line.updated_at : line.created_at;
  if (!text || text->empty()) return std::nullopt;
  std::string copy(*text);
  char* end = nullptr;
  const double number = std::strtod(copy.c_str(), &end);
  if (end == copy.c_str() + copy.size() && std::isfinite(number)) return Stamp{false, number, 0};
  // RFC 3339 allows its separator and its UTC mark in lower case; no other
  // letter stands in a time it reads.
  for (char& c : copy)
    if (c == 't' || c == 'z') c = static_cast<char>(c - 'a' + 'A');
  if (const auto at = base::try_parse_timestamp(copy)) return Stamp{true, 0.0, at->us};
  return std::nullopt;
}

void RecordMarks::add(const std::optional<Stamp>& stamp) {
  if (!stamp) {
    uncompared = true;
    return;
  }
  auto& latest = stamp->instant ? latest_instant : latest_number;
  if (!latest || stamp->later_than(*latest)) latest = stamp;
}

void RecordMarks::merge(const RecordMarks& other) {
  uncompared = uncompared || other.uncompared;
  for (const auto* stamp : {&other.latest_number, &other.latest_instant})
    if (*stamp) add(*stamp);
}

std::optional<Stamp> RecordMarks::bar() const {
  if (uncompared || (latest_number && latest_instant)) return std::nullopt;
  return latest_number ? latest_number : latest_instant;
}

std::vector<Settled> settle_record_variants(std::string_view base,
                                            const std::vector<std::pair<std::string, RecordMarks>>& variants,
                                            const KeptLater& kept_later) {
  const RecordMarks* bare = nullptr;
  bool layered = false;
  for (const auto& [variant, marks] : variants) {
    if (variant.empty())
      bare = &marks;
    else
      layered = true;
  }
  std::vector<Settled> out(variants.size(), Settled::whole);
  bool any_in_part = false;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const auto& [variant, marks] = variants[i];
    if (variant.empty() && layered) continue;  // weighed with the layered records
    RecordMarks weighed = marks;
    if (!variant.empty() && bare) weighed.merge(*bare);
    const auto bar = weighed.bar();
    if (bar && kept_later(base, variant.empty() ? nullptr : &variant, *bar)) {
      out[i] = Settled::in_part;
      any_in_part = true;
    }
  }
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i].first.empty() && layered) out[i] = any_in_part ? Settled::in_part : Settled::covered;
  return out;
}

namespace {

struct RecordKey {
  std::string_view base;
  std::string variant;
  friend bool operator==(const RecordKey&, const RecordKey&) = default;
};
struct RecordKeyHash {
  std::size_t operator()(const RecordKey& key) const noexcept {
    const std::size_t a = std::hash<std::string_view>{}(key.base);
    return a ^ (std::hash<std::string>{}(key.variant) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

}  // namespace

std::vector<std::string> settle_tombstone_identities(const std::vector<std::string>& identities,
                                                     const KeptLater& kept_later) {
  // Per record its marks; per base the records of it, in the order first met.
  struct Record {
    std::string variant;
    RecordMarks marks;
    Settled settled = Settled::whole;
    bool written = false;
  };
  std::unordered_map<RecordKey, std::size_t, RecordKeyHash> index;
  std::vector<Record> records;
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_base;
  std::vector<std::string_view> bases;
  const auto record_of = [&](const SwitchLine& line) -> std::size_t {
    auto [at, added] = index.try_emplace(RecordKey{line.record, line.variant()}, records.size());
    if (added) {
      records.emplace_back().variant = at->first.variant;
      auto [base, new_base] = by_base.try_emplace(line.record);
      if (new_base) bases.push_back(line.record);
      base->second.push_back(at->second);
    }
    return at->second;
  };
  for (const auto& identity : identities)
    if (const auto line = read_switch_line(identity)) records[record_of(*line)].marks.add(stamp_of(*line));

  for (const auto base : bases) {
    const auto& members = by_base[base];
    std::vector<std::pair<std::string, RecordMarks>> variants;
    variants.reserve(members.size());
    for (const std::size_t k : members) variants.emplace_back(records[k].variant, records[k].marks);
    const auto settled = settle_record_variants(base, variants, kept_later);
    for (std::size_t i = 0; i < members.size(); ++i) records[members[i]].settled = settled[i];
  }

  std::vector<std::string> out;
  std::unordered_set<std::string> kept;
  for (const auto& identity : identities) {
    const auto line = read_switch_line(identity);
    if (!line) {
      if (kept.insert(identity).second) out.push_back(identity);
      continue;
    }
    Record& record = records[index.at(RecordKey{line->record, line->variant()})];
    switch (record.settled) {
      case Settled::whole:
        if (!record.written) {
          record.written = true;
          out.push_back(line->source());
        }
        break;
      case Settled::in_part:
        if (auto stamped = line->identity(); kept.insert(stamped).second) out.push_back(std::move(stamped));
        break;
      case Settled::covered:
        break;
    }
  }
  return out;
}

}  // namespace orvel::storage
