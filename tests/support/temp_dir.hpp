#pragma once
// A fresh private directory removed with everything in it at scope end.
#include <filesystem>
#include <string>
#include <vector>

namespace orvel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes a file (creating parent folders) and returns its path.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;
  std::string read(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

// What is below `dir`, sorted: each entry's path relative to it, and a
// link's target ("db/store.db -> ../end/store.db").
std::vector<std::string> entries_below(const std::filesystem::path& dir);

// `links` symbolic links in a row in `folder` (made when missing), l0 to l1
// and on, the last to `end` (relative to `folder`, and not made); returns
// the path of the first.
std::filesystem::path link_chain(const std::filesystem::path& folder, int links, const std::string& end);

// A file or folder of the source tree, named from the repository root
// ("tests/core/data"). CTest gives the root in ORVEL_SOURCE_DIR; a test binary
// run by hand takes the root it was built from, and when that has moved,
// walks up from its own location (then from the working directory) to the
// folder holding `tests/` and `CMakeLists.txt`.
// Throws std::runtime_error naming the path looked for when it is missing.
std::filesystem::path source_path(const std::string& relative);

}  // namespace orvel::testing
