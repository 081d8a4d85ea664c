#pragma once
// The files a store keeps beside it, by name, and whether a path names one
// of them, of the store a command reads or of any other (an SQLite file, a
// name beside one, a lock a process holds): what a command that writes a
// file of its own (a backup, an export) must never replace, and what a
// command that makes a store (import, restore, a direct switch) must not
// take for a store.
//
// Beside a store <name> lie SQLite's <name>-wal, <name>-shm and
// <name>-journal, its lock <name>.lock (StoreLock), its cold tier
// <name>.cold (an SQLite file itself, with its own -wal, -shm and
// -journal), and the snapshot each running backup makes of it
// (BackupSnapshotNames) with that snapshot's -wal, -shm, -journal and .lock.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/platform/files.hpp"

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
  enum class Kind {
    OfAStore,    // the store `store` itself (`role` empty) or its file `role`
    Database,    // an SQLite database, a store of its own or another's file
    EmptyFile,   // a file of no bytes, which SQLite opens as a store
    HeldLock,    // a lock file that `holder` holds
  };
  // The store `store` itself (`role` empty) or its file `role`.
  StoreFileName(std::filesystem::path store_path, std::string store_role)
      : store(std::move(store_path)), role(std::move(store_role)) {}
  // A file of kind `found` at `path`; `lock_holder` for HeldLock.
  StoreFileName(Kind found, std::filesystem::path path, std::string lock_holder = {})
      : store(std::move(path)), kind(found), holder(std::move(lock_holder)) {}

  std::filesystem::path store;  // the store, spelt as the caller gave it or as found beside the path
  std::string role;             // OfAStore: empty for the store itself
  Kind kind = Kind::OfAStore;
  std::string holder;  // HeldLock: StoreLockHolder::describe()
  // "<path> is the store <store> itself", "<path> is <role> of the store
  // <store>", "<path> is an SQLite database (a store)", "<path> is an empty
  // file, which SQLite opens as a store", "<path> is the lock file of a
  // store, held by <holder>".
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

// What the name `name` in `folder` is of a store, whichever store: a
// companion of an SQLite file beside it (a file whose header says SQLite, or
// an empty one, a link to one included) whether or not the companion exists
// yet, or a lock file that a process holds; with `itself_counts`, also an
// SQLite or empty file at the name. `shown` is the path the caller named it
// by (a store found beside it is spelt beside `shown`). Nothing when none.
std::optional<StoreFileName> store_file_in(const platform::Folder& folder, const std::string& name,
                                           const std::filesystem::path& shown, bool itself_counts);

// The store whose companion `path` names, or a lock file a process holds at
// `path` (store_file_in without the file itself), looked for beside `path`
// and beside the file its links lead to; the path's folders are taken as
// they stand (resolve them first: StoreLock::resolved_path), and a store
// found beside `path` is spelt beside `shown` (the caller's spelling of
// it; empty: `path`). An SQLite file at `path` itself is not one. Nothing
// when none.
std::optional<StoreFileName> companion_of_a_store(const std::filesystem::path& path,
                                                  const std::filesystem::path& shown = {});

// ---- one name per store file ------------------------------------------------------------------

// A store's file, or one of its SQLite files, that has more names than one
// (a hard link made of it).
struct LinkedStoreFile {
  std::filesystem::path path;  // spelt beside the caller's spelling of the store where it lies there
  std::uint64_t names = 0;
};

// SQLite names a database's log, shared-memory index and journal, and the
// store lock, after the name it opens: a file with two names would have two
// of each, and two writers, one through each name, would write it at once
// and lose each other's memories. So a writer refuses a store whose file, or
// one of its SQLite files, has another name. The text: "<path> has <N> names
// (hard links): Orvel writes a store only through its one name; remove the
// other name or make it a copy; nothing was written".
class StoreFileLinked : public base::Error {
 public:
  explicit StoreFileLinked(LinkedStoreFile file);
  const LinkedStoreFile& file() const { return file_; }

 protected:
  StoreFileLinked(LinkedStoreFile file, const std::string& message);

 private:
  LinkedStoreFile file_;
};

// A reader (an export, a backup, a scheduled backup, the store-health
// report) reads what SQLite's log holds only through the name that log is
// named after: through another name it would see only what is folded into
// the file, and answer for a store it has not read whole. The text: "<path>
// has <N> names (hard links): Orvel reads a store only through its one name:
// what was written through its other name is not seen; remove the other name
// or make it a copy; nothing was written".
class LinkedStoreNotRead : public StoreFileLinked {
 public:
  explicit LinkedStoreNotRead(LinkedStoreFile file);
  // The text without its "; nothing was written", for a reader that writes
  // nothing in any case (the store-health report).
  const std::string& finding() const { return finding_; }

 private:
  std::string finding_;
};

// The first of the SQLite file at `file` and its -wal, -shm and -journal
// (those that exist, where SQLite opens them: at the end of the links) that
// has more than one name. Read with stat() alone: no descriptor of the file
// is opened, since closing one would drop the SQLite locks this process holds
// on it. `shown` is the caller's spelling of `file` (empty: `file`). Nothing
// when each has one name, or the path's links go round (the open refuses it).
std::optional<LinkedStoreFile> sqlite_file_with_other_names(const std::filesystem::path& file,
                                                            const std::filesystem::path& shown = {});
// The same for the store at `store_path` and its cold tier
// (<store_path>.cold), each with its -wal, -shm and -journal.
std::optional<LinkedStoreFile> store_file_with_other_names(const std::filesystem::path& store_path,
                                                           const std::filesystem::path& shown = {});
// Throws StoreFileLinked for the first of them that has another name.
void refuse_linked_store(const std::filesystem::path& store_path, const std::filesystem::path& shown = {});

// For a reader of the store at `store_path`: the first of its files that has
// another name (store_file_with_other_names), unless the store's lock beside
// `store_path` is held (StoreLock::holder: a daemon serves the store through
// this name, so the log named after it is the one being written). Read with
// stat() and the lock's test alone: no SQLite file of the store is opened,
// and nothing is made beside it.
std::optional<LinkedStoreFile> store_file_read_through_other_names(const std::filesystem::path& store_path,
                                                                   const std::filesystem::path& shown = {});
// Throws LinkedStoreNotRead for it.
void refuse_linked_store_read(const std::filesystem::path& store_path, const std::filesystem::path& shown = {});

// ---- another program's database ---------------------------------------------------------------

// The tables of the SQLite database at `path` (where its links lead) when
// store_kind() finds it another program's, sorted by name; empty for
// anything else. Throws what store_kind() throws.
std::vector<std::string> foreign_database_tables(const std::filesystem::path& path);
// "<path> is not an Orvel store (it holds the table bookmarks)", or "(it
// holds the tables a, b and c)", the first three named and "and N more" after
// them.
std::string not_a_store_text(const std::filesystem::path& path, const std::vector<std::string>& tables);

// A file that a command writes whole and renames into place (a backup's
// container, an export) would land where it must not.
class OutputRefused : public base::Error {
 public:
  using base::Error::Error;
};

// Where the output file `out_path` of a command that reads the store at
// `store_path` lands: its folder, made (as the path names it) when missing
// and held open, and its name there. The output is then staged, written and
// renamed relative to `folder`, so that it lands where it was checked.
struct OutputPlace {
  platform::Folder folder;
  std::string name;
};

// Makes and opens the folder of `out_path` and checks what the name names
// there, for the command `command` ("a backup", "an export"). Refused with
// OutputRefused, the folders made taken away again, when the name is: a
// folder ("<out> is a folder, and <command> is one file: name that file");
// anything but a regular file or a link, a FIFO say, which is never opened
// ("<out> is not a regular file, and <command> replaces only a file"); the
// store at `store_path` or one of its files (names_store_file); an SQLite or
// empty file, a companion of one, or a lock a process holds (store_file_in);
// each "…, and <command> never replaces a store or one of its files", and
// every text ends "; nothing was written". A link at the name is replaced
// itself by the output, never followed. Throws platform::FileError when the
// folder cannot be made or opened.
OutputPlace place_output(const std::filesystem::path& store_path, const std::filesystem::path& out_path,
                         std::string_view command);

}  // namespace orvel::storage
