// The files beside a store, by name.
#include "orvel/storage/store_files.hpp"

#include <algorithm>
#include <vector>

#include "orvel/base/digest.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/storage/store_kind.hpp"
#include "orvel/storage/store_lock.hpp"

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
  switch (kind) {
    case Kind::Database: return path.string() + " is an SQLite database (a store)";
    case Kind::EmptyFile: return path.string() + " is an empty file, which SQLite opens as a store";
    case Kind::HeldLock: return path.string() + " is the lock file of a store, held by " + holder;
    case Kind::OfAStore: break;
  }
  if (role.empty())
    return path.string() + (path == store ? " is the store itself" : " is the store " + store.string() + " itself");
  return path.string() + " is " + role + " of the store " + store.string();
}

namespace {

// The role of the name `name` in the folder `folder` for the store at
// `store_path`: beside the store's path itself (a link, say, beside which
// the cold tier lies) or beside the file it leads to (beside which SQLite
// and the lock put theirs).
std::optional<StoreFileName> role_beside(const fs::path& store_path, const platform::FileIdentity& folder,
                                         const std::string& name) {
  const fs::path target = platform::follow_links(store_path);
  for (const fs::path& store : {store_path, target}) {
    const auto beside = platform::identity_of(folder_of(store));
    if (!beside || *beside != folder) continue;
    if (auto role = store_file_role(store.filename().string(), name)) return StoreFileName(store_path, *role);
  }
  return std::nullopt;
}

constexpr std::string_view SQLITE_HEADER{"SQLite format 3\0", 16};

enum class Content { Other, Empty, Database };

// Whether the regular file `name` in `folder` is an SQLite database by its
// header, or empty (SQLite opens an empty file as a new database, and takes
// the -wal or -journal beside it for its own).
Content content_at(const platform::Folder& folder, const std::string& name, bool follow) {
  const auto head = folder.head(name, SQLITE_HEADER.size(), follow);
  if (!head) return Content::Other;
  if (head->empty()) return Content::Empty;
  return *head == SQLITE_HEADER ? Content::Database : Content::Other;
}

}  // namespace

std::optional<StoreFileName> names_store_file(const fs::path& store_path, const fs::path& path) {
  const fs::path named = without_trailing_separator(path);
  const std::string name = named.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto folder = platform::identity_of(folder_of(named));
  if (!folder) return std::nullopt;
  return role_beside(store_path, *folder, name);
}

std::optional<StoreFileName> store_file_in(const platform::Folder& folder, const std::string& name,
                                           const fs::path& shown, bool itself_counts) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (itself_counts) {
    switch (content_at(folder, name, false)) {
      case Content::Database: return StoreFileName(StoreFileName::Kind::Database, shown);
      case Content::Empty: return StoreFileName(StoreFileName::Kind::EmptyFile, shown);
      case Content::Other: break;
    }
  }
  const fs::path shown_folder = shown.parent_path();
  const auto store_beside = [&](const std::string& candidate) -> std::optional<StoreFileName> {
    if (candidate.empty() || candidate == name) return std::nullopt;
    auto role = store_file_role(candidate, name);
    if (!role || role->empty() || content_at(folder, candidate, true) == Content::Other) return std::nullopt;
    return StoreFileName(shown_folder.empty() ? fs::path(candidate) : shown_folder / candidate, *role);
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
  if (name.starts_with('.') && name.find(SNAPSHOT_PREFIX_TAIL) != std::string::npos &&
      name.find(SNAPSHOT_NAME_TAIL) != std::string::npos) {
    std::vector<std::string> names;
    try {
      names = folder.names();
    } catch (const platform::FileError&) {
      names.clear();  // a folder that cannot be listed shows no store
    }
    for (const std::string& candidate : names)
      if (auto found = store_beside(candidate)) return found;
  }
  // A store's lock held while its store is not made yet (or lies elsewhere).
  if (name.ends_with(STORE_LOCK_SUFFIX) && folder.entry(name, false).kind == platform::EntryKind::Regular) {
    if (const auto holder = StoreLock::holder_of_lock_file(folder, name))
      return StoreFileName(StoreFileName::Kind::HeldLock, shown, holder->describe());
  }
  return std::nullopt;
}

std::optional<StoreFileName> companion_of_a_store(const fs::path& path, const fs::path& shown) {
  // SQLite writes at the end of the path's links.
  fs::path target;
  try {
    target = platform::follow_links(path);
  } catch (const platform::FileError&) {
    return std::nullopt;  // links that go round name no file at all
  }
  // Each place with the spelling a store found there is named by.
  std::vector<std::pair<fs::path, fs::path>> places = {{path, shown.empty() ? path : shown}};
  if (target != path) places.emplace_back(target, target);
  for (const auto& [at, spelt] : places) {
    const fs::path named = without_trailing_separator(at);
    std::optional<platform::Folder> folder;
    try {
      folder.emplace(platform::Folder::open(folder_of(named)));
    } catch (const platform::FileError&) {
      continue;  // no folder: no store's file there
    }
    if (auto found = store_file_in(*folder, named.filename().string(), without_trailing_separator(spelt), false))
      return found;
  }
  return std::nullopt;
}

// ---- one name per store file ------------------------------------------------------------------

namespace {

// What SQLite keeps beside a database file, named after the name it opens.
constexpr std::array<std::string_view, 3> SQLITE_FILE_SUFFIXES = {"-wal", "-shm", "-journal"};

fs::path with_suffix(const fs::path& path, std::string_view suffix) { return fs::path(path.string() + std::string(suffix)); }

// How many names the regular file at `path` (its links followed) has; 0 when
// there is none (a folder's count says nothing of a file's names).
std::uint64_t names_of(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return 0;
  const std::uintmax_t count = fs::hard_link_count(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace

StoreFileLinked::StoreFileLinked(LinkedStoreFile file)
    : StoreFileLinked(file, file.path.string() + " has " + std::to_string(file.names) +
                                " names (hard links): Orvel writes a store only through its one name; remove the "
                                "other name or make it a copy; nothing was written") {}

StoreFileLinked::StoreFileLinked(LinkedStoreFile file, const std::string& message)
    : base::Error(message), file_(std::move(file)) {}

namespace {

std::string unread_finding(const LinkedStoreFile& file) {
  return file.path.string() + " has " + std::to_string(file.names) +
         " names (hard links): Orvel reads a store only through its one name: what was written through its other "
         "name is not seen; remove the other name or make it a copy";
}

}  // namespace

LinkedStoreNotRead::LinkedStoreNotRead(LinkedStoreFile file)
    : StoreFileLinked(file, unread_finding(file) + "; nothing was written"), finding_(unread_finding(file)) {}

std::optional<LinkedStoreFile> sqlite_file_with_other_names(const fs::path& file, const fs::path& shown) {
  fs::path target;
  try {
    target = platform::follow_links(file);
  } catch (const platform::FileError&) {
    return std::nullopt;  // no file at the end of links that go round: the open refuses the path
  }
  const fs::path spelt = shown.empty() ? file : shown;
  // SQLite's own files lie beside the file the links lead to; spelt beside
  // the caller's spelling when there is no link at the name.
  const fs::path beside = target == file ? spelt : target;
  if (const std::uint64_t names = names_of(target); names > 1) return LinkedStoreFile{spelt, names};
  for (const std::string_view suffix : SQLITE_FILE_SUFFIXES) {
    if (const std::uint64_t names = names_of(with_suffix(target, suffix)); names > 1)
      return LinkedStoreFile{with_suffix(beside, suffix), names};
  }
  return std::nullopt;
}

std::optional<LinkedStoreFile> store_file_with_other_names(const fs::path& store_path, const fs::path& shown) {
  if (auto linked = sqlite_file_with_other_names(store_path, shown)) return linked;
  // The cold tier lies beside the store's path as named (a link, say).
  return sqlite_file_with_other_names(with_suffix(store_path, COLD_SUFFIX),
                                      shown.empty() ? fs::path() : with_suffix(shown, COLD_SUFFIX));
}

void refuse_linked_store(const fs::path& store_path, const fs::path& shown) {
  if (auto linked = store_file_with_other_names(store_path, shown)) throw StoreFileLinked(std::move(*linked));
}

std::optional<LinkedStoreFile> store_file_read_through_other_names(const fs::path& store_path, const fs::path& shown) {
  auto linked = store_file_with_other_names(store_path, shown);
  if (!linked) return std::nullopt;
  try {
    if (StoreLock::holder(store_path)) return std::nullopt;
  } catch (const platform::FileError&) {
    // Links that go round: no holder through them.
  }
  return linked;
}

void refuse_linked_store_read(const fs::path& store_path, const fs::path& shown) {
  if (auto linked = store_file_read_through_other_names(store_path, shown))
    throw LinkedStoreNotRead(std::move(*linked));
}

// ---- another program's database ---------------------------------------------------------------

std::vector<std::string> foreign_database_tables(const fs::path& path) {
  StoreKind kind = store_kind(path);
  if (kind.is != StoreKind::Is::foreign) return {};
  return std::move(kind.tables);
}

std::string not_a_store_text(const fs::path& path, const std::vector<std::string>& tables) {
  constexpr std::size_t NAMED = 3;
  const std::size_t named = std::min(tables.size(), NAMED);
  std::string held;
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) held += i + 1 == named && tables.size() <= NAMED ? " and " : ", ";
    held += tables[i];
  }
  if (tables.size() > NAMED) held += " and " + std::to_string(tables.size() - NAMED) + " more";
  return path.string() + " is not an Orvel store (it holds the " + (tables.size() == 1 ? "table " : "tables ") + held +
         ")";
}

OutputPlace place_output(const fs::path& store_path, const fs::path& out_path, std::string_view command) {
  const std::string what(command);
  const auto refused = [&](const std::string& text) { return OutputRefused(text + "; nothing was written"); };
  const std::string name = out_path.filename().string();
  const std::string a_folder = out_path.string() + " is a folder, and " + what + " is one file: name that file";
  if (name.empty() || name == "." || name == "..") throw refused(a_folder);
  platform::Folder folder = platform::Folder::make(folder_of(out_path));
  try {
    if (folder.entry(name, true).kind == platform::EntryKind::Folder) throw refused(a_folder);
    if (folder.entry(name, false).kind == platform::EntryKind::Other)
      throw refused(out_path.string() + " is not a regular file, and " + what + " replaces only a file");
    const std::string never = ", and " + what + " never replaces a store or one of its files";
    if (const auto named = role_beside(store_path, folder.identity(), name))
      throw refused(named->describe(out_path) + never);
    if (const auto found = store_file_in(folder, name, out_path, true)) throw refused(found->describe(out_path) + never);
  } catch (...) {
    folder.take_back_made();
    throw;
  }
  return OutputPlace{std::move(folder), name};
}

}  // namespace orvel::storage
