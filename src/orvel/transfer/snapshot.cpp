// Online snapshots of a store.
#include "orvel/transfer/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_files.hpp"
#include "orvel/storage/store_kind.hpp"

namespace orvel::transfer {

namespace fs = std::filesystem;

namespace {

constexpr int SNAPSHOT_BUSY_MS = 60'000;
constexpr auto SNAPSHOT_BUSY_PAUSE = std::chrono::milliseconds(250);
constexpr std::uintmax_t SNAPSHOT_PAGE_DIVISOR = 4096;
// What SQLite may keep beside a database, by the suffix added to its name.
constexpr const char* SNAPSHOT_FILES[] = {"", "-wal", "-shm", "-journal"};

fs::path with_suffix(const fs::path& path, const char* suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

// The source's absolute path; throws "store not found: <path>" when there is
// none, and storage::LinkedStoreNotRead when the copy through this name would
// miss what was written through another, before anything is opened or made.
fs::path source_of(const fs::path& db_path) {
  std::error_code ec;
  if (!fs::exists(db_path, ec)) throw FileNotFoundError("store not found: " + db_path.string());
  storage::refuse_linked_store_read(db_path);
  // An absolute path begins with '/', so SQLite never reads it as a URI.
  return fs::weakly_canonical(fs::absolute(db_path));
}

// The online backup of `source_path` into the database `target` opens (by
// `open_target`, after the source is open). The waits for a lock that a
// writer holds end on Ctrl+C, SIGTERM and SIGHUP: nothing has been written
// yet.
// Another program's database (named `shown`) is refused as such
// (storage::NotAStore), before the target is opened.
void copy_store(const fs::path& source_path, const fs::path& shown,
                const std::function<std::unique_ptr<storage::sqlite::Connection>(const storage::sqlite::OpenOptions&)>&
                    open_target) {
  storage::sqlite::OpenOptions source_options;
  source_options.read_only = true;
  source_options.busy_timeout_ms = SNAPSHOT_BUSY_MS;
  source_options.busy_ends_on_interrupt = true;
  storage::sqlite::Connection source(source_path.string(), source_options);
  storage::StoreKind kind;
  try {
    kind = storage::read_store_kind(source);
  } catch (const storage::sqlite::SqliteError&) {
    platform::check_interrupt();  // a wait on a writer's lock that Ctrl+C ended
    throw;
  }
  if (kind.is == storage::StoreKind::Is::foreign)
    throw storage::NotAStore(storage::not_a_store_text(shown, kind.tables));
  if (auto none = storage::no_store_yet_text(kind, shown)) throw storage::NotAStore(std::move(*none));
  storage::sqlite::OpenOptions target_options;
  target_options.busy_timeout_ms = SNAPSHOT_BUSY_MS;
  target_options.busy_ends_on_interrupt = true;
  const std::unique_ptr<storage::sqlite::Connection> target = open_target(target_options);

  sqlite3_backup* backup = sqlite3_backup_init(target->handle(), "main", source.handle(), "main");
  if (backup == nullptr) target->fail(sqlite3_errcode(target->handle()));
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
    target->fail(rc);
  }
  if (finish != SQLITE_OK) target->fail(finish);
  source.close();
  target->close();
}

SnapshotInfo snapshot_info(const fs::path& source_path, std::uintmax_t bytes,
                           std::chrono::steady_clock::time_point started) {
  SnapshotInfo info;
  info.pages = fs::file_size(source_path) / SNAPSHOT_PAGE_DIVISOR;
  info.bytes = bytes;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  info.seconds = base::py_round(seconds, 1);
  return info;
}

std::optional<platform::FileIdentity> identity_of_open(const platform::FileHandle& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::nullopt;
  return platform::FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

[[noreturn]] void snapshot_fail(const std::string& what, const fs::path& path, int err) {
  throw platform::FileError(what + " " + path.string() + ": " + std::strerror(err), err);
}

}  // namespace

SnapshotInfo snapshot_store(const fs::path& db_path, const fs::path& snapshot_path) {
  const fs::path source_path = source_of(db_path);
  if (snapshot_path.has_parent_path()) fs::create_directories(snapshot_path.parent_path());
  discard_snapshot(snapshot_path);
  // The copy is as private as the store it copies.
  platform::open_private_file(snapshot_path, platform::PrivateOpen::Exclusive).close();

  const auto started = std::chrono::steady_clock::now();
  copy_store(source_path, db_path, [&](const storage::sqlite::OpenOptions& options) {
    return std::make_unique<storage::sqlite::Connection>(snapshot_path.string(), options);
  });
  return snapshot_info(source_path, fs::file_size(snapshot_path), started);
}

void discard_snapshot(const fs::path& snapshot_path) noexcept {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(with_suffix(snapshot_path, suffix), ec);
  }
}

SnapshotInfo snapshot_store(const fs::path& db_path, const platform::Folder& folder, std::string_view name) {
  const fs::path source_path = source_of(db_path);
  const std::string file(name);
  const fs::path shown = folder.path() / file;
  discard_snapshot(folder, name);
  // Made here, so SQLite only opens it: a name that leads elsewhere by the
  // time of the open makes nothing there.
  const platform::FileHandle made = platform::open_private_file(folder, file, platform::PrivateOpen::Exclusive);
  folder.check_in_place();

  const auto started = std::chrono::steady_clock::now();
  copy_store(source_path, db_path, [&](storage::sqlite::OpenOptions options) {
    options.create = false;
    auto target = std::make_unique<storage::sqlite::Connection>(folder.path_to(file).string(), options);
    // The file SQLite opened by the name is the one made here, in the folder
    // still in place; nothing of it has been written yet.
    folder.check_in_place();
    if (platform::identity_of(folder.path_to(file)) != identity_of_open(made))
      throw platform::FolderMoved(shown.string() + " is no longer the file made for the snapshot", 0);
    // A copy thrown away once read needs no journal.
    target->execute("PRAGMA journal_mode = OFF");
    return target;
  });
  // A copy of a store in WAL mode says so in its header (bytes 18 and 19,
  // 2 for WAL), and a reader would then make a -wal and a -shm beside it by
  // name. Every page is in the file itself, so it is marked as a database of
  // the rollback journal (1): a reader makes nothing beside it.
  unsigned char versions[2] = {0, 0};
  if (::pread(made.fd(), versions, sizeof versions, 18) == static_cast<ssize_t>(sizeof versions) &&
      (versions[0] == 2 || versions[1] == 2)) {
    const unsigned char legacy[2] = {1, 1};
    if (::pwrite(made.fd(), legacy, sizeof legacy, 18) != static_cast<ssize_t>(sizeof legacy))
      snapshot_fail("cannot write", shown, errno);
  }
  folder.check_in_place();
  struct stat st {};
  if (::fstat(made.fd(), &st) != 0) snapshot_fail("cannot inspect", shown, errno);
  return snapshot_info(source_path, static_cast<std::uintmax_t>(st.st_size), started);
}

void discard_snapshot(const platform::Folder& folder, std::string_view name) noexcept {
  for (const char* suffix : SNAPSHOT_FILES) {
    try {
      folder.remove(std::string(name) + suffix);
    } catch (const std::exception& exc) {
      // Left for the next snapshot of this name, which removes it first.
      base::get_logger("orvel.transfer.snapshot")->debug("{}", exc.what());
    }
  }
}

}  // namespace orvel::transfer
