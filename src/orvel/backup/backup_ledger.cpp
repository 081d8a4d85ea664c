// The backup folder: ledger, stall verdict and pruning.
#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/backup/backup_schedule.hpp"
#include "orvel/base/format.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/storage/sqlite_db.hpp"

namespace orvel::backup {

namespace {

const base::Logger& backup_ledger_logger() {
  static const base::Logger& log = base::get_logger("orvel.backup_schedule");
  return log;
}

constexpr std::size_t STATUS_LEDGER_ROWS = 200;

struct FolderFile {
  std::string name;
  fs::path path;
};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Regular files directly in `dir` whose names `match`, in name order.
std::vector<FolderFile> folder_files(const fs::path& dir, const std::function<bool(const std::string&)>& match) {
  std::vector<FolderFile> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!match(name)) continue;
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;
    out.push_back({name, entry.path()});
  }
  std::sort(out.begin(), out.end(), [](const FolderFile& a, const FolderFile& b) { return a.path < b.path; });
  return out;
}

bool is_container_name(const std::string& name) { return ends_with(name, ".orvelbak"); }

std::string ledger_line(const Json& row) {
  base::JsonStyle style;
  style.sort_keys = true;
  style.ensure_ascii = true;
  return base::dumps(row, style) + "\n";
}

Json timestamp_or_null(const std::optional<base::Timestamp>& t) {
  return t ? Json(base::format_iso(*t)) : Json(nullptr);
}

// The container a ledger row names (a file name in the backup folder) is
// still there, at the size the row recorded for it (`bytes`; a row that
// records none asks for the file alone). A row that names none, or names
// something other than a plain file name, points at no backup; a container
// emptied or cut short since it was written is no backup either. Damage that
// keeps the size is for `orvel verify` to find.
bool container_on_disk(const fs::path& dest_dir, const Json& row) {
  const auto named = row.find("container");
  if (named == row.end() || !named->is_string()) return false;
  const fs::path name(named->get<std::string>());
  if (name.empty() || name != name.filename() || name == "." || name == "..") return false;
  if (!is_container_name(name.string())) return false;
  std::error_code ec;
  if (!fs::is_regular_file(dest_dir / name, ec)) return false;
  const auto recorded = row.find("bytes");
  if (recorded == row.end() || !recorded->is_number_integer()) return true;
  const std::uintmax_t size = fs::file_size(dest_dir / name, ec);
  if (ec) return false;
  const std::int64_t written = recorded->get<std::int64_t>();
  return written >= 0 && static_cast<std::uintmax_t>(written) == size;
}

// Whether a ledger row records a run that succeeded.
bool run_succeeded(const Json& row) {
  return row.is_object() && row.contains("ok") && row["ok"].is_boolean() && row["ok"].get<bool>();
}

// The newest good backup among `rows` (newest first): a successful run whose
// container is still in the folder. Every reader of "the last good backup"
// (the stall verdict and so the scheduler and the status displays) takes it
// from here.
const Json* newest_good_backup(const fs::path& dest_dir, const std::vector<Json>& rows) {
  for (const auto& row : rows) {
    if (run_succeeded(row) && container_on_disk(dest_dir, row)) return &row;
  }
  return nullptr;
}

}  // namespace

fs::path default_dest_dir(const fs::path& data_dir) { return data_dir / "backups"; }

std::string _stamp(base::Timestamp moment) {
  const auto c = base::to_civil(moment);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

fs::path _ledger_path(const fs::path& dest_dir) { return dest_dir / std::string(LEDGER_NAME); }

void append_ledger(const fs::path& dest_dir, const Json& row) {
  try {
    const std::string line = ledger_line(row);
    fs::create_directories(dest_dir);
    auto file = platform::open_private_file(_ledger_path(dest_dir), platform::PrivateOpen::Append);
    file.write_all(line);
    file.close();
  } catch (const std::exception& exc) {
    backup_ledger_logger()->error("[BACKUP] could not append to the ledger: {}", exc.what());
  }
}

void append_ledger(const platform::Folder& dest, const Json& row) {
  try {
    const std::string line = ledger_line(row);
    auto file = platform::open_private_file(dest, LEDGER_NAME, platform::PrivateOpen::Append);
    file.write_all(line);
    file.close();
  } catch (const std::exception& exc) {
    backup_ledger_logger()->error("[BACKUP] could not append to the ledger: {}", exc.what());
  }
}

std::vector<Json> read_ledger(const fs::path& dest_dir, std::size_t limit) {
  const fs::path path = _ledger_path(dest_dir);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  std::string text;
  try {
    text = platform::read_file(path);
  } catch (const platform::FileError& exc) {
    throw LedgerUnreadable(exc.what());
  }
  std::vector<Json> rows;
  for (const auto& raw : base::py_splitlines(text)) {
    const std::string_view line = base::py_strip(raw);
    if (line.empty()) continue;
    // A line that is not UTF-8 is damage or a foreign writer's, as a
    // half-written one is: the rows around it still say how backups stand.
    if (!base::is_valid_utf8(line)) continue;
    try {
      rows.push_back(base::loads(line));
    } catch (const std::exception&) {
      continue;  // a half-written or foreign line
    }
  }
  std::reverse(rows.begin(), rows.end());
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

Json _in_progress(const fs::path& db_path, base::Timestamp reading) {
  // A backup under way shows as the snapshot it holds beside the store, alive
  // however long it takes. A snapshot nobody holds is what a killed backup
  // left, however young: it is reported as abandoned, and only when no
  // backup holds one.
  const auto snapshots = db_path.empty() ? std::vector<StoreSnapshotFile>() : store_snapshots(db_path);
  Json leftover = nullptr;
  for (auto it = snapshots.rbegin(); it != snapshots.rend(); ++it) {
    if (!it->held && !leftover.is_null()) continue;
    // A snapshot that went since the listing belongs to a backup that has
    // just ended.
    std::error_code ec;
    const auto written = fs::last_write_time(it->path, ec);
    if (ec) continue;
    const auto modified = std::chrono::file_clock::to_sys(written);
    const double modified_s = std::chrono::duration<double>(modified.time_since_epoch()).count();
    const double age = std::max(0.0, static_cast<double>(reading.us) / 1e6 - modified_s);
    Json entry = Json::object();
    entry["snapshot"] = it->name;
    entry["age_seconds"] = base::py_round(age, 1);
    entry["likely_abandoned"] = !it->held;
    if (it->held) return entry;
    leftover = std::move(entry);
  }
  return leftover;
}

Json backup_status(const fs::path& dest_dir, double stale_after_hours, std::optional<base::Timestamp> now,
                   const base::Clock& clock) {
  return backup_status(dest_dir, fs::path(), stale_after_hours, now, clock);
}

Json backup_status(const fs::path& dest_dir, const fs::path& db_path, double stale_after_hours,
                   std::optional<base::Timestamp> now, const base::Clock& clock) {
  StallReading reading = read_backup_status(dest_dir, db_path, stale_after_hours, now, clock);
  if (!reading.warning.empty()) backup_ledger_logger()->warn("{}", reading.warning);
  return std::move(reading.verdict);
}

StallReading read_backup_status(const fs::path& dest_dir, const fs::path& db_path, double stale_after_hours,
                                std::optional<base::Timestamp> now, const base::Clock& clock) {
  const base::Timestamp reading = now ? *now : clock.now();
  const auto containers = folder_files(dest_dir, is_container_name);
  std::uint64_t total_bytes = 0;
  for (const auto& c : containers) total_bytes += fs::file_size(c.path);
  const Json newest = containers.empty() ? Json(nullptr) : Json(containers.back().name);

  const Json in_progress = _in_progress(db_path, reading);

  const auto verdict = [&](Json stalled, const std::string& reason, Json last_at, Json last_age, Json runs,
                           std::string warning) {
    Json out = Json::object();
    out["stalled"] = std::move(stalled);
    out["reason"] = reason;
    out["last_success_at"] = std::move(last_at);
    out["last_success_age_hours"] = std::move(last_age);
    out["container_count"] = containers.size();
    out["newest_container"] = newest;
    out["total_bytes"] = total_bytes;
    out["runs_recorded"] = std::move(runs);
    out["in_progress"] = in_progress;
    return StallReading{std::move(out), std::move(warning)};
  };

  std::vector<Json> rows;
  try {
    rows = read_ledger(dest_dir, STATUS_LEDGER_ROWS);
  } catch (const LedgerUnreadable& exc) {
    return verdict(nullptr, "ledger unreadable: " + std::string(exc.what()), nullptr, nullptr, nullptr,
                   fmt::format("*** [BACKUP STALL] the backup ledger at {} could not be read ({}). Whether backups "
                               "are running is UNKNOWN -- treat this as a stall until it is checked by hand.",
                               _ledger_path(dest_dir).string(), exc.what()));
  }
  const Json* success = newest_good_backup(dest_dir, rows);
  if (success == nullptr) {
    const auto succeeded = std::count_if(rows.begin(), rows.end(), run_succeeded);
    const std::string reason =
        rows.empty()     ? std::string("no successful backup has ever been recorded")
        : succeeded == 0 ? "the last " + std::to_string(rows.size()) + " recorded run(s) all FAILED"
                         : "the last " + std::to_string(rows.size()) + " recorded run(s) left no container in " +
                               "the folder (" + std::to_string(succeeded) +
                               " succeeded; their containers are gone or no longer the size they were written)";
    return verdict(true, reason, nullptr, nullptr, rows.size(),
                   "*** [BACKUP STALL] " + reason + ". This store has no verified recovery point.");
  }
  const Json& finished = success->at("finished_at");
  const base::Timestamp at = base::parse_timestamp(finished.is_string() ? finished.get<std::string>() : base::dumps(finished));
  const double age_hours = seconds_between(reading, at) / 3600.0;
  // A limit that compares with nothing (not a number) reads as a stall, never as "recent".
  const bool stalled = !(age_hours <= stale_after_hours);
  std::string reason = "last success " + fmt::format("{:.1f}", age_hours) + "h ago";
  std::string warning;
  if (stalled) {
    warning = fmt::format(
        "*** [BACKUP STALL] the newest verified backup of this store is {:.1f} hours old (limit {:.1f}). The "
        "scheduled pass has stopped firing, or it is failing -- check the ledger at {}.",
        age_hours, stale_after_hours, _ledger_path(dest_dir).string());
    reason += ", limit " + fmt::format("{:.1f}", stale_after_hours) + "h";
  }
  return verdict(stalled, reason, timestamp_or_null(at), base::py_round(age_hours, 2), rows.size(),
                 std::move(warning));
}

std::vector<std::string> prune(const fs::path& dest_dir, long long keep, const std::string& own_container) {
  const std::size_t kept = static_cast<std::size_t>(std::max<long long>(keep, 1));
  const auto containers = folder_files(dest_dir, is_container_name);
  std::vector<std::string> removed;
  if (containers.size() <= kept) return removed;
  for (std::size_t i = 0; i + kept < containers.size(); ++i) {
    if (!own_container.empty() && containers[i].name == own_container) continue;
    try {
      platform::remove_file(containers[i].path);
      removed.push_back(containers[i].name);
    } catch (const std::exception& exc) {
      backup_ledger_logger()->warn("[BACKUP] could not prune {}: {}", containers[i].name, exc.what());
    }
  }
  return removed;
}

std::string error_text(const std::exception& e) {
  return storage::sqlite::error_type_name(e) + ": " + e.what();
}

}  // namespace orvel::backup
