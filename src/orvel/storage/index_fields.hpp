#pragma once
// Index-field rows: what a backend reads from a node's stored record so that a
// graph of stub nodes can complete its domain, per-project and fingerprint
// indexes without materialising every node.
//
// A backend yields one IndexFieldRow per node: (node id, domains, source
// project, fingerprint). Domains are nullopt only when the backend could not
// read or decode the stored record; a readable record always gives a list
// (possibly empty, with empty and repeated entries kept as stored).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/node_enums.hpp"

namespace orvel::storage {

// The row type the graph's complete_cold_blob_indexes consumes.
using IndexFieldRow = core::IndexFieldRow;

// Fewest characters (code points) the stripped content must have to receive a
// fingerprint.
inline constexpr std::size_t MIN_FINGERPRINT_CONTENT_LEN = 10;

// The value members of a row, harvested from one decoded record. The expiry
// is taken only when the record's temporal "expires_at" reads as a time; its
// policy then comes from "expiration_policy" (mark_decayed when that is
// absent or unknown). The streaming decay rate is taken only when the
// record's temporal "streaming_decay_rate" is a number from 0 to 1, the
// values a record is read back with.
struct HarvestedIndexFields {
  std::vector<std::string> domains;
  std::optional<std::string> source_project;
  std::optional<std::string> fingerprint;
  std::optional<base::Timestamp> expires_at{};
  core::ExpirationPolicy expiration_policy{core::ExpirationPolicy::MARK_DECAYED};
  std::optional<double> streaming_decay_rate{};

  friend bool operator==(const HarvestedIndexFields&, const HarvestedIndexFields&) = default;
};

// Boils one node record (the node's record form decoded from JSON) down to its
// domains, source project, content fingerprint, expiry and streaming decay
// rate. Pure; does not modify the payload. Throws base::TypeError when the payload is not a JSON object.
HarvestedIndexFields harvest_index_fields(const base::Json& payload);

// The row of a record that could be read.
IndexFieldRow make_index_field_row(std::string node_id, HarvestedIndexFields fields);
// The row of a record that could not be read or decoded: (id, null, null, null).
IndexFieldRow unreadable_index_field_row(std::string node_id);

}  // namespace orvel::storage
