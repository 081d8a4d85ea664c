#pragma once
// Helpers shared by the cache reader and the downloader (not a public header).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::embeddings::runtime::detail {

// A single path component we create or follow from data read off the disk or
// the network (commit ids, etags): letters, digits, '.', '_', '-', at most
// 128 characters, not starting with '.'.
bool is_safe_component(std::string_view s);

// The commit id stored in <folder>/refs/<ref>, trimmed, or nullopt when the
// file is missing, unreadable or holds something that is not a safe component.
std::optional<std::string> read_ref(const std::filesystem::path& folder, std::string_view ref);

}  // namespace orvel::embeddings::runtime::detail
