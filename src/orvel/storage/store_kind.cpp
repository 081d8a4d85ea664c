// Telling a store, a set-up cut short, a database without tables and
// another program's database apart.
#include "orvel/storage/store_kind.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include <sqlite3.h>

#include "orvel/base/log.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_files.hpp"
#include "orvel/storage/store_setup.hpp"

namespace orvel::storage {

namespace fs = std::filesystem;

namespace {

const base::Logger& store_kind_logger() {
  static const base::Logger& logger = base::get_logger("orvel.storage.store_kind");
  return logger;
}

fs::path beside_file(const fs::path& path, std::string_view suffix) { return fs::path(path.string() + std::string(suffix)); }

bool kind_file_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::uintmax_t kind_file_size(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Each table and index a set-up makes, by name: its type and every text
// SQLite keeps for it after any statement of a set-up (a table that a later
// statement changes, as the MS-1 columns change `nodes`, in each of its
// forms), worked out once by running the statements in a private database.
struct KnownForms {
  std::map<std::string, std::string, std::less<>> type;
  std::map<std::string, std::set<std::string>, std::less<>> texts;
};

const KnownForms& known_forms() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const KnownForms& forms = *new KnownForms([] {
    KnownForms f;
    std::vector<std::vector<std::string>> lists = earlier_set_up_statements();
    lists.insert(lists.begin(), set_up_statements());
    for (const auto& statements : lists) {
      sqlite::Connection scratch(":memory:");
      for (const auto& sql : statements) {
        scratch.exec(sql.c_str());
        for (const auto& row : scratch.query("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL")) {
          const auto* type = std::get_if<std::string>(&row[0]);
          const auto* name = std::get_if<std::string>(&row[1]);
          const auto* text = std::get_if<std::string>(&row[2]);
          if (!type || !name || !text) continue;
          f.type[*name] = *type;
          f.texts[*name].insert(*text);
        }
      }
    }
    return f;
  }());
  return forms;
}

// "2.0.0", "1.2.0", "10": digits, parts joined by single dots.
bool dotted_numbers(std::string_view text) {
  if (text.empty()) return false;
  bool digit_before = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      digit_before = true;
    } else if (c == '.' && digit_before) {
      digit_before = false;
    } else {
      return false;
    }
  }
  return digit_before;
}

// What a schema's making and a store's first opening write into `metadata`
// in clear: its stamps, the engine's embedding-model pin and the mark that
// its tombstones are settled.
constexpr std::array<std::string_view, 5> kSchemaStampKeys = {
    "created_at", "schema_version", SQLiteBackend::_TOMBSTONE_COVERAGE_KEY, SQLiteBackend::EMBEDDING_MODEL_META_KEY,
    SWITCH_TOMBSTONES_SETTLED_META_KEY};

// A table's name as an SQL identifier.
std::string kind_table_name(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  return out + "\"";
}

bool non_empty(const sqlite::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return !text->empty();
  if (const auto* blob = std::get_if<sqlite::Blob>(&value)) return !blob->empty();
  return !sqlite::is_null(value);
}

StoreKind not_a_database() {
  StoreKind kind;
  kind.is = StoreKind::Is::not_a_database;
  return kind;
}

struct Object {
  std::string type;
  std::string name;
  std::optional<std::string> sql;
};

StoreKind read_kind(sqlite::Connection& conn) {
  StoreKind kind;
  std::vector<Object> objects;
  for (const auto& row : conn.query("SELECT type, name, sql FROM sqlite_master WHERE type IN ('table', 'index') AND "
                                    "name NOT LIKE 'sqlite\\_%' ESCAPE '\\'")) {
    Object object;
    if (const auto* type = std::get_if<std::string>(&row[0])) object.type = *type;
    if (const auto* name = std::get_if<std::string>(&row[1])) object.name = *name;
    if (const auto* sql = std::get_if<std::string>(&row[2])) object.sql = *sql;
    objects.push_back(std::move(object));
  }
  std::vector<std::string> tables;
  for (const auto& object : objects)
    if (object.type == "table") tables.push_back(object.name);
  std::sort(tables.begin(), tables.end());
  if (tables.empty()) {
    kind.is = StoreKind::Is::no_tables;
    return kind;
  }
  const auto holds = [&](std::string_view table) { return std::binary_search(tables.begin(), tables.end(), table); };

  // What `metadata` holds; one of another shape (no `key` column) holds no
  // key of a store's.
  std::map<std::string, sqlite::Value, std::less<>> meta;
  bool meta_readable = true;
  if (holds("metadata")) {
    try {
      for (const auto& row : conn.query("SELECT key, value FROM metadata"))
        if (const auto* key = std::get_if<std::string>(&row[0])) meta[*key] = row[1];
    } catch (const sqlite::SqliteError& exc) {
      if (exc.code() != SQLITE_ERROR) throw;
      meta_readable = false;
    }
  }
  const auto value = [&](std::string_view key) -> const sqlite::Value* {
    const auto it = meta.find(key);
    return it == meta.end() ? nullptr : &it->second;
  };
  if (const auto* wrapped = value("wrapped_dek")) kind.envelope = non_empty(*wrapped);
  kind.seal_owed = value(SEAL_OWED_META_KEY) != nullptr;

  const auto* version = value("schema_version");
  const auto* version_text = version ? std::get_if<std::string>(version) : nullptr;
  if (version_text && dotted_numbers(*version_text) && holds("nodes")) {
    kind.is = StoreKind::Is::store;
    kind.holds_memories = conn.query_one("SELECT 1 FROM nodes LIMIT 1").has_value() ||
                          (holds("edges") && conn.query_one("SELECT 1 FROM edges LIMIT 1").has_value());
    kind.only_stamps = !kind.envelope && !kind.seal_owed && meta_readable && [&] {
      for (const auto& [key, unused] : meta)
        if (std::find(kSchemaStampKeys.begin(), kSchemaStampKeys.end(), key) == kSchemaStampKeys.end()) return false;
      for (const auto& table : tables) {
        if (table == "metadata") continue;
        if (conn.query_one("SELECT 1 FROM " + kind_table_name(table) + " LIMIT 1")) return false;
      }
      return true;
    }();
    return kind;
  }

  const auto cut_set_up = [&] {
    if (!meta_readable) return false;
    // A set-up stamps a version of dotted numbers or none.
    if (version && !(version_text && dotted_numbers(*version_text))) return false;
    const KnownForms& forms = known_forms();
    for (const auto& object : objects) {
      const auto type = forms.type.find(object.name);
      if (type == forms.type.end() || type->second != object.type || !object.sql) return false;
      if (!forms.texts.at(object.name).contains(*object.sql)) return false;
    }
    for (const auto& table : tables) {
      if (table == "metadata") continue;
      // A name of the set-up's own, never outside text.
      if (conn.query_one("SELECT 1 FROM \"" + table + "\" LIMIT 1")) return false;
    }
    const auto& keys = set_up_metadata_keys();
    for (const auto& [key, unused] : meta)
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
    return true;
  };
  if (cut_set_up()) {
    kind.is = StoreKind::Is::cut_set_up;
    return kind;
  }
  kind.is = StoreKind::Is::foreign;
  kind.envelope = false;
  kind.seal_owed = false;
  kind.tables = std::move(tables);
  return kind;
}

}  // namespace

StoreKind read_store_kind(sqlite::Connection& conn) {
  try {
    return read_kind(conn);
  } catch (const sqlite::SqliteError& exc) {
    // A reader cannot roll back a journal a cut write left beside the file
    // (its read is refused as a write): said as such, not by the failure of
    // its read. A journal a writer keeps as it writes only makes it wait.
    const char* file = sqlite3_db_filename(conn.handle(), "main");
    if (exc.code() == SQLITE_READONLY && file != nullptr && *file != '\0')
      if (auto refusal = hot_journal_refusal(file, exc)) throw StoreUnreadable(std::move(*refusal));
    throw;
  }
}

namespace {

// Whether the header of the SQLite file at `file` marks it a WAL database
// (bytes 18 and 19, the write and read versions, both 2).
bool says_wal_mode(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char header[20] = {};
  if (!in.read(header, sizeof header)) return false;
  return header[18] == 2 && header[19] == 2;
}

}  // namespace

void roll_back_hot_journal(const fs::path& path) {
  fs::path file;
  try {
    file = platform::follow_links(path);
  } catch (const platform::FileError&) {
    return;  // no file at the end of links that go round
  }
  if (kind_file_size(beside_file(file, "-journal")) == 0) return;
  // A database in WAL mode with its log beside it keeps its writes in that
  // log: the journal is none of its writes, and the open would fold the log
  // into the file as it closes.
  if (kind_file_present(beside_file(file, "-wal")) && says_wal_mode(file)) return;
  try {
    sqlite::OpenOptions options;
    options.create = false;
    options.busy_timeout_ms = 5000;
    options.busy_ends_on_interrupt = true;
    sqlite::Connection conn(file.string(), options);
    // Should a log come meanwhile, it is not folded in by this close.
    sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // The first read of the file is what rolls a hot journal back.
    (void)conn.query_one("SELECT count(*) FROM sqlite_master");
    conn.close();
  } catch (const sqlite::SqliteError& exc) {
    store_kind_logger()->debug("the rollback journal beside {} was not rolled back: {}", path.string(), exc.what());
  }
}

std::optional<std::string> hot_journal_refusal(const fs::path& path, const std::exception& error,
                                               const fs::path& shown) {
  fs::path file;
  try {
    file = platform::follow_links(path);
  } catch (const platform::FileError&) {
    return std::nullopt;
  }
  const fs::path journal = beside_file(file, "-journal");
  if (!kind_file_present(journal)) return std::nullopt;
  return (shown.empty() ? path : shown).string() + " could not be read to tell whether it is an Orvel store (" +
         error.what() +
         "): the rollback journal " + journal.string() +
         " beside it holds a write that was cut short, and it could not be rolled back here. If this data directory "
         "has never held memories (a set-up cut short), remove both files and run the command again; otherwise copy "
         "both elsewhere before anything else";
}

StoreKind store_kind(const fs::path& path, const fs::path& shown) {
  fs::path file;
  try {
    file = platform::follow_links(path);
  } catch (const platform::FileError&) {
    return {};  // links that go round name no file: the open refuses the path
  }
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (!fs::exists(status)) return {};
  if (!fs::is_regular_file(status)) return not_a_database();
  const fs::path wal = beside_file(file, "-wal");
  // An empty file holds nothing, unless a log beside it holds what it will.
  if (kind_file_size(file) == 0 && kind_file_size(wal) == 0) return {};
  roll_back_hot_journal(file);

  // Read without making anything beside it or changing any of its files:
  // as it stands when none of its SQLite files lies beside it; with its log,
  // and its index in the connection's own memory, when its log lies there
  // without its index (no process has it open, yet the log holds what the
  // file does not); else beside the files their owner keeps.
  sqlite::OpenOptions options;
  options.read_only = true;
  options.makes_nothing = true;
  options.busy_timeout_ms = 5000;
  options.busy_ends_on_interrupt = true;
  try {
    sqlite::Connection conn(file.string(), options);
    StoreKind kind = read_kind(conn);
    conn.close();
    return kind;
  } catch (const sqlite::SqliteError& exc) {
    if (exc.code() == SQLITE_NOTADB) return not_a_database();
    if (auto refusal = hot_journal_refusal(path, exc, shown)) throw StoreUnreadable(std::move(*refusal));
    throw;
  }
}

std::optional<std::string> no_store_yet_text(const StoreKind& kind, const fs::path& shown) {
  if (kind.is != StoreKind::Is::nothing && kind.is != StoreKind::Is::no_tables && kind.is != StoreKind::Is::cut_set_up)
    return std::nullopt;
  return shown.string() +
         " holds no Orvel store yet: its set-up was cut short before it made one; 'orvel start', an import or a "
         "restore there makes it";
}

// What a store owed its seal that holds no memory is: the set-up of an
// import or a restore with a key source, cut before its records went in.
constexpr std::string_view kOwedEmpty =
    " holds no memories yet: an import or a restore with a key source set it up and ended before it was encrypted";

std::string seal_owed_refusal_text(const fs::path& shown, const StoreKind& kind) {
  if (!kind.holds_memories)
    return shown.string() + std::string(kOwedEmpty) +
           ", and no key source is set: set ORVEL_STORAGE_PASSWORD (or a key command) and run the same import or "
           "restore again, which brings its memories in encrypted, or start Orvel with it ('orvel start' on a "
           "terminal asks for it), which encrypts the store empty; to keep them unencrypted instead, run the same "
           "import or restore without a key source into a new data directory; nothing was written";
  return shown.string() +
         " holds the memories of an import or a restore that ended before they were encrypted, and no key source is "
         "set: set ORVEL_STORAGE_PASSWORD (or a key command) and run this again, which encrypts them, or start Orvel "
         "with it ('orvel start' on a terminal asks for it); to keep them unencrypted instead, export them and import "
         "the file without a key source into a new data directory; nothing was written";
}

std::string seal_owed_unencrypted_text(const fs::path& shown, const StoreKind& kind) {
  if (!kind.holds_memories)
    return shown.string() + std::string(kOwedEmpty) +
           ": the same import or restore run again with ORVEL_STORAGE_PASSWORD (or a key command) set brings its "
           "memories in encrypted, and the daemon's start with it encrypts the store empty ('orvel start' on a "
           "terminal asks for it)";
  return shown.string() +
         " holds the memories of an import or a restore that ended before they were encrypted: the daemon's start "
         "with ORVEL_STORAGE_PASSWORD (or a key command) set encrypts them ('orvel start' on a terminal asks for it), "
         "and so does the same import or restore run again with it";
}

bool holds_records_in_clear(const fs::path& path) {
  const fs::path file = platform::follow_links(path);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  sqlite::OpenOptions options;
  options.read_only = true;
  options.makes_nothing = true;
  options.busy_timeout_ms = 5000;
  options.busy_ends_on_interrupt = true;
  sqlite::Connection conn(file.string(), options);
  for (const char* table : {"nodes", "edges"}) {
    if (!conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {std::string(table)}))
      continue;
    if (conn.query_one(std::string("SELECT 1 FROM ") + table + " WHERE " + std::string(RECORD_IN_CLEAR_SQL) +
                       " LIMIT 1"))
      return true;
  }
  return false;
}

void refuse_not_a_store(const fs::path& path) {
  const StoreKind kind = store_kind(path);
  if (kind.is == StoreKind::Is::foreign) throw NotAStore(not_a_store_text(path, kind.tables));
}

std::optional<std::string> embedding_model_refusal(const std::string& path, std::string_view model_name) {
  if (model_name.empty() || path.empty() || path == ":memory:") return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || std::filesystem::file_size(path, ec) == 0 || ec) return std::nullopt;
  // Read as it stands: a file a read-only connection cannot read (a
  // journal a write cut short left beside it, say) is its opening's to
  // mend or refuse.
  try {
    sqlite::OpenOptions options;
    options.read_only = true;
    options.create = false;
    options.busy_timeout_ms = 10'000;
    options.busy_ends_on_interrupt = true;
    sqlite::Connection c(path, options);
    const auto table = [&c](const char* name) {
      return c.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {std::string(name)})
          .has_value();
    };
    if (!table("metadata") || !table("nodes")) return std::nullopt;
    const auto row = c.query_one("SELECT value FROM metadata WHERE key = ?",
                                 {std::string(SQLiteBackend::EMBEDDING_MODEL_META_KEY)});
    const auto* recorded = row ? std::get_if<std::string>(&(*row)[0]) : nullptr;
    if (recorded == nullptr || *recorded == model_name) return std::nullopt;
    if (!holds_stored_vectors(c)) return std::nullopt;
    return embedding_model_mismatch_text(*recorded, model_name);
  } catch (const platform::Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    store_kind_logger()->debug("the embedding model of {} was not looked at before its opening: {}", path,
                                    sqlite::cause_text(e));
    return std::nullopt;
  }
}

}  // namespace orvel::storage
