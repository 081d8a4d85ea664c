#pragma once
// The test liboqs (fake_oqs.c, built as lib/liboqs.so in the build tree) as
// tests use it: its path, one binding over it for the test process, the
// settings it reads from the process environment, and a scope that makes it
// the crypto back end.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel/security/crypto/pq_runtime.hpp"

namespace orvel::testing {

// The absolute path of the test library.
std::filesystem::path fake_oqs_library();
// A binding over it, opened once for the test process.
const security::crypto::OqsBinding& fake_oqs_binding();
// How often the library at `library` has run OQS_init (once per opening).
int fake_oqs_init_count(const std::filesystem::path& library);

// The fake's settings in the process environment for the scope; each setter
// replaces one variable, and the old values come back at scope end. Set them
// on the test's own thread, before other threads call the library.
class FakeOqsSettings {
 public:
  FakeOqsSettings() = default;
  ~FakeOqsSettings();
  FakeOqsSettings(const FakeOqsSettings&) = delete;
  FakeOqsSettings& operator=(const FakeOqsSettings&) = delete;

  // Comma-separated enabled KEM / signature names (may be empty).
  FakeOqsSettings& kems(const std::string& names) { return set("FAKE_OQS_KEMS", names); }
  FakeOqsSettings& sigs(const std::string& names) { return set("FAKE_OQS_SIGS", names); }
  // One failing operation ("kem_list", "kem_encaps", "sig_sizes", ...).
  FakeOqsSettings& fail(const std::string& operation) { return set("FAKE_OQS_FAIL", operation); }

 private:
  FakeOqsSettings& set(const std::string& name, const std::string& value);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The fake as the process's liboqs binding for the scope (X25519 and Ed25519
// on unless turned off). Make the settings first: the ML-DSA name is chosen
// from them when the scope starts.
class WithFakeOqs {
 public:
  explicit WithFakeOqs(bool x25519 = true, bool ed25519 = true)
      : backends_(&fake_oqs_binding(), x25519, ed25519) {}

 private:
  security::crypto::ScopedCryptoBackends backends_;
};

// No liboqs for the scope.
class WithoutOqs {
 public:
  explicit WithoutOqs(bool x25519 = true, bool ed25519 = true) : backends_(nullptr, x25519, ed25519) {}

 private:
  security::crypto::ScopedCryptoBackends backends_;
};

}  // namespace orvel::testing
