#pragma once
// Online snapshots of a store: a consistent copy of a store that may be in
// use, made through SQLite's online backup from a read-only connection.
#include <filesystem>

#include "orvel/base/errors.hpp"

namespace orvel::transfer {

// A file the operation needs is not there ("store not found: <path>").
class FileNotFoundError : public base::Error {
 public:
  using base::Error::Error;
};

// What a snapshot copied: the source's main file size / 4096 (whatever its
// real page size), the snapshot's size, and the wall-clock seconds of the
// whole call rounded to one decimal.
struct SnapshotInfo {
  std::uintmax_t pages = 0;
  std::uintmax_t bytes = 0;
  double seconds = 0.0;
};

// Copies the store at `db_path` to `snapshot_path` (owner-only; its folder is
// created; leftovers at the path and its -wal and -shm companions are removed
// first). The source is opened read-only by its exact absolute path (never
// as a URI, so '?', '#' or '%' in it name nothing else); both ends wait up to
// 60 s for locks, and a copy step the source still refuses as busy is retried
// every 250 ms. Throws FileNotFoundError "store not found: <path>" when
// there is no store, and SQLite's errors (a partly written snapshot may stay:
// discard_snapshot removes it).
SnapshotInfo snapshot_store(const std::filesystem::path& db_path, const std::filesystem::path& snapshot_path);

// Removes the snapshot and its -wal and -shm companions; never throws for the
// file system.
void discard_snapshot(const std::filesystem::path& snapshot_path) noexcept;

}  // namespace orvel::transfer
