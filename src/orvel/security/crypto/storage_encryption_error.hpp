#pragma once
// The error of every storage key, envelope, key-source, unlock and sealing
// failure, and its three kinds. Callers that act on what failed (a retry
// under an older key, a purge of a row that no longer opens) catch a kind,
// never match the text. The storage package re-exports these names.
#include "orvel/base/errors.hpp"

namespace orvel::security::crypto {

class StorageEncryptionError : public base::Error {
 public:
  using base::Error::Error;
};

// A refusal to work: no key is active, or a primitive the operation needs
// (the crypto library, the post-quantum backend) is missing.
class StorageEncryptionRefused : public StorageEncryptionError {
 public:
  using StorageEncryptionError::StorageEncryptionError;
};

// A sealed value or a wrapped key did not authenticate under the key used:
// wrong passphrase, another machine, another record, altered bytes.
class StorageTagFailure : public StorageEncryptionError {
 public:
  using StorageEncryptionError::StorageEncryptionError;
};

// Input that cannot be what it claims to be: text that is not base64, a
// sealed value too short to hold a tag, a malformed recovery key, an
// inconsistent or corrupted key envelope.
class StorageMalformedInput : public StorageEncryptionError {
 public:
  using StorageEncryptionError::StorageEncryptionError;
};

}  // namespace orvel::security::crypto
