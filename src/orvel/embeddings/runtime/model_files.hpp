#pragma once
// Reading the small JSON files of a model directory (not a public header).
#include <filesystem>
#include <optional>

#include "orvel/base/json.hpp"

namespace orvel::embeddings::runtime::detail {

// The parsed file, or nullopt when it does not exist. Throws
// ModelFormatError naming the file when it is not valid JSON.
std::optional<orvel::base::Json> read_json_file(const std::filesystem::path& path);

}  // namespace orvel::embeddings::runtime::detail
