// The RPC method table: how each method takes its parameters from the
// request's params object and which engine verb it calls.
//
// A parameter takes its default only when absent. Texts must be texts: any
// other value (null included) fails the request with an error naming the
// parameter. `limit` and `items` reach the engine as sent, which reads or
// refuses them; `confidence` and the time fields (`observed_at`,
// `valid_from`, `valid_to`, `as_of`) are read as the engine reads them in a
// batch item; `cascade` and `case_sensitive` count by their truth.
#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/core/epistemic_classifier.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/rpc_methods.hpp"

namespace orvel::server::detail {

namespace {

const Json* param(const Json& params, const char* key) {
  const auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

std::string text_param(const Json& params, const char* key, std::string fallback = "") {
  const Json* value = param(params, key);
  if (!value) return fallback;
  if (!value->is_string())
    throw base::TypeError(std::string(key) + " must be a text, not " + base::py_type_name(*value));
  return value->get<std::string>();
}

Json json_param(const Json& params, const char* key, Json fallback) {
  const Json* value = param(params, key);
  return value ? *value : fallback;
}

bool flag_param(const Json& params, const char* key) {
  const Json* value = param(params, key);
  return value && base::truthy(*value);
}

// A time field: absent or null is no time; a text as sent; any other value
// in its JSON form, which the engine then refuses as no ISO-8601 date.
std::string time_param(const Json& params, const char* key) {
  const Json* value = param(params, key);
  if (!value || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  return value->dump();
}

// Empty content of any kind (null, false, 0, an empty list) is the engine's
// "content is empty"; content that is neither text nor empty fails.
std::string content_param(const Json& params) {
  const Json* value = param(params, "content");
  if (!value || !base::truthy(*value)) return "";
  if (!value->is_string())
    throw base::TypeError(std::string("content must be a text, not ") + base::py_type_name(*value));
  return value->get<std::string>();
}

Json ping_answer() {
  Json out = Json::object();
  out["alive"] = true;
  out["pid"] = platform::current_pid();
  out["engine"] = std::string(ENGINE_NAME);
  return out;
}

}  // namespace

MethodTable rpc_method_table(OrvelEngine& engine, OrvelRpcServer& server) {
  OrvelEngine* e = &engine;
  OrvelRpcServer* s = &server;
  MethodTable table;
  table.reserve(14);
  table.emplace_back("sdk_remember", [e](const Json& p) {
    RememberRequest request;
    request.content = content_param(p);
    request.context = text_param(p, "context");
    request.origin = text_param(p, "origin", "user");
    request.classification = text_param(p, "classification");
    request.confidence = core::declared_confidence_from_json(json_param(p, "confidence", nullptr));
    request.observed_at = time_param(p, "observed_at");
    request.valid_from = time_param(p, "valid_from");
    request.valid_to = time_param(p, "valid_to");
    return e->remember(request);
  });
  table.emplace_back("sdk_remember_batch",
                     [e](const Json& p) { return e->remember_batch(json_param(p, "items", Json::array())); });
  table.emplace_back("sdk_recall", [e](const Json& p) {
    return e->recall(text_param(p, "query"), json_param(p, "limit", 5), time_param(p, "as_of"));
  });
  table.emplace_back("sdk_show", [e](const Json& p) { return e->show(text_param(p, "node_id")); });
  table.emplace_back("sdk_search", [e](const Json& p) {
    return e->search(text_param(p, "pattern"), flag_param(p, "case_sensitive"), json_param(p, "limit", 20));
  });
  table.emplace_back("sdk_retract", [e](const Json& p) {
    return e->retract(text_param(p, "node_id"), text_param(p, "reason"));
  });
  table.emplace_back("sdk_forget", [e](const Json& p) {
    return e->forget(text_param(p, "node_id"), text_param(p, "reason"), flag_param(p, "cascade"));
  });
  table.emplace_back("sdk_supersede", [e](const Json& p) {
    return e->supersede(text_param(p, "predecessor_id"), text_param(p, "successor_id"));
  });
  table.emplace_back("sdk_connect", [e](const Json& p) {
    return e->connect(text_param(p, "source_id"), text_param(p, "target_id"), text_param(p, "relation", "semantic"));
  });
  table.emplace_back("sdk_status", [s](const Json& p) { return s->_status(p); });
  table.emplace_back("sdk_nodes", [e](const Json& p) {
    return e->nodes(text_param(p, "filter_type"), json_param(p, "limit", 20));
  });
  table.emplace_back("bulk_load", [e](const Json& p) { return e->bulk_load(text_param(p, "state", "status")); });
  table.emplace_back("ping", [](const Json&) { return ping_answer(); });
  table.emplace_back("shutdown", [s](const Json& p) { return s->_shutdown(p); });
  return table;
}

}  // namespace orvel::server::detail
