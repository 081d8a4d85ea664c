// A backup's snapshot of its store, beside the store, and the clean-up of
// the snapshots that killed backups left there.
#include <algorithm>
#include <cerrno>
#include <map>

#include "orvel/backup/backup_schedule.hpp"
#include "orvel/base/digest.hpp"
#include "orvel/base/log.hpp"
#include "orvel/platform/file_lock.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/storage/store_files.hpp"

namespace orvel::backup {

namespace {

const base::Logger& store_snapshot_logger() {
  static const base::Logger& log = base::get_logger("orvel.backup");
  return log;
}

constexpr std::string_view SNAPSHOT_LOCK_SUFFIX = ".lock";
// New names tried when one is taken (by a clean-up that is just removing it).
constexpr int SNAPSHOT_NAME_TRIES = 8;

// Where the snapshots of a store lie, and how they are named.
struct SnapshotPlace {
  fs::path folder;
  storage::BackupSnapshotNames names;
};

SnapshotPlace snapshot_place(const fs::path& db_path) {
  std::error_code ec;
  fs::path store = fs::absolute(db_path, ec);
  if (ec) store = db_path;
  const fs::path resolved = fs::weakly_canonical(store, ec);
  if (!ec) store = resolved;
  return {store.parent_path(), storage::BackupSnapshotNames(store.filename().string())};
}

fs::path with_tail(const fs::path& path, std::string_view tail) {
  fs::path out = path;
  out += std::string(tail);
  return out;
}

// The snapshot and SQLite's files beside it; the lock stays.
void remove_snapshot_files(const fs::path& snapshot) noexcept {
  transfer::discard_snapshot(snapshot);
  std::error_code ec;
  fs::remove(with_tail(snapshot, "-journal"), ec);
}

// Removes the snapshot's files and then its lock file while `lock` is held,
// so a backup that opened the lock file meanwhile takes its lock on a new one.
void remove_under_lock(const fs::path& snapshot, platform::FileLock& lock) noexcept {
  remove_snapshot_files(snapshot);
  if (!lock.remove_file())
    store_snapshot_logger()->debug("the lock of {} stays on disk", snapshot.filename().string());
}

}  // namespace

std::vector<StoreSnapshotFile> store_snapshots(const fs::path& db_path) {
  const SnapshotPlace place = snapshot_place(db_path);
  std::vector<StoreSnapshotFile> found;
  std::error_code ec;
  for (fs::directory_iterator it(place.folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (place.names.length_of(name) != name.size()) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    found.push_back({name, it->path(), platform::FileLock::is_held(with_tail(it->path(), SNAPSHOT_LOCK_SUFFIX))});
  }
  // By their stamps: the names of a store's snapshots begin in one of two
  // ways, and the stamp follows the last ".backup-" in either.
  const auto stamped = [](const std::string& name) { return std::string_view(name).substr(name.rfind(".backup-")); };
  std::sort(found.begin(), found.end(),
            [&](const StoreSnapshotFile& a, const StoreSnapshotFile& b) { return stamped(a.name) < stamped(b.name); });
  return found;
}

bool remove_store_snapshot(const fs::path& db_path, const std::string& name) noexcept {
  try {
    const SnapshotPlace place = snapshot_place(db_path);
    if (place.names.length_of(name) != name.size()) return false;
    const fs::path snapshot = place.folder / name;
    // Taking the lock is what makes the removal safe: its backup is gone,
    // and none can take it back while the files go.
    std::optional<platform::FileLock> lock = platform::FileLock::try_acquire(with_tail(snapshot, SNAPSHOT_LOCK_SUFFIX));
    if (!lock) return false;
    remove_under_lock(snapshot, *lock);
    std::error_code ec;
    return !fs::exists(fs::symlink_status(snapshot, ec));
  } catch (const std::exception& exc) {
    store_snapshot_logger()->warn("[BACKUP] could not remove the snapshot {}: {}", name, exc.what());
    return false;
  }
}

std::vector<std::string> remove_leftover_snapshots(const fs::path& db_path) noexcept {
  std::vector<std::string> removed;
  try {
    const SnapshotPlace place = snapshot_place(db_path);
    // Each snapshot of the folder, and whether its own file is still there
    // (a backup killed right after it took the lock, or right after the
    // copy went, leaves only companions).
    std::map<std::string, bool> snapshots;
    std::error_code ec;
    for (fs::directory_iterator it(place.folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (const auto snapshot = place.names.snapshot_of(name)) snapshots[*snapshot] |= (*snapshot == name);
    }
    for (const auto& [name, whole] : snapshots) {
      if (!remove_store_snapshot(db_path, name) || !whole) continue;
      store_snapshot_logger()->warn(
          "[BACKUP] removed {} beside the store: the snapshot of a backup that was killed before it could remove it",
          name);
      removed.push_back(name);
    }
  } catch (const std::exception& exc) {
    store_snapshot_logger()->warn("[BACKUP] could not clear the snapshots killed backups left beside {}: {}",
                                  db_path.string(), exc.what());
  }
  return removed;
}

StoreSnapshot::StoreSnapshot(fs::path path, std::unique_ptr<platform::FileLock> lock)
    : path_(std::move(path)), lock_(std::move(lock)) {}

StoreSnapshot::StoreSnapshot(StoreSnapshot&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())), lock_(std::move(other.lock_)), info_(other.info_) {}

StoreSnapshot::~StoreSnapshot() {
  if (lock_) remove_under_lock(path_, *lock_);
}

StoreSnapshot StoreSnapshot::take(const fs::path& db_path, base::Timestamp started,
                                  const std::function<void(const std::string&)>& named) {
  std::error_code ec;
  if (!fs::exists(db_path, ec)) throw transfer::FileNotFoundError("store not found: " + db_path.string());
  // Before anything is made beside the store, or cleared there.
  storage::refuse_linked_store_read(db_path);
  const SnapshotPlace place = snapshot_place(db_path);
  remove_leftover_snapshots(db_path);
  for (int attempt = 1;; ++attempt) {
    const auto tag = base::random_bytes(4);
    const std::string name =
        place.names.name(_stamp(started), platform::current_pid(), base::hex_encode(tag.data(), tag.size()));
    const fs::path path = place.folder / name;
    std::optional<platform::FileLock> lock;
    try {
      lock = platform::FileLock::try_acquire(with_tail(path, SNAPSHOT_LOCK_SUFFIX));
    } catch (const platform::FileError& exc) {
      throw platform::FileError("a backup copies the store beside it first, and " + place.folder.string() +
                                    " takes no new file: " + exc.what(),
                                exc.code());
    }
    if (!lock) {
      if (attempt < SNAPSHOT_NAME_TRIES) continue;
      throw platform::FileError("could not lock a new snapshot beside the store in " + place.folder.string(), EAGAIN);
    }
    StoreSnapshot snapshot(path, std::make_unique<platform::FileLock>(std::move(*lock)));
    if (named) named(name);
    // A copy that fails is removed with the snapshot's files as this goes.
    snapshot.info_ = transfer::snapshot_store(db_path, path);
    return snapshot;
  }
}

}  // namespace orvel::backup
