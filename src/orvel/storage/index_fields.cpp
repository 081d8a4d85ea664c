/*
 * Reduces a decoded node record to the values a graph's indexes need, looking only at its context,
 * provenance, temporal and content members. Each is optional and read on its own, so a missing or
 * wrongly typed one leaves its fields at their defaults while the others are still harvested. The
 * harvest is then moved into a row under the node's id; a record that gave no harvest gets a row
 * with the id alone.
 */
#include "orvel/storage/index_fields.hpp"

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/node_metadata.hpp"
#include "orvel/core/residency.hpp"

namespace orvel::storage {

HarvestedIndexFields harvest_index_fields(const base::Json& payload) {
  if (!payload.is_object())
    throw base::TypeError(std::string("index-field payload must be a JSON object, got ") +
                          base::py_type_name(payload));
  HarvestedIndexFields out;

  if (auto ctx = payload.find("context"); ctx != payload.end() && ctx->is_object()) {
    // Truthiness is tested on the whole value, not on its entries: ["a", "", "a"] gives three
    // domains, a plain "a" gives one.
    if (auto raw = ctx->find("domain"); raw != ctx->end() && base::truthy(*raw)) {
      if (raw->is_array()) {
        out.domains.reserve(raw->size());
        for (const auto& entry : *raw) out.domains.push_back(base::py_str(entry));
      } else {
        out.domains.push_back(base::py_str(*raw));
      }
    }
  }

  if (auto prov = payload.find("provenance"); prov != payload.end() && prov->is_object()) {
    if (auto project = prov->find("source_project");
        project != prov->end() && base::truthy(*project))
      out.source_project = base::py_str(*project);
  }

  if (auto temporal = payload.find("temporal"); temporal != payload.end() && temporal->is_object()) {
    if (auto expires = temporal->find("expires_at"); expires != temporal->end() && expires->is_string()) {
      out.expires_at = base::try_parse_timestamp(expires->get_ref<const std::string&>());
      if (auto policy = temporal->find("expiration_policy");
          out.expires_at && policy != temporal->end() && policy->is_string())
        out.expiration_policy = core::try_enum_from_value<core::ExpirationPolicy>(policy->get_ref<const std::string&>())
                                    .value_or(core::ExpirationPolicy::MARK_DECAYED);
    }
    if (auto rate = temporal->find("streaming_decay_rate"); rate != temporal->end() && rate->is_number()) {
      const double value = rate->get<double>();
      // A rate outside the range is dropped, not clamped: 1.5 leaves the field empty.
      if (value >= 0.0 && value <= 1.0) out.streaming_decay_rate = value;
    }
  }

  if (auto content = payload.find("content"); content != payload.end() && content->is_string()) {
    const std::string_view stripped = base::py_strip(content->get_ref<const std::string&>());
    // Hashing the sentinel would give unrelated encrypted nodes one and the same fingerprint.
    // Length counts after stripping, so "  hello  " has 5 code points and gets none.
    if (stripped != core::ENCRYPTED_CONTENT_SENTINEL &&
        base::cp_len(stripped) >= MIN_FINGERPRINT_CONTENT_LEN)
      out.fingerprint = core::content_fingerprint(stripped);
  }
  return out;
}

IndexFieldRow make_index_field_row(std::string node_id, HarvestedIndexFields fields) {
  IndexFieldRow row;
  row.node_id = std::move(node_id);
  // Even an empty list sets the row's domains, which tells it from an unreadable row.
  row.domains = std::move(fields.domains);
  row.source_project = std::move(fields.source_project);
  row.fingerprint = std::move(fields.fingerprint);
  row.expires_at = fields.expires_at;
  row.expiration_policy = fields.expiration_policy;
  row.streaming_decay_rate = fields.streaming_decay_rate;
  return row;
}

IndexFieldRow unreadable_index_field_row(std::string node_id) {
  IndexFieldRow row;
  row.node_id = std::move(node_id);
  return row;
}

}  // namespace orvel::storage
