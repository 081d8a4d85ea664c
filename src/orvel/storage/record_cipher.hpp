#pragma once
// RecordCipher: the two blob operations of the storage encryption manager
// that the store needs, and the stored embedding layout built on them.
//
// Stored embedding layout (nodes.embedding):
//   plain   n little-endian IEEE-754 float32 values, 4*n bytes, no header
//           (an empty vector is a zero-length blob);
//   sealed  the 8-byte magic "OEMBv1\0\0", then encrypt_blob(plain,
//           "nodes.embedding", node id): nonce, ciphertext, tag; 36 + 4*n bytes
//           with the manager's AES-256-GCM.
// A sealed vector opens only for the node id it was sealed with.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::storage {

using Bytes = std::vector<std::uint8_t>;

class RecordCipher {
 public:
  virtual ~RecordCipher() = default;
  // Seals `plaintext`, bound to (record type, record id). Throws (the manager's
  // StorageEncryptionError) when no key is active or sealing fails.
  virtual Bytes encrypt_blob(std::span<const std::uint8_t> plaintext, std::string_view record_type,
                             std::string_view record_id) = 0;
  // Opens a blob sealed by encrypt_blob for the same record type and id.
  // Throws when it does not open (wrong key, altered bytes, other id).
  virtual Bytes decrypt_blob(std::span<const std::uint8_t> ciphertext, std::string_view record_type,
                             std::string_view record_id) = 0;

  // Many values of one record type and id at once, in order: what
  // encrypt_blob gives each (an error ends the call), and what decrypt_blob
  // gives each, no value for a blob that does not open. These run
  // encrypt_blob and decrypt_blob one after another; a cipher that can seal
  // from several threads spreads a long list over them.
  virtual std::vector<Bytes> encrypt_blobs(std::span<const std::string_view> plaintexts,
                                           std::string_view record_type, std::string_view record_id);
  virtual std::vector<std::optional<Bytes>> decrypt_blobs(
      std::span<const std::span<const std::uint8_t>> ciphertexts, std::string_view record_type,
      std::string_view record_id);
};

// "OEMBv1" followed by two zero bytes.
inline constexpr std::uint8_t EMBEDDING_ENVELOPE_MAGIC[8] = {'O', 'E', 'M', 'B', 'v', '1', 0, 0};
inline constexpr std::string_view EMBEDDING_AAD_RECORD_TYPE = "nodes.embedding";

// True when the blob begins with the 8 magic bytes (the magic alone counts).
bool is_encrypted_embedding(std::span<const std::uint8_t> blob) noexcept;

// The stored form of a vector: plain float32 bytes, or, with a cipher, the
// magic followed by the sealed plain bytes. No vector gives no value. Errors of
// the cipher reach the caller.
std::optional<Bytes> pack_embedding(std::span<const float> embedding, RecordCipher* enc = nullptr,
                                    std::string_view node_id = {});
// 64-bit values are stored as float32 like any other sequence of numbers.
std::optional<Bytes> pack_embedding(std::span<const double> embedding, RecordCipher* enc = nullptr,
                                    std::string_view node_id = {});
std::optional<Bytes> pack_embedding(const std::vector<float>& embedding, RecordCipher* enc = nullptr,
                                    std::string_view node_id = {});
std::optional<Bytes> pack_embedding(const std::optional<std::vector<float>>& embedding,
                                    RecordCipher* enc = nullptr, std::string_view node_id = {});

// The vector of a stored form, or no value when the blob holds no readable
// vector: empty blob; sealed without a cipher (warning); sealed and not
// opening (warning); a length that is not a multiple of 4. Never throws for
// stored data. A sealed empty vector opens to an empty vector.
std::optional<std::vector<float>> unpack_embedding(std::span<const std::uint8_t> blob,
                                                   RecordCipher* enc = nullptr,
                                                   std::string_view node_id = {});

}  // namespace orvel::storage
