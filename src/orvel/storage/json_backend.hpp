#pragma once
// JSONBackend: a whole store in memory and in one JSON file.
//
// The file is read once, by the constructor; every change rewrites the whole
// file before the operation returns (write-through). The document is
//   {"metadata": {"created_at", "last_modified", "schema_version",
//                 "node_count", "edge_count"},
//    "nodes": [node records...], "edges": [edge records...]}
// with two-space indentation and ASCII escapes. A rewrite goes to a temporary
// sibling that is synced and renamed over the file, so a failed rewrite leaves
// the previous file whole; the change stays in memory, the backend stays
// dirty, and close(), flush() or the next change writes again.
//
// Like MemoryBackend it shares node and edge objects with its callers. It
// assumes it is the file's only writer and is meant for one caller at a time.
#include <filesystem>
#include <string_view>

#include "orvel/storage/memory_backend.hpp"

namespace orvel::storage {

class JSONBackend : public MemoryBackend {
 public:
  static constexpr std::string_view SCHEMA_VERSION = "1.0.0";
  static constexpr std::string_view DEFAULT_PATH = "tavo_memory.json";

  // Loads the file when it exists (never writes, never creates a folder).
  // Throws the file system's error for an unreadable file, base::ValueError
  // for a byte-order mark, invalid UTF-8, malformed JSON, a bad time text or a
  // record the node or edge model rejects, base::TypeError for a document of
  // the wrong shape.
  explicit JSONBackend(std::filesystem::path path = std::filesystem::path(DEFAULT_PATH),
                       const base::Clock& clock = base::system_clock());
  ~JSONBackend() override;

  // backend_type "json", the file's path, version SCHEMA_VERSION, empty extra.
  StorageMetadata get_metadata() override;
  // Rewrites the file only when a rewrite failed since the last good one.
  void close() override;
  // Rewrites the file unconditionally.
  void flush();

  const std::filesystem::path& path() const { return path_; }
  // A change has not reached the file yet.
  bool dirty() const;

 protected:
  void on_change() override;

 private:
  void load_from_file();
  void save_to_file();

  std::filesystem::path path_;
  bool dirty_ = false;
};

}  // namespace orvel::storage
