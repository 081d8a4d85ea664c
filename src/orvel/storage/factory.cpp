#include "orvel/storage/factory.hpp"

#include <cmath>

#include <optional>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/json_backend.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/store_files.hpp"
#include "orvel/storage/store_kind.hpp"
#include "orvel/storage/store_lock.hpp"

namespace orvel::storage {

namespace {

// A backend's open writes its file (the schema, the move of the identity
// rows, the switch to WAL), so a store file is looked at first, in this
// order: one another process holds is refused (StoreInUse), then another
// program's database (NotAStore), then, for a plain open, a store that owes
// its seal (SealOwedRefused), which only a writer with its key may open.
// The store's lock is held across the open when no one holds it (and let go
// as the backend is made: its owner takes it again); one this process holds
// already (an engine's start, the daemon's store opening) is used as it is.
// A file not made yet is made by the open, under that lock.
std::optional<StoreLock> look_before_open(const std::string& path, bool plain) {
  if (path.empty() || path == ":memory:") return std::nullopt;
  std::optional<StoreLock> lock;
  if (!StoreLock::held_in_process(path)) {
    const auto self = platform::current_executable();
    lock = StoreLock::claim(path, self ? self->filename().string() : std::string());
  }
  // A claim that made the lock file takes it away again with the refusal.
  const StoreKind kind = store_kind(path);
  if (kind.is == StoreKind::Is::foreign) throw NotAStore(not_a_store_text(path, kind.tables));
  if (plain && kind.owes_seal()) throw SealOwedRefused(seal_owed_refusal_text(path, kind));
  return lock;
}

}  // namespace

std::int64_t mmap_size_to_int(const MmapSizeOption& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value)) {
    if (std::isnan(*d)) throw base::ValueError("cannot convert float NaN to integer");
    if (std::isinf(*d)) throw base::ValueError("cannot convert float infinity to integer");
    const double t = std::trunc(*d);
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
      throw base::ValueError("mmap_size out of range: " + base::float_repr(*d));
    return static_cast<std::int64_t>(t);
  }
  return base::py_int(std::get<std::string>(value));
}

std::shared_ptr<StorageBackend> create_storage_backend(std::string_view backend_type,
                                                       const BackendOptions& options) {
  if (backend_type == "sqlite") {
    const std::string path = options.path.value_or(std::string(DEFAULT_SQLITE_PATH));
    const std::int64_t mmap_size = options.mmap_size ? mmap_size_to_int(*options.mmap_size) : 0;
    SQLiteOptions sqlite_options;
    sqlite_options.mmap_size = mmap_size;
    const auto held = look_before_open(path, true);
    return SQLiteBackend::open(path, sqlite_options);
  }
  if (backend_type == "memory") {
    // An in-memory SQLite database private to this backend, gone when it closes.
    return SQLiteBackend::open(std::string(":memory:"));
  }
  if (backend_type == "json") {
    return std::make_shared<JSONBackend>(options.path.value_or(std::string(DEFAULT_JSON_PATH)));
  }
  if (backend_type == "encrypted_sqlite") {
    if (!options.encryption_manager)
      throw base::ValueError(
          "encrypted_sqlite backend requires 'encryption_manager' kwarg (a "
          "StorageEncryptionManager instance)");
    SQLiteOptions sqlite_options;
    sqlite_options.mmap_size = options.mmap_size ? mmap_size_to_int(*options.mmap_size) : 0;
    const std::string path = options.path.value_or(std::string(DEFAULT_SQLITE_PATH));
    const auto held = look_before_open(path, false);
    return EncryptedSQLiteBackend::open(path, options.encryption_manager, sqlite_options);
  }
  throw base::ValueError(
      "Unsupported backend type: " + std::string(backend_type) +
      ". Supported types: ['sqlite', 'memory', 'json', 'encrypted_sqlite']");
}

}  // namespace orvel::storage
