#pragma once
// A scratch file with no name: created in a given folder (so it lives on the
// same file system as the work it serves), owner-only, and gone from the disk
// as soon as it is closed or its process dies. Written once front to back,
// then read back front to back.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "orvel/platform/files.hpp"

namespace orvel::platform {

class ScratchFile {
 public:
  // Throws FileError when the folder takes no new file.
  static ScratchFile create(const std::filesystem::path& folder);
  // The same, in the folder held open by `folder`.
  static ScratchFile create(const Folder& folder);
  ScratchFile(ScratchFile&&) noexcept = default;
  ScratchFile& operator=(ScratchFile&&) noexcept = default;

  void write_all(std::string_view data);
  // Starts reading from the beginning.
  void rewind();
  // Up to `n` bytes into `out`; 0 at the end. Throws FileError.
  std::size_t read(char* out, std::size_t n);

 private:
  explicit ScratchFile(FileHandle file) : file_(std::move(file)) {}
  FileHandle file_;
};

}  // namespace orvel::platform
