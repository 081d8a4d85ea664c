// Nameless scratch files (O_TMPFILE, else a private name unlinked at once).
#include "orvel/platform/scratch_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orvel/base/digest.hpp"

namespace orvel::platform {

namespace fs = std::filesystem;

namespace {

// Takes the error number as an argument because building the message can itself change errno.
[[noreturn]] void scratch_fail(const std::string& what, const fs::path& path, int err) {
  throw FileError(what + " " + path.string() + ": " + std::strerror(err), err);
}

}  // namespace

namespace {

// A nameless file in the folder open on `dirfd` (AT_FDCWD: `dir` itself);
// `dir` names the folder in errors.
FileHandle create_scratch(int dirfd, const fs::path& dir) {
  // With an open folder, names are resolved against its descriptor, so the file lands in that very
  // folder even if its path has since been renamed or replaced.
  const fs::path at = dirfd == AT_FDCWD ? dir : fs::path(".");
  int fd = ::openat(dirfd, at.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) return FileHandle(fd);
  // Only these three errors lead to the named fallback; any other, such as EACCES, is reported at
  // once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) scratch_fail("cannot create a scratch file in", dir, errno);
  // A file system without nameless files: a private name, unlinked at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path name = at / (".scratch-" + base::hex_encode(base::random_bytes(8).data(), 8));
    // O_EXCL fails with EEXIST when the name is taken, so an existing file is never opened. That
    // case draws a new random name, up to 16 tries in all.
    fd = ::openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      scratch_fail("cannot create a scratch file in", dir, errno);
    }
    FileHandle handle(fd);
    // The open descriptor keeps the data reachable once the name is gone. A failed unlink throws
    // rather than return a file that still has a name.
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) scratch_fail("cannot unlink the scratch file", name, errno);
    return handle;
  }
  scratch_fail("cannot create a scratch file in", dir, EEXIST);
}

}  // namespace

ScratchFile ScratchFile::create(const fs::path& folder) {
  return ScratchFile(create_scratch(AT_FDCWD, folder.empty() ? fs::path(".") : folder));
}

ScratchFile ScratchFile::create(const Folder& folder) { return ScratchFile(create_scratch(folder.fd(), folder.path())); }

void ScratchFile::write_all(std::string_view data) { file_.write_all(data); }

void ScratchFile::rewind() {
  // Reading and writing share one file offset. After write_all it stands behind the last byte,
  // where a read would return 0.
  if (::lseek(file_.fd(), 0, SEEK_SET) < 0) throw FileError(std::string("cannot rewind a scratch file: ") +
                                                                std::strerror(errno), errno);
}

std::size_t ScratchFile::read(char* out, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(file_.fd(), out, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    throw FileError(std::string("cannot read a scratch file: ") + std::strerror(errno), errno);
  }
}

}  // namespace orvel::platform
