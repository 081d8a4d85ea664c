#pragma once
// A file system of a test's own, small enough to fill: a tmpfs mounted in a
// mount namespace of the calling process's own (in a user namespace of its
// own when it is not root), so it is called in a forked child
// (status_of_child), which it changes for good.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace orvel::testing {

// A tmpfs of `size` ("16m") on `folder`; 0, or 77 when the machine allows
// neither namespace (a test then skips).
inline int mount_small_file_system(const std::filesystem::path& folder, const std::string& size) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0 ? ::unshare(CLONE_NEWNS) != 0 : ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
  if (uid != 0) {
    const auto put = [](const char* file, const std::string& text) {
      std::ofstream out(file);
      out << text;
      return static_cast<bool>(out.flush());
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) ||
        !put("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid)))
      return 77;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return 77;
  return 0;
}

// Fills the file system of `folder` with the file `ballast` until `leave`
// bytes are free there (about: to the block).
inline void fill_leaving(const std::filesystem::path& folder, const std::filesystem::path& ballast,
                         std::uint64_t leave) {
  const std::uint64_t available = std::filesystem::space(folder).available;
  std::ofstream fill(ballast, std::ios::binary | std::ios::app);
  const std::string block(1 << 16, 'b');
  for (std::uint64_t left = available > leave ? available - leave : 0; left > 0;) {
    const std::uint64_t n = std::min<std::uint64_t>(left, block.size());
    fill.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

}  // namespace orvel::testing
