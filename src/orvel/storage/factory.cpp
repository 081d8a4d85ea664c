#include "orvel/storage/factory.hpp"

#include <cmath>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/json_backend.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::storage {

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
    return EncryptedSQLiteBackend::open(options.path.value_or(std::string(DEFAULT_SQLITE_PATH)),
                                        options.encryption_manager, sqlite_options);
  }
  throw base::ValueError(
      "Unsupported backend type: " + std::string(backend_type) +
      ". Supported types: ['sqlite', 'memory', 'json', 'encrypted_sqlite']");
}

}  // namespace orvel::storage
