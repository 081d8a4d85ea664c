/*
 * Turns the record of one erasure into its dictionary form, compares two such records, and cuts
 * the content previews.
 */
#include "orvel/core/erasure_result.hpp"

#include <nlohmann/json.hpp>

#include "orvel/base/text.hpp"

namespace orvel::core {

base::Json ErasureResult::to_dict() const {
  base::Json out = base::Json::object();
  out["erased_node_ids"] = erased_node_ids;
  out["erased_edge_ids"] = erased_edge_ids;
  out["blocked_node_ids"] = blocked_node_ids;
  // Starting from an explicit object makes an empty preview map come out as {} rather than null.
  base::Json previews = base::Json::object();
  content_previews.for_each([&](const std::string& id, const std::string& text) {
    previews[id] = text;
  });
  out["content_previews"] = std::move(previews);
  out["restored_node_ids"] = restored_node_ids;
  return out;
}

bool operator==(const ErasureResult& a, const ErasureResult& b) {
  // The id lists compare in order, so [a, b] differs from [b, a]. Equal preview counts let the
  // one-way lookup below suffice: without that test, {x} would equal {x, y}.
  if (a.erased_node_ids != b.erased_node_ids || a.erased_edge_ids != b.erased_edge_ids ||
      a.blocked_node_ids != b.blocked_node_ids || a.restored_node_ids != b.restored_node_ids ||
      a.content_previews.size() != b.content_previews.size())
    return false;
  // Previews compare as a mapping: the same ids with the same texts, in any order.
  bool same = true;
  a.content_previews.for_each([&](const std::string& id, const std::string& text) {
    const std::string* other = b.content_previews.find(id);
    if (other == nullptr || *other != text) same = false;
  });
  return same;
}

std::string erasure_preview(const std::string& content) { return base::cp_preview(content, 50); }

}  // namespace orvel::core
