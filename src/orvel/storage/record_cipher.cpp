// RecordCipher: many values at once, one after another.
#include "orvel/storage/record_cipher.hpp"

#include <exception>

namespace orvel::storage {

// The first value that fails to seal throws out of the call and `out` is dropped with it, so a
// caller gets the whole list or nothing.
std::vector<Bytes> RecordCipher::encrypt_blobs(std::span<const std::string_view> plaintexts,
                                               std::string_view record_type, std::string_view record_id) {
  std::vector<Bytes> out;
  out.reserve(plaintexts.size());
  for (const std::string_view text : plaintexts)
    out.push_back(encrypt_blob({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, record_type,
                               record_id));
  return out;
}

std::vector<std::optional<Bytes>> RecordCipher::decrypt_blobs(
    std::span<const std::span<const std::uint8_t>> ciphertexts, std::string_view record_type,
    std::string_view record_id) {
  std::vector<std::optional<Bytes>> out;
  out.reserve(ciphertexts.size());
  for (const auto blob : ciphertexts) {
    // The try sits inside the loop so that results stay aligned with the inputs: three blobs with
    // a bad second give value, nullopt, value.
    try {
      out.emplace_back(decrypt_blob(blob, record_type, record_id));
    } catch (const std::exception&) {
      out.emplace_back();
    }
  }
  return out;
}

}  // namespace orvel::storage
