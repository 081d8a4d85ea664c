#pragma once
// PendingReclaim: the last step of a reclaim (folding the write-ahead log
// into the file and cutting the log to nothing) cannot finish while another
// connection, often another process, still reads an older snapshot: until it
// is done, deleted content stays in the file's old pages and in the log. Such
// a reclaim is kept pending and tried again on a thread of its own, with
// growing pauses (a quarter second up to four seconds), until it finishes.
//
// The owner gives the one brief try to make (`attempt`): it must not wait on
// readers or on locks (try-lock only), so stopping is never held up, and it
// answers true once nothing is pending. The retry thread is owned and joined:
// stop() (also the destructor) ends it; a later schedule() starts a new one.
//
// ReclaimThread, below, is where the reclaims themselves run.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "orvel/platform/threads.hpp"

namespace orvel::storage {

namespace sqlite {
class Connection;
}  // namespace sqlite

// How long a reclaim waits for readers before it leaves the rest pending.
inline constexpr int RECLAIM_BRIEF_BUSY_MS = 100;

// One "PRAGMA wal_checkpoint(TRUNCATE)" on `c`, waiting at most `busy_ms` for
// other connections (the connection's own busy timeout when none, restored
// afterwards); true when the log was folded in and cut to nothing. False
// without trying while `c` has a transaction open. SQLite errors propagate.
bool truncate_wal(sqlite::Connection& c, std::optional<int> busy_ms = std::nullopt);

// Tests: called as a reclaim of a forget begins a step on a file, and as the
// background retry tries a fold left pending again, with the step ("rebuild":
// the VACUUM; "fold": the truncating checkpoint) and the file's path; an
// error it throws stands for that step failing (a full disk). The retry calls
// it on its own thread. Empty (the default): no call.
void set_reclaim_step_hook(std::function<void(std::string_view step, const std::string& path)> hook);
void run_reclaim_step_hook(std::string_view step, const std::string& path);

// While a reclaim rebuilds a store's files, from before it commits the marks
// that say the rebuilds are owed until it has written what is still owed
// once they are done, it holds this: a shared lock on one byte of the
// store's lock file (StoreLock::lock_path, which the store's owner holds
// whole with a flock that this lock does not meet). The store-health report
// tests it, without writing, to tell a rebuild under way from one owed. A
// store without a lock file (a backend that no engine or command opened)
// gets none: nothing is made beside the store for it.
class RebuildUnderWay {
 public:
  explicit RebuildUnderWay(const std::string& db_path);
  ~RebuildUnderWay();
  RebuildUnderWay(const RebuildUnderWay&) = delete;
  RebuildUnderWay& operator=(const RebuildUnderWay&) = delete;
  // Lets the lock go now.
  void end();

  // Whether a rebuild of the store at `db_path` holds the lock now, in this
  // process or another. Creates, locks and writes nothing.
  static bool seen(const std::string& db_path);

 private:
  struct Held;
  std::unique_ptr<Held> _held;
};

class PendingReclaim {
 public:
  // `thread_name` names the retry thread (at most 15 characters).
  PendingReclaim(std::string thread_name, std::function<bool()> attempt);
  ~PendingReclaim();
  PendingReclaim(const PendingReclaim&) = delete;
  PendingReclaim& operator=(const PendingReclaim&) = delete;

  // Marks the reclaim pending and starts (or wakes) the retry thread; true
  // when it was not pending before. Does nothing but mark while stopping. A
  // retry thread the system refuses is logged with the cause and the
  // limits; the mark stays, for the next schedule() (which tries to start
  // one again) or the close's settle().
  bool schedule();
  // A try made elsewhere finished the reclaim.
  void complete();
  bool pending() const;
  // Ends the retry thread and joins it; the pending mark stays as it is.
  void stop();
  // For a close, after stop(): a pending reclaim is tried once more on `c`,
  // briefly (a failure is logged at debug level). True when nothing is left
  // pending.
  bool settle(sqlite::Connection& c);
  // After a settle() that left the reclaim pending: true when another
  // connection held the log (the try found it busy), false when the try
  // failed (or none was made).
  bool settle_met_reader() const;

 private:
  void run();

  const std::string _thread_name;
  const std::function<bool()> _attempt;
  mutable std::mutex _mu;
  std::condition_variable _cv;
  bool _pending = false;
  bool _stopping = false;
  bool _settle_met_reader = false;
  std::uint64_t _generation = 0;  // rises with every schedule()
  platform::Thread _thread;
};

// Runs a store's reclaims on one thread of the store's own while each caller
// waits for its result. A reclaim allocates much (SQLite's page cache for the
// rebuilt copy) and frees it again on the thread it runs on, and the C
// library keeps what a thread freed for that thread's later use rather than
// giving it back: run on whatever thread asked for it (the daemon serves each
// connection on a thread of its own), every reclaim would leave its own
// page cache's worth of memory behind; on one thread, they all reuse it.
class ReclaimThread {
 public:
  // `thread_name` names the thread (at most 15 characters).
  explicit ReclaimThread(std::string thread_name);
  ~ReclaimThread();
  ReclaimThread(const ReclaimThread&) = delete;
  ReclaimThread& operator=(const ReclaimThread&) = delete;

  // Runs `job` on the thread (started on first use), one job at a time, and
  // hands back its result or rethrows its error. Called on the thread itself
  // (a reclaim that is part of another), once stop() has begun, or where the
  // system refuses the thread, `job` runs on the calling thread.
  bool run(const std::function<bool()>& job);
  // Starts the thread now unless it runs (or stop() has begun); throws what
  // platform::start_thread throws where the system refuses it.
  void start();
  // Hands `job` to the thread and returns at once: work nobody waits for (a
  // rebuild a failed reclaim left owed). It runs after the job in hand, and
  // the jobs callers wait for go first. One such job waits at a time: one
  // posted while another waits is dropped. Once stop() has begun nothing is
  // posted, and a posted job the thread has not begun is dropped; one under
  // way is waited for like any other. Its errors are logged at debug level.
  // Where the thread is not running and the system refuses to start it,
  // throws what platform::start_thread throws, and the job is dropped.
  void post(std::function<void()> job);
  // Ends the thread once the job it was given is done; later jobs run on
  // their callers' threads. `wait` false leaves the join to a later stop():
  // for a caller that holds what the job may be waiting for.
  void stop(bool wait = true);

 private:
  struct Job {
    const std::function<bool()>* work = nullptr;
    bool taken = false;
    bool done = false;
    bool result = false;
    std::exception_ptr error;
  };
  void serve();

  const std::string _thread_name;
  std::mutex _mu;
  std::condition_variable _cv;
  Job* _job = nullptr;  // the job handed over and not yet done
  std::function<void()> _posted;  // the posted job not yet begun
  bool _stopping = false;
  std::thread::id _serving;
  platform::Thread _thread;
};

}  // namespace orvel::storage
