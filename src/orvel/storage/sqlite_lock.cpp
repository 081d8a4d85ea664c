// InstrumentedRLock, the write-transaction scope and the last-modified stamp.
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "orvel/base/errors.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::storage {

namespace {

// Uses the steady clock, so a change of the system time cannot distort the measured intervals.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---------------------------------------------------------------------------
// InstrumentedRLock

InstrumentedRLock::InstrumentedRLock() = default;
InstrumentedRLock::~InstrumentedRLock() = default;

bool InstrumentedRLock::held_by_current_thread() const noexcept {
  return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

// With blocking set, a timeout of -1 waits without limit, 0 or more waits up to that many seconds,
// and any other negative value throws. Without blocking, only -1 is accepted. The owner test comes
// first, so a re-entrant call succeeds whatever the arguments are.
bool InstrumentedRLock::acquire_raw(bool blocking, double timeout) {
  const std::thread::id me = std::this_thread::get_id();
  // Only the owner ever sees its own id here, so the relaxed read is exact
  // for the re-entrant case.
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++owner_depth_;
    return true;
  }
  if (!blocking) {
    if (timeout != -1)
      throw base::ValueError("can't specify a timeout for a non-blocking call");
    if (!_lock.try_lock()) return false;
  } else if (timeout < 0) {
    if (timeout != -1) throw base::ValueError("timeout value must be a non-negative number");
    _lock.lock();
  } else {
    const auto span = std::chrono::duration<double>(timeout);
    if (!_lock.try_lock_for(std::chrono::duration_cast<std::chrono::nanoseconds>(span)))
      return false;
  }
  owner_.store(me, std::memory_order_relaxed);
  owner_depth_ = 1;
  return true;
}

// The calling thread must hold the lock. After two acquires the first release only lowers the
// depth to 1; the second frees the mutex.
void InstrumentedRLock::release_raw() {
  if (--owner_depth_ == 0) {
    // The owner must be cleared before the unlock. Done afterwards, it could wipe the id of a
    // thread that has just taken the lock.
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    _lock.unlock();
  }
}

// Returns null for a thread that is not measured. The atomic count lets a lock without measured
// threads skip the registry mutex altogether. The record is held through a pointer, so its address
// stays good when the map grows after the guard is gone.
InstrumentedRLock::State* InstrumentedRLock::state_of_current() const {
  if (measured_count_.load(std::memory_order_acquire) == 0) return nullptr;
  const std::thread::id me = std::this_thread::get_id();
  std::shared_lock<std::shared_mutex> guard(registry_mu_);
  if (!_measured.contains(me)) return nullptr;
  auto it = _state.find(me);
  return it == _state.end() ? nullptr : it->second.get();
}

void InstrumentedRLock::measure_current_thread() {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::shared_mutex> guard(registry_mu_);
  if (!_state.contains(me)) _state.emplace(me, std::make_unique<State>());
  // The count rises only on a thread's first registration. Calling again changes neither the count
  // nor the totals gathered so far.
  if (_measured.insert(me).second) measured_count_.fetch_add(1, std::memory_order_release);
}

bool InstrumentedRLock::acquire(bool blocking, double timeout) {
  State* st = state_of_current();
  if (st == nullptr) return acquire_raw(blocking, timeout);
  // Nested acquires only raise the depth, so waits and holds are timed for the outermost level
  // alone. With a start at 100 ns, entry at 250 and final release at 900, the wait grows by 150,
  // the hold by 650 and the acquisitions by 1.
  if (st->depth != 0) {
    const bool ok = acquire_raw(blocking, timeout);
    if (ok) ++st->depth;
    return ok;
  }
  const std::int64_t start = now_ns();
  if (!acquire_raw(blocking, timeout)) return false;
  const std::int64_t entered = now_ns();
  st->depth = 1;
  st->hold_start_ns = entered;
  st->wait_total_ns += entered - start;
  st->acquisitions += 1;
  return true;
}

void InstrumentedRLock::release() {
  // A release by a thread that holds nothing changes no record and never
  // frees another thread's hold.
  if (!held_by_current_thread()) throw base::Error("cannot release un-acquired lock");
  if (State* st = state_of_current()) {
    if (st->depth == 1) st->hold_total_ns += now_ns() - st->hold_start_ns;
    // A thread can become measured while it already holds the lock. Its record then starts at 0
    // and counts fewer levels than the lock does, so the zero test keeps it from going negative.
    if (st->depth != 0) --st->depth;
  }
  release_raw();
}

// Gives wait seconds, hold seconds and acquisitions for the calling thread, or zeros if it was
// never measured. A hold still in progress is not included, as it is added at the outermost
// release.
std::tuple<double, double, std::int64_t> InstrumentedRLock::thread_totals() const {
  const std::thread::id me = std::this_thread::get_id();
  std::shared_lock<std::shared_mutex> guard(registry_mu_);
  auto it = _state.find(me);
  if (it == _state.end()) return {0.0, 0.0, 0};
  const State& st = *it->second;
  return {static_cast<double>(st.wait_total_ns) / 1000000000.0,
          static_cast<double>(st.hold_total_ns) / 1000000000.0, st.acquisitions};
}

// ---------------------------------------------------------------------------
// Write transactions

SQLiteBackend::TxnToken SQLiteBackend::_txn_begin(sqlite::Connection& c, const char* begin_sql) {
  TxnToken token;
  // A write group that is marked open must have a transaction. If SQLite has ended it, starting a
  // new one here would commit this write alone and hide the loss of the earlier ones.
  if (!c.in_transaction()) {
    if (_write_group_open)
      throw sqlite::SqliteError(1, 1, "the write group was rolled back; its writes since the last commit are lost");
    c.exec(begin_sql);
    token.began = true;
    return token;
  }
  // Inside an open transaction the scope works in a savepoint of its own, so
  // its end neither commits nor undoes anything of the enclosing work.
  token.savepoint = ++_savepoint_depth;
  try {
    c.prepare(fmt::format("SAVEPOINT orvel_scope_{}", token.savepoint)).run();
  } catch (...) {
    // The savepoint was not created, so its number is given back.
    --_savepoint_depth;
    throw;
  }
  return token;
}

// Ends the scope the token describes: COMMIT if it began the transaction, RELEASE if it works in a
// savepoint. With scopes 1 and 2 open, finishing 2 sets the depth back to 1 and leaves the outer
// transaction open.
void SQLiteBackend::_txn_finish(sqlite::Connection& c, const TxnToken& token) {
  if (token.began) {
    // SQLite ends a transaction by itself on some failures (a full disk, an
    // I/O error); committing "nothing" then would report lost rows as saved.
    if (!c.in_transaction())
      throw sqlite::SqliteError(1, 1, "cannot commit - the transaction was rolled back");
    try {
      c.exec("COMMIT");
    } catch (...) {
      // A failed COMMIT can leave the transaction open. Without the rollback, the next scope would
      // take it for an enclosing one and work in a savepoint inside it.
      _txn_rollback(c, token);
      throw;
    }
    return;
  }
  const std::string name = fmt::format("orvel_scope_{}", token.savepoint);
  if (!c.in_transaction()) {
    _savepoint_depth = token.savepoint - 1;
    throw sqlite::SqliteError(1, 1, "cannot release savepoint - the transaction was rolled back");
  }
  try {
    c.prepare("RELEASE SAVEPOINT " + name).run();
  } catch (...) {
    _txn_rollback(c, token);
    throw;
  }
  _savepoint_depth = token.savepoint - 1;
}

void SQLiteBackend::_txn_rollback(sqlite::Connection& c, const TxnToken& token) {
  if (token.began) {
    c.rollback();  // nothing when SQLite already ended the transaction
    _savepoint_depth = 0;
    return;
  }
  const std::string name = fmt::format("orvel_scope_{}", token.savepoint);
  // Lowered before the early return, so the numbering is right even when SQLite has dropped the
  // savepoints. The test keeps a depth that _txn_finish has already lowered from being raised
  // again.
  if (_savepoint_depth >= token.savepoint) _savepoint_depth = token.savepoint - 1;
  if (!c.in_transaction()) return;
  c.prepare("ROLLBACK TO SAVEPOINT " + name).run();
  // ROLLBACK TO undoes the work but keeps the savepoint on SQLite's stack, so it has to be
  // released as well.
  c.prepare("RELEASE SAVEPOINT " + name).run();
}

void SQLiteBackend::_end_open_transaction(sqlite::Connection& c, bool commit) {
  if (!commit) {
    c.rollback();
    return;
  }
  if (!c.in_transaction()) throw sqlite::SqliteError(1, 1, "cannot commit - the transaction was rolled back");
  try {
    c.exec("COMMIT");
  } catch (...) {
    c.rollback();
    throw;
  }
}

// BEGIN IMMEDIATE takes the write lock at once, so a busy database shows up here and not at the
// group's first write. The flag is set only after that has worked.
void SQLiteBackend::begin_write_group() {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  sqlite::Connection& c = conn();
  if (_write_group_open || _raw_import_open || c.in_transaction())
    throw base::Error("a write group cannot open inside another transaction");
  c.exec("BEGIN IMMEDIATE");
  _write_group_open = true;
}

void SQLiteBackend::commit_write_group() {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  if (!_write_group_open) return;
  sqlite::Connection& c = conn();
  // Cleared before the commit so that _update_last_modified writes the stamp instead of putting it
  // off again. If the commit or the new BEGIN throws, the group stays closed.
  _write_group_open = false;
  _commit_group(c);
  c.exec("BEGIN IMMEDIATE");
  _write_group_open = true;
}

void SQLiteBackend::end_write_group(bool commit) {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  if (!_write_group_open) return;
  _write_group_open = false;
  if (commit) {
    _commit_group(conn());
  } else {
    // The group's writes are being dropped, so the stamp they asked for goes with them.
    _group_last_modified_due = false;
    _end_open_transaction(conn(), false);
  }
}

void SQLiteBackend::_commit_group(sqlite::Connection& c) {
  // Takes the request and clears it in one step, so it cannot carry over into a later group even
  // if this commit fails.
  const bool stamp = std::exchange(_group_last_modified_due, false);
  // A group SQLite has rolled back already is reported by the commit below.
  if (stamp && c.in_transaction()) {
    try {
      _update_last_modified(c);
    } catch (...) {
      // The flag is already cleared and the group marked closed, so the transaction has to be
      // ended here or it would stay open with no owner.
      c.rollback();
      throw;
    }
  }
  _end_open_transaction(c, true);
}

void SQLiteBackend::_update_last_modified(sqlite::Connection& c) {
  // Inside a group the stamp is only noted. A hundred record writes before one commit cause a
  // single metadata write, made by _commit_group.
  if (_write_group_open) {
    _group_last_modified_due = true;
    return;
  }
  // An upsert rewrites the row in place: no delete (which secure_delete would
  // zero) and no fresh insert on every record write.
  c.execute(
      "INSERT INTO metadata (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {std::string("last_modified"), iso_utc(clock().now())});
}

}  // namespace orvel::storage
