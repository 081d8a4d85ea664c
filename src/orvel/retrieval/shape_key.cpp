#include "orvel/retrieval/shape_key.hpp"

#include <algorithm>
#include <chrono>
#include <vector>
#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/log.hpp"
#include "orvel/retrieval/retrieval_context.hpp"

namespace orvel::retrieval {

using Json = nlohmann::ordered_json;

namespace {

base::Logger& shape_key_logger() {
  static base::Logger l = base::get_logger("orvel.agents.gossip_retriever");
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
    // Compact, sorted keys, ASCII escapes; floats in shortest round-trip form.
    const std::string text = canonical(field_map).dump(-1, ' ', true);
    return base::sha256_hex(text).substr(0, 16);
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
