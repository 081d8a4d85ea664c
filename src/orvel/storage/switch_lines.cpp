// A switch's context line read into its parts, the source's time of the
// version it names, and the rule a forget's tombstone keeps records out by.
#include "orvel/storage/switch_lines.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <future>
#include <iterator>
#include <system_error>
#include <thread>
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
  // next item found: the first place from `from` where one of the items from
  // `first` on begins (each begins with the same word, so only the places
  // of that word are looked at).
  constexpr std::string_view kItemWord = " source_";
  const auto next_item = [&](std::size_t from, std::size_t first) {
    for (std::size_t at = context.find(kItemWord, from); at != std::string_view::npos;
         at = context.find(kItemWord, at + 1)) {
      const std::string_view rest = context.substr(at);
      for (std::size_t i = first; i < std::size(kLaterItems); ++i)
        if (rest.starts_with(kLaterItems[i])) return at;
    }
    return context.size();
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

std::string_view SwitchLine::variant() const {
  // The layer's item and value, then the instance's, stand together in the
  // line.
  const char* begin = nullptr;
  const char* end = nullptr;
  if (layer) {
    begin = layer->data() - SWITCH_LAYER_ITEM.size();
    end = layer->data() + layer->size();
  }
  if (instance) {
    if (!begin) begin = instance->data() - SWITCH_INSTANCE_ITEM.size();
    end = instance->data() + instance->size();
  }
  return begin ? std::string_view(begin, static_cast<std::size_t>(end - begin)) : std::string_view();
}

std::string SwitchLine::source() const {
  const std::string_view items = variant();
  std::string out;
  out.reserve(record.size() + items.size());
  return (out += record) += items;
}

std::string SwitchLine::identity() const {
  std::string out(record);
  if (updated_at)
    (out += SWITCH_UPDATED_ITEM) += *updated_at;
  else if (created_at)
    (out += SWITCH_CREATED_ITEM) += *created_at;
  return out += variant();
}

std::string_view SwitchLine::record_id() const {
  const std::size_t at = record.find(SWITCH_RECORD_ITEM);
  return at == std::string_view::npos ? std::string_view() : record.substr(at + SWITCH_RECORD_ITEM.size());
}

std::optional<Stamp> stamp_of(const SwitchLine& line) {
  const auto text = line.updated_at ? line.updated_at : line.created_at;
  if (!text || text->empty()) return std::nullopt;
  // Digits, with or without a fraction (the form nearly every number takes),
  // read as strtod reads them, without a copy.
  if (std::all_of(text->begin(), text->end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) &&
      std::count(text->begin(), text->end(), '.') <= 1 && std::isdigit(static_cast<unsigned char>(text->front())) &&
      std::isdigit(static_cast<unsigned char>(text->back()))) {
    double number = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
    if (error == std::errc() && end == text->data() + text->size() && std::isfinite(number))
      return Stamp{false, number, 0};
  }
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
                                            const std::vector<std::pair<std::string_view, RecordMarks>>& variants,
                                            const KeptLater& kept_later) {
  const RecordMarks* bare = nullptr;
  for (const auto& [variant, marks] : variants)
    if (variant.empty()) bare = &marks;
  std::vector<Settled> out(variants.size(), Settled::whole);
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const auto& [variant, marks] = variants[i];
    RecordMarks weighed = marks;
    if (!variant.empty() && bare) weighed.merge(*bare);
    const auto bar = weighed.bar();
    if (bar && kept_later(base, variant.empty() ? std::nullopt : std::optional<std::string_view>(variant), *bar))
      out[i] = Settled::in_part;
  }
  return out;
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// A large tombstone's lines are read, and its records' sources made, on
// threads of their own beside the caller.
constexpr std::size_t kPiece = 16384;

// How many threads the work is split over beside the caller: one fewer
// than the cores, at least one, at most four.
std::size_t threads_beside() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 5) - 1;
}

// Starts work(from, to) over [from, to) split in `parts`, each on a thread
// of its own (or here, where none starts), into `started`; the caller waits
// for them (Started's end does, whatever the caller raises).
struct Started {
  std::vector<std::future<void>> parts;
  Started() = default;
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() {
    for (auto& part : parts)
      if (part.valid()) part.wait();
  }
  // Waits for every part; the first part's error, if any, is raised.
  void get() {
    for (auto& part : parts) part.get();
    parts.clear();
  }
};
template <typename Work>
void start_parts(std::size_t from, std::size_t to, std::size_t parts, const Work& work, Started& started) {
  const std::size_t each = std::max<std::size_t>(1, (to - from + parts - 1) / parts);
  for (std::size_t part_from = from; part_from < to; part_from += each) {
    const std::size_t part_to = std::min(to, part_from + each);
    try {
      started.parts.push_back(std::async(std::launch::async, [&work, part_from, part_to] { work(part_from, part_to); }));
    } catch (const std::system_error&) {
      work(part_from, part_to);
    }
  }
}

// Per record (views into the identities) its marks and what was decided;
// the records of one base chained, in the order first met.
struct TombstoneIdentities::Parsed {
  struct Record {
    std::string_view base, variant;
    RecordMarks marks;
    Settled settled = Settled::whole;
    bool written = false;
    std::size_t next_of_base = kNone;
  };
  std::vector<Record> records;
  std::vector<std::string> sources;  // by record: the source of one kept whole, made ahead (long lists)
  std::vector<std::size_t> of_identity;  // kNone: no switch's line
  std::vector<std::size_t> base_order;   // each base's first record
};

TombstoneIdentities::TombstoneIdentities(const std::vector<std::string>& identities)
    : identities_(identities), parsed_(std::make_unique<Parsed>()) {
  auto& records = parsed_->records;
  const std::size_t n = identities.size();
  records.reserve(n);
  parsed_->of_identity.assign(n, kNone);
  // Per base its first record, in an open table: each slot holds the
  // record's number + 1 (0: empty) and, above it, the high half of the
  // base's hash, so that a slot of another base is passed by without reading
  // its record (a base's other variants, few if any, are found along its
  // chain). The slot each line will look at first is fetched a few lines
  // ahead of its placing: the table is far larger than the caches, and its
  // slots are looked at in no order.
  std::size_t slots = 16;
  while (slots < 2 * n) slots *= 2;
  const std::size_t mask = slots - 1;
  std::vector<std::uint64_t> first_of_base(slots, 0);
  // What placing a line takes of it.
  struct Read {
    bool line = false;  // a switch's line
    std::string_view record, variant;
    std::optional<Stamp> stamp;
    std::uint64_t hash = 0;
  };
  const std::hash<std::string_view> hash;
  const auto read = [&](std::size_t from, std::size_t to, Read* out) {
    for (std::size_t i = from; i < to; ++i) {
      Read& r = out[i - from];
      const auto line = read_switch_line(identities[i]);
      r.line = line.has_value();
      if (!line) continue;
      r.record = line->record;
      r.variant = line->variant();
      r.stamp = stamp_of(*line);
      r.hash = hash(line->record);
    }
  };
  const auto record_of = [](std::uint64_t held) { return static_cast<std::size_t>(held & 0xffffffffu) - 1; };
  const auto place = [&](std::size_t i, const Read& r) {
    const std::uint64_t tag = r.hash >> 32 << 32;
    std::size_t slot = r.hash & mask;
    while (first_of_base[slot] != 0 &&
           ((first_of_base[slot] & ~std::uint64_t{0xffffffffu}) != tag ||
            records[record_of(first_of_base[slot])].base != r.record))
      slot = (slot + 1) & mask;
    std::size_t at = records.size();
    if (first_of_base[slot] == 0) {
      first_of_base[slot] = tag | static_cast<std::uint64_t>(at + 1);
      parsed_->base_order.push_back(at);
    } else {
      at = record_of(first_of_base[slot]);
      while (records[at].variant != r.variant && records[at].next_of_base != kNone) at = records[at].next_of_base;
      if (records[at].variant != r.variant) at = records[at].next_of_base = records.size();
    }
    if (at == records.size()) {
      auto& record = records.emplace_back();
      record.base = r.record;
      record.variant = r.variant;
    }
    records[at].marks.add(r.stamp);
    parsed_->of_identity[i] = at;
  };
  // The lines are read a piece at a time, the next piece on threads of
  // their own while this one is placed (in order: the records keep the
  // order first met).
  constexpr std::size_t kAhead = 16;
  std::vector<Read> placing(std::min(n, kPiece)), reading(n > kPiece ? kPiece : 0);
  std::size_t reading_from = 0;
  const auto read_ahead = [&](std::size_t a, std::size_t b) { read(a, b, reading.data() + (a - reading_from)); };
  read(0, std::min(n, kPiece), placing.data());
  for (std::size_t from = 0; from < n; from += kPiece) {
    const std::size_t to = std::min(n, from + kPiece);
    Started reads;
    reading_from = to;
    if (to < n) start_parts(to, std::min(n, to + kPiece), threads_beside(), read_ahead, reads);
    for (std::size_t i = from; i < to; ++i) {
      if (i + kAhead < to && placing[i + kAhead - from].line)
        __builtin_prefetch(&first_of_base[placing[i + kAhead - from].hash & mask]);
      if (placing[i - from].line) place(i, placing[i - from]);
    }
    reads.get();
    placing.swap(reading);
  }
}

TombstoneIdentities::~TombstoneIdentities() = default;

void TombstoneIdentities::decide(const KeptLater& kept_later) {
  auto& records = parsed_->records;
  std::vector<std::pair<std::string_view, RecordMarks>> variants;
  for (const std::size_t first : parsed_->base_order) {
    auto& record = records[first];
    if (record.next_of_base == kNone) {
      // One record of its base (the most common by far): as the rule for
      // one variant decides it.
      const auto bar = record.marks.bar();
      const auto variant = record.variant.empty() ? std::nullopt : std::optional<std::string_view>(record.variant);
      record.settled = bar && kept_later(record.base, variant, *bar) ? Settled::in_part : Settled::whole;
      continue;
    }
    variants.clear();
    for (std::size_t k = first; k != kNone; k = records[k].next_of_base)
      variants.emplace_back(records[k].variant, records[k].marks);
    const auto settled = settle_record_variants(record.base, variants, kept_later);
    std::size_t i = 0;
    for (std::size_t k = first; k != kNone; k = records[k].next_of_base) records[k].settled = settled[i++];
  }
}

template <typename Keep>
void TombstoneIdentities::each_kept(Keep&& keep) {
  auto& records = parsed_->records;
  std::unordered_set<std::string> kept;
  for (std::size_t i = 0; i < identities_.size(); ++i) {
    const std::size_t of = parsed_->of_identity[i];
    if (of == kNone) {
      if (kept.insert(identities_[i]).second) keep(i, std::nullopt);
      continue;
    }
    auto& record = records[of];
    switch (record.settled) {
      case Settled::whole:
        if (!record.written) {
          record.written = true;
          if (of < parsed_->sources.size()) {
            keep(i, std::optional<std::string>(std::move(parsed_->sources[of])));
          } else {
            std::string source;
            source.reserve(record.base.size() + record.variant.size());
            keep(i, std::optional<std::string>((source += record.base) += record.variant));
          }
        }
        break;
      case Settled::in_part:
        if (auto stamped = read_switch_line(identities_[i])->identity(); kept.insert(stamped).second)
          keep(i, std::optional<std::string>(std::move(stamped)));
        break;
    }
  }
}

std::vector<TombstoneIdentities::Kept> TombstoneIdentities::settle_each(const KeptLater& kept_later) {
  decide(kept_later);
  std::vector<Kept> out(identities_.size());
  each_kept([&](std::size_t i, std::optional<std::string> value) {
    if (!value || *value == identities_[i]) {
      out[i].what = Kept::What::as_is;
    } else {
      out[i].what = Kept::What::becomes;
      out[i].value = std::move(*value);
    }
  });
  return out;
}

std::vector<std::string> TombstoneIdentities::settle(const KeptLater& kept_later) {
  decide(kept_later);
  // The sources of the records kept whole, made on threads beside this one.
  const auto& records = parsed_->records;
  if (records.size() > kPiece) {
    auto& sources = parsed_->sources;
    sources.resize(records.size());
    const auto make = [&records, &sources](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k) {
        const auto& record = records[k];
        if (record.settled != Settled::whole) continue;
        sources[k].reserve(record.base.size() + record.variant.size());
        (sources[k] += record.base) += record.variant;
      }
    };
    Started made;
    start_parts(0, records.size(), threads_beside(), make, made);
    made.get();
  }
  std::vector<std::string> out;
  out.reserve(identities_.size());
  each_kept([&](std::size_t i, std::optional<std::string> value) {
    out.push_back(value ? std::move(*value) : identities_[i]);
  });
  return out;
}

std::vector<std::string> settle_tombstone_identities(const std::vector<std::string>& identities,
                                                     const KeptLater& kept_later) {
  return TombstoneIdentities(identities).settle(kept_later);
}

}  // namespace orvel::storage
