#pragma once
// Opening shared libraries at run time, and finding one by its short name the
// way the system loader would, without opening it.
//
// A library is only ever opened by an absolute path that the caller found
// itself; a short name is never handed to the loader's own search. Handles
// are never closed: what was opened stays mapped for the life of the process.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/errors.hpp"

namespace orvel::platform {

// The system loader refused a library; the message is its reason.
class SharedLibraryError : public orvel::base::Error {
 public:
  using Error::Error;
};

// Opens the library at `path` (dlopen with RTLD_NOW | RTLD_LOCAL). Throws SharedLibraryError with the loader's
// reason. The returned handle is never closed.
void* open_shared_library(const std::filesystem::path& path);
// The address of `name` in an opened library, or nullptr.
void* shared_library_symbol(void* handle, const char* name) noexcept;

// The file that the system's library search would find for `short_name`, as
// an absolute path, or nothing: the first file named lib<short_name>.so or
// lib<short_name>.so.* in the folders of shared_library_search_dirs().
// Errors count as not found.
std::optional<std::filesystem::path> find_shared_library(std::string_view short_name);
// The same search over the given folders, in order (lexically first match in
// a folder).
std::optional<std::filesystem::path> find_shared_library_in(std::string_view short_name,
                                                            const std::vector<std::filesystem::path>& dirs);
// LD_LIBRARY_PATH (environment overlay first), the folders that
// /etc/ld.so.conf lists, then the standard folders.
std::vector<std::filesystem::path> shared_library_search_dirs();
// The folders that an ld.so.conf file lists, following its "include" lines
// (glob patterns, relative to the file's folder when not absolute). A missing
// file gives none.
std::vector<std::filesystem::path> ld_so_conf_dirs(const std::filesystem::path& conf);

}  // namespace orvel::platform
