#pragma once
// What the file at a store's path is: a store, what a set-up cut short left
// there, a database without tables, another program's database, or nothing
// yet. Every command that makes or fills a store (import, restore, a direct
// switch), the daemon's start and a host's engine decide by store_kind()
// alone.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/errors.hpp"

namespace orvel::storage {

namespace sqlite {
class Connection;
}

struct StoreKind {
  enum class Is {
    nothing,         // no file, an empty one (whose log holds nothing), or a path that names no file
    no_tables,       // an SQLite database that holds no table
    store,           // `metadata` holds a "schema_version" of dotted numbers and a `nodes` table exists
    cut_set_up,      // only what a set-up of Orvel makes (store_setup.hpp): each table and index with a
                     // statement's form, every table but `metadata` empty, `metadata` holding set-up keys only
    foreign,         // another program's database: tables of its own
    not_a_database,  // a file SQLite does not read as a database (the opening says what it is)
  };
  Is is = Is::nothing;
  // `metadata` holds a non-empty "wrapped_dek" (a key envelope).
  bool envelope = false;
  // `metadata` holds the mark of an import or restore whose sealing is owed.
  bool seal_owed = false;
  // store: in clear, every table empty, and `metadata` holding the schema's
  // stamps only (no plaintext acknowledgement, no mark, no key envelope), as
  // a set-up in clear or an import without a key source cut after its schema
  // leaves it.
  bool only_stamps = false;
  // store: a node or an edge row.
  bool holds_memories = false;
  // foreign: its tables, SQLite's own left out, sorted by name.
  std::vector<std::string> tables;

  // No store is made there yet: nothing, a database without tables, or a
  // cut set-up without a key envelope, which a set-up finishes as it makes
  // a new store (encrypted when a key source is configured).
  bool not_made() const { return is == Is::nothing || is == Is::no_tables || (is == Is::cut_set_up && !envelope); }
  // A set-up cut short after its key envelope and before its schema: its
  // recovery key may never have been shown, and nothing is sealed under it,
  // so a set-up replaces the envelope with a new one (and a new key).
  bool envelope_without_schema() const { return is == Is::cut_set_up && envelope; }
  // A store that holds the memories of an import or a restore cut before
  // their seal: the mark and no key envelope.
  bool owes_seal() const { return is == Is::store && seal_owed && !envelope; }
  // No store is made there yet for a writer that holds a key source: what
  // not_made() names, and a store that holds only the stamps of its schema
  // (only_stamps), which such a writer sets up encrypted.
  bool not_made_with_key() const { return not_made() || (is == Is::store && only_stamps); }
};

// A file that cannot be read to tell what it is while a rollback journal
// lies beside it that could not be rolled back. The text names both and
// says what to do: "<path> could not be read to tell whether it is an Orvel
// store (<error>): the rollback journal <path>-journal beside it holds a
// write that was cut short, and it could not be rolled back here. If this
// data directory has never held memories (a set-up cut short), remove both
// files and run the command again; otherwise copy both elsewhere before
// anything else".
class StoreUnreadable : public base::Error {
 public:
  using base::Error::Error;
};

// Another program's database named as a store: not_a_store_text().
class NotAStore : public base::Error {
 public:
  using base::Error::Error;
};

// A store that owes its seal (StoreKind::owes_seal) met by a writer that
// holds no key source: seal_owed_refusal_text().
class SealOwedRefused : public base::Error {
 public:
  using base::Error::Error;
};

// The refusal of a writer without a key source on a store that owes its
// seal (`kind`), naming the store `shown`: what it holds (memories, or none
// yet: an import or restore cut before its records), how to encrypt it, how
// to keep it unencrypted, and that nothing was written.
std::string seal_owed_refusal_text(const std::filesystem::path& shown, const StoreKind& kind);
// What a store that owes its seal holds and how it is encrypted, for a
// command that finds it where it looks for a key envelope: "<shown> holds the
// memories of an import or a restore that ended before they were encrypted:
// the daemon's start with ORVEL_STORAGE_PASSWORD (or a key command) set
// encrypts them ('orvel start' on a terminal asks for it), and so does the
// same import or restore run again with it", or for one that holds none yet
// what finishes it.
std::string seal_owed_unencrypted_text(const std::filesystem::path& shown, const StoreKind& kind);

// A node or edge row whose record is in clear, as an encrypted opening's heal
// finds it: a sealed record is base64 and never begins with "{". Under a key
// envelope such a row is what a seal cut short after its envelope went in
// leaves (the seal-owed mark goes with the envelope, the rows are sealed
// after it); the encrypted backend's open seals them, and until then readers
// read them as they stand.
inline constexpr std::string_view RECORD_IN_CLEAR_SQL = "data LIKE '{%'";
inline bool record_in_clear(std::string_view data) noexcept { return data.starts_with('{'); }
// Whether the store at `path` (where its links lead) holds a node or edge
// row in clear, read as store_kind() reads, changing nothing. Throws as
// store_kind() does.
bool holds_records_in_clear(const std::filesystem::path& path);

// What the file at `path` (where its links lead) is. A hot rollback journal
// beside it is rolled back first (a writable connection that only opens the
// file, reads its schema and closes it: what the file's own program does at
// its next open). The file is then read without making anything beside it:
// read as it stands when none of its SQLite files lies beside it; with its
// log, and the log's index in the connection's own memory, when its log lies
// beside it without its index (the log is neither folded into the file nor
// taken away); else beside the files its owner keeps
// (sqlite::OpenOptions::makes_nothing). Throws StoreUnreadable
// as above (naming the file `shown`, the caller's spelling of it; empty:
// `path`), and sqlite::SqliteError when it cannot be read otherwise (busy
// past a few seconds, say).
StoreKind store_kind(const std::filesystem::path& path, const std::filesystem::path& shown = {});

// What the database `conn` has open is, read through that connection alone
// (for a reader that has the file open already and writes nothing). A read
// that fails beside a rollback journal throws StoreUnreadable, as above.
StoreKind read_store_kind(sqlite::Connection& conn);

// Rolls back a hot rollback journal beside the SQLite file at `path` (where
// its links lead), as the file's own program would at its next open: a
// writable connection opens the file, reads its schema and closes it. SQLite
// takes a journal for hot only while no connection holds the file's write
// lock, so a write under way is never touched. Does nothing without a
// journal; a failure is logged (the read that follows reports it).
void roll_back_hot_journal(const std::filesystem::path& path);
// The StoreUnreadable text for the file at `path` (named `shown`; empty:
// `path`) that failed to be read with `error`, when a rollback journal lies
// beside it; nothing otherwise.
std::optional<std::string> hot_journal_refusal(const std::filesystem::path& path, const std::exception& error,
                                               const std::filesystem::path& shown = {});

// The rule of SQLiteBackend::assert_embedding_model read without writing
// anything, for a start to refuse a store before its opening runs a pass
// the previous version cannot undo: the mismatch text when the store file at
// `path` holds a vector and is pinned to a model other than `model_name`;
// none when it does not, when it holds no store (yet), and when it cannot be
// read here (its opening reports that). Reads the file read-only, as it
// stands; the caller holds the store's lock.
std::optional<std::string> embedding_model_refusal(const std::string& path, std::string_view model_name);

// For a reader of the file named `shown` that `kind` judges no store yet
// (an empty file, a database without tables, a set-up cut short): "<shown>
// holds no Orvel store yet: its set-up was cut short before it made one;
// 'orvel start', an import or a restore there makes it". Nothing otherwise.
std::optional<std::string> no_store_yet_text(const StoreKind& kind, const std::filesystem::path& shown);

// Throws NotAStore when store_kind() finds another program's database at
// `path`; the StoreUnreadable and SqliteError of store_kind() pass.
void refuse_not_a_store(const std::filesystem::path& path);

}  // namespace orvel::storage
