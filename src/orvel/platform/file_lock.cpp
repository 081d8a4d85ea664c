// flock-based advisory locks.
#include "orvel/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace orvel::platform {

namespace fs = std::filesystem;

namespace {

int flock_retrying(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// A note is a short line; more than this is not read.
constexpr std::size_t MAX_NOTE_BYTES = 4096;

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

std::optional<std::string> FileLock::held_note(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  FileHandle file(fd);
  if (flock_retrying(fd, LOCK_SH | LOCK_NB) != EWOULDBLOCK) return std::nullopt;
  std::string note(MAX_NOTE_BYTES, '\0');
  std::size_t got = 0;
  while (got < note.size()) {
    const ssize_t n = ::pread(fd, note.data() + got, note.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  note.resize(got);
  return note;
}

void FileLock::write_note(std::string_view note) {
  const int fd = file_.fd();
  int rc;
  do {
    rc = ::ftruncate(fd, 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw FileError(std::string("cannot write the lock file's note: ") + std::strerror(errno), errno);
  std::size_t done = 0;
  while (done < note.size()) {
    const ssize_t n = ::pwrite(fd, note.data() + done, note.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(std::string("cannot write the lock file's note: ") + std::strerror(errno), errno);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace orvel::platform
