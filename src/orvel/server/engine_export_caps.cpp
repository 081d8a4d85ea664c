// Every memory held, before it is stored, to what the export's reader takes,
// with room for what its own later writes add to its line: a memory whose
// line an import or a restore would refuse is never stored, so every store
// the engine writes exports and backs up whole, and stays so as the memory
// is revised, corroborated, embedded and recalled. The ways a memory is
// made all come here: remember (a host's call, the daemon's, a direct
// switch's, inside a bulk-load window too) and remember_batch. So do the
// later writes that add to a stored memory what its room does not hold (a
// corroboration, a connect's evidence, the embedding pass's vector): what
// would take it past the caps is not added.
#include <nlohmann/json.hpp>

#include "orvel/base/text.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/embeddings/worker_provider.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/engine_internal.hpp"

namespace orvel::server {

namespace {

// The memory as a refusal of a new one names it: its id is one it never gets.
constexpr std::string_view NAMED = "the memory";

}  // namespace

void OrvelEngine::_set_export_limits(const storage::ReadLimits& limits) { _export_limits = limits; }

std::size_t OrvelEngine::_model_vector_items() const {
  // The vectors held say it without asking the provider (whose worker may
  // not be running yet); the provider says it for a store that holds none.
  if (const auto held = _service->embedding_matrix().dimension()) return *held;
  try {
    return _provider->dimension();
  } catch (...) {
    // Counted as the default model's.
    detail::debug_current("orvel: the embedding provider did not say the length of its vectors");
    return embeddings::SentenceTransformersProvider::DEFAULT_MODEL_DIMENSION;
  }
}

std::optional<std::string> OrvelEngine::_export_line_fault(const core::MemoryNode& node) const {
  return storage::node_export_fault(node, _export_limits, _model_vector_items(), NAMED);
}

std::optional<std::string> OrvelEngine::_stored_export_fault(const core::MemoryNode& node) const {
  return storage::node_export_fault(node, _export_limits, _model_vector_items());
}

Json OrvelEngine::_unexportable_answer(const std::string& fault) const {
  detail::log()->warn("orvel remember: a memory was not stored: {}", fault);
  return detail::invalid_param(std::string(UNEXPORTABLE_MEMORY_REFUSAL) + fault);
}

std::optional<std::string> OrvelEngine::remember_export_refusal(const RememberRequest& request,
                                                                std::size_t vector_items,
                                                                const storage::ReadLimits& limits) {
  // What remember refuses before it weighs the memory is no refusal here.
  if (base::py_strip(request.content).empty() || !base::is_valid_utf8(request.content) ||
      !base::is_valid_utf8(request.context))
    return std::nullopt;
  auto [times, date_error] =
      _parse_valid_time(Json(request.observed_at), Json(request.valid_from), Json(request.valid_to));
  if (date_error) return std::nullopt;
  return storage::node_export_fault(*_remembered_node(request, times), limits, vector_items, NAMED);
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
