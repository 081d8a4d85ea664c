// The record's event vocabulary, the reader table and what the SQLite
// readers share.
#include "orvel/interchange/foreign.hpp"

#include <cmath>
#include <limits>

#include "orvel/base/text.hpp"
#include "orvel/interchange/foreign_internal.hpp"
#include "orvel/storage/switch_lines.hpp"

namespace orvel::interchange {

std::string _normalise_event(const Json& raw) {
  // A value that fails base::truthy skips py_str, so a null yields the empty word and not a
  // printed form of null.
  const std::string text = base::truthy(raw) ? base::py_str(raw) : std::string();
  // Stripping and lower-casing come before the comparisons, so " Edit " is compared as "edit" and
  // returned as "update".
  std::string word = base::py_lower(base::py_strip(text));
  if (word == "add" || word == "create" || word == "insert") return std::string(EVENT_ADD);
  if (word == "update" || word == "edit") return std::string(EVENT_UPDATE);
  if (word == "delete" || word == "remove") return std::string(EVENT_DELETE);
  // A word outside the table passes through in lower case, "NOOP" as "noop", so callers can
  // receive more than the three EVENT_ constants.
  return word;
}

std::string unnamed_record_id(const std::optional<std::string>& created_at, std::string_view text) {
  // An empty created time counts as absent and falls through to the text.
  if (created_at && !created_at->empty()) return *created_at;
  // A text of whitespace alone counts as no text. Without this test, blank records would be named
  // by a digest of their blanks.
  if (base::py_strip(text).empty()) return std::string();
  return storage::text_named_record_id(text);
}

const ReaderEntry* find_reader(std::string_view key) {
  // The result points into PARSERS, which has static storage, so it stays valid for the whole run
  // and must not be freed.
  for (const auto& entry : PARSERS)
    if (entry.key == key) return &entry;
  return nullptr;
}

const ReaderEntry* find_reader_by_name(std::string_view name) {
  for (const auto& entry : PARSERS)
    if (entry.name == name) return &entry;
  return nullptr;
}

namespace detail {

std::unique_ptr<sqlite::Connection> open_read_only(const fs::path& path) {
  sqlite::OpenOptions options;
  options.read_only = true;
  return std::make_unique<sqlite::Connection>(fs::absolute(path).string(), options);
}

std::vector<std::string> table_names(sqlite::Connection& conn) {
  std::vector<std::string> names;
  for (const auto& row : conn.query("SELECT name FROM sqlite_master WHERE type = 'table'")) {
    if (const auto* name = std::get_if<std::string>(&row.at(0))) names.push_back(*name);
  }
  return names;
}

std::string py_list(const std::vector<std::string>& names) {
  std::string out = "[";
  // The separator goes before every name but the first, so an empty list gives "[]".
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + base::py_repr(names[i]);
  return out + "]";
}

bool SqlValue::empty() const {
  // The last branch serves both text and blob through their own empty(). The test is on the stored
  // type: the integer 0 is empty, the text "0" is not, and neither is a NaN.
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return true;
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return v == 0;
        else if constexpr (std::is_same_v<T, double>)
          return v == 0.0;
        else
          return v.empty();
      },
      value_);
}

std::string SqlValue::place() const {
  std::string out = where_.path ? where_.path->string() : std::string();
  // where_ is a reference, so the row named here is the one the caller's Where holds when the
  // message is built. Callers set row_id before they read the other columns of a row.
  out += ": " + std::string(where_.table) + " row " + where_.row_id + ", column " + std::string(column_);
  return out;
}

void SqlValue::refuse(const std::string& why) const { throw ReaderInvalidInput(place() + ": " + why); }

std::string SqlValue::text() const {
  if (const auto* s = std::get_if<std::string>(&value_)) {
    // The check sits here because the other accessors take their text through this method, so
    // invalid bytes are refused before they can reach a record or its JSON metadata. Only raw()
    // bypasses it.
    if (const auto offset = base::invalid_utf8_offset(*s))
      refuse("the text is not valid UTF-8 (at byte " + std::to_string(*offset) + ")");
    return *s;
  }
  if (const auto* i = std::get_if<std::int64_t>(&value_)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value_)) return base::float_repr(*d);
  // NULL has a printable form here, which suits row ids in messages. Where NULL must mean absence,
  // use opt_text, nonempty_text or id_text.
  if (sqlite::is_null(value_)) return "None";
  refuse("a blob where text was expected");
}

std::optional<std::string> SqlValue::opt_text() const {
  // Only NULL becomes nothing: an empty text stays "" and a zero becomes "0", whereas
  // nonempty_text drops both.
  if (is_null()) return std::nullopt;
  return text();
}

std::optional<std::string> SqlValue::nonempty_text() const {
  if (empty()) return std::nullopt;
  return text();
}

std::string SqlValue::text_or_empty() const { return empty() ? std::string() : text(); }

std::optional<std::string> SqlValue::id_text() const {
  // This tests for NULL and not empty(), so an integer id of 0 is kept as "0".
  if (is_null()) return std::nullopt;
  std::string out = text();
  if (out.empty()) return std::nullopt;
  return out;
}

std::int64_t SqlValue::as_int() const {
  if (empty()) return 0;
  if (const auto* i = std::get_if<std::int64_t>(&value_)) return *i;
  if (const auto* d = std::get_if<double>(&value_)) {
    // The bound lies just under 2^63, about 9.223e18. Casting a NaN, an infinity or a double
    // beyond the int64 range is undefined behaviour, so those are refused first. Within range,
    // -2.7 gives -2.
    if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18)
      refuse("cannot convert " + base::float_repr(*d) + " to an integer");
    return static_cast<std::int64_t>(std::trunc(*d));
  }
  if (std::get_if<std::string>(&value_)) {
    const std::string t = text();
    if (const auto n = base::try_py_int(t)) return *n;
    refuse("invalid literal for int() with base 10: " + base::py_repr(t));
  }
  refuse("a blob where an integer was expected");
}

Json SqlValue::json() const {
  if (is_null()) return nullptr;
  if (const auto* i = std::get_if<std::int64_t>(&value_)) return *i;
  if (const auto* d = std::get_if<double>(&value_)) return *d;
  // Going through text() applies the UTF-8 check. Empty text stays "" and does not turn into null.
  if (std::get_if<std::string>(&value_)) return text();
  refuse("a blob where a value was expected");
}

}  // namespace detail
}  // namespace orvel::interchange
