#pragma once
// The store lock as the commands that write a store offline take it (import,
// restore, the direct writer of switch, change-passphrase, rotate-key): held
// for the command's work, or refused with one line that names the process
// that has the store.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/storage/store_lock.hpp"

namespace orvel::maintenance {

struct StoreClaim {
  // Nothing when the store's folder or lock file cannot be made (and no one
  // holds the lock); a missing folder is made, owner-only.
  std::optional<storage::StoreLock> lock;
  // The line to print when another process holds the store, when its path
  // names no file a store can be made at (its links go round or run too
  // long), when it names another store's companion (its log, its lock, its
  // cold tier) or a lock a process holds (storage::companion_of_a_store), or
  // a file with other names, or another program's database (see
  // claim_store()), for which no lock is made; empty otherwise.
  std::string refusal;
  // The store's path as it is checked, locked and to be opened: its folders
  // resolved (storage::StoreLock::resolved_path).
  std::filesystem::path path;
  bool refused() const { return !refusal.empty(); }
};

// What a command does to the store it claims.
enum class StoreUse {
  Rewrites,  // changes a store that is there (rotate-key, change-passphrase)
  Fills,     // makes a store or fills one (import, restore, a direct switch)
};

// Claims the store at `db_path` for `orvel <command>`, under its resolved
// path; `nothing_done` ends a refusal ("nothing was imported"), which names
// the path and the store as the caller spelt them. A path refused for its
// links reads "[error] <path>: too many symbolic links (...); <nothing_done>.".
// Before anything is made, also refused: a store file, or one of its SQLite
// files or its cold tier's, that has another name ("[error] <path> has N
// names (hard links): ...; nothing was written.", storage::StoreFileLinked),
// and, for a command that Fills, a file that storage::store_kind() finds
// another program's SQLite database ("[error] <path> is not an Orvel store
// (it holds the table bookmarks); <nothing_done>.") or that cannot be read
// to tell (with a rollback journal beside it that could not be rolled back:
// storage::StoreUnreadable's text).
StoreClaim claim_store(const std::filesystem::path& db_path, std::string_view command,
                       std::string_view nothing_done, StoreUse use = StoreUse::Rewrites);

// "[error] the store <path> is in use by <holder>: <what to do>; <nothing_done>."
std::string store_refusal(const storage::StoreInUse& in_use, std::string_view nothing_done);

}  // namespace orvel::maintenance
