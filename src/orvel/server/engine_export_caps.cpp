// Every new memory held, before it is stored, to what the export's reader
// takes: a memory whose line an import or a restore would refuse is never
// stored, so every store the engine writes exports and backs up whole. The
// ways a memory is made all come here: remember (a host's call, the
// daemon's, a direct switch's, inside a bulk-load window too) and
// remember_batch.
#include <nlohmann/json.hpp>

#include "orvel/core/memory_node.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/engine_internal.hpp"

namespace orvel::server {

namespace {

// What a vector's element takes at most in the line: a double's shortest
// form ("-1.2345678901234567e-308") and its comma.
constexpr std::size_t VECTOR_ITEM_MOST_BYTES = 25;
// The memory as a refusal names it: its id is one it never gets.
constexpr std::string_view NAMED = "the memory";

}  // namespace

void OrvelEngine::_set_export_limits(const storage::ReadLimits& limits) { _export_limits = limits; }

std::optional<std::string> OrvelEngine::_export_line_fault(const core::MemoryNode& node) const {
  const storage::ExportCaps caps(_export_limits);
  Json record = storage::node_export_record(node.to_dict());
  // A memory of common size passes on its line without the vector, the
  // vector counted at its longest: only one near a cap is rendered whole.
  auto vector = record.find("content_embedding");
  const std::size_t items = vector != record.end() && vector->is_array() ? vector->size() : 0;
  if (items != 0) {
    Json held = std::move(*vector);
    *vector = nullptr;
    const std::string without = storage::export_dumps(record);
    const std::uint64_t most = without.size() + items * VECTOR_ITEM_MOST_BYTES;
    if (most <= _export_limits.max_line_bytes &&
        most * base::LOADS_BOUNDED_MOST_PER_BYTE <= storage::later_line_parse_bytes(_export_limits, 0))
      return std::nullopt;
    *vector = std::move(held);
  }
  return caps.line_fault(record, storage::export_dumps(record), NAMED);
}

Json OrvelEngine::_unexportable_answer(const std::string& fault) const {
  detail::log()->warn("orvel remember: a memory was not stored: {}", fault);
  return detail::invalid_param(std::string(UNEXPORTABLE_MEMORY_REFUSAL) + fault);
}

bool is_unexportable_refusal(const Json& answer, std::string* limit) {
  if (!answer.is_object()) return false;
  const auto text = answer.find("error");
  if (text == answer.end() || !text->is_string()) return false;
  const auto& error = text->get_ref<const std::string&>();
  if (!error.starts_with(UNEXPORTABLE_MEMORY_REFUSAL)) return false;
  if (limit != nullptr) *limit = error.substr(UNEXPORTABLE_MEMORY_REFUSAL.size());
  return true;
}

}  // namespace orvel::server
