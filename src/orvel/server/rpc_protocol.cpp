// One request line in, one answer line out: decoding, the request's shape,
// the bearer token, dispatch, and the answer's JSON form.
#include <cmath>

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
  static const base::Logger& logger = base::get_logger("orvel.server.rpc");
  return logger;
}

std::string error_answer(Json id, int code, std::string message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  Json out = Json::object();
  out["id"] = std::move(id);
  out["error"] = std::move(error);
  return base::dumps(out);
}

// Whether `value` holds NaN or an infinity anywhere (a number too large for a
// double reads as one): standard JSON has no form for them, so an `id` with
// one could not be echoed in a JSON answer.
bool holds_non_finite(const Json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_array() || value.is_object())
    for (const auto& item : value)
      if (holds_non_finite(item)) return true;
  return false;
}

// The method value for a log line, kept short.
std::string method_for_log(const Json& method) {
  const std::string text = method.is_string() ? method.get<std::string>() : method.dump();
  return base::cp_len(text) > 200 ? base::cp_cut(text, 200) + "..." : text;
}

}  // namespace

std::optional<std::string> OrvelRpcServer::_answer(std::string line, bool& close_after) {
  close_after = false;
  // A large line is parsed only in its turn, and holds the turn until its
  // token has been checked.
  LineBudget::Slot turn;
  if (!_take_parse_turn(line.size(), turn)) {
    close_after = true;
    return std::nullopt;
  }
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
  std::string().swap(line);
  if (!request.is_object()) {
    close_after = true;
    return error_answer(nullptr, _MALFORMED_ERROR_CODE, "request must be an object");
  }
  // The members are moved out of the request, never copied.
  const auto take = [&request](const char* key) -> Json {
    const auto it = request.find(key);
    return it == request.end() ? Json(nullptr) : std::move(*it);
  };
  Json id = take("id");
  if (holds_non_finite(id)) {
    close_after = true;
    return error_answer(nullptr, _MALFORMED_ERROR_CODE,
                        "Invalid JSON: the id holds NaN, an infinity or a number too large for a double");
  }
  Json method = request.contains("method") ? take("method") : Json("");
  Json params = take("params");
  if (!base::truthy(params)) params = Json::object();

  if (auth()) {
    const auto token = request.find("auth_token");
    const std::string_view given =
        token != request.end() && token->is_string() ? std::string_view(token->get_ref<const std::string&>()) : "";
    if (!security::crypto::constant_time_equal(given, auth_token())) {
      close_after = true;
      return error_answer(std::move(id), _AUTH_ERROR_CODE, "Authentication required");
    }
  }
  // Past the token: the rest of the request goes, and the turn with it.
  request = Json();
  turn.release();

  std::string message;
  Json out = Json::object();
  try {
    Json result = _dispatch(method, params);
    out["id"] = std::move(id);
    out["result"] = std::move(result);
    return base::dumps(out);
  } catch (const std::exception& exc) {
    message = exc.what();
  } catch (...) {
    message = "unknown error";
  }
  if (out.contains("id")) id = std::move(out["id"]);
  rpc_protocol_logger()->debug("orvel dispatch error for {}: {}", method_for_log(method), message);
  return error_answer(std::move(id), _METHOD_ERROR_CODE, std::move(message));
}

}  // namespace orvel::server
