#pragma once
// Advisory whole-file locks (flock) that a process holds for the length of
// one piece of work, so others can see that the work is still going on. The
// lock goes when its holder closes it or dies; the lock file itself stays.
// The holder may leave a short note in the file (who it is) for others to read
// while it holds the lock. Descriptors are close-on-exec: a child process
// inherits a lock only when its starter passes the lock's descriptor on
// purpose (the lock is then the child's too, and stays held while either
// keeps the descriptor open). A holder may remove the lock file while it holds it;
// a taker that then locked the removed file takes the lock again on the file
// the path names, so two holders never meet.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/platform/files.hpp"

namespace orvel::platform {

class FileLock {
 public:
  // Takes the exclusive lock on `path` (created owner-only when missing, never
  // through a symbolic link) without waiting: nothing when another holder has
  // it. Throws FileError when the file cannot be opened.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& path);
  // Whether someone holds the lock on `path` now. Creates nothing: a missing
  // file is not held.
  static bool is_held(const std::filesystem::path& path);
  // The note in the lock file while someone holds the lock (possibly empty,
  // when the holder has not written it yet); nothing when no one holds it or
  // the file is missing. Creates nothing.
  static std::optional<std::string> held_note(const std::filesystem::path& path);
  // The same for the file `name` in `folder`.
  static std::optional<std::string> held_note(const Folder& folder, std::string_view name);
  // The lock held on `fd`, a descriptor this process inherited across its
  // exec (one that is not close-on-exec), taken over as this process's own
  // (the descriptor made close-on-exec) when `fd` is open for reading and
  // writing on the file `path` names and the lock is this descriptor's, or
  // free. Nothing when `fd` is not open, close-on-exec (this process's own),
  // or open on another file (left as it is), or when another holder has the
  // lock (`fd` is then closed).
  static std::optional<FileLock> take_over(int fd, const std::filesystem::path& path);

  // The descriptor that holds the lock, for a child process to inherit.
  int descriptor() const noexcept { return file_.fd(); }
  // Whether try_acquire() made the lock file it holds (it was not there).
  bool made_file() const noexcept { return made_file_; }

  // Replaces the lock file's content with `note`. Throws FileError.
  void write_note(std::string_view note);
  // Removes the lock file, still holding the lock; the lock goes when this
  // is closed. False when it could not be removed (it is left as it is).
  bool remove_file() noexcept;

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  FileLock(FileHandle file, std::filesystem::path path, bool made_file = false)
      : file_(std::move(file)), path_(std::move(path)), made_file_(made_file) {}
  FileHandle file_;
  std::filesystem::path path_;
  bool made_file_ = false;
};

// A shared lock on one byte of a file, held for the length of one piece of
// work so that others can test, without writing anything, whether it is
// going on. It is an open-file-description lock (fcntl F_OFD_SETLK) on a
// descriptor of its own: closing another descriptor of the file, in this
// process too, does not drop it, and it is no FileLock's (flock) nor SQLite's
// (classic fcntl locks), so it can sit on a byte of a file that a FileLock
// holds whole. It goes when it is destroyed or its holder ends; a child
// process inherits none (the descriptor is close-on-exec).
class ByteLock {
 public:
  // Takes the shared lock on byte `byte` of the regular file at `path`
  // without waiting: nothing when no regular file is there (it is never
  // made, nor followed through a symbolic link) or someone holds that byte
  // exclusively. Throws FileError when the file cannot be opened or locked.
  static std::optional<ByteLock> try_hold_shared(const std::filesystem::path& path, std::int64_t byte);
  // Whether anyone, this process included, holds a lock on byte `byte` of
  // the file at `path` now. Only tests (F_OFD_GETLK) on a read-only
  // descriptor: creates nothing, locks nothing, writes nothing; a missing
  // file, or one at the end of a symbolic link, holds none.
  static bool is_held(const std::filesystem::path& path, std::int64_t byte);

  ByteLock(ByteLock&&) noexcept = default;
  ByteLock& operator=(ByteLock&&) noexcept = default;

 private:
  explicit ByteLock(FileHandle file) : file_(std::move(file)) {}
  FileHandle file_;
};

}  // namespace orvel::platform
