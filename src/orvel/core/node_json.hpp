#pragma once
// Internal to the node model: reading and writing record-form fields.
// Includes the full nlohmann header; keep it out of public headers.
#include <cmath>
#include <cstdint>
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

inline Json ts_json(Timestamp t) { return base::format_record(t); }
inline Json opt_ts_json(const std::optional<Timestamp>& t) {
  return t ? Json(base::format_record(*t)) : Json(nullptr);
}
inline Json opt_str_json(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}
inline Json str_list_json(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}
template <NodeEnumeration E>
Json enum_json(E e) {
  return Json(std::string(value_text(e)));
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
