#pragma once
// The files a store keeps beside it, by name, and whether a path names one
// of them: what a command that writes a file of its own (a backup, an
// export) must never replace, and what a command that makes a store
// (import, restore, a direct switch) must not take for a store.
//
// Beside a store <name> lie SQLite's <name>-wal, <name>-shm and
// <name>-journal, its lock <name>.lock (StoreLock), its cold tier
// <name>.cold (an SQLite file itself, with its own -wal, -shm and
// -journal), and the snapshot each running backup makes of it
// (BackupSnapshotNames) with that snapshot's -wal, -shm, -journal and .lock.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::storage {

// The longest file name the file systems take.
inline constexpr std::size_t FILE_NAME_MAX = 255;

// What a snapshot's own files add to its name, the lock last.
inline constexpr std::array<std::string_view, 4> BACKUP_SNAPSHOT_COMPANIONS = {"-wal", "-shm", "-journal", ".lock"};

// The names of the backup snapshots of the store named `store_name`:
//
//   .<store name>.backup-<stamp>-<pid>-<8 hex digits>.snapshot
//
// or, for a store whose name would make one of the snapshot's files longer
// than FILE_NAME_MAX, ".<16 hex digits of the SHA-256 of its name>.backup-"
// in place of the first part. A name of either form is recognised, whatever
// the store's name: both may lie beside a store from earlier backups.
class BackupSnapshotNames {
 public:
  explicit BackupSnapshotNames(std::string_view store_name);
  // The name of a new snapshot: `stamp` is "%Y%m%dT%H%M%SZ", `tag` 8
  // lower-case hex digits.
  std::string name(std::string_view stamp, long long pid, std::string_view tag) const;
  // The length of the snapshot name that `file_name` begins with, or 0 when
  // it begins with none of this store's.
  std::size_t length_of(std::string_view file_name) const;
  // The snapshot a file belongs to (its own name, a companion's or its
  // lock's); nothing when it is none of this store's snapshots' files.
  std::optional<std::string> snapshot_of(std::string_view file_name) const;

 private:
  std::string written_;  // the prefix of the names given now
  std::string other_;    // the other form's prefix
};

// What the file named `file_name` is beside the store named `store_name`:
// empty for the store itself, else a phrase such as "the write-ahead log";
// nothing when it is none of the store's files.
std::optional<std::string> store_file_role(std::string_view store_name, std::string_view file_name);

// A path found to name a store's file.
struct StoreFileName {
  std::filesystem::path store;  // the store, spelt as the caller gave it or as found beside the path
  std::string role;             // empty: the store itself
  // "<path> is the store <store> itself" or "<path> is <role> of the store <store>".
  std::string describe(const std::filesystem::path& path) const;
};

// Whether `path` names the store at `store_path` or one of its files, however
// either is spelt: the folder `path` lies in, once its links are followed, is
// the folder of `store_path` or of the file its links lead to, and the name
// is the store's or a companion's there. A link at `path` itself is not
// followed (what replaces `path` replaces that link, never what it leads to).
// Throws platform::FileError when the links of `store_path` go round.
std::optional<StoreFileName> names_store_file(const std::filesystem::path& store_path,
                                              const std::filesystem::path& path);

// The store whose companion `path` names, when one lies beside it: a
// regular file in the same folder of which `path` is a companion's name (the
// store itself does not count), beside `path` as spelt or beside the file its
// links lead to. Nothing when none.
std::optional<StoreFileName> companion_of_a_store(const std::filesystem::path& path);

}  // namespace orvel::storage
