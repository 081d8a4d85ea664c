// The writer held to the caps of the reader of what it writes.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "orvel/storage/export_caps.hpp"

#include "orvel/base/text.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/storage/export_lines.hpp"

namespace orvel::storage {

namespace {

// An id longer than this many characters is shown by its first ones.
constexpr std::size_t SHOWN_ID_CHARS = 64;

// A null pointer and a JSON null both read as no id. An id that is not a string is still shown, in
// its JSON form, so a malformed record can be named too.
std::string shown_id(const Json* id) {
  if (id == nullptr || id->is_null()) return "without an id";
  if (!id->is_string()) return base::dumps(*id);
  const std::string& text = id->get_ref<const std::string&>();
  if (base::cp_len(text) <= SHOWN_ID_CHARS) return base::py_repr(text);
  // Cut and counted in characters, not bytes: an id of 100 characters is shown as its first 64,
  // quoted, then "... (100 characters)".
  return base::py_repr(base::cp_cut(text, SHOWN_ID_CHARS)) + "... (" + std::to_string(base::cp_len(text)) +
         " characters)";
}

// The record as a refusal names it.
std::string record_named(const Json& record) {
  if (!record.is_object()) return "a record";
  // The pointer given back points into `record` and is null for an absent key, which `shown_id`
  // takes as it is.
  const auto field = [&record](const char* key) -> const Json* {
    const auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
  };
  const Json* kind = field("record");
  const std::string id = shown_id(field("id"));
  if (kind != nullptr && *kind == "node") return "the memory " + id;
  if (kind != nullptr && *kind == "tombstone") return "the deletion record of memory " + id;
  if (kind != nullptr && *kind == "edge") return "the link " + id;
  return "a record";
}

// The record of a line written (and checked) already, as a refusal names it.
std::string line_named(std::string_view line, std::uint64_t most_parse_bytes) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // The line is parsed again only to name it, under the same bound as any line, so that wording a
  // refusal takes no more memory than a line may. Whatever fails here falls back to the plain
  // name, and the refusal itself still goes out.
  try {
    return record_named(base::loads_bounded(line, most_parse_bytes));
  } catch (const std::exception&) {
    return "a record";
  }
}

constexpr std::string_view NOTHING_WRITTEN = "; nothing was written";

// How a store that holds the memory of `record` (one past a cap) is carried
// whole again, after NOTHING_WRITTEN: its newer version holds what it says,
// or what it holds goes into smaller memories first. Nothing for another
// record.
std::string carry_hint(const Json& record) {
  if (!record.is_object()) return {};
  const auto kind = record.find("record");
  if (kind == record.end() || !base::is_text(*kind, "node")) return {};
  // An empty or non-string `superseded_by` counts as no newer version. The memory is then the
  // current one, and forgetting it alone would lose its text, so the longer hint below applies.
  if (const auto newer = record.find("superseded_by");
      newer != record.end() && newer->is_string() && !newer->get_ref<const std::string&>().empty())
    return ". It is an earlier version of the memory " + shown_id(&*newer) +
           ": forget it, the newer version stays, and the store is carried whole again";
  const auto content = record.find("content");
  // Counted in bytes, as the caps are, so it may be more than the number of characters.
  const std::string held = content != record.end() && content->is_string()
                               ? " (" + std::to_string(content->get_ref<const std::string&>().size()) +
                                     " bytes of text)"
                               : std::string();
  return ". To carry the store whole again, remember what the memory holds" + held +
         " again in smaller memories, then forget it";
}

}  // namespace

// With the default limits, a header that takes 100 MiB is 36 MiB past the 64 MiB held, so each
// later line may take 256 - 36 = 220 MiB. A header of 64 MiB or less takes nothing off. Both
// subtractions come after a comparison, as the unsigned values would wrap below zero; an excess of
// 256 MiB or more leaves 0.
std::uint64_t later_line_parse_bytes(const ReadLimits& limits, std::uint64_t header_bytes) {
  const std::uint64_t over = header_bytes > limits.max_held_bytes ? header_bytes - limits.max_held_bytes : 0;
  return over < limits.max_line_parse_bytes ? limits.max_line_parse_bytes - over : 0;
}

std::string export_dumps(const Json& value) {
  base::JsonStyle style;
  style.compact = true;
  style.sort_keys = true;
  style.ensure_ascii = EXPORT_ENSURES_ASCII;
  return base::dumps(value, style);
}

// Takes the record by value and changes its own copy. A record without a vector gets an explicit
// null, so the key stands in every node line; a vector already there is kept.
Json node_export_record(Json record) {
  record["record"] = "node";
  if (!record.contains("content_embedding")) record["content_embedding"] = nullptr;
  return record;
}

namespace {

// The record's kind ("record":"node") with its separators, however written.
constexpr std::uint64_t RECORD_KIND_MOST_BYTES = 2 + 6 + 4 + 2 + 4;
// A vector of `items` at its longest in place of null, with its brackets.
std::uint64_t vector_most_bytes(std::uint64_t items) { return 2 + items * VECTOR_ITEM_MOST_BYTES; }

// The larger of the two counts, so that a node that already holds a longer vector than the model's
// is not counted short.
std::size_t vector_items_of(const core::MemoryNode& node, std::size_t vector_items) {
  return std::max(vector_items, node.content_embedding ? node.content_embedding->size() : std::size_t{0});
}

}  // namespace

// With no vector held and none expected, `content_embedding` stays as `to_dict_at_longest` gave
// it, or becomes null in `node_export_record`.
Json node_export_record_at_longest(const core::MemoryNode& node, std::size_t vector_items) {
  Json record = node.to_dict_at_longest();
  if (const std::size_t items = vector_items_of(node, vector_items); items != 0)
    record["content_embedding"] = Json(Json::array_t(items, Json(base::NUMBER_AT_LONGEST)));
  return node_export_record(std::move(record));
}

// Two steps: a bound added up from the fields, which can only pass the memory, then the record
// built and weighed by `line_fault`, which alone can refuse it. A bound past a cap is therefore no
// refusal yet.
std::optional<std::string> node_export_fault(const core::MemoryNode& node, const ReadLimits& limits,
                                             std::size_t vector_items, std::string_view named) {
  const std::size_t items = vector_items_of(node, vector_items);
  if (const auto fields = node.at_longest_text_most_bytes(EXPORT_ENSURES_ASCII)) {
    // A vector of 384 elements adds 2 + 384 * 25 = 9,602 bytes, and the record's kind 18.
    const std::uint64_t line = *fields + vector_most_bytes(items) + RECORD_KIND_MOST_BYTES;
    // The parse of the line takes at most what the bound per byte gives the
    // line with its text left empty, and the text's own block besides (the
    // text as written between its quotes, which the parse reserves whole):
    // no other value's count depends on the text's length.
    const std::uint64_t text = base::json_escaped_bytes(node.content, EXPORT_ENSURES_ASCII);
    // The text is taken out of `line` before the multiplication and added back once, as a block.
    // This needs `fields` to count the content at no less than its escaped length, or `line -
    // text` would wrap.
    const std::uint64_t parse = base::LOADS_BOUNDED_MOST_PER_BYTE * (line - text) + base::heap_block_bytes(text + 1);
    if (line <= limits.max_line_bytes && parse <= later_line_parse_bytes(limits, 0)) return std::nullopt;
  }
  const Json record = node_export_record_at_longest(node, items);
  return ExportCaps(limits).line_fault(record, export_dumps(record), named);
}

// Until `header` is called, a line has the whole parse allowance, as if the header took nothing
// beyond what may be held.
ExportCaps::ExportCaps(const ReadLimits& limits)
    : limits_(limits), line_parse_bytes_(later_line_parse_bytes(limits, 0)) {}

// Call it before any record's line is checked: it sets the allowance that the const checks read,
// and must not run alongside them.
void ExportCaps::header(std::string_view line) {
  std::uint64_t parsed = 0;
  try {
    // The header itself is held to the full cap for one line; `parsed` receives what its parse
    // took. Errors other than JsonTooLarge pass through to the caller.
    base::loads_bounded(line, limits_.max_line_parse_bytes, &parsed);
  } catch (const base::JsonTooLarge&) {
    throw ExportTooLarge("the export's header would take more than " + std::to_string(limits_.max_line_parse_bytes) +
                         " bytes of memory once parsed, the most an import or a restore gives one line" +
                         std::string(NOTHING_WRITTEN));
  }
  line_parse_bytes_ = later_line_parse_bytes(limits_, parsed);
}

void ExportCaps::check_line(const Json& record, std::string_view line) const {
  if (auto fault = line_fault(record, line))
    throw ExportTooLarge(*fault + std::string(NOTHING_WRITTEN) + carry_hint(record));
}

// Goes from cheap to dear: the length alone, then the scan of a line past the cap, then a bounded
// parse. Most of the cost is spent only on lines whose length does not settle it.
std::optional<std::string> ExportCaps::line_fault(const Json& record, std::string_view line,
                                                  std::string_view named) const {
  const std::uint64_t most_line = limits_.max_line_bytes;
  const bool long_line = line.size() > most_line;
  // No parse takes more than this many bytes for each byte of the line, so a line short enough by
  // that measure passes without being parsed.
  if (!long_line && line.size() * base::LOADS_BOUNDED_MOST_PER_BYTE <= line_parse_bytes_) return std::nullopt;
  // Made only when a refusal needs it, as most lines pass.
  const auto name = [&] { return named.empty() ? record_named(record) : std::string(named); };
  const auto too_long = [&](std::string_view tail) {
    return name() + " would take a line of the export longer than the " + std::to_string(most_line) +
           " bytes an import or a restore reads in one line" + std::string(tail);
  };
  // A line past the cap is read as it comes, its identities apart: only
  // the rest is held to the cap and parsed whole.
  std::string rest_text;
  std::string_view rest = line;
  if (long_line) {
    LongLine scan(std::string(), most_line);
    try {
      scan.feed(line);
      rest_text = scan.finish();
    } catch (const LongLineRefused& refused) {
      if (refused.why() == LongLineRefused::Why::too_deep)
        return name() + " would take a line of the export nested deeper than the " + std::to_string(base::kMaxDepth) +
               " levels an import or a restore reads";
      if (refused.why() == LongLineRefused::Why::identity_too_long)
        return "a switch record identity of " + name() + " would take more of a line of the export than the " +
               std::to_string(most_line) + " bytes an import or a restore reads in one line";
      // The words about identities fit only where the scan found such a list; otherwise the plain
      // refusal below is given.
      if (refused.why() == LongLineRefused::Why::rest_too_long && scan.list_at() != IdentityListAt::none)
        return too_long(", even without its switch record identities");
      return too_long("");
    }
    // A list found by the scan excuses the length only in a kind of record, and at a place, where
    // `takes_identity_list` allows one. An absent kind is passed as null.
    const auto kind = record.find("record");
    if (!takes_identity_list(kind == record.end() ? Json(nullptr) : *kind, record, scan.list_at()))
      return too_long("");
    // `rest` is a view into `rest_text`, which is declared outside this block so that it lives
    // until the parse below.
    rest = rest_text;
    if (rest.size() * base::LOADS_BOUNDED_MOST_PER_BYTE <= line_parse_bytes_) return std::nullopt;
  }
  // The parsed value is dropped; what matters is whether the parse stays within the allowance.
  try {
    base::loads_bounded(rest, line_parse_bytes_);
  } catch (const base::JsonTooLarge&) {
    return name() + " would take more than " + std::to_string(line_parse_bytes_) +
           " bytes of memory once its line of the export is parsed, the most an import or a restore gives one line";
  }
  return std::nullopt;
}

void ExportCaps::check_rest(const Json& record, std::string_view rest) const {
  if (rest.size() > limits_.max_line_bytes)
    throw ExportTooLarge(record_named(record) + " would take a line of the export longer than the " +
                         std::to_string(limits_.max_line_bytes) +
                         " bytes an import or a restore reads in one line, even without its switch record "
                         "identities" +
                         std::string(NOTHING_WRITTEN) + carry_hint(record));
}

// An identity of exactly the cap passes. The carry hint is left out here, unlike in `check_rest`.
void ExportCaps::check_identity(const Json& record, std::uint64_t item_bytes) const {
  if (item_bytes > limits_.max_line_bytes)
    throw ExportTooLarge("a switch record identity of " + record_named(record) +
                         " would take more of a line of the export than the " +
                         std::to_string(limits_.max_line_bytes) + " bytes an import or a restore reads in one line" +
                         std::string(NOTHING_WRITTEN));
}

// Three outcomes: true when the line is within the caps, a throw when a line past the line cap has
// a rest that parses too large, and false when nothing is decided. On false the caller still has
// to weigh the whole line.
bool ExportCaps::check_streamed(const Json& record, std::string_view rest, std::uint64_t line_bytes,
                                std::uint64_t list_parse_bytes) const {
  const auto parse_within = [&](std::uint64_t most) {
    try {
      base::loads_bounded(rest, most);
      return true;
    } catch (const base::JsonTooLarge&) {
      return false;
    }
  };
  if (line_bytes > limits_.max_line_bytes) {
    // Read as it comes: the rest alone is parsed.
    if (rest.size() * base::LOADS_BOUNDED_MOST_PER_BYTE <= line_parse_bytes_ || parse_within(line_parse_bytes_))
      return true;
    throw ExportTooLarge(record_named(record) + " would take more than " + std::to_string(line_parse_bytes_) +
                         " bytes of memory once its line of the export is parsed, the most an import or a restore "
                         "gives one line" +
                         std::string(NOTHING_WRITTEN) + carry_hint(record));
  }
  // Parsed whole: within the bound of its length, or of the rest and the
  // list's items together.
  if (line_bytes * base::LOADS_BOUNDED_MOST_PER_BYTE <= line_parse_bytes_) return true;
  // The strict comparison keeps the subtraction from wrapping. With an allowance of 256 MiB and a
  // list that takes 100 MiB, the rest may take 156 MiB.
  return list_parse_bytes < line_parse_bytes_ && parse_within(line_parse_bytes_ - list_parse_bytes);
}

// Changes the running total, so unlike the const checks it must not be called from several threads
// at once. The total stays as it was when it throws.
void ExportCaps::count(std::string_view text) {
  const std::uint64_t most = limits_.max_bytes;
  if (total_ + text.size() <= most) {
    total_ += text.size();
    return;
  }
  // The line it passes the cap at.
  std::size_t at = 0;
  // `end` is counted from the start of `text`, so `total_ + end` is the file's size after that
  // line. With a cap of 100, a total of 90 and lines of 6 and 8 bytes, the first reaches 96 and
  // the second 104: the second is named.
  while (at < text.size()) {
    const std::size_t lf = text.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    if (total_ + end > most) {
      throw ExportTooLarge("the export would be larger than " + std::to_string(most) +
                           " bytes uncompressed (it passes that at " +
                           line_named(text.substr(at, end - at), line_parse_bytes_) +
                           "), the most an import or a restore reads" + std::string(NOTHING_WRITTEN));
    }
    at = end;
  }
  total_ += text.size();
}

// A tally apart from that of `count`, though held to the same `max_bytes`. The bytes are added
// before the check, so the tally stays past the cap after a refusal and later calls are refused
// too.
void ExportCaps::count_stored(std::uint64_t bytes) {
  stored_ += bytes;
  if (stored_ > limits_.max_bytes)
    throw ExportTooLarge("the export file would be larger than " + std::to_string(limits_.max_bytes) +
                         " bytes, the most an import reads" + std::string(NOTHING_WRITTEN));
}

}  // namespace orvel::storage
