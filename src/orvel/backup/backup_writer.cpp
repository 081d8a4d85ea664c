// The backup writer: snapshot, one unlock for the export and the key
// material, the export streamed through gzip and AES-GCM, and the container
// put in place atomically.
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvel/backup/backup.hpp"
#include "orvel/backup/backup_schedule.hpp"
#include "orvel/base/digest.hpp"
#include "orvel/base/log.hpp"
#include "orvel/backup/parallel_gzip.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/file_lock.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/scratch_file.hpp"
#include "orvel/platform/threads.hpp"
#include "orvel/security/crypto/gcm_stream.hpp"
#include "orvel/security/crypto/symmetric.hpp"
#include "orvel/transfer/snapshot.hpp"
#include "orvel/storage/encryption.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_files.hpp"

namespace orvel::backup {

namespace crypto = security::crypto;

namespace {

constexpr std::size_t STAGE_CHUNK = std::size_t{1} << 20;

// The compressed export on its way to the container: sealed under a key
// that lives only in this process, in a file without a name, so a killed run
// leaves nothing readable behind.
class SealedStage {
 public:
  explicit SealedStage(const platform::Folder& folder)
      : file_(platform::ScratchFile::create(folder)),
        key_(crypto::generate_symmetric_key()),
        nonce_(base::random_bytes(crypto::AES_NONCE_SIZE)),
        sealer_(std::make_unique<crypto::GcmStreamSealer>(key_, nonce_)) {}

  void write(std::string_view compressed) {
    buffer_.clear();
    sealer_->update(compressed, buffer_);
    file_.write_all(buffer_);
    size_ += compressed.size();
  }
  void close() {
    tag_ = sealer_->finish();
    sealer_.reset();
  }
  std::uint64_t size() const { return size_; }
  // Hands the compressed bytes back in pieces; throws when the stage was
  // altered on disk meanwhile (after the last piece).
  void replay(const std::function<void(std::string_view)>& take) {
    file_.rewind();
    crypto::GcmStreamOpener opener(key_, nonce_);
    std::string chunk(STAGE_CHUNK, '\0');
    std::string plain;
    for (;;) {
      platform::check_interrupt();
      const std::size_t n = file_.read(chunk.data(), chunk.size());
      if (n == 0) break;
      plain.clear();
      opener.update(std::string_view(chunk.data(), n), plain);
      take(plain);
    }
    opener.finish(tag_);
  }

 private:
  platform::ScratchFile file_;
  SecureBuffer key_;
  Bytes nonce_;
  std::unique_ptr<crypto::GcmStreamSealer> sealer_;
  std::string buffer_;
  std::string tag_;
  std::uint64_t size_ = 0;
};

// The passphrase door's key, derived on a thread of its own while the export
// runs; where the system refuses that thread, on the caller's when the key
// is asked for. What the derivation throws is met by the caller there.
class DoorKey {
 public:
  explicit DoorKey(std::function<SecureBuffer()> derive) : derive_(std::move(derive)) {
    std::string refused;
    try {
      thread_ = platform::start_thread([this] { run(); });
    } catch (const std::system_error& exc) {
      refused = platform::thread_start_refusal(exc.what());
    } catch (const std::bad_alloc&) {
      refused = platform::thread_start_refusal("out of memory");
    }
    if (!refused.empty())
      base::get_logger("orvel.backup")
          ->warn("[BACKUP] the thread of the key derivation could not be started ({}); the key is derived on the "
                 "backup's own thread once the export is written",
                 refused);
  }
  // Waits for the derivation however the backup ends (it reads what the
  // caller holds).
  ~DoorKey() { thread_.join_caught(); }
  DoorKey(const DoorKey&) = delete;
  DoorKey& operator=(const DoorKey&) = delete;

  SecureBuffer get() {
    if (!thread_.joinable()) return derive_();
    thread_.join();
    if (error_) std::rethrow_exception(error_);
    return std::move(*key_);
  }

 private:
  void run() noexcept {
    try {
      platform::set_current_thread_name("orvel-kdf");
      key_.emplace(derive_());
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  std::function<SecureBuffer()> derive_;
  std::optional<SecureBuffer> key_;
  std::exception_ptr error_;
  platform::Thread thread_;
};

struct StreamedExport {
  transfer::ExportResult result;
  std::uint64_t raw_bytes = 0;
  std::string sha256;
  std::optional<SecureBuffer> data_key;
  std::optional<std::string> wrapped_dek_recovery;
};

// One unlock serves the export and the key material; the manager is locked
// (its key wiped) however this ends. `unlocked` is called once the source is
// unlocked (or found in clear), before the export starts its threads.
StreamedExport export_into_stage(const fs::path& source, SealedStage& stage, const WriteOptions& options,
                                 const std::function<void()>& unlocked) {
  StreamedExport out;
  transfer::ExportOptions export_options;
  export_options.include_embeddings = true;
  export_options.unlock = options.unlock;
  {
    auto con = transfer::_open_readonly(source);
    if (transfer::_is_encrypted_source(*con)) {
      out.wrapped_dek_recovery = transfer::_meta(*con, "wrapped_dek_recovery");
      export_options.manager = transfer::_unlock_source(*con, options.unlock);
    }
  }
  struct Lock {
    std::shared_ptr<storage::StorageEncryptionManager> manager;
    ~Lock() {
      if (manager) manager->lock();
    }
  } lock{export_options.manager};
  if (export_options.manager) out.data_key = export_options.manager->get_dek_bytes();
  unlocked();

  // Formatting the records and compressing them are the two costly steps;
  // each gets the machine's other cores, the caller only reads and passes on.
  const unsigned threads = options.gzip_threads.value_or(default_gzip_threads());
  base::Sha256Stream sha;
  // Where the system runs short of threads, the compression leaves room for
  // the formatting's, which start after it.
  ParallelGzipWriter gzip([&stage](std::string_view piece) { stage.write(piece); }, BACKUP_GZIP_LEVEL, threads,
                          threads);
  export_options.limits = options.limits;
  try {
    out.result = transfer::export_counted_to_sink(
        source,
        [&](std::string_view piece) {
          sha.update(piece);
          out.raw_bytes += piece.size();
          gzip.write(piece);
        },
        export_options, threads);
  } catch (const transfer::ExportTooLarge& exc) {
    // A container whose restore would refuse its export is never written.
    throw BackupError(exc.what());
  }
  if (!out.result.skipped.empty())
    throw BackupError(std::to_string(out.result.skipped.size()) +
                      " record(s) could not be read, so this backup would be incomplete; nothing was written");
  gzip.finish();
  stage.close();
  out.sha256 = sha.hex_digest();
  return out;
}

std::string big_endian32(std::size_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * (3 - i))) & 0xFF);
  return out;
}

}  // namespace

Json WriteResult::to_dict() const {
  Json out = Json::object();
  out["node_count"] = node_count;
  out["edge_count"] = edge_count;
  out["tombstone_count"] = tombstone_count;
  out["bytes"] = bytes;
  out["raw_bytes"] = raw_bytes;
  out["doors"] = doors;
  return out;
}

void remove_earlier_copy(const platform::Folder& folder, const std::string& copy, const fs::path& db_path,
                         std::string_view left) noexcept {
  const fs::path shown = folder.path() / copy;
  try {
    std::vector<std::string> files;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const std::string file = copy + suffix;
      if (folder.entry(file, false).kind == platform::EntryKind::Missing) continue;
      // A store may bear any name: its own files are never taken for a copy.
      if (storage::names_store_file(db_path, folder.resolved() / file)) return;
      files.push_back(file);
    }
    if (files.empty()) return;
    bool gone = true;
    for (const std::string& file : files) {
      try {
        folder.remove(file);
      } catch (const platform::FileError& exc) {
        base::get_logger("orvel.backup")->debug("[BACKUP] {}", exc.what());
        gone = false;
      }
    }
    base::get_logger("orvel.backup")
        ->warn("[BACKUP] {} {}, a copy of the store that an earlier backup left {}",
               gone ? "removed" : "could not remove", shown.string(), left);
  } catch (const std::exception& exc) {
    base::get_logger("orvel.backup")->warn("[BACKUP] could not remove {}: {}", shown.string(), exc.what());
  }
}

std::vector<std::string> remove_killed_stages(const platform::Folder& folder,
                                              const std::function<bool(std::string_view container)>& ours) noexcept {
  std::vector<std::string> removed;
  try {
    removed = platform::remove_abandoned_temp_siblings(folder, ours);
    for (const std::string& name : removed)
      base::get_logger("orvel.backup")
          ->warn("[BACKUP] removed {}, the unfinished container of a backup that was killed while it wrote it",
                 (folder.path() / name).string());
  } catch (const std::exception& exc) {
    base::get_logger("orvel.backup")
        ->warn("[BACKUP] could not look for what killed backups left in {}: {}", folder.path().string(), exc.what());
  }
  return removed;
}

WriteResult write_backup(const fs::path& db_path, const fs::path& out_path, std::string_view passphrase,
                         const WriteOptions& options) {
  if (passphrase.empty())
    throw BackupError("a backup is encrypted, so it needs your passphrase; set ORVEL_STORAGE_PASSWORD");
  // Before anything is written: the container replaces what stands at its
  // name, which must be no store's file, in the folder it really lands in;
  // from here on everything is made and renamed through that folder.
  std::optional<storage::OutputPlace> placed;
  try {
    placed.emplace(storage::place_output(db_path, out_path, "a backup"));
  } catch (const storage::OutputRefused& refused) {
    throw BackupError(refused.what());
  }
  storage::OutputPlace& place = *placed;
  // A backup that fails leaves no folder it made (one that holds anything
  // stays).
  struct TakeBack {
    platform::Folder& folder;
    bool done = false;
    ~TakeBack() {
      if (!done) folder.take_back_made();
    }
  } take_back{place.folder};
  if (options.folder && place.folder.identity() != *options.folder)
    throw BackupError(place.folder.path().string() +
                      " was moved or replaced meanwhile: it no longer leads to the folder the backup was to be "
                      "written into, so the backup stopped; nothing was written");
  // What a backup killed while it wrote this container left beside it. A
  // run holds the folder's run lock while it writes, and removes what killed
  // runs left itself.
  if (!platform::FileLock::held_note(place.folder, RUN_LOCK_NAME))
    remove_killed_stages(place.folder, [&place](std::string_view name) { return name == place.name; });

  // The passphrase door's key derivation depends on nothing the export
  // gives, so it runs while the export does: from the source's unlock on,
  // which may need processes of its own (a key command, the machine's
  // probes) that the derivation's thread would take the room of where the
  // system runs short.
  const Bytes passphrase_salt = base::random_bytes(_SALT_SIZE);
  Json kdf = options.kdf_params ? *options.kdf_params : _default_argon2_params();
  std::optional<DoorKey> door_key_derivation;
  const auto derive_door_key = [&] {
    door_key_derivation.emplace([&] { return _argon2_key(passphrase, passphrase_salt, kdf); });
  };

  std::optional<SealedStage> stage;
  StreamedExport exported;
  {
    // The snapshot lies beside the store, never beside the container, and
    // goes as soon as the export has been read from it.
    std::optional<StoreSnapshot> snapshot;
    fs::path source = db_path;
    if (options.snapshot_first) {
      snapshot.emplace(StoreSnapshot::take(db_path, base::system_clock().now()));
      source = snapshot->path();
      remove_earlier_copy(place.folder, place.name + ".snapshot-tmp.db", db_path, "beside its container");
    } else {
      transfer::_open_readonly(db_path)->close();
    }
    stage.emplace(place.folder);
    exported = export_into_stage(source, *stage, options, derive_door_key);
  }

  SecureBuffer base_key = exported.data_key ? std::move(*exported.data_key) : crypto::generate_symmetric_key();
  const Bytes payload_salt = base::random_bytes(_SALT_SIZE);
  const SecureBuffer door_key = door_key_derivation->get();
  kdf["salt"] = _b64(passphrase_salt);
  const bool recovery_door = exported.wrapped_dek_recovery && !exported.wrapped_dek_recovery->empty();

  Json header = Json::object();
  header["format"] = "orvel-backup";
  header["container_version"] = CONTAINER_VERSION;
  header["engine_version"] = options.engine_version;
  header["kdf"] = kdf;
  header["wrapped_key_passphrase"] = _b64(_wrap(door_key, base_key));
  header["wrapped_key_recovery"] = exported.wrapped_dek_recovery ? Json(*exported.wrapped_dek_recovery) : Json(nullptr);
  header["payload_salt"] = _b64(payload_salt);
  header["node_count"] = exported.result.node_count;
  header["edge_count"] = exported.result.edge_count;
  header["tombstone_count"] = exported.result.tombstone_count;
  header["sha256"] = exported.sha256;
  base::JsonStyle style;
  style.sort_keys = true;
  style.ensure_ascii = true;
  const std::string header_bytes = base::dumps(header, style);

  const SecureBuffer payload_key = _payload_key(base_key, payload_salt);
  const Bytes nonce = base::random_bytes(crypto::AES_NONCE_SIZE);
  platform::AtomicWriteOptions write_options;
  write_options.mode = 0600;
  write_options.replaced = options.replaced;
  try {
    platform::write_file_atomic(
        place.folder, place.name,
        [&](const platform::ChunkWriter& write) {
          std::string prefix(MAGIC);
          prefix.push_back(static_cast<char>(CONTAINER_VERSION));
          prefix += big_endian32(header_bytes.size());
          prefix += header_bytes;
          prefix.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
          write(prefix);
          crypto::GcmStreamSealer sealer(payload_key, nonce, ByteView(header_bytes));
          std::string sealed;
          stage->replay([&](std::string_view compressed) {
            sealed.clear();
            sealer.update(compressed, sealed);
            write(sealed);
          });
          write(sealer.finish());
          if (options.before_rename) options.before_rename();
          // The container lands where its name leads, or not at all.
          place.folder.check_in_place();
        },
        write_options);
  } catch (const platform::FolderMoved& exc) {
    throw BackupError(std::string(exc.what()) + ", so the backup stopped; nothing was written");
  }
  take_back.done = true;

  WriteResult result;
  result.node_count = exported.result.node_count;
  result.edge_count = exported.result.edge_count;
  result.tombstone_count = exported.result.tombstone_count;
  result.bytes = place.folder.entry(place.name, false).size;
  result.raw_bytes = exported.raw_bytes;
  result.doors = {std::string(DOOR_PASSPHRASE)};
  if (recovery_door) result.doors.emplace_back(DOOR_RECOVERY);
  return result;
}

}  // namespace orvel::backup
