#pragma once
// The most disk SQLite's files in one folder take at once while a piece of
// work runs: a store file, its write-ahead log, its journal and the
// temporary files made beside it, counted as SQLite writes, cuts and
// removes them. Measured by a file layer that stands in for the process's
// default one (installed on first use, and passing every call on), so it
// sees every connection made from then on, whichever code opens it.
#include <cstdint>
#include <filesystem>

namespace orvel::testing {

class DiskPeak {
 public:
  // From now on, the files below `folder` (an existing folder, or one made
  // later at that path) are counted; their sizes start from what they hold
  // as they are opened. One at a time. A store opened in `folder` before the
  // first DiskPeak of the process was opened through a file layer of that
  // folder's own, made over the default layer of then, and is not seen:
  // count a folder no store was opened in before.
  explicit DiskPeak(const std::filesystem::path& folder);
  ~DiskPeak();
  DiskPeak(const DiskPeak&) = delete;
  DiskPeak& operator=(const DiskPeak&) = delete;

  // The most bytes the counted files took together so far.
  std::uint64_t peak() const;
  // What they take now.
  std::uint64_t now() const;
};

// What the store file at `db` and its write-ahead log take now, in bytes
// (nothing for one that is not there).
std::uint64_t store_and_log_bytes(const std::filesystem::path& db);

}  // namespace orvel::testing
