#pragma once
// Shared pieces of the SQLite readers: the read-only opening and one column
// value with the rules every reader applies to it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/interchange/foreign.hpp"
#include "orvel/storage/sqlite_db.hpp"

namespace orvel::interchange::detail {

namespace sqlite = storage::sqlite;

// Opens `path` read-only by flag. The name handed to SQLite is absolute, so
// it never reads as a "file:" URI: a '?', '#' or "mode=" in a path cannot
// open the store writable or open another file.
std::unique_ptr<sqlite::Connection> open_read_only(const fs::path& path);

// The names of the tables (not views) a store holds, in the probe's order.
std::vector<std::string> table_names(sqlite::Connection& conn);

// `names` as Python writes a list of texts: ['a', 'b'].
std::string py_list(const std::vector<std::string>& names);

// Where a value was read, for the messages of values a reader cannot use.
struct Where {
  const fs::path* path = nullptr;
  std::string_view table;
  std::string row_id;
};

// One column value of one row.
class SqlValue {
 public:
  SqlValue(const sqlite::Value& value, const Where& where, std::string_view column)
      : value_(value), where_(where), column_(column) {}

  bool is_null() const { return sqlite::is_null(value_); }
  // NULL, the empty text, the empty blob or a number equal to zero.
  bool empty() const;
  // The text form: text as stored, integers as digits, reals in repr form,
  // NULL as "None". A blob, or text that is not UTF-8, is an invalid input.
  std::string text() const;
  // The text form, or nothing for NULL.
  std::optional<std::string> opt_text() const;
  // The text form, or nothing when empty.
  std::optional<std::string> nonempty_text() const;
  // The text form, or "" when empty.
  std::string text_or_empty() const;
  // The text form of an id, or nothing for NULL or the empty text: a row
  // without an id of its own.
  std::optional<std::string> id_text() const;
  // Integer conversion: empty gives 0, integers stay, reals are cut toward
  // zero, a text holding a decimal integer gives it; anything else is an
  // invalid input.
  std::int64_t as_int() const;
  // The value as stored, as JSON (NULL as null). A blob is an invalid input.
  Json json() const;
  const sqlite::Value& raw() const { return value_; }
  // "<path>: <table> row <id>, column <column>" for messages.
  std::string place() const;

 private:
  [[noreturn]] void refuse(const std::string& why) const;
  const sqlite::Value& value_;
  const Where& where_;
  std::string_view column_;
};

}  // namespace orvel::interchange::detail
