#pragma once
// SentenceTransformersProvider: the production provider. It runs the
// sentence-embedding model in the embedding worker program (a child process,
// orvel-embed-worker) and speaks the pipe protocol of worker_protocol.hpp
// with it.
//
// The worker is started lazily (first request, or first read of dimension()),
// restarted when it has died, and recycled after an exchange that shows its
// process tree at or above the memory ceiling. Exchanges are serialised under
// one lock; every read has a deadline, and a worker that misses it is killed.
// A broken exchange (end of output, inconsistent frame, wrong dimension,
// short payload, pipe error, time-out) kills that worker and is tried once
// more on a fresh one; a malformed header kills the worker and fails at once.
//
// The program's stop (the process's interrupt flag, platform/signals.hpp)
// ends every wait on the worker at once: an exchange or a start in progress
// kills its worker as after a time-out and fails with platform::Interrupted,
// with no second attempt; while the flag is up no worker is started, and
// a worker being shut down is killed rather than waited for. stop() does the
// same for this provider alone, for good, and leaves the flag down.
//
// Settings read once, at construction: ORVEL_EMBED_DEVICE (cpu / cuda /
// cuda:N; default cpu), ORVEL_EMBED_MAX_BATCH (256, at least 1),
// ORVEL_EMBED_MAX_TEXT_CHARS (8000 code points, 0 = no clipping),
// ORVEL_EMBED_WORKER_RSS_MAX_MB (3072; 0 or less = no memory check). A
// numeric setting that is not an integer makes construction fail.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/embeddings/provider.hpp"

namespace orvel::embeddings {

// A failure of the worker channel ("Embedding subprocess ...").
class EmbeddingSubprocessError : public base::Error {
 public:
  using Error::Error;
};

// The worker program's file name; it is looked for beside the running program.
inline constexpr std::string_view EMBED_WORKER_PROGRAM = "orvel-embed-worker";
inline constexpr std::string_view EMBED_DEVICE_ENV = "ORVEL_EMBED_DEVICE";

// The worker program: `configured` when given (and nothing when it is not an
// executable file), else orvel-embed-worker beside the running program. Only
// looks at the file system; nothing is started or loaded.
std::optional<std::filesystem::path> locate_embed_worker(const std::optional<std::filesystem::path>& configured = {});

// The device for a provider built without one: ORVEL_EMBED_DEVICE stripped
// and lower-cased when it is "cpu", "cuda" or starts with "cuda:"; "cpu"
// when unset or blank; otherwise a warning and "cpu".
std::string resolve_embed_device();

// The worker's environment: `host` without storage secrets, with the
// in-process overlay's values for the variables the worker and its model
// runtime read, plus HF_HUB_OFFLINE=1 when that key is absent and every one
// of `model_names` is cached.
std::map<std::string, std::string> worker_environment(std::map<std::string, std::string> host,
                                                      const std::vector<std::string>& model_names);

struct WorkerProviderOptions {
  // The worker program; unset: locate_embed_worker().
  std::optional<std::filesystem::path> worker_program;
  // Folder of the worker's error log (the data directory's runtime folder);
  // unset: a private temporary directory made for each worker, which goes
  // with the log once the provider has seen that worker end (stopped,
  // recycled, dropped, found dead, or failed to start, after the failure
  // quoted the log). A process killed outright leaves it behind.
  std::optional<std::filesystem::path> log_dir;
  // Longest wait for the ready line (the model load; a first start may
  // download the model).
  std::chrono::milliseconds ready_timeout{std::chrono::minutes(10)};
  // Longest wait for a reply frame, header and payload.
  std::chrono::milliseconds reply_timeout{std::chrono::minutes(2)};
  // How long the stop sequence waits for the worker to exit.
  std::chrono::milliseconds stop_timeout{std::chrono::seconds(5)};
};

class SentenceTransformersProvider final : public EmbeddingProvider {
 public:
  static constexpr std::string_view DEFAULT_MODEL = "all-MiniLM-L6-v2";
  // The length of DEFAULT_MODEL's vectors.
  static constexpr std::size_t DEFAULT_MODEL_DIMENSION = 384;
  // Thresholds of the one-time oversized-request warning.
  static constexpr std::size_t OVERSIZE_TEXTS = 1000;
  static constexpr std::size_t OVERSIZE_CHARS = 5000000;
  static constexpr std::size_t EMBED_CACHE_MAX = 128;

  // Starts nothing. `model_name` none or empty: DEFAULT_MODEL; `device` none:
  // resolve_embed_device(). Throws base::ValueError for a numeric setting
  // that is not an integer.
  explicit SentenceTransformersProvider(std::optional<std::string> model_name = std::nullopt,
                                        std::optional<std::string> device = std::nullopt, bool normalize = true,
                                        WorkerProviderOptions options = {});
  // Runs shutdown().
  ~SentenceTransformersProvider() override;
  SentenceTransformersProvider(const SentenceTransformersProvider&) = delete;
  SentenceTransformersProvider& operator=(const SentenceTransformersProvider&) = delete;

  // The ready line's "dim"; starts the worker while it is unknown.
  std::size_t dimension() override;
  std::string model_name() const override;
  // Clipped to the character limit, answered from a cache of the 128 most
  // recently used texts when possible.
  Embedding embed(std::string_view text) override;
  // Clipped texts in requests of at most the batch size; bypasses the cache.
  std::vector<Embedding> embed_batch(std::span<const std::string> texts) override;

  // Asks the worker to exit (terminated after the stop time-out; killed at
  // once while the program stops); the next request starts a new one.
  void shutdown();
  // Ends every wait on the worker at once, as the program's stop does, but
  // for this provider alone and for good, without raising the interrupt
  // flag: the exchange or start in progress and every request waiting behind
  // it fail with platform::Interrupted, the worker is killed, and no request
  // reaches a worker again (each fails so; a text in the cache is still
  // answered). For an owner that closes, from any thread; returns once the
  // worker is gone.
  void stop();

  // --- settings and diagnostics ---
  const std::string& device() const;
  bool normalize() const;
  std::size_t max_batch() const;
  std::size_t max_text_chars() const;
  std::int64_t rss_ceiling_bytes() const;
  // The current worker's process id, when one is recorded and running.
  std::optional<int> worker_pid() const;
  // The error log of the latest start (in a folder of its own, gone once
  // that worker has ended, when no log folder was given).
  std::optional<std::filesystem::path> stderr_path() const;
  int recycle_count() const;
  // "process_rss", "unmeasured", or nothing before the first memory check.
  std::optional<std::string> rss_last_source() const;
  // Memory checks whose measuring failed, over the provider's life.
  long long rss_unmeasured_checks() const;
  std::size_t cache_size() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::embeddings
