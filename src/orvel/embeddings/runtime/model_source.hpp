#pragma once
// Where a model's files come from: the local hub cache, fetched into it when
// missing (unless forbidden), or a plain directory.
#include <filesystem>
#include <span>
#include <string_view>

#include "orvel/embeddings/runtime/hub_cache.hpp"
#include "orvel/embeddings/runtime/hub_download.hpp"

namespace orvel::embeddings::runtime {

struct LoadOptions {
  // Use the local cache only and never the network (the first of the two
  // loads the embedding worker and the reranker make).
  bool local_files_only = false;
  DownloadOptions download;
  // Threads this model computes on. With more than one, it runs on a pool of
  // its own (projections split by rows, attention by sequence and head); 1
  // keeps everything on the caller's thread. OpenBLAS always runs
  // single-threaded inside a model, which stays fast on a busy machine.
  int threads = 1;

  // The cache-only load.
  static LoadOptions cache_only() {
    LoadOptions o;
    o.local_files_only = true;
    return o;
  }
  static LoadOptions with_threads(int n) {
    LoadOptions o;
    o.threads = n;
    return o;
  }
};

// The snapshot directory holding `files` of `model_id`: from the cache when
// every required file is there, else fetched (download_model). Throws
// ModelNotCachedError when not cached and local_files_only is set or the hub
// is offline; DownloadError when fetching fails; ValueError for a bad id.
std::filesystem::path resolve_model(std::string_view model_id, std::span<const ModelFile> files,
                                    const LoadOptions& options);

}  // namespace orvel::embeddings::runtime
