// One request line in, one answer line out: decoding, the request's shape,
// the bearer token, dispatch, and the answer's JSON form.
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/security/crypto/bytes.hpp"
#include "orvel/server/rpc_server.hpp"

namespace orvel::server {

namespace {

const base::Logger& rpc_protocol_logger() {
  static const base::Logger logger = base::get_logger("orvel.server.rpc");
  return logger;
}

std::string error_answer(const Json& id, int code, std::string message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  Json out = Json::object();
  out["id"] = id;
  out["error"] = std::move(error);
  return base::dumps(out);
}

// The method value for a log line, kept short.
std::string method_for_log(const Json& method) {
  const std::string text = method.is_string() ? method.get<std::string>() : method.dump();
  return base::cp_len(text) > 200 ? base::cp_cut(text, 200) + "..." : text;
}

}  // namespace

std::string OrvelRpcServer::_answer(std::string_view line, bool& close_after) {
  close_after = false;
  if (const auto bad = base::invalid_utf8_offset(line)) {
    close_after = true;
    return error_answer(nullptr, _MALFORMED_ERROR_CODE,
                        fmt::format("Invalid JSON: 'utf-8' codec can't decode byte 0x{:02x} in position {}",
                                    static_cast<unsigned char>(line[*bad]), *bad));
  }
  Json request;
  try {
    request = base::loads(line);
  } catch (const base::ValueError& exc) {
    close_after = true;
    return error_answer(nullptr, _MALFORMED_ERROR_CODE, std::string("Invalid JSON: ") + exc.what());
  }
  if (!request.is_object()) {
    close_after = true;
    return error_answer(nullptr, _MALFORMED_ERROR_CODE, "request must be an object");
  }
  const auto member = [&request](const char* key) -> Json {
    const auto it = request.find(key);
    return it == request.end() ? Json(nullptr) : *it;
  };
  const Json id = member("id");
  const Json method = request.contains("method") ? member("method") : Json("");
  Json params = member("params");
  if (!base::truthy(params)) params = Json::object();

  if (auth()) {
    const Json token = member("auth_token");
    const std::string_view given = token.is_string() ? std::string_view(token.get_ref<const std::string&>()) : "";
    if (!security::crypto::constant_time_equal(given, auth_token())) {
      close_after = true;
      return error_answer(id, _AUTH_ERROR_CODE, "Authentication required");
    }
  }

  std::string message;
  try {
    Json out = Json::object();
    out["id"] = id;
    out["result"] = _dispatch(method, params);
    return base::dumps(out);
  } catch (const std::exception& exc) {
    message = exc.what();
  } catch (...) {
    message = "unknown error";
  }
  rpc_protocol_logger()->debug("orvel dispatch error for {}: {}", method_for_log(method), message);
  return error_answer(id, _METHOD_ERROR_CODE, std::move(message));
}

}  // namespace orvel::server
