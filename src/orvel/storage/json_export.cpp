// JSON export and import of a whole store through the contract.
#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/storage/backend.hpp"
#include "orvel/storage/json_document.hpp"
#include "orvel/storage/protocol_log.hpp"

namespace orvel::storage {

std::filesystem::path StorageBackend::export_json(const std::filesystem::path& file_path) {
  // The whole document is built before the file is touched, so a failing
  // backend leaves an existing file as it was.
  base::Json metadata = base::Json::object();
  metadata["exported_at"] = iso_utc(clock().now());
  const StorageMetadata meta = get_metadata();
  metadata["backend_type"] = meta.backend_type;
  metadata["version"] = meta.version;
  metadata["node_count"] = count_nodes();
  metadata["edge_count"] = count_edges();

  base::Json nodes = base::Json::array();
  for (const auto& node : load_all_nodes()) nodes.push_back(node->to_dict());
  base::Json edges = base::Json::array();
  for (const auto& edge : load_all_edges()) edges.push_back(edge->to_dict());

  base::Json document = base::Json::object();
  document["metadata"] = std::move(metadata);
  document["nodes"] = std::move(nodes);
  document["edges"] = std::move(edges);
  detail::write_document(file_path, document);
  return file_path;
}

std::pair<std::int64_t, std::int64_t> StorageBackend::import_json(
    const std::filesystem::path& file_path, bool clear_existing) {
  const base::Json document = detail::read_document(file_path);
  // Every record is read and checked before the store is touched: one bad
  // record leaves the store as it was, clear_existing or not.
  if (!document.is_object())
    throw base::TypeError(std::string("export file must hold a JSON object, got ") +
                          base::py_type_name(document));
  std::vector<NodePtr> nodes;
  for (const auto& record : detail::array_member(document, "nodes"))
    nodes.push_back(core::get_node_class()->from_dict(record, clock()));
  std::vector<EdgePtr> edges;
  for (const auto& record : detail::array_member(document, "edges"))
    edges.push_back(core::MemoryEdge::from_dict(record, clock()));

  if (clear_existing && !clear_all())
    detail::protocol_logger()->warn("import_json: clear_all reported failure; importing over "
                                    "the records still stored");
  const std::int64_t node_count = save_nodes_bulk(nodes);
  const std::int64_t edge_count = save_edges_bulk(edges);
  return {node_count, edge_count};
}

}  // namespace orvel::storage
