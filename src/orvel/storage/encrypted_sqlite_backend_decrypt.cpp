// Opening many sealed rows at once: the worker count, the chunking and the
// short-lived pool of "orvel-decrypt-N" threads.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "orvel/base/text.hpp"
#include "orvel/core/env_reader.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/threads.hpp"
#include "orvel/storage/encrypted_sqlite_backend_internal.hpp"
#include "orvel/storage/encryption.hpp"

namespace orvel::storage {

using encrypted_detail::logger;

namespace {

// "orvel-decrypt-<k>", made without taking memory: a thread's rows are
// opened (or their error kept) whatever memory is left.
void name_decrypt_thread(std::size_t k) noexcept {
  // The buffer is on the stack and snprintf cuts the text to fit it, so no index can write past
  // the end.
  char name[32];
  std::snprintf(name, sizeof name, "orvel-decrypt-%zu", k);
  platform::set_current_thread_name(name);
}

}  // namespace

// A number that parses is taken as given, except that negatives become 0, and it is not held to
// the default cap. Both 0 and 1 make the callers below run serially. Blank or non-integer text
// falls through to the processor count.
std::int64_t _decrypt_worker_count() {
  const std::string value = core::read_env("ORVEL_DECRYPT_WORKERS", std::string()).value_or("");
  const std::string raw(base::py_strip(value));
  if (!raw.empty()) {
    if (const auto parsed = base::try_py_int(raw)) return std::max<std::int64_t>(0, *parsed);
    logger()->warn("ORVEL_DECRYPT_WORKERS={} is not an integer; falling back", base::py_repr(raw));
  }
  // The processors this process may run on, so a process confined to a few
  // cores does not start more threads than it has cores.
  const unsigned cores = platform::usable_processor_count();
  // A count of 0 is treated as unknown and replaced by 4 before the cap is applied.
  return std::min<std::int64_t>(cores == 0 ? 4 : cores, _DEFAULT_DECRYPT_WORKERS_CAP);
}

// An empty result means "do not split": one worker or fewer, no rows, or fewer rows than the
// threshold. Otherwise the sizes are all positive and add up to n. Rounding up can give fewer
// chunks than workers: 10 rows for 4 workers give 3, 3, 3, 1, but 9 rows for 8 workers give 2, 2,
// 2, 2, 1.
std::vector<std::size_t> _decrypt_chunk_sizes(std::size_t n, std::int64_t workers, std::size_t threshold) {
  std::vector<std::size_t> sizes;
  if (workers <= 1 || n == 0 || n < threshold) return sizes;
  const auto w = static_cast<std::size_t>(workers);
  const std::size_t chunk = (n + w - 1) / w;
  for (std::size_t begin = 0; begin < n; begin += chunk) sizes.push_back(std::min(chunk, n - begin));
  return sizes;
}

void _run_decrypt_chunks(std::size_t n, std::int64_t workers, std::size_t threshold,
                         const std::function<void(std::size_t begin, std::size_t end)>& fn) {
  const std::vector<std::size_t> sizes = _decrypt_chunk_sizes(n, workers, threshold);
  if (sizes.empty()) {
    if (n > 0) fn(0, n);
    return;
  }
  // One slot per chunk, so threads store errors without a lock; the slots are read only after the
  // joins.
  std::vector<std::exception_ptr> errors(sizes.size());
  auto run_chunk = [&](std::size_t k, std::size_t begin, std::size_t end) noexcept {
    try {
      fn(begin, end);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  std::vector<platform::Thread> threads;
  // Reserved up front so that adding a started thread never has to reallocate.
  threads.reserve(sizes.size());
  std::vector<std::size_t> left_to_caller;
  left_to_caller.reserve(sizes.size());
  std::vector<std::size_t> starts(sizes.size());
  std::size_t begin = 0;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    starts[k] = begin;
    const std::size_t end = begin + sizes[k];
    try {
      threads.push_back(platform::start_thread([&run_chunk, k, begin, end] {
        name_decrypt_thread(k);
        run_chunk(k, begin, end);
      }));
    } catch (const std::exception& e) {
      // No thread for this chunk: the caller runs it once the others are out.
      logger()->debug("decrypt thread {} did not start ({}); its rows run on the caller", k,
                      platform::thread_start_refusal(e));
      left_to_caller.push_back(k);
    }
    begin = end;
  }
  // Runs before the joins, so the caller works alongside the threads that did start.
  for (std::size_t k : left_to_caller) run_chunk(k, starts[k], starts[k] + sizes[k]);
  for (auto& t : threads) t.join_logged("a decrypt thread");  // each chunk keeps its own error
  // If several chunks failed, the one with the lowest index is reported and the rest are dropped.
  for (const auto& error : errors)
    if (error) std::rethrow_exception(error);
}

DecryptJob::DecryptJob(std::size_t n, std::int64_t workers, std::size_t threshold, Work fn)
    : n_(n), fn_(std::move(fn)) {
  const std::size_t threads = _decrypt_chunk_sizes(n, workers, threshold).size();
  if (n == 0) return;
  if (threads == 0) {  // serial: all of it in finish()
    block_ = n;
    blocks_ = 1;
    errors_.resize(1);
    return;
  }
  // About eight blocks per thread, so a slow block does not hold up the rest, but at least 32 rows
  // each. With 10000 rows and 4 threads a block is 313 rows, giving 32 blocks, the last of 297;
  // with 100 rows the minimum applies and there are 4 blocks.
  block_ = std::max<std::size_t>(32, (n + threads * 8 - 1) / (threads * 8));
  blocks_ = (n + block_ - 1) / block_;
  // The block size, block count and error slots must be in place before the first thread starts,
  // because work() uses them at once.
  errors_.resize(blocks_);
  threads_.reserve(threads - 1);
  // Starts at 1 because the caller is the remaining worker, joining in from finish().
  for (std::size_t k = 1; k < threads; ++k) {
    try {
      threads_.push_back(platform::start_thread([this, k] {
        name_decrypt_thread(k);
        work();
      }));
    } catch (const std::exception& e) {
      logger()->debug("decrypt thread {} did not start ({}); the others take its rows", k,
                      platform::thread_start_refusal(e));
      break;
    }
  }
}

DecryptJob::~DecryptJob() {
  // Blocks already claimed still run to their end, and the join waits for them, since the threads
  // use this object's members.
  next_.store(blocks_);  // nothing new is claimed
  join();
}

void DecryptJob::work() noexcept {
  // The atomic increment hands each block to exactly one thread. A failed block does not stop the
  // later ones.
  for (std::size_t b = next_.fetch_add(1); b < blocks_; b = next_.fetch_add(1)) {
    try {
      fn_(b * block_, std::min(n_, (b + 1) * block_));
    } catch (...) {
      errors_[b] = std::current_exception();
    }
  }
}

void DecryptJob::join() noexcept {
  for (auto& t : threads_) t.join_logged("a decrypt thread");  // each block keeps its own error
}

void DecryptJob::finish() {
  work();  // the caller takes blocks too
  join();
  // Safe to read without a lock only after join(); the lowest failed block decides which error is
  // raised.
  for (const auto& error : errors_)
    if (error) std::rethrow_exception(error);
}

void _run_decrypt_blocks(std::size_t n, std::int64_t workers, std::size_t threshold, DecryptJob::Work fn) {
  DecryptJob job(n, workers, threshold, std::move(fn));
  job.finish();
}

// Results keep the order of the input rows. A StorageEncryptionError stays with its own row and
// the others are still opened; any other exception ends its chunk and is rethrown to the caller,
// with no results returned.
std::vector<DecryptedRow> _parallel_decrypt_rows(const StorageEncryptionManager& enc,
                                                 const std::vector<SealedRow>& rows, std::string_view record_type,
                                                 std::optional<std::int64_t> workers, std::size_t threshold) {
  std::vector<DecryptedRow> out;
  if (rows.empty()) return out;
  const std::int64_t count = workers ? *workers : _decrypt_worker_count();
  // Sized before any thread runs, so each chunk writes to its own elements and nothing
  // reallocates.
  out.resize(rows.size());
  _run_decrypt_chunks(rows.size(), count, threshold, [&](std::size_t begin, std::size_t end) {
    // One opener per chunk, so threads never share one.
    StorageEncryptionManager::RecordOpener opener(enc);
    for (std::size_t i = begin; i < end; ++i) {
      const auto& [id, data] = rows[i];
      DecryptedRow& result = out[i];
      result.id = id;
      try {
        result.plaintext.emplace(opener.open(data, record_type, id));
      } catch (const StorageEncryptionError& e) {
        result.error = std::current_exception();
        result.failure = open_failure_kind(e);
      }
    }
  });
  return out;
}

}  // namespace orvel::storage
