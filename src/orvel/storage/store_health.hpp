#pragma once
// The store-health report: how the bytes of an SQLite store's node records are
// spread over its nodes, read-only and without a passphrase (only clear
// columns and each stored value's length are read), with a one-line verdict
// on whether a few nodes hold too large a share of them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/json.hpp"

namespace orvel::storage {

inline constexpr double TOP_FRACTION = 0.001;
inline constexpr double CONCENTRATION_ALARM_PCT = 25.0;
inline constexpr std::int64_t NODE_SIZE_ALARM_BYTES = 1000000;

struct OversizedNode {
  std::string node_id;
  std::int64_t size = 0;
  std::string state;  // as stored, "?" when null or empty

  friend bool operator==(const OversizedNode&, const OversizedNode&) = default;
};

struct StoreHealth {
  std::int64_t node_count = 0;
  std::int64_t total_bytes = 0;
  std::int64_t active_count = 0;
  std::int64_t active_bytes = 0;
  double concentration_pct = 0.0;
  double concentration_all_pct = 0.0;
  std::int64_t largest_active_bytes = 0;
  std::int64_t median_bytes = 0;
  std::int64_t p99_bytes = 0;
  std::vector<OversizedNode> largest;
  std::int64_t over_alarm_count = 0;
  std::int64_t active_over_alarm_count = 0;
  std::int64_t historical_count = 0;
  std::int64_t historical_bytes = 0;
  std::int64_t historical_over_alarm_count = 0;
  std::int64_t historical_over_alarm_bytes = 0;
  double elapsed_s = 0.0;
  // The store's files whose rebuild a forget's reclaim could not make and
  // left owed (the store's metadata says so), with since when and the room
  // the rebuild needs; the report names each. A reclaim marks its rebuilds
  // owed before it makes them: while one holds the store's rebuild lock
  // (RebuildUnderWay), its marks are a rebuild under way. A mark the store
  // left as it closed while a reader held the file's log
  // (REBUILD_OWED_READER_HELD_META_KEY) is a fold owed, not a rebuild.
  struct OwedRebuild {
    std::string file;
    std::string since;
    std::string folder;
    std::int64_t room_bytes = 0;
    bool under_way = false;
    bool reader_held = false;
    // The file's log holds pages not folded in yet (its -wal is not empty).
    bool log_holds_pages = false;
    // The store's lock is held now: its owner has it open (and retries a
    // fold a reader holds up).
    bool held_open = false;
  };
  std::vector<OwedRebuild> owed_rebuilds;

  // concentration_pct >= CONCENTRATION_ALARM_PCT
  bool alarming() const { return concentration_pct >= CONCENTRATION_ALARM_PCT; }
  std::string verdict() const;
  std::string retention_verdict() const;
  // The 17 figures, sizes in MB (decimal).
  base::Json as_dict() const;
};

// Share in percent of `total` held by the largest max(1, n * TOP_FRACTION)
// entries of `sizes_desc` (sorted largest first); 0.0 for no entries or total <= 0.
double _top_share_pct(const std::vector<std::int64_t>& sizes_desc, std::int64_t total);

// Sweeps the store file read-only (never creates or changes it). A node's
// size is its whole stored record: the `data` column and the `content`
// column beside it. Errors of the open and of the listing query reach the
// caller (SqliteError), and so does damage the sweep meets: a listing whose
// number of rows differs from the count taken through the table's
// primary-key index, or through any other of its indexes (the reason names
// the index), a listed row without an id, a row whose `data` or `content`
// is NULL or neither text nor a blob, a row whose record cannot be read (a
// damaged or unreadable file), a tombstone that names no memory. Only a row
// deleted since the listing is skipped. A store whose file, or one of its
// SQLite files, has another name is not opened unless its lock beside
// `db_path` is held (LinkedStoreNotRead, refuse_linked_store_read).
StoreHealth measure_store_health(const std::string& db_path, std::int64_t top_n = 10);

std::string format_report(const StoreHealth& h);

// The program that runs the command, as its usage and errors name it.
inline constexpr std::string_view STORE_HEALTH_PROGRAM = "orvel-store-health";

// The command: "<db> [--top N]"; prints the report and returns 1 when the
// store is alarming, else 0; for a store read through a name its log is not
// named after, prints only that finding ("[STORE-HEALTH] " and
// LinkedStoreNotRead's text) and returns 1; 2 for a malformed command line;
// 3 when the sweep fails (the error on stderr). `argv` excludes the program
// name.
int store_health_main(const std::vector<std::string>& argv);
int store_health_main(int argc, char** argv);

}  // namespace orvel::storage
