#pragma once
// EncryptedSQLiteBackend: the store of an encrypted memory file.
//
// It is SQLiteBackend with every node record, edge record and embedding
// sealed by the storage encryption manager (AES-256-GCM under the store's data
// key, bound to record type and id) on the way in and opened on the way out,
// while ids, the node columns stub nodes are built from, and each edge's
// endpoints, type and weight stay in clear, so the graph boots and pages from
// stubs without decrypting. A node's content column holds "[ENCRYPTED]"; the
// real content lives in the sealed record only.
//
// Rows (the write paths of the base build them through _node_row, _edge_row
// and _embedding_enc):
//   nodes.data       base64 of the sealed JSON record (record type "nodes"),
//                    content included, content_embedding left out;
//   nodes.embedding  the magic "OEMBv1\0\0" and the sealed float32 bytes
//                    ("nodes.embedding");
//   edges.data       base64 of the sealed JSON record ("edges");
//   switch_identities.identity  the sealed identity bytes, a BLOB
//                    ("switch_identities", bound to the node id).
// Metadata: "encrypted" = "true", "encryption_version" ("2.0"/"3.0"),
// "schema_version" = "2.1.0".
//
// Opening (open()): the manager must be unlocked before anything is made on
// disk; then the base opening (the schema set-up runs this class's sealed-store
// migration), the encryption facts, the heal that seals node rows, then
// edge rows and switch identities, still stored in clear, and the clearing of
// what the sealed rows left in clear in the file and its write-ahead log
// (_clear_after_heal).
//
// Rows that do not open. A reader deletes ("purges") a row only when the row's
// own tag check failed, the manager is unlocked, its current key has opened
// another row of this store (in the same read, or by a short probe before the
// first purge) and it holds a master key (so the legacy 1.0 key was tried as
// well). Any other row that does not open (malformed or empty data, a record
// stored in clear, a manager without master key) is kept and logged. A
// refusal of the manager, or a key that opens none of the store's rows, is
// raised as StorageEncryptionError and nothing is deleted. Before a row is
// deleted the store's key envelope is read again: when it is no longer the
// one the backend was opened under (another process changed the key), nothing
// is deleted, StorageEncryptionError is raised and record writes are refused
// (the incident write lock) until the store is opened again. A record that
// opens but does not parse or rebuild is skipped with a warning and kept.
// Every purge is loud: it names the reader that asked for it (up to
// PURGE_LOUD_LIMIT per counting period) and is counted process-wide. The ids
// of purged node rows wait for take_purged_node_ids, through which a graph
// paging from this store drops their stubs.
//
// Cold tier: a node's sealed payload can move to the sidecar "<store>.cold";
// the row keeps an archive pointer that every reader resolves.
//
// Threads: as SQLiteBackend. Readers hold the store's lock only for their
// SELECT; bulk reads open records on a short-lived pool of "orvel-decrypt-N"
// threads (ORVEL_DECRYPT_WORKERS). The manager must not be locked, wiped or
// re-keyed while a read runs.
//
// Logger: orvel.storage.encrypted_sqlite_backend.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "orvel/core/residency.hpp"
#include "orvel/platform/threads.hpp"
#include "orvel/security/crypto/memory_protection.hpp"
#include "orvel/storage/cold_tier.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::storage {

class StorageEncryptionManager;

// ---- module constants ------------------------------------------------------------------------
inline constexpr std::size_t _BATCH_MATERIALIZE_CHUNK = 1000;  // ids per batch-load statement
inline constexpr std::int64_t _EDGE_LOAD_CHUNK = 5000;         // rows per page of the full edge read
inline constexpr std::int64_t PURGE_LOUD_LIMIT = 20;           // purges named per counting period
inline constexpr std::int64_t _DEFAULT_DECRYPT_WORKERS_CAP = 8;
inline constexpr std::size_t _DECRYPT_PARALLEL_THRESHOLD = 64;  // fewest rows opened on a pool
using core::ENCRYPTED_CONTENT_SENTINEL;

// The process-wide purge counters of the current counting period.
struct PurgeStats {
  std::int64_t nodes = 0;
  std::int64_t edges = 0;
};
PurgeStats purge_stats();
// Archived-node deletes announced so far in this process (never reset).
std::int64_t cold_delete_seen();

// "<file name>:<line> in <function>" of a code location; "(caller not
// identifiable)" when the location carries none.
std::string _purge_caller(const std::source_location& caller);

// ---- parallel opening of sealed rows -----------------------------------------------------------

// (row id, sealed record text as stored)
using SealedRow = std::pair<std::string, std::string>;

// How a row failed to open.
enum class OpenFailure : std::uint8_t {
  none,
  tag,        // StorageTagFailure: the authentication tag did not verify
  refused,    // StorageEncryptionRefused: no key, or no primitives
  malformed,  // StorageMalformedInput: not base64, too short, empty
  other,      // any other StorageEncryptionError
};
OpenFailure open_failure_kind(const std::exception& e) noexcept;

// One row's result: the plaintext (owned by the receiver, wiped when
// released) or the StorageEncryptionError that opening raised.
struct DecryptedRow {
  std::string id;
  std::optional<security::crypto::SecureContent> plaintext;
  std::exception_ptr error;
  OpenFailure failure = OpenFailure::none;

  bool ok() const noexcept { return plaintext.has_value(); }
};

// Threads for one pooled batch: ORVEL_DECRYPT_WORKERS (stripped; a
// non-integer is logged and ignored; 0 or less means serial; no upper bound),
// else the logical processors (4 when unknown), at most 8.
std::int64_t _decrypt_worker_count();

// The chunk sizes a batch of `n` rows is cut into: empty when the batch runs
// serially on the calling thread (workers < 2 or n < threshold), else
// ceil(n / workers) rows per chunk, the last holding the rest.
std::vector<std::size_t> _decrypt_chunk_sizes(std::size_t n, std::int64_t workers, std::size_t threshold);

// Runs fn(begin, end) over the chunks of `n` rows: serially on the calling
// thread, or one chunk per thread named "orvel-decrypt-<k>", all joined
// before this returns (a thread that cannot start leaves its chunk to the
// caller). The first error of a chunk, in chunk order, is rethrown after
// every chunk has finished.
void _run_decrypt_chunks(std::size_t n, std::int64_t workers, std::size_t threshold,
                         const std::function<void(std::size_t begin, std::size_t end)>& fn);

// The bulk readers' form of the same work: `n` rows cut into small blocks
// that up to workers - 1 "orvel-decrypt-<k>" threads, started at once, and
// the calling thread, once it calls finish(), claim one at a time, so a
// thread the system sets aside delays at most one block and the caller may
// first do other work (read the next page). Serial (nothing started) under
// the rule of _decrypt_chunk_sizes.
class DecryptJob {
 public:
  using Work = std::function<void(std::size_t begin, std::size_t end)>;
  DecryptJob(std::size_t n, std::int64_t workers, std::size_t threshold, Work fn);
  // Without finish(): the unclaimed blocks are dropped and the threads joined.
  ~DecryptJob();
  DecryptJob(const DecryptJob&) = delete;
  DecryptJob& operator=(const DecryptJob&) = delete;

  // Takes blocks until none is left, joins the threads, then rethrows the
  // first error in block order.
  void finish();

 private:
  void work() noexcept;
  void join() noexcept;

  std::size_t n_;
  std::size_t block_ = 0;
  std::size_t blocks_ = 0;
  Work fn_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::exception_ptr> errors_;
  std::vector<platform::Thread> threads_;
};

// DecryptJob(n, workers, threshold, fn).finish().
void _run_decrypt_blocks(std::size_t n, std::int64_t workers, std::size_t threshold, DecryptJob::Work fn);

// Opens every row with decrypt_record(data, record_type, id): one result per
// row, in input order. A StorageEncryptionError is the row's failure; any
// other error ends the call. `workers` absent: _decrypt_worker_count().
std::vector<DecryptedRow> _parallel_decrypt_rows(const StorageEncryptionManager& enc,
                                                 const std::vector<SealedRow>& rows, std::string_view record_type,
                                                 std::optional<std::int64_t> workers = std::nullopt,
                                                 std::size_t threshold = _DECRYPT_PARALLEL_THRESHOLD);

// ---- the backend --------------------------------------------------------------------------------

// One column-only state change: state, successor (null clears it) and
// classification (null keeps the stored one).
struct NodeStateUpdate {
  std::string node_id;
  std::string state;
  std::optional<std::string> superseded_by;
  std::optional<std::string> classification;
};

class EncryptedSQLiteBackend : public SQLiteBackend {
 public:
  using ManagerPtr = std::shared_ptr<StorageEncryptionManager>;

  static constexpr std::string_view SCHEMA_VERSION = "2.1.0";

  // Opens (creating when missing) the encrypted store at `path`. The manager
  // must be unlocked: otherwise StorageEncryptionError "StorageEncryptionManager
  // must be unlocked before creating EncryptedSQLiteBackend" and no folder,
  // file or connection is made.
  static std::shared_ptr<EncryptedSQLiteBackend> open(const std::string& path, ManagerPtr encryption_manager,
                                                      const SQLiteOptions& options = {});

  // Construction steps 1-3 and 7 (checks the manager first); use open().
  EncryptedSQLiteBackend(OpenKey key, const std::string& path, ManagerPtr encryption_manager,
                         const SQLiteOptions& options = {});
  ~EncryptedSQLiteBackend() override;

  std::string_view schema_version() const override { return SCHEMA_VERSION; }
  StorageEncryptionManager& encryption_manager() const noexcept { return *_enc; }
  const std::string& cold_path() const noexcept { return _cold_path; }

  // ---- cold tier ----
  // The sidecar object, made on first use (opening no file).
  ColdTier& cold();
  // The store's rebuild, and the sidecar's when it exists (object or file),
  // each owed on its own should it fail; then both logs folded in.
  VacuumOutcome vacuum_files() override;
  // The store's rebuild owed, and the sidecar's when it exists.
  void owe_rebuild() override;
  // The store's truncation or the sidecar's is still to be done.
  bool reclaim_pending() const override;
  // `raw` unless it is an archive pointer: then the sidecar's payload for
  // `node_id`. ColdPayloadMissing for a pointer naming another node or a
  // payload missing from the sidecar.
  std::string _resolve_node_data(const std::string& node_id, const std::string& raw);
  // Resolves every archive pointer of `rows` in place; rows without one are
  // not touched. The first error ends the call.
  void _resolve_node_rows(std::vector<SealedRow>& rows);
  // Moves the node's payload to the sidecar; its length, 0 when nothing moved.
  std::int64_t archive_node(const std::string& node_id);
  // Moves it back; its length, 0 when nothing moved.
  std::int64_t restore_node(const std::string& node_id);
  bool is_archived(const std::string& node_id);
  // Drops any sidecar copy first (a failed drop keeps the row and raises),
  // then deletes the node and its edges under a delete permit. Archived
  // nodes are announced, naming `caller`.
  bool delete_node(const std::string& node_id,
                   std::source_location caller = std::source_location::current()) override;
  // A node whose row is not archived: any sidecar copy left behind is
  // dropped first, then the tombstone and the deletion go in one
  // transaction, both or neither, as in a plaintext store. An archived
  // node: the tombstone is committed first, in a transaction of its own,
  // since its payload leaves the sidecar before its row goes; then the node
  // is deleted as delete_node does. A deletion that fails takes the
  // tombstone back and raises; ForgetCutShort when the tombstone stays (it
  // cannot be taken back, or was in before the call).
  ForgetOutcome forget_node(const TombstoneEntry& tombstone,
                            std::source_location caller = std::source_location::current()) override;

  // ---- opening ----
  // Node rows whose content column is not the placeholder are rebuilt and
  // sealed through save_node; a row that fails stays in clear. The number
  // of rows sealed.
  std::int64_t _auto_encrypt_plaintext_nodes();
  // Edge rows stored in clear (a JSON object in `data`) are rebuilt and sealed
  // in place, about 1,000 per transaction; a row that fails stays in clear.
  // The number of rows sealed.
  std::int64_t _auto_encrypt_plaintext_edges();
  // Switch identities stored in clear (TEXT) are sealed in place, in one
  // transaction; when it fails they stay in clear. The number sealed.
  std::int64_t _auto_encrypt_plaintext_switch_identities();
  // The last step of opening, before the store serves. The pages and log
  // frames that held the rows just sealed still hold them in clear: with
  // `sealed` above 0 the store is rewritten (vacuum: VACUUM, then the log
  // folded in and cut, finished in the background while another connection
  // reads an older snapshot). Either way the write-ahead log is folded into
  // the file and cut to nothing, so what a kill left of an earlier open's
  // sealing or clearing is gone before this open serves.
  void _clear_after_heal(std::int64_t sealed);
  // The opening stopped after its heal sealed `sealed` rows and before they
  // were cleared away: the store's rebuild that clears them is marked owed.
  void _owe_clearing_after_heal(std::int64_t sealed);
  // Tests: run at open between the sealing's last commit and the clearing of
  // its clear-text copies (only when rows were sealed), so a test can stop
  // the process there. Process-wide; set before an open (empty removes it).
  static void _set_sealed_hook(std::function<void()> hook);
  static void _run_sealed_hook();
  void _store_encryption_metadata();
  void _migrate_schema() override;
  void _migrate_schema_locked();
  // The store's "encrypted" metadata row is exactly "true".
  bool is_encrypted_database() override;

  // ---- purges ----
  // Deletes the node row and every edge touching it in one transaction
  // (nothing is deleted when either delete fails), names `caller` while the
  // period's count is within PURGE_LOUD_LIMIT, counts it, and keeps the id
  // for take_purged_node_ids. Never throws.
  void _purge_corrupt_node(const std::string& node_id, const std::source_location& caller);
  // The ids of the node rows purged since the last call, in purge order.
  std::vector<std::string> take_purged_node_ids() override;
  // Deletes one edge row; counts it. Never throws.
  void _purge_corrupt_edge(const std::string& edge_id);
  // Logs the period's totals (info with `force` or from 10 nodes on, else
  // debug) and starts a new period.
  static void _log_purge_summary(bool force = false);

  // ---- hooks ----
  RecordCipher* _embedding_enc() override;
  NodeRowValues _node_row(const core::MemoryNode& node) override;
  EdgeRowValues _edge_row(const core::MemoryEdge& edge) override;

  // ---- nodes ----
  NodePtr load_node(const std::string& node_id) override;
  // The opened record without the embedding (content included); none when
  // there is no row or it does not open or parse. Purges nothing.
  std::optional<base::Json> load_node_raw_dict(const std::string& node_id) override;
  Cursor<IndexFieldRow> iter_node_index_fields(std::int64_t batch_size = DEFAULT_BATCH_SIZE) override;
  core::NodeBatch load_nodes_batch(const std::vector<std::string>& node_ids) override;
  // The records' content and confidence, opened on the decryption pool
  // (archived payloads read from the sidecar). A row that does not open or
  // parse, or whose archived payload is missing, gives an entry with neither;
  // nothing is purged. A refusal of the manager (no key) is raised.
  std::vector<core::StoredNodeText> load_node_texts(const std::vector<std::string>& node_ids) override;
  std::vector<NodePtr> load_all_nodes() override;
  Cursor<EmbeddingPair> load_node_embeddings() override;
  // Column-only: the sealed records keep their old values until the next save.
  // The number of updates handed in; 0 when empty or when the statement fails.
  std::int64_t update_node_states_bulk(const std::vector<NodeStateUpdate>& updates);
  std::int64_t batch_update_counters(const std::vector<core::CounterUpdate>& updates) override;
  // Column and sealed record together, in one transaction. Left out: ids
  // without a row, archived rows and records that do not open or seal
  // (nothing is purged); every id while record writes are locked.
  std::vector<std::string> update_accessibility_bulk(const std::vector<AccessibilityUpdate>& updates) override;
  // Opens every node (load_all_nodes) and matches the lower-cased content.
  std::vector<NodePtr> search_nodes_by_content(const std::string& query, std::int64_t limit = 100) override;

  // ---- edges ----
  bool save_edge(const EdgePtr& edge) override;
  EdgePtr load_edge(const std::string& edge_id) override;
  std::vector<EdgePtr> load_all_edges() override;
  std::vector<EdgePtr> load_edges_for_node(const std::string& node_id) override;

  // ---- metadata and lifecycle ----
  StorageMetadata get_metadata() override;
  // Wipes the manager (a failed wipe is logged), then closes the connection
  // and the sidecar's.
  void close() override;

 protected:
  void _open() override;
  // The sidecar, closed (its pending truncation tried once more), when that
  // truncation is still to be done.
  std::vector<ReclaimLeftAtClose> _reclaims_left_at_close() override;
  bool _fold_left_to_retry(std::string_view owed_key) const override;

 private:
  class ReadGuard;  // per-read bookkeeping of rows that did not open

  // Whether the manager's current key has opened a row of this store:
  // remembered per key generation, else probed on a few rows other than
  // `except` (records of `record_type` first).
  bool key_opens_store(std::string_view except_id);
  // Tries a few sealed rows other than `except_id`: true when one opens,
  // false when none does, nothing when the store has none to try.
  std::optional<bool> probe_key(std::string_view except_id);
  // Sealing rows found in clear is safe unless the store's sealed rows show
  // that the current key is not the store's (they would be sealed under a
  // key the store does not open, and lost).
  bool heal_allowed(std::string_view what);
  void note_key_opened();
  // The store's key envelope as stored now: its metadata rows, as one text.
  std::string read_envelope();
  // Whether the store's key envelope is still the one this backend was
  // opened under (taken again when this process itself re-keyed the
  // manager). When it is not, `rows` rows of `kind` that did not open are
  // most likely sealed under a key this process does not hold: that is
  // logged, record writes are refused from then on, and the answer is false.
  bool envelope_unchanged(std::string_view kind, std::size_t rows);
  // Record writes are refused: the envelope changed under this backend.
  bool envelope_changed() const noexcept { return _envelope_changed.load(std::memory_order_acquire); }

  ManagerPtr _enc;
  std::string _cold_path;
  mutable std::mutex _cold_mu;  // guards the making of _cold
  std::unique_ptr<ColdTier> _cold;
  // Key generation of the manager whose key opened a row of this store (0: none yet).
  std::atomic<std::uint64_t> _key_opened_generation{0};
  // The key envelope the backend was opened under, and the manager's key
  // generation when it was read.
  std::mutex _envelope_mu;
  std::string _envelope;
  std::uint64_t _envelope_generation = 0;
  std::atomic<bool> _envelope_changed{false};
  // Node rows purged and not yet handed out (a leaf lock: nothing is taken
  // while it is held).
  std::mutex _purged_mu;
  std::vector<std::string> _purged_node_ids;
};

}  // namespace orvel::storage
