#pragma once
// NodeSpec: an opaque host payload carried by a node (and by a cluster).
#include <string>
#include <string_view>

#include "orvel/base/json.hpp"
#include "orvel/core/json_box.hpp"
#include "orvel/core/record_errors.hpp"

namespace orvel::core {

struct NodeSpec {
  // Opaque host-defined tag, e.g. 'goal' / 'identity' / 'pattern'. The engine
  // indexes and dispatches on this but never interprets it. Required; the
  // empty text is accepted.
  std::string kind;
  // Opaque host payload (a JSON object). The engine never reads inside this.
  JsonBox data;

  // {"kind": ..., "data": {...}}
  base::Json to_dict() const;
  // Validated: `kind` must be present and text, `data` (optional) an object.
  // Throws ValidationError naming each failing field.
  static NodeSpec from_dict(const base::Json& d);
  // Reads into `out`, collecting errors under `prefix` ("spec.kind").
  static bool read(const base::Json& d, std::string_view prefix, NodeSpec& out,
                   FieldErrors& errors);

  friend bool operator==(const NodeSpec&, const NodeSpec&) = default;
};

}  // namespace orvel::core
