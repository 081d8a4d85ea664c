// The backup container: key doors, the reader and the verifier.
#include "orvel/backup/backup.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/threads.hpp"
#include "orvel/security/crypto/gcm_stream.hpp"
#include "orvel/security/crypto/key_derivation.hpp"
#include "orvel/security/crypto/key_wrap.hpp"
#include "orvel/security/crypto/symmetric.hpp"
#include "orvel/storage/encryption.hpp"
#include "orvel/storage/sqlite_db.hpp"

namespace orvel::backup {

namespace crypto = security::crypto;

namespace {

// Eight bytes of magic, one of version at index 8 and four of header length at 9 to 12.
constexpr std::size_t CONTAINER_PREFIX_SIZE = 13;
constexpr std::size_t CONTAINER_READ_CHUNK = std::size_t{1} << 20;
// A failed key unwrap looks the same for a wrong secret and for damaged wrapped bytes, so the
// message has to name both.
constexpr std::string_view WRONG_SECRET =
    "that secret does not open this backup (wrong passphrase or recovery key, or the file was altered)";
constexpr std::string_view PAYLOAD_UNREADABLE = "backup payload could not be read (truncated or altered): ";
constexpr std::string_view PAYLOAD_TOO_LARGE =
    "this backup is too large for a restore (what was read of it is as it was written, not damaged): ";
constexpr std::string_view TRUNCATED_HEADER = "backup file is truncated (header incomplete)";

// Shared by the whole process; _argon2_key raises it and _argon2_derivations reads it.
std::atomic<std::uint64_t> argon2_derivations{0};

const base::Logger& restore_logger() {
  static const base::Logger& logger = base::get_logger("orvel.backup.restore");
  return logger;
}

// One key cost of a key-derivation record, within [low, high].
std::uint32_t kdf_cost(const Json& params, const char* key, std::uint32_t low, std::uint32_t high) {
  // A missing key makes at() throw, so a cost has no default here.
  const Json& value = params.at(key);
  if (!value.is_number_integer()) throw base::TypeError(std::string("kdf field ") + key + " must be an integer");
  // Each value is compared in its own signedness. A stored -1 is compared as -1 and refused; read
  // as unsigned it would be 18446744073709551615. A value above the signed range is held unsigned
  // and compared as such.
  const bool in_range = value.is_number_unsigned()
                            ? value.get<std::uint64_t>() >= low && value.get<std::uint64_t>() <= high
                            : value.get<std::int64_t>() >= std::int64_t{low} && value.get<std::int64_t>() <= high;
  if (!in_range)
    throw BackupError("this backup asks for a key-derivation " + std::string(key) + " of " + base::dumps(value) +
                      ", outside the " + std::to_string(low) + " to " + std::to_string(high) +
                      " this tool accepts (the file is damaged or was not written by Orvel)");
  // The range check has put the value between two 32-bit bounds, so the narrowing loses nothing.
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

// A null counts as a missing key (KeyError), while any other non-string is a TypeError.
std::string json_text(const Json& header, const char* key) {
  const auto it = header.find(key);
  if (it == header.end() || it->is_null()) throw base::KeyError(key);
  if (!it->is_string()) throw base::TypeError(std::string(key) + " must be a string");
  return it->get<std::string>();
}

// Absent, null and the empty string all mean no recovery door. A value of another type counts as a
// door, and json_text then refuses it when the door is used.
bool has_recovery_door(const Json& header) {
  const auto it = header.find("wrapped_key_recovery");
  if (it == header.end() || it->is_null()) return false;
  return !(it->is_string() && it->get<std::string>().empty());
}

// These counts are informative, so a missing or non-numeric one reads as 0 instead of failing. A
// fractional number is cut toward zero: 3.7 gives 3.
std::int64_t header_count(const Json& header, const char* key) {
  const auto it = header.find(key);
  if (it == header.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<std::int64_t>() : static_cast<std::int64_t>(it->get<double>());
}

std::vector<std::string> doors_of(const Json& header) {
  std::vector<std::string> doors{std::string(DOOR_PASSPHRASE)};
  if (has_recovery_door(header)) doors.emplace_back(DOOR_RECOVERY);
  return doors;
}

// Inflates gzip members one after the other, handing the output on.
class GzipInflater {
 public:
  // 15 is zlib's largest window, and adding 16 makes it expect a gzip header and trailer instead
  // of the zlib ones.
  GzipInflater() {
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) throw base::Error("gzip: inflateInit2 failed");
  }
  ~GzipInflater() { inflateEnd(&zs_); }
  // A copy would share zlib's internal state, and both destructors would free it.
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Input may be cut anywhere, even inside a gzip header, as zs_ keeps the position between calls.
  // Each piece handed to take points into out_ and holds only until take returns, so a consumer
  // that keeps it must copy it.
  void feed(std::string_view in, const std::function<void(std::string_view)>& take) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    while (zs_.avail_in > 0) {
      // The reset waits until more input is there. Done at the end of a member, it would clear
      // ended_ after the last one too, and finish() would refuse a complete stream.
      if (ended_) {
        // Another member follows.
        if (inflateReset(&zs_) != Z_OK) throw base::Error("gzip: inflateReset failed");
        ended_ = false;
      }
      zs_.next_out = reinterpret_cast<Bytef*>(out_);
      zs_.avail_out = sizeof out_;
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      const std::size_t produced = sizeof out_ - zs_.avail_out;
      // Output goes on before rc is looked at, so what was inflated ahead of a damaged spot still
      // reaches take. A consumer may therefore have taken part of an export that then fails.
      if (produced > 0) take(std::string_view(out_, produced));
      if (rc == Z_STREAM_END) {
        ended_ = true;
        started_ = true;
        continue;
      }
      if (rc == Z_BUF_ERROR && zs_.avail_in == 0) break;
      if (rc != Z_OK) throw base::Error(std::string("Error -3 while decompressing data: ") +
                                        (zs_.msg != nullptr ? zs_.msg : "invalid data"));
      started_ = true;
    }
  }
  // ended_ starts false, so a stream with no input at all is refused as well as one cut inside a
  // member.
  void finish() {
    if (!ended_) throw base::Error("Compressed file ended before the end-of-stream marker was reached");
  }

 private:
  // The zeroed fields matter: inflateInit2 reads the allocator pointers, and null ones select
  // zlib's own allocator.
  z_stream zs_{};
  bool ended_ = false;
  bool started_ = false;
  char out_[64 * 1024];
};

// A size for a message: in GiB or MiB when it is a whole number of them.
std::string size_text(std::uint64_t bytes) {
  // 2147483648 gives "2 GiB", 3145728 gives "3 MiB" and 1572864, which is one and a half MiB,
  // stays "1572864 bytes". Zero divides evenly by everything, so it is kept out and reads "0
  // bytes".
  if (bytes != 0 && bytes % (std::uint64_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes != 0 && bytes % (std::uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// A container's export that passes one of the caps a restore reads by: the
// container is not damaged for it.
class RestoreCapPassed : public base::ValueError {
 public:
  using base::ValueError::ValueError;
};

// The export of a container may not pass the most a restore reads.
void count_export_bytes(std::uint64_t& total, std::size_t more, std::uint64_t max_bytes) {
  // An export of exactly max_bytes passes. Callers count a piece before they take it, so the piece
  // that crosses the cap is not kept.
  total += more;
  if (total > max_bytes)
    throw RestoreCapPassed("the export is larger than the " + size_text(max_bytes) + " a restore reads");
}

// Pieces of the export from the thread that opens the container to the one
// that imports them; a few MiB at most wait in between.
class ExportPieceQueue {
 public:
  // Blocks while the queue is full, which holds decryption to the pace of the import. The piece is
  // copied, since the caller's view points into the inflater's buffer.
  void push(std::string_view piece) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return abandoned_ || pieces_.size() < RESTORE_QUEUED_PIECES; });
    // Without this a producer waiting on a full queue would never wake once the consumer has given
    // up.
    if (abandoned_) throw base::Error("the restore was abandoned");
    pieces_.emplace_back(piece);
    lock.unlock();
    ready_.notify_one();
  }
  // None once the producer has closed the queue and it is empty.
  std::optional<std::string> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !pieces_.empty(); });
    // The wait ends on pieces or on the close, so an empty queue here means closed. Pieces queued
    // before the close are still handed out first.
    if (pieces_.empty()) return std::nullopt;
    std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    lock.unlock();
    room_.notify_one();
    return piece;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so that a consumer between its check and its sleep cannot miss the
      // notification.
      closed_ = true;
    }
    ready_.notify_all();
  }
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
      // Nobody will pop these any more, so their memory goes now; the flag, not the free room, is
      // what makes push throw.
      pieces_.clear();
    }
    room_.notify_all();
  }

 private:
  // The inflater's pieces are at most 64 KiB, so 64 of them come to 4 MiB.
  static constexpr std::size_t RESTORE_QUEUED_PIECES = 64;
  std::mutex mutex_;
  // The consumer waits on ready_ for a piece or the close, the producer on room_ for a free place
  // or the abandonment.
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::string> pieces_;
  bool closed_ = false;
  bool abandoned_ = false;
};

// What the reader knows once the header has been read.
struct ContainerHead {
  // Kept exactly as read, because the payload's tag is computed over these bytes too; JSON written
  // out again could differ in spacing or key order and would fail the check.
  std::string header_bytes;
  Json header;
  std::uint64_t payload_offset = 0;
  std::uint64_t payload_size = 0;
};

// Leaves the stream at the first payload byte, where open_payload goes on reading without a seek.
ContainerHead read_head(std::ifstream& in, const fs::path& in_path, std::uint64_t file_size) {
  char prefix[CONTAINER_PREFIX_SIZE];
  // Asking for no more than the file holds keeps a short file from putting the stream into a
  // failed state; got then tells the cases below apart.
  in.read(prefix, static_cast<std::streamsize>(std::min<std::uint64_t>(file_size, CONTAINER_PREFIX_SIZE)));
  const std::size_t got = static_cast<std::size_t>(in.gcount());
  if (got < MAGIC.size() || std::string_view(prefix, MAGIC.size()) != MAGIC)
    throw BackupError(in_path.string() +
                      " is not an Orvel backup (bad magic). An `orvel export` file is restored with `orvel import`.");
  if (got < MAGIC.size() + 1) throw BackupError(std::string(TRUNCATED_HEADER));
  // Through unsigned char, a byte such as 0xFF reads as version 255 and not as -1.
  const int version = static_cast<unsigned char>(prefix[8]);
  if (std::find(SUPPORTED_VERSIONS.begin(), SUPPORTED_VERSIONS.end(), version) == SUPPORTED_VERSIONS.end()) {
    std::string versions;
    for (const int v : SUPPORTED_VERSIONS) versions += (versions.empty() ? "" : ", ") + std::to_string(v);
    throw BackupError("backup container version " + std::to_string(version) + " is not one this tool reads (reads " +
                      versions + ")");
  }
  // Must come before the subtraction from file_size below: with all 13 bytes read the file is at
  // least that long, so the unsigned difference cannot wrap.
  if (got < CONTAINER_PREFIX_SIZE) throw BackupError(std::string(TRUNCATED_HEADER));
  std::uint64_t length = 0;
  // Big-endian: the bytes 00 00 01 2C give 1, then (1 << 8) | 0x2C = 300.
  for (int i = 9; i < 13; ++i) length = (length << 8) | static_cast<unsigned char>(prefix[i]);
  if (file_size - CONTAINER_PREFIX_SIZE < length) throw BackupError(std::string(TRUNCATED_HEADER));
  // The length comes from the file, so it is held to a cap before that much memory is taken for
  // it.
  if (length > _MAX_HEADER_SIZE)
    throw BackupError("backup header is " + std::to_string(length) + " bytes long, more than the " +
                      std::to_string(_MAX_HEADER_SIZE) +
                      " a backup header may hold (the file is damaged or was not written by Orvel)");
  ContainerHead head;
  head.header_bytes.resize(length);
  in.read(head.header_bytes.data(), static_cast<std::streamsize>(length));
  if (static_cast<std::uint64_t>(in.gcount()) != length) throw BackupError(std::string(TRUNCATED_HEADER));
  head.payload_offset = CONTAINER_PREFIX_SIZE + length;
  // Cannot wrap, as the header was found to fit. A file of 1000 bytes with a header of 300 has its
  // payload at 313 and 687 bytes of it.
  head.payload_size = file_size - head.payload_offset;
  try {
    base::require_utf8(head.header_bytes);
    head.header = base::loads(head.header_bytes);
  } catch (const std::exception& exc) {
    throw BackupError("backup header is not valid JSON: " + std::string(exc.what()));
  }
  // Valid JSON such as a list gets this far; the lookups made later need an object.
  if (!head.header.is_object()) throw base::TypeError("backup header is not a JSON object");
  return head;
}

// Decrypts and inflates the payload, checking the tag before a gzip or
// consumer failure is reported. Returns the SHA-256 of the export.
std::string open_payload(std::ifstream& in, const ContainerHead& head, ByteView payload_key,
                         const std::function<void(std::string_view)>& take) {
  // The pieces take receives are not yet authenticated: the tag stands at the end of the file and
  // is checked last. A consumer must keep its work revocable until this returns.
  const std::uint64_t size = head.payload_size;
  // Also guards the subtraction that sets left. Exactly 28 bytes means an empty ciphertext, which
  // goes on to the tag check and is then refused by finish() as a gzip stream without an end.
  if (size < crypto::AES_NONCE_SIZE + crypto::AES_TAG_SIZE)
    throw crypto::DecryptionError("Ciphertext too short: minimum 28 bytes, got " + std::to_string(size));
  std::string nonce(crypto::AES_NONCE_SIZE, '\0');
  in.read(nonce.data(), static_cast<std::streamsize>(nonce.size()));
  // The header goes in as associated data, so a change to any of its bytes makes the tag fail even
  // though the header itself is not encrypted.
  crypto::GcmStreamOpener opener(payload_key, ByteView(nonce), ByteView(head.header_bytes));
  GzipInflater inflater;
  base::Sha256Stream sha;
  std::exception_ptr later;  // a gzip or consumer failure, reported after the tag
  std::uint64_t left = size - crypto::AES_NONCE_SIZE - crypto::AES_TAG_SIZE;
  std::string chunk(CONTAINER_READ_CHUNK, '\0');
  std::string plain;
  while (left > 0) {
    // Outside the inner try, so an interruption leaves at once and is not held back until the tag.
    platform::check_interrupt();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    in.read(chunk.data(), static_cast<std::streamsize>(n));
    if (static_cast<std::size_t>(in.gcount()) != n) throw base::Error("the backup file changed while it was read");
    left -= n;
    plain.clear();
    opener.update(std::string_view(chunk.data(), n), plain);
    // The tag covers the whole ciphertext, so after a failure the rest is still decrypted, but
    // nothing more is inflated or handed on.
    if (later) continue;
    try {
      inflater.feed(plain, [&](std::string_view piece) {
        sha.update(piece);
        take(piece);
      });
    } catch (...) {
      // Altered ciphertext tends to break the inflater long before the tag is reached. Holding
      // that failure lets the tag's verdict come first, and a failure reported after it concerns
      // data that is as it was written.
      later = std::current_exception();
    }
  }
  std::string tag(crypto::AES_TAG_SIZE, '\0');
  in.read(tag.data(), static_cast<std::streamsize>(tag.size()));
  opener.finish(tag);
  if (later) std::rethrow_exception(later);
  // Last, since a gzip stream that stops short means something only when neither the tag nor the
  // consumer has failed.
  inflater.finish();
  return sha.hex_digest();
}

}  // namespace

// ---- key doors ---------------------------------------------------------------------------------

std::string _b64(ByteView raw) { return base::base64_encode(raw.data(), raw.size()); }

// The ASCII check runs first, so a byte of 0x80 or above is an error and is not left to the
// lenient decoder.
Bytes _unb64(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80)
      throw base::ValueError("string argument should contain only ASCII characters");
  return base::base64_decode(text, base::Base64Mode::lenient);
}

SecureBuffer _argon2_key(std::string_view passphrase, ByteView salt, const Json& params) {
  // Parallelism is read first because the least memory depends on it: Argon2 needs 8 KiB for each
  // lane, so 4 lanes ask for at least 32. The costs come from the file before any key has vouched
  // for it, and the upper bounds keep it from demanding unlimited memory or time.
  const std::uint32_t parallelism = kdf_cost(params, "parallelism", 1, _KDF_MAX_PARALLELISM);
  const std::uint32_t time_cost = kdf_cost(params, "time_cost", 1, _KDF_MAX_TIME_COST);
  const std::uint32_t memory_cost = kdf_cost(params, "memory_cost", 8 * parallelism, _KDF_MAX_MEMORY_COST);
  // Counted after the checks, so a refused record does not count.
  ++argon2_derivations;
  return crypto::derive_key_argon2(ByteView(passphrase), salt, _KEY_SIZE, memory_cost, time_cost, parallelism);
}

std::uint64_t _argon2_derivations() { return argon2_derivations.load(); }

// Holds the three costs _argon2_key reads. The salt is not among them; a header's "kdf" record
// needs it as well for _recover_base_key.
Json _default_argon2_params() {
  Json params = Json::object();
  params["name"] = "argon2id";
  params["memory_cost"] = crypto::ARGON2_MEMORY_COST;
  params["time_cost"] = crypto::ARGON2_TIME_COST;
  params["parallelism"] = crypto::ARGON2_PARALLELISM;
  return params;
}

Bytes _wrap(ByteView wrapping_key, ByteView key) { return crypto::aes_key_wrap(wrapping_key, key); }

SecureBuffer _unwrap(ByteView wrapping_key, ByteView wrapped) {
  try {
    return crypto::aes_key_unwrap(wrapping_key, wrapped);
  } catch (const crypto::InvalidUnwrap&) {
    // Only a failed unwrap is reworded, with the original nested as its cause; other errors pass
    // as they are.
    std::throw_with_nested(BackupError(std::string(WRONG_SECRET)));
  }
}

// The base key does not decrypt the payload itself: each container's own salt, "payload_salt" in
// its header, yields another payload key from the same base key.
SecureBuffer _payload_key(ByteView base_key, ByteView salt) {
  return crypto::derive_key_hkdf(base_key, ByteView(_PAYLOAD_INFO), _KEY_SIZE, salt);
}

StoreKeyMaterial _store_key_material(const fs::path& db_path, const transfer::UnlockSettings& unlock) {
  auto con = transfer::_open_readonly(db_path);
  StoreKeyMaterial material;
  // An unencrypted store gives empty material, without unlocking anything.
  if (!transfer::_is_encrypted_source(*con)) return material;
  material.wrapped_dek_recovery = transfer::_meta(*con, "wrapped_dek_recovery");
  auto manager = transfer::_unlock_source(*con, unlock);
  // Locks the manager again on every way out, also when reading the key throws. Declared after
  // manager, it is destroyed before it.
  struct Lock {
    storage::StorageEncryptionManager& manager;
    ~Lock() { manager.lock(); }
  } lock{*manager};
  material.data_key = manager->get_dek_bytes();
  return material;
}

// ---- reading -----------------------------------------------------------------------------------

SecureBuffer _recover_base_key(const Json& header, std::string_view passphrase, std::string_view recovery_key) {
  // A recovery key takes precedence when both secrets are given, and the passphrase is not tried
  // if it fails. Its decoded bytes are the wrapping key directly, so this way runs no Argon2.
  if (!recovery_key.empty()) {
    if (!has_recovery_door(header))
      throw BackupError(
          "this backup carries no recovery-key door (it was taken from a store that was not encrypted); open it "
          "with the passphrase");
    const SecureBuffer door = storage::StorageEncryptionManager::decode_recovery_key(recovery_key);
    return _unwrap(door, _unb64(json_text(header, "wrapped_key_recovery")));
  }
  if (!passphrase.empty()) {
    const Json& kdf = header.at("kdf");
    const Bytes salt = _unb64(json_text(kdf, "salt"));
    // The costs and salt are those recorded in the container, so a backup still opens after the
    // defaults change.
    const SecureBuffer door = _argon2_key(passphrase, salt, kdf);
    return _unwrap(door, _unb64(json_text(header, "wrapped_key_passphrase")));
  }
  throw BackupError(
      "opening a backup needs your passphrase (ORVEL_STORAGE_PASSWORD) or your recovery key (ORVEL_RECOVERY_KEY)");
}

// take runs while the file is still being read, ahead of the tag and the checksum. If this throws,
// whatever take has built must be thrown away; only a normal return, with the header, vouches for
// it.
Json open_container(const fs::path& in_path, std::string_view passphrase, std::string_view recovery_key,
                    const std::function<void(std::string_view)>& take) {
  // The container's layout is read against the file's size, so only a
  // regular file holds one. Anything else is refused before it is opened: a
  // FIFO's open would wait for a writer that may never come.
  {
    std::error_code ec;
    const fs::file_status status = fs::status(in_path, ec);
    // A path that is missing or cannot be examined passes on to the open below, which words that
    // error.
    if (!ec && fs::exists(status) && !fs::is_regular_file(status))
      throw BackupError(in_path.string() +
                        " is not a regular file: a backup is read from a file, not from a pipe or a device");
  }
  std::ifstream in(in_path, std::ios::binary);
  std::error_code ec;
  const auto file_size = fs::file_size(in_path, ec);
  if (!in || ec) {
    const int err = ec ? ec.value() : ENOENT;
    if (err == ENOENT) throw transfer::FileNotFoundError("[Errno 2] No such file or directory: " + base::py_repr(in_path.string()));
    throw base::Error("cannot read " + in_path.string() + ": " + std::generic_category().message(err));
  }
  const ContainerHead head = read_head(in, in_path, file_size);
  // Stands before the try so that a failure to open a door is not reported as an unreadable
  // payload.
  const SecureBuffer base_key = _recover_base_key(head.header, passphrase, recovery_key);
  std::string digest;
  try {
    const Bytes salt = _unb64(json_text(head.header, "payload_salt"));
    const SecureBuffer payload_key = _payload_key(base_key, salt);
    digest = open_payload(in, head, payload_key, take);
  } catch (const BackupError&) {
    // Handlers are tried in order, so the kinds that keep their own wording stand ahead of the
    // catch of std::exception, which would reword those derived from it.
    throw;
  } catch (const platform::Interrupted&) {
    throw;
  } catch (const transfer::ExportFileError&) {
    // What the restore's import refuses of the export, in its own words.
    throw;
  } catch (const RestoreCapPassed& exc) {
    // The message can say the container is undamaged because open_payload holds a consumer's
    // failure until the tag has passed.
    std::throw_with_nested(BackupError(std::string(PAYLOAD_TOO_LARGE) + exc.what()));
  } catch (const std::exception& exc) {
    std::throw_with_nested(BackupError(std::string(PAYLOAD_UNREADABLE) + exc.what()));
  }
  const auto recorded = head.header.find("sha256");
  // A header without a checksum, or with one that is not a string, is refused like one that
  // differs.
  if (recorded == head.header.end() || !recorded->is_string() || recorded->get<std::string>() != digest)
    throw BackupError("backup contents do not match their own checksum; nothing was restored");
  return head.header;
}

BackupContents read_backup(const fs::path& in_path, std::string_view passphrase, std::string_view recovery_key) {
  BackupContents contents;
  // Room for about four times the container (an export compresses about so
  // much), so the text is rarely copied as it grows; pages not written are
  // never taken.
  std::error_code ec;
  const std::uint64_t container_bytes = fs::file_size(in_path, ec);
  // A container of 100 MiB reserves 400 MiB, never more than the import's cap. If the size cannot
  // be read the reserve is merely skipped, and open_container reports the trouble.
  if (!ec) contents.raw.reserve(static_cast<std::size_t>(std::min(container_bytes * 4, transfer::MAX_IMPORT_BYTES)));
  std::uint64_t total = 0;
  contents.header = open_container(in_path, passphrase, recovery_key, [&](std::string_view piece) {
    count_export_bytes(total, piece.size(), transfer::MAX_IMPORT_BYTES);
    contents.raw.append(piece);
  });
  return contents;
}

// The container is opened on a second thread while this one imports, with the queue between them.
// The import is finished only after the whole container has proved good; every failure past the
// import's construction abandons it.
transfer::ImportResult restore_backup(const fs::path& in_path, const fs::path& db_path, std::string_view passphrase,
                                 std::string_view recovery_key, const transfer::ImportOptions& options) {
  // The target is looked at before the container is opened (a store that is
  // encrypted already is refused here), and written only once records come,
  // so a wrong secret or a file that is no backup leaves it as it was.
  transfer::ImportOptions restoring = options;
  // Set whatever the caller's options say.
  restoring.restore = true;
  transfer::StreamingImport import(db_path, in_path.string(), restoring);
  ExportPieceQueue queue;
  // Written by the opener thread and read here only after the join, so it needs no lock.
  std::exception_ptr container_error;
  platform::Thread opener;
  try {
    opener = platform::start_thread([&] {
      // The import waits for the queue's close, however the opening ends.
      struct Closed {
        ExportPieceQueue& queue;
        // Runs as the thread's body ends, after container_error has been set. Without the close,
        // pop() would wait forever when the opening fails.
        ~Closed() { queue.close(); }
      } closed{queue};
      platform::set_current_thread_name("orvel-restore");
      try {
        std::uint64_t total = 0;
        open_container(in_path, passphrase, recovery_key, [&](std::string_view piece) {
          count_export_bytes(total, piece.size(), options.limits.max_bytes);
          queue.push(piece);
        });
      } catch (...) {
        container_error = std::current_exception();
      }
    });
  } catch (const std::exception& exc) {
    // No thread to open the container beside the import: it is opened here,
    // each piece going in as it comes.
    restore_logger()->debug("the backup is opened on the restore's own thread: its opener could not be started ({})",
                            platform::thread_start_refusal(exc));
    try {
      std::uint64_t total = 0;
      open_container(in_path, passphrase, recovery_key, [&](std::string_view piece) {
        count_export_bytes(total, piece.size(), options.limits.max_bytes);
        import.feed(piece);
      });
    } catch (...) {
      import.abandon();
      // Throws if a Ctrl+C is pending, so the restore ends as an interruption and not with
      // whatever error came of it.
      platform::check_interrupt();
      throw;
    }
    return import.finish();
  }
  try {
    while (std::optional<std::string> piece = queue.pop()) import.feed(*piece);
  } catch (...) {
    // The opener stops at its next piece; a Ctrl+C until then still ends the
    // restore as an interruption.
    restore_logger()->debug("the restore stops: {}", base::error_text(std::current_exception()));
    // Must come before the join: the opener may be blocked in push on a full queue, and joining it
    // first would leave both threads waiting for each other.
    queue.abandon();
    opener.join_logged("the restore's opener thread");  // its body keeps its errors
    import.abandon();
    platform::check_interrupt();
    throw;
  }
  opener.join();
  // The queue closes the same way after success and failure, so the end of the pieces proves
  // nothing. Finishing without this look could complete an import from a truncated or altered
  // container.
  if (container_error) {
    import.abandon();
    std::rethrow_exception(container_error);
  }
  return import.finish();
}

Json VerifyResult::to_dict() const {
  Json out = Json::object();
  out["ok"] = ok;
  out["node_count"] = node_count;
  out["edge_count"] = edge_count;
  out["tombstone_count"] = tombstone_count;
  out["engine_version"] = engine_version;
  out["bytes"] = bytes;
  out["doors"] = doors;
  out["records_read"] = records_read;
  // Without a deep run these keys are left out, so that an edge count of 0 is not taken for a
  // result.
  if (deep) {
    out["deep"] = true;
    out["edges_checked"] = edges_checked;
    out["dangling_edges"] = dangling_edges;
  }
  return out;
}

VerifyResult verify_backup(const fs::path& in_path, std::string_view passphrase, std::string_view recovery_key,
                           bool deep, const transfer::ReadLimits& limits) {
  std::int64_t lines = 0;
  // Deep or not, the export is held to the restore's caps.
  DanglingEdgeCheck check(limits);
  RestoreLineCheck caps(limits);
  std::uint64_t total = 0;
  const Json header = open_container(in_path, passphrase, recovery_key, [&](std::string_view piece) {
    // Newline bytes are counted, so the header line and blank lines are in the number.
    lines += static_cast<std::int64_t>(std::count(piece.begin(), piece.end(), '\n'));
    count_export_bytes(total, piece.size(), limits.max_bytes);
    // The deep check reads its lines through a RestoreLineCheck of its own and so applies the same
    // caps; feeding both would do the work twice.
    if (deep)
      check.feed(piece);
    else
      caps.feed(piece);
  });
  VerifyResult result;
  // These three are what the header records, not a count of the export's lines.
  result.node_count = header_count(header, "node_count");
  result.edge_count = header_count(header, "edge_count");
  result.tombstone_count = header_count(header, "tombstone_count");
  if (const auto it = header.find("engine_version"); it != header.end() && it->is_string())
    result.engine_version = it->get<std::string>();
  result.bytes = fs::file_size(in_path);
  result.doors = doors_of(header);
  result.records_read = lines;
  if (!deep) {
    // The last line may lack its newline and is checked only here.
    caps.finish();
    return result;
  }
  check.finish();
  const auto [dangling, sample] = check.dangling();
  result.deep = true;
  result.edges_checked = check.edges();
  result.dangling_edges = dangling;
  if (dangling == 0) return result;
  std::string examples = "[";
  // A null id prints as None and others in quotes, so an edge from "a" to a missing target reads
  // ('a', None).
  const auto id_text = [](const Json& id) {
    return id.is_null() ? std::string("None") : "'" + (id.is_string() ? id.get<std::string>() : base::dumps(id)) + "'";
  };
  for (std::size_t i = 0; i < sample.size(); ++i) {
    if (i > 0) examples += ", ";
    examples += "(" + id_text(sample[i].first) + ", " + id_text(sample[i].second) + ")";
  }
  examples += "]";
  throw BackupError("this backup is NOT internally consistent: " + std::to_string(dangling) + " of " +
                    std::to_string(check.edges()) +
                    " link(s) point at memories the file does not hold (for example " + examples +
                    "). That is what a backup taken while the engine was writing looks like -- it decrypts and "
                    "checksums perfectly and is still missing pieces. Take a fresh one; do not restore from this.");
}

// ---- a restore's caps, and dangling edges ----------------------------------------------------

RestoreLineCheck::RestoreLineCheck(const transfer::ReadLimits& limits, Each each)
    : limits_(limits), each_(std::move(each)), line_parse_bytes_(limits.max_line_parse_bytes) {}

RestoreLineCheck::~RestoreLineCheck() = default;

// Thrown as a passed cap, not as damage, so that open_container says the backup is too large.
void RestoreLineCheck::refuse_long_line() const {
  throw RestoreCapPassed("the export has a line longer than the " + size_text(limits_.max_line_bytes) +
                         " a restore reads");
}

// The line at fault has not been counted yet, hence lines_ + 1 in the message.
void RestoreLineCheck::refuse_long_line(const transfer::LongLineRefused& refused) const {
  // Nested too deep, the line is one no restore parses; read as it comes,
  // it cannot be passed by as a whole line that is no JSON is.
  if (refused.why() == transfer::LongLineRefused::Why::too_deep)
    throw base::ValueError("line " + std::to_string(lines_ + 1) + " of the export is not valid JSON: " +
                           refused.what());
  refuse_long_line();
}

// Splits chunks cut at any place into lines. With {"a": in one chunk and 1}, a newline, {"b":2}
// and a newline in the next, the first part waits in partial_ and is completed there, while the
// second line lies whole in its chunk and is read without a copy. A line that outgrows
// max_line_bytes goes to long_line_ until its newline.
void RestoreLineCheck::feed(std::string_view chunk) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = chunk.find('\n', start);
    const std::string_view upto =
        chunk.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    try {
      if (long_line_) {
        long_line_->feed(upto);
      } else if (partial_.size() + upto.size() > limits_.max_line_bytes) {
        // Read as the restore reads it: as it comes, its identities apart.
        std::string head;
        // Takes what was gathered and leaves partial_ empty, so the line after the long one starts
        // clean.
        head.swap(partial_);
        head.append(upto);
        long_line_ = std::make_unique<transfer::LongLine>(std::move(head), limits_.max_line_bytes);
      } else if (lf == std::string_view::npos) {
        partial_.append(upto);
      }
    } catch (const transfer::LongLineRefused& refused) {
      refuse_long_line(refused);
    }
    if (lf == std::string_view::npos) return;
    if (long_line_) {
      end_long_line();
    } else if (partial_.empty()) {
      line(upto);
    } else {
      partial_.append(upto);
      line(partial_);
      // Only after line() has returned, as it reads partial_ through a view.
      partial_.clear();
    }
    start = lf + 1;
  }
}

// Handles a last line without a newline; when nothing is left over it does nothing.
void RestoreLineCheck::finish() {
  if (long_line_) {
    end_long_line();
  } else if (!partial_.empty()) {
    line(partial_);
  }
  partial_.clear();
}

// Text that is not JSON gives nullopt, and only a line too large to parse throws. JsonTooLarge is
// caught first, or the general handler would turn it into a nullopt.
std::optional<Json> RestoreLineCheck::parse(std::string_view text, std::uint64_t most_bytes,
                                            std::uint64_t* parsed) const {
  try {
    base::require_utf8(text);
    return base::loads_bounded(text, most_bytes, parsed);
  } catch (const base::JsonTooLarge&) {
    throw RestoreCapPassed("line " + std::to_string(lines_) +
                           " of the export would take more memory once parsed than the " + size_text(most_bytes) +
                           " a restore gives one line");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void RestoreLineCheck::line(std::string_view text) {
  ++lines_;
  // Blank lines count in lines_, which keeps line numbers in messages true to the file, but not in
  // records_, so the header is the first line with content.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); })) return;
  const bool header = ++records_ == 1;
  const std::uint64_t most = header ? limits_.max_line_parse_bytes : line_parse_bytes_;
  // The header is held to the end, so what its parse takes past the held
  // budget comes off each later line's allowance.
  const std::uint64_t weighed = header ? std::min(most, limits_.max_held_bytes) : most;
  // With no consumer, a parse serves only the caps, so it is skipped when even the worst case
  // fits. Were the most per byte 10 and the allowance 1000, a line of 100 bytes would skip it and
  // one of 101, at 1010, would be parsed.
  if (!each_ && text.size() * base::LOADS_BOUNDED_MOST_PER_BYTE <= weighed &&
      (header || transfer::_line_written_back_within_caps(text.size(), limits_)))
    return;
  std::uint64_t parsed = 0;
  const std::optional<Json> record = parse(text, most, &parsed);
  // A header that is no JSON counts as having taken nothing from the budget.
  if (header) line_parse_bytes_ = transfer::later_line_parse_bytes(limits_, record ? parsed : 0);
  if (!record) return;
  if (!header) refuse_written_back_past_caps(*record);
  if (each_) each_(*record);
}

void RestoreLineCheck::refuse_written_back_past_caps(const Json& record) const {
  if (!record.is_object()) return;
  const auto kind = record.find("record");
  if (kind != record.end()) transfer::_refuse_written_back_past_caps(record, *kind, lines_, limits_);
}

void RestoreLineCheck::end_long_line() {
  std::string rest;
  transfer::IdentityListAt at = transfer::IdentityListAt::none;
  try {
    rest = long_line_->finish();
    at = long_line_->list_at();
  } catch (const transfer::LongLineRefused& refused) {
    refuse_long_line(refused);
  }
  // Dropped before the checks below, so feed treats the next line as an ordinary one.
  long_line_.reset();
  ++lines_;
  // A header or a footer is never read so.
  if (++records_ == 1) refuse_long_line();
  const std::optional<Json> record = parse(rest, line_parse_bytes_);
  if (!record) return;
  if (!record->is_object()) throw base::TypeError("an export line is not a JSON object");
  const auto kind = record->find("record");
  // Going past the length cap is allowed only to a record whose kind takes an identity list at the
  // place where one was found; any other is refused as too long. A missing kind is passed as null.
  if (!transfer::takes_identity_list(kind == record->end() ? Json(nullptr) : *kind, *record, at)) refuse_long_line();
  refuse_written_back_past_caps(*record);
  if (each_) each_(*record);
}

// Sets the two line limits and leaves the others at their defaults.
DanglingEdgeCheck::DanglingEdgeCheck(std::uint64_t max_line_bytes, std::uint64_t max_line_parse_bytes)
    : DanglingEdgeCheck([&] {
        transfer::ReadLimits limits;
        limits.max_line_bytes = max_line_bytes;
        limits.max_line_parse_bytes = max_line_parse_bytes;
        return limits;
      }()) {}

// The callback keeps this pointer, so the object must stay where it was built. Having a callback
// also means that line() parses each line that isn't blank.
DanglingEdgeCheck::DanglingEdgeCheck(const transfer::ReadLimits& limits)
    : lines_(limits, [this](const Json& line) { record(line); }) {}

void DanglingEdgeCheck::feed(std::string_view chunk) { lines_.feed(chunk); }

void DanglingEdgeCheck::finish() { lines_.finish(); }

void DanglingEdgeCheck::record(const Json& record) {
  if (!record.is_object()) throw base::TypeError("an export line is not a JSON object");
  // A missing field reads as null, so an edge without a target waits under the text null.
  const auto field = [&record](const char* key) {
    const auto it = record.find(key);
    return it == record.end() ? Json(nullptr) : *it;
  };
  const Json kind = field("record");
  if (base::is_text(kind, "node") || base::is_text(kind, "tombstone")) {
    // Canonical text keeps ids of different types apart: the number 1 is stored as 1 and the
    // string as "1". A tombstone's id counts as held, so an edge to a deleted memory does not
    // dangle.
    ids_.insert(base::dumps_canonical(field("id")));
  } else if (base::is_text(kind, "edge")) {
    ++edges_;
    // An edge whose ends are known already is sound whatever follows; only
    // the others wait, as text, for the ids still to come.
    std::string source = base::dumps_canonical(field("source_node"));
    std::string target = base::dumps_canonical(field("target_node"));
    if (ids_.count(source) == 0 || ids_.count(target) == 0)
      unresolved_.emplace_back(std::move(source), std::move(target));
  }
}

// Looks again at the edges that waited, since their nodes may have come later in the export; it is
// meaningful only after finish(). The count is complete while the examples stop at sample: 5
// dangling edges with a sample of 3 give 5 and three pairs.
std::pair<std::int64_t, std::vector<std::pair<Json, Json>>> DanglingEdgeCheck::dangling(std::size_t sample) const {
  std::int64_t count = 0;
  std::vector<std::pair<Json, Json>> first;
  for (const auto& [source, target] : unresolved_) {
    if (ids_.count(source) != 0 && ids_.count(target) != 0) continue;
    ++count;
    // Parsing the canonical text gives back the id with its type, which the message above relies
    // on to tell null from a string.
    if (first.size() < sample) first.emplace_back(base::loads(source), base::loads(target));
  }
  return {count, std::move(first)};
}

// Runs the streaming check over an export already in memory, fed as one chunk; finish() must come
// before dangling(), or a last edge without a newline would be missed.
DanglingReport _dangling_edges(std::string_view raw, std::size_t sample) {
  DanglingEdgeCheck check;
  check.feed(raw);
  check.finish();
  auto [count, first] = check.dangling(sample);
  return DanglingReport{check.edges(), count, std::move(first)};
}

}  // namespace orvel::backup
