#pragma once
// Advisory whole-file locks (flock) that a process holds for the length of
// one piece of work, so others can see that the work is still going on. The
// lock goes when its holder closes it or dies; the lock file itself stays.
#include <filesystem>
#include <optional>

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

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  explicit FileLock(FileHandle file) : file_(std::move(file)) {}
  FileHandle file_;
};

}  // namespace orvel::platform
