/*
 * Looks for a usable snapshot in the local cache first and goes to the network only when there is
 * none and the options allow it.
 */
#include "orvel/embeddings/runtime/model_source.hpp"

#include "orvel/base/log.hpp"
#include "orvel/embeddings/runtime/errors.hpp"

namespace orvel::embeddings::runtime {

std::filesystem::path resolve_model(std::string_view model_id, std::span<const ModelFile> files,
                                    const LoadOptions& options) {
  validate_model_id(model_id);
  // Only required names are passed, so a missing optional file does not trigger a download.
  if (auto snap = find_snapshot(model_id, required_names(files))) return *snap;
  if (options.local_files_only) {
    throw ModelNotCachedError("model " + std::string(model_id) + " is not in the local model cache");
  }
  return download_model(model_id, files, options.download);
}

}  // namespace orvel::embeddings::runtime
