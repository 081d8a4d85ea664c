#pragma once
// The encrypted backup container `.orvelbak`: one file that holds a store's
// complete export, gzip-compressed and sealed with AES-256-GCM, and opens with
// the passphrase given when it was written or, for a container of an
// encrypted store, with that store's recovery key -- on any machine.
//
//   offset 0    8 bytes   "ORVELBAK"
//   offset 8    1 byte    container version (1)
//   offset 9    4 bytes   header length L, big-endian
//   offset 13   L bytes   header: one JSON object, sorted keys, ASCII
//   offset 13+L           payload: nonce (12) || ciphertext || tag (16)
//
// The payload is the gzip stream of the export sealed under the payload key
// (HKDF-SHA256 of the base key with the payload salt), with the header bytes
// as associated data. The base key is the store's data key (a random key for
// a store that is not encrypted); the passphrase door wraps it (RFC 3394)
// under Argon2id of the passphrase, the recovery door is the store's own
// recovery wrap of its data key.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/transfer/export_file.hpp"
#include "orvel/transfer/export_lines.hpp"
#include "orvel/transfer/snapshot.hpp"
#include "orvel/security/crypto/bytes.hpp"
#include "orvel/security/crypto/secure_buffer.hpp"

namespace orvel::platform {
class FileLock;
}

namespace orvel::backup {

namespace fs = std::filesystem;
using base::Json;
using security::crypto::ByteView;
using security::crypto::Bytes;
using security::crypto::SecureBuffer;

inline constexpr std::string_view MAGIC = "ORVELBAK";
inline constexpr std::uint8_t CONTAINER_VERSION = 1;
inline constexpr std::array<int, 1> SUPPORTED_VERSIONS = {1};
inline constexpr std::size_t _SALT_SIZE = 16;
inline constexpr std::size_t _KEY_SIZE = 32;
inline constexpr std::string_view _PAYLOAD_INFO = "orvel-backup-payload-v1";
static_assert(_PAYLOAD_INFO.size() == 23);
inline constexpr int BACKUP_GZIP_LEVEL = 6;
// The most a container's header may hold; the writer's is well under 1 KiB.
inline constexpr std::uint32_t _MAX_HEADER_SIZE = 64 * 1024;
// The passphrase door's key costs a container may record, around the
// writer's own (64 MiB, 3 passes, 4 lanes): the header is not authenticated
// before the door opens, so a damaged or forged one must not make the
// derivation run for years or ask for terabytes. The memory takes at least
// 8 KiB per lane, as Argon2 itself requires.
inline constexpr std::uint32_t _KDF_MAX_MEMORY_COST = 1u << 20;  // KiB (1 GiB)
inline constexpr std::uint32_t _KDF_MAX_TIME_COST = 16;
inline constexpr std::uint32_t _KDF_MAX_PARALLELISM = 16;
inline constexpr std::string_view DOOR_PASSPHRASE = "passphrase";
inline constexpr std::string_view DOOR_RECOVERY = "recovery key";

// Every refusal and container defect of this module; the message is a
// sentence for the user.
class BackupError : public base::Error {
 public:
  using base::Error::Error;
};

// ---- key doors ---------------------------------------------------------------------------------

// Standard base64 with padding; the reverse skips characters outside the
// alphabet and throws ValueError for non-ASCII text or wrong padding.
std::string _b64(ByteView raw);
Bytes _unb64(std::string_view text);
// Argon2id of the passphrase with the record's "memory_cost", "time_cost"
// and "parallelism" ("name" is not looked at): the passphrase door key.
// Costs outside the bounds above are refused with BackupError before anything
// is derived; a cost that is no integer is a TypeError.
SecureBuffer _argon2_key(std::string_view passphrase, ByteView salt, const Json& params);
// How many passphrase door keys this process has derived.
std::uint64_t _argon2_derivations();
// {"name": "argon2id", "memory_cost", "time_cost", "parallelism"} from the
// key-derivation defaults.
Json _default_argon2_params();
Bytes _wrap(ByteView wrapping_key, ByteView key);
// BackupError "that secret does not open this backup (...)" when the
// integrity check fails.
SecureBuffer _unwrap(ByteView wrapping_key, ByteView wrapped);
SecureBuffer _payload_key(ByteView base_key, ByteView salt);

// The data key of a store (none when it is not encrypted) and its recovery
// wrap as stored (none when absent). Unlocks with the environment's secret.
struct StoreKeyMaterial {
  std::optional<SecureBuffer> data_key;
  std::optional<std::string> wrapped_dek_recovery;
};
StoreKeyMaterial _store_key_material(const fs::path& db_path, const transfer::UnlockSettings& unlock = {});

// ---- the store's snapshot ----------------------------------------------------------------------
//
// A backup reads its store through a snapshot it makes beside the store, in
// the store's own folder and owner-only, never beside the container: the
// snapshot of a store that is not encrypted holds every memory in clear, and
// a backup folder often lies on other media or in a synced folder. A snapshot
// of the store <folder>/<name> is
//
//   <folder>/.<name>.backup-<stamp>-<pid>-<8 hex digits>.snapshot
//
// (for a long name, a digest of it in place of <name>:
// storage::BackupSnapshotNames) with SQLite's companions beside it ("-wal",
// "-shm" and "-journal" appended) and its lock (".lock" appended). The
// backup that makes a snapshot holds that lock from before the copy until the
// snapshot is gone, so a snapshot whose lock nobody holds is what a killed
// backup left, never a backup running; every backup of the store removes such
// leftovers before it takes its own.

struct StoreSnapshotFile {
  std::string name;   // file name, in the store's folder
  fs::path path;
  bool held = false;  // a running backup holds it
};
// The snapshots beside the store at `db_path`, oldest first (by their stamps).
std::vector<StoreSnapshotFile> store_snapshots(const fs::path& db_path);
// Removes the snapshot `name` beside the store at `db_path`, its companions
// and its lock, unless a running backup holds it. True when it is gone.
bool remove_store_snapshot(const fs::path& db_path, const std::string& name) noexcept;
// Removes every snapshot beside the store that no running backup holds (with
// a warning each); returns their names.
std::vector<std::string> remove_leftover_snapshots(const fs::path& db_path) noexcept;

// One backup's snapshot of its store, discarded (companions and lock
// included) when this goes.
class StoreSnapshot {
 public:
  // Removes the leftovers beside the store, then copies it into a new
  // snapshot named by `started` under that snapshot's lock; `named` learns
  // the snapshot's file name once its lock is held, before the copy. Throws
  // transfer::FileNotFoundError "store not found: <path>" before anything
  // else when there is no store, storage::LinkedStoreNotRead next, before
  // anything is made or cleared beside it, when its file or one of its SQLite
  // files has another name and no process holds its lock beside `db_path`,
  // platform::FileError when the store's folder takes no new file, and what
  // transfer::snapshot_store and `named` throw (nothing of the copy stays).
  static StoreSnapshot take(const fs::path& db_path, base::Timestamp started,
                            const std::function<void(const std::string& name)>& named = {});
  StoreSnapshot(StoreSnapshot&& other) noexcept;
  StoreSnapshot& operator=(StoreSnapshot&&) = delete;
  ~StoreSnapshot();

  const fs::path& path() const { return path_; }
  const transfer::SnapshotInfo& info() const { return info_; }

 private:
  StoreSnapshot(fs::path path, std::unique_ptr<platform::FileLock> lock);
  fs::path path_;
  std::unique_ptr<platform::FileLock> lock_;
  transfer::SnapshotInfo info_;
};

// ---- writing -----------------------------------------------------------------------------------

struct WriteResult {
  std::int64_t node_count = 0;
  std::int64_t edge_count = 0;
  std::int64_t tombstone_count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t raw_bytes = 0;
  std::vector<std::string> doors;
  Json to_dict() const;
};

struct WriteOptions {
  std::string engine_version;
  bool snapshot_first = true;
  transfer::UnlockSettings unlock;
  // The passphrase door's key-derivation record; none: the defaults.
  std::optional<Json> kdf_params;
  // Threads besides the caller that deflate, and as many that format the
  // export's records; none: the machine's default.
  std::optional<unsigned> gzip_threads;
  // Called right after the new container has replaced `out_path`; a failure
  // after it (the folder's sync, the size read, its own exception) leaves
  // that new, unverified container under the name.
  std::function<void()> replaced;
  // Called once the whole container is written under its temporary name,
  // right before the folder is found in place and the container renamed.
  std::function<void()> before_rename;
  // The folder the container must land in (a run's, held open): a backup
  // whose `out_path` leads to another folder by the time it is placed
  // fails, writing nothing.
  std::optional<platform::FileIdentity> folder;
  // The caps of the restore that is to read the container: an export that
  // would pass one is refused as it is written (BackupError), and nothing
  // is written.
  transfer::ReadLimits limits;
};

// Removes the copy of the store that a backup of an earlier build left as
// `copy` in `folder` (a killed one: "<container>.snapshot-tmp.db" beside its
// container, ".snapshot-<stamp>.db" in a backup folder), with SQLite's files
// beside it, through the folder's descriptor, and says so; `left` ends the
// warning ("beside its container"). Touches nothing when one of them is a
// file of the store at `db_path`.
void remove_earlier_copy(const platform::Folder& folder, const std::string& copy, const fs::path& db_path,
                         std::string_view left) noexcept;

// Removes from `folder` the unfinished containers that backups killed while
// they wrote them left there under their temporary names
// (platform::temp_sibling_target), of the containers whose names `ours`
// takes, and says so; one that a backup at work writes stays. Returns the
// names removed.
std::vector<std::string> remove_killed_stages(const platform::Folder& folder,
                                              const std::function<bool(std::string_view container)>& ours) noexcept;

// Writes the container of the store at `db_path` to `out_path`. The export
// streams through gzip and AES-GCM, so only ciphertext reaches the disk; the
// container replaces `out_path` atomically (an owner-only temporary sibling,
// synced, renamed), so a failure before the rename leaves an existing
// container as it was. Refused with BackupError before anything is written
// (storage::place_output): an `out_path` that is a folder or no regular
// file, the store or one of its files, or any other store's file; a link
// named as `out_path` is replaced itself. The container, and the nameless
// stage it is sealed from, are made and renamed through the folder that was
// checked; a folder made for it goes again when the backup fails. A backup
// that finds that folder moved or replaced before the rename (its path
// leads elsewhere) fails with BackupError and leaves nothing in it. Unless a
// run holds the folder's run lock, the unfinished containers that backups
// killed while they wrote `out_path` left beside it go first. The export is
// held to the restore's caps (`options.limits`) as it is written: one that
// would pass a cap fails with BackupError, naming it, and nothing is written.
WriteResult write_backup(const fs::path& db_path, const fs::path& out_path, std::string_view passphrase,
                         const WriteOptions& options = {});

// ---- reading -----------------------------------------------------------------------------------

// The base key by the door the secrets choose: the recovery key when given
// (and only its door), else the passphrase.
SecureBuffer _recover_base_key(const Json& header, std::string_view passphrase, std::string_view recovery_key);

// Opens the container and hands its export out in pieces; returns the
// header. Pieces handed out are unauthenticated until the call returns: on
// any defect it throws and the caller drops what it received. What `take`
// throws comes out as what the payload's defect is said to be, but for a
// refusal of the export by an import's rules (transfer::ExportFileError),
// which comes out as it is.
Json open_container(const fs::path& in_path, std::string_view passphrase, std::string_view recovery_key,
                    const std::function<void(std::string_view)>& take);

struct BackupContents {
  Json header;
  std::string raw;  // the export exactly as the writer read it
};
BackupContents read_backup(const fs::path& in_path, std::string_view passphrase = {},
                           std::string_view recovery_key = {});

// Restores the container into the empty store at `db_path`: the payload is
// decrypted and inflated on a thread of its own while the export is checked
// and written (`transfer::StreamingImport`), so the export is never held whole.
// Nothing is committed before the container and the export have passed every
// check; a container that fails leaves no store file and no folder behind.
// A target that is encrypted already is refused before the container is
// opened (`transfer::import_store`); the other refusals are those of
// `read_backup` first, then those of the import. Ctrl+C (Interrupted), also
// while the rest of the container is still checked after the import
// refused, leaves the target as it was.
transfer::ImportResult restore_backup(const fs::path& in_path, const fs::path& db_path, std::string_view passphrase,
                                 std::string_view recovery_key, const transfer::ImportOptions& options = {});

struct VerifyResult {
  bool ok = true;
  std::int64_t node_count = 0;
  std::int64_t edge_count = 0;
  std::int64_t tombstone_count = 0;
  std::string engine_version;
  std::uint64_t bytes = 0;
  std::vector<std::string> doors;
  std::int64_t records_read = 0;
  bool deep = false;  // the last two only in deep mode
  std::int64_t edges_checked = 0;
  std::int64_t dangling_edges = 0;
  Json to_dict() const;
};
// Reads the container end to end without holding the export whole, and
// holds the export to the caps of the restore (`limits`): it inflates no
// export larger than a restore reads, and holds each line to what a restore
// reads and gives one line (RestoreLineCheck); `deep` also refuses edges
// that point at memories the export does not hold. Ctrl+C stops it
// (Interrupted).
VerifyResult verify_backup(const fs::path& in_path, std::string_view passphrase = {},
                           std::string_view recovery_key = {}, bool deep = false,
                           const transfer::ReadLimits& limits = {});

// The lines of an export (fed in pieces) held to what a restore holds them
// to (`limits`): no line longer than the line cap unless its switch record
// identities pass it (the rest of such a line is read as the restore reads
// it, transfer::LongLine), and none that parses into more than the restore
// gives one line, counted as it counts (the header's beyond the held budget
// coming off each later line's), and no node or edge record that the
// restore's store would write back past a cap, refused in the restore's own
// words (transfer::_refuse_written_back_past_caps, ExportFileError). A line
// that cannot take more, nor be written back past a cap, is not parsed,
// unless `each` is given: then every line that parses is handed on (the rest
// of a long one in its place) and one that does not is passed by. A line
// past a cap is refused with ValueError, naming the cap.
class RestoreLineCheck {
 public:
  using Each = std::function<void(const Json& record)>;
  explicit RestoreLineCheck(const transfer::ReadLimits& limits = {}, Each each = {});
  ~RestoreLineCheck();
  RestoreLineCheck(const RestoreLineCheck&) = delete;
  RestoreLineCheck& operator=(const RestoreLineCheck&) = delete;
  void feed(std::string_view chunk);
  void finish();

 private:
  void line(std::string_view text);
  void end_long_line();
  // The line's value within `most_bytes`; none when it is no JSON.
  std::optional<Json> parse(std::string_view text, std::uint64_t most_bytes, std::uint64_t* parsed = nullptr) const;
  [[noreturn]] void refuse_long_line() const;
  [[noreturn]] void refuse_long_line(const transfer::LongLineRefused& refused) const;
  // Refuses, as the restore does, a node or an edge record of the line
  // read last whose write-back would pass a cap.
  void refuse_written_back_past_caps(const Json& record) const;
  transfer::ReadLimits limits_;
  Each each_;
  std::size_t lines_ = 0;    // read so far, blank ones included
  std::size_t records_ = 0;  // lines that were not blank
  std::uint64_t line_parse_bytes_;
  std::string partial_;
  std::unique_ptr<transfer::LongLine> long_line_;
};

// Edges of an export (fed in pieces) whose ends are neither a node nor a
// tombstone of the same export, each line held to a restore's caps
// (RestoreLineCheck). It keeps every node and tombstone id, but of the edges
// only those whose ends were not both known when they were read.
class DanglingEdgeCheck {
 public:
  explicit DanglingEdgeCheck(std::uint64_t max_line_bytes = transfer::MAX_IMPORT_LINE_BYTES,
                             std::uint64_t max_line_parse_bytes = transfer::MAX_IMPORT_LINE_PARSE_BYTES);
  explicit DanglingEdgeCheck(const transfer::ReadLimits& limits);
  DanglingEdgeCheck(const DanglingEdgeCheck&) = delete;
  DanglingEdgeCheck& operator=(const DanglingEdgeCheck&) = delete;
  void feed(std::string_view chunk);
  void finish();
  std::int64_t edges() const { return edges_; }
  // How many edges wait for the end to be judged.
  std::size_t edges_held() const { return unresolved_.size(); }
  // (count of dangling edges, the first `sample` of them in file order).
  std::pair<std::int64_t, std::vector<std::pair<Json, Json>>> dangling(std::size_t sample = 5) const;

 private:
  void record(const Json& record);
  std::unordered_set<std::string> ids_;  // canonical JSON text of each id
  std::int64_t edges_ = 0;
  // The canonical JSON text of the ends of each edge still to be judged, in file order.
  std::vector<std::pair<std::string, std::string>> unresolved_;
  RestoreLineCheck lines_;
};

struct DanglingReport {
  std::int64_t edges = 0;
  std::int64_t dangling = 0;
  std::vector<std::pair<Json, Json>> sample;  // null for an end the record lacks
};
DanglingReport _dangling_edges(std::string_view raw, std::size_t sample = 5);

}  // namespace orvel::backup
