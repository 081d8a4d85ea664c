#include "orvel/storage/storage_metadata.hpp"

#include <nlohmann/json.hpp>

namespace orvel::storage {

namespace {

// Whether an ISO-8601 text carries an offset ("Z", "+HH:MM", "-HH:MM") after
// its time of day. The date part (YYYY-MM-DD) has dashes of its own, so only
// what follows the date separator counts.
bool has_offset(std::string_view text) {
  if (text.size() <= 10) return false;
  const std::string_view time = text.substr(11);
  return time.find_first_of("+-Zz") != std::string_view::npos;
}

}  // namespace

StoreTime StoreTime::parse(std::string_view text) {
  return StoreTime(base::parse_timestamp(text), !has_offset(text));
}

std::string StoreTime::iso() const {
  return naive ? base::format_iso_naive(at) : base::format_iso(at);
}

std::string iso_utc(base::Timestamp t) { return base::format_iso(t); }

base::Json StorageMetadata::to_dict() const {
  base::Json out = base::Json::object();
  out["backend_type"] = backend_type;
  out["path"] = path ? base::Json(*path) : base::Json(nullptr);
  out["node_count"] = node_count;
  out["edge_count"] = edge_count;
  out["created_at"] = created_at ? base::Json(created_at->iso()) : base::Json(nullptr);
  out["last_modified"] = last_modified ? base::Json(last_modified->iso()) : base::Json(nullptr);
  out["version"] = version;
  out["extra"] = *extra;
  return out;
}

}  // namespace orvel::storage
