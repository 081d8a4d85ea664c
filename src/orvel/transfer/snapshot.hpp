#pragma once
// Online snapshots of a store: a consistent copy of a store that may be in
// use, made through SQLite's online backup from a read-only connection.
#include <filesystem>
#include <string_view>

#include "orvel/base/errors.hpp"

namespace orvel::platform {
class Folder;
}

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
// there is no store, storage::LinkedStoreNotRead when its file or one of its
// SQLite files has another name and no process holds its lock beside
// `db_path` (before anything is opened or made), and SQLite's errors (a
// partly written snapshot may stay: discard_snapshot removes it).
SnapshotInfo snapshot_store(const std::filesystem::path& db_path, const std::filesystem::path& snapshot_path);

// Removes the snapshot and its -wal and -shm companions; never throws for the
// file system.
void discard_snapshot(const std::filesystem::path& snapshot_path) noexcept;

// The same copy into the file `name` in `folder`, which only SQLite's open
// reaches by name: the leftovers at the name and at its -wal, -shm and
// -journal are removed, and the file is made (owner-only), through the
// folder's descriptor; SQLite opens it by platform::Folder::path_to() of it,
// checked right before the open and again once the file it opened is found
// to be the one made, and makes nothing beside it (no rollback journal; the
// copy is left in rollback-journal form, so a reader makes no -wal or -shm
// either). Throws platform::FolderMoved when the folder is found moved or
// replaced, before the copy or once it is done, and what snapshot_store
// throws; whatever it throws, the caller removes what it made with
// discard_snapshot(folder, name).
SnapshotInfo snapshot_store(const std::filesystem::path& db_path, const platform::Folder& folder,
                            std::string_view name);
// Removes the file `name` in `folder` and its -wal, -shm and -journal,
// through the folder's descriptor; never throws for the file system.
void discard_snapshot(const platform::Folder& folder, std::string_view name) noexcept;

}  // namespace orvel::transfer
