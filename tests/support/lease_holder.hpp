#pragma once
// Another process's lease on a file, as a file server holds an oplock for
// its client: an open of the file waits until the holder gives it up.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace orvel::testing {

namespace fs = std::filesystem;

// A process that holds a write lease on `path`, as a file server holds an
// oplock for its client: an open of the file by another process waits until
// the holder gives the lease up, `release_after` after the open asked it to;
// never, when `release_after` is nothing (the kernel then breaks the lease
// itself after lease-break-time, 45 s by default).
class LeaseHolder {
 public:
  LeaseHolder(const fs::path& path, std::optional<std::chrono::milliseconds> release_after) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      sigset_t io;
      sigemptyset(&io);
      sigaddset(&io, SIGIO);
      ::sigprocmask(SIG_BLOCK, &io, nullptr);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const char taken = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
      if (::write(ready[1], &taken, 1) != 1 || taken != 'y') ::_exit(1);
      int signum = 0;
      ::sigwait(&io, &signum);
      if (release_after) {
        std::this_thread::sleep_for(*release_after);
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
      }
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char taken = 'n';
    if (pid_ > 0 && ::read(ready[0], &taken, 1) != 1) taken = 'n';
    ::close(ready[0]);
    taken_ = taken == 'y';
  }
  ~LeaseHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool taken() const { return taken_; }

 private:
  pid_t pid_ = -1;
  bool taken_ = false;
};

// A file of "abc" under `dir` that another process can take a lease on;
// empty when this file system or kernel gives none.
inline fs::path leasable_file(const TempDir& dir, const std::string& name = "leased") {
  const fs::path file = dir.write(name, "abc");
  ::chmod(file.c_str(), 0600);
  const LeaseHolder probe(file, std::chrono::milliseconds(0));
  return probe.taken() ? file : fs::path();
}

// Whether an open of `file` waits now for a lease on it to be given up (the
// kernel lists the lease as breaking).
inline bool lease_breaking(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find(" LEASE ") != std::string::npos && line.find("BREAKING") != std::string::npos &&
        line.find(inode) != std::string::npos)
      return true;
  return false;
}

}  // namespace orvel::testing
