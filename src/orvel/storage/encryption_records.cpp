// Storage encryption vocabulary: states, envelope records and their metadata
// rows, the envelope reader, and the module checks.
#include <nlohmann/json.hpp>

#include <atomic>

#include "orvel/base/digest.hpp"
#include "orvel/base/text.hpp"
#include "orvel/security/crypto/hardware_fingerprint.hpp"
#include "orvel/security/crypto/key_wrap.hpp"
#include "orvel/security/crypto/symmetric.hpp"
#include "orvel/storage/encryption.hpp"
#include "orvel/storage/encryption_internal.hpp"

namespace orvel::storage {

namespace crypto = security::crypto;

namespace encryption_detail {

// Turns the results of key operations into the text rows of a store's metadata, reads the
// post-quantum envelope back from such rows, and checks passphrases and crypto support. Each
// result type lists its own rows and adds six more when it carries an envelope; read_pq_envelope
// looks up the same six keys and refuses rows that disagree with the version stamp. The helpers in
// encryption_detail serve the other storage encryption sources. What stays alive between calls is
// the logger reference and the cached answer of _check_crypto.
const base::Logger& logger() {
  static const base::Logger& log = base::get_logger("orvel.storage.encryption");
  return log;
}

std::string b64(ByteView bytes) { return base::base64_encode(bytes.data(), bytes.size()); }

void require_password_length(const Password& password) {
  if (password.length() < STORAGE_MIN_PASSWORD_LENGTH) {
    throw StorageEncryptionError("Password must be at least " + std::to_string(STORAGE_MIN_PASSWORD_LENGTH) +
                                 " characters");
  }
}

void require_pq_mode(std::string_view pq_mode) {
  if (pq_mode != "auto" && pq_mode != "require" && pq_mode != "off") {
    throw StorageEncryptionError("Unknown pq_mode: " + base::py_repr(pq_mode));
  }
}

std::string fingerprint_hash_text(ByteView fingerprint) {
  const crypto::Fingerprint record = crypto::fingerprint_record(fingerprint);
  return base::hex_encode(record.data(), record.size());
}

}  // namespace encryption_detail

const char* to_string(StorageEncryptionState state) noexcept {
  switch (state) {
    case StorageEncryptionState::DISABLED: return "disabled";
    case StorageEncryptionState::LOCKED: return "locked";
    case StorageEncryptionState::UNLOCKED: return "unlocked";
  }
  return "disabled";
}

// ---- records ---------------------------------------------------------------------------------

MetadataEntries PQEnvelope::metadata_entries() const {
  // Position ties a key to its field, and read_pq_envelope rebuilds the envelope by the same
  // positions: index 3 is the post-quantum ciphertext in both. A change of order has to be made in
  // both places.
  return {{std::string(METADATA_KEYS[0]), kem_algorithm},
          {std::string(METADATA_KEYS[1]), kem_classical_public},
          {std::string(METADATA_KEYS[2]), kem_pq_public},
          {std::string(METADATA_KEYS[3]), kem_pq_ciphertext},
          {std::string(METADATA_KEYS[4]), kem_classical_ephemeral_public},
          {std::string(METADATA_KEYS[5]), kem_sk_wrapped}};
}

namespace {

void append_envelope(MetadataEntries& entries, const std::optional<PQEnvelope>& pq) {
  // A classical result gets no envelope rows at all; even one non-empty row under another stamp
  // makes read_pq_envelope refuse the store.
  if (!pq) return;
  for (auto& entry : pq->metadata_entries()) entries.push_back(std::move(entry));
}

}  // namespace

MetadataEntries FirstBootResult::metadata_entries() const {
  MetadataEntries entries{{"encrypted", "true"},
                          {"encryption_version", encryption_version},
                          {"wrapped_dek", wrapped_dek},
                          {"wrapped_dek_recovery", wrapped_dek_recovery},
                          {"hw_fingerprint_hash", hw_fingerprint_hash}};
  append_envelope(entries, pq);
  return entries;
}

MetadataEntries PQUpgradeResult::metadata_entries() const {
  MetadataEntries entries{{"encryption_version", encryption_version}, {"wrapped_dek", wrapped_dek}};
  append_envelope(entries, pq);
  return entries;
}

MetadataEntries DEKRotationResult::metadata_entries() const {
  // Both wraps are replaced together since both hold the data key: a recovery wrap left behind
  // would open the old one.
  MetadataEntries entries{{"encryption_version", encryption_version},
                          {"wrapped_dek", new_wrapped_dek},
                          {"wrapped_dek_recovery", new_wrapped_dek_recovery}};
  append_envelope(entries, pq);
  return entries;
}

MetadataEntries KEKRotationResult::metadata_entries() const {
  // The new wrap opens with a KEK derived from the new salt, so these rows have to be stored
  // together: with the wrap written but not the salt, the passphrase no longer opens the store.
  MetadataEntries entries{{"encryption_version", encryption_version},
                          {"wrapped_dek", new_wrapped_dek},
                          {"wrapped_dek_recovery", new_wrapped_dek_recovery},
                          {"encryption_salt", new_salt},
                          {"hw_fingerprint_hash", hw_fingerprint_hash}};
  append_envelope(entries, pq);
  return entries;
}

base::Json EncryptionStatus::to_dict() const {
  base::Json out = base::Json::object();
  out["state"] = state;
  out["unlocked"] = unlocked;
  out["crypto_available"] = crypto_available;
  out["version"] = version;
  out["post_quantum"] = post_quantum;
  out["pq_backend_available"] = pq_backend_available;
  out["kem_algorithm"] = kem_algorithm;
  // The two optional fields are left out of the object when unset, as get_status leaves them while
  // no key is held; a reader has to test for their presence.
  if (key_protected) out["key_protected"] = *key_protected;
  if (needs_revalidation) out["needs_revalidation"] = *needs_revalidation;
  return out;
}

// ---- the envelope reader -----------------------------------------------------------------------

std::optional<PQEnvelope> read_pq_envelope(const MetadataGetter& getter) {
  const std::string stamp = getter("encryption_version").value_or("");
  // Every key is asked for, whatever the first answers were.
  std::array<std::string, PQEnvelope::METADATA_KEYS.size()> values;
  std::vector<std::string> present, missing;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string_view key = PQEnvelope::METADATA_KEYS[i];
    // An absent row and an empty one count alike as missing.
    values[i] = getter(key).value_or("");
    (values[i].empty() ? missing : present).emplace_back(key);
  }
  auto joined = [](const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k;
    return out;
  };
  // Stamp and rows must agree. Another stamp with no rows means a classical store and gives
  // nullopt; with one row or more it is refused, since treating it as classical would hide the
  // envelope. Under the 3.0 stamp all six are required, so five present and one missing is refused
  // too.
  if (stamp != STORAGE_ENCRYPTION_VERSION_V3) {
    if (present.empty()) return std::nullopt;
    throw StorageMalformedInput(
        "store is stamped encryption_version=" + (stamp.empty() ? std::string("'absent'") : base::py_repr(stamp)) +
        " but carries post-quantum envelope material (" + joined(present) +
        ") -- the version stamp was flipped over a V3 store (or a downgrade was attempted without removing the "
        "envelope). Set encryption_version back to '3.0' in the store's metadata table, or restore the store "
        "from a backup, before opening it.");
  }
  if (!missing.empty()) {
    throw StorageMalformedInput("V3 store is missing part of its post-quantum envelope (" + joined(missing) +
                                ") -- metadata is corrupted or was tampered with; refusing a silent downgrade to "
                                "the classical chain");
  }
  return PQEnvelope{values[0], values[1], values[2], values[3], values[4], values[5]};
}

// ---- passphrases and module checks ---------------------------------------------------------------

std::size_t Password::length() const {
  // Bytes are counted for a byte passphrase, code points for a text: "pässwörd" has 10 bytes of
  // UTF-8 but a length of 8. Text that is not valid UTF-8 is refused before the count.
  if (!text_) return bytes_.size();
  base::require_utf8(bytes_.str());
  return base::cp_len(bytes_.str());
}

void _check_password_shell_artifacts(const Password& password) {
  if (!password.is_text()) return;
  static constexpr std::pair<std::string_view, std::string_view> kShellEscapePatterns[] = {
      {"\\!", "backslash-bang (bash history expansion)"},
      {"\\$", "backslash-dollar (shell variable expansion)"},
      {"\\`", "backslash-backtick (shell command substitution)"},
  };
  const std::string_view text = password.text();
  // Warns and goes on; the passphrase is neither changed nor logged, just the pattern found. A
  // text with \! twice and \$ once gives two warnings, one for each pattern.
  for (const auto& [pattern, description] : kShellEscapePatterns) {
    if (text.find(pattern) == std::string_view::npos) continue;
    encryption_detail::logger()->warn(
        "[SEC-3] Password contains '{}' ({}). This may indicate shell escape corruption. Verify the password was "
        "not mangled by a shell interpreter.",
        pattern, description);
  }
}

bool _check_crypto() {
  // -1 unknown, 0 missing, 1 available.
  static std::atomic<int> cached{-1};
  // The first answer is kept for the life of the process. Threads that arrive together before it
  // is stored may each run the check, and log the warning, on their own; no lock is needed because
  // each stores a complete answer.
  const int known = cached.load(std::memory_order_acquire);
  if (known >= 0) return known == 1;
  const bool available = crypto::CRYPTOGRAPHY_AVAILABLE && crypto::ARGON2_AVAILABLE && crypto::key_wrap_available();
  if (!available) {
    encryption_detail::logger()->warn("[SEC-3] Crypto primitives not available -- storage encryption disabled");
  }
  cached.store(available ? 1 : 0, std::memory_order_release);
  return available;
}

}  // namespace orvel::storage
