#pragma once
// The backend factory: a backend type name and a few options in, a new
// backend out. Every store the daemon serves is built here.
//
//   "sqlite"            SQLiteBackend(path or "data/db/tavo_memory.db", mmap_size or 0)
//   "memory"            SQLiteBackend(":memory:"), private to the backend (path and
//                       other options ignored)
//   "json"              JSONBackend(path or "tavo_memory.json")
//   "encrypted_sqlite"  EncryptedSQLiteBackend(path or "data/db/tavo_memory.db",
//                       encryption_manager, mmap_size or 0); the manager is
//                       required and must be unlocked
//
// Names are matched exactly (case and blanks count). Options a type does not
// read are ignored. Paths are handed on as given (relative ones resolve
// against the working directory). Errors of a backend's constructor reach the
// caller unchanged; the factory catches and logs nothing.
//
// "sqlite" and "encrypted_sqlite" on a file (a path other than ":memory:")
// look at it before the backend opens (and so writes) it: a store another
// process holds throws StoreInUse, another program's database NotAStore, and,
// for "sqlite", a store that owes its seal SealOwedRefused (store_kind.hpp);
// nothing is written or left beside the file then. The open is made under
// the store's lock, taken here when this process does not hold it already
// and let go once the backend is made (the backend's owner takes it again).
// SQLiteBackend::open itself looks at none of this.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orvel/storage/backend.hpp"

namespace orvel::storage {

class StorageEncryptionManager;

// The SQLite memory-map size as given: an integer, a number (truncated toward
// zero) or the decimal text of an integer.
using MmapSizeOption = std::variant<std::int64_t, double, std::string>;

struct BackendOptions {
  std::optional<std::string> path;
  std::optional<MmapSizeOption> mmap_size;
  // Must already be unlocked; only "encrypted_sqlite" reads it.
  std::shared_ptr<StorageEncryptionManager> encryption_manager;
};

inline constexpr std::string_view DEFAULT_SQLITE_PATH = "data/db/tavo_memory.db";
inline constexpr std::string_view DEFAULT_JSON_PATH = "tavo_memory.json";

// A backend type this build cannot construct (its subsystem is not built in).
class BackendUnavailableError : public base::ValueError {
 public:
  using base::ValueError::ValueError;
};

// Throws base::ValueError "Unsupported backend type: <type>. Supported types:
// ['sqlite', 'memory', 'json', 'encrypted_sqlite']", or "encrypted_sqlite
// backend requires 'encryption_manager' kwarg (a StorageEncryptionManager
// instance)", or the mmap_size conversion's ValueError, before anything is
// constructed.
std::shared_ptr<StorageBackend> create_storage_backend(std::string_view backend_type = "sqlite",
                                                       const BackendOptions& options = {});

// Python int() of the option: integers as they are, numbers truncated toward
// zero, text parsed as a decimal integer. Throws base::ValueError.
std::int64_t mmap_size_to_int(const MmapSizeOption& value);

}  // namespace orvel::storage
