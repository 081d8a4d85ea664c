/*
 * Turns the "confidence" entry of a model's parsed reply into a double from 0.0 to 1.0, or throws
 * when the entry cannot be read that way.
 */
#include "orvel/agents/llm_reply.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"

namespace orvel::agents {

double reply_confidence(const base::Json& data, double missing) {
  const auto it = data.find("confidence");
  if (it == data.end()) return missing;
  double value = 0.0;
  if (it->is_boolean()) {
    value = it->get<bool>() ? 1.0 : 0.0;
  } else if (it->is_number()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    const std::string text = it->get<std::string>();
    const std::optional<double> parsed = base::try_py_float(text);
    if (!parsed) throw base::ValueError("could not convert string to float: " + base::py_repr(text));
    value = *parsed;
  } else {
    throw base::TypeError("'confidence' must be a number");
  }
  // Negated range test because every comparison with NaN is false: testing `value < 0.0 || value >
  // 1.0` instead would let NaN through.
  if (!(value >= 0.0 && value <= 1.0))
    throw base::ValueError("'confidence' must be between 0.0 and 1.0, got " + base::float_repr(value));
  return value;
}

}  // namespace orvel::agents
