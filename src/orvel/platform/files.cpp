#include "orvel/platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/log.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/poll_wait.hpp"

namespace orvel::platform {

namespace fs = std::filesystem;

namespace {

const orvel::base::Logger& files_logger() {
  static const orvel::base::Logger& log = orvel::base::get_logger("orvel.platform.files");
  return log;
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw FileError(what + " " + path.string() + ": " + std::strerror(err), err);
}

fs::path folder_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

constexpr std::string_view TEMP_SIBLING_TAG = ".tmp-";
constexpr std::size_t TEMP_SIBLING_HEX = 12;

FileIdentity identity_from(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Whether the name `name` in the folder open on `dirfd` (or a path) is still
// the file open on `fd`.
bool names_file_open_on(int dirfd, const fs::path& name, int fd) {
  struct stat named {};
  struct stat open_file {};
  if (::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd, &open_file) != 0) return false;
  return identity_from(named) == identity_from(open_file);
}

int flock_without_eintr(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Opens a fresh temporary sibling of `target` (a path relative to `dirfd`,
// or absolute) that nobody else can have opened, under its writer's lock
// (temp_sibling_target); `temp` gets its name. `shown` names the file in
// errors.
FileHandle open_temp_sibling(int dirfd, const fs::path& target, const fs::path& shown, unsigned create_mode,
                             fs::path& temp) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = target.filename().string();
    name.insert(name.begin(), '.');
    name.append(TEMP_SIBLING_TAG);
    name.append(orvel::base::hex_encode(orvel::base::random_bytes(TEMP_SIBLING_HEX / 2).data(), TEMP_SIBLING_HEX / 2));
    temp = target.parent_path() / name;
    int fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(create_mode));
    if (fd < 0) {
      if (errno == EINTR || errno == EEXIST) continue;
      fail("cannot create a temporary file for", shown, errno);
    }
    FileHandle file(fd);
    // A clean-up that found the new file before it was locked takes it for
    // a killed writer's and removes it: then another name is taken. A file
    // system without these locks leaves the file unlocked, and the clean-up,
    // which cannot lock it either, leaves it alone.
    const int err = flock_without_eintr(fd, LOCK_EX | LOCK_NB);
    if (err == EWOULDBLOCK || (err == 0 && !names_file_open_on(dirfd, temp, fd))) continue;
    return file;
  }
  fail("cannot create a temporary file for", shown, EEXIST);
}

// write_file_atomic at `target`, relative to `dirfd` (or absolute); the
// folder is synced by `sync_folder`.
void write_atomic_at(int dirfd, const fs::path& target, const fs::path& shown,
                     const std::function<void(const ChunkWriter&)>& produce, const AtomicWriteOptions& options,
                     const std::function<void()>& sync_folder) {
  // Final permission bits: asked for, else those of the file being replaced,
  // else what a plain create gives (0666 less the umask).
  std::optional<unsigned> final_mode = options.mode;
  if (!final_mode) {
    struct stat st {};
    if (::fstatat(dirfd, target.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) final_mode = st.st_mode & 07777;
  }
  fs::path temp;
  FileHandle file = open_temp_sibling(dirfd, target, shown, final_mode ? 0600 : 0666, temp);
  try {
    produce([&](std::string_view chunk) {
      try {
        file.write_all(chunk);
      } catch (const FileError& e) {
        throw FileError("cannot write " + shown.string() + ": " + std::strerror(e.code()), e.code());
      }
    });
    if (final_mode && ::fchmod(file.fd(), static_cast<mode_t>(*final_mode)) != 0)
      fail("cannot set the mode of", shown, errno);
    if (options.durable && ::fsync(file.fd()) != 0) fail("cannot sync", shown, errno);
    // The writer's lock stays on the temporary through its rename: a copy of
    // the descriptor keeps it once the file is closed.
    const FileHandle lock(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));
    try {
      file.close();
    } catch (const FileError& e) {
      fail("cannot write", shown, e.code());
    }
    if (::renameat(dirfd, temp.c_str(), dirfd, target.c_str()) != 0) fail("cannot replace", shown, errno);
  } catch (...) {
    file = FileHandle();
    if (::unlinkat(dirfd, temp.c_str(), 0) != 0 && errno != ENOENT)
      files_logger()->warn("could not remove temporary file {}: {}", temp.string(), std::strerror(errno));
    throw;
  }
  if (options.replaced) options.replaced();
  if (options.durable) sync_folder();
}

// fsync of the folder open on `fd`; `shown` names it in errors.
void sync_folder_fd(int fd, const fs::path& shown) {
  // Some file systems cannot sync a directory; the rename itself has happened.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) fail("cannot sync folder", shown, errno);
}

}  // namespace

// --- FileHandle ---------------------------------------------------------------

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

void FileHandle::write_all(std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(std::string("write failed: ") + std::strerror(errno), errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void FileHandle::sync() {
  if (::fsync(fd_) != 0) throw FileError(std::string("fsync failed: ") + std::strerror(errno), errno);
}

void FileHandle::close() {
  if (fd_ < 0) return;
  int fd = release();
  if (::close(fd) != 0 && errno != EINTR)
    throw FileError(std::string("close failed: ") + std::strerror(errno), errno);
}

// --- Atomic replacement -------------------------------------------------------

void write_file_atomic(const fs::path& path, std::string_view data, const AtomicWriteOptions& options) {
  write_file_atomic(path, [data](const ChunkWriter& write) { write(data); }, options);
}

void write_file_atomic(const fs::path& path, const std::function<void(const ChunkWriter&)>& produce,
                       const AtomicWriteOptions& options) {
  write_atomic_at(AT_FDCWD, path, path, produce, options, [&] { sync_dir(folder_of(path)); });
}

void write_file_atomic(const Folder& folder, std::string_view name,
                       const std::function<void(const ChunkWriter&)>& produce, const AtomicWriteOptions& options) {
  const fs::path shown = folder.path() / std::string(name);
  write_atomic_at(folder.fd(), fs::path(std::string(name)), shown, produce, options, [&] { folder.sync(); });
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("cannot open folder", dir, errno);
  const FileHandle folder(fd);
  sync_folder_fd(fd, dir);
}

// --- Private files ------------------------------------------------------------

namespace {

// A private file `name` opened in the folder `dirfd` (AT_FDCWD: `name` is a
// path), `access` O_WRONLY or O_RDWR; `shown` names it in errors.
FileHandle open_private_at(int dirfd, const char* name, const fs::path& shown, int access, PrivateOpen how) {
  int flags = access | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  switch (how) {
    case PrivateOpen::Truncate: flags |= O_TRUNC; break;
    case PrivateOpen::Append: flags |= O_APPEND; break;
    case PrivateOpen::Exclusive: flags |= O_EXCL; break;
  }
  int fd;
  do {
    fd = ::openat(dirfd, name, flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) throw FileError("refusing to open a symbolic link: " + shown.string(), ELOOP);
    fail("cannot open", shown, errno);
  }
  FileHandle file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("cannot inspect", shown, errno);
  if (!S_ISREG(st.st_mode)) throw FileError("not a regular file: " + shown.string(), EINVAL);
  // O_NONBLOCK only kept a FIFO at this name from blocking the open.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) fail("cannot make private", shown, errno);
  return file;
}

}  // namespace

FileHandle open_private_file(const fs::path& path, PrivateOpen how) {
  return open_private_at(AT_FDCWD, path.c_str(), path, O_WRONLY, how);
}

FileHandle open_private_file(const Folder& folder, std::string_view name, PrivateOpen how) {
  const std::string entry(name);
  return open_private_at(folder.fd(), entry.c_str(), folder.path() / entry, O_RDWR, how);
}

void write_private_file(const fs::path& path, std::string_view data) {
  FileHandle file = open_private_file(path, PrivateOpen::Truncate);
  try {
    file.write_all(data);
    file.sync();
    file.close();
  } catch (const FileError& e) {
    fail("cannot write", path, e.code());
  }
}

FileHandle create_new_file(const fs::path& path, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("cannot create", path, errno);
  return FileHandle(fd);
}

void move_into_place(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail("cannot move into place", to, errno);
}

// --- Reading ------------------------------------------------------------------

namespace {

// Whether `path` names a regular file, looked up as an open with
// `open_flags` would (the last link not followed under O_NOFOLLOW).
bool names_regular_file(const fs::path& path, int open_flags) {
  struct stat st {};
  const int at = (open_flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
  return ::fstatat(AT_FDCWD, path.c_str(), &st, at) == 0 && S_ISREG(st.st_mode);
}

// Opens `path` for reading. What is not a regular file opens without
// waiting: a FIFO opens at once whether or not a writer has come, and
// read_some waits for its data instead, where the interrupt can end the wait.
// A regular file that another process holds a lease on (a file server's
// oplock) opens as it always did, once the lease is broken: a non-blocking
// open of it starts the break and is refused with EWOULDBLOCK, and it is
// asked again after short pauses until the holder gives the lease up or the
// kernel breaks it (lease-break-time). The pauses, unlike a blocking open
// that the stop handlers' SA_RESTART would restart, end on the interrupt
// flag (Interrupted). EWOULDBLOCK from anything else is the open's failure.
int open_for_reading(const fs::path& path, int extra_flags) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags;
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    const int fd = ::open(path.c_str(), flags);
    if (fd >= 0) return fd;
    if (errno == EWOULDBLOCK) {
      if (!names_regular_file(path, flags)) {
        errno = EWOULDBLOCK;
        return -1;
      }
      detail::poll_or_interrupt(nullptr, 0, std::chrono::steady_clock::now() + pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
      continue;
    }
    if (errno != EINTR) return fd;
    check_interrupt();
  }
}

// Reads at most `n` bytes into `buf`; 0 at the end. A regular file is read at
// once. Anything else (a pipe, a FIFO, a terminal, a device) is read once it
// polls readable, which for a FIFO also means that a writer came (read()
// gives 0 before one has), and the wait ends on the interrupt flag
// (Interrupted), however long the other end stalls.
std::size_t read_some(int fd, bool regular, char* buf, std::size_t n, const fs::path& path) {
  for (;;) {
    if (!regular) {
      pollfd p{fd, POLLIN, 0};
      detail::poll_or_interrupt(&p, 1, std::chrono::steady_clock::time_point::max());
    }
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) {
      check_interrupt();
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
    fail("cannot read", path, errno);
  }
}

// An input that open_for_reading opened, and what it is.
struct Input {
  FileHandle file;
  struct stat st {};
  bool regular() const { return S_ISREG(st.st_mode); }
};

// Takes `fd` (open_for_reading's) and inspects it. A regular file is read
// blocking again: reading it never waits on anyone.
Input inspect(int fd, const fs::path& path) {
  Input in{FileHandle(fd), {}};
  if (::fstat(fd, &in.st) != 0) fail("cannot inspect", path, errno);
  if (in.regular()) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return in;
}

// Reads an input to its end.
std::string read_rest(const Input& in, const fs::path& path) {
  std::string out;
  if (in.regular() && in.st.st_size > 0) out.reserve(static_cast<std::size_t>(in.st.st_size));
  char buf[65536];
  while (const std::size_t n = read_some(in.file.fd(), in.regular(), buf, sizeof buf, path)) out.append(buf, n);
  return out;
}

// Nothing when missing and `missing_ok`.
std::optional<std::string> read_whole(const fs::path& path, bool missing_ok) {
  const int fd = open_for_reading(path, 0);
  if (fd < 0) {
    if (missing_ok && errno == ENOENT) return std::nullopt;
    fail("cannot open", path, errno);
  }
  const Input in = inspect(fd, path);
  if (S_ISDIR(in.st.st_mode)) fail("cannot read", path, EISDIR);
  return read_rest(in, path);
}

[[noreturn]] void untrusted(const fs::path& path, const std::string& reason) {
  throw UntrustedFileError(path.string() + " " + reason, 0);
}

}  // namespace

std::string read_file(const fs::path& path) { return *read_whole(path, false); }

std::optional<std::string> read_file_if_exists(const fs::path& path) { return read_whole(path, true); }

std::string read_file_from(const fs::path& path, std::uint64_t offset, std::size_t max_bytes) {
  const int fd = open_for_reading(path, 0);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    fail("cannot open", path, errno);
  }
  const Input in = inspect(fd, path);
  if (!in.regular() || static_cast<std::uint64_t>(in.st.st_size) <= offset) return {};
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, in.st.st_size - offset)), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(in.file.fd(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read", path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

void read_file_in_pieces(const fs::path& path, const std::function<void(std::uint64_t size)>& opened,
                         const ChunkWriter& take, std::size_t piece_size) {
  const int fd = open_for_reading(path, 0);
  if (fd < 0) fail("cannot open", path, errno);
  const Input in = inspect(fd, path);
  if (S_ISDIR(in.st.st_mode)) fail("cannot read", path, EISDIR);
  if (opened) opened(in.regular() ? static_cast<std::uint64_t>(in.st.st_size) : 0);
  std::string buf(std::max<std::size_t>(piece_size, 1), '\0');
  while (const std::size_t n = read_some(in.file.fd(), in.regular(), buf.data(), buf.size(), path))
    take(std::string_view(buf.data(), n));
}

std::string read_regular_file(const fs::path& path, std::size_t max_bytes) {
  const int fd = open_for_reading(path, 0);
  if (fd < 0) fail("cannot open", path, errno);
  const Input in = inspect(fd, path);
  if (!in.regular()) throw NotRegularFileError(path.string() + " is not a regular file", 0);
  const std::string too_large = path.string() + " is larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::uintmax_t>(in.st.st_size) > max_bytes) throw FileTooLargeError(too_large, EFBIG);
  std::string out;
  out.reserve(static_cast<std::size_t>(in.st.st_size));
  char buf[65536];
  while (const std::size_t n = read_some(in.file.fd(), true, buf, sizeof buf, path)) {
    // The file may have grown since it was inspected.
    if (out.size() + n > max_bytes) throw FileTooLargeError(too_large, EFBIG);
    out.append(buf, n);
  }
  return out;
}

std::string read_own_file(const fs::path& path) {
  const int fd = open_for_reading(path, O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ELOOP) untrusted(path, "is a symbolic link");
    fail("cannot open", path, errno);
  }
  const Input in = inspect(fd, path);
  if (!in.regular()) untrusted(path, "is not a regular file");
  if (in.st.st_uid != ::geteuid()) untrusted(path, "is owned by another user");
  if ((in.st.st_mode & (S_IWGRP | S_IWOTH)) != 0) untrusted(path, "is writable by group or others");
  return read_rest(in, path);
}

bool remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  fail("cannot remove", path, errno);
}

fs::path follow_links(const fs::path& path) {
  // As many hops as the kernel follows in one lookup before it gives up with
  // ELOOP. SQLite resolves a store's path itself and follows more (100), so
  // a path we accept is one the kernel and SQLite resolve alike.
  constexpr int MOST_LINKS = 40;
  const auto too_many = [&path]() {
    throw FileError(path.string() + ": too many symbolic links (a loop, or more than " +
                        std::to_string(MOST_LINKS) + ")",
                    ELOOP);
  };
  fs::path at = path;
  for (int hop = 0;; ++hop) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(at, ec);
    // The folders on the way there go round or run too long.
    if (ec == std::errc::too_many_symbolic_link_levels) too_many();
    if (ec || !fs::is_symlink(status)) return at;
    if (hop == MOST_LINKS) too_many();
    const fs::path target = fs::read_symlink(at, ec);
    if (ec) return path;
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
}

std::uint64_t file_system_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail("cannot inspect", path, errno);
  return static_cast<std::uint64_t>(st.st_dev);
}

bool folder_is_writable(const fs::path& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::access(path.c_str(), W_OK | X_OK) == 0;
}

std::optional<std::string> full_disk_text(const fs::path& folder, std::uintmax_t full_below) {
  std::error_code ec;
  const fs::path shown = folder.empty() ? fs::path(".") : folder;
  const fs::space_info space = fs::space(shown, ec);
  if (ec || space.available > full_below) return std::nullopt;
  const std::uintmax_t free = space.available;
  const std::string room = free >= 1'000'000 ? fmt::format("{:.0f} MB free", static_cast<double>(free) / 1e6)
                                             : fmt::format("{} bytes free", free);
  return "the disk holding " + shown.string() + " is full (" + room + ")";
}

bool is_disk_full_error(int code) noexcept { return code == ENOSPC || code == EDQUOT; }

void narrow_to_owner_only(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return;
  if (st.st_uid != ::geteuid()) {
    files_logger()->warn("file {} is open to others and belongs to another user; it is left as it is",
                         path.string());
    return;
  }
  if (::chmod(path.c_str(), 0600) != 0)
    files_logger()->warn("could not make file {} private: {}", path.string(), std::strerror(errno));
}

// --- Folders ------------------------------------------------------------------

void ensure_private_dir(const fs::path& path, bool narrow_existing) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) fail("cannot use as a folder", path, ENOTDIR);
    if (!narrow_existing || (st.st_mode & 077) == 0) return;
    if (st.st_uid != ::geteuid()) {
      files_logger()->warn("folder {} is open to others and belongs to another user; it is left as it is",
                           path.string());
      return;
    }
    if (::chmod(path.c_str(), st.st_mode & 0700) != 0)
      files_logger()->warn("could not make folder {} private: {}", path.string(), std::strerror(errno));
    return;
  }
  if (errno != ENOENT) fail("cannot inspect", path, errno);
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    // create_directories reports EEXIST for a folder on the way that another
    // process made and removed again between its mkdir and its check: that
    // folder is made again, a few times at most (a file in the way keeps
    // answering EEXIST).
    for (int attempt = 1;; ++attempt) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (!ec) break;
      if (ec.value() != EEXIST || attempt >= 5) fail("cannot create folder", parent, ec.value());
    }
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno != EEXIST) fail("cannot create folder", path, errno);
    // Made by someone else meanwhile: check it as an existing one.
    ensure_private_dir(path, narrow_existing);
    return;
  }
  // mkdir's mode passes through the umask; set it exactly.
  if (::chmod(path.c_str(), 0700) != 0) fail("cannot make private", path, errno);
}

// --- Folders held open ----------------------------------------------------------

namespace {

// Opens the folder at `path` (links followed); -1 with errno when it cannot.
int open_folder_fd(const fs::path& path) {
  const fs::path at = path.empty() ? fs::path(".") : path;
  int fd;
  do {
    fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::optional<FileIdentity> identity_of(const fs::path& path) noexcept {
  struct stat st {};
  if (::stat(path.empty() ? "." : path.c_str(), &st) != 0) return std::nullopt;
  return identity_from(st);
}

Folder Folder::open(const fs::path& path) {
  const int fd = open_folder_fd(path);
  if (fd < 0) fail("cannot open folder", path, errno);
  FileHandle handle(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("cannot inspect", path, errno);
  return Folder(std::move(handle), path, identity_from(st));
}

Folder Folder::make(const fs::path& path) {
  std::vector<fs::path> made;
  fs::path prefix;
  for (const fs::path& part : path) {
    prefix /= part;
    // "." and ".." are the kernel's to resolve; the root and every folder
    // that stands (a link to one included) are there already.
    if (part == "." || part == ".." || part == part.root_path() || part.empty()) continue;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) == 0 || errno != ENOENT) continue;
    if (::mkdir(prefix.c_str(), 0777) == 0) {
      made.push_back(prefix);
    } else if (errno != EEXIST) {
      const int err = errno;
      for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
      fail("cannot create folder", prefix, err);
    }
  }
  try {
    Folder folder = open(path);
    folder.made_ = std::move(made);
    return folder;
  } catch (...) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
    throw;
  }
}

fs::path Folder::resolved() const {
  std::error_code ec;
  fs::path where = fs::read_symlink("/proc/self/fd/" + std::to_string(fd()), ec);
  if (!ec && where.is_absolute()) return where;
  // Without /proc: the path it was opened by, resolved now.
  where = fs::weakly_canonical(fs::absolute(path_.empty() ? fs::path(".") : path_), ec);
  return ec ? path_ : where;
}

FolderEntry Folder::entry(std::string_view name, bool follow) const {
  const std::string entry_name(name);
  struct stat st {};
  if (::fstatat(fd(), entry_name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return {};
  FolderEntry found;
  if (S_ISREG(st.st_mode)) {
    found.kind = EntryKind::Regular;
    found.size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    found.kind = EntryKind::Folder;
  } else if (S_ISLNK(st.st_mode)) {
    found.kind = EntryKind::Link;
  } else {
    found.kind = EntryKind::Other;
  }
  return found;
}

std::optional<std::string> Folder::head(std::string_view name, std::size_t n, bool follow) const {
  if (entry(name, follow).kind != EntryKind::Regular) return std::nullopt;
  const std::string entry_name(name);
  // O_NONBLOCK: what was swapped for a FIFO since the look opens at once.
  int raw;
  do {
    raw = ::openat(fd(), entry_name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::nullopt;
  const FileHandle file(raw);
  struct stat st {};
  if (::fstat(raw, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(raw, out.data() + got, n - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

std::vector<std::string> Folder::names() const {
  // A descriptor of its own, so the listing starts at the beginning.
  const int raw = ::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) fail("cannot list folder", path_, errno);
  DIR* dir = ::fdopendir(raw);
  if (dir == nullptr) {
    const int err = errno;
    ::close(raw);
    fail("cannot list folder", path_, err);
  }
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

void Folder::sync() const { sync_folder_fd(fd(), path_); }

bool Folder::remove(std::string_view name) const {
  const std::string entry_name(name);
  if (::unlinkat(fd(), entry_name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  fail("cannot remove", path_ / entry_name, errno);
}

void Folder::check_in_place() const {
  const fs::path shown = path_.empty() ? fs::path(".") : path_;
  const auto now = identity_of(shown);
  if (now && *now == identity_) return;
  throw FolderMoved(shown.string() + " was moved or replaced meanwhile: it no longer leads to the folder it named", 0);
}

fs::path Folder::path_to(std::string_view name) const {
  check_in_place();
  return (path_.empty() ? fs::path(".") : path_) / std::string(name);
}

std::optional<std::string> temp_sibling_target(std::string_view file_name) {
  const std::size_t tail = TEMP_SIBLING_TAG.size() + TEMP_SIBLING_HEX;
  if (file_name.size() <= 1 + tail || file_name.front() != '.') return std::nullopt;
  const std::string_view hex = file_name.substr(file_name.size() - TEMP_SIBLING_HEX);
  const std::string_view tag = file_name.substr(file_name.size() - tail, TEMP_SIBLING_TAG.size());
  if (tag != TEMP_SIBLING_TAG ||
      !std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return std::string(file_name.substr(1, file_name.size() - 1 - tail));
}

std::vector<std::string> remove_abandoned_temp_siblings(const Folder& folder,
                                                        const std::function<bool(std::string_view name)>& ours) {
  std::vector<std::string> removed;
  for (const std::string& name : folder.names()) {
    const auto target = temp_sibling_target(name);
    if (!target || !ours(*target)) continue;
    // Never through a link, and a FIFO opens without waiting.
    int raw;
    do {
      raw = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) continue;
    const FileHandle file(raw);
    struct stat st {};
    if (::fstat(raw, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Held: its writer is at work. Taken, it stays taken while the file goes,
    // so a writer that made it just now finds it gone and takes another name.
    if (flock_without_eintr(raw, LOCK_EX | LOCK_NB) != 0) continue;
    if (!names_file_open_on(folder.fd(), name, raw)) continue;
    if (::unlinkat(folder.fd(), name.c_str(), 0) == 0) {
      removed.push_back(name);
    } else {
      files_logger()->debug("could not remove {}: {}", (folder.path() / name).string(), std::strerror(errno));
    }
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

void Folder::take_back_made() noexcept {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it)
    if (::rmdir(it->c_str()) != 0) break;
  made_.clear();
}

}  // namespace orvel::platform
