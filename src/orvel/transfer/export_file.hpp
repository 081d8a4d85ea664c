#pragma once
// The open export file `orvel-export`: reading a store's records, writing
// them as gzip JSON lines framed by a header and a digest footer, reading a
// file back with every check, and importing it into an empty store.
//
//   {"edge_count":..,"engine_version":..,"exported_at":..,"format":"orvel-export",...,"record":"header",...}
//   {"content":..,"content_embedding":null,"id":..,...,"record":"node"}      ascending node id
//   {"id":..,"record":"edge","source_node":..,...}                            ascending edge id
//   {"forgotten_at":..,"id":..,"record":"tombstone"[,"switch_records":[..]]} ascending node id
//   {"edge_count":..,"node_count":..,"record":"footer","sha256":..,"tombstone_count":..}
//
// Every line is canonical JSON (sorted keys, no blanks, UTF-8 as it stands)
// ended by one LF. The digest is SHA-256 over the header line with an empty
// `exported_at`, LF, and every body line with its LF.
//
// A file that carries the vectors (every backup's) names in its header, as
// `embedding_model`, the model its store is pinned to; an import pins its
// store to that model. A reader that does not know the key passes it by: the
// digest covers the header as parsed, whatever keys it holds.
//
// Stores are read through read-only connections opened by their exact path;
// an encrypted store is unlocked from its own envelope with the recovery key
// or the passphrase of the environment or key command, never a terminal.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/base/errors.hpp"
#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/security/crypto/hardware_fingerprint.hpp"
#include "orvel/transfer/snapshot.hpp"
#include "orvel/storage/encryption.hpp"
#include "orvel/storage/export_caps.hpp"

namespace orvel::storage::sqlite {
class Connection;
}

namespace orvel::transfer {

namespace fs = std::filesystem;
using base::Json;

inline constexpr std::string_view FORMAT_NAME = "orvel-export";
inline constexpr std::string_view FORMAT_VERSION = "1.1";
inline constexpr std::array<std::string_view, 2> SUPPORTED_IMPORT_VERSIONS = {"1.0", "1.1"};
// The header key naming the embedding model of the file's vectors: the
// store's own metadata key for its pin. Written only with the vectors.
inline constexpr std::string_view EMBEDDING_MODEL_FIELD = "embedding_model";
// The first bytes of an encrypted backup container; an export never starts so.
inline constexpr std::string_view BACKUP_MAGIC = "ORVELBAK";
// Caps of the reader (storage::ReadLimits).
using storage::IMPORT_HELD_BYTES;
using storage::MAX_IMPORT_BYTES;
using storage::MAX_IMPORT_LINE_BYTES;
using storage::MAX_IMPORT_LINE_PARSE_BYTES;
using storage::MAX_IMPORT_STORE_EXTRA_BYTES;
using storage::MAX_IMPORT_STORE_TIMES_READ;

// An export file that is not usable, or an import target that is not empty.
class ExportFileError : public base::Error {
 public:
  using base::Error::Error;
};

// An import whose store was to be encrypted but could not be. Before the
// commit the import was rolled back; after it the unencrypted copy was taken
// away again (a store that was there before is emptied of what the import
// wrote), so no memory of the file stays on disk in clear, unless `left()`
// says otherwise. `what()` says why the store could not be encrypted.
class ImportNotSealed : public security::crypto::StorageEncryptionError {
 public:
  // What became of the target store.
  enum class Left {
    as_it_was,   // nothing had been committed
    taken_away,  // committed, then taken away again
    in_clear,    // committed, and taking it away failed too: `detail` says why
    // The new envelope went in all the same: the store stands, encrypted, but
    // its recovery key was lost. `detail`, when set, says why the plaintext
    // it held before could not be cleared from its free pages.
    encrypted,
    // Whether the envelope went in could not be read (`detail` says why), so
    // the store was kept: it may hold the memories unencrypted.
    unknown,
  };
  ImportNotSealed(const std::string& why, Left left, fs::path store = {}, std::string detail = {})
      : StorageEncryptionError(why), left_(left), store_(std::move(store)), detail_(std::move(detail)) {}
  Left left() const noexcept { return left_; }
  // The store file as written (a link at the target path followed).
  const fs::path& store() const noexcept { return store_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  Left left_;
  fs::path store_;
  std::string detail_;
};

// (record id, reason) of each node or edge row that did not decrypt.
using SkippedRows = std::vector<std::pair<std::string, std::string>>;

// How an encrypted store is unlocked here. Tests lower the key cost and fix
// the machine fingerprint.
struct UnlockSettings {
  storage::StorageEncryptionOptions encryption;
  std::function<security::crypto::Fingerprint(std::string_view instance_uuid)> fingerprint;
};

// ---- records of a store ------------------------------------------------------------------------

// A read-only connection to the store file by its exact path (30 s busy
// wait). FileNotFoundError "source store not found: <path>" when nothing is there.
std::unique_ptr<storage::sqlite::Connection> _open_readonly(const fs::path& db_path);
std::vector<std::string> _table_columns(storage::sqlite::Connection& con, const std::string& table);
std::optional<std::string> _meta(storage::sqlite::Connection& con, const std::string& key);
bool _is_encrypted_source(storage::sqlite::Connection& con);
// Unlocks the store's data key: by ORVEL_RECOVERY_KEY (or TAVO_RECOVERY_KEY)
// when set, else by the configured passphrase on this machine.
std::shared_ptr<storage::StorageEncryptionManager> _unlock_source(storage::sqlite::Connection& con,
                                                                  const UnlockSettings& settings = {});
// A stored record's JSON: opened under `enc` (none: a store in clear); a
// record in clear under a key envelope (storage::record_in_clear) is read as
// it stands.
Json _decode_data(std::string_view raw, const storage::StorageEncryptionManager* enc, std::string_view record_type,
                  std::string_view record_id);

using RecordFn = std::function<void(Json&& record)>;
void _iter_node_records(storage::sqlite::Connection& con, const storage::StorageEncryptionManager* enc,
                        bool include_embeddings, SkippedRows& skipped, const RecordFn& emit);
void _iter_edge_records(storage::sqlite::Connection& con, const storage::StorageEncryptionManager* enc,
                        SkippedRows& skipped, const RecordFn& emit);
bool _has_tombstones_table(storage::sqlite::Connection& con);
// "SELECT <columns> FROM nodes" (or edges) over the rows an export writes:
// not a node that has a tombstone too (a forget cut short), nor an edge of
// such a node.
std::string _exported_node_rows(storage::sqlite::Connection& con, std::string_view columns);
std::string _exported_edge_rows(storage::sqlite::Connection& con, std::string_view columns);
// "SELECT <columns> FROM tombstones" over the rows an export writes: those
// that name a node.
std::string _exported_tombstone_rows(std::string_view columns);
// Each tombstone with the switch identities it keeps (opened with `enc`).
void _iter_tombstone_records(storage::sqlite::Connection& con, const storage::StorageEncryptionManager* enc,
                             const RecordFn& emit);

// ---- the caps of the reader ---------------------------------------------------------------------

using storage::ExportCaps;
using storage::ExportTooLarge;
using storage::ReadLimits;

// A node record of an import (its line's object) as the export of the store
// it goes into writes it back: without its "record" (node_export_record
// adds it), its content "" when it has none (as the store keeps it), its
// vector as the store keeps it (32-bit floats; an empty one as none) and
// "content_embedding" null where the key is missing.
Json _written_back_record(Json record);
// Whether that record's write-back would pass a cap of `limits`
// (ExportCaps::line_fault, the memory named by its id): the refusal, or
// nothing; with `edge`, the same of an edge record (written back as it is
// stored, its numbers in their shortest forms). A record whose write-back
// cannot come near a cap passes on a bound counted from its values,
// without the write-back made.
std::optional<std::string> _written_back_fault(const Json& record, const ReadLimits& limits, bool edge = false);
// Refuses (ExportFileError) a node or an edge record, read from line
// `line_number` of an import file as of kind `kind`, whose write-back would
// pass a cap (_written_back_fault): what an import and a restore take is
// written back by their store's export, and backed up, whole. Any other
// record passes.
void _refuse_written_back_past_caps(const Json& record, const Json& kind, std::size_t line_number,
                                    const ReadLimits& limits);
// Whether every record of a line of `line_bytes` bytes, whatever the line
// holds, is written back within the caps of `limits`: such a line need not
// be parsed for _written_back_fault to pass it.
bool _line_written_back_within_caps(std::uint64_t line_bytes, const ReadLimits& limits);

// ---- the writer --------------------------------------------------------------------------------

struct ExportResult {
  std::int64_t node_count = 0;
  std::int64_t edge_count = 0;
  std::int64_t tombstone_count = 0;
  std::string source_backend;
  SkippedRows skipped;
};

struct ExportSteps;

struct ExportOptions {
  bool include_embeddings = true;
  bool compress = true;
  // Read a snapshot of the store rather than the store itself.
  bool snapshot_first = true;
  UnlockSettings unlock;
  // An unlocked manager of the store, used instead of unlocking it again.
  std::shared_ptr<storage::StorageEncryptionManager> manager;
  // The caps of the reader the file is written for (ExportCaps).
  ReadLimits limits;
  // Called at the export's steps (tests); none: nothing is called.
  const ExportSteps* steps = nullptr;
};

struct ExportSteps {
  // Once the snapshot is made, before it is read (export_store).
  std::function<void()> snapshot_made;
  // Once the whole output is written under its temporary name, right before
  // the folder is found in place and the output renamed into it.
  std::function<void()> before_rename;
};

// The canonical JSON text of a value (no line end).
std::string _dumps(const Json& value);
// The engine's version ("unknown" when not recorded).
std::string _engine_version();
// Now in UTC, ISO form with "T" and "+00:00", microseconds only when non-zero.
std::string _now_iso();

// Writes the export file of the store at `db_path` to `out_path`, replacing
// it only once the new file is whole (an existing file stays as it was when
// the export fails). Refused before anything is written, with
// storage::OutputRefused, where `out_path` lands on a store or one of its
// files (storage::place_output); the file is renamed into place through the
// folder it was checked in. The body is staged in `out_path` + ".body-tmp"
// (owner only, removed however the export ends); a snapshot in `out_path` +
// ".snapshot-tmp.db". Both are made, read and removed in that folder (the
// snapshot, which SQLite opens by name, by a name checked to lead there):
// an export that finds the folder moved or replaced fails with
// platform::FolderMoved, and leaves none of them in it or where its path
// leads. A work file that would be the store or one of its files is refused
// as the output is. The unfinished outputs that exports killed while they
// wrote `out_path` left beside it go. The file is held to the caps of
// `options.limits` as it is written (ExportCaps): one that would pass a cap
// fails with ExportTooLarge, and nothing is written.
ExportResult export_store(const fs::path& db_path, const fs::path& out_path, const ExportOptions& options = {});
ExportResult _export_still_store(const fs::path& db_path, const fs::path& out_path, bool include_embeddings,
                                 bool compress, const ExportOptions& options = {});
// The uncompressed export of the store at `db_path` handed to `sink` in
// pieces, the body staged meanwhile in the file `body_name` of `folder`
// (made, read and removed through it). Reads the store directly.
ExportResult export_to_sink(const fs::path& db_path, const platform::Folder& folder, std::string_view body_name,
                            const std::function<void(std::string_view)>& sink, const ExportOptions& options = {});
// The same with nothing staged on disk: the header's counts are the store's
// row counts, so they are right only when nothing was skipped (callers refuse
// an export with skipped rows). The store must not change meanwhile (a
// snapshot, or a store nobody writes). The records are formatted on
// `format_threads` threads beside the caller; the bytes are the same for any
// number.
ExportResult export_counted_to_sink(const fs::path& db_path, const std::function<void(std::string_view)>& sink,
                                    const ExportOptions& options = {}, unsigned format_threads = 0);
// The node, edge and tombstone records of the store as export lines (`_dumps`
// of each record and LF), in the order of the `_iter_*` functions, handed to
// `take` in pieces; the counts and the rows that did not decrypt go into
// `result`. Nodes and edges are formatted on `threads` threads beside the
// caller (0: on the caller alone).
// With `caps`, each line is held to them as it is made and counted as it is
// handed out.
void _write_record_lines(storage::sqlite::Connection& con, const storage::StorageEncryptionManager* enc,
                         bool include_embeddings, unsigned threads, ExportResult& result,
                         const std::function<void(std::string_view)>& take, ExportCaps* caps = nullptr);

// ---- reading and importing -------------------------------------------------------------------------

struct VerifiedExport {
  Json header;
  std::vector<Json> nodes;
  std::vector<Json> edges;
  std::vector<Json> tombstones;
  // The file's bytes as read, uncompressed.
  std::uint64_t read_bytes = 0;
};


// The most bytes the store of an import that has read `read_bytes` may take.
std::uint64_t most_store_bytes(const ReadLimits& limits, std::uint64_t read_bytes);
using storage::later_line_parse_bytes;

// Reads and checks an export file whole. Throws ExportFileError for every
// refusal (also a file whose decompressed size passes the cap, or a line
// whose parse would take more than its bound), GzipError for a damaged gzip
// stream, and the file system's errors. A line past the line cap is taken
// only as a StreamingImport takes it, and then held whole, its list and all.
VerifiedExport _read_and_verify(const fs::path& in_path, const ReadLimits& limits = {});
// The same over bytes already read; `shown_path` names them in messages.
VerifiedExport _read_and_verify_bytes(std::string bytes, const std::string& shown_path,
                                      const ReadLimits& limits = {});

struct ImportResult {
  std::int64_t node_count = 0;
  std::int64_t edge_count = 0;
  std::int64_t tombstone_count = 0;
  std::string target_backend;
  std::optional<std::string> recovery_key;
  // Set when the store was encrypted but clearing the plaintext it held
  // before from free pages and the write-ahead log failed: why. The store
  // and its recovery key stand all the same.
  std::optional<std::string> scrub_error;
  // The embedding model the file names for its vectors: the store's pin now.
  std::optional<std::string> embedding_model;
  // The file brought vectors but names no model (an earlier version's file,
  // or one of a store that was never pinned): the store keeps the pin it
  // had, or takes the model of the first engine that opens it.
  bool vectors_without_model = false;
};

struct ImportOptions {
  ReadLimits limits;
  UnlockSettings unlock;  // the key cost and fingerprint of the new envelope
  // Clears the plaintext an encrypted import leaves in free pages and the
  // write-ahead log; none: VACUUM, then a truncating checkpoint.
  std::function<void(const fs::path& db_path)> scrub_free_pages;
  // Shows the new recovery key of an encrypted import before the
  // transaction that seals the store commits (a throw rolls the sealing
  // back, and the import is taken away as after any failed sealing). The
  // key is also the result's recovery_key.
  std::function<void(const std::string& recovery_key)> show_recovery_key;
  // Tests: runs once the import has committed, as the sealing of the store
  // begins (the import's connection closed).
  std::function<void(const fs::path& db_path)> before_seal;
  // What the work is to the user: a restore of a backup's export (its
  // refusals for the store's bound and a full disk say "restored" and name
  // the backup), or an import.
  bool restore = false;
};

// The warning for an import whose store was encrypted but whose old
// plaintext could not be cleared away (`scrub_error` of its result).
std::string _scrub_failed_warning(const fs::path& db_path, const std::string& error);

// The room that encrypting the committed store at `db_path` needs in its
// folder, as a full disk's refusal names it: the sealed store and its log,
// from the store's pages as a reader sees them (a log the disk kept from
// folding in is not counted beside them).
std::uint64_t _room_to_seal(const fs::path& db_path);

// With storage encryption configured, everything the encryption needs from
// outside the store (the passphrase, through the key command if that is the
// source, and the machine fingerprint, through the hardware probes) is
// gathered before the import commits, so a Ctrl+C or a failure there leaves
// nothing imported. Once the records are committed the store is encrypted
// whatever Ctrl+C does meanwhile (the caller sees the interrupt flag
// afterwards); should the encryption fail, the unencrypted store is taken
// away again and ImportNotSealed says why. Every other failure, and an
// interrupt before the commit, leaves the target as empty as it was.
//
// An import that encrypts its store marks it as owed its sealing
// (storage::SEAL_OWED_META_KEY), and the sealing's transaction deletes the
// mark: a store it makes (none was there, what a set-up cut short left, or a
// store in clear that holds only its schema's stamps) from the transaction
// that makes its schema on, an empty store it fills in the transaction of its
// records. The mark records whether the run made the store and what the
// store held as its records committed. Such a store is sealed by the next
// writer with a key source and refused by one without (the same import or
// restore without a passphrase among them, storage::SealOwedRefused); the
// same import or restore with one takes back what the cut run wrote, in the
// transaction that writes this file's records, and only while the store
// holds exactly that (otherwise it refuses, nothing written): a file refused
// for whatever reason leaves the store as it was. A set-up cut short after
// its key envelope, before its schema, is finished the same way with a key
// source (the old envelope goes with the schema's transaction), and refused
// without one.
//
// A target that is encrypted already (a key envelope, or the marker of the
// older password-key scheme), even one without memories that a first start
// set up, is refused with ExportFileError before the file is read, and left
// byte for byte as it was. A target that holds a tombstone of a memory of the
// file (it forgot it) is refused with ExportFileError before anything is
// committed, as a file that holds a memory and its tombstone is.
//
// The store a file makes, with its log, stays within `most_store_bytes` of
// what has been read: the writes look at its size as they go, and a file
// that would take more is refused there with ExportFileError, the store
// taken away; the sealing of an encrypted store after the commit is held to
// the bound of the whole file, and one it would take past the bound is taken
// away again and refused likewise. A line's switch record identities are
// kept once each, however often it lists them.
//
// The store takes the embedding model the file names (`embedding_model` of
// its header) as its pin, in the transaction that brings the records in,
// replacing the pin an empty store had; a file that names none leaves the
// pin as it is.
//
// Rebuilds an empty store at `db_path` from the export file at `in_path`:
// the file is read in pieces through a StreamingImport, after its size has
// been checked against the cap, so it is never held whole; the refusals and
// their order are those of `_read_and_verify` and `import_verified` (but a
// source of no known size, a pipe or a device, is refused by the first cap
// it passes, where the reading stops), and a refused file leaves no store and
// no new folder. Encrypts the store in place
// when storage encryption is configured (then nothing of the plaintext stays
// in free pages or the write-ahead log).
ImportResult import_store(const fs::path& db_path, const fs::path& in_path, const ImportOptions& options = {});
// The same from an export already read and checked whole.
ImportResult import_verified(const fs::path& db_path, const VerifiedExport& content,
                             const ImportOptions& options = {});
// Encrypts the store in place under a new envelope; returns the new recovery key.
std::string _encrypt_target(const fs::path& db_path, const UnlockSettings& settings = {});

// An export checked and imported while it is read: pieces go in as they
// come, their records are parsed on worker threads and written into the
// empty target store inside one transaction, and nothing is committed before
// `finish` has made every check that `_read_and_verify_bytes` and
// `import_verified` make, refusing with the same error those would give
// first. Memory stays bounded whatever the export's size and whatever its
// lines parse into: what is held (the header, the lines waiting, their
// parsed records, the deletion records not yet written) stays within the
// limits' `max_held_bytes` plus the parse of one line, which
// `max_line_parse_bytes` bounds. Deletion records go into the target as they
// come, like the other records; the ids they name are kept aside on disk for
// the check against the node ids. A line longer than `max_line_bytes` is read
// as it comes where its switch record identities alone take it past the cap
// (LongLine): the rest of it goes in as any line does, once the lines before
// it are in, and its identities, kept aside on disk meanwhile, after it; any
// other such line is refused. Dropped before `finish`, it rolls back and
// removes the store file it created; `abandon`, and a `finish` that fails,
// also remove the folders it created. The constructor refuses a target that
// is encrypted already, as `import_store` does.
class StreamingImport {
 public:
  StreamingImport(const fs::path& db_path, std::string shown_path, const ImportOptions& options = {});
  ~StreamingImport();
  StreamingImport(const StreamingImport&) = delete;
  StreamingImport& operator=(const StreamingImport&) = delete;

  // A refusal that nothing further can change (a cap passed, a backup
  // container, damaged gzip data) is thrown here, and again by every later
  // call: the caller stops reading. Other refusals are kept for `finish`.
  void feed(std::string_view piece);
  ImportResult finish();
  void abandon() noexcept;
  // The most bytes held at once so far, as `max_held_bytes` counts them: the
  // header's and the footer's parse, the body lines waiting or being parsed,
  // their parsed records and the deletion records waiting to be written (a
  // parse under way is not counted until done).
  std::uint64_t peak_held_bytes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvel::transfer
