#pragma once
// Fetching model files from the model hub into its cache layout.
//
// Each file is fetched from <endpoint>/<repo>/resolve/<revision>/<file>
// (redirects followed, never to another protocol than the endpoint's), into
// a temporary name under blobs/, checked (size from X-Linked-Size or
// Content-Length; SHA-256 when the hub's ETag is one, as it is for large
// files) and renamed to blobs/<etag>. The snapshot directory is assembled
// beside the cache's snapshots/ and renamed into place only when every file
// is there, and refs/main is written last, so an interrupted or refused
// download leaves nothing that counts as cached. Nothing is fetched when the
// hub is switched offline (HF_HUB_OFFLINE).
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvel/embeddings/runtime/hub_cache.hpp"

namespace orvel::embeddings::runtime {

struct DownloadOptions {
  // Hub address; unset: HF_ENDPOINT, else https://huggingface.co.
  std::optional<std::string> endpoint;
  std::string revision = "main";
  long connect_timeout_seconds = 10;
  // A transfer slower than 1 KiB/s for this long is abandoned.
  long low_speed_seconds = 60;
};

// The hub address DownloadOptions would use (trailing '/' removed).
// Throws orvel::base::ValueError for anything but an http(s) URL.
std::string hub_endpoint(const DownloadOptions& options = {});

// Fetches `files` of `model_id` (required ones must exist on the hub;
// optional ones may be missing there) and returns the snapshot directory.
// Throws ModelNotCachedError when the hub is offline, DownloadError when a
// transfer or a check fails, orvel::base::ValueError for a bad model id.
std::filesystem::path download_model(std::string_view model_id, std::span<const ModelFile> files,
                                     const DownloadOptions& options = {});

}  // namespace orvel::embeddings::runtime
