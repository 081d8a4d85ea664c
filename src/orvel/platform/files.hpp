#pragma once
// Files: atomic replacement, private files and folders, whole-file reads,
// folders held open by their descriptor.
//
// Files that others read are replaced atomically (temporary sibling, fsync,
// rename, fsync of the folder), so a reader sees the old or the new content,
// never a torn one. Private files are created 0600 without following a
// symlink at their name.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/errors.hpp"

namespace orvel::platform {

// A file-system call failed. `code()` holds the errno value (0 when none).
class FileError : public orvel::base::Error {
 public:
  FileError(const std::string& message, int code) : Error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

struct AtomicWriteOptions {
  // Permission bits of the new file (e.g. 0600). Without one, a replaced file
  // keeps its bits and a new one gets 0666 less the umask.
  std::optional<unsigned> mode;
  // fsync the file and its folder (off only for scratch data nobody relies on).
  bool durable = true;
  // Called once the new content has replaced `path` (right after the
  // rename, before the folder is synced). From then on a failure, its own
  // exception included, leaves the new file in place under `path`.
  std::function<void()> replaced = nullptr;
};

// Receives the content in pieces; throws FileError when a write fails.
using ChunkWriter = std::function<void(std::string_view)>;

// Replaces `path` with `data` atomically. On any failure up to the rename the
// old file (if any) is left whole, the temporary is removed, and FileError is
// thrown; a failure of the folder's sync after it leaves the new file in
// place. A symlink at `path` is itself replaced, never written through.
void write_file_atomic(const std::filesystem::path& path, std::string_view data,
                       const AtomicWriteOptions& options = {});
// The same, with the content produced piecewise by `produce` (large files). An
// exception from `produce` aborts the write the same way and is rethrown.
void write_file_atomic(const std::filesystem::path& path,
                       const std::function<void(const ChunkWriter&)>& produce,
                       const AtomicWriteOptions& options = {});

// An open file descriptor, closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Writes everything (retrying short writes); throws FileError.
  void write_all(std::string_view data);
  // fsync; throws FileError.
  void sync();
  // Closes now; throws FileError when close reports an error.
  void close();

 private:
  int fd_ = -1;
};

// The identity of a file on this machine: its device and its inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the file `path` leads to (its links followed); nothing
// when there is none, or it cannot be looked at.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path) noexcept;

// What stands at a name in a folder.
enum class EntryKind { Missing, Regular, Folder, Link, Other };
struct FolderEntry {
  EntryKind kind = EntryKind::Missing;
  std::uint64_t size = 0;  // of a regular file
};

// The path a Folder was opened by leads to another folder now, or to none:
// the folder was moved or replaced (by a link, say) meanwhile.
class FolderMoved : public FileError {
 public:
  using FileError::FileError;
};

// A folder held by its open descriptor. What is looked at, made and renamed
// through it stays in that folder, whatever happens meanwhile to the path
// that led there (a folder on the way renamed, replaced by a link, a `..`
// that meant another folder).
class Folder {
 public:
  // Opens the folder at `path`, its links followed. Throws FileError.
  static Folder open(const std::filesystem::path& path);
  // As open(), after making the folders missing on the way to `path` where
  // the path names them, as std::filesystem::create_directories makes them
  // (a folder named before a `..` is made too), with the permission bits
  // 0777 less the umask. take_back_made() removes them again.
  static Folder make(const std::filesystem::path& path);

  Folder(Folder&&) noexcept = default;
  Folder& operator=(Folder&&) noexcept = default;

  int fd() const { return handle_.fd(); }
  // The path it was opened by, as given.
  const std::filesystem::path& path() const { return path_; }
  FileIdentity identity() const { return identity_; }
  // Where it is now: its absolute path, every link and `..` resolved.
  std::filesystem::path resolved() const;
  // What stands at `name` in it; with `follow`, a link there is followed.
  FolderEntry entry(std::string_view name, bool follow) const;
  // The first `n` bytes (fewer when it is shorter) of the regular file at
  // `name`, a link there followed when `follow`; nothing when no regular
  // file stands there or it cannot be read. Anything else (a FIFO) is never
  // opened, so this never waits.
  std::optional<std::string> head(std::string_view name, std::size_t n, bool follow) const;
  // The names in it, "." and ".." left out. Throws FileError.
  std::vector<std::string> names() const;
  // Removes the file (or link) `name` in it; false when nothing stood there.
  // Throws FileError.
  bool remove(std::string_view name) const;
  // Throws FolderMoved ("<path> was moved or replaced meanwhile: it no longer
  // leads to the folder it named") when the path it was opened by leads to
  // another folder now, or to none.
  void check_in_place() const;
  // A path to `name` in it for what can only be given a path (SQLite): the
  // path it was opened by joined with `name`, once check_in_place() has
  // found that path still leading here. Taken right before each use, and
  // checked again after it: the name is looked up anew by whoever uses it.
  std::filesystem::path path_to(std::string_view name) const;
  // fsync, so a rename or creation in it survives a crash. Throws FileError.
  void sync() const;
  // Removes the folders make() made, those still empty, the deepest first,
  // and forgets them.
  void take_back_made() noexcept;

 private:
  Folder(FileHandle handle, std::filesystem::path path, FileIdentity identity)
      : handle_(std::move(handle)), path_(std::move(path)), identity_(identity) {}
  FileHandle handle_;
  std::filesystem::path path_;
  FileIdentity identity_;
  std::vector<std::filesystem::path> made_;
};

// Replaces the file `name` in `folder` with what `produce` writes, as
// write_file_atomic(path) does, with every step (the temporary, the rename,
// the sync) relative to the folder's descriptor.
void write_file_atomic(const Folder& folder, std::string_view name,
                       const std::function<void(const ChunkWriter&)>& produce, const AtomicWriteOptions& options = {});

// The temporary sibling an atomic replacement of the file <name> writes is
// ".<name>.tmp-" followed by 12 lower-case hex digits. Its writer holds an
// exclusive advisory lock (flock) on it from its creation until it is
// renamed or removed, so a writer at work is told from one that was killed
// before its rename, whose sibling nothing else removes.
//
// The <name> whose temporary sibling `file_name` is named as; nothing when
// it is named otherwise.
std::optional<std::string> temp_sibling_target(std::string_view file_name);
// Removes from `folder` the temporary siblings that killed writers left: the
// regular files named as temp_sibling_target() reads, of a <name> that
// `ours` takes, that no writer holds. Nothing else is touched (a link or a
// folder of such a name, a sibling a live writer holds, a file of another
// name). Returns the names removed, sorted. Throws FileError when the
// folder cannot be listed.
std::vector<std::string> remove_abandoned_temp_siblings(const Folder& folder,
                                                        const std::function<bool(std::string_view name)>& ours);

enum class PrivateOpen {
  Truncate,   // create or empty the file
  Append,     // create or append
  Exclusive,  // create; fails when the name exists
};

// Opens a private file for writing: created 0600 (an existing file is set to
// 0600), close-on-exec, never through a symlink at its name, and only when it
// is a regular file. Throws FileError.
FileHandle open_private_file(const std::filesystem::path& path, PrivateOpen how = PrivateOpen::Truncate);
// The same for the file `name` in `folder`, opened for reading too: what is
// written is read back through the same descriptor (pread).
FileHandle open_private_file(const Folder& folder, std::string_view name, PrivateOpen how = PrivateOpen::Truncate);
// Writes `data` to a private file in place (open_private_file + write + fsync).
// Use write_file_atomic with mode 0600 where readers must never see a torn file.
void write_private_file(const std::filesystem::path& path, std::string_view data);

// Creates a new regular file for writing with permission bits `mode` (less
// the umask), close-on-exec; fails when anything, a symlink included, has the
// name already. Throws FileError.
FileHandle create_new_file(const std::filesystem::path& path, unsigned mode);

// Moves the file `from` to `to` in one rename, replacing what `to` names (a
// symlink there is itself replaced). Throws FileError.
void move_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole content of a file. Throws FileError (code ENOENT when missing).
// A pipe, FIFO or device is read as it delivers: the open never waits for a
// writer, and the wait for its data ends on the process's interrupt flag
// (signals.hpp) with Interrupted (console.hpp), as every read below does. A
// regular file under another process's lease opens once the lease is broken,
// and that wait ends on the flag too.
std::string read_file(const std::filesystem::path& path);
// Nothing when the file does not exist; FileError on other failures.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);
// What a regular file holds from byte `offset` on, at most `max_bytes` of it
// (a log another process appends to, read as it grows): empty when the file
// is shorter, missing or no regular file; FileError on other failures.
std::string read_file_from(const std::filesystem::path& path, std::uint64_t offset, std::size_t max_bytes);
// The content of a file (or a pipe) handed to `take` in pieces of at most
// `piece_size` bytes, so it is never held whole. `opened` learns the size of
// a regular file (0 for anything else) before anything is read, and may
// throw to stop there. Throws FileError as read_file does.
void read_file_in_pieces(const std::filesystem::path& path, const std::function<void(std::uint64_t size)>& opened,
                         const ChunkWriter& take, std::size_t piece_size = std::size_t{1} << 20);

// A FIFO, device, socket or folder where a regular file was expected.
class NotRegularFileError : public FileError {
 public:
  using FileError::FileError;
};
// A file larger than its reader accepts.
class FileTooLargeError : public FileError {
 public:
  using FileError::FileError;
};
// The whole content of a regular file (a symbolic link is followed) of at
// most `max_bytes` bytes. Anything else at `path` is refused without a
// blocking open: NotRegularFileError "<path> is not a regular file",
// FileTooLargeError "<path> is larger than <max_bytes> bytes"; FileError
// otherwise (code ENOENT when missing).
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// A file that exists but is not trusted as the current user's own.
class UntrustedFileError : public FileError {
 public:
  using FileError::FileError;
};
// The whole content of a file the current user may trust with settings: a
// regular file (a symbolic link at `path` is not followed), owned by the
// effective user, writable by neither group nor others. The checks are made
// on the opened descriptor, so the file checked is the file read. Throws
// UntrustedFileError naming the reason, FileError when it cannot be opened
// or read.
std::string read_own_file(const std::filesystem::path& path);

// Creates `path` (and missing parents) as a directory; the last component is
// 0700. With `narrow_existing`, an existing directory of the effective user
// with group or other access is narrowed to 0700 (one of another user is
// left as it is, with a warning). Throws FileError when the path exists as
// something else or cannot be made.
void ensure_private_dir(const std::filesystem::path& path, bool narrow_existing = true);

// Narrows an existing regular file of the effective user that group or
// others may use to 0600, by its name: no descriptor is opened on it, so a
// database that this process (or another) has open keeps its locks. A link
// is followed. Nothing happens for a missing file or anything but a regular
// file; a file of another user, or one that cannot be changed, is left as it
// is with a warning.
void narrow_to_owner_only(const std::filesystem::path& path);

// fsync of a directory, so a rename or creation in it survives a crash.
void sync_dir(const std::filesystem::path& dir);

// Removes a file; false when it did not exist. Throws FileError on other failures.
bool remove_file(const std::filesystem::path& path);

// Where a file opened or made at `path` is: the symbolic links at its end
// followed, also one that points at nothing yet (a file made through it
// appears at its target). `path` itself when it is no link, or when a link
// cannot be read (the open then fails on its own). Throws FileError (ELOOP,
// "<path>: too many symbolic links (a loop, or more than 40)") when the
// links go round, or run past the 40 the kernel follows, at the end or in
// the folders on the way. SQLite follows a longer chain (up to 100) to its
// end, so a store could land where nothing else looks: callers refuse such
// a path before they write or remove anything.
std::filesystem::path follow_links(const std::filesystem::path& path);

// The file system that holds `path` (a link is followed), as a number that
// two paths share exactly when a rename between them can work. Throws
// FileError.
std::uint64_t file_system_of(const std::filesystem::path& path);
// Whether this process may create, replace and remove entries in the folder
// `path`: write and search permission on a file system that is not mounted
// read-only.
bool folder_is_writable(const std::filesystem::path& path) noexcept;

// What a write that failed in `folder` (a file's folder) says of the disk
// that holds it, when that disk is full: "the disk holding <folder> is full
// (<n> free)", the room left there for this process in megabytes, or in
// bytes below a megabyte. None while `folder`'s file system has more than
// `full_below` bytes free for it, and when its room cannot be read. A write
// that failed with ENOSPC or EDQUOT found it full whatever the room is now:
// `full_below` as large as it gets says so.
std::optional<std::string> full_disk_text(const std::filesystem::path& folder,
                                          std::uintmax_t full_below = std::uintmax_t{1} << 20);
// Whether the errno value `code` says a disk was full (ENOSPC, EDQUOT).
bool is_disk_full_error(int code) noexcept;

}  // namespace orvel::platform
