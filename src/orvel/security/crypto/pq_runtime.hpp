#pragma once
// liboqs at run time: finding the library, opening it once per process, and
// the built-in binding through which every post-quantum operation reaches it.
//
// liboqs is optional. When it is not found, or cannot be opened, get_oqs()
// answers no binding, the post-quantum operations report themselves
// unavailable and everything classical keeps working. Nothing here downloads,
// builds or installs liboqs. Messages carry the tag "[SEC-PQ]" and go to the
// logger "orvel.security.crypto.pq_runtime".
//
// Where liboqs is looked for, first decisive answer wins:
//   1. OQS_INSTALL_PATH, when set and not empty: that install folder or nothing
//      (a folder without the library means absent, whatever else exists);
//   2. the local folders <program dir>/_vendor/oqs, then
//      <program dir>/../lib/orvel/_vendor/oqs; a hit there is exported as
//      OQS_INSTALL_PATH (environment overlay);
//   3. ~/_oqs;
//   4. the system's library folders (liboqs.so* by file name; not opened).
// An install folder holds the library at lib/liboqs.so or lib64/liboqs.so
// (Windows: bin/oqs.dll, bin/liboqs.dll; macOS: lib/ or lib64/liboqs.dylib).
// Only the absolute path that the search found is ever opened.
#include <array>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/security/crypto/bytes.hpp"
#include "orvel/security/crypto/secure_buffer.hpp"

namespace spdlog::level {
enum level_enum : int;
}  // namespace spdlog::level

namespace orvel::security::crypto {

// The binding's own error: a library that cannot be opened or lacks a
// function, a mechanism that is not enabled, a liboqs call that failed, or a
// key, ciphertext or signature whose length is not the one liboqs states.
class OqsError : public base::Error {
 public:
  using base::Error::Error;
};

// One opened liboqs and the functions resolved from it. Made once per process
// by the loader (tests make their own over the test library); the library
// handle is never closed, so a binding may be used for the life of the
// process. All operations are safe from any thread.
class OqsBinding {
 public:
  // Opens exactly `library` (an absolute path; never a short name), resolves
  // every required OQS_KEM_* / OQS_SIG_* function and runs OQS_init when the
  // library has it. Throws OqsError with the loader's reason or the name of
  // the missing function; the handle stays open either way.
  static std::unique_ptr<OqsBinding> open(const std::filesystem::path& library);
  ~OqsBinding();
  OqsBinding(const OqsBinding&) = delete;
  OqsBinding& operator=(const OqsBinding&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  // OQS_version(), when the library offers it.
  std::optional<std::string> version() const;
  // The enabled key-encapsulation / signature mechanism names, asked of the
  // library afresh at every call. Throws OqsError when the listing fails.
  std::vector<std::string> enabled_kem_mechanisms() const;
  std::vector<std::string> enabled_sig_mechanisms() const;
  // Whether `mechanism` is, exactly, an enabled KEM name; a failed listing
  // answers false.
  bool kem_enabled(std::string_view mechanism) const noexcept;

  struct Functions;  // the resolved table (pq_runtime.cpp)
  const Functions& functions() const noexcept { return *fns_; }

 private:
  OqsBinding(std::filesystem::path path, std::unique_ptr<Functions> fns);
  std::filesystem::path path_;
  std::unique_ptr<Functions> fns_;
};

// One liboqs key-encapsulation instance for a mechanism name, made bare or
// with a secret key, and freed with the object. Every input is checked
// against the lengths the instance states before liboqs sees it, and for
// "Kyber1024" / "ML-KEM-1024" those lengths must be the known ones, so a key
// of the wrong length is refused (OqsError) and never read past its end.
class OqsKem {
 public:
  // Throws OqsError when `mechanism` is not, exactly, an enabled name, when
  // liboqs cannot make the instance, or (with a secret key) when the key has
  // the wrong length.
  OqsKem(const OqsBinding& oqs, std::string_view mechanism);
  OqsKem(const OqsBinding& oqs, std::string_view mechanism, ByteView secret_key);
  ~OqsKem();
  OqsKem(const OqsKem&) = delete;
  OqsKem& operator=(const OqsKem&) = delete;

  std::size_t length_public_key() const noexcept;
  std::size_t length_secret_key() const noexcept;
  std::size_t length_ciphertext() const noexcept;
  std::size_t length_shared_secret() const noexcept;

  // A fresh key pair: returns the public key, keeps the secret key.
  Bytes generate_keypair();
  // The kept secret key (from generate_keypair or the constructor).
  SecureBuffer export_secret_key() const;
  // Ciphertext and shared secret for `public_key`.
  std::pair<Bytes, SecureBuffer> encap_secret(ByteView public_key) const;
  // The shared secret of `ciphertext` under the kept secret key.
  SecureBuffer decap_secret(ByteView ciphertext) const;

 private:
  const OqsBinding& oqs_;
  void* kem_ = nullptr;
  SecureBuffer secret_key_;
};

// One liboqs signature instance; the same rules as OqsKem ("ML-DSA-65" and
// "Dilithium3" have known lengths).
class OqsSig {
 public:
  OqsSig(const OqsBinding& oqs, std::string_view mechanism);
  OqsSig(const OqsBinding& oqs, std::string_view mechanism, ByteView secret_key);
  ~OqsSig();
  OqsSig(const OqsSig&) = delete;
  OqsSig& operator=(const OqsSig&) = delete;

  std::size_t length_public_key() const noexcept;
  std::size_t length_secret_key() const noexcept;
  std::size_t length_signature() const noexcept;

  Bytes generate_keypair();
  SecureBuffer export_secret_key() const;
  // Signs `message` with the kept secret key.
  Bytes sign(ByteView message) const;
  // liboqs's answer; false for a public key of the wrong length or a
  // signature longer than the stated maximum (never read past their ends).
  bool verify(ByteView message, ByteView signature, ByteView public_key) const;

 private:
  const OqsBinding& oqs_;
  void* sig_ = nullptr;
  SecureBuffer secret_key_;
};

// "Darwin" or "Linux": the system this program was built for.
std::string_view current_os_name() noexcept;

// The two places inside an install folder where the library may be, in the
// order they are tried, for the system named `os_name`.
std::array<std::filesystem::path, 2> lib_files_for(const std::filesystem::path& install_dir,
                                                   std::string_view os_name = current_os_name());

// Where a loader looks. The process loader uses for_this_process(); tests
// point every place at temporary folders.
struct OqsSearchPlaces {
  // The folder of the running program; no local folders without one.
  std::optional<std::filesystem::path> program_dir;
  // The current user's home folder; throws when it cannot be determined.
  std::function<std::filesystem::path()> home_dir;
  // The system's library search for a short name, without opening anything.
  std::function<std::optional<std::filesystem::path>(std::string_view)> system_search;
  std::string os_name = std::string(current_os_name());

  static OqsSearchPlaces for_this_process();
};

// Finds liboqs and opens it at most once.
class OqsLoader {
 public:
  explicit OqsLoader(OqsSearchPlaces places);
  ~OqsLoader();
  OqsLoader(const OqsLoader&) = delete;
  OqsLoader& operator=(const OqsLoader&) = delete;

  // The binding, or nullptr. The first call marks the attempt, searches and
  // opens; it logs DEBUG "[SEC-PQ] native liboqs not found (no auto-install
  // will run) -- post-quantum KEM unavailable" when nothing is found, and
  // WARNING "[SEC-PQ] liboqs present but import failed: <reason>" when the
  // library cannot be opened. An error of the search itself (no home folder)
  // reaches the first caller. Every later call, from any thread, returns the
  // result of that first one without searching or logging again.
  const OqsBinding* get_oqs();
  // Whether the binding is there and `algorithm` is, exactly, one of its
  // enabled key-encapsulation names; asked afresh; any failure answers false.
  bool is_pq_available(std::string_view algorithm = "ML-KEM-1024");

  bool load_attempted() const noexcept { return attempted_.load(); }
  // The presence test: the absolute path of the library file found, or
  // nothing. A hit in a local folder exports OQS_INSTALL_PATH into the
  // environment overlay and records the folder.
  std::optional<std::filesystem::path> native_lib_present();
  // The local install folders, in search order.
  std::vector<std::filesystem::path> local_install_dirs() const;
  // The local folder in which the presence test found the library.
  std::optional<std::filesystem::path> local_native_dir() const;

 private:
  OqsSearchPlaces places_;
  std::once_flag once_;
  std::atomic<bool> attempted_{false};
  std::unique_ptr<OqsBinding> binding_;
  std::optional<std::filesystem::path> local_native_dir_;
};

// The process's binding (its own loader over this program's folders, the
// home folder and the system search; or the test override below). Call it
// once at program start so the search runs before any thread needs it.
const OqsBinding* get_oqs();
// is_pq_available of the process binding.
bool is_pq_available(std::string_view algorithm = "ML-KEM-1024");

namespace detail {

// How to get liboqs, for the not-available errors of the post-quantum
// operations (two lines).
inline constexpr std::string_view LIBOQS_INSTALL_NOTE =
    "liboqs is not installed: install liboqs and make it findable through OQS_INSTALL_PATH, ~/_oqs "
    "or the system library path.\n"
    "Note: liboqs requires additional system dependencies. "
    "See https://github.com/open-quantum-safe/liboqs#quickstart";
// The same advice in one sentence, for messages that name what is missing.
inline constexpr std::string_view LIBOQS_INSTALL_HINT =
    "Install liboqs and make it findable through OQS_INSTALL_PATH, ~/_oqs or the system library path";

// The back ends as the crypto operations see them: fixed at first use (the
// process binding, and whether OpenSSL offers X25519 and Ed25519), or set by
// a ScopedCryptoBackends.
struct CryptoBackends {
  const OqsBinding* oqs = nullptr;
  bool x25519 = false;
  bool ed25519 = false;
  // The ML-DSA mechanism name, chosen once per back-end set by the
  // signatures module.
  mutable std::once_flag dilithium_once;
  mutable std::string dilithium_algorithm;
};
const CryptoBackends& crypto_backends();

// Logs through `logger`. The post-quantum binding's loggers, "oqs.oqs" and
// "oqs", have a floor: their records below WARNING are dropped here, before
// the logger, whatever its level.
void quiet_log(std::string_view logger, spdlog::level::level_enum level, std::string_view message);
// Records of the binding go to the logger "oqs.oqs".
void oqs_binding_log(spdlog::level::level_enum level, std::string_view message);

}  // namespace detail

// An availability flag, fixed the first time it is read.
class BackendFlag {
 public:
  enum class Kind { liboqs, x25519, ed25519 };
  constexpr explicit BackendFlag(Kind kind) noexcept : kind_(kind) {}
  operator bool() const;

 private:
  Kind kind_;
};

// Whether the process has a liboqs binding.
inline constexpr BackendFlag LIBOQS_AVAILABLE{BackendFlag::Kind::liboqs};

// Replaces the back ends for its scope (tests): the binding (a test binding or
// nullptr for none) and whether X25519 and Ed25519 count as available. Set it
// up before threads use the crypto operations; scopes nest.
class ScopedCryptoBackends {
 public:
  explicit ScopedCryptoBackends(const OqsBinding* oqs, bool x25519 = true, bool ed25519 = true);
  ~ScopedCryptoBackends();
  ScopedCryptoBackends(const ScopedCryptoBackends&) = delete;
  ScopedCryptoBackends& operator=(const ScopedCryptoBackends&) = delete;

 private:
  std::unique_ptr<detail::CryptoBackends> mine_;
  const detail::CryptoBackends* previous_;
};

}  // namespace orvel::security::crypto
