/*
 * Writes and reads the fields of one record map. A writer has one target, fixed at construction: a
 * Json object, a text or a byte count. The basic writes test the count first, because a counting
 * writer also has the longest flag set and has neither object nor text to fall through to; then
 * they swap in the longest form where there is one, and last pick object or text. The reader looks
 * a name up, leaves the output alone when the key is absent, and files a failure in the shared
 * error list, so one pass can gather several errors.
 */
#include "orvel/core/node_json.hpp"

#include <fmt/format.h>

#include "orvel/base/text.hpp"

namespace orvel::core::detail {

namespace {

// The record form of LONGEST_TIME, made once and never destroyed: the
// engine's threads weigh records while a host's process ends.
const std::string& longest_time_text() {
  // A local static is initialised once even when several threads arrive together, so no lock is
  // needed.
  static const std::string& text = *new std::string(base::format_record(FieldWriter::longest_time()));
  return text;
}

}  // namespace

// Each field is at its highest, so the six microsecond digits are all in use.
Timestamp FieldWriter::longest_time() { return base::from_civil(9999, 12, 31, 23, 59, 59, 999999); }

// The 2 is for the quotes: ab needs no escape and counts as 4.
std::uint64_t FieldWriter::text_most(std::string_view v) const {
  return 2 + base::json_escaped_bytes(v, most_ascii_);
}

// The key as a text, its ": " and the ", " before the next member.
std::uint64_t FieldWriter::key_most(std::string_view name) const { return text_most(name) + 4; }

// first_ belongs to this writer alone, so a nested map's first key gets no separator although it
// goes into the same text.
void FieldWriter::key(std::string_view name) {
  if (!first_) *text_ += ", ";
  first_ = false;
  base::write_json_string(*text_, name, base::STORED_RECORD_STYLE.ensure_ascii);
  *text_ += ": ";
}

// Appends without looking for a member of that name, which keeps the fields in call order; a name
// written twice would stand twice.
void FieldWriter::add(std::string_view name, Json v) {
  json_->get_ref<Json::object_t&>().emplace_back(std::string(name), std::move(v));
}

// The 4 is the word itself. Under the key a, the quoted key takes 3, its separators 4 and the word
// 4: 11 bytes.
void FieldWriter::null(std::string_view name) {
  if (most_) {
    *most_ += key_most(name) + 4;
    return;
  }
  if (json_) return add(name, nullptr);
  key(name);
  *text_ += "null";
}

void FieldWriter::boolean(std::string_view name, bool v) {
  if (most_) {
    *most_ += key_most(name) + 5;
    return;
  }
  // false takes 5 characters and true 4, so it is written whichever value is set.
  if (longest_) v = false;
  if (json_) return add(name, v);
  key(name);
  *text_ += v ? "true" : "false";
}

void FieldWriter::integer(std::string_view name, std::int64_t v) {
  if (most_) {
    *most_ += key_most(name) + base::NUMBER_MOST_BYTES;
    return;
  }
  // The lowest 64-bit integer, -9223372036854775808, takes 20 characters, and no other value of
  // the type takes more.
  if (longest_) v = LONGEST_INTEGER;
  if (json_) return add(name, v);
  key(name);
  *text_ += fmt::format_int(v).c_str();
}

void FieldWriter::number(std::string_view name, double v) {
  if (most_) {
    *most_ += key_most(name) + base::NUMBER_MOST_BYTES;
    return;
  }
  if (longest_) v = LONGEST_NUMBER;
  if (json_) return add(name, v);
  key(name);
  base::write_json_float(*text_, v);
}

void FieldWriter::text(std::string_view name, std::string_view v) {
  if (most_) {
    *most_ += key_most(name) + text_most(v);
    return;
  }
  if (json_) return add(name, std::string(v));
  key(name);
  base::write_json_string(*text_, v, base::STORED_RECORD_STYLE.ensure_ascii);
}

void FieldWriter::opt_text(std::string_view name, const std::optional<std::string>& v) {
  if (v) text(name, *v);
  else null(name);
}

void FieldWriter::opt_link(std::string_view name, const std::optional<std::string>& v) {
  if (!longest_) return opt_text(name, v);
  // A link of 36 bytes or more is kept. A missing one, or one of 8 bytes, is written as 36 zeros,
  // so that a later id of that length still fits.
  if (v && v->size() >= LINK_MOST_CHARS) return text(name, *v);
  // Any link's text is ASCII: nothing of it is escaped.
  text(name, std::string(LINK_MOST_CHARS, '0'));
}

void FieldWriter::opt_integer(std::string_view name, const std::optional<std::int64_t>& v) {
  if (v || longest_) integer(name, v.value_or(LONGEST_INTEGER));
  else null(name);
}

void FieldWriter::opt_number(std::string_view name, const std::optional<double>& v) {
  if (v || longest_) number(name, v.value_or(LONGEST_NUMBER));
  else null(name);
}

void FieldWriter::timestamp(std::string_view name, Timestamp t) {
  if (longest_) return text(name, longest_time_text());
  text(name, base::format_record(t));
}

void FieldWriter::opt_timestamp(std::string_view name, const std::optional<Timestamp>& t) {
  // Timestamp{} never reaches the record: a missing time gets this far just when longest_ is on,
  // and timestamp() then ignores its argument.
  if (t || longest_) timestamp(name, t.value_or(Timestamp{}));
  else null(name);
}

void FieldWriter::text_list(std::string_view name, const std::vector<std::string>& v) {
  if (most_) {
    // The first 2 is for the brackets. Each item adds 2 for a separator, the last one too, so the
    // count can exceed the text but not fall short: ab and c count 2 + 6 + 5 = 13, and are written
    // in 11.
    std::uint64_t most = key_most(name) + 2;
    for (const auto& s : v) most += text_most(s) + 2;
    *most_ += most;
    return;
  }
  if (json_) {
    Json a = Json::array();
    auto& items = a.get_ref<Json::array_t&>();
    items.reserve(v.size());
    for (const auto& s : v) items.emplace_back(s);
    return add(name, std::move(a));
  }
  key(name);
  text_->push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) *text_ += ", ";
    base::write_json_string(*text_, v[i], base::STORED_RECORD_STYLE.ensure_ascii);
  }
  text_->push_back(']');
}

void FieldWriter::value(std::string_view name, Json v) {
  if (most_) {
    *most_ += key_most(name) + base::dumps_most_bytes(v, most_ascii_);
    return;
  }
  if (json_) return add(name, std::move(v));
  key(name);
  *text_ += base::dumps(v, base::STORED_RECORD_STYLE);
}

// The pointer leads into the object the reader was built on, so it must not outlive that object.
const Json* FieldReader::find(std::string_view name) const {
  auto it = obj_.find(name);
  return it == obj_.end() ? nullptr : &*it;
}

// Json keeps three kinds of number apart, and each is read as its own type. Whole numbers beyond
// 2^53 in size may be rounded, since a double can't hold each of them.
std::optional<double> json_number(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float:
      return v.get<double>();
    case Json::value_t::number_integer:
      return static_cast<double>(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(v.get<std::uint64_t>());
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> json_integer(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // 18446744073709551615 fits the unsigned type but not the signed one; without this test the
      // cast would make it -1.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      // A float with an exact integral value, as lax validation accepts.
      double d = v.get<double>();
      // 3.0 gives 3 and 3.5 gives nothing. The limit of 9.2e18 lies below 2^63, about 9.223e18, so
      // the cast can't overflow, which would be undefined.
      if (std::isfinite(d) && std::floor(d) == d && d >= -9.2e18 && d <= 9.2e18)
        return static_cast<std::int64_t>(d);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::string bound_reason(double v, std::optional<double> lo, std::optional<double> hi) {
  // Written as a negated >= because comparisons with NaN are false: v < lo would let NaN through,
  // this form refuses it. An empty result means that v is within bounds.
  if (lo && !(v >= *lo))
    return fmt::format("Input should be greater than or equal to {}", base::float_repr(*lo));
  if (hi && !(v <= *hi))
    return fmt::format("Input should be less than or equal to {}", base::float_repr(*hi));
  return {};
}

bool require_object(const Json& d, std::string_view record_path, FieldErrors& errors) {
  if (d.is_object()) return true;
  errors.add(std::string(record_path.empty() ? "input" : record_path),
             "Input should be a valid dictionary");
  return false;
}

// Null counts as a wrong type here; opt_text() is the form that takes it as a reset.
void FieldReader::text(std::string_view name, std::string& out) const {
  const Json* v = find(name);
  if (!v) return;
  if (v->is_string()) out = v->get_ref<const std::string&>();
  else fail(name, "Input should be a valid string");
}

void FieldReader::opt_text(std::string_view name, std::optional<std::string>& out) const {
  const Json* v = find(name);
  if (!v) return;
  if (v->is_null()) out.reset();
  else if (v->is_string()) out = v->get_ref<const std::string&>();
  else fail(name, "Input should be a valid string");
}

void FieldReader::number(std::string_view name, double& out, std::optional<double> lo,
                         std::optional<double> hi) const {
  const Json* v = find(name);
  if (!v) return;
  auto d = json_number(*v);
  if (!d) {
    fail(name, "Input should be a valid number");
    return;
  }
  if (lo || hi) {
    auto r = bound_reason(*d, lo, hi);
    if (!r.empty()) {
      fail(name, std::move(r));
      return;
    }
  }
  out = *d;
}

void FieldReader::opt_number(std::string_view name, std::optional<double>& out,
                             std::optional<double> lo, std::optional<double> hi) const {
  const Json* v = find(name);
  if (!v) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  double d = 0.0;
  // number() returns nothing and reports through the list, so a longer list is the sign that it
  // failed and that d must not be stored.
  std::size_t before = errors_.size();
  number(name, d, lo, hi);
  if (errors_.size() == before) out = d;
}

void FieldReader::integer(std::string_view name, std::int64_t& out,
                          std::optional<std::int64_t> lo) const {
  const Json* v = find(name);
  if (!v) return;
  auto i = json_integer(*v);
  if (!i) {
    fail(name, "Input should be a valid integer");
    return;
  }
  if (lo && *i < *lo) {
    fail(name, fmt::format("Input should be greater than or equal to {}", *lo));
    return;
  }
  out = *i;
}

void FieldReader::opt_integer(std::string_view name, std::optional<std::int64_t>& out) const {
  const Json* v = find(name);
  if (!v) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  auto i = json_integer(*v);
  if (!i) fail(name, "Input should be a valid integer");
  else out = *i;
}

void FieldReader::boolean(std::string_view name, bool& out) const {
  const Json* v = find(name);
  if (!v) return;
  if (v->is_boolean()) {
    out = v->get<bool>();
    return;
  }
  // 0 and 1 as lax validation accepts them.
  auto i = json_integer(*v);
  // json_integer also takes 1.0, which reads as true. 2 and the text "true" go on to the failure.
  if (i && (*i == 0 || *i == 1)) {
    out = *i == 1;
    return;
  }
  fail(name, "Input should be a valid boolean");
}

void FieldReader::timestamp(std::string_view name, Timestamp& out) const {
  const Json* v = find(name);
  if (!v) return;
  if (v->is_string()) {
    if (auto t = base::try_parse_timestamp(v->get_ref<const std::string&>())) {
      out = *t;
      return;
    }
  }
  fail(name, "Input should be a valid datetime");
}

void FieldReader::opt_timestamp(std::string_view name, std::optional<Timestamp>& out) const {
  const Json* v = find(name);
  if (!v) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  Timestamp t;
  std::size_t before = errors_.size();
  timestamp(name, t);
  if (errors_.size() == before) out = t;
}

void FieldReader::text_list(std::string_view name, std::vector<std::string>& out) const {
  const Json* v = find(name);
  if (!v) return;
  if (!v->is_array()) {
    fail(name, "Input should be a valid list");
    return;
  }
  // Gathered aside so that one bad item leaves out as it was. The list ["a", 5] under flags gives
  // an error whose path ends in flags.1, and the items after it are still checked.
  std::vector<std::string> items;
  items.reserve(v->size());
  bool ok = true;
  std::size_t i = 0;
  for (const auto& item : *v) {
    if (item.is_string()) {
      items.push_back(item.get_ref<const std::string&>());
    } else {
      errors_.add(fmt::format("{}.{}", path(name), i), "Input should be a valid string");
      ok = false;
    }
    ++i;
  }
  if (ok) out = std::move(items);
}

}  // namespace orvel::core::detail
