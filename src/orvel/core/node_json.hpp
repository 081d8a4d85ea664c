#pragma once
// Internal to the node model: reading and writing record-form fields.
// Includes the full nlohmann header; keep it out of public headers.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/node_enums.hpp"
#include "orvel/core/record_errors.hpp"

namespace orvel::core::detail {

using base::Json;
using base::Timestamp;

// Writes the fields of one record map in order: into a Json object, or
// straight to JSON text in the form a store keeps a record in
// (base::STORED_RECORD_STYLE: ", " and ": ", characters as UTF-8), so a
// record's text needs no Json value in between. Text starts with "{" at
// construction and ends with "}" at finish().
//
// At its longest (AtLongest) the map is written as the record's own later
// writes may grow it: each number, flag, kind and time, set or not, at its
// longest form (LONGEST_NUMBER, LONGEST_INTEGER, false, the kind's longest
// value text, LONGEST_TIME), an id that links the record to another at an
// id's length at least (LINK_MOST_CHARS); texts, lists and a host's values
// as they stand. Counting (MostBytes) writes nothing: it adds to a count the
// most bytes that map's text takes however it is written on one line
// (blanks or none, keys in any order), each text as base::json_escaped_bytes
// counts it: escaped to ASCII, which bounds both forms, or with
// `ensure_ascii` false as UTF-8 as it stands.
class FieldWriter {
 public:
  struct AtLongest {};
  explicit FieldWriter(Json& object) : json_(&object) {}
  FieldWriter(Json& object, AtLongest) : json_(&object), longest_(true) {}
  explicit FieldWriter(std::string& text) : text_(&text) { text.push_back('{'); }
  // The count of the map at its longest, added to `bytes`.
  struct MostBytes {
    std::uint64_t& bytes;
    bool ensure_ascii = true;
  };
  explicit FieldWriter(MostBytes most) : most_(&most.bytes), most_ascii_(most.ensure_ascii), longest_(true) {
    *most_ += 2;
  }
  FieldWriter(const FieldWriter&) = delete;
  FieldWriter& operator=(const FieldWriter&) = delete;

  void null(std::string_view name);
  void boolean(std::string_view name, bool v);
  void integer(std::string_view name, std::int64_t v);
  void number(std::string_view name, double v);
  void text(std::string_view name, std::string_view v);
  void opt_text(std::string_view name, const std::optional<std::string>& v);
  void opt_integer(std::string_view name, const std::optional<std::int64_t>& v);
  void opt_number(std::string_view name, const std::optional<double>& v);
  void timestamp(std::string_view name, Timestamp t);
  void opt_timestamp(std::string_view name, const std::optional<Timestamp>& t);
  void text_list(std::string_view name, const std::vector<std::string>& v);
  void value(std::string_view name, Json v);
  // The id of another record this one is linked to, or none.
  void opt_link(std::string_view name, const std::optional<std::string>& v);
  template <NodeEnumeration E>
  void enumeration(std::string_view name, E e) {
    text(name, longest_ ? longest_value_text<E>() : value_text(e));
  }
  // A nested record map whose fields `fill` writes.
  template <typename Fill>
  void object(std::string_view name, Fill&& fill) {
    if (json_) {
      Json child = Json::object();
      if (longest_) {
        FieldWriter w(child, AtLongest{});
        fill(w);
      } else {
        FieldWriter w(child);
        fill(w);
      }
      add(name, std::move(child));
    } else if (most_) {
      *most_ += key_most(name);
      FieldWriter w(MostBytes{*most_, most_ascii_});
      fill(w);
    } else {
      key(name);
      FieldWriter w(*text_);
      fill(w);
      w.finish();
    }
  }
  void finish() {
    if (text_) text_->push_back('}');
  }

  // What a value at its longest is written as.
  static constexpr double LONGEST_NUMBER = base::NUMBER_AT_LONGEST;
  static constexpr std::int64_t LONGEST_INTEGER = std::numeric_limits<std::int64_t>::min();
  static constexpr std::size_t LINK_MOST_CHARS = 36;  // a memory's id
  static Timestamp longest_time();

 private:
  void key(std::string_view name);
  void add(std::string_view name, Json v);
  // What a member's key and its separators take at most.
  std::uint64_t key_most(std::string_view name) const;
  std::uint64_t text_most(std::string_view v) const;
  template <NodeEnumeration E>
  static std::string_view longest_value_text() {
    std::string_view longest;
    for (const auto& entry : enum_entries<E>())
      if (entry.value.size() > longest.size()) longest = entry.value;
    return longest;
  }

  Json* json_ = nullptr;
  std::string* text_ = nullptr;
  std::uint64_t* most_ = nullptr;
  bool most_ascii_ = true;
  bool longest_ = false;
  bool first_ = true;
};

// The record map a struct's write(FieldWriter&) gives.
template <typename Record>
Json record_form(const Record& record) {
  Json j = Json::object();
  FieldWriter w(j);
  record.write(w);
  return j;
}

// Reads the fields of one record map, collecting errors under `prefix`.
class FieldReader {
 public:
  FieldReader(const Json& obj, std::string_view prefix, FieldErrors& errors)
      : obj_(obj), prefix_(prefix), errors_(errors) {}

  // The value under `name`, or null when the key is absent.
  const Json* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  std::string path(std::string_view name) const { return field_path(prefix_, name); }
  void fail(std::string_view name, std::string reason) const {
    errors_.add(path(name), std::move(reason));
  }
  FieldErrors& errors() const { return errors_; }

  void text(std::string_view name, std::string& out) const;  // required when present
  void opt_text(std::string_view name, std::optional<std::string>& out) const;
  void number(std::string_view name, double& out, std::optional<double> lo = std::nullopt,
              std::optional<double> hi = std::nullopt) const;
  void opt_number(std::string_view name, std::optional<double>& out,
                  std::optional<double> lo = std::nullopt,
                  std::optional<double> hi = std::nullopt) const;
  void integer(std::string_view name, std::int64_t& out,
               std::optional<std::int64_t> lo = std::nullopt) const;
  void opt_integer(std::string_view name, std::optional<std::int64_t>& out) const;
  void boolean(std::string_view name, bool& out) const;
  void timestamp(std::string_view name, Timestamp& out) const;
  void opt_timestamp(std::string_view name, std::optional<Timestamp>& out) const;
  void text_list(std::string_view name, std::vector<std::string>& out) const;

  template <NodeEnumeration E>
  void enumeration(std::string_view name, E& out) const {
    const Json* v = find(name);
    if (!v) return;
    if (v->is_string()) {
      if (auto e = try_enum_from_value<E>(v->get_ref<const std::string&>())) {
        out = *e;
        return;
      }
    }
    fail(name, enum_reason(enum_entries<E>()));
  }

 private:
  template <typename Entries>
  static std::string enum_reason(const Entries& entries) {
    std::string r = "Input should be ";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) r += (i + 1 == entries.size()) ? " or " : ", ";
      r += '\'';
      r += entries[i].value;
      r += '\'';
    }
    return r;
  }

  const Json& obj_;
  std::string_view prefix_;
  FieldErrors& errors_;
};

// Reason for a number outside [lo, hi].
std::string bound_reason(double v, std::optional<double> lo, std::optional<double> hi);
// A JSON number as a double; nullopt for anything else (bool included).
std::optional<double> json_number(const Json& v);
// A JSON number as a float list element or whole integer.
std::optional<std::int64_t> json_integer(const Json& v);
// A record map must be a JSON object; reports `record_path` otherwise.
bool require_object(const Json& d, std::string_view record_path, FieldErrors& errors);

}  // namespace orvel::core::detail
