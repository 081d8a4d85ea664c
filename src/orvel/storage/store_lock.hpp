#pragma once
// One owner per store: an advisory lock on a file beside the store
// ("<store>.lock"). The daemon holds it from before it unlocks the store
// until its engine has closed. `orvel start` holds it while it prepares the
// store in the foreground and hands it to the daemon it spawns, which
// inherits the lock's descriptor and takes the lock over, so that the store
// has a holder all through the start. The commands that rewrite a store offline
// (key rotation, passphrase change, import, restore, the direct writer of a
// switch) hold it for the length of their work and refuse while another
// process has it. Readers that work from a snapshot (export, backups, the
// scheduled backup of a running daemon) take no lock.
//
// The lock file names its holder, {"pid": <process id>, "program": <name>},
// so that a refusal can say who has the store. The lock goes when its holder
// releases it or ends, however it ends; the file stays, but for a claim that
// made it and then no store: such a claim takes away, as it lets go, the
// lock file and the folders it made, and the empty store file the command
// made (never one that holds anything, nor one that was there before).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/platform/file_lock.hpp"

namespace orvel::storage {

inline constexpr std::string_view STORE_LOCK_SUFFIX = ".lock";
// The program name the daemon holds its store's lock under.
inline constexpr std::string_view DAEMON_LOCK_PROGRAM = "orvel-server";
// The name `orvel start` holds it under until the daemon has it.
inline constexpr std::string_view START_LOCK_PROGRAM = "orvel start";

// Who holds a store's lock.
struct StoreLockHolder {
  std::int64_t pid = 0;  // 0 when the holder's note could not be read
  std::string program;   // DAEMON_LOCK_PROGRAM, "orvel <command>", or empty when unknown

  bool is_daemon() const { return program == DAEMON_LOCK_PROGRAM; }
  bool is_start() const { return program == START_LOCK_PROGRAM; }
  // "the Orvel daemon (process 4242)", "'orvel import' (process 4242)" or
  // "another process" when the note names no process.
  std::string describe() const;
};

// Another process holds the store's lock. The text: "the store <path> is in
// use by <holder>".
class StoreInUse : public base::Error {
 public:
  StoreInUse(const std::filesystem::path& db_path, StoreLockHolder holder);
  const StoreLockHolder& holder() const { return holder_; }

 private:
  StoreLockHolder holder_;
};

class StoreLock {
 public:
  // The lock file of the store at `db_path`: beside the file SQLite opens or
  // makes there, with STORE_LOCK_SUFFIX added to its name. The links at the
  // path's end are followed as platform::follow_links() does, also to a
  // store not made yet, and the path made absolute (against the current
  // folder) with its folders resolved, so a link and the path of its target,
  // and every spelling of either, name one lock whether or not the store or
  // its folders exist. Throws
  // platform::FileError (ELOOP) when the links go round or run too long.
  static std::filesystem::path lock_path(const std::filesystem::path& db_path);
  // The store's path with its folders resolved as lock_path() resolves
  // them (absolute, links and `..` on the way followed, a `..` after a
  // folder not made yet taken as written), its name kept: a link there leads
  // SQLite to the file lock_path() lies beside. A command that makes or
  // fills a store checks it, locks it and opens it under this one path, so
  // no folder made or changed meanwhile moves what it writes.
  static std::filesystem::path resolved_path(const std::filesystem::path& db_path);

  // Takes the lock of the store at `db_path` for this process, running as
  // `program`, without waiting for a holder. The store's folder should
  // exist; when it is missing, or vanishes under the take (a claim that made
  // it takes it away again as it lets go), it is made (owner-only) and the
  // take tried again, a few times. Throws StoreInUse naming the holder when
  // the lock is taken (also by another StoreLock of this process), or naming
  // "another process" when the lock file kept vanishing and no holder could
  // be named; platform::FileError when the lock file cannot be made, or the
  // path's links go round (lock_path()).
  static StoreLock acquire(const std::filesystem::path& db_path, std::string_view program);
  // For a command that writes the store: as acquire(), after making the
  // store's folder (owner-only) when it does not exist yet, so that a store
  // being made is held from its first byte. A claim never goes on without
  // the lock: a lock file that vanished under it is taken again as above,
  // and refused the same way; one whose note cannot be written (a full
  // disk) is held all the same. Nothing when the folder or the lock file
  // cannot be made for another reason and no one holds the lock. When the
  // command made no store (there was one before it, or there is none, or
  // only an empty file where it would be), the lock is let go with what the
  // claim made taken away again: the empty store file the command made
  // where there was none (with its -wal, -shm and -journal, when the log is
  // empty too), the lock file, when this claim made it (still held as it
  // goes), and the folders made here, when nothing else is in them. A path
  // whose links go round is refused before anything is made, with
  // lock_path()'s platform::FileError.
  static std::optional<StoreLock> claim(const std::filesystem::path& db_path, std::string_view program);
  // Who holds the lock now; nothing when no one does. Creates nothing.
  // Throws lock_path()'s platform::FileError.
  static std::optional<StoreLockHolder> holder(const std::filesystem::path& db_path);
  // Who holds the lock file `name` in `folder` itself (the file, not a
  // store's path); nothing when no one does. Creates nothing.
  static std::optional<StoreLockHolder> holder_of_lock_file(const platform::Folder& folder, std::string_view name);
  // The lock that the process which started this one handed it on the
  // inherited descriptor `fd` (hand_over()), taken over as this process's
  // own, running as `program`: its note then names this process. Nothing
  // when `fd` is not open on the lock file of the store at `db_path`, or
  // when another holder has that lock. Throws platform::FileError when the
  // note cannot be written, and lock_path()'s.
  static std::optional<StoreLock> take_over(const std::filesystem::path& db_path, int fd, std::string_view program);

  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  // Lets the lock go.
  ~StoreLock();
  // Lets the lock go now, for every holder of a shared handle on it (an
  // engine closing lets go of the lock its host handed it); once released
  // it holds nothing, and releasing again does nothing.
  void release() noexcept;
  // Lets the lock go as release() does, with its lock file taken away while
  // it is still held (a taker that opened it meanwhile takes the lock again
  // on a new file): for a command that took away the store it made. Nothing
  // when nothing is held.
  void release_removing_lock_file() noexcept;

  // The descriptor that holds the lock, for the child process it is handed
  // to (platform::DetachedSpawn::passed_fd); -1 once nothing is held here.
  int descriptor() const noexcept;
  // Whether this lock holds, here and now, the lock of the store at
  // `db_path` (by lock_path()): not released, not handed over, and that
  // store's. Never throws (a path lock_path() refuses is held by none).
  bool holds(const std::filesystem::path& db_path) const noexcept;
  // Whether a StoreLock of this process holds the lock of the store at
  // `db_path` now: the record every lock of this process keeps of its lock
  // file while it holds it, so never by the note's pid. Never throws.
  static bool held_in_process(const std::filesystem::path& db_path) noexcept;
  // The lock goes to the process `pid`, running as `program`, that inherited
  // descriptor(): the note names that process, and this one closes its own
  // descriptor, so the lock stays held, by that process alone. The lock file
  // and the folders a claim made stay: they are the new holder's. A note
  // that cannot be written is logged; the new holder writes its own as it
  // takes the lock over.
  void hand_over(std::int64_t pid, std::string_view program) noexcept;

 private:
  explicit StoreLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  // acquire() and claim(), on the lock file `lock_file` of the store at
  // `db_path`: `claiming` makes missing folders from the start and keeps
  // them to take away again.
  static StoreLock take(const std::filesystem::path& db_path, const std::filesystem::path& lock_file,
                        std::string_view program, bool claiming);

  std::optional<platform::FileLock> lock_;
  // The lock file while lock_ holds it, kept in the process's record of held
  // lock files (held_in_process()).
  std::filesystem::path held_file_;
  void note_held(const std::filesystem::path& lock_file);
  void forget_held() noexcept;
  // What claim() made, taken away again when the command made no store: the
  // lock file (when `made_lock_file_`), the folders made for it (the
  // store's own first), and the file the store would be (`store_file_`,
  // where the links lead) when there was none (`store_was_there_` false).
  bool made_lock_file_ = false;
  std::vector<std::filesystem::path> made_folders_;
  std::filesystem::path store_file_;
  bool store_was_there_ = true;
  // Takes away what the claim made when the command made no store.
  void take_back_made() noexcept;
};

// Tests: called by acquire() and claim() with the lock file's path just
// before each try to lock it, the moment at which another claim may take
// the store's folder away. Empty (the default): no call.
void set_store_lock_take_hook(std::function<void(const std::filesystem::path& lock_path)> hook);

}  // namespace orvel::storage
