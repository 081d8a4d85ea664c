#pragma once
// Shared pieces of the storage encryption tests: a manager with a cheap
// Argon2id cost, fixed inputs, and a store's metadata rows as a map.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "orvel/base/digest.hpp"
#include "orvel/storage/encryption.hpp"

namespace orvel::testing {

namespace enc = orvel::storage;

// Argon2id at its lowest cost; a store made with it opens only with it.
inline enc::StorageEncryptionOptions fast_options(const orvel::base::Clock* clock = nullptr) {
  enc::StorageEncryptionOptions options;
  options.argon2 = {64, 1, 1};
  if (clock != nullptr) options.clock = clock;
  return options;
}

inline const std::string kPassphrase = "correct horse battery";
inline const security::crypto::Bytes kSalt(16, 0x5a);
inline security::crypto::Bytes fingerprint_of(std::uint8_t fill) { return security::crypto::Bytes(32, fill); }
inline const security::crypto::Bytes kFingerprint = fingerprint_of(0x11);

inline security::crypto::Bytes unb64(const std::string& text) { return orvel::base::base64_decode(text); }

// The unlocked data key, copied out for comparison.
inline security::crypto::Bytes dek_of(const enc::StorageEncryptionManager& m) {
  return m.get_dek_bytes().view().to_bytes();
}

// The metadata table of a store, as rows.
struct MetadataRows {
  std::map<std::string, std::string, std::less<>> rows;

  void apply(const enc::MetadataEntries& entries) {
    for (const auto& [k, v] : entries) rows[k] = v;
  }
  enc::MetadataGetter getter() const {
    return [this](std::string_view key) -> std::optional<std::string> {
      auto it = rows.find(key);
      if (it == rows.end()) return std::nullopt;
      return it->second;
    };
  }
  const std::string& at(const std::string& key) const { return rows.at(key); }
};

// Runs `fn` and returns the text of the StorageEncryptionError of kind E it throws.
template <typename E = enc::StorageEncryptionError, typename Fn>
std::string refusal_of(Fn&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error kind: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no error";
  return {};
}

}  // namespace orvel::testing
