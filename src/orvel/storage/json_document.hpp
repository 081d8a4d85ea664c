#pragma once
// Reading and writing the JSON documents of the storage layer (the JSON store
// file and the JSON export file): two-space indentation, one member or element
// per line, ASCII only with \u escapes, no line break after the last brace.
#include <filesystem>
#include <string>

#include "orvel/base/json.hpp"

namespace orvel::storage::detail {

// The document's text in the storage layout.
std::string render_document(const base::Json& document);

// Replaces the file with the document: parent folders created, then a
// temporary sibling written, synced and renamed over the file, so a failed
// write leaves the previous file whole. A new file is private (0600); a
// replaced one keeps its permission bits.
void write_document(const std::filesystem::path& path, const base::Json& document);

// Parses the whole file as one JSON value. The file system's error for a
// missing or unreadable file; base::ValueError for a byte-order mark, invalid
// UTF-8 or malformed JSON.
base::Json read_document(const std::filesystem::path& path);

// The array under `key` of a top-level object: empty when the member is
// missing; base::TypeError when it is anything but an array.
const base::Json& array_member(const base::Json& document, const char* key);

}  // namespace orvel::storage::detail
