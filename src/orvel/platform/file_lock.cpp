// Advisory locks: flock on a whole file, open-file-description locks on a byte.
#include "orvel/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
// Takes of a lock file that its holders keep removing before one counts as failed.
constexpr int REPLACED_TRIES = 16;

// Whether `path` still names the file open on `fd`.
bool names_open_file(int fd, const fs::path& path) {
  struct stat open_file {};
  struct stat named {};
  if (::fstat(fd, &open_file) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace

std::optional<FileLock> FileLock::try_acquire(const fs::path& path) {
  constexpr int FLAGS = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  for (int attempt = 1;; ++attempt) {
    // Made here, or opened as it is: which of the two is told to the holder.
    bool made = true;
    int fd = ::open(path.c_str(), FLAGS | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) {
      made = false;
      fd = ::open(path.c_str(), FLAGS);
      // Removed between the two opens: made again by the next round.
      if (fd < 0 && errno == ENOENT && attempt < REPLACED_TRIES) continue;
    }
    if (fd < 0) throw FileError("cannot open the lock file " + path.string() + ": " + std::strerror(errno), errno);
    FileHandle file(fd);
    const int err = flock_retrying(fd, LOCK_EX | LOCK_NB);
    if (err == EWOULDBLOCK) return std::nullopt;
    if (err != 0) throw FileError("cannot lock " + path.string() + ": " + std::strerror(err), err);
    // The holder before may have removed the file after this opened it: a
    // lock on a removed file guards nothing.
    if (names_open_file(fd, path)) return FileLock(std::move(file), path, made);
    if (attempt >= REPLACED_TRIES)
      throw FileError("cannot lock " + path.string() + ": the lock file keeps being removed", EAGAIN);
  }
}

std::optional<FileLock> FileLock::take_over(int fd, const fs::path& path) {
  // Every descriptor this process opens is close-on-exec: one that is not
  // came across the exec, from the starter. A lock this process holds itself
  // is never taken from its holder.
  const int fd_flags = fd < 0 ? -1 : ::fcntl(fd, F_GETFD);
  if (fd_flags < 0 || (fd_flags & FD_CLOEXEC) != 0) return std::nullopt;
  struct stat open_file {};
  if (::fstat(fd, &open_file) != 0 || !S_ISREG(open_file.st_mode) || !names_open_file(fd, path)) return std::nullopt;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) return std::nullopt;
  FileHandle file(fd);
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
    throw FileError("cannot take over the lock on " + path.string() + ": " + std::strerror(errno), errno);
  // Taking the lock again on the descriptor that has it keeps it; on one
  // that has none it is taken as by try_acquire().
  const int err = flock_retrying(fd, LOCK_EX | LOCK_NB);
  if (err == EWOULDBLOCK) return std::nullopt;
  if (err != 0) throw FileError("cannot lock " + path.string() + ": " + std::strerror(err), err);
  return FileLock(std::move(file), path);
}

bool FileLock::remove_file() noexcept {
  if (!file_.valid() || !names_open_file(file_.fd(), path_)) return false;
  return ::unlink(path_.c_str()) == 0;
}

bool FileLock::is_held(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  FileHandle file(fd);
  // A shared lock is refused only while someone holds the exclusive one.
  return flock_retrying(fd, LOCK_SH | LOCK_NB) == EWOULDBLOCK;
}

namespace {

// The note of the lock file open on `fd` (read-only) while someone holds it.
std::optional<std::string> note_while_held(int fd) {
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

}  // namespace

std::optional<std::string> FileLock::held_note(const fs::path& path) {
  return note_while_held(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

std::optional<std::string> FileLock::held_note(const Folder& folder, std::string_view name) {
  const std::string entry(name);
  return note_while_held(::openat(folder.fd(), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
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

namespace {

// A read-only descriptor on the regular file at `path`, never through a
// link; -1 (errno set) when there is none.
int open_regular_read_only(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

struct flock one_byte(short type, std::int64_t byte) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(byte);
  range.l_len = 1;
  range.l_pid = 0;  // open-file-description locks ask for 0
  return range;
}

int fcntl_retrying(int fd, int command, struct flock& range) {
  for (;;) {
    if (::fcntl(fd, command, &range) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

std::optional<ByteLock> ByteLock::try_hold_shared(const fs::path& path, std::int64_t byte) {
  const int fd = open_regular_read_only(path);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == EINVAL) return std::nullopt;
    throw FileError("cannot open " + path.string() + ": " + std::strerror(errno), errno);
  }
  FileHandle file(fd);
  struct flock range = one_byte(F_RDLCK, byte);
  const int err = fcntl_retrying(fd, F_OFD_SETLK, range);
  if (err == EAGAIN || err == EACCES) return std::nullopt;
  if (err != 0) throw FileError("cannot lock a byte of " + path.string() + ": " + std::strerror(err), err);
  return ByteLock(std::move(file));
}

bool ByteLock::is_held(const fs::path& path, std::int64_t byte) {
  const int fd = open_regular_read_only(path);
  if (fd < 0) return false;
  FileHandle file(fd);
  // Asked as for an exclusive lock, which any lock on the byte, shared or
  // not, would refuse; the answer names one of them, or none.
  struct flock range = one_byte(F_WRLCK, byte);
  if (fcntl_retrying(fd, F_OFD_GETLK, range) != 0) return false;
  return range.l_type != F_UNLCK;
}

}  // namespace orvel::platform
