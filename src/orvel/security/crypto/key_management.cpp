/*
 * Generates, stores, loads, rotates, backs up and deletes signing and KEM key pairs, and keeps a
 * master key in memory with the package and session keys derived from it. The work on key pairs is
 * written as templates over KeypairKind, which supplies the names, sizes and generators of one
 * kind. A stored version is a group of credential store entries, and a registry entry, written
 * after them, says which version a plain load picks. Rotation marks the old version, stores a new
 * one under a higher number and appends to a history entry. mu_ guards the keys in memory and the
 * cached policy enforcer, not the store entries.
 */
#include "orvel/security/crypto/key_management.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <tuple>
#include <utility>

#include "orvel/base/digest.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/security/crypto/rotation_policy.hpp"
#include "orvel/security/crypto/signatures.hpp"
#include "orvel/security/crypto/symmetric.hpp"

namespace orvel::security::crypto {

namespace {

// The logger is looked up at the first call, so nothing here depends on the order in which static
// objects of different source files are built. C++ makes that first initialisation thread-safe.
const base::Logger& key_management_logger() {
  static const base::Logger& log = base::get_logger("orvel.security.crypto.key_management");
  return log;
}

// First byte of an encrypted backup. import_keypair_encrypted refuses every other value before it
// derives a key, so a changed layout needs a new number.
constexpr std::uint8_t kBackupFormatVersion = 1;
// Version byte, then salt; the sealed document begins at this offset. Export writes and import
// slices by the same constant.
constexpr std::size_t kBackupHeaderSize = 1 + SALT_SIZE;
constexpr std::size_t kRotationIdBytes = 16;
// Sixteen hex digits are the first 8 bytes of the SHA-256 hash, so a fingerprint tells keys apart
// for people and logs but is not the full hash.
constexpr std::size_t kFingerprintDigits = 16;

// --- small helpers ------------------------------------------------------------------

// Text that held secret material: wiped when it goes, on every path.
struct WipedText {
  // Open to assignment because some holders are filled after construction: keyring_get_chunked
  // moves each piece in once it has been read.
  std::string value;
  WipedText() = default;
  explicit WipedText(std::string v) : value(std::move(v)) {}
  ~WipedText() { secure_wipe_bytes(value); }
  // A copy would be a second plain text with its own lifetime. With copying deleted and a
  // destructor declared there is no move either, so a WipedText stays in the scope that made it.
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
};

std::string hex_of(ByteView bytes) { return base::hex_encode(bytes.data(), bytes.size()); }

// Hex text (either case) to bytes; base::ValueError for odd lengths and
// non-hex digits.
Bytes public_from_hex(std::string_view hex) { return base::hex_decode(hex); }

// The decoded bytes exist twice for a moment: in raw, an ordinary buffer, and in the SecureBuffer
// that copies them. Wiping raw before returning leaves the SecureBuffer as the one holder of the
// secret.
SecureBuffer secret_from_hex(std::string_view hex) {
  Bytes raw = base::hex_decode(hex);
  SecureBuffer out(raw);
  secure_wipe_bytes(raw);
  return out;
}

// "v<n>", built in two steps: a literal plus to_string trips a false
// -Wrestrict in GCC 12.
std::string version_text(std::int64_t version) {
  std::string text = "v";
  text += std::to_string(version);
  return text;
}

// The parts joined by ":", used unchanged (a key id is never escaped).
template <typename First, typename... Rest>
std::string entry_name(const First& first, const Rest&... rest) {
  // Starts from the first part and appends ':' and the next part for each one that follows: "kem",
  // "store", "v2", "metadata" gives "kem:store:v2:metadata". Store, load and delete must build
  // names through the same parts in the same order, or they miss each other's entries.
  std::string out(std::string_view{first});
  ((out += ':', out += std::string_view{rest}), ...);
  return out;
}

std::string json_text(const base::Json& value) { return base::dumps(value); }

std::optional<std::string> iso_or_null(const std::optional<base::Timestamp>& t) {
  if (!t) return std::nullopt;
  return base::format_iso(*t);
}

// An unset value is written as JSON null, not left out. optional_time and optional_text read null
// back as unset, so the round trip keeps the difference between unset and set.
base::Json json_or_null(const std::optional<std::string>& text) {
  return text ? base::Json(*text) : base::Json(nullptr);
}

// A JSON integer as int64; nothing for every other kind (booleans included).
std::optional<std::int64_t> as_int64(const base::Json& value) {
  // The unsigned case has to come first, because nlohmann's is_number_integer is true for unsigned
  // numbers as well. Without the range test 18446744073709551615 would turn into -1; here it gives
  // nothing, as do 1.0 and "1".
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// A JSON object, or base::TypeError naming what it should have been.
base::Json object_from(std::string_view text, const char* what) {
  // Text that is not JSON fails in loads, and valid JSON of another kind, such as null or a list,
  // fails at the test below. Callers can therefore use find and operator[] on the result without
  // testing its kind again.
  base::Json value = base::loads(text);
  if (!value.is_object()) {
    throw base::TypeError(std::string(what) + " is not a JSON object but " + base::py_type_name(value));
  }
  return value;
}

// The "versions" list of a registry, each an integer.
std::vector<std::int64_t> registry_versions(const base::Json& versions) {
  if (!versions.is_array()) {
    throw base::TypeError(std::string("registry versions is not a list but ") + base::py_type_name(versions));
  }
  std::vector<std::int64_t> out;
  for (const auto& item : versions) {
    const auto v = as_int64(item);
    // One bad item rejects the whole list instead of being skipped. Otherwise a rotation could
    // miss a registered version and reuse its number, and a deletion could leave that version
    // behind.
    if (!v) throw base::TypeError("registry versions holds " + base::py_str(item) + ", not a version number");
    out.push_back(*v);
  }
  return out;
}

// --- the load triage ----------------------------------------------------------------
//
// A load that meets one of these answers "no key pair"; every other failure
// is KeyStorageError "Failed to load <kind> keypair: <cause>":
//
//   entry or value                         | absent                               | error
//   ---------------------------------------+--------------------------------------+------------------------------
//   registry                               | parses to null                       | not JSON; not an object or null
//   registry "active_version"              | null or not an integer               | (missing: version 1)
//   version metadata                       | parses to a non-object               | not JSON
//   "created_at"                           | null or not text                     | missing; not ISO-8601
//   "version"                              | not an integer                       | (missing: 1)
//   "status"                               | null                                 | any other non-status value
//   "activated_at" "rotated_at" "expires_at" | non-empty and not text             | text not ISO-8601
//   "predecessor_id" "successor_id"        | not text (null: unset)               |
//   "rotation_reason"                      |                                      | non-empty, not a reason text
//   classical key entry                    | missing                              | not hex; wrong length
//   post-quantum key value                 | missing, a piece missing, empty      | not hex; wrong length;
//                                          |                                      | chunk count not a number
//   unversioned layout                     | metadata non-object; a key missing   | as above
//   store read                             |                                      | any failure
//
// ("Empty" is Python's falsiness: null, false, 0, "", [], {} or missing.)
struct AbsentStoredValue {};

// Leaves a load from any depth with the answer "no key pair". AbsentStoredValue does not derive
// from std::exception, so handlers for std::exception let it pass; load_keypair catches it.
// Helpers that call absent() must therefore run inside load_keypair's try block.
[[noreturn]] void absent() { throw AbsentStoredValue{}; }

// The text of an entry that must be there.
std::string present(std::optional<std::string> text) {
  if (!text) absent();
  return std::move(*text);
}

// Separates two kinds of damage: a missing member is a KeyError, which load_keypair reports as a
// storage error, while a member that is there but is not text makes the pair count as absent.
base::Timestamp required_time(const base::Json& meta, const char* member) {
  auto it = meta.find(member);
  if (it == meta.end()) throw base::KeyError(std::string("'") + member + "'");
  if (!it->is_string()) absent();
  return base::parse_timestamp(it->get_ref<const std::string&>());
}

// Falsy values (null, "", 0 and the like) mean unset. A truthy value that is not text makes the
// whole pair absent, and text that does not parse as a time is an error.
std::optional<base::Timestamp> optional_time(const base::Json& meta, const char* member) {
  auto it = meta.find(member);
  if (it == meta.end() || !base::truthy(*it)) return std::nullopt;
  if (!it->is_string()) absent();
  return base::parse_timestamp(it->get_ref<const std::string&>());
}

// Unlike optional_time, this keeps an empty string as a set value; a missing member or null is
// what reads as unset.
std::optional<std::string> optional_text(const base::Json& meta, const char* member) {
  auto it = meta.find(member);
  if (it == meta.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) absent();
  return it->get<std::string>();
}

// --- the two kinds of key pair ------------------------------------------------------

KeypairVersionFields version_fields_of(const base::Json& meta) {
  KeypairVersionFields f;
  f.created_at = required_time(meta, "created_at");
  // A missing version keeps the default already in f. A version that is there but is not an
  // integer makes the pair absent, because no number could be trusted for later rotation.
  if (auto it = meta.find("version"); it != meta.end()) {
    const auto v = as_int64(*it);
    if (!v) absent();
    f.version = *v;
  }
  if (auto it = meta.find("status"); it != meta.end()) {
    if (it->is_null()) absent();
    // A value that is not text is first rendered as text, so a status of 3 fails with "'3' is not
    // a valid KeyStatus". That is an error, not an absent pair: a key whose status cannot be read
    // must not quietly look missing.
    f.status = parse_key_status(it->is_string() ? it->get<std::string>() : base::py_str(*it));
  }
  f.activated_at = optional_time(meta, "activated_at");
  f.rotated_at = optional_time(meta, "rotated_at");
  f.expires_at = optional_time(meta, "expires_at");
  f.predecessor_id = optional_text(meta, "predecessor_id");
  f.successor_id = optional_text(meta, "successor_id");
  if (auto it = meta.find("rotation_reason"); it != meta.end() && base::truthy(*it)) {
    f.rotation_reason = parse_rotation_reason(it->is_string() ? it->get<std::string>() : base::py_str(*it));
  }
  return f;
}

template <typename Record>
KeypairVersionFields version_fields_of(const Record& r) {
  // The reverse direction: collects the version fields of an existing record so that build can
  // make another record from them. The initialisers are positional and must follow the member
  // order of KeypairVersionFields.
  return KeypairVersionFields{r.created_at, r.version,        r.status,         r.activated_at, r.rotated_at,
                              r.expires_at, r.predecessor_id, r.successor_id, r.rotation_reason};
}

// The names, texts and primitives that tell the two kinds apart.
struct KindText {
  std::string_view type;  // entry prefix, metadata "type"
  std::string_view noun;  // inside messages: "signing" / "KEM"
  std::string_view Noun;  // at their start: "Signing" / "KEM"
  std::string_view classical_public, classical_secret, pq_public, pq_secret;
};

// Compares exact lengths and names the key in the message: a Kyber-1024 public key of 1567 bytes
// gives "Kyber-1024 public key must be 1568 bytes, got 1567".
void check_size(std::string_view algorithm, std::string_view what, std::size_t expected, std::size_t actual) {
  if (actual == expected) return;
  std::string message(algorithm);
  message += ' ';
  message += what;
  message += " must be " + std::to_string(expected) + " bytes, got " + std::to_string(actual);
  throw base::ValueError(message);
}

// Hashes the classical public key followed by the post-quantum one and keeps the first 16 hex
// digits. The order is part of the result, and fingerprints already written to metadata and
// history depend on it.
std::string fingerprint_of(ByteView classical_public, ByteView pq_public) {
  std::string input(classical_public.str());
  input += pq_public.str();
  return base::sha256_hex(input).substr(0, kFingerprintDigits);
}

}  // namespace

// How the manager reaches the keys, names and generators of one kind of key
// pair; the operations on both kinds are written once over it.
template <typename Record>
struct KeypairKind;

// What each kind gets from its fields type, its keys_of (the four keys of a
// fields value, in the order classical public, classical secret, post-quantum
// public, post-quantum secret) and its pq_name.
template <typename Record, typename Fields>
struct KeypairKindCommon {
  // The single way in which the shared code makes a record, whether generated, loaded, imported or
  // stripped to public keys. The Record constructor at the end tests the four key lengths, so a
  // wrong length throws here on each of those paths.
  static Record build(std::string key_id, Bytes cp, SecureBuffer cs, Bytes pp, SecureBuffer ps,
                      KeypairVersionFields v, const base::Clock& clock) {
    Fields f;
    // Assigns just the version part of f through its base class; key_id and the keys are filled in
    // by the next two statements.
    static_cast<KeypairVersionFields&>(f) = std::move(v);
    f.key_id = std::move(key_id);
    // keys_of returns a tuple of references into f, so assigning to it moves the four keys into
    // their members. The compiler cannot tell the two public or the two secret keys apart by type,
    // so both sides must keep the order classical public, classical secret, post-quantum public,
    // post-quantum secret.
    KeypairKind<Record>::keys_of(f) = std::forward_as_tuple(std::move(cp), std::move(cs), std::move(pp), std::move(ps));
    return Record(std::move(f), clock);
  }
  static std::string pq_unavailable() {
    return std::string(KeypairKind<Record>::pq_name) + " (liboqs) not available. " +
           std::string(detail::LIBOQS_INSTALL_HINT) + ".";
  }
};

// Describes the signing kind to the templates. A new member that the shared code uses has to be
// added to the KEM specialisation as well, because the templates are instantiated for both.
template <>
struct KeypairKind<SigningKeypair> : KeypairKindCommon<SigningKeypair, SigningKeypairFields> {
  using Record = SigningKeypair;
  static constexpr bool signing = true;
  static constexpr KindText text{"signing",        "signing",      "Signing",     "ed25519_public",
                                 "ed25519_secret", "mldsa_public", "mldsa_secret"};
  static constexpr std::string_view record_name = "SigningKeypair";
  static constexpr std::string_view classical_name = "Ed25519", pq_name = "ML-DSA-65";
  static constexpr std::size_t classical_size = ED25519_KEY_SIZE, pq_public_size = MLDSA65_PUBLIC_KEY_SIZE,
                               pq_secret_size = MLDSA65_SECRET_KEY_SIZE;
  // Pointers to members let the shared code write r.*K::classical_public_key without knowing what
  // the field is called in the record.
  static constexpr Bytes Record::*classical_public_key = &Record::ed25519_public;
  static constexpr SecureBuffer Record::*classical_secret_key = &Record::ed25519_secret;
  static constexpr Bytes Record::*pq_public_key = &Record::mldsa_public;
  static constexpr SecureBuffer Record::*pq_secret_key = &Record::mldsa_secret;

  // Returns references, so f must outlive the tuple; build uses it within a single statement.
  static auto keys_of(SigningKeypairFields& f) {
    return std::tie(f.ed25519_public, f.ed25519_secret, f.mldsa_public, f.mldsa_secret);
  }
  static Ed25519Keypair generate_classical() { return generate_ed25519_keypair(); }
  static bool pq_available() { return is_dilithium_available(); }
  static DilithiumKeypair generate_pq() { return generate_dilithium_keypair(); }
};

// Describes the KEM kind, with the same member names as the signing specialisation but X25519 and
// Kyber-1024 behind them. The post-quantum sizes are those of the header: 1568 bytes for the
// public key and 3168 for the secret key.
template <>
struct KeypairKind<KEMKeypair> : KeypairKindCommon<KEMKeypair, KEMKeypairFields> {
  using Record = KEMKeypair;
  static constexpr bool signing = false;
  static constexpr KindText text{"kem", "KEM", "KEM", "x25519_public", "x25519_secret", "kyber_public", "kyber_secret"};
  static constexpr std::string_view record_name = "KEMKeypair";
  static constexpr std::string_view classical_name = "X25519", pq_name = "Kyber-1024";
  static constexpr std::size_t classical_size = X25519_KEY_SIZE, pq_public_size = KYBER_PUBLIC_KEY_SIZE,
                               pq_secret_size = KYBER_SECRET_KEY_SIZE;
  static constexpr Bytes Record::*classical_public_key = &Record::x25519_public;
  static constexpr SecureBuffer Record::*classical_secret_key = &Record::x25519_secret;
  static constexpr Bytes Record::*pq_public_key = &Record::kyber_public;
  static constexpr SecureBuffer Record::*pq_secret_key = &Record::kyber_secret;

  static auto keys_of(KEMKeypairFields& f) {
    return std::tie(f.x25519_public, f.x25519_secret, f.kyber_public, f.kyber_secret);
  }
  static X25519Keypair generate_classical() { return generate_x25519_keypair(); }
  // Tests "Kyber1024", the same name that generate_kyber_keypair uses by default below, so the
  // availability answer belongs to the algorithm that is then generated.
  static bool pq_available() { return is_kyber_available(); }
  static KyberKeypair generate_pq() { return generate_kyber_keypair(); }
};

// --- vocabulary ------------------------------------------------------------------------

const char* to_string(KeyStatus status) noexcept {
  // There is no default case, so compilers can warn about a new enumerator without a text. The
  // texts are stored in metadata and must stay as they are for existing entries to load.
  switch (status) {
    case KeyStatus::ACTIVE: return "active";
    case KeyStatus::ROTATED: return "rotated";
    case KeyStatus::REVOKED: return "revoked";
    case KeyStatus::EXPIRED: return "expired";
  }
  return "unknown";
}

const char* to_string(RotationReason reason) noexcept {
  switch (reason) {
    case RotationReason::SCHEDULED: return "scheduled";
    case RotationReason::MANUAL: return "manual";
    case RotationReason::COMPROMISE: return "compromise";
    case RotationReason::ALGORITHM_UPDATE: return "algorithm_update";
    case RotationReason::POLICY_CHANGE: return "policy_change";
  }
  return "unknown";
}

KeyStatus parse_key_status(std::string_view text) {
  // Compares against to_string, so writing and parsing cannot drift apart. The match is exact and
  // case-sensitive: "Active" is refused. A new enumerator must be added to this list or its stored
  // text will not parse.
  for (KeyStatus s : {KeyStatus::ACTIVE, KeyStatus::ROTATED, KeyStatus::REVOKED, KeyStatus::EXPIRED}) {
    if (text == to_string(s)) return s;
  }
  throw base::ValueError("'" + std::string(text) + "' is not a valid KeyStatus");
}

RotationReason parse_rotation_reason(std::string_view text) {
  // Works like parse_key_status, from a list that also has to grow with the enumeration.
  for (RotationReason r : {RotationReason::SCHEDULED, RotationReason::MANUAL, RotationReason::COMPROMISE,
                           RotationReason::ALGORITHM_UPDATE, RotationReason::POLICY_CHANGE}) {
    if (text == to_string(r)) return r;
  }
  throw base::ValueError("'" + std::string(text) + "' is not a valid RotationReason");
}

// The member names are the stored form of a history item, and from_dict reads the same names back.
// Times go out as ISO text and the reason as its to_string text.
base::Json RotationRecord::to_dict() const {
  base::Json out = base::Json::object();
  out["rotation_id"] = rotation_id;
  out["key_id"] = key_id;
  out["old_version"] = old_version;
  out["new_version"] = new_version;
  out["rotated_at"] = base::format_iso(rotated_at);
  out["reason"] = to_string(reason);
  out["notes"] = notes;
  out["old_fingerprint"] = old_fingerprint;
  out["new_fingerprint"] = new_fingerprint;
  return out;
}

// Strict where to_dict is certain to have written a value: a missing member is a KeyError and one
// of the wrong kind a TypeError. One bad item therefore fails the whole call in
// get_rotation_history.
RotationRecord RotationRecord::from_dict(const base::Json& value) {
  if (!value.is_object()) {
    throw base::TypeError(std::string("a rotation record is a JSON object, not ") + base::py_type_name(value));
  }
  auto member = [&](const char* name) -> const base::Json& {
    auto it = value.find(name);
    if (it == value.end()) throw base::KeyError(std::string("'") + name + "'");
    return *it;
  };
  auto text = [&](const char* name) -> std::string {
    const base::Json& v = member(name);
    if (!v.is_string()) throw base::TypeError(std::string(name) + " is not text");
    return v.get<std::string>();
  };
  auto integer = [&](const char* name) -> std::int64_t {
    const auto v = as_int64(member(name));
    if (!v) throw base::TypeError(std::string(name) + " is not an integer");
    return *v;
  };
  // The notes and both fingerprints may be missing and then read as empty text. When present they
  // must still be text; null is refused.
  auto text_or_empty = [&](const char* name) -> std::string { return value.contains(name) ? text(name) : ""; };
  RotationRecord r;
  r.rotation_id = text("rotation_id");
  r.key_id = text("key_id");
  r.old_version = integer("old_version");
  r.new_version = integer("new_version");
  r.rotated_at = base::parse_timestamp(text("rotated_at"));
  r.reason = parse_rotation_reason(text("reason"));
  r.notes = text_or_empty("notes");
  r.old_fingerprint = text_or_empty("old_fingerprint");
  r.new_fingerprint = text_or_empty("new_fingerprint");
  return r;
}

// --- records ---------------------------------------------------------------------------

template <typename Record>
KeypairRecord<Record>::KeypairRecord(std::string id, KeypairVersionFields f, const base::Clock& clock)
    : key_id(std::move(id)),
      created_at(f.created_at ? *f.created_at : clock.now()),
      version(f.version),
      status(f.status),
      activated_at(f.activated_at),
      rotated_at(f.rotated_at),
      expires_at(f.expires_at),
      predecessor_id(std::move(f.predecessor_id)),
      successor_id(std::move(f.successor_id)),
      rotation_reason(f.rotation_reason) {
  // An active record without an activation time counts as active since its creation. Records in
  // another state keep the value unset, so a missing time is not invented for them.
  if (!activated_at && status == KeyStatus::ACTIVE) activated_at = created_at;
}

template <typename Record>
std::string KeypairRecord<Record>::full_id() const {
  // For key id "store" and version 2 this gives "store:v2", the same form that rotation writes
  // into predecessor_id and successor_id.
  return key_id + ":" + version_text(version);
}

template <typename Record>
bool KeypairRecord<Record>::usable_at(const base::Clock& clock) const {
  // Status is tested first, so a rotated or revoked key is unusable whatever its expiry. The limit
  // itself still counts as usable: a key expiring at 12:00:00 is refused once the clock reads
  // later than that. Without an expiry an active key stays usable.
  if (status != KeyStatus::ACTIVE) return false;
  return !(expires_at && clock.now() > *expires_at);
}

namespace {

// Run at the end of both record constructors, so a record with keys of other lengths does not come
// into being. The later code relies on this and does not test lengths again.
template <typename Record>
void check_keypair_sizes(const Record& r) {
  using K = KeypairKind<Record>;
  check_size(K::classical_name, "public key", K::classical_size, (r.*K::classical_public_key).size());
  check_size(K::classical_name, "secret key", K::classical_size, (r.*K::classical_secret_key).size());
  check_size(K::pq_name, "public key", K::pq_public_size, (r.*K::pq_public_key).size());
  check_size(K::pq_name, "secret key", K::pq_secret_size, (r.*K::pq_secret_key).size());
}

}  // namespace

// Uses the public keys alone, so a record keeps its fingerprint after wipe_secrets, and a
// public_keys_only copy has the same one.
template <typename Record>
std::string KeypairRecord<Record>::public_key_fingerprint() const {
  using K = KeypairKind<Record>;
  const auto& r = static_cast<const Record&>(*this);
  return fingerprint_of(r.*K::classical_public_key, r.*K::pq_public_key);
}

template <typename Record>
Record KeypairRecord<Record>::public_keys_only() const {
  using K = KeypairKind<Record>;
  // The base class knows its derived type through the template parameter, which makes this
  // downcast valid as long as Record derives from KeypairRecord<Record>.
  const auto& r = static_cast<const Record&>(*this);
  // Blank buffers of the full secret lengths stand in for the secrets, because empty ones would
  // fail the constructor's length check. The version fields carry over unchanged; since created_at
  // is among them, the clock passed here is not read.
  return K::build(r.key_id, r.*K::classical_public_key, SecureBuffer(K::classical_size), r.*K::pq_public_key,
                  SecureBuffer(K::pq_secret_size), version_fields_of(r), base::system_clock());
}

// Replaces both secrets with blank buffers of the same length, so the record keeps its valid shape
// while the key material goes. Objects that share the record, such as a HybridKEM, see the blank
// secrets from then on.
template <typename Record>
void KeypairRecord<Record>::wipe_secrets() noexcept {
  using K = KeypairKind<Record>;
  auto& r = static_cast<Record&>(*this);
  try {
    r.*K::classical_secret_key = SecureBuffer(K::classical_size);  // the old bytes are zeroed
    r.*K::pq_secret_key = SecureBuffer(K::pq_secret_size);
  } catch (const std::exception& e) {
    // Making a buffer can throw, and so can logging. This function is noexcept, so an exception
    // that escaped would end the program; hence the second try around the log call.
    try {
      key_management_logger()->debug("{} secret wipe failed: {}", K::record_name, e.what());
    } catch (...) {
    }
  }
}

// The member templates are defined in this source file, so both instantiations must be spelled out
// here for other source files to link. They have to follow the KeypairKind specialisations that
// the members use.
template class KeypairRecord<SigningKeypair>;
template class KeypairRecord<KEMKeypair>;

// Moving f twice in the base initialiser is sound because the two moves touch different parts: the
// first takes key_id, and the second converts to KeypairVersionFields and takes that base part
// alone. The key members of f are still intact for the initialisers that follow.
SigningKeypair::SigningKeypair(SigningKeypairFields f, const base::Clock& clock)
    : KeypairRecord(std::move(f.key_id), std::move(f), clock),
      ed25519_public(std::move(f.ed25519_public)),
      ed25519_secret(std::move(f.ed25519_secret)),
      mldsa_public(std::move(f.mldsa_public)),
      mldsa_secret(std::move(f.mldsa_secret)) {
  check_keypair_sizes(*this);
}

KEMKeypair::KEMKeypair(KEMKeypairFields f, const base::Clock& clock)
    : KeypairRecord(std::move(f.key_id), std::move(f), clock),
      x25519_public(std::move(f.x25519_public)),
      x25519_secret(std::move(f.x25519_secret)),
      kyber_public(std::move(f.kyber_public)),
      kyber_secret(std::move(f.kyber_secret)) {
  check_keypair_sizes(*this);
}

namespace {

// Runs ahead of the hybrid operations of a record so that a missing back end gives this message
// with its install hint. It asks about the default name, "Kyber1024", which is also what the calls
// after it use.
void require_record_hybrid() {
  if (!is_hybrid_kem_available()) {
    throw KEMNotAvailableError("Hybrid KEM requires both X25519 and Kyber-1024. " +
                               std::string(detail::LIBOQS_INSTALL_HINT) + " for Kyber support.");
  }
}

}  // namespace

HybridKEM KEMKeypair::create_hybrid_kem() const {
  require_record_hybrid();
  // The HybridKEM shares ownership of this record, so the record must already belong to a
  // std::shared_ptr. For one on the stack, or held by value, lock() gives null and the call is
  // refused instead of handing out a pointer that could dangle.
  std::shared_ptr<const KEMKeypair> self = weak_from_this().lock();
  if (!self) throw base::ValueError("create_hybrid_kem needs the KEMKeypair to be held by a std::shared_ptr");
  return HybridKEM(std::move(self));
}

HybridKEMResult KEMKeypair::encapsulate_hybrid() const {
  require_record_hybrid();
  // Encapsulates to this record's own public keys, so the matching decapsulate_hybrid recovers the
  // secret. Neither of the two looks at the status or expiry; a caller that cares asks usable_at
  // first.
  return hybrid_encapsulate(x25519_public, kyber_public);
}

SecureBuffer KEMKeypair::decapsulate_hybrid(ByteView kyber_ciphertext, ByteView x25519_ephemeral_public) const {
  require_record_hybrid();
  return hybrid_decapsulate(kyber_ciphertext, x25519_ephemeral_public, x25519_secret, kyber_secret);
}

// --- the manager: construction and memory keys -------------------------------------------------

KeyManager::KeyManager(bool auto_load_policies)
    : KeyManager(platform::open_os_credential_store(), base::system_clock(), auto_load_policies) {}

KeyManager::KeyManager(std::shared_ptr<platform::CredentialStore> store, const base::Clock& clock,
                       bool auto_load_policies)
    : store_(std::move(store)), clock_(&clock) {
  // Without auto-loading or a credential store the cache simply stays empty, and the object still
  // works for keys in memory.
  if (!auto_load_policies || !keyring_available()) return;
  try {
    cached_policy_enforcer_ = load_policy_enforcer();
  } catch (const KeyStorageError& e) {
    // Saved policies that cannot be read must not prevent construction. Catching KeyStorageError
    // is enough for that, because load_policy_enforcer turns the standard exceptions it meets into
    // this type.
    key_management_logger()->debug("Saved policy enforcer not loaded: {}", e.what());
  }
}

// Wipes the keys on the way out. A destructor is noexcept by default, so a failed wipe, and a
// failed attempt to log it, must both be swallowed here or the program would terminate.
KeyManager::~KeyManager() {
  try {
    wipe_all();
  } catch (const std::exception& e) {
    try {
      key_management_logger()->debug("KeyManager destructor wipe_all failed: {}", e.what());
    } catch (...) {
    }
  }
}

bool KeyManager::has_master_key() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Both tests are needed: after a derive_master_key that failed halfway, master_key_ still holds
  // an object, but a wiped one.
  return master_key_ && !master_key_->wiped();
}

SecureBuffer KeyManager::get_master_key_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!master_key_ || master_key_->wiped()) throw KeyDerivationError("Master key not set");
  return master_key_->as_bytearray();
}

// The caller must hold mu_; std::mutex is not recursive, so locking again here would be undefined.
// Each key is wiped before clear() gives its memory back.
void KeyManager::wipe_caches_locked() noexcept {
  for (auto& [id, key] : package_keys_) key.secure_wipe();
  package_keys_.clear();
  for (auto& [id, key] : session_keys_) key.secure_wipe();
  session_keys_.clear();
}

void KeyManager::derive_master_key(ByteView password, ByteView salt, std::uint32_t memory_cost,
                                   std::uint32_t time_cost) {
  // Held throughout the Argon2 derivation, which is slow by design, so other threads that ask for
  // keys wait until the new master key is there.
  std::lock_guard<std::mutex> lock(mu_);
  // Keys derived from the old master key must not outlive it.
  if (master_key_) master_key_->wipe();
  wipe_caches_locked();
  // By now the old key is gone. If the derivation throws, no master key is usable, has_master_key
  // answers false, and a new derive or set call is needed.
  SecureBuffer raw = derive_key_argon2(password, salt, MASTER_KEY_SIZE, memory_cost, time_cost);
  master_key_.emplace(raw.view());
}

void KeyManager::set_master_key(ByteView key) {
  // Tested before anything is wiped, so a key of the wrong length leaves the current master key
  // and the derived keys in use.
  if (key.size() != MASTER_KEY_SIZE) {
    throw KeyDerivationError("Master key must be " + std::to_string(MASTER_KEY_SIZE) + " bytes");
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (master_key_) master_key_->wipe();
  // Derived keys belong to one master key. Kept in the cache, they would be served for their ids
  // after the change and no longer match what the new master key gives.
  wipe_caches_locked();
  master_key_.emplace(key);
}

// Shared by package and session keys; the caller picks the cache and the derivation function. Both
// kinds have PACKAGE_KEY_SIZE bytes. A hit returns the cached key, a miss derives and stores it,
// all under one lock so that a wipe or a new master key cannot come in between.
SecureBuffer KeyManager::derived_key(std::map<std::string, DerivedKey, std::less<>>& cache, std::string_view id,
                                     DerivedKey (*derive)(ByteView, std::string_view, std::size_t)) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!master_key_ || master_key_->wiped()) throw KeyDerivationError("Master key not set");
  auto it = cache.find(id);
  if (it == cache.end()) {
    DerivedKey key = derive(master_key_->as_bytes(), id, PACKAGE_KEY_SIZE);
    it = cache.emplace(std::string(id), std::move(key)).first;
  }
  // Hands out a copy, so the caller's key stays valid when the cache entry is invalidated or wiped
  // later, and the caller is responsible for how long it lives.
  return SecureBuffer(it->second.key());
}

SecureBuffer KeyManager::get_package_key(std::string_view package_id) {
  return derived_key(package_keys_, package_id, &derive_package_key);
}

SecureBuffer KeyManager::get_session_key(std::string_view session_id) {
  return derived_key(session_keys_, session_id, &derive_session_key);
}

// Wipes before erasing, so the bytes do not remain in freed memory. An unknown id is ignored.
// Copies that get_session_key already returned are untouched, and a later request derives the key
// again.
void KeyManager::invalidate_session_key(std::string_view session_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = session_keys_.find(session_id);
  if (it == session_keys_.end()) return;
  it->second.secure_wipe();
  session_keys_.erase(it);
}

void KeyManager::wipe_all() {
  std::lock_guard<std::mutex> lock(mu_);
  // Resets the master key as well as wiping it, so later requests fail with "Master key not set"
  // until a new one is derived or set.
  if (master_key_) {
    master_key_->wipe();
    master_key_.reset();
  }
  wipe_caches_locked();
}

// --- credential store ----------------------------------------------------------------------

platform::CredentialStore& KeyManager::store() const {
  // Every access to the store in this class goes through here, so a manager built without one
  // fails with a KeyStorageError instead of dereferencing null.
  require_keyring();
  return *store_;
}

void KeyManager::require_keyring() const {
  if (!store_) throw KeyStorageError("keyring library not installed");
}

std::optional<std::string> KeyManager::read_entry(const std::string& name) {
  return store().get(KEYRING_SERVICE, name);
}

void KeyManager::keyring_set_chunked(std::string_view service, std::string_view key, std::string_view value) {
  // Short values, including one of exactly KEYRING_CHUNK_SIZE characters, are kept under the key
  // itself. Longer ones go out as a count under "<key>:chunks" and pieces under "<key>:chunk:0",
  // "<key>:chunk:1" and so on.
  if (value.size() <= KEYRING_CHUNK_SIZE) {
    store().set(service, key, value);
    // keyring_get_chunked looks for the count first. One left over from an earlier, longer value
    // would make it assemble the old pieces instead of reading the value just written. When no
    // count exists the removal may fail, so that is only logged.
    const std::string count_name = std::string(key) + ":chunks";
    try {
      store().remove(service, count_name);
    } catch (const std::exception& e) {
      key_management_logger()->debug("Keyring stale chunk cleanup for {} failed: {}", key, e.what());
    }
    return;
  }
  std::vector<std::string_view> pieces;
  // The pieces are views into value, so a secret is not copied here. A value two and a half chunks
  // long gives three pieces, the last one half full; substr shortens it by itself.
  for (std::size_t at = 0; at < value.size(); at += KEYRING_CHUNK_SIZE) {
    pieces.push_back(value.substr(at, KEYRING_CHUNK_SIZE));
  }
  store().set(service, std::string(key) + ":chunks", std::to_string(pieces.size()));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    store().set(service, std::string(key) + ":chunk:" + std::to_string(i), pieces[i]);
  }
}

std::optional<std::string> KeyManager::keyring_get_chunked(std::string_view service, std::string_view key) {
  // The count decides the layout: without it the value is whole under the key itself, and a key
  // that does not exist at all then gives nothing.
  const std::optional<std::string> count = store().get(service, std::string(key) + ":chunks");
  if (!count) return store().get(service, key);
  // Text that is not a number throws. The count comes from the store, so the reservation below
  // clamps it to 0..64: a negative one would become huge as a size, and an absurd one would ask
  // for far too much memory. The loop still reads all n pieces, and a count of 0 or less gives an
  // empty string.
  const long long n = base::py_int(*count);
  std::string value;
  // Room for the usual piece counts up front, so no partial copy is left behind.
  value.reserve(static_cast<std::size_t>(std::clamp(n, 0LL, 64LL)) * KEYRING_CHUNK_SIZE);
  for (long long i = 0; i < n; ++i) {
    WipedText piece;
    std::optional<std::string> got = store().get(service, std::string(key) + ":chunk:" + std::to_string(i));
    // A value with a gap is treated as missing and never returned in part. The pieces gathered so
    // far may be secret, so they are wiped before leaving.
    if (!got) {
      secure_wipe_bytes(value);
      return std::nullopt;
    }
    piece.value = std::move(*got);
    value += piece.value;
  }
  return value;
}

// Handles both layouts without knowing which is in use: the pieces named by the count, then the
// count, then the direct value. A removal that fails is logged and the rest goes on, but a count
// that cannot be read or parsed throws.
void KeyManager::keyring_delete_chunked(std::string_view service, std::string_view key) {
  const std::optional<std::string> count = store().get(service, std::string(key) + ":chunks");
  if (count) {
    const long long n = base::py_int(*count);
    for (long long i = 0; i < n; ++i) {
      try {
        store().remove(service, std::string(key) + ":chunk:" + std::to_string(i));
      } catch (const std::exception& e) {
        key_management_logger()->debug("Keyring chunk delete {}:chunk:{} failed: {}", key, i, e.what());
      }
    }
    // Comes after the pieces, since the count is what tells how many there are; an interrupted
    // deletion can still find them.
    try {
      store().remove(service, std::string(key) + ":chunks");
    } catch (const std::exception& e) {
      key_management_logger()->debug("Keyring chunks metadata delete {}:chunks failed: {}", key, e.what());
    }
  }
  try {
    // Tried even when a count was found, because a shorter value stored earlier under the same key
    // may still be there.
    store().remove(service, key);
  } catch (const std::exception& e) {
    key_management_logger()->debug("Keyring direct value delete {} failed: {}", key, e.what());
  }
}

// --- storing --------------------------------------------------------------------------------

template <typename Record>
void KeyManager::store_keypair(const Record& keypair) {
  using K = KeypairKind<Record>;
  // Stands outside the try block, so a missing store is reported as such and not as "Failed to
  // store ...".
  require_keyring();
  try {
    // Everything of one version shares this prefix, for example "kem:store:v2", with the component
    // name added behind it.
    const std::string prefix = entry_name(K::text.type, keypair.key_id, version_text(keypair.version));
    base::Json meta = base::Json::object();
    meta["type"] = K::text.type;
    meta["key_id"] = keypair.key_id;
    meta["version"] = keypair.version;
    meta["full_id"] = keypair.full_id();
    meta["created_at"] = base::format_iso(keypair.created_at);
    meta["status"] = to_string(keypair.status);
    meta["activated_at"] = json_or_null(iso_or_null(keypair.activated_at));
    meta["rotated_at"] = json_or_null(iso_or_null(keypair.rotated_at));
    meta["expires_at"] = json_or_null(iso_or_null(keypair.expires_at));
    meta["predecessor_id"] = json_or_null(keypair.predecessor_id);
    meta["successor_id"] = json_or_null(keypair.successor_id);
    meta["rotation_reason"] =
        keypair.rotation_reason ? base::Json(to_string(*keypair.rotation_reason)) : base::Json(nullptr);
    // Kept as information for readers of the entry; loading does not compare it with the keys.
    meta["fingerprint"] = keypair.public_key_fingerprint();

    // The metadata goes first and the registry last. The registry is what makes a version active,
    // so a store that fails midway leaves the previously active version as the one that a plain
    // load picks.
    store().set(KEYRING_SERVICE, prefix + ":metadata", json_text(meta));
    store().set(KEYRING_SERVICE, entry_name(prefix, K::text.classical_public), hex_of(keypair.*K::classical_public_key));
    {
      // Hex is a full copy of the secret in ordinary memory. The inner scope ends its life right
      // after the write, and it is wiped even if the write throws.
      const WipedText secret(hex_of(keypair.*K::classical_secret_key));
      store().set(KEYRING_SERVICE, entry_name(prefix, K::text.classical_secret), secret.value);
    }
    // Post-quantum keys are long: a Kyber-1024 public key of 1568 bytes is 3136 hex digits and its
    // secret key 6336. They may therefore need several entries, which load and delete must read
    // and remove through the matching chunk functions.
    keyring_set_chunked(KEYRING_SERVICE, entry_name(prefix, K::text.pq_public), hex_of(keypair.*K::pq_public_key));
    {
      const WipedText secret(hex_of(keypair.*K::pq_secret_key));
      keyring_set_chunked(KEYRING_SERVICE, entry_name(prefix, K::text.pq_secret), secret.value);
    }
    // Storing a version also makes it the active one. An error from here is already a
    // KeyStorageError and gets wrapped once more, so its message carries both the store and the
    // registry text.
    update_registry(K::signing, keypair.key_id, keypair.version);
  } catch (const std::exception& e) {
    std::throw_with_nested(
        KeyStorageError("Failed to store " + std::string(K::text.noun) + " keypair: " + e.what()));
  }
}

void KeyManager::store_signing_keypair(const SigningKeypair& keypair) { store_keypair(keypair); }
void KeyManager::store_kem_keypair(const KEMKeypair& keypair) { store_keypair(keypair); }

void KeyManager::update_signing_registry(std::string_view key_id, std::int64_t version) {
  update_registry(true, key_id, version);
}

void KeyManager::update_kem_registry(std::string_view key_id, std::int64_t version) {
  update_registry(false, key_id, version);
}

void KeyManager::update_registry(bool signing, std::string_view key_id, std::int64_t version) {
  const KindText& kind = signing ? KeypairKind<SigningKeypair>::text : KeypairKind<KEMKeypair>::text;
  try {
    const std::string name = entry_name(kind.type, key_id, "registry");
    const std::optional<std::string> text = read_entry(name);
    base::Json registry;
    // A missing or empty entry starts a new registry. One that exists but does not parse as an
    // object is an error, because starting afresh would forget the versions it lists.
    if (text && !text->empty()) {
      registry = object_from(*text, "the registry");
    } else {
      registry = base::Json::object();
      registry["key_id"] = key_id;
      registry["type"] = kind.type;
      registry["versions"] = base::Json::array();
      registry["current_version"] = 0;
      registry["active_version"] = 0;
      registry["created_at"] = base::format_iso(clock_->now());
    }
    auto it = registry.find("versions");
    if (it == registry.end()) throw base::KeyError("'versions'");
    std::vector<std::int64_t> versions = registry_versions(*it);
    // Storing the same version again does not list it twice. With versions [1, 2], storing 3 gives
    // [1, 2, 3] with current and active both 3; storing 1 after that leaves the list and current
    // at 3 but sets active back to 1.
    if (std::find(versions.begin(), versions.end(), version) == versions.end()) {
      versions.push_back(version);
      std::sort(versions.begin(), versions.end());
      *it = versions;
    }
    // The list cannot be empty here, since it holds at least the version just stored, so
    // dereferencing max_element is valid.
    registry["current_version"] = *std::max_element(versions.begin(), versions.end());
    registry["active_version"] = version;
    registry["updated_at"] = base::format_iso(clock_->now());
    store().set(KEYRING_SERVICE, name, json_text(registry));
  } catch (const std::exception& e) {
    std::throw_with_nested(
        KeyStorageError("Failed to update " + std::string(kind.noun) + " registry: " + e.what()));
  }
}

// Storing a freshly generated or imported pair as version 1: never over a key
// id that already has a key pair of that kind.
template <typename Record>
void KeyManager::store_new_keypair(const Record& keypair) {
  using K = KeypairKind<Record>;
  require_keyring();
  bool taken = false;
  try {
    // Three traces of an existing pair are checked: the registry, the metadata of version 1, and
    // the metadata of the unversioned layout. The second catches a store that stopped before it
    // reached the registry, the third a pair that has no version in its entry names.
    for (const std::string& name : {entry_name(K::text.type, keypair.key_id, "registry"),
                                    entry_name(K::text.type, keypair.key_id, version_text(1), "metadata"),
                                    entry_name(K::text.type, keypair.key_id, "metadata")}) {
      if (read_entry(name)) {
        taken = true;
        break;
      }
    }
  } catch (const std::exception& e) {
    std::throw_with_nested(
        KeyStorageError("Failed to store " + std::string(K::text.noun) + " keypair: " + e.what()));
  }
  // Thrown outside the try block above, so the caller sees the plain "already exists" message and
  // not a wrapped storage failure.
  if (taken) {
    throw KeyStorageError(std::string(K::text.Noun) + " keypair already exists: " + keypair.key_id);
  }
  store_keypair(keypair);
}

// --- generation -----------------------------------------------------------------------------

template <typename Record>
Record KeyManager::generate_keypair(std::string_view key_id, bool store_in_keyring) {
  using K = KeypairKind<Record>;
  try {
    auto classical = K::generate_classical();
    // Raised inside the try block on purpose of control flow: it reaches the caller nested in
    // "Failed to generate ... keypair: ", like other failures of the generators.
    if (!K::pq_available()) throw KeyDerivationError(K::pq_unavailable());
    auto pq = K::generate_pq();
    Record record = K::build(std::string(key_id), std::move(classical.public_key), std::move(classical.secret_key),
                             std::move(pq.public_key), std::move(pq.secret_key), KeypairVersionFields{}, *clock_);
    // With store_in_keyring false nothing is written, and the returned record is the only holder
    // of the new keys.
    if (store_in_keyring) store_new_keypair(record);
    return record;
  } catch (const KeyStorageError&) {
    // Storage errors, including an already used key id, pass unchanged so that callers can tell
    // them from a failed generation.
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(
        KeyDerivationError("Failed to generate " + std::string(K::text.noun) + " keypair: " + e.what()));
  }
}

SigningKeypair KeyManager::generate_signing_keypair(std::string_view key_id, bool store_in_keyring) {
  return generate_keypair<SigningKeypair>(key_id, store_in_keyring);
}

KEMKeypair KeyManager::generate_kem_keypair(std::string_view key_id, bool store_in_keyring) {
  return generate_keypair<KEMKeypair>(key_id, store_in_keyring);
}

// --- loading ----------------------------------------------------------------------------------

namespace {

// The active version a registry names (1 without a registry or member).
std::int64_t active_version_of(const std::optional<std::string>& text) {
  // No registry, or an empty one, means version 1, which is also the number under which a pair in
  // the unversioned layout is loaded.
  if (!text || text->empty()) return 1;
  const base::Json registry = base::loads(*text);
  if (registry.is_null()) absent();
  if (!registry.is_object()) {
    throw base::TypeError(std::string("the registry is not a JSON object but ") + base::py_type_name(registry));
  }
  auto it = registry.find("active_version");
  // A missing member falls back to version 1, while null or a non-integer makes the pair absent.
  // get_current_version treats these cases differently, so the two are not interchangeable.
  if (it == registry.end()) return 1;
  const auto version = as_int64(*it);
  if (!version) absent();
  return *version;
}

}  // namespace

template <typename Record>
std::optional<Record> KeyManager::load_keypair(std::string_view key_id, std::optional<std::int64_t> version) {
  using K = KeypairKind<Record>;
  require_keyring();
  try {
    // An explicit version skips the registry altogether, so an older version can be loaded while
    // another is active, or while the registry is damaged.
    const std::int64_t chosen =
        version ? *version : active_version_of(read_entry(entry_name(K::text.type, key_id, "registry")));
    const std::string prefix = entry_name(K::text.type, key_id, version_text(chosen));
    const std::optional<std::string> meta_text = read_entry(prefix + ":metadata");
    if (!meta_text) {
      // Only version 1 can exist in the unversioned layout, so for a higher number missing
      // metadata simply means that there is no such version. Asking for version 1 explicitly takes
      // this path too.
      if (chosen == 1) return load_keypair_legacy<Record>(key_id);
      return std::nullopt;
    }
    const base::Json meta = base::loads(*meta_text);
    if (!meta.is_object()) absent();

    Bytes classical_public = public_from_hex(present(read_entry(entry_name(prefix, K::text.classical_public))));
    // Lives to the end of the try block and is then wiped, also when a later step throws or finds
    // the pair absent.
    const WipedText cs(present(read_entry(entry_name(prefix, K::text.classical_secret))));
    SecureBuffer classical_secret = secret_from_hex(cs.value);
    // A post-quantum value that is missing or empty leaves the key unset.
    const std::string pp = keyring_get_chunked(KEYRING_SERVICE, entry_name(prefix, K::text.pq_public)).value_or("");
    const WipedText ps(keyring_get_chunked(KEYRING_SERVICE, entry_name(prefix, K::text.pq_secret)).value_or(""));
    KeypairVersionFields fields = version_fields_of(meta);
    // Checked after version_fields_of, so metadata that fails to parse is reported as an error
    // even when a post-quantum key is missing as well.
    if (pp.empty() || ps.value.empty()) absent();
    // build tests the key lengths, so stored hex that decodes to the wrong size ends as "Failed to
    // load ..." in the handler below. The status is carried in the record but not judged: rotated
    // and revoked pairs load like active ones.
    return K::build(std::string(key_id), std::move(classical_public), std::move(classical_secret),
                    public_from_hex(pp), secret_from_hex(ps.value), std::move(fields), *clock_);
  } catch (const AbsentStoredValue&) {
    return std::nullopt;
  } catch (const std::exception& e) {
    std::throw_with_nested(KeyStorageError("Failed to load " + std::string(K::text.noun) + " keypair: " + e.what()));
  }
}

template <typename Record>
std::optional<Record> KeyManager::load_keypair_legacy(std::string_view key_id) {
  using K = KeypairKind<Record>;
  // Reads the layout without version numbers, with names such as "kem:store:metadata". It may
  // throw AbsentStoredValue and raw parse errors, and so depends on being called from within
  // load_keypair's try block.
  const std::optional<std::string> meta_text = read_entry(entry_name(K::text.type, key_id, "metadata"));
  if (!meta_text) return std::nullopt;
  const base::Json meta = base::loads(*meta_text);
  if (!meta.is_object()) absent();
  // Each key here is a single plain entry, also the post-quantum ones, so the chunk functions are
  // not used. Any missing component makes the whole pair absent.
  auto read = [&](std::string_view component) { return present(read_entry(entry_name(K::text.type, key_id, component))); };
  Bytes cp = public_from_hex(read(K::text.classical_public));
  const WipedText cs(read(K::text.classical_secret));
  SecureBuffer classical_secret = secret_from_hex(cs.value);
  Bytes pp = public_from_hex(read(K::text.pq_public));
  const WipedText ps(read(K::text.pq_secret));
  // This layout contributes a creation time and nothing else; the other version fields keep their
  // defaults.
  KeypairVersionFields fields;
  fields.created_at = required_time(meta, "created_at");
  return K::build(std::string(key_id), std::move(cp), std::move(classical_secret), std::move(pp),
                  secret_from_hex(ps.value), std::move(fields), *clock_);
}

std::optional<SigningKeypair> KeyManager::load_signing_keypair(std::string_view key_id,
                                                               std::optional<std::int64_t> version) {
  return load_keypair<SigningKeypair>(key_id, version);
}

std::optional<KEMKeypair> KeyManager::load_kem_keypair(std::string_view key_id, std::optional<std::int64_t> version) {
  return load_keypair<KEMKeypair>(key_id, version);
}

std::optional<std::pair<Bytes, Bytes>> KeyManager::get_signing_public_keys(std::string_view key_id) {
  // Loads the whole active pair, secrets included, and moves out the two public keys; the secrets
  // go with the local record at return. A damaged secret entry therefore makes this call fail too.
  auto kp = load_signing_keypair(key_id);
  if (!kp) return std::nullopt;
  return std::make_pair(std::move(kp->ed25519_public), std::move(kp->mldsa_public));
}

std::optional<std::pair<Bytes, Bytes>> KeyManager::get_kem_public_keys(std::string_view key_id) {
  auto kp = load_kem_keypair(key_id);
  if (!kp) return std::nullopt;
  return std::make_pair(std::move(kp->x25519_public), std::move(kp->kyber_public));
}

// --- deletion ---------------------------------------------------------------------------------

template <typename Record>
void KeyManager::delete_keypair(std::string_view key_id) {
  using K = KeypairKind<Record>;
  // Without a store there is nothing to delete, so the call does nothing, where loading and
  // storing would throw.
  if (!store_) return;
  const auto& log = key_management_logger();
  const std::string registry_name = entry_name(K::text.type, key_id, "registry");
  std::vector<std::int64_t> versions{1};
  // A registry that cannot be read leaves version 1; a versions member that
  // is no list of numbers stops the deletion.
  if (const std::optional<std::string> text = read_entry(registry_name); text && !text->empty()) {
    std::optional<base::Json> listed;
    try {
      const base::Json registry = object_from(*text, "the registry");
      if (auto it = registry.find("versions"); it != registry.end()) listed = *it;
    } catch (const std::exception& e) {
      log->debug("{} keypair registry parse for {} failed: {}", K::text.Noun, key_id, e.what());
    }
    // Outside the try block above, so a versions member that is not a list of integers throws
    // before the first removal. An empty list leaves just the registry and the unversioned names
    // to remove.
    if (listed) versions = registry_versions(*listed);
  }
  // Each removal stands alone: an entry that does not exist, or one that fails, is logged and the
  // others are still tried. Success therefore does not prove that everything is gone.
  auto remove_logged = [&](const std::string& name, auto&& on_failure) {
    try {
      store().remove(KEYRING_SERVICE, name);
    } catch (const std::exception& e) {
      on_failure(e);
    }
  };
  for (const std::int64_t version : versions) {
    const std::string prefix = entry_name(K::text.type, key_id, version_text(version));
    for (std::string_view component :
         {std::string_view("metadata"), K::text.classical_public, K::text.classical_secret}) {
      remove_logged(entry_name(prefix, component), [&](const std::exception& e) {
        log->debug("{} keypair component delete {}:{} failed: {}", K::text.Noun, prefix, component, e.what());
      });
    }
    keyring_delete_chunked(KEYRING_SERVICE, entry_name(prefix, K::text.pq_public));
    keyring_delete_chunked(KEYRING_SERVICE, entry_name(prefix, K::text.pq_secret));
  }
  // Removed after the versions it lists. If reading a chunk count throws in the loop above, the
  // registry is still there and a second call finds the same versions.
  remove_logged(registry_name, [&](const std::exception& e) {
    log->debug("{} keypair registry delete for {} failed: {}", K::text.Noun, key_id, e.what());
  });
  // Removes the unversioned names as well, since load_keypair would otherwise fall back to them
  // and the deleted key would seem to return. The rotation history entry is left in place.
  for (std::string_view component : {std::string_view("metadata"), K::text.classical_public,
                                     K::text.classical_secret, K::text.pq_public, K::text.pq_secret}) {
    remove_logged(entry_name(K::text.type, key_id, component), [&](const std::exception& e) {
      log->debug("{} keypair legacy delete {}:{} failed: {}", K::text.Noun, key_id, component, e.what());
    });
  }
}

void KeyManager::delete_signing_keypair(std::string_view key_id) { delete_keypair<SigningKeypair>(key_id); }
void KeyManager::delete_kem_keypair(std::string_view key_id) { delete_keypair<KEMKeypair>(key_id); }

// --- export and import -------------------------------------------------------------------------

namespace {

// Wipes every text member of a JSON object when the scope ends.
struct JsonTextWipe {
  // A reference, so the guard may be set up before the document is filled. The walk covers the top
  // level, which is where backup_document puts its text.
  base::Json& doc;
  ~JsonTextWipe() {
    if (!doc.is_object()) return;
    for (auto& [name, value] : doc.items()) {
      if (value.is_string()) secure_wipe_bytes(value.get_ref<std::string&>());
    }
  }
};

// Holds both secrets as hex text, so the caller must put a JsonTextWipe over the result. The
// version, status and expiry are not included; a backup carries the keys, the key id and the
// creation time.
template <typename Record>
base::Json backup_document(const Record& r) {
  using K = KeypairKind<Record>;
  base::Json doc = base::Json::object();
  doc["type"] = K::text.type;
  doc["key_id"] = r.key_id;
  doc[std::string(K::text.classical_public)] = hex_of(r.*K::classical_public_key);
  doc[std::string(K::text.classical_secret)] = hex_of(r.*K::classical_secret_key);
  doc[std::string(K::text.pq_public)] = hex_of(r.*K::pq_public_key);
  doc[std::string(K::text.pq_secret)] = hex_of(r.*K::pq_secret_key);
  doc["created_at"] = base::format_iso(r.created_at);
  return doc;
}

// Returns a reference into doc, which stays valid only while doc is unchanged; a value that must
// survive the wipe of doc has to be copied.
const std::string& backup_text(const base::Json& doc, std::string_view member) {
  auto it = doc.find(member);
  if (it == doc.end()) throw base::KeyError("'" + std::string(member) + "'");
  if (!it->is_string()) throw base::TypeError(std::string(member) + " is not text");
  return it->get_ref<const std::string&>();
}

// Reads back the members that backup_document writes. The creation time is the original one, while
// the other version fields start from their defaults, whatever version was exported.
template <typename Record>
Record record_from_backup(const base::Json& doc, const std::string& key_id, const base::Clock& clock) {
  using K = KeypairKind<Record>;
  Bytes cp = public_from_hex(backup_text(doc, K::text.classical_public));
  SecureBuffer cs = secret_from_hex(backup_text(doc, K::text.classical_secret));
  Bytes pp = public_from_hex(backup_text(doc, K::text.pq_public));
  SecureBuffer ps = secret_from_hex(backup_text(doc, K::text.pq_secret));
  KeypairVersionFields fields;
  fields.created_at = base::parse_timestamp(backup_text(doc, "created_at"));
  return K::build(key_id, std::move(cp), std::move(cs), std::move(pp), std::move(ps), std::move(fields), clock);
}

}  // namespace

Bytes KeyManager::export_keypair_encrypted(std::string_view key_id, ByteView password,
                                           std::string_view keypair_type) {
  base::Json doc;
  if (keypair_type == "signing") {
    // Loads without a version, so the active one is exported.
    auto kp = load_signing_keypair(key_id);
    if (!kp) throw KeyStorageError("Signing keypair '" + std::string(key_id) + "' not found");
    doc = backup_document(*kp);
  } else if (keypair_type == "kem") {
    auto kp = load_kem_keypair(key_id);
    if (!kp) throw KeyStorageError("KEM keypair '" + std::string(key_id) + "' not found");
    doc = backup_document(*kp);
  } else {
    throw KeyStorageError("Unknown keypair type: " + std::string(keypair_type));
  }
  const JsonTextWipe wipe_doc{doc};
  const Bytes salt = generate_salt();
  // The two cost values are not written into the backup. Import has to run with the same ones, or
  // it derives another key and decryption fails just as with a wrong password.
  const SecureBuffer key = derive_key_argon2(password, salt, MASTER_KEY_SIZE, backup_memory_cost_, backup_time_cost_);
  const WipedText plaintext(json_text(doc));
  const Bytes blob = encrypt_aes_gcm(plaintext.value, key);
  Bytes out;
  out.reserve(kBackupHeaderSize + blob.size());
  // Layout: one version byte, SALT_SIZE bytes of salt, then the sealed document. The salt is new
  // for every export, so the same password gives a different key each time, and it must travel in
  // clear because import needs it to derive the key.
  out.push_back(kBackupFormatVersion);
  out.insert(out.end(), salt.begin(), salt.end());
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

std::string KeyManager::import_keypair_encrypted(ByteView encrypted_data, ByteView password, bool store_in_keyring) {
  // Must come before the access to byte 0 and the two slices below, which rely on a full header
  // being there.
  if (encrypted_data.size() < kBackupHeaderSize) throw KeyStorageError("Encrypted data too short");
  if (encrypted_data[0] != kBackupFormatVersion) {
    throw KeyStorageError("Unsupported backup version: " + std::to_string(encrypted_data[0]));
  }
  const ByteView salt = encrypted_data.subview(1, SALT_SIZE);
  const ByteView sealed = encrypted_data.subview(kBackupHeaderSize);
  const SecureBuffer key = derive_key_argon2(password, salt, MASTER_KEY_SIZE, backup_memory_cost_, backup_time_cost_);
  SecureBuffer plaintext;
  try {
    plaintext = decrypt_aes_gcm(sealed, key);
  } catch (const DecryptionError&) {
    // AES-GCM verifies its tag and cannot tell a wrong password from altered data, so the message
    // offers the likelier cause as a question. Other exception types pass through unchanged.
    std::throw_with_nested(KeyStorageError("Failed to decrypt keypair backup. Wrong password?"));
  }
  base::Json doc;
  // Declared while doc is still empty, so the secrets are wiped on each exit after parsing,
  // including the throws below.
  const JsonTextWipe wipe_doc{doc};
  try {
    doc = base::loads(plaintext.str());
    if (!doc.is_object()) {
      throw base::TypeError(std::string("the backup is not a JSON object but ") + base::py_type_name(doc));
    }
  } catch (const std::exception&) {
    std::throw_with_nested(KeyStorageError("Corrupted keypair backup"));
  }
  // The text is no longer needed once parsed, so it is wiped now and not kept through the rest of
  // the import.
  plaintext.wipe();
  const auto type_it = doc.find("type");
  // A missing type reads as "None" and a value that is not text is rendered as text, so the
  // message below has something to name in either case.
  const std::string type =
      type_it == doc.end() ? "None" : (type_it->is_string() ? type_it->get<std::string>() : base::py_str(*type_it));
  if (type != "signing" && type != "kem") throw KeyStorageError("Unknown keypair type in backup: " + type);
  std::string key_id;
  try {
    key_id = backup_text(doc, "key_id");
  } catch (const std::exception&) {
    std::throw_with_nested(KeyStorageError("Corrupted keypair backup"));
  }
  if (type == "signing") {
    // The record is built even when nothing is stored, so hex, lengths and the creation time are
    // checked regardless. With store_in_keyring false the call thus acts as a test of the backup
    // and its password.
    SigningKeypair kp = record_from_backup<SigningKeypair>(doc, key_id, *clock_);
    // Goes through store_new_keypair, so an import does not overwrite a key id that already has a
    // pair of this kind.
    if (store_in_keyring) store_new_keypair(kp);
  } else {
    KEMKeypair kp = record_from_backup<KEMKeypair>(doc, key_id, *clock_);
    if (store_in_keyring) store_new_keypair(kp);
  }
  return key_id;
}

// --- versions and status -----------------------------------------------------------------------

std::optional<std::int64_t> KeyManager::get_current_version(std::string_view key_id, std::string_view keypair_type) {
  require_keyring();
  if (const auto text = read_entry(entry_name(keypair_type, key_id, "registry")); text && !text->empty()) {
    const base::Json registry = object_from(*text, "the registry");
    // Despite the method's name this reads active_version, not the registry's current_version,
    // which is the highest one listed. After version 1 is stored again over [1, 2, 3] the answer
    // is 1. A missing or null member gives nothing.
    auto it = registry.find("active_version");
    if (it == registry.end() || it->is_null()) return std::nullopt;
    const auto version = as_int64(*it);
    if (!version) throw base::TypeError("the registry's active_version is not an integer");
    return version;
  }
  const auto legacy = read_entry(entry_name(keypair_type, key_id, "metadata"));
  // A pair in the unversioned layout has no registry and counts as version 1. An unknown
  // keypair_type just leads to names that do not exist, so it gives nothing instead of an error.
  if (legacy && !legacy->empty()) return 1;
  return std::nullopt;
}

std::vector<std::int64_t> KeyManager::get_all_versions(std::string_view key_id, std::string_view keypair_type) {
  require_keyring();
  if (const auto text = read_entry(entry_name(keypair_type, key_id, "registry")); text && !text->empty()) {
    const base::Json registry = object_from(*text, "the registry");
    auto it = registry.find("versions");
    if (it == registry.end()) return {};
    std::vector<std::int64_t> versions = registry_versions(*it);
    // Sorted here as well, so callers get ascending order whatever the order in the stored list.
    std::sort(versions.begin(), versions.end());
    return versions;
  }
  const auto legacy = read_entry(entry_name(keypair_type, key_id, "metadata"));
  if (legacy && !legacy->empty()) return {1};
  return {};
}

std::optional<KeyStatus> KeyManager::get_key_status(std::string_view key_id, std::optional<std::int64_t> version,
                                                    std::string_view keypair_type) {
  // Every type other than "signing" is looked up as a KEM pair. The whole pair is loaded, so
  // damaged keys make this fail even though only the status is wanted. The expiry time plays no
  // part: an active key past its expiry still answers ACTIVE.
  if (keypair_type == "signing") {
    auto kp = load_signing_keypair(key_id, version);
    return kp ? std::optional<KeyStatus>(kp->status) : std::nullopt;
  }
  auto kp = load_kem_keypair(key_id, version);
  return kp ? std::optional<KeyStatus>(kp->status) : std::nullopt;
}

void KeyManager::set_key_status(std::string_view key_id, KeyStatus status, std::optional<std::int64_t> version,
                                std::string_view keypair_type, std::string_view /*notes*/) {
  require_keyring();
  // Without a version the active one is meant. The number is settled once here, so the read and
  // the write below concern the same entry.
  if (!version) {
    version = get_current_version(key_id, keypair_type);
    if (!version) throw KeyStorageError("Key not found: " + std::string(key_id));
  }
  const std::string name = entry_name(keypair_type, key_id, version_text(*version), "metadata");
  const std::optional<std::string> text = read_entry(name);
  if (!text) {
    throw KeyStorageError("Key version not found: " + std::string(key_id) + ":" + version_text(*version));
  }
  // Reads, changes and writes back the whole object, so members that this method does not know are
  // preserved. The keys and the registry are not touched: a revoked version stays the active one
  // until another is stored.
  base::Json meta = object_from(*text, "the version metadata");
  const auto old = meta.find("status");
  const bool was_rotated = old != meta.end() && old->is_string() && old->get<std::string>() == "rotated";
  meta["status"] = to_string(status);
  const base::Timestamp now = clock_->now();
  // rotated_at is set on the change to rotated, not when the status already was. Marking the same
  // version twice therefore keeps the first time.
  if (status == KeyStatus::ROTATED && !was_rotated) meta["rotated_at"] = base::format_iso(now);
  store().set(KEYRING_SERVICE, name, json_text(meta));
}

void KeyManager::revoke_key(std::string_view key_id, std::optional<std::int64_t> version,
                            std::string_view keypair_type, std::string_view notes) {
  set_key_status(key_id, KeyStatus::REVOKED, version, keypair_type, notes);
}

// --- rotation --------------------------------------------------------------------------------

template <typename Record>
Record KeyManager::rotate_keypair(std::string_view key_id, RotationReason reason, std::string_view notes,
                                  std::optional<base::Timestamp> expires_at) {
  using K = KeypairKind<Record>;
  // Loads the active version whatever its status, which emergency_rotate needs: it revokes that
  // version just before calling a rotation.
  std::optional<Record> current = load_keypair<Record>(key_id, std::nullopt);
  if (!current) throw KeyStorageError(std::string(K::text.Noun) + " keypair not found: " + std::string(key_id));
  const std::int64_t old_version = current->version;
  // Past every registered version: a version is never written over.
  std::int64_t highest = old_version;
  // The active version need not be the highest. With versions [1, 2, 3] and active 2, highest ends
  // as 3 and the new version is 4; counting from the active one would overwrite 3.
  if (const auto text = read_entry(entry_name(K::text.type, key_id, "registry")); text && !text->empty()) {
    const base::Json registry = object_from(*text, "the registry");
    if (auto it = registry.find("versions"); it != registry.end()) {
      for (const std::int64_t v : registry_versions(*it)) highest = std::max(highest, v);
    }
  }
  const std::int64_t new_version = highest + 1;
  const std::string old_id = std::string(key_id) + ":" + version_text(old_version);
  const std::string new_id = std::string(key_id) + ":" + version_text(new_version);

  // A revoked version must stay revoked. Setting it to rotated would hide that it was withdrawn.
  if (current->status != KeyStatus::REVOKED) {
    set_key_status(key_id, KeyStatus::ROTATED, old_version, K::text.type);
  }
  const std::string old_meta_name = entry_name(K::text.type, key_id, version_text(old_version), "metadata");
  // Read again from the store, because set_key_status has just rewritten the entry; an older copy
  // would undo the new status. A revoked version gets its successor and rotated_at here too. Its
  // keys stay stored, so it can still be loaded by number.
  if (const auto text = read_entry(old_meta_name); text && !text->empty()) {
    base::Json meta = object_from(*text, "the version metadata");
    meta["successor_id"] = new_id;
    meta["rotated_at"] = base::format_iso(clock_->now());
    store().set(KEYRING_SERVICE, old_meta_name, json_text(meta));
  }

  auto classical = K::generate_classical();
  auto pq = K::generate_pq();
  // One reading of the clock serves both creation and activation, so the two times of the new
  // version are equal.
  const base::Timestamp now = clock_->now();
  KeypairVersionFields fields;
  fields.created_at = now;
  fields.version = new_version;
  fields.status = KeyStatus::ACTIVE;
  fields.activated_at = now;
  fields.expires_at = expires_at;
  fields.predecessor_id = old_id;
  fields.rotation_reason = reason;
  Record fresh = K::build(std::string(key_id), std::move(classical.public_key), std::move(classical.secret_key),
                          std::move(pq.public_key), std::move(pq.secret_key), std::move(fields), *clock_);
  // Stores directly and not through store_new_keypair, which would refuse because the key id is in
  // use. This also makes the new version the active one.
  store_keypair(fresh);
  // Follows the store, so the history names a new version only after that version has been
  // written.
  record_rotation(key_id, K::text.type, old_version, new_version, reason, notes, current->public_key_fingerprint(),
                  fresh.public_key_fingerprint());
  return fresh;
}

SigningKeypair KeyManager::rotate_signing_keypair(std::string_view key_id, RotationReason reason,
                                                  std::string_view notes, std::optional<base::Timestamp> expires_at) {
  return rotate_keypair<SigningKeypair>(key_id, reason, notes, expires_at);
}

KEMKeypair KeyManager::rotate_kem_keypair(std::string_view key_id, RotationReason reason, std::string_view notes,
                                          std::optional<base::Timestamp> expires_at) {
  return rotate_keypair<KEMKeypair>(key_id, reason, notes, expires_at);
}

std::variant<SigningKeypair, KEMKeypair> KeyManager::emergency_rotate(std::string_view key_id,
                                                                      std::string_view keypair_type,
                                                                      std::string_view notes) {
  // The version is fixed before the status is changed, so the revocation hits the very version
  // that was found. If no pair exists the call ends before anything is written.
  std::optional<std::int64_t> version;
  if (keypair_type == "signing") {
    if (auto kp = load_signing_keypair(key_id)) version = kp->version;
  } else if (auto kp = load_kem_keypair(key_id)) {
    version = kp->version;
  }
  if (!version) throw KeyStorageError(base::py_title(keypair_type) + " keypair not found: " + std::string(key_id));
  // Revoking comes first, so the old key is already withdrawn if the rotation then fails. The
  // rotation sees the revoked status and leaves it.
  set_key_status(key_id, KeyStatus::REVOKED, version, keypair_type);
  if (keypair_type == "signing") return rotate_signing_keypair(key_id, RotationReason::COMPROMISE, notes);
  return rotate_kem_keypair(key_id, RotationReason::COMPROMISE, notes);
}

void KeyManager::record_rotation(std::string_view key_id, std::string_view keypair_type, std::int64_t old_version,
                                 std::int64_t new_version, RotationReason reason, std::string_view notes,
                                 std::string_view old_fingerprint, std::string_view new_fingerprint) {
  const std::string name = entry_name(keypair_type, key_id, "history");
  base::Json history = base::Json::array();
  // A missing or empty entry starts a new list. A history that is not an array throws, so it is
  // not replaced by a list with one item.
  if (const auto text = read_entry(name); text && !text->empty()) {
    history = base::loads(*text);
    if (!history.is_array()) {
      throw base::TypeError(std::string("the rotation history is not a JSON array but ") +
                            base::py_type_name(history));
    }
  }
  // Sixteen random bytes give an id of 32 hex digits, independent of the key and the versions.
  const Bytes id = base::random_bytes(kRotationIdBytes);
  RotationRecord record{.rotation_id = hex_of(id),
                        .key_id = std::string(key_id),
                        .old_version = old_version,
                        .new_version = new_version,
                        .rotated_at = clock_->now(),
                        .reason = reason,
                        .notes = std::string(notes),
                        .old_fingerprint = std::string(old_fingerprint),
                        .new_fingerprint = std::string(new_fingerprint)};
  // New records go to the end, so the stored order, and the one get_rotation_history returns, is
  // oldest first.
  history.push_back(record.to_dict());
  store().set(KEYRING_SERVICE, name, json_text(history));
}

std::vector<RotationRecord> KeyManager::get_rotation_history(std::string_view key_id, std::string_view keypair_type) {
  require_keyring();
  const auto text = read_entry(entry_name(keypair_type, key_id, "history"));
  if (!text) return {};
  const base::Json history = base::loads(*text);
  if (!history.is_array()) {
    throw base::TypeError(std::string("the rotation history is not a JSON array but ") + base::py_type_name(history));
  }
  std::vector<RotationRecord> out;
  for (const auto& item : history) out.push_back(RotationRecord::from_dict(item));
  return out;
}

// --- rotation policies ----------------------------------------------------------------------

namespace {

template <typename Record>
void add_report_key(std::vector<rotation::ReportKey>& keys, const std::optional<Record>& pair,
                    const std::string& key_id, const char* suffix, rotation::KeyType type) {
  // A key id may have a pair of one kind and not of the other, so a missing pair is left out of
  // the report instead of being an error.
  if (!pair) return;
  rotation::ReportKey key{key_id + suffix, type, rotation::DateTime{pair->created_at, 0}, std::nullopt};
  // A version above 1 came from a rotation, so its activation time is the time of the last
  // rotation. For version 1 the value stays unset.
  if (pair->version > 1 && pair->activated_at) key.last_rotated_at = rotation::DateTime{*pair->activated_at, 0};
  keys.push_back(std::move(key));
}

}  // namespace

rotation::ComplianceReport KeyManager::generate_compliance_report(const std::vector<std::string>& key_ids,
                                                                  const rotation::PolicyEnforcer& enforcer) {
  std::vector<rotation::ReportKey> keys;
  for (const std::string& key_id : key_ids) {
    // One key id gives up to two report entries: "store" becomes "store:signing" and "store:kem".
    // A pair that fails to load throws and ends the whole report.
    add_report_key(keys, load_signing_keypair(key_id), key_id, ":signing", rotation::KeyType::SIGNING);
    add_report_key(keys, load_kem_keypair(key_id), key_id, ":kem", rotation::KeyType::KEM);
  }
  return enforcer.generate_compliance_report(keys);
}

void KeyManager::store_policy_enforcer(const rotation::PolicyEnforcer& enforcer) {
  require_keyring();
  try {
    store().set(KEYRING_SERVICE, POLICY_ENFORCER_ENTRY, enforcer.to_json());
  } catch (const std::exception& e) {
    std::throw_with_nested(KeyStorageError(std::string("Failed to store policy enforcer: ") + e.what()));
  }
}

std::shared_ptr<rotation::PolicyEnforcer> KeyManager::load_policy_enforcer() {
  require_keyring();
  try {
    const std::optional<std::string> text = store().get(KEYRING_SERVICE, POLICY_ENFORCER_ENTRY);
    // Null means that nothing was ever saved, which get_or_create_policy_enforcer uses to decide
    // on a new enforcer. State that exists but cannot be read throws instead, so saved policies
    // are not silently replaced by defaults.
    if (!text) return nullptr;
    return std::make_shared<rotation::PolicyEnforcer>(rotation::PolicyEnforcer::from_json(*text, *clock_));
  } catch (const rotation::EnforcerStateDecodeError& e) {
    std::throw_with_nested(KeyStorageError(std::string("Corrupted policy enforcer data: ") + e.what()));
  } catch (const std::exception& e) {
    std::throw_with_nested(KeyStorageError(std::string("Failed to load policy enforcer: ") + e.what()));
  }
}

void KeyManager::delete_policy_enforcer() {
  // Removes the saved state only. The enforcer cached in this object stays, and
  // get_cached_policy_enforcer still returns it.
  if (!keyring_available()) return;
  try {
    store().remove(KEYRING_SERVICE, POLICY_ENFORCER_ENTRY);
  } catch (const std::exception& e) {
    key_management_logger()->debug("Policy enforcer state delete failed (may not exist): {}", e.what());
  }
}

bool KeyManager::has_stored_policies() {
  if (!keyring_available()) return false;
  try {
    // Tests that an entry exists, not that it can be decoded. A read that fails is logged and also
    // answers false.
    return store().get(KEYRING_SERVICE, POLICY_ENFORCER_ENTRY).has_value();
  } catch (const std::exception& e) {
    key_management_logger()->debug("Policy enforcer state read failed: {}", e.what());
    return false;
  }
}

std::shared_ptr<rotation::PolicyEnforcer> KeyManager::get_or_create_policy_enforcer(bool with_defaults) {
  // Neither stores nor caches the result: each call gives a separate object, and changes to it
  // last only once sync_policy_enforcer is called.
  if (auto stored = load_policy_enforcer()) return stored;
  auto enforcer = std::make_shared<rotation::PolicyEnforcer>(*clock_);
  // The signing and KEM defaults use the quarterly interval with BLOCK, the BIOS default the
  // annual one with WARN. With with_defaults false the new enforcer starts without these policies.
  if (with_defaults) {
    enforcer->add_policy(rotation::create_default_signing_policy(rotation::INTERVAL_QUARTERLY,
                                                                 rotation::PolicyAction::BLOCK, *clock_));
    enforcer->add_policy(rotation::create_default_kem_policy(rotation::INTERVAL_QUARTERLY,
                                                             rotation::PolicyAction::BLOCK, *clock_));
    enforcer->add_policy(rotation::create_default_bios_policy(rotation::INTERVAL_ANNUAL,
                                                              rotation::PolicyAction::WARN, *clock_));
  }
  return enforcer;
}

void KeyManager::sync_policy_enforcer(std::shared_ptr<rotation::PolicyEnforcer> enforcer) {
  if (!enforcer) throw base::ValueError("enforcer must not be null");
  // Saves before caching, so if the store fails, the cache keeps the previous enforcer. The lock
  // is taken afterwards, which keeps slow store access from blocking threads that need keys.
  store_policy_enforcer(*enforcer);
  std::lock_guard<std::mutex> lock(mu_);
  // The cache shares the object with the caller. Later changes through the caller's pointer show
  // up in the cache at once but reach the store only with the next sync.
  cached_policy_enforcer_ = std::move(enforcer);
}

std::shared_ptr<rotation::PolicyEnforcer> KeyManager::get_cached_policy_enforcer() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cached_policy_enforcer_;
}

// --- recovery codes -------------------------------------------------------------------------

std::vector<std::string> generate_recovery_codes(int count, int length) {
  std::vector<std::string> codes;
  for (int n = 0; n < count; ++n) {
    // Tested inside the loop, so a count of 0 or less returns an empty list whatever the length
    // is.
    if (length < 0) throw base::ValueError("negative argument not allowed");
    const Bytes random = base::random_bytes(static_cast<std::size_t>(length));
    std::string chars;
    for (const std::uint8_t b : random) chars += RECOVERY_CODE_ALPHABET[b % RECOVERY_CODE_ALPHABET.size()];
    // Splits the characters around a hyphen, which does not count towards length. Length 8 gives 4
    // and 4 characters, 9 gives 4 and 5, since the division rounds down.
    const std::size_t mid = static_cast<std::size_t>(length) / 2;
    codes.push_back(chars.substr(0, mid) + "-" + chars.substr(mid));
  }
  return codes;
}

// Hyphens are dropped and letters raised to upper case before hashing, so "ab12-cd34" and
// "AB12CD34" give the same hash and users may type either. Other characters, spaces included,
// count. Changing these steps would make stored hashes stop matching.
std::string hash_recovery_code(std::string_view code) {
  std::string bare;
  for (const char c : code) {
    if (c != '-') bare += c;
  }
  return base::sha256_hex(base::py_upper(bare));
}

}  // namespace orvel::security::crypto
