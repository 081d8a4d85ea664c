#pragma once
// A benchmark's private scratch folder (random name, owner only), removed
// with everything in it at the end.
#include <filesystem>
#include <string>
#include <system_error>

#include "orvel/base/digest.hpp"

namespace orvel::bench {

class ScratchDir {
 public:
  // The folder "<prefix><random>" in the system's temporary folder.
  explicit ScratchDir(const std::string& prefix)
      : path_(std::filesystem::temp_directory_path() / (prefix + orvel::base::uuid4())) {
    std::filesystem::create_directories(path_);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A store path not used before: "<stem>-<random>.db".
  std::filesystem::path fresh(const std::string& stem) const {
    return path_ / (stem + "-" + orvel::base::uuid4() + ".db");
  }

 private:
  std::filesystem::path path_;
};

}  // namespace orvel::bench
