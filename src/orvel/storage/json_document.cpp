/*
 * Renders, writes and reads whole JSON documents for the storage layer, and hands out their record
 * arrays. Parsing and rendering go through the base JSON helpers, file access through the platform
 * ones.
 */
#include "orvel/storage/json_document.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/platform/files.hpp"

namespace orvel::storage::detail {

namespace fs = std::filesystem;

std::string render_document(const base::Json& document) {
  base::JsonStyle style;
  style.indent = 2;
  style.ensure_ascii = true;
  return base::dumps(document, style);
}

void write_document(const fs::path& path, const base::Json& document) {
  // Rendered before any folder or file is touched, so a failure here changes nothing on disk.
  const std::string text = render_document(document);
  const fs::path parent = path.parent_path();
  // A bare name such as store.json has an empty parent, so there is no folder to create.
  if (!parent.empty()) fs::create_directories(parent);
  platform::AtomicWriteOptions options;
  std::error_code ec;
  if (!fs::exists(path, ec)) options.mode = 0600;
  platform::write_file_atomic(path, text, options);
}

base::Json read_document(const fs::path& path) {
  const std::string text = platform::read_file(path);
  // Without the casts a signed char holding 0xEF would compare as -17 and never match.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    throw base::ValueError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  return base::loads(text);
}

// The result may refer into the document, so it must not outlive it. Callers check for an object
// first, because find on another JSON type reports the key as missing and would yield the empty
// array.
const base::Json& array_member(const base::Json& document, const char* key) {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const base::Json& empty = *new base::Json(base::Json::array());
  const auto it = document.find(key);
  if (it == document.end()) return empty;
  if (!it->is_array())
    throw base::TypeError(std::string("\"") + key + "\" must be a JSON array, got " +
                          base::py_type_name(*it));
  return *it;
}

}  // namespace orvel::storage::detail
