/*
 * Converts a NodeSpec to and from its JSON record; from_dict turns the errors that read collects
 * into one exception.
 */
#include "orvel/core/node_spec.hpp"

#include "orvel/core/node_json.hpp"

namespace orvel::core {

base::Json NodeSpec::to_dict() const {
  base::Json j = base::Json::object();
  j["kind"] = kind;
  j["data"] = data.get();
  return j;
}

bool NodeSpec::read(const base::Json& d, std::string_view prefix, NodeSpec& out,
                    FieldErrors& errors) {
  if (!detail::require_object(d, prefix, errors)) return false;
  // Errors the caller had already collected must not make this spec fail, so success is judged by
  // growth from here.
  std::size_t before = errors.size();
  detail::FieldReader r(d, prefix, errors);
  if (!r.has("kind")) r.fail("kind", "Field required");
  else r.text("kind", out.kind);
  // A missing payload is accepted and leaves out.data as it was.
  if (const base::Json* data = r.find("data")) {
    if (data->is_object()) out.data = *data;
    else r.fail("data", "Input should be a valid dictionary");
  }
  return errors.size() == before;
}

NodeSpec NodeSpec::from_dict(const base::Json& d) {
  NodeSpec out;
  FieldErrors errors;
  read(d, "", out, errors);
  errors.raise_if_any("NodeSpec");
  return out;
}

}  // namespace orvel::core
