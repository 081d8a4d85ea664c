/*
 * Keeps the inherited in-memory maps and one JSON file in step. Construction reads the file into
 * the maps; from then on reads are served from memory, and each changing operation of the base
 * class ends in on_change, which rewrites the whole file before the caller gets its result. The
 * dirty flag records a change whose rewrite did not finish, so that close can try again. The maps,
 * both times and the flag share the base class's lock, which must be held during a rewrite.
 */
#include "orvel/storage/json_backend.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/storage/json_document.hpp"

namespace orvel::storage {

namespace fs = std::filesystem;

namespace {

// A metadata time: absent, null or "" gives none; other text must be ISO-8601.
std::optional<StoreTime> read_time(const base::Json& metadata, const char* key) {
  const auto it = metadata.find(key);
  if (it == metadata.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw base::TypeError(std::string("metadata \"") + key + "\" must be text, got " +
                          base::py_type_name(*it));
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return StoreTime::parse(text);
}

// Counterpart of read_time: a time that is not set is written as null, which reads back as none.
base::Json time_or_null(const std::optional<StoreTime>& t) {
  return t ? base::Json(t->iso()) : base::Json(nullptr);
}

}  // namespace

JSONBackend::JSONBackend(fs::path path, const base::Clock& clock)
    : MemoryBackend(clock), path_(std::move(path)) {
  // Drops the creation time the base constructor stamped; load_from_file sets it from the file, or
  // from the clock for a new store.
  created_at_.reset();
  last_modified_.reset();
  load_from_file();
}

// Writes nothing: a change still marked dirty needs close() or flush() before this point.
JSONBackend::~JSONBackend() = default;

void JSONBackend::load_from_file() {
  std::error_code ec;
  if (!fs::exists(path_, ec)) {
    // A new store: nothing on disk until the first rewrite.
    created_at_ = StoreTime(clock().now());
    return;
  }
  const base::Json document = detail::read_document(path_);
  if (!document.is_object())
    throw base::TypeError(std::string("JSON store must hold a JSON object, got ") +
                          base::py_type_name(document));
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const base::Json& no_metadata = *new base::Json(base::Json::object());
  // Only a missing member counts as empty metadata; one that is present but null fails the object
  // test below.
  const auto meta_it = document.find("metadata");
  const base::Json& metadata = meta_it == document.end() ? no_metadata : *meta_it;
  if (!metadata.is_object())
    throw base::TypeError(std::string("JSON store \"metadata\" must be a JSON object, got ") +
                          base::py_type_name(metadata));
  std::optional<StoreTime> created = read_time(metadata, "created_at");
  std::optional<StoreTime> modified = read_time(metadata, "last_modified");

  // Both maps are built locally, so a record that throws leaves the members untouched. A repeated
  // id keeps its first position and takes the last record: a, b, a loads as a, b, with a from the
  // third record.
  base::OrderedMap<std::string, NodePtr> nodes;
  for (const auto& record : detail::array_member(document, "nodes")) {
    NodePtr node = core::get_node_class()->from_dict(record, clock());
    // The id is copied first because the node pointer is moved away in the next call.
    const std::string id = node->id;
    nodes.insert_or_assign(id, std::move(node));
  }
  base::OrderedMap<std::string, EdgePtr> edges;
  for (const auto& record : detail::array_member(document, "edges")) {
    EdgePtr edge = core::MemoryEdge::from_dict(record, clock());
    const std::string id = edge->id;
    edges.insert_or_assign(id, std::move(edge));
  }

  std::lock_guard held(mu_);
  nodes_ = std::move(nodes);
  edges_ = std::move(edges);
  created_at_ = created;
  last_modified_ = modified;
}

// The caller holds mu_. The time is stamped before the document is built so that the file carries
// it. The two counts are informative only: loading never reads them.
void JSONBackend::save_to_file() {
  last_modified_ = StoreTime(clock().now());
  base::Json metadata = base::Json::object();
  metadata["created_at"] = time_or_null(created_at_);
  metadata["last_modified"] = time_or_null(last_modified_);
  metadata["schema_version"] = std::string(SCHEMA_VERSION);
  metadata["node_count"] = nodes_.size();
  metadata["edge_count"] = edges_.size();

  base::Json nodes = base::Json::array();
  for (const auto& [id, node] : nodes_) nodes.push_back(node->to_dict());
  base::Json edges = base::Json::array();
  for (const auto& [id, edge] : edges_) edges.push_back(edge->to_dict());

  base::Json document = base::Json::object();
  document["metadata"] = std::move(metadata);
  document["nodes"] = std::move(nodes);
  document["edges"] = std::move(edges);
  detail::write_document(path_, document);
  // Reached only after a finished write; an exception above leaves a flag set by on_change in
  // place.
  dirty_ = false;
}

// Does not call the base version, since save_to_file stamps last_modified_ itself. The flag goes
// up before the write, so a rewrite that throws leaves the change marked.
void JSONBackend::on_change() {
  dirty_ = true;
  save_to_file();
}

StorageMetadata JSONBackend::get_metadata() {
  std::lock_guard held(mu_);
  StorageMetadata meta("json");
  meta.path = path_.string();
  meta.node_count = static_cast<std::int64_t>(nodes_.size());
  meta.edge_count = static_cast<std::int64_t>(edges_.size());
  meta.created_at = created_at_;
  meta.last_modified = last_modified_;
  meta.version = std::string(SCHEMA_VERSION);
  return meta;
}

void JSONBackend::close() {
  std::lock_guard held(mu_);
  if (dirty_) save_to_file();
}

void JSONBackend::flush() {
  std::lock_guard held(mu_);
  save_to_file();
}

bool JSONBackend::dirty() const {
  std::lock_guard held(mu_);
  return dirty_;
}

}  // namespace orvel::storage
