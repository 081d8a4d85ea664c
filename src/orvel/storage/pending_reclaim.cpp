#include "orvel/storage/pending_reclaim.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/platform/file_lock.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_lock.hpp"

namespace orvel::storage {

namespace {

constexpr std::chrono::milliseconds kFirstRetry{250};
constexpr std::chrono::milliseconds kLongestPause{4000};

const base::Logger& pending_reclaim_logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.sqlite_backend");
  return l;
}

std::int64_t first_int(sqlite::Connection& c, const char* sql) {
  auto row = c.query_one(sql);
  if (!row || row->empty()) return 0;
  if (const auto* i = std::get_if<std::int64_t>(&(*row)[0])) return *i;
  return 0;
}

std::mutex& step_hook_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view, const std::string&)>& step_hook() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static auto& hook = *new std::function<void(std::string_view, const std::string&)>;
  return hook;
}

// Logs what is being handled as `what` failing, at debug level. Never
// throws: the threads that call it go on (their callers wait for them),
// memory short or not.
void debug_current_failure(std::string_view what) noexcept {
  try {
    pending_reclaim_logger()->debug("{}: {}", what, base::error_text(std::current_exception()));
  } catch (...) {
  }
}

// The byte of the store's lock file that a rebuild holds: far past the
// holder's note the file keeps at its start (a lock needs no byte there).
constexpr std::int64_t kRebuildLockByte = std::int64_t{1} << 30;

}  // namespace

struct RebuildUnderWay::Held {
  platform::ByteLock lock;
};

RebuildUnderWay::RebuildUnderWay(const std::string& db_path) {
  if (db_path.empty() || db_path == ":memory:") return;
  try {
    if (auto lock = platform::ByteLock::try_hold_shared(StoreLock::lock_path(db_path), kRebuildLockByte))
      _held = std::make_unique<Held>(Held{std::move(*lock)});
    else
      pending_reclaim_logger()->debug("the store {} has no lock file to show its rebuild under way", db_path);
  } catch (const std::exception& e) {
    pending_reclaim_logger()->debug("the rebuild of {} is not shown as under way: {}", db_path, e.what());
  }
}

RebuildUnderWay::~RebuildUnderWay() = default;

void RebuildUnderWay::end() { _held.reset(); }

bool RebuildUnderWay::seen(const std::string& db_path) {
  try {
    return platform::ByteLock::is_held(StoreLock::lock_path(db_path), kRebuildLockByte);
  } catch (const std::exception& e) {
    // Links that go round: no store opened through them.
    pending_reclaim_logger()->debug("whether the rebuild of {} is under way could not be told: {}", db_path, e.what());
    return false;
  }
}

void set_reclaim_step_hook(std::function<void(std::string_view step, const std::string& path)> hook) {
  std::lock_guard held(step_hook_mu());
  step_hook() = std::move(hook);
}

void run_reclaim_step_hook(std::string_view step, const std::string& path) {
  std::function<void(std::string_view, const std::string&)> hook;
  {
    std::lock_guard held(step_hook_mu());
    hook = step_hook();
  }
  if (hook) hook(step, path);
}

bool truncate_wal(sqlite::Connection& c, std::optional<int> busy_ms) {
  // Inside an open transaction the checkpoint cannot reset the log.
  if (c.in_transaction()) return false;
  std::optional<int> usual;
  if (busy_ms) {
    usual = static_cast<int>(first_int(c, "PRAGMA busy_timeout"));
    c.set_busy_timeout_ms(*busy_ms);
  }
  std::optional<sqlite::Row> row;
  try {
    row = c.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (...) {
    if (usual) c.set_busy_timeout_ms(*usual);
    throw;
  }
  if (usual) c.set_busy_timeout_ms(*usual);
  // The first column is the busy flag: non-zero when another connection kept
  // the checkpoint from finishing.
  const auto* busy = row && !row->empty() ? std::get_if<std::int64_t>(&(*row)[0]) : nullptr;
  return !busy || *busy == 0;
}

PendingReclaim::PendingReclaim(std::string thread_name, std::function<bool()> attempt)
    : _thread_name(std::move(thread_name)), _attempt(std::move(attempt)) {}

PendingReclaim::~PendingReclaim() { stop(); }

bool PendingReclaim::schedule() {
  std::lock_guard held(_mu);
  const bool was_pending = _pending;
  _pending = true;
  ++_generation;
  if (_stopping) return !was_pending;
  if (!_thread.joinable()) {
    try {
      _thread = platform::start_thread([this] { run(); });
    } catch (const std::exception& exc) {
      // Left pending: the next schedule() tries again, and so does a close.
      pending_reclaim_logger()->warn(
          "the retry of a reclaim left pending is not made now: its thread could not be started ({})",
          platform::thread_start_refusal(exc));
    }
  }
  _cv.notify_all();
  return !was_pending;
}

void PendingReclaim::complete() {
  std::lock_guard held(_mu);
  _pending = false;
  ++_generation;
}

bool PendingReclaim::pending() const {
  std::lock_guard held(_mu);
  return _pending;
}

void PendingReclaim::stop() {
  platform::Thread retry;
  {
    std::lock_guard held(_mu);
    _stopping = true;
    retry = std::move(_thread);
    _cv.notify_all();
  }
  retry.join_logged("the retry thread of a reclaim left pending");
  std::lock_guard held(_mu);
  _stopping = false;
}

bool PendingReclaim::settle(sqlite::Connection& c) {
  if (!pending()) return true;
  bool done = false;
  bool busy = false;
  try {
    done = c.is_open() && truncate_wal(c, RECLAIM_BRIEF_BUSY_MS);
    // A transaction still open on `c` keeps the checkpoint from being tried.
    busy = !done && c.is_open() && !c.in_transaction();
  } catch (const std::exception& e) {
    pending_reclaim_logger()->debug("pending truncation at close failed: {}", e.what());
  }
  {
    std::lock_guard held(_mu);
    _settle_met_reader = busy;
  }
  if (done) complete();
  return done;
}

bool PendingReclaim::settle_met_reader() const {
  std::lock_guard held(_mu);
  return _settle_met_reader;
}

void PendingReclaim::run() {
  platform::set_current_thread_name(_thread_name);
  std::unique_lock held(_mu);
  auto pause = kFirstRetry;
  while (!_stopping) {
    if (!_pending) {
      _cv.wait(held, [&] { return _stopping || _pending; });
      pause = kFirstRetry;
      continue;
    }
    if (_cv.wait_for(held, pause, [&] { return _stopping; })) break;
    if (!_pending) continue;
    const std::uint64_t generation = _generation;
    // The try runs without this object's lock, so the owner may mark and
    // ask while it runs.
    held.unlock();
    bool done = false;
    try {
      done = _attempt();
    } catch (...) {
      debug_current_failure("pending reclaim try failed");
    }
    held.lock();
    if (done && generation == _generation) {
      _pending = false;
    } else if (done) {
      pause = kFirstRetry;  // marked again meanwhile: one more try
    } else {
      pause = std::min(pause * 2, kLongestPause);
    }
  }
}

ReclaimThread::ReclaimThread(std::string thread_name) : _thread_name(std::move(thread_name)) {}

ReclaimThread::~ReclaimThread() { stop(); }

bool ReclaimThread::run(const std::function<bool()>& job) {
  std::unique_lock held(_mu);
  // One job at a time: a second caller waits for the first to be done.
  _cv.wait(held, [&] { return _job == nullptr || _stopping || std::this_thread::get_id() == _serving; });
  if (_stopping || std::this_thread::get_id() == _serving) {
    held.unlock();
    return job();
  }
  if (!_thread.joinable()) {
    try {
      _thread = platform::start_thread([this] { serve(); });
    } catch (const std::exception& exc) {
      pending_reclaim_logger()->debug("the reclaim runs on its caller's thread: {} could not be started ({})",
                                      _thread_name, platform::thread_start_refusal(exc));
      held.unlock();
      return job();
    }
  }
  Job mine;
  mine.work = &job;
  _job = &mine;
  _cv.notify_all();
  _cv.wait(held, [&] { return mine.done; });
  if (mine.error) std::rethrow_exception(mine.error);
  return mine.result;
}

void ReclaimThread::start() {
  std::lock_guard held(_mu);
  if (!_stopping && !_thread.joinable()) _thread = platform::start_thread([this] { serve(); });
}

void ReclaimThread::post(std::function<void()> job) {
  std::lock_guard held(_mu);
  if (_stopping || _posted) return;
  if (!_thread.joinable()) _thread = platform::start_thread([this] { serve(); });
  _posted = std::move(job);
  _cv.notify_all();
}

void ReclaimThread::stop(bool wait) {
  platform::Thread serving;
  {
    std::lock_guard held(_mu);
    _stopping = true;
    _posted = nullptr;  // not begun: dropped
    if (wait) serving = std::move(_thread);
    _cv.notify_all();
  }
  serving.join_logged("the store's reclaim thread");
}

void ReclaimThread::serve() {
  platform::set_current_thread_name(_thread_name);
  std::unique_lock held(_mu);
  _serving = std::this_thread::get_id();
  for (;;) {
    // A job handed over before the stop is still done: its caller waits for it.
    _cv.wait(held, [&] { return _stopping || (_job != nullptr && !_job->taken) || _posted; });
    if ((_job == nullptr || _job->taken) && _posted && !_stopping) {
      std::function<void()> posted = std::move(_posted);
      _posted = nullptr;
      held.unlock();
      try {
        posted();
      } catch (...) {
        debug_current_failure("a posted reclaim failed");
      }
      posted = nullptr;  // what it holds goes on this thread, outside the lock
      held.lock();
      continue;
    }
    if (_job == nullptr || _job->taken) break;
    Job& job = *_job;
    job.taken = true;
    held.unlock();
    try {
      job.result = (*job.work)();
    } catch (...) {
      job.error = std::current_exception();
    }
    held.lock();
    job.done = true;
    _job = nullptr;
    _cv.notify_all();
  }
  _serving = std::thread::id();
}

}  // namespace orvel::storage
