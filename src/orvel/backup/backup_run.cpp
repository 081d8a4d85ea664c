// One backup run in this process, and the clean-up of a run that was killed.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "orvel/backup/backup_schedule.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/platform/file_lock.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/security/crypto/storage_key_source.hpp"
#include "orvel/transfer/snapshot.hpp"

namespace orvel::backup {

namespace {

const base::Logger& backup_run_logger() {
  static const base::Logger& log = base::get_logger("orvel.backup_schedule");
  return log;
}

bool is_stamp(std::string_view text) {
  const auto digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return text.size() == 16 && digits(text.substr(0, 8)) && text[8] == 'T' && digits(text.substr(9, 6)) &&
         text[15] == 'Z';
}

// `name` without the SQLite companion's suffix it ends with.
std::string_view without_companion(std::string_view name) {
  for (std::string_view suffix : {"-wal", "-shm", "-journal"})
    if (name.size() > suffix.size() && name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  return name;
}

// Earlier builds copied the store into the backup folder: a run as
// ".snapshot-<stamp>.db", a backup to a file of the folder as
// "<container>.snapshot-tmp.db". Their runs held the folder's run lock as
// this one does, so while it is held such a copy is one that a killed backup
// left. Only those two forms go, with SQLite's files beside them: another
// program's ".snapshot-notes.db" or "draft.snapshot-tmp.db" is no copy of
// ours.
void remove_earlier_snapshots_in(const platform::Folder& dest, const fs::path& db_path) {
  constexpr std::string_view RUN_COPY = ".snapshot-";
  constexpr std::string_view RUN_COPY_TAIL = ".db";
  constexpr std::string_view OUT_COPY_TAIL = ".snapshot-tmp.db";
  std::set<std::string> names;
  try {
    for (std::string& name : dest.names()) names.insert(std::move(name));
  } catch (const platform::FileError& exc) {
    backup_run_logger()->debug("[BACKUP] {}", exc.what());
  }
  std::set<std::string> copies;
  for (const std::string& name : names) {
    const std::string_view copy = without_companion(name);
    const bool run_copy = copy.starts_with(RUN_COPY) && copy.ends_with(RUN_COPY_TAIL) &&
                          is_stamp(copy.substr(RUN_COPY.size(), copy.size() - RUN_COPY.size() - RUN_COPY_TAIL.size()));
    const std::string_view container = copy.substr(0, copy.size() - std::min(copy.size(), OUT_COPY_TAIL.size()));
    const bool out_copy = copy.ends_with(OUT_COPY_TAIL) && container.ends_with(".orvelbak") &&
                          names.contains(std::string(container));
    if (run_copy || out_copy) copies.insert(std::string(copy));
  }
  for (const std::string& copy : copies)
    remove_earlier_copy(dest, copy, db_path,
                        copy.ends_with(OUT_COPY_TAIL) ? "beside its container" : "in the backup folder");
}

// The run's folder where its path leads, or the run's failure.
void check_run_folder(const platform::Folder& dest) {
  try {
    dest.check_in_place();
  } catch (const platform::FolderMoved& exc) {
    throw RuntimeError(std::string(exc.what()) + ", so the run stopped");
  }
}

// The snapshot the last run into `dest` took, as its lock file names it;
// empty when none is named.
std::string last_run_snapshot(const fs::path& dest) {
  try {
    return std::string(base::py_strip(platform::read_regular_file(dest / std::string(RUN_LOCK_NAME), 4096)));
  } catch (const platform::FileError&) {
    return {};  // no run has taken the folder, or its lock is no file of ours
  }
}

}  // namespace

std::string resolve_passphrase() {
  std::optional<security::crypto::SecureBuffer> secret;
  try {
    secret = security::crypto::resolve_storage_password(std::nullopt, false);
  } catch (const std::exception& exc) {
    backup_run_logger()->error("[BACKUP] the configured key source failed: {}", exc.what());
    throw;
  }
  if (!secret || secret->empty()) return {};
  base::require_utf8(secret->str());
  return std::string(secret->str());
}

std::vector<std::string> remove_killed_run_stages(const platform::Folder& dest, std::string_view prefix) noexcept {
  const std::string head = std::string(prefix) + "-";
  constexpr std::string_view TAIL = ".orvelbak";
  return remove_killed_stages(dest, [&head, TAIL](std::string_view name) {
    return name.size() == head.size() + 16 + TAIL.size() && name.starts_with(head) && name.ends_with(TAIL) &&
           is_stamp(name.substr(head.size(), 16));
  });
}

Json run_backup_inline(const fs::path& db_path, const fs::path& dest_dir, const RunOptions& options) {
  const fs::path dest = dest_dir;
  fs::create_directories(dest);
  // What the run writes into its folder, and removes from it, goes through
  // the folder it opened here.
  const platform::Folder folder = platform::Folder::open(dest);
  const base::Clock& clock = *options.clock;
  const base::Timestamp started = clock.now();
  const double started_mono = clock.monotonic();
  const std::string stamp = _stamp(started);
  const std::string container_name = options.container_prefix + "-" + stamp + ".orvelbak";
  const fs::path container = dest / container_name;

  Json record = Json::object();
  record["started_at"] = base::format_iso(started);
  record["label"] = options.label;
  record["db_path"] = db_path.string();
  record["container"] = container_name;
  record["ok"] = false;

  std::optional<platform::FileLock> run_lock;
  {
    // The clean-up touches only the files this run made: a run refused by the
    // folder's lock shares its container's name with the live run when both
    // started in the same second, and must leave that container alone. The
    // snapshot, beside the store, goes with `snapshot` however the run ends.
    bool wrote_container = false;
    std::optional<StoreSnapshot> snapshot;
    try {
      const fs::path lock_path = dest / std::string(RUN_LOCK_NAME);
      if (options.take_over_run_lock) run_lock = platform::FileLock::take_over(platform::PASSED_FD, lock_path);
      if (!run_lock) run_lock = platform::FileLock::try_acquire(lock_path);
      if (!run_lock) throw RuntimeError("another backup run is still working in " + dest.string());
      check_run_folder(folder);
      const std::string passphrase =
          options.passphrase_resolver ? options.passphrase_resolver() : resolve_passphrase();
      if (passphrase.empty())
        throw RuntimeError(
            "no storage passphrase is configured, so the container could not be encrypted; there is no "
            "unencrypted backup by design");
      remove_earlier_snapshots_in(folder, db_path);
      remove_killed_run_stages(folder, options.container_prefix);
      // The folder's lock names the snapshot, so a run killed while it holds
      // one is told from a killed backup of another kind.
      snapshot.emplace(StoreSnapshot::take(db_path, started, [&run_lock](const std::string& name) {
        run_lock->write_note(name + "\n");
      }));
      const transfer::SnapshotInfo& snap = snapshot->info();
      Json snap_record = Json::object();
      snap_record["pages"] = snap.pages;
      snap_record["bytes"] = snap.bytes;
      snap_record["seconds"] = snap.seconds;
      record["snapshot"] = snap_record;

      const double write_started = clock.monotonic();
      backup::WriteOptions write = options.write;
      write.engine_version = options.engine_version;
      write.snapshot_first = false;
      write.folder = folder.identity();
      // The writer puts the container in place atomically: until its rename
      // the name may still be an earlier run's container, and from the
      // rename on it is this run's, whatever fails afterwards.
      write.replaced = [&wrote_container, then = options.write.replaced] {
        wrote_container = true;
        if (then) then();
      };
      const backup::WriteResult written = backup::write_backup(snapshot->path(), container, passphrase, write);
      record["write_seconds"] = base::py_round(clock.monotonic() - write_started, 1);
      const Json written_dict = written.to_dict();
      for (const auto& [key, value] : written_dict.items()) record[key] = value;

      // The container is read back by its name: in the folder it was
      // written into.
      check_run_folder(folder);
      // Held to the caps the container was written for.
      const backup::VerifyResult verified = backup::verify_backup(container, passphrase, {}, false, write.limits);
      check_run_folder(folder);
      record["verified"] = verified.ok;
      record["records_read"] = verified.records_read;
      if (!verified.ok) throw RuntimeError("the container failed verification after write");
      record["ok"] = true;
      // The container just verified is never among the candidates, also
      // when a file of another name sorts after it.
      // Pruning goes by the folder's path too: a folder moved or replaced
      // since the container was verified keeps what it holds.
      try {
        folder.check_in_place();
        record["pruned"] = prune(dest, options.keep, container_name);
      } catch (const platform::FolderMoved& exc) {
        backup_run_logger()->warn("[BACKUP] nothing was pruned: {}", exc.what());
        record["pruned"] = Json::array();
      }
    } catch (const std::exception& exc) {
      record["ok"] = false;
      record["error"] = error_text(exc);
      backup_run_logger()->error("[BACKUP] run FAILED: {}", record["error"].get<std::string>());
      if (wrote_container && folder.entry(container_name, false).kind != platform::EntryKind::Missing) {
        try {
          folder.remove(container_name);
          record["container_removed"] = true;
        } catch (const std::exception&) {
          backup_run_logger()->error(
              "[BACKUP] an UNVERIFIED container is on disk at {} and could not be removed -- do not trust it",
              container.string());
        }
      }
    }
  }
  const base::Timestamp finished = clock.now();
  record["finished_at"] = base::format_iso(finished);
  record["seconds"] = base::py_round(std::max(0.0, clock.monotonic() - started_mono), 1);
  // The snapshot has gone; the run lock, held until the row is written,
  // still says that the run is under way.
  if (options.before_ledger) options.before_ledger();
  append_ledger(folder, record);
  run_lock.reset();
  if (record["ok"].get<bool>()) {
    backup_run_logger()->info("[BACKUP] {}: {} nodes, {} edges, {:.1f} MB, verified in {:.0f}s", container_name,
                              record["node_count"].get<std::int64_t>(), record["edge_count"].get<std::int64_t>(),
                              static_cast<double>(record["bytes"].get<std::uint64_t>()) / 1048576.0,
                              record["seconds"].get<double>());
  }
  return record;
}

std::optional<Json> reap_abandoned_run(const fs::path& dest_dir, const fs::path& db_path, const base::Clock& clock) {
  const fs::path dest = dest_dir;
  try {
    // Only the run in progress matters here: the verdict, with its stall
    // line, is the pass's own reading.
    const Json entry = _in_progress(db_path, clock.now());
    if (!entry.is_object() || entry.empty() || !entry.value("likely_abandoned", false)) return std::nullopt;
    const std::string name = entry["snapshot"].get<std::string>();
    // Only a run's own snapshot is an abandoned run; what another backup
    // left goes with the next backup's snapshot step.
    if (name != last_run_snapshot(dest)) return std::nullopt;
    try {
      for (const auto& row : read_ledger(dest, 50)) {
        if (row.is_object() && row.contains("abandoned_snapshot") && row["abandoned_snapshot"] == name)
          return std::nullopt;
      }
    } catch (const LedgerUnreadable&) {
      // Recorded again rather than not at all.
    }
    const double age = entry["age_seconds"].get<double>();
    Json row = Json::object();
    row["ok"] = false;
    row["label"] = "abandoned";
    row["abandoned_snapshot"] = name;
    row["started_at"] = nullptr;
    row["finished_at"] = base::format_iso(clock.now());
    row["age_seconds"] = age;
    row["error"] = "a backup run was ABANDONED: snapshot " + name + " was left behind " + base::float_repr(age) +
                   "s ago with no container and no record. The run was killed (a host restart is the common cause) "
                   "rather than failing";
    backup_run_logger()->warn("*** [BACKUP STALL] {}", row["error"].get<std::string>());
    const bool removed = remove_store_snapshot(db_path, name);
    row["snapshot_removed"] = removed;
    if (!removed)
      backup_run_logger()->warn(
          "[BACKUP] the abandoned snapshot {} could not be removed; it stays on disk and in the status line", name);
    append_ledger(dest, row);
    return row;
  } catch (const std::exception& exc) {
    backup_run_logger()->warn("[BACKUP] could not reap an abandoned run: {}", exc.what());
    return std::nullopt;
  }
}

}  // namespace orvel::backup
