#pragma once
// The model hub's local cache, read the way the hub's own client lays it out:
//
//   <root>/models--<org>--<name>/refs/main            commit id of "main"
//   <root>/models--<org>--<name>/snapshots/<commit>/  files (often links into blobs/)
//   <root>/models--<org>--<name>/blobs/<etag>         file contents
//
// The root is HUGGINGFACE_HUB_CACHE, else HF_HOME/hub, else
// ~/.cache/huggingface/hub. A bare model id ("all-MiniLM-L6-v2") is looked up
// under models--<id> and then under models--sentence-transformers--<id>, and
// is fetched from the sentence-transformers organisation.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::embeddings::runtime {

// One file of a model repository, as the hub names it.
struct ModelFile {
  std::string_view name;  // path inside the repository, e.g. "1_Pooling/config.json"
  bool required;          // optional files may be absent from the repository
};

// The files a sentence-embedding model (all-MiniLM-L6-v2 and its kin) is
// loaded from, and those of a cross-encoder (ms-marco-MiniLM-L-6-v2).
std::span<const ModelFile> sentence_model_files();
std::span<const ModelFile> cross_encoder_files();
// The names of the required entries of such a list.
std::vector<std::string> required_names(std::span<const ModelFile> files);

// The hub cache root, computed afresh from the environment at every call
// (read through orvel::base::get_env). Throws orvel::base::Error when no
// variable names the cache and the home directory is unknown.
std::filesystem::path hub_cache_root();

// Throws orvel::base::ValueError unless `model_id` is "name" or "org/name"
// with each part made of letters, digits, '_', '-' and '.', not starting with
// '.' or '-', holding no ".." or "--", at most 96 characters: no absolute
// path, no parent reference, nothing a path or URL could be steered with.
void validate_model_id(std::string_view model_id);

// The repository id fetched for a model id: bare ids belong to the
// sentence-transformers organisation.
std::string hub_repo_id(std::string_view model_id);
// "models--org--name" for "org/name".
std::string repo_folder_name(std::string_view repo_id);
// The cache folders of a model id, in lookup order.
std::vector<std::string> cache_folders(std::string_view model_id);

// Whether the hub is switched offline: HF_HUB_OFFLINE (or, when that is
// unset or empty, TRANSFORMERS_OFFLINE) is one of 1/ON/YES/TRUE in any case,
// as the hub's own client reads it.
bool hub_offline();

// The snapshot directory of `model_id` that holds every file of `files`
// (regular files, links followed), or nullopt. The snapshot that refs/main
// names is preferred; otherwise the most recently modified complete one.
// File-system errors count as "not there". Validates the model id and the
// file names (relative, no "..").
std::optional<std::filesystem::path> find_snapshot(std::string_view model_id,
                                                   const std::vector<std::string>& files);
bool is_cached(std::string_view model_id, const std::vector<std::string>& files);

// Throws orvel::base::ValueError unless `name` is a relative file name inside
// a repository: non-empty parts separated by '/', none "." or "..".
void validate_repo_file_name(std::string_view name);

}  // namespace orvel::embeddings::runtime
