/*
 * Binds liboqs at run time for post-quantum key encapsulation and signatures, and decides which
 * crypto back ends the process may use. OqsLoader searches for the library once and hands the path
 * to OqsBinding::open, which fills a table of function pointers. OqsKem and OqsSig call through
 * that table, so the binding must outlive each of them. The free functions and BackendFlag answer
 * from one set of back ends that is settled on first use, unless a ScopedCryptoBackends override
 * is in force. Library trouble during loading ends in a null binding, while failures inside an
 * instance are thrown as OqsError, except that verify answers false.
 */
#include "orvel/security/crypto/pq_runtime.hpp"

#include <openssl/evp.h>

#include <spdlog/common.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "orvel/base/env.hpp"
#include "orvel/base/log.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/shared_library.hpp"
#include "orvel/security/crypto/openssl_util.hpp"

namespace orvel::security::crypto {

namespace fs = std::filesystem;

// The leading fields of liboqs's OQS_KEM and OQS_SIG, the only ones read
// here. They have kept this layout across liboqs releases (the flags after
// the NIST level fit in the padding before the first size_t).
struct OqsKemHead {
  const char* method_name;
  const char* alg_version;
  // With 8-byte pointers this byte sits at offset 16 and ind_cca at 17, so length_public_key
  // starts at 24. Field order and types must match the C structure, because instances made by
  // liboqs are read through this type.
  std::uint8_t claimed_nist_level;
  bool ind_cca;
  std::size_t length_public_key;
  std::size_t length_secret_key;
  std::size_t length_ciphertext;
  std::size_t length_shared_secret;
};

// With 8-byte pointers the level and three flags take offsets 16 to 19 and length_public_key still
// starts at 24. Only pointers to liboqs's own instances are used; none is created or copied here,
// so the fields that follow in the C structure don't matter.
struct OqsSigHead {
  const char* method_name;
  const char* alg_version;
  std::uint8_t claimed_nist_level;
  bool euf_cma;
  bool suf_cma;
  bool sig_with_ctx_support;
  std::size_t length_public_key;
  std::size_t length_secret_key;
  std::size_t length_signature;
};

// OQS_STATUS is a C enum; OQS_SUCCESS is 0.
using OqsStatus = int;

// Each signature must agree with the C prototype, since the symbols are cast to these types
// without a check. Once open has succeeded every pointer except init and version is non-null, so
// callers use them untested.
struct OqsBinding::Functions {
  int (*kem_alg_count)() = nullptr;
  const char* (*kem_alg_identifier)(std::size_t) = nullptr;
  int (*kem_alg_is_enabled)(const char*) = nullptr;
  OqsKemHead* (*kem_new)(const char*) = nullptr;
  void (*kem_free)(OqsKemHead*) = nullptr;
  OqsStatus (*kem_keypair)(const OqsKemHead*, std::uint8_t*, std::uint8_t*) = nullptr;
  OqsStatus (*kem_encaps)(const OqsKemHead*, std::uint8_t*, std::uint8_t*, const std::uint8_t*) = nullptr;
  OqsStatus (*kem_decaps)(const OqsKemHead*, std::uint8_t*, const std::uint8_t*, const std::uint8_t*) = nullptr;
  int (*sig_alg_count)() = nullptr;
  const char* (*sig_alg_identifier)(std::size_t) = nullptr;
  int (*sig_alg_is_enabled)(const char*) = nullptr;
  OqsSigHead* (*sig_new)(const char*) = nullptr;
  void (*sig_free)(OqsSigHead*) = nullptr;
  OqsStatus (*sig_keypair)(const OqsSigHead*, std::uint8_t*, std::uint8_t*) = nullptr;
  OqsStatus (*sig_sign)(const OqsSigHead*, std::uint8_t*, std::size_t*, const std::uint8_t*, std::size_t,
                        const std::uint8_t*) = nullptr;
  OqsStatus (*sig_verify)(const OqsSigHead*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                          const std::uint8_t*) = nullptr;
  // Optional.
  void (*init)() = nullptr;
  // Null when the library lacks the symbol; OqsBinding::version then answers nullopt.
  const char* (*version)() = nullptr;
};

namespace {

const base::Logger& pq_logger() {
  static const base::Logger& log = base::get_logger("orvel.security.crypto.pq_runtime");
  return log;
}

// The lengths liboqs must state for the mechanisms Orvel names; anything else
// means the library's structures are not what this binding reads.
struct KnownKemSizes {
  std::string_view name;
  std::size_t public_key, secret_key, ciphertext, shared_secret;
};
// Matched by exact mechanism name. A mechanism that is not listed is still accepted, but its
// lengths are then held only to kMaxOqsLength.
constexpr KnownKemSizes kKnownKems[] = {
    {"Kyber1024", 1568, 3168, 1568, 32},
    {"ML-KEM-1024", 1568, 3168, 1568, 32},
};

struct KnownSigSizes {
  std::string_view name;
  std::size_t public_key, secret_key, signature;
};
// The two entries share a public key length but differ in secret key and signature: 4032 and 3309
// against 4000 and 3293. They can't stand in for each other.
constexpr KnownSigSizes kKnownSigs[] = {
    {"ML-DSA-65", 1952, 4032, 3309},
    {"Dilithium3", 1952, 4000, 3293},
};

// No mechanism has keys or signatures anywhere near this; a larger length is
// a layout surprise, refused before anything is allocated.
constexpr std::size_t kMaxOqsLength = 1u << 20;

// The target pointer's type selects the cast, so the name passed must belong to the member passed.
// With required set to false a missing symbol simply leaves the pointer null.
template <typename Fn>
void resolve_oqs_symbol(void* handle, const char* name, Fn& out, bool required = true) {
  out = reinterpret_cast<Fn>(platform::shared_library_symbol(handle, name));
  if (out == nullptr && required) throw OqsError(std::string("liboqs has no function ") + name);
}

// A pointer liboqs may read zero bytes from.
const std::uint8_t* bytes_or_dummy(ByteView v) {
  // Static, so the address stays valid after the function returns. An empty view may hold a null
  // data pointer, which this replaces.
  static const std::uint8_t dummy = 0;
  return v.empty() ? &dummy : v.data();
}

// liboqs takes keys and ciphertexts as bare pointers without lengths, so this check is what keeps
// it from reading past a short buffer. A 32-byte secret key given to ML-KEM-1024 yields "Secret
// key must be 3168 bytes, got 32".
void check_oqs_length(std::string_view what, std::size_t expected, std::size_t actual) {
  if (actual != expected) {
    throw OqsError(std::string(what) + " must be " + std::to_string(expected) + " bytes, got " +
                   std::to_string(actual));
  }
}

// Walks indexes 0 to count - 1 and copies the names that liboqs reports as enabled, in its order.
// A count of zero gives an empty list; a negative count or a null name throws, so a partial list
// is never returned.
std::vector<std::string> enabled_names(int (*count)(), const char* (*identifier)(std::size_t),
                                       int (*is_enabled)(const char*), std::string_view kind) {
  const int n = count();
  if (n < 0) throw OqsError("liboqs could not list its " + std::string(kind) + " mechanisms");
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    const char* id = identifier(static_cast<std::size_t>(i));
    if (id == nullptr) throw OqsError("liboqs could not list its " + std::string(kind) + " mechanisms");
    if (is_enabled(id) != 0) out.emplace_back(id);
  }
  return out;
}

// The comparison is exact and case-sensitive: "kyber1024" does not match "Kyber1024".
void require_enabled(const std::vector<std::string>& enabled, std::string_view mechanism, std::string_view kind) {
  if (std::find(enabled.begin(), enabled.end(), mechanism) == enabled.end()) {
    throw OqsError(std::string(kind) + " mechanism " + std::string(mechanism) + " is not enabled by liboqs");
  }
}

// Returns an instance the caller must release with kem_free. Its lengths are checked here because
// OqsKem later sizes its output buffers from them, and liboqs writes into those buffers without
// being told their size.
OqsKemHead* new_kem_instance(const OqsBinding& oqs, std::string_view mechanism) {
  require_enabled(oqs.enabled_kem_mechanisms(), mechanism, "KEM");
  const auto& f = oqs.functions();
  // The view need not end in a zero byte, so a temporary string supplies one; it lives until
  // kem_new returns.
  OqsKemHead* kem = f.kem_new(std::string(mechanism).c_str());
  if (kem == nullptr) throw OqsError("liboqs could not make a KEM instance for " + std::string(mechanism));
  // The cap of 1048576 bytes applies to all mechanisms, and the table below then demands exact
  // lengths for the ones it lists. An ML-KEM-1024 instance stating a 1184-byte public key passes
  // the cap but fails the table's 1568.
  bool sane = kem->length_public_key <= kMaxOqsLength && kem->length_secret_key <= kMaxOqsLength &&
              kem->length_ciphertext <= kMaxOqsLength && kem->length_shared_secret <= kMaxOqsLength;
  for (const auto& k : kKnownKems) {
    if (k.name == mechanism) {
      sane = sane && kem->length_public_key == k.public_key && kem->length_secret_key == k.secret_key &&
             kem->length_ciphertext == k.ciphertext && kem->length_shared_secret == k.shared_secret;
    }
  }
  if (!sane) {
    // Nothing owns the instance yet: the OqsKem constructor is still initializing its members, so
    // its destructor would not run after the throw. The free must therefore come first.
    f.kem_free(kem);
    throw OqsError("liboqs states unexpected sizes for " + std::string(mechanism));
  }
  return kem;
}

// The signature counterpart of new_kem_instance, with the same ownership rule: the caller releases
// the result with sig_free, and a refused instance is freed before the throw.
OqsSigHead* new_sig_instance(const OqsBinding& oqs, std::string_view mechanism) {
  require_enabled(oqs.enabled_sig_mechanisms(), mechanism, "signature");
  const auto& f = oqs.functions();
  OqsSigHead* sig = f.sig_new(std::string(mechanism).c_str());
  if (sig == nullptr) throw OqsError("liboqs could not make a signature instance for " + std::string(mechanism));
  bool sane = sig->length_public_key <= kMaxOqsLength && sig->length_secret_key <= kMaxOqsLength &&
              sig->length_signature <= kMaxOqsLength;
  for (const auto& k : kKnownSigs) {
    if (k.name == mechanism) {
      sane = sane && sig->length_public_key == k.public_key && sig->length_secret_key == k.secret_key &&
             sig->length_signature == k.signature;
    }
  }
  if (!sane) {
    f.sig_free(sig);
    throw OqsError("liboqs states unexpected sizes for " + std::string(mechanism));
  }
  return sig;
}

void check_oqs_status(OqsStatus status, const char* call) {
  if (status != 0) throw OqsError(std::string(call) + " failed");
}

}  // namespace

// --- binding -------------------------------------------------------------------

OqsBinding::OqsBinding(fs::path path, std::unique_ptr<Functions> fns)
    : path_(std::move(path)), fns_(std::move(fns)) {}

// Defined here because destroying the unique_ptr to Functions needs the complete type, which only
// this source file has.
OqsBinding::~OqsBinding() = default;

// Either returns a binding with every required function resolved or throws OqsError. The handle is
// not stored and nothing here closes it, so the function pointers do not depend on the binding
// object to keep the library loaded.
std::unique_ptr<OqsBinding> OqsBinding::open(const fs::path& library) {
  void* handle = nullptr;
  try {
    handle = platform::open_shared_library(library);
  } catch (const platform::SharedLibraryError& e) {
    throw OqsError(e.what());
  }
  auto f = std::make_unique<Functions>();
  resolve_oqs_symbol(handle, "OQS_KEM_alg_count", f->kem_alg_count);
  resolve_oqs_symbol(handle, "OQS_KEM_alg_identifier", f->kem_alg_identifier);
  resolve_oqs_symbol(handle, "OQS_KEM_alg_is_enabled", f->kem_alg_is_enabled);
  resolve_oqs_symbol(handle, "OQS_KEM_new", f->kem_new);
  resolve_oqs_symbol(handle, "OQS_KEM_free", f->kem_free);
  resolve_oqs_symbol(handle, "OQS_KEM_keypair", f->kem_keypair);
  resolve_oqs_symbol(handle, "OQS_KEM_encaps", f->kem_encaps);
  resolve_oqs_symbol(handle, "OQS_KEM_decaps", f->kem_decaps);
  resolve_oqs_symbol(handle, "OQS_SIG_alg_count", f->sig_alg_count);
  resolve_oqs_symbol(handle, "OQS_SIG_alg_identifier", f->sig_alg_identifier);
  resolve_oqs_symbol(handle, "OQS_SIG_alg_is_enabled", f->sig_alg_is_enabled);
  resolve_oqs_symbol(handle, "OQS_SIG_new", f->sig_new);
  resolve_oqs_symbol(handle, "OQS_SIG_free", f->sig_free);
  resolve_oqs_symbol(handle, "OQS_SIG_keypair", f->sig_keypair);
  resolve_oqs_symbol(handle, "OQS_SIG_sign", f->sig_sign);
  resolve_oqs_symbol(handle, "OQS_SIG_verify", f->sig_verify);
  resolve_oqs_symbol(handle, "OQS_init", f->init, false);
  resolve_oqs_symbol(handle, "OQS_version", f->version, false);
  // Runs after all required symbols are found and before any other liboqs function is called. A
  // library without OQS_init skips the step.
  if (f->init != nullptr) f->init();
  std::unique_ptr<OqsBinding> binding(new OqsBinding(library, std::move(f)));
  // Sent at info level under the logger name "oqs.oqs", whose floor in kQuietLoggers is warn, so
  // quiet_log drops this line.
  detail::oqs_binding_log(spdlog::level::info, "liboqs " + binding->version().value_or("(unknown version)") +
                                                   " loaded from " + library.string());
  return binding;
}

std::optional<std::string> OqsBinding::version() const {
  if (fns_->version == nullptr) return std::nullopt;
  const char* v = fns_->version();
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Asks the library afresh on each call; nothing is cached. Making an OqsKem therefore walks the
// whole list once.
std::vector<std::string> OqsBinding::enabled_kem_mechanisms() const {
  return enabled_names(fns_->kem_alg_count, fns_->kem_alg_identifier, fns_->kem_alg_is_enabled, "KEM");
}

std::vector<std::string> OqsBinding::enabled_sig_mechanisms() const {
  return enabled_names(fns_->sig_alg_count, fns_->sig_alg_identifier, fns_->sig_alg_is_enabled, "signature");
}

// Being noexcept, it turns a failed listing into false, so a caller can't tell a broken library
// from a disabled mechanism. Use enabled_kem_mechanisms when the reason matters.
bool OqsBinding::kem_enabled(std::string_view mechanism) const noexcept {
  try {
    const auto names = enabled_kem_mechanisms();
    return std::find(names.begin(), names.end(), mechanism) != names.end();
  } catch (const std::exception&) {
    return false;
  }
}

// --- key encapsulation instance ---------------------------------------------------

namespace {
// The instances hold their liboqs pointer as a void pointer; these two helpers restore the type.
// Each may be used only on the pointer made by the matching new_*_instance function.
const OqsKemHead* kem_head(const void* p) { return static_cast<const OqsKemHead*>(p); }
const OqsSigHead* sig_head(const void* p) { return static_cast<const OqsSigHead*>(p); }
}  // namespace

OqsKem::OqsKem(const OqsBinding& oqs, std::string_view mechanism) : oqs_(oqs), kem_(new_kem_instance(oqs, mechanism)) {}

OqsKem::OqsKem(const OqsBinding& oqs, std::string_view mechanism, ByteView secret_key) : OqsKem(oqs, mechanism) {
  // The delegated constructor has finished, so the destructor frees the
  // instance when the key is refused.
  check_oqs_length("Secret key", length_secret_key(), secret_key.size());
  secret_key_ = SecureBuffer(secret_key);
}

// Frees through the binding's table, which is why the binding has to be alive at this point.
OqsKem::~OqsKem() { oqs_.functions().kem_free(static_cast<OqsKemHead*>(kem_)); }

std::size_t OqsKem::length_public_key() const noexcept { return kem_head(kem_)->length_public_key; }
std::size_t OqsKem::length_secret_key() const noexcept { return kem_head(kem_)->length_secret_key; }
std::size_t OqsKem::length_ciphertext() const noexcept { return kem_head(kem_)->length_ciphertext; }
std::size_t OqsKem::length_shared_secret() const noexcept { return kem_head(kem_)->length_shared_secret; }

// Fills local buffers and moves the secret key into place only after liboqs reports success. A
// failed call therefore leaves an earlier key usable, and a successful one replaces it. Only the
// public key is returned.
Bytes OqsKem::generate_keypair() {
  Bytes pk(length_public_key());
  SecureBuffer sk(length_secret_key());
  check_oqs_status(oqs_.functions().kem_keypair(kem_head(kem_), pk.data(), sk.data()), "OQS_KEM_keypair");
  secret_key_ = std::move(sk);
  return pk;
}

// Does not check that a key is set, unlike decap_secret, so the result simply reflects what the
// instance holds.
SecureBuffer OqsKem::export_secret_key() const { return SecureBuffer(secret_key_.view()); }

// Needs only the peer's public key, so an instance without a secret key will do. For ML-KEM-1024 a
// 1568-byte public key gives a 1568-byte ciphertext to send and a 32-byte shared secret to keep.
std::pair<Bytes, SecureBuffer> OqsKem::encap_secret(ByteView public_key) const {
  check_oqs_length("Public key", length_public_key(), public_key.size());
  Bytes ct(length_ciphertext());
  SecureBuffer ss(length_shared_secret());
  check_oqs_status(oqs_.functions().kem_encaps(kem_head(kem_), ct.data(), ss.data(), public_key.data()),
               "OQS_KEM_encaps");
  return {std::move(ct), std::move(ss)};
}

SecureBuffer OqsKem::decap_secret(ByteView ciphertext) const {
  check_oqs_length("Ciphertext", length_ciphertext(), ciphertext.size());
  // The length doubles as the test for a key being present: the key constructor and
  // generate_keypair both store exactly length_secret_key() bytes. It also keeps liboqs from
  // reading beyond the held key.
  if (secret_key_.size() != length_secret_key()) throw OqsError("No secret key set for decapsulation");
  SecureBuffer ss(length_shared_secret());
  check_oqs_status(oqs_.functions().kem_decaps(kem_head(kem_), ss.data(), ciphertext.data(), secret_key_.data()),
               "OQS_KEM_decaps");
  return ss;
}

// --- signature instance -------------------------------------------------------------

OqsSig::OqsSig(const OqsBinding& oqs, std::string_view mechanism) : oqs_(oqs), sig_(new_sig_instance(oqs, mechanism)) {}

// Delegates first, as OqsKem does, so that a wrong key length still leads to sig_free through the
// destructor.
OqsSig::OqsSig(const OqsBinding& oqs, std::string_view mechanism, ByteView secret_key) : OqsSig(oqs, mechanism) {
  check_oqs_length("Secret key", length_secret_key(), secret_key.size());
  secret_key_ = SecureBuffer(secret_key);
}

OqsSig::~OqsSig() { oqs_.functions().sig_free(static_cast<OqsSigHead*>(sig_)); }

std::size_t OqsSig::length_public_key() const noexcept { return sig_head(sig_)->length_public_key; }
std::size_t OqsSig::length_secret_key() const noexcept { return sig_head(sig_)->length_secret_key; }
std::size_t OqsSig::length_signature() const noexcept { return sig_head(sig_)->length_signature; }

Bytes OqsSig::generate_keypair() {
  Bytes pk(length_public_key());
  SecureBuffer sk(length_secret_key());
  check_oqs_status(oqs_.functions().sig_keypair(sig_head(sig_), pk.data(), sk.data()), "OQS_SIG_keypair");
  secret_key_ = std::move(sk);
  return pk;
}

SecureBuffer OqsSig::export_secret_key() const { return SecureBuffer(secret_key_.view()); }

// The message may be empty; the signature may come out shorter than the buffer, which is allocated
// at the mechanism's maximum length.
Bytes OqsSig::sign(ByteView message) const {
  if (secret_key_.size() != length_secret_key()) throw OqsError("No secret key set for signing");
  Bytes signature(length_signature());
  std::size_t len = signature.size();
  check_oqs_status(oqs_.functions().sig_sign(sig_head(sig_), signature.data(), &len, bytes_or_dummy(message),
                                         message.size(), secret_key_.data()),
               "OQS_SIG_sign");
  // Ensures that resize can only shrink the buffer. A larger count would otherwise pad the
  // signature with zero bytes and return it as valid output.
  if (len > signature.size()) throw OqsError("OQS_SIG_sign reported a signature longer than its maximum");
  signature.resize(len);
  return signature;
}

// Malformed input is an ordinary false, not an exception. The public key must have the exact
// length, while a signature may be shorter than the maximum. Any non-zero status from liboqs also
// gives false, so a library failure looks the same as a bad signature.
bool OqsSig::verify(ByteView message, ByteView signature, ByteView public_key) const {
  if (public_key.size() != length_public_key() || signature.size() > length_signature()) return false;
  return oqs_.functions().sig_verify(sig_head(sig_), bytes_or_dummy(message), message.size(),
                                     bytes_or_dummy(signature), signature.size(), public_key.data()) == 0;
}

// --- search ---------------------------------------------------------------------------

std::string_view current_os_name() noexcept {
#if defined(__APPLE__)
  return "Darwin";
#else
  return "Linux";
#endif
}

// Candidates are in order of preference. For "/opt/oqs" on Linux they are /opt/oqs/lib/liboqs.so,
// then /opt/oqs/lib64/liboqs.so. Any name other than "Windows" and "Darwin" gets the Linux layout.
std::array<fs::path, 2> lib_files_for(const fs::path& install_dir, std::string_view os_name) {
  if (os_name == "Windows") return {install_dir / "bin" / "oqs.dll", install_dir / "bin" / "liboqs.dll"};
  if (os_name == "Darwin") return {install_dir / "lib" / "liboqs.dylib", install_dir / "lib64" / "liboqs.dylib"};
  return {install_dir / "lib" / "liboqs.so", install_dir / "lib64" / "liboqs.so"};
}

OqsSearchPlaces OqsSearchPlaces::for_this_process() {
  OqsSearchPlaces places;
  // When the executable's path can't be found, program_dir stays unset and local_install_dirs
  // returns an empty list.
  if (auto exe = platform::current_executable()) places.program_dir = exe->parent_path();
  places.home_dir = [] { return platform::user_home_directory(); };
  places.system_search = [](std::string_view name) { return platform::find_shared_library(name); };
  return places;
}

OqsLoader::OqsLoader(OqsSearchPlaces places) : places_(std::move(places)) {}
OqsLoader::~OqsLoader() = default;

namespace {

// The library file inside `install_dir`, as an absolute path.
std::optional<fs::path> library_in(const fs::path& install_dir, std::string_view os_name) {
  for (const auto& candidate : lib_files_for(install_dir, os_name)) {
    std::error_code ec;
    // The error_code overload makes an unreadable folder count as a miss, so the search goes on
    // instead of throwing.
    if (fs::exists(candidate, ec)) {
      fs::path abs = fs::absolute(candidate, ec);
      // If the absolute path can't be formed, the candidate is returned as it was given.
      return ec ? candidate : abs;
    }
  }
  return std::nullopt;
}

}  // namespace

// For a program in /usr/bin this gives /usr/bin/_vendor/oqs, then /usr/lib/orvel/_vendor/oqs. The
// folders are only named here; native_lib_present checks what they hold.
std::vector<fs::path> OqsLoader::local_install_dirs() const {
  if (!places_.program_dir) return {};
  const fs::path& dir = *places_.program_dir;
  return {dir / "_vendor" / "oqs", dir.parent_path() / "lib" / "orvel" / "_vendor" / "oqs"};
}

std::optional<fs::path> OqsLoader::local_native_dir() const { return local_native_dir_; }

// Searches in a fixed order: OQS_INSTALL_PATH, the folders near the program, _oqs in the home
// folder, then the system's library search. The first hit wins, and nullopt means that no place
// had the library.
std::optional<fs::path> OqsLoader::native_lib_present() {
  if (auto env = base::get_env("OQS_INSTALL_PATH"); env && !env->empty()) {
    // A non-empty setting is final: if that folder has no library the answer is nullopt, and the
    // other places are not tried. An empty value counts as unset.
    return library_in(fs::path(*env), places_.os_name);
  }
  for (const auto& dir : local_install_dirs()) {
    if (auto hit = library_in(dir, places_.os_name)) {
      // Stored under the same variable that the first step reads. This and local_native_dir_ are
      // set only for a hit near the program, not for the home folder or a system library.
      base::set_env_overlay("OQS_INSTALL_PATH", dir.string());
      local_native_dir_ = dir;
      return hit;
    }
  }
  if (!places_.home_dir) throw base::Error("no home folder to search for liboqs");
  if (auto hit = library_in(places_.home_dir() / "_oqs", places_.os_name)) return hit;
  if (places_.system_search) {
    try {
      for (std::string_view name : {"oqs", "liboqs"}) {
        if (auto found = places_.system_search(name)) return fs::absolute(*found);
      }
    } catch (const std::exception& e) {
      // A failing system search is treated as finding nothing, since it is the last resort.
      pq_logger()->debug("[SEC-PQ] system library search failed: {}", e.what());
    }
  }
  return std::nullopt;
}

// The first call does the search and the load, and concurrent callers wait for it in call_once.
// Later calls return the same pointer, null included, so a library installed afterwards is not
// picked up. The loader owns the binding.
const OqsBinding* OqsLoader::get_oqs() {
  std::exception_ptr error;
  std::call_once(once_, [&] {
    attempted_.store(true);
    try {
      const auto found = native_lib_present();
      if (!found) {
        pq_logger()->debug(
            "[SEC-PQ] native liboqs not found (no auto-install will run) -- post-quantum KEM unavailable");
        return;
      }
      try {
        binding_ = OqsBinding::open(*found);
      } catch (const std::exception& e) {
        // A library that is found but can't be bound is logged and leaves binding_ null. Only
        // errors from the search itself, such as a missing home folder provider, reach the outer
        // handler.
        pq_logger()->warn("[SEC-PQ] liboqs present but import failed: {}", e.what());
      }
    } catch (...) {
      // The attempt stays marked: later calls answer "absent" at once.
      error = std::current_exception();
    }
  });
  // Rethrown outside call_once on purpose: an exception leaving the callable would keep the flag
  // unset and make the next call search again. Since error is local, only the caller that ran the
  // attempt sees the exception; others get null.
  if (error) std::rethrow_exception(error);
  return binding_.get();
}

bool OqsLoader::is_pq_available(std::string_view algorithm) {
  const OqsBinding* oqs = get_oqs();
  return oqs != nullptr && oqs->kem_enabled(algorithm);
}

// --- the process's back ends ------------------------------------------------------------

namespace {

OqsLoader& process_loader() {
  static OqsLoader* const loader = new OqsLoader(OqsSearchPlaces::for_this_process());  // lives for the process
  return *loader;
}

// Null means that the process's own back ends apply. The pointer does not own its target, which
// belongs to a ScopedCryptoBackends.
std::atomic<const detail::CryptoBackends*> g_backend_override{nullptr};

// Probes by preparing key generation, without making a key. The error queue is cleared afterwards
// so that a failed probe does not show up as the cause of some later OpenSSL error.
bool openssl_offers(int pkey_id) {
  const detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(pkey_id, nullptr));
  const bool ok = ctx && EVP_PKEY_keygen_init(ctx.get()) == 1;
  detail::clear_openssl_errors();
  return ok;
}

}  // namespace

const OqsBinding* get_oqs() {
  // An override with a null binding means "absent" and is returned as such; the process loader is
  // not consulted.
  if (const auto* o = g_backend_override.load(std::memory_order_acquire)) return o->oqs;
  return process_loader().get_oqs();
}

// Looks at KEM mechanisms only, so the name of a signature mechanism gives false even when liboqs
// offers it.
bool is_pq_available(std::string_view algorithm) {
  const OqsBinding* oqs = get_oqs();
  return oqs != nullptr && oqs->kem_enabled(algorithm);
}

namespace detail {

const CryptoBackends& crypto_backends() {
  if (const auto* o = g_backend_override.load(std::memory_order_acquire)) return *o;
  // Built once, by the first caller without an override. If the library search throws, the static
  // stays uninitialized and the exception reaches that caller; the next call runs this again, gets
  // null from the loader, and settles on a set without liboqs.
  static const CryptoBackends* const fixed = [] {
    auto b = std::make_unique<CryptoBackends>();
    b->oqs = process_loader().get_oqs();
    b->x25519 = openssl_offers(EVP_PKEY_X25519);
    b->ed25519 = openssl_offers(EVP_PKEY_ED25519);
    return b.release();  // lives for the process
  }();
  return *fixed;
}

namespace {
struct QuietLogger {
  std::string_view name;
  spdlog::level::level_enum floor;
};
constexpr QuietLogger kQuietLoggers[] = {{"oqs.oqs", spdlog::level::warn}, {"oqs", spdlog::level::warn}};
}  // namespace

// Drops a message whose level is below the floor of an exactly matching logger name: info under
// "oqs" is dropped, warn passes. Names not in the table are passed on at any level.
void quiet_log(std::string_view logger, spdlog::level::level_enum level, std::string_view message) {
  for (const auto& quiet : kQuietLoggers)
    if (quiet.name == logger && level < quiet.floor) return;
  // The message is passed as an argument and not as the format string, so braces in it are printed
  // as they are.
  base::get_logger(std::string(logger))->log(level, "{}", message);
}

void oqs_binding_log(spdlog::level::level_enum level, std::string_view message) {
  quiet_log("oqs.oqs", level, message);
}

}  // namespace detail

// Evaluated on each conversion, so a flag follows an override as soon as it is installed or
// removed. The first conversion without an override may trigger the library search.
BackendFlag::operator bool() const {
  const auto& b = detail::crypto_backends();
  switch (kind_) {
    case Kind::liboqs:
      return b.oqs != nullptr;
    case Kind::x25519:
      return b.x25519;
    case Kind::ed25519:
      return b.ed25519;
  }
  return false;
}

// Installs its own set for the whole process, not just the current thread, and remembers the one
// it displaced. The binding passed in is not owned and must outlive the scope.
ScopedCryptoBackends::ScopedCryptoBackends(const OqsBinding* oqs, bool x25519, bool ed25519)
    : mine_(std::make_unique<detail::CryptoBackends>()) {
  mine_->oqs = oqs;
  mine_->x25519 = x25519;
  mine_->ed25519 = ed25519;
  previous_ = g_backend_override.exchange(mine_.get(), std::memory_order_acq_rel);
}

// Puts back what the constructor displaced, so nested scopes must end in reverse order. The store
// comes before mine_ is destroyed, but a reference obtained earlier from crypto_backends() must
// not be used after the scope ends.
ScopedCryptoBackends::~ScopedCryptoBackends() { g_backend_override.store(previous_, std::memory_order_release); }

}  // namespace orvel::security::crypto
