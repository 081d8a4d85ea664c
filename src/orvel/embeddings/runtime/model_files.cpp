/*
 * Reads one JSON file of a model directory whole and parses it, telling apart a file that is
 * absent, one that cannot be opened and one that does not parse.
 */
#include "orvel/embeddings/runtime/model_files.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "orvel/embeddings/runtime/errors.hpp"

namespace orvel::embeddings::runtime::detail {

std::optional<orvel::base::Json> read_json_file(const std::filesystem::path& path) {
  std::error_code ec;
  // A directory of that name or a failed status query also counts as absent.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw orvel::base::Error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  try {
    return orvel::base::loads(ss.str());
  } catch (const std::exception& e) {
    throw ModelFormatError(path.filename().string() + ": " + e.what());
  }
}

}  // namespace orvel::embeddings::runtime::detail
