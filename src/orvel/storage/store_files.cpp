// The files beside a store, by name.
#include "orvel/storage/store_files.hpp"

#include <algorithm>
#include <vector>

#include "orvel/base/digest.hpp"
#include "orvel/platform/files.hpp"

namespace orvel::storage {

namespace fs = std::filesystem;

namespace {

struct Companion {
  std::string_view suffix;
  std::string_view role;
};

// What SQLite and the store lock put beside a database file.
constexpr std::array<Companion, 4> FILE_COMPANIONS = {{
    {"-wal", "the write-ahead log"},
    {"-shm", "the shared-memory index"},
    {"-journal", "the rollback journal"},
    {".lock", "the lock file"},
}};
constexpr std::string_view COLD_SUFFIX = ".cold";

// The longest text a snapshot's name adds after its prefix: the stamp, "-",
// a process id (at most 7 digits), "-", the tag, ".snapshot", and the
// longest companion ("-journal").
constexpr std::size_t SNAPSHOT_TAIL_MAX = 16 + 1 + 7 + 1 + 8 + 9 + 8;
constexpr std::string_view SNAPSHOT_PREFIX_TAIL = ".backup-";
constexpr std::string_view SNAPSHOT_NAME_TAIL = ".snapshot";

std::string full_prefix(std::string_view store_name) {
  return "." + std::string(store_name) + std::string(SNAPSHOT_PREFIX_TAIL);
}
std::string digest_prefix(std::string_view store_name) {
  return "." + base::sha256_hex(store_name).substr(0, 16) + std::string(SNAPSHOT_PREFIX_TAIL);
}

bool all_of_kind(std::string_view text, bool (*kind)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), kind);
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// The length of the snapshot name (<prefix><stamp>-<pid>-<8 hex>.snapshot)
// that `name` begins with, or 0.
std::size_t name_length(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  std::string_view rest = name.substr(prefix.size());
  // The stamp: 20261215T184005Z.
  if (rest.size() < 17 || !all_of_kind(rest.substr(0, 8), is_digit) || rest[8] != 'T' ||
      !all_of_kind(rest.substr(9, 6), is_digit) || rest[15] != 'Z' || rest[16] != '-')
    return 0;
  rest.remove_prefix(17);
  const std::size_t pid_end = rest.find('-');
  if (pid_end == std::string_view::npos || !all_of_kind(rest.substr(0, pid_end), is_digit)) return 0;
  rest.remove_prefix(pid_end + 1);
  if (rest.size() < 8 || !all_of_kind(rest.substr(0, 8), is_lower_hex)) return 0;
  rest.remove_prefix(8);
  if (!rest.starts_with(SNAPSHOT_NAME_TAIL)) return 0;
  return name.size() - rest.size() + SNAPSHOT_NAME_TAIL.size();
}

std::optional<std::string_view> file_companion_role(std::string_view suffix) {
  for (const auto& c : FILE_COMPANIONS)
    if (c.suffix == suffix) return c.role;
  return std::nullopt;
}

// `path` without a trailing separator ("db/" names "db").
fs::path without_trailing_separator(const fs::path& path) {
  return path.filename().empty() && path.has_parent_path() ? path.parent_path() : path;
}
fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

}  // namespace

BackupSnapshotNames::BackupSnapshotNames(std::string_view store_name) {
  std::string full = full_prefix(store_name);
  std::string digest = digest_prefix(store_name);
  if (full.size() + SNAPSHOT_TAIL_MAX <= FILE_NAME_MAX) {
    written_ = std::move(full);
    other_ = std::move(digest);
  } else {
    written_ = std::move(digest);
    other_ = std::move(full);
  }
}

std::string BackupSnapshotNames::name(std::string_view stamp, long long pid, std::string_view tag) const {
  return written_ + std::string(stamp) + "-" + std::to_string(pid) + "-" + std::string(tag) +
         std::string(SNAPSHOT_NAME_TAIL);
}

std::size_t BackupSnapshotNames::length_of(std::string_view file_name) const {
  const std::size_t length = name_length(file_name, written_);
  return length != 0 ? length : name_length(file_name, other_);
}

std::optional<std::string> BackupSnapshotNames::snapshot_of(std::string_view file_name) const {
  const std::size_t length = length_of(file_name);
  if (length == 0) return std::nullopt;
  const std::string_view suffix = file_name.substr(length);
  if (!suffix.empty() && std::find(BACKUP_SNAPSHOT_COMPANIONS.begin(), BACKUP_SNAPSHOT_COMPANIONS.end(), suffix) ==
                             BACKUP_SNAPSHOT_COMPANIONS.end())
    return std::nullopt;
  return std::string(file_name.substr(0, length));
}

std::optional<std::string> store_file_role(std::string_view store_name, std::string_view file_name) {
  if (!store_name.empty() && file_name.starts_with(store_name)) {
    const std::string_view suffix = file_name.substr(store_name.size());
    if (suffix.empty()) return std::string();
    if (const auto role = file_companion_role(suffix)) return std::string(*role);
    if (suffix == COLD_SUFFIX) return std::string("the cold tier");
    const std::string_view cold_suffix = suffix.substr(std::min(suffix.size(), COLD_SUFFIX.size()));
    if (suffix.starts_with(COLD_SUFFIX) && cold_suffix != ".lock") {
      if (const auto role = file_companion_role(cold_suffix)) return std::string(*role) + " of the cold tier";
    }
  }
  const BackupSnapshotNames snapshots(store_name);
  const auto snapshot = snapshots.snapshot_of(file_name);
  if (!snapshot) return std::nullopt;
  if (snapshot->size() == file_name.size()) return std::string("a backup's snapshot");
  return std::string(*file_companion_role(file_name.substr(snapshot->size()))) + " of a backup's snapshot";
}

std::string StoreFileName::describe(const fs::path& path) const {
  if (role.empty())
    return path.string() + (path == store ? " is the store itself" : " is the store " + store.string() + " itself");
  return path.string() + " is " + role + " of the store " + store.string();
}

std::optional<StoreFileName> names_store_file(const fs::path& store_path, const fs::path& path) {
  const fs::path named = without_trailing_separator(path);
  const std::string name = named.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const fs::path folder = folder_of(named);
  // The store's path itself (a link, say, beside which the cold tier lies)
  // and the file it leads to (beside which SQLite and the lock put theirs).
  const fs::path target = platform::follow_links(store_path);
  for (const fs::path& store : {store_path, target}) {
    std::error_code ec;
    if (!fs::equivalent(folder, folder_of(store), ec) || ec) continue;
    if (auto role = store_file_role(store.filename().string(), name)) return StoreFileName{store_path, *role};
  }
  return std::nullopt;
}

namespace {

std::optional<StoreFileName> companion_named(const fs::path& path) {
  const fs::path named = without_trailing_separator(path);
  const std::string name = named.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const fs::path folder = folder_of(named);
  const auto store_beside = [&](const std::string& candidate) -> std::optional<StoreFileName> {
    std::error_code ec;
    if (candidate.empty() || candidate == name || !fs::is_regular_file(folder / candidate, ec)) return std::nullopt;
    auto role = store_file_role(candidate, name);
    if (!role || role->empty()) return std::nullopt;
    return StoreFileName{named.has_parent_path() ? folder / candidate : fs::path(candidate), *role};
  };
  // The store's own companions, the longest suffix first: "<s>.cold-wal" is
  // the cold tier's log of <s> before it is the log of <s>.cold.
  std::vector<std::string> suffixes;
  for (const auto& c : FILE_COMPANIONS) {
    suffixes.push_back(std::string(c.suffix));
    if (c.suffix != ".lock") suffixes.push_back(std::string(COLD_SUFFIX) + std::string(c.suffix));
  }
  suffixes.push_back(std::string(COLD_SUFFIX));
  std::sort(suffixes.begin(), suffixes.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& suffix : suffixes) {
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    if (auto found = store_beside(name.substr(0, name.size() - suffix.size()))) return found;
  }
  // A backup's snapshot names its store in full or by a digest of its name:
  // the files beside it tell.
  if (!name.starts_with('.') || name.find(SNAPSHOT_PREFIX_TAIL) == std::string::npos ||
      name.find(SNAPSHOT_NAME_TAIL) == std::string::npos)
    return std::nullopt;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto found = store_beside(it->path().filename().string())) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<StoreFileName> companion_of_a_store(const fs::path& path) {
  if (auto found = companion_named(path)) return found;
  // SQLite writes at the end of the path's links.
  fs::path target;
  try {
    target = platform::follow_links(path);
  } catch (const platform::FileError&) {
    return std::nullopt;  // links that go round name no file at all
  }
  return target != path ? companion_named(target) : std::nullopt;
}

}  // namespace orvel::storage
