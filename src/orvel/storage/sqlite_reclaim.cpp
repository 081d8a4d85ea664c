// Space reclaim: the backend's full and incremental vacuum, and the two
// path-level operations that give file space back to the operating system.
#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/storage/cold_tier.hpp"
#include "orvel/platform/threads.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/storage_metadata.hpp"

namespace orvel::storage {

namespace {

const base::Logger& sqlite_reclaim_logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.sqlite_backend");
  return l;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t first_int(sqlite::Connection& c, const char* sql) {
  auto row = c.query_one(sql);
  if (!row || row->empty()) return 0;
  if (const auto* i = std::get_if<std::int64_t>(&(*row)[0])) return *i;
  return 0;
}

// A connection of the path operations' own, waiting up to 30 s on locks by default.
std::unique_ptr<sqlite::Connection> open_for_maintenance(const std::filesystem::path& path,
                                                         int busy_timeout_ms) {
  sqlite::OpenOptions opts;
  opts.create = false;
  opts.busy_timeout_ms = busy_timeout_ms;
  opts.temp_files_beside = true;  // a VACUUM's copy stays in the store's folder
  auto c = std::make_unique<sqlite::Connection>(path.string(), opts);
  // An integer of our own; PRAGMAs take no bound parameters.
  c->exec(fmt::format("PRAGMA busy_timeout={}", busy_timeout_ms).c_str());
  return c;
}

// For one VACUUM, a file store's connection keeps its temporary database
// (where VACUUM builds the store's new copy) in a file instead of in memory:
// a copy in memory takes as much memory as the store, all at once, where a
// file's page cache bounds it. The connection makes that file in the store's
// folder. A store in memory keeps its copy there too.
class TempStoreInAFile {
 public:
  TempStoreInAFile(sqlite::Connection& c, bool file_store) : _c(c) {
    // Inside a transaction the setting cannot change, and VACUUM fails anyway.
    if (!file_store || _c.in_transaction()) return;
    _c.exec("PRAGMA temp_store = FILE");
    _set = true;
  }
  ~TempStoreInAFile() {
    if (!_set) return;
    try {
      _c.exec("PRAGMA temp_store = MEMORY");
    } catch (const std::exception& e) {
      sqlite_reclaim_logger()->debug("temp_store could not be set back to MEMORY: {}", e.what());
    }
  }
  TempStoreInAFile(const TempStoreInAFile&) = delete;
  TempStoreInAFile& operator=(const TempStoreInAFile&) = delete;

 private:
  sqlite::Connection& _c;
  bool _set = false;
};

}  // namespace

RebuildRoom room_for_rebuild(const std::string& path, std::int64_t rebuilt) {
  std::filesystem::path file = path;
  try {
    file = platform::follow_links(path);
  } catch (const std::exception&) {
    // Links that go round: the store did not open through them.
  }
  std::error_code ec;
  RebuildRoom room;
  room.bytes = 2 * rebuilt;
  const std::filesystem::path whole = std::filesystem::absolute(file, ec);
  room.folder = (ec ? file : whole).parent_path().string();
  return room;
}

std::int64_t rebuilt_bytes(sqlite::Connection& c) {
  return (first_int(c, "PRAGMA page_count") - first_int(c, "PRAGMA freelist_count")) *
         first_int(c, "PRAGMA page_size");
}

// ---------------------------------------------------------------------------
// Backend operations

bool SQLiteBackend::_on_reclaim_thread(const std::function<bool()>& job) {
  if (_check_same_thread || _db_lock.held_by_current_thread()) return job();
  return _reclaim_thread->run(job);
}

bool SQLiteBackend::vacuum() {
  const VacuumOutcome done = vacuum_files();
  return done.rebuilt && done.cleared;
}

VacuumOutcome SQLiteBackend::vacuum_files() {
  VacuumOutcome out;
  _on_reclaim_thread([&] {
    out = _reclaim_files(nullptr);
    return true;
  });
  return out;
}

void SQLiteBackend::leave_log_to_reclaim() noexcept {
  try {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    if (!_conn || is_memory()) return;
    conn().exec("PRAGMA wal_autocheckpoint = 0");
  } catch (const std::exception& e) {
    sqlite_reclaim_logger()->debug("the log of {} stays checkpointed at each commit: {}",
                                   std::filesystem::path(_path).filename().string(), e.what());
  }
}

void SQLiteBackend::end_log_left_to_reclaim() noexcept {
  try {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    if (!_conn || is_memory()) return;
    sqlite::Connection& c = conn();
    c.exec(fmt::format("PRAGMA wal_autocheckpoint = {}", WAL_AUTOCHECKPOINT_PAGES).c_str());
    // A reader may hold part of it: what it holds is copied at a later
    // checkpoint, as at a commit.
    sqlite3_wal_checkpoint_v2(c.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } catch (const std::exception& e) {
    sqlite_reclaim_logger()->warn("the automatic checkpoint of {} could not be turned back on: {}",
                                  std::filesystem::path(_path).filename().string(), e.what());
  }
}

void SQLiteBackend::_rebuild_store(sqlite::Connection& c) {
  run_reclaim_step_hook("rebuild", _path);
  TempStoreInAFile on_disk(c, !is_memory());
  c.exec("VACUUM");
}

bool SQLiteBackend::_fold_store_log(sqlite::Connection& c) {
  // The rebuilt store goes to the write-ahead log first: until the log is
  // copied back and cut to nothing, deleted text stays readable in the
  // log's older frames and in the store file's old pages. Only then is the
  // space, and what it held, given back. A reader of an older snapshot
  // (a backup, an export, a health report) holds that up for as long as it
  // reads, so the wait here is brief and the rest is left pending.
  run_reclaim_step_hook("fold", _path);
  if (truncate_wal(c, RECLAIM_BRIEF_BUSY_MS)) {
    _reclaim->complete();
    return true;
  }
  const std::string name = std::filesystem::path(_path).filename().string();
  if (_check_same_thread) {
    // The connection serves its opening thread only: the next vacuum
    // there finishes the truncation.
    sqlite_reclaim_logger()->warn(
        "[IBA-2] the write-ahead log of {} could not be truncated: another connection is reading the store; "
        "deleted content stays in {} and {}-wal until the next vacuum",
        name, name, name);
    return false;
  }
  if (_reclaim->schedule())
    sqlite_reclaim_logger()->warn(
        "[IBA-2] the write-ahead log of {} could not be truncated: another connection is reading the store; "
        "deleted content stays in {} and {}-wal until the last reader is done (retrying in the background)",
        name, name, name);
  return false;
}

std::string_view reader_held_key_of(std::string_view owed_key) {
  return owed_key == COLD_REBUILD_OWED_META_KEY ? COLD_REBUILD_OWED_READER_HELD_META_KEY
                                                : REBUILD_OWED_READER_HELD_META_KEY;
}

void SQLiteBackend::_mark_owed(const std::vector<std::string_view>& keys) {
  const std::string since = iso_utc(clock().now());
  _transaction([&](sqlite::Connection& c) {
    for (const auto key : keys) {
      c.execute("INSERT INTO metadata (key, value) VALUES (?, ?) ON CONFLICT(key) DO NOTHING",
                {std::string(key), since});
      c.execute("DELETE FROM metadata WHERE key = ?", {std::string(reader_held_key_of(key))});
    }
  });
}

std::vector<std::pair<std::string, std::string>> SQLiteBackend::owed_rebuilds() {
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  for (const auto& row : conn().query("SELECT key, value FROM metadata WHERE key IN (?, ?) ORDER BY key DESC",
                                      {std::string(REBUILD_OWED_META_KEY), std::string(COLD_REBUILD_OWED_META_KEY)})) {
    const auto* key = std::get_if<std::string>(&row.at(0));
    const auto* since = std::get_if<std::string>(&row.at(1));
    if (key) out.emplace_back(*key, since ? *since : std::string("?"));
  }
  return out;
}

void SQLiteBackend::owe_rebuild() { _mark_owed({REBUILD_OWED_META_KEY}); }

void SQLiteBackend::finish_owed_rebuild_in_background() {
  if (is_memory() || _check_same_thread) return;
  std::vector<std::pair<std::string, std::string>> owed;
  try {
    owed = owed_rebuilds();
  } catch (const std::exception& e) {
    sqlite_reclaim_logger()->debug("the owed rebuilds could not be read: {}", e.what());
    return;
  }
  if (owed.empty()) return;
  const std::string name = std::filesystem::path(_path).filename().string();
  std::string since = owed.front().second;
  for (const auto& [key, when] : owed) since = std::min(since, when);
  try {
    _reclaim_thread->start();
  } catch (const std::exception& exc) {
    // Still owed, as marked: a later start or reclaim makes it.
    sqlite_reclaim_logger()->warn(
        "[IBA-2] the rebuild of {} owed since {} is not made now: its thread could not be started ({}); it stays "
        "owed",
        name, since, platform::thread_start_refusal(exc));
    return;
  }
  sqlite_reclaim_logger()->info("[IBA-2] the rebuild of {} owed since {} is made in the background", name, since);
  _reclaim_thread->post([this, name, since] {
    const VacuumOutcome done = vacuum_files();
    // A rebuild that failed again has said so, naming the folder.
    if (done.rebuilt)
      sqlite_reclaim_logger()->info("[IBA-2] the rebuild of {} owed since {} is done: its free space is given back",
                                    name, since);
  });
}

namespace {

// One file a reclaim rebuilds and folds: the store, or the cold sidecar.
struct FileReclaim {
  std::string_view owed_key;
  std::string path;
  std::function<void()> rebuild;
  std::function<bool()> fold;  // true once folded; false while a reader holds it
  std::function<std::int64_t()> size;  // the size its rebuild makes (rebuilt_bytes)
  RebuildRoom room;
  std::optional<std::int64_t> free_bytes;  // when that room is not free: the rebuild is not tried
  bool rebuilt = false;
  std::string rebuild_error;
  bool folded = false;
  std::string fold_error;
};

void say_what_failed(const FileReclaim& f) {
  const std::string name = std::filesystem::path(f.path).filename().string();
  std::string what_became;
  if (f.folded)
    what_became = "The deleted content has left " + name + " and its log all the same: the log was folded in and "
                  "cut to nothing.";
  else if (!f.fold_error.empty())
    what_became = "Its log could not be folded in either (" + f.fold_error + "): the deleted content stays in " +
                  name + " and " + name + "-wal until it is (retrying in the background).";
  else
    what_became = "The deleted content stays in " + name + " and " + name +
                  "-wal until the last reader of it is done (retrying in the background).";
  if (!f.rebuilt) {
    const auto mb = [](std::int64_t bytes) { return static_cast<double>(bytes) / 1000000.0; };
    const std::string why =
        f.free_bytes ? fmt::format("was not made: there is not the room for it, {:.0f} MB free", mb(*f.free_bytes))
                     : "failed: " + f.rebuild_error;
    sqlite_reclaim_logger()->warn(
        "[IBA-2] the rebuild of {} {}. It needs about {:.0f} MB free in {} (twice the size of {}); until it is done "
        "the rebuild is owed, tried again {}. {}",
        name, why, mb(f.room.bytes), f.room.folder, name, OWED_REBUILD_IS_MADE, what_became);
    return;
  }
  if (!f.fold_error.empty())
    sqlite_reclaim_logger()->warn(
        "[IBA-2] the write-ahead log of {} could not be folded in: {}; deleted content stays in {} and {}-wal until "
        "it is (retrying in the background)",
        name, f.fold_error, name, name);
}

}  // namespace

VacuumOutcome SQLiteBackend::_reclaim_files(ColdTier* sidecar) {
  try {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::Connection& c = conn();
    if (c.in_transaction()) {
      // Neither a rebuild nor a fold can work inside a transaction: the
      // caller's write scope is still open on this connection.
      sqlite_reclaim_logger()->warn("vacuum failed: a transaction is open on the connection of {}",
                                    std::filesystem::path(_path).filename().string());
      return {};
    }
    // This reclaim writes the marks anew: those an earlier one left for its
    // folds are its own from here on.
    _fold_marks.clear();
    std::vector<FileReclaim> files(sidecar != nullptr ? 2 : 1);
    files[0].owed_key = REBUILD_OWED_META_KEY;
    files[0].path = _path;
    files[0].rebuild = [&] { _rebuild_store(c); };
    files[0].fold = [&] { return _fold_store_log(c); };
    files[0].size = [&] { return rebuilt_bytes(c); };
    if (sidecar != nullptr) {
      files[1].owed_key = COLD_REBUILD_OWED_META_KEY;
      files[1].path = sidecar->path();
      files[1].rebuild = [sidecar] { sidecar->rebuild(); };
      files[1].fold = [sidecar] { return sidecar->fold(); };
      files[1].size = [sidecar] { return sidecar->rebuilt_bytes(); };
    }
    std::vector<std::string_view> keys;
    for (const auto& f : files) keys.push_back(f.owed_key);
    // Owed from before the rebuilds begin, so that a kill during one does
    // not lose it; on a disk too full even for this, it is noted again
    // below, once a failed rebuild has given its room back. Until what is
    // owed is written again below, the marks may be this reclaim's own: the
    // store-health report tells them from marks left owed by this lock.
    RebuildUnderWay under_way(_path);
    try {
      _mark_owed(keys);
    } catch (const std::exception& e) {
      sqlite_reclaim_logger()->debug("the owed rebuild could not be noted before it began: {}", e.what());
    }
    for (auto& f : files) {
      // A rebuild without the room for it would fail part way, and what it
      // wrote to the log before it failed would take the last free space,
      // which the fold below may need: it is not tried.
      try {
        f.room = room_for_rebuild(f.path, f.size());
        std::error_code ec;
        const std::filesystem::space_info space = std::filesystem::space(f.room.folder, ec);
        if (!ec && static_cast<std::int64_t>(space.available) < f.room.bytes)
          f.free_bytes = static_cast<std::int64_t>(space.available);
      } catch (const std::exception& e) {
        sqlite_reclaim_logger()->debug("the room for the rebuild of {} could not be read: {}", f.path, e.what());
      }
      if (f.free_bytes) continue;
      try {
        f.rebuild();
        f.rebuilt = true;
      } catch (const std::exception& e) {
        f.rebuild_error = sqlite::cause_text(e);
      }
    }
    // What is still owed, written before the logs are folded, so the folds
    // take the write with them.
    try {
      _transaction([&](sqlite::Connection& tc) {
        const std::string since = iso_utc(clock().now());
        for (const auto& f : files) {
          if (f.rebuilt)
            tc.execute("DELETE FROM metadata WHERE key = ?", {std::string(f.owed_key)});
          else
            tc.execute("INSERT INTO metadata (key, value) VALUES (?, ?) ON CONFLICT(key) DO NOTHING",
                       {std::string(f.owed_key), since});
          // Made or not, it is no longer a reader that left it owed.
          tc.execute("DELETE FROM metadata WHERE key = ?", {std::string(reader_held_key_of(f.owed_key))});
        }
      });
    } catch (const std::exception& e) {
      sqlite_reclaim_logger()->warn("[IBA-2] what is owed of the rebuild of {} could not be written to it: {}",
                                    std::filesystem::path(_path).filename().string(), sqlite::cause_text(e));
    }
    // The reclaim is under way until its folds are done: while one waits
    // for a reader, the deleted content is still on disk, and the marks no
    // longer say so.
    VacuumOutcome out{true, true};
    for (auto& f : files) {
      try {
        f.folded = f.fold();
      } catch (const std::exception& e) {
        f.fold_error = sqlite::cause_text(e);
        // Left to the retry, as when a reader holds it up.
        if (&f == &files.front() && !_check_same_thread) _reclaim->schedule();
      }
    }
    // A fold left to the retry is owed until it is done, and the store says
    // so meanwhile, as a close leaves it (the same mark), so that no moment
    // shows the text on disk without a mark: written before the reclaim's
    // lock goes, and taken away once the fold is done (_clear_fold_marks). A
    // rebuild not made keeps its own mark.
    try {
      const std::string since = iso_utc(clock().now());
      _transaction([&](sqlite::Connection& tc) {
        for (const auto& f : files) {
          if (f.folded || !f.rebuilt || !_fold_left_to_retry(f.owed_key)) continue;
          const std::int64_t marked =
              tc.execute("INSERT INTO metadata (key, value) VALUES (?, ?) ON CONFLICT(key) DO NOTHING",
                         {std::string(f.owed_key), since});
          if (marked == 0) continue;
          if (f.fold_error.empty())
            tc.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
                       {std::string(reader_held_key_of(f.owed_key)), since});
        }
      });
      for (const auto& f : files)
        if (!f.folded && f.rebuilt && _fold_left_to_retry(f.owed_key)) _fold_marks.emplace(f.owed_key, since);
    } catch (const std::exception& e) {
      sqlite_reclaim_logger()->debug("the folds left to the retry could not be noted as owed: {}", e.what());
    }
    under_way.end();
    for (auto& f : files) {
      if (!f.rebuilt || !f.fold_error.empty()) say_what_failed(f);
      out.rebuilt = out.rebuilt && f.rebuilt;
      out.cleared = out.cleared && f.folded;
    }
    return out;
  } catch (const std::exception& e) {
    sqlite_reclaim_logger()->warn("vacuum failed: {}", e.what());
    return {};
  }
}

bool SQLiteBackend::_retry_pending_reclaim() {
  std::unique_lock<InstrumentedRLock> hold(_db_lock, std::try_to_lock);
  if (!hold.owns_lock() || !_conn || !_conn->is_open()) return false;
  run_reclaim_step_hook("fold", _path);
  if (!truncate_wal(conn(), 0)) return false;
  sqlite_reclaim_logger()->info("[IBA-2] the pending truncation of {}'s write-ahead log is done: deleted content "
                                "has left the store file and its log",
                                std::filesystem::path(_path).filename().string());
  _clear_fold_marks(REBUILD_OWED_META_KEY);
  return true;
}

std::vector<SQLiteBackend::ReclaimLeftAtClose> SQLiteBackend::_reclaims_left_at_close() { return {}; }

bool SQLiteBackend::_fold_left_to_retry(std::string_view owed_key) const {
  return owed_key == REBUILD_OWED_META_KEY && _reclaim->pending();
}

void SQLiteBackend::_clear_fold_marks(std::string_view done) {
  if (_fold_marks.empty() || !_conn || !_conn->is_open() || _conn->in_transaction()) return;
  std::vector<std::pair<std::string, std::string>> gone;
  for (const auto& [key, since] : _fold_marks)
    if (key == done || !_fold_left_to_retry(key)) gone.emplace_back(key, since);
  if (gone.empty()) return;
  try {
    // Only the marks as written for the fold: one a later reclaim or close
    // wrote anew holds another time, and stays.
    _transaction([&](sqlite::Connection& c) {
      for (const auto& [key, since] : gone) {
        c.execute("DELETE FROM metadata WHERE key = ? AND value = ?", {key, since});
        c.execute("DELETE FROM metadata WHERE key = ? AND value = ?", {std::string(reader_held_key_of(key)), since});
      }
    });
    for (const auto& [key, since] : gone) _fold_marks.erase(key);
    // The removal is in the store's log again: folded in at once when the
    // store's own fold is done and no reader holds the log now (otherwise
    // the next checkpoint does it; the removal holds no deleted text).
    if (done == REBUILD_OWED_META_KEY || !_reclaim->pending()) (void)truncate_wal(*_conn, 0);
  } catch (const std::exception& e) {
    sqlite_reclaim_logger()->debug("the marks of the folds now done could not be taken away: {}", e.what());
  }
}

void SQLiteBackend::_finish_pending_reclaim() {
  if (!_conn) return;
  // What the close leaves unfolded: the store's log (tried once more, as
  // briefly as a reclaim waits), and another file's (an encrypted store's
  // sidecar). A log left unfolded keeps deleted content in the file's old
  // pages and in the log; the close ends the background retry, so each is
  // owed as a failed rebuild is (the same mark), and the rebuild owed, which
  // ends by folding the log in, is made as OWED_REBUILD_IS_MADE says, and at
  // every reclaim until one succeeds.
  std::vector<ReclaimLeftAtClose> owed;
  std::vector<std::string> files;
  const std::string name = std::filesystem::path(_path).filename().string();
  if (_reclaim->pending()) {
    if (_reclaim->settle(*_conn)) {
      sqlite_reclaim_logger()->info("[IBA-2] the pending truncation of {}'s write-ahead log is done", name);
    } else {
      owed.push_back({REBUILD_OWED_META_KEY, _path, _reclaim->settle_met_reader()});
      files.push_back(name);
    }
  }
  for (auto& left : _reclaims_left_at_close()) {
    files.push_back(std::filesystem::path(left.path).filename().string());
    owed.push_back(std::move(left));
  }
  // A mark written for a fold done since goes; one whose fold is still left
  // stays, as what the close owes.
  _clear_fold_marks();
  if (owed.empty()) return;
  std::string unnoted;
  try {
    // A write scope still open is rolled back by the close, and the mark
    // with it.
    if (_conn->in_transaction()) throw base::Error("a transaction is open on the connection");
    // A mark the store holds already keeps its cause (a rebuild owed stays
    // owed). A new one left by a reader says so, by holding the mark's own
    // value under the reader-held key.
    const std::string since = iso_utc(clock().now());
    _transaction([&](sqlite::Connection& c) {
      for (const auto& left : owed) {
        const std::int64_t marked = c.execute(
            "INSERT INTO metadata (key, value) VALUES (?, ?) ON CONFLICT(key) DO NOTHING",
            {std::string(left.owed_key), since});
        if (marked > 0 && left.held_by_reader)
          c.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
                    {std::string(reader_held_key_of(left.owed_key)), since});
      }
    });
  } catch (const std::exception& e) {
    unnoted = sqlite::cause_text(e);
  }
  std::string named;
  for (std::size_t i = 0; i < files.size(); ++i)
    named += (i == 0 ? "" : i + 1 == files.size() ? " and " : ", ") + files[i];
  const std::string until =
      unnoted.empty() ? "the rebuild now owed for it is made, " + std::string(OWED_REBUILD_IS_MADE)
                      : "the store is next vacuumed (the rebuild it needs could not be noted as owed: " + unnoted + ")";
  sqlite_reclaim_logger()->warn(
      "[IBA-2] closing {} with the write-ahead log of {} still untruncated (another connection is reading it, or "
      "there was no room to fold it in): deleted content stays in {} and {} until {}",
      name, named, named, files.size() > 1 ? "their logs" : files.front() + "-wal", until);
}

bool SQLiteBackend::reclaim_pending() const { return _reclaim->pending(); }

void SQLiteBackend::checkpoint_truncate() {
  try {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    if (truncate_wal(conn())) {
      _reclaim->complete();
      _clear_fold_marks();
    }
  } catch (const std::exception& e) {
    sqlite_reclaim_logger()->debug("wal checkpoint failed: {}", e.what());
  }
}

ReclaimResult SQLiteBackend::incremental_reclaim(std::int64_t max_pages,
                                                 std::int64_t min_freelist_pages) {
  ReclaimResult result;
  if (is_memory()) {
    result.reason = "memory_db";
    return result;
  }
  if (max_pages <= 0) {
    result.reason = "disabled";
    return result;
  }
  const double started = steady_seconds();
  std::int64_t before = 0;
  std::int64_t after = 0;
  std::int64_t page_size = 0;
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    try {
      sqlite::Connection& c = conn();
      if (first_int(c, "PRAGMA auto_vacuum") != AUTO_VACUUM_INCREMENTAL) {
        result.reason = "not_incremental";
        return result;
      }
      before = first_int(c, "PRAGMA freelist_count");
      if (before < min_freelist_pages) {
        result.reason = "below_threshold";
        result.freelist_before = before;
        result.freelist_after = before;
        return result;
      }
      page_size = first_int(c, "PRAGMA page_size");
      // The page count is an integer argument of our own; PRAGMAs take no
      // bound parameters.
      c.prepare_once(fmt::format("PRAGMA incremental_vacuum({})", max_pages)).run();
      // Outside a transaction the step committed itself; inside one it joins
      // the open transaction, whose owner commits it.
      after = first_int(c, "PRAGMA freelist_count");
      c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception& e) {
      sqlite_reclaim_logger()->warn("[IBA-2] incremental reclaim failed: {}", e.what());
      result.reason = "error";
      return result;
    }
  }
  const std::int64_t freed = before - after > 0 ? before - after : 0;
  result.ran = true;
  result.reason = "reclaimed";
  result.pages_freed = freed;
  result.bytes_freed = freed * page_size;
  result.freelist_before = before;
  result.freelist_after = after;
  result.duration_s = steady_seconds() - started;
  return result;
}

// ---------------------------------------------------------------------------
// Path operations

std::int64_t reclaim_file_tail(const std::filesystem::path& path, std::int64_t min_tail_bytes,
                               int busy_timeout_ms) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return 0;
  const std::string name = path.filename().string();
  try {
    // The size before is read ahead of the checkpoint: a checkpoint that
    // shrinks the file (an image made smaller in the log) is part of what
    // this call gives back.
    const auto size_before = static_cast<std::int64_t>(std::filesystem::file_size(path));
    auto c = open_for_maintenance(path, busy_timeout_ms);
    if (!truncate_wal(*c)) {
      sqlite_reclaim_logger()->info("[i-0076] tail reclaim skipped: WAL busy ({})", name);
      return 0;
    }
    // Read the image size and cut the file under one exclusive lock, so no
    // writer can grow the image between the two.
    c->exec("BEGIN EXCLUSIVE");
    std::int64_t reclaimed = 0;
    try {
      const std::int64_t page_count = first_int(*c, "PRAGMA page_count");
      const std::int64_t page_size = first_int(*c, "PRAGMA page_size");
      const std::int64_t image = page_count * page_size;
      const std::int64_t tail = size_before - image;
      if (tail >= min_tail_bytes && tail > 0) {
        // The checkpoint may already have cut the file to the image.
        if (static_cast<std::int64_t>(std::filesystem::file_size(path)) > image)
          std::filesystem::resize_file(path, static_cast<std::uintmax_t>(image));
        reclaimed = size_before - static_cast<std::int64_t>(std::filesystem::file_size(path));
        sqlite_reclaim_logger()->info("[i-0076] reclaimed {:.0f}MB tail from {} ({:.0f}MB -> {:.0f}MB)",
                       static_cast<double>(reclaimed) / 1000000.0, name,
                       static_cast<double>(size_before) / 1000000.0,
                       static_cast<double>(image) / 1000000.0);
      }
    } catch (...) {
      c->rollback();
      throw;
    }
    c->rollback();  // nothing was written; this only ends the lock
    return reclaimed;
  } catch (const std::filesystem::filesystem_error& e) {
    if (e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted) {
      sqlite_reclaim_logger()->info("[i-0076] tail reclaim skipped: {} is mapped by another process", name);
      return 0;
    }
    sqlite_reclaim_logger()->debug("[i-0076] tail reclaim failed: {}", e.what());
  } catch (const std::exception& e) {
    sqlite_reclaim_logger()->debug("[i-0076] tail reclaim failed: {}", e.what());
  }
  return 0;
}

AutoVacuumConversion ensure_incremental_autovacuum(const std::filesystem::path& path,
                                                   std::int64_t max_convert_bytes,
                                                   int busy_timeout_ms) {
  AutoVacuumConversion out;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    out.reason = "missing";
    return out;
  }
  const std::string name = path.filename().string();
  try {
    const auto before = static_cast<std::int64_t>(std::filesystem::file_size(path));
    int mode_after = 0;
    double duration = 0.0;
    {
      auto c = open_for_maintenance(path, busy_timeout_ms);
      const int mode = static_cast<int>(first_int(*c, "PRAGMA auto_vacuum"));
      if (mode == AUTO_VACUUM_INCREMENTAL) {
        out.mode = mode;
        out.reason = "already_incremental";
        return out;
      }
      if (before > max_convert_bytes) {
        sqlite_reclaim_logger()->warn(
            "[IBA-2] store {} is {:.1f} GB, above the {:.1f} GB one-time conversion budget -- "
            "staying at auto_vacuum={}. Freed pages will NOT return to the OS. Run VACUUM in a "
            "maintenance window, or raise the budget.",
            name, static_cast<double>(before) / 1000000000.0,
            static_cast<double>(max_convert_bytes) / 1000000000.0, mode);
        out.mode = mode;
        out.reason = "over_budget";
        out.bytes_before = before;
        return out;
      }
      const double started = steady_seconds();
      c->exec("PRAGMA auto_vacuum = INCREMENTAL");
      c->exec("VACUUM");
      c->exec("PRAGMA wal_checkpoint(TRUNCATE)");
      duration = steady_seconds() - started;
      mode_after = static_cast<int>(first_int(*c, "PRAGMA auto_vacuum"));
    }
    const auto after = static_cast<std::int64_t>(std::filesystem::file_size(path));
    out.mode = mode_after;
    out.bytes_before = before;
    out.bytes_after = after;
    out.duration_s = duration;
    if (mode_after != AUTO_VACUUM_INCREMENTAL) {
      sqlite_reclaim_logger()->warn(
          "[IBA-2] conversion of {} did NOT take: auto_vacuum still {} after pragma+VACUUM. Store "
          "cannot reclaim space incrementally.",
          name, mode_after);
      out.reason = "conversion_failed";
      return out;
    }
    sqlite_reclaim_logger()->info(
        "[IBA-2] {} converted to auto_vacuum=INCREMENTAL in {:.1f}s ({:.0f}MB -> {:.0f}MB, "
        "{:.0f}MB reclaimed)",
        name, duration, static_cast<double>(before) / 1000000.0,
        static_cast<double>(after) / 1000000.0, static_cast<double>(before - after) / 1000000.0);
    out.converted = true;
    out.reason = "converted";
    return out;
  } catch (const std::exception& e) {
    sqlite_reclaim_logger()->warn("[IBA-2] auto_vacuum conversion failed: {}", e.what());
    return AutoVacuumConversion{false, 0, "error", 0, 0, 0.0};
  }
}

}  // namespace orvel::storage
