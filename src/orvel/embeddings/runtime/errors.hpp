#pragma once
// Errors of the native model runtime.
#include "orvel/base/errors.hpp"

namespace orvel::embeddings::runtime {

// The model's files are not in the local hub cache and may not be fetched
// (local-only load, or the hub is switched offline).
class ModelNotCachedError : public orvel::base::Error {
 public:
  using Error::Error;
};

// A model file is malformed or does not fit the model's configuration
// (safetensors header, config.json, vocab.txt, pooling config).
class ModelFormatError : public orvel::base::ValueError {
 public:
  using ValueError::ValueError;
};

// Fetching a model file from the hub failed (network, HTTP status, size or
// checksum mismatch). Nothing of a failed download counts as cached.
class DownloadError : public orvel::base::Error {
 public:
  using Error::Error;
};

}  // namespace orvel::embeddings::runtime
