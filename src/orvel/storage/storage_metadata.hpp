#pragma once
// StorageMetadata: how a backend describes its store (kind, place, counts,
// times, format version, backend-specific facts). Every backend builds a fresh
// one in get_metadata(); nothing stores the record itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/json_box.hpp"

namespace orvel::storage {

// A store-level time. Held in UTC; `naive` remembers that it was read from a
// text without an offset, so that it is written back without one.
struct StoreTime {
  base::Timestamp at;
  bool naive = false;

  StoreTime() = default;
  explicit StoreTime(base::Timestamp t, bool is_naive = false) : at(t), naive(is_naive) {}

  // ISO-8601 text, 'T' or a blank between date and time, with or without an
  // offset (an offset is converted to UTC). Throws base::ValueError.
  static StoreTime parse(std::string_view text);
  // "YYYY-MM-DDTHH:MM:SS[.ffffff]" followed by "+00:00" unless naive.
  std::string iso() const;

  friend bool operator==(const StoreTime&, const StoreTime&) = default;
};

// ISO-8601 text of a UTC time as the storage layer stamps it:
// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00".
std::string iso_utc(base::Timestamp t);

struct StorageMetadata {
  std::string backend_type;
  std::optional<std::string> path;  // none for a store without a file
  std::int64_t node_count = 0;
  std::int64_t edge_count = 0;
  std::optional<StoreTime> created_at;
  std::optional<StoreTime> last_modified;
  std::string version = "1.0.0";
  // Backend-specific facts: a JSON object, each record its own.
  core::JsonBox extra;

  StorageMetadata() = default;
  explicit StorageMetadata(std::string type) : backend_type(std::move(type)) {}

  // {"backend_type", "path", "node_count", "edge_count", "created_at",
  //  "last_modified", "version", "extra"}; times as ISO-8601 text or null.
  // `extra` is copied into the result.
  base::Json to_dict() const;
};

}  // namespace orvel::storage
