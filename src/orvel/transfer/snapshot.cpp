// Online snapshots of a store.
#include "orvel/transfer/snapshot.hpp"

#include <sqlite3.h>

#include <chrono>

#include "orvel/base/text.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/storage/sqlite_db.hpp"

namespace orvel::transfer {

namespace fs = std::filesystem;

namespace {

constexpr int SNAPSHOT_BUSY_MS = 60'000;
constexpr auto SNAPSHOT_BUSY_PAUSE = std::chrono::milliseconds(250);
constexpr std::uintmax_t SNAPSHOT_PAGE_DIVISOR = 4096;

fs::path with_suffix(const fs::path& path, const char* suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

}  // namespace

SnapshotInfo snapshot_store(const fs::path& db_path, const fs::path& snapshot_path) {
  std::error_code ec;
  if (!fs::exists(db_path, ec)) throw FileNotFoundError("store not found: " + db_path.string());
  // An absolute path begins with '/', so SQLite never reads it as a URI.
  const fs::path source_path = fs::weakly_canonical(fs::absolute(db_path));
  if (snapshot_path.has_parent_path()) fs::create_directories(snapshot_path.parent_path());
  discard_snapshot(snapshot_path);
  // The copy is as private as the store it copies.
  platform::open_private_file(snapshot_path, platform::PrivateOpen::Exclusive).close();

  const auto started = std::chrono::steady_clock::now();
  // The waits for a lock that a writer holds end on Ctrl+C, SIGTERM and
  // SIGHUP: nothing has been written yet.
  storage::sqlite::OpenOptions source_options;
  source_options.read_only = true;
  source_options.busy_timeout_ms = SNAPSHOT_BUSY_MS;
  source_options.busy_ends_on_interrupt = true;
  storage::sqlite::Connection source(source_path.string(), source_options);
  storage::sqlite::OpenOptions target_options;
  target_options.busy_timeout_ms = SNAPSHOT_BUSY_MS;
  target_options.busy_ends_on_interrupt = true;
  storage::sqlite::Connection target(snapshot_path.string(), target_options);

  sqlite3_backup* backup = sqlite3_backup_init(target.handle(), "main", source.handle(), "main");
  if (backup == nullptr) target.fail(sqlite3_errcode(target.handle()));
  int rc = SQLITE_OK;
  // One step copies every page; the connections' busy handlers wait for
  // locks, and a step still refused as busy or locked is tried again.
  for (;;) {
    rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_OK) continue;
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && platform::sleep_unless_interrupted(SNAPSHOT_BUSY_PAUSE))
      continue;
    break;
  }
  const int finish = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    platform::check_interrupt();
    target.fail(rc);
  }
  if (finish != SQLITE_OK) target.fail(finish);
  source.close();
  target.close();

  SnapshotInfo info;
  info.pages = fs::file_size(source_path) / SNAPSHOT_PAGE_DIVISOR;
  info.bytes = fs::file_size(snapshot_path);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  info.seconds = base::py_round(seconds, 1);
  return info;
}

void discard_snapshot(const fs::path& snapshot_path) noexcept {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(with_suffix(snapshot_path, suffix), ec);
  }
}

}  // namespace orvel::transfer
