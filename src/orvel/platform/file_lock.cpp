// flock-based advisory locks.
#include "orvel/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvel::platform {

namespace fs = std::filesystem;

namespace {

int flock_retrying(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

std::optional<FileLock> FileLock::try_acquire(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw FileError("cannot open the lock file " + path.string() + ": " + std::strerror(errno), errno);
  FileHandle file(fd);
  const int err = flock_retrying(fd, LOCK_EX | LOCK_NB);
  if (err == EWOULDBLOCK) return std::nullopt;
  if (err != 0) throw FileError("cannot lock " + path.string() + ": " + std::strerror(err), err);
  return FileLock(std::move(file));
}

bool FileLock::is_held(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  FileHandle file(fd);
  // A shared lock is refused only while someone holds the exclusive one.
  return flock_retrying(fd, LOCK_SH | LOCK_NB) == EWOULDBLOCK;
}

}  // namespace orvel::platform
