// The stored embedding layout: plain float32 bytes, or the magic followed by
// the plain bytes sealed through a RecordCipher.
#include <cstring>
#include <exception>

#include "orvel/base/log.hpp"
#include "orvel/storage/record_cipher.hpp"

namespace orvel::storage {

namespace {

const base::Logger& codec_logger() {
  static const base::Logger& logger = base::get_logger("orvel.storage.embedding_crypto");
  return logger;
}

// Used for log text only. The cipher calls get the node id as it was passed in, even when it is
// empty.
std::string_view id_or_unknown(std::string_view node_id) {
  return node_id.empty() ? std::string_view("<unknown>") : node_id;
}

// Without a cipher the bytes pass through unchanged. With one, the magic is put in front of the
// sealed bytes and stays outside them, so is_encrypted_embedding can tell the two layouts apart
// without a key. The record type and node id given to encrypt_blob here are the same pair
// unpack_embedding gives to decrypt_blob; change one side only and the two no longer agree.
std::optional<Bytes> seal_or_plain(Bytes plain, RecordCipher* enc, std::string_view node_id) {
  if (!enc) return plain;
  Bytes sealed = enc->encrypt_blob(plain, EMBEDDING_AAD_RECORD_TYPE, node_id);
  Bytes out;
  out.reserve(sizeof(EMBEDDING_ENVELOPE_MAGIC) + sealed.size());
  out.insert(out.end(), std::begin(EMBEDDING_ENVELOPE_MAGIC), std::end(EMBEDDING_ENVELOPE_MAGIC));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

}  // namespace

// The size test must come first, because memcmp on a blob shorter than the magic would read past
// its end. An empty blob counts as not encrypted.
bool is_encrypted_embedding(std::span<const std::uint8_t> blob) noexcept {
  return blob.size() >= sizeof(EMBEDDING_ENVELOPE_MAGIC) &&
         std::memcmp(blob.data(), EMBEDDING_ENVELOPE_MAGIC, sizeof(EMBEDDING_ENVELOPE_MAGIC)) == 0;
}

std::optional<Bytes> pack_embedding(std::span<const float> embedding, RecordCipher* enc,
                                    std::string_view node_id) {
  // The machines the store runs on are little-endian: the element bytes are
  // the stored bytes, copied in one piece.
  Bytes plain(embedding.size() * sizeof(float));
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!plain.empty()) std::memcpy(plain.data(), embedding.data(), plain.size());
  return seal_or_plain(std::move(plain), enc, node_id);
}

// Each double is narrowed to float before it is stored, so both element types share one layout:
// three elements take 12 bytes either way. A value such as 0.1 reads back as the nearest float,
// not as the original double.
std::optional<Bytes> pack_embedding(std::span<const double> embedding, RecordCipher* enc,
                                    std::string_view node_id) {
  Bytes plain(embedding.size() * sizeof(float));
  for (std::size_t i = 0; i < embedding.size(); ++i) {
    const auto f = static_cast<float>(embedding[i]);
    // Element i fills the four bytes from i * 4, so element 2 lands in bytes 8 to 11.
    std::memcpy(plain.data() + i * sizeof(float), &f, sizeof(float));
  }
  return seal_or_plain(std::move(plain), enc, node_id);
}

// A vector converts equally well to a span and to an optional vector, so without this exact match
// a call with a plain vector would be ambiguous.
std::optional<Bytes> pack_embedding(const std::vector<float>& embedding, RecordCipher* enc,
                                    std::string_view node_id) {
  return pack_embedding(std::span<const float>(embedding), enc, node_id);
}

// Keeps "no vector" apart from an empty one: no vector gives nullopt, an empty vector still gives
// a Bytes value.
std::optional<Bytes> pack_embedding(const std::optional<std::vector<float>>& embedding,
                                    RecordCipher* enc, std::string_view node_id) {
  if (!embedding) return std::nullopt;  // nothing is sealed for no vector
  return pack_embedding(std::span<const float>(*embedding), enc, node_id);
}

std::optional<std::vector<float>> unpack_embedding(std::span<const std::uint8_t> blob,
                                                   RecordCipher* enc, std::string_view node_id) {
  // An empty vector packed without a cipher is zero bytes long, so it reads back as no vector.
  if (blob.empty()) return std::nullopt;
  // Declared out here because the plain span may point into it after the branch below has ended.
  Bytes opened;
  std::span<const std::uint8_t> plain = blob;
  // The blob itself decides the path, not the presence of a cipher. Plain blobs therefore stay
  // readable on a store that has a key.
  if (is_encrypted_embedding(blob)) {
    if (!enc) {
      codec_logger()->warn(
          "[i-0118] encrypted embedding for node {} read without a key -- returning no vector",
          id_or_unknown(node_id));
      return std::nullopt;
    }
    // A failure is logged and becomes nullopt, so one unreadable embedding does not stop a caller
    // that is walking through many.
    try {
      opened = enc->decrypt_blob(blob.subspan(sizeof(EMBEDDING_ENVELOPE_MAGIC)),
                                 EMBEDDING_AAD_RECORD_TYPE, node_id);
    } catch (const std::exception& e) {
      codec_logger()->warn(
          "[i-0118] embedding for node {} failed to decrypt ({}) -- returning no vector; "
          "re-embed the node to restore it",
          id_or_unknown(node_id), e.what());
      return std::nullopt;
    }
    plain = opened;
  }
  // Checked on the opened bytes, after any magic and sealing are gone. Ten bytes leave a remainder
  // of 2 and give no vector; twelve bytes give three floats.
  if (plain.size() % sizeof(float) != 0) return std::nullopt;
  std::vector<float> out(plain.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), plain.data(), plain.size());
  return out;
}

}  // namespace orvel::storage
