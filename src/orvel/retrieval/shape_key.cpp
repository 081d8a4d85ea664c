#include "orvel/retrieval/shape_key.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>
#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/log.hpp"
#include "orvel/retrieval/retrieval_context.hpp"

namespace orvel::retrieval {

using Json = nlohmann::ordered_json;

namespace {

const base::Logger& shape_key_logger() {
  static const base::Logger& l = base::get_logger("orvel.agents.gossip_retriever");
  return l;
}

std::string failure_key() {
  shape_key_logger()->warn(
      "[cache-key] context shape hash failed; using a unique key so this retrieval cannot serve or be served a "
      "mismatched result");
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  return "unhashable-" + std::to_string(ns);
}

bool holds_non_finite(const Json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured())
    for (const auto& item : value)
      if (holds_non_finite(item)) return true;
  return false;
}

// The library writes NaN and both infinities as null, which would give a NaN
// field, an infinite one and an absent one the same key. A tree that holds
// such a number is written here instead: the bare literals the JSON reader
// takes (no finite number and no text renders as one), every other value as
// the library writes it, so the layout is the library's compact one.
void write_canonical(const Json& value, std::string& out) {
  const auto dump = [](const Json& v) { return v.dump(-1, ' ', true); };
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ',';
      first = false;
      out += dump(Json(it.key()));
      out += ':';
      write_canonical(it.value(), out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      write_canonical(item, out);
    }
    out += ']';
  } else if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    const double d = value.get<double>();
    out += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
  } else {
    out += dump(value);
  }
}

// Compact, sorted keys, ASCII escapes; floats in shortest round-trip form.
std::string canonical_text(const Json& field_map) {
  const Json c = canonical(field_map);
  if (!holds_non_finite(c)) return c.dump(-1, ' ', true);
  std::string out;
  write_canonical(c, out);
  return out;
}

}  // namespace

Json canonical(const Json& value) {
  if (value.is_object()) {
    // UTF-8 byte order equals code-point order.
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::stable_sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = canonical(value.at(k));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(canonical(item));
    return out;
  }
  return value;
}

std::string shape_key_of(const Json& field_map) {
  try {
    return base::sha256_hex(canonical_text(field_map)).substr(0, 16);
  } catch (const std::exception& e) {
    shape_key_logger()->debug("[cache-key] shape hash error: {}", e.what());
    return failure_key();
  }
}

std::string context_shape_key(const RetrievalContext& context) {
  Json map;
  try {
    map = context.to_dict();
  } catch (const std::exception& e) {
    shape_key_logger()->debug("[cache-key] field map error: {}", e.what());
    return failure_key();
  }
  return shape_key_of(map);
}

}  // namespace orvel::retrieval
