/* A stand-in for liboqs in tests: the same C functions and the same leading
 * fields of OQS_KEM and OQS_SIG, with toy algorithms of the real sizes. It is
 * NOT cryptography: anyone holding a public key can recover what it protects.
 *
 * Known mechanisms and their sizes:
 *   Kyber1024, ML-KEM-1024  public 1568, secret 3168, ciphertext 1568, secret 32
 *   ML-DSA-65               public 1952, secret 4032, signature 3309
 *   Dilithium3              public 1952, secret 4000, signature 3293
 * Names are matched without regard to case, as liboqs does.
 *
 * The toy KEM keeps the public key at byte 1536 of the secret key (the FIPS
 * 203 layout) and rejects implicitly: a ciphertext that was not made for the
 * key decapsulates to a pseudo-random secret derived from the key's last 32
 * bytes. A toy signature is a hash of the public key and the message, spread
 * over the signature length, so it fails for any other message, key or length.
 *
 * Read from the process environment at every call:
 *   FAKE_OQS_KEMS  comma-separated KEM names listed and enabled
 *                  (default "Kyber1024,ML-KEM-1024"; may be empty)
 *   FAKE_OQS_SIGS  the same for signatures (default "ML-DSA-65,Dilithium3")
 *   FAKE_OQS_FAIL  one failing operation: kem_list, sig_list, kem_new,
 *                  sig_new, kem_keypair, kem_encaps, kem_decaps, sig_keypair,
 *                  sig_sign, sig_verify; or kem_sizes / sig_sizes, which make
 *                  new instances state a public key one byte short.
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <openssl/rand.h>
#include <openssl/evp.h>

typedef enum { OQS_ERROR = -1, OQS_SUCCESS = 0 } OQS_STATUS;

typedef struct OQS_KEM {
  const char *method_name;
  const char *alg_version;
  uint8_t claimed_nist_level;
  bool ind_cca;
  size_t length_public_key;
  size_t length_secret_key;
  size_t length_ciphertext;
  size_t length_shared_secret;
} OQS_KEM;

typedef struct OQS_SIG {
  const char *method_name;
  const char *alg_version;
  uint8_t claimed_nist_level;
  bool euf_cma;
  bool suf_cma;
  bool sig_with_ctx_support;
  size_t length_public_key;
  size_t length_secret_key;
  size_t length_signature;
} OQS_SIG;

#define MAX_NAMES 16
#define MAX_NAME_LEN 64
#define SEED 32

static int init_calls = 0;

/* How often OQS_init ran: once per opening of this library. */
int fake_oqs_init_count(void) { return __atomic_load_n(&init_calls, __ATOMIC_SEQ_CST); }

void OQS_init(void) { __atomic_add_fetch(&init_calls, 1, __ATOMIC_SEQ_CST); }

const char *OQS_version(void) { return "0.0.0-fake"; }

static bool failing(const char *op) {
  const char *f = getenv("FAKE_OQS_FAIL");
  return f != NULL && strcmp(f, op) == 0;
}

/* The names of `var` (or `fallback`), split at commas, into thread-local
 * storage; returns their number. */
typedef struct {
  char names[MAX_NAMES][MAX_NAME_LEN];
  size_t count;
} name_list;

static size_t read_names(const char *var, const char *fallback, name_list *out) {
  const char *v = getenv(var);
  if (v == NULL) v = fallback;
  out->count = 0;
  while (*v != '\0' && out->count < MAX_NAMES) {
    const char *comma = strchr(v, ',');
    size_t len = comma != NULL ? (size_t)(comma - v) : strlen(v);
    if (len > 0 && len < MAX_NAME_LEN) {
      memcpy(out->names[out->count], v, len);
      out->names[out->count][len] = '\0';
      out->count++;
    }
    if (comma == NULL) break;
    v = comma + 1;
  }
  return out->count;
}

static _Thread_local name_list kem_names;
static _Thread_local name_list sig_names;

#define DEFAULT_KEMS "Kyber1024,ML-KEM-1024"
#define DEFAULT_SIGS "ML-DSA-65,Dilithium3"

static bool listed(const name_list *list, const char *name) {
  for (size_t i = 0; i < list->count; ++i)
    if (strcasecmp(list->names[i], name) == 0) return true;
  return false;
}

/* --- toy hashing ----------------------------------------------------------- */

/* SHA-256 over label || a || b. */
static void hash3(uint8_t out[32], const char *label, const uint8_t *a, size_t alen, const uint8_t *b,
                  size_t blen) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), NULL);
  EVP_DigestUpdate(ctx, label, strlen(label));
  if (alen > 0) EVP_DigestUpdate(ctx, a, alen);
  if (blen > 0) EVP_DigestUpdate(ctx, b, blen);
  EVP_DigestFinal_ex(ctx, out, NULL);
  EVP_MD_CTX_free(ctx);
}

/* `len` bytes expanded from a 32-byte seed in counter mode. */
static void expand(uint8_t *out, size_t len, const char *label, const uint8_t seed[32]) {
  uint8_t block[32];
  uint32_t counter = 0;
  while (len > 0) {
    uint8_t c[4] = {(uint8_t)(counter >> 24), (uint8_t)(counter >> 16), (uint8_t)(counter >> 8), (uint8_t)counter};
    hash3(block, label, seed, 32, c, 4);
    size_t n = len < 32 ? len : 32;
    memcpy(out, block, n);
    out += n;
    len -= n;
    counter++;
  }
}

/* --- KEM ---------------------------------------------------------------------- */

typedef struct {
  const char *name;
  size_t pk, sk, ct, ss;
} kem_sizes;

static const kem_sizes known_kems[] = {
    {"Kyber1024", 1568, 3168, 1568, 32},
    {"ML-KEM-1024", 1568, 3168, 1568, 32},
};

int OQS_KEM_alg_count(void) { return (int)read_names("FAKE_OQS_KEMS", DEFAULT_KEMS, &kem_names); }

const char *OQS_KEM_alg_identifier(size_t i) {
  if (failing("kem_list")) return NULL;
  read_names("FAKE_OQS_KEMS", DEFAULT_KEMS, &kem_names);
  return i < kem_names.count ? kem_names.names[i] : NULL;
}

int OQS_KEM_alg_is_enabled(const char *name) {
  name_list list;
  read_names("FAKE_OQS_KEMS", DEFAULT_KEMS, &list);
  return listed(&list, name) ? 1 : 0;
}

OQS_KEM *OQS_KEM_new(const char *name) {
  if (failing("kem_new") || !OQS_KEM_alg_is_enabled(name)) return NULL;
  for (size_t i = 0; i < sizeof known_kems / sizeof known_kems[0]; ++i) {
    if (strcasecmp(known_kems[i].name, name) != 0) continue;
    OQS_KEM *kem = calloc(1, sizeof *kem);
    if (kem == NULL) return NULL;
    kem->method_name = known_kems[i].name;
    kem->alg_version = "fake";
    kem->claimed_nist_level = 5;
    kem->ind_cca = true;
    kem->length_public_key = known_kems[i].pk - (failing("kem_sizes") ? 1 : 0);
    kem->length_secret_key = known_kems[i].sk;
    kem->length_ciphertext = known_kems[i].ct;
    kem->length_shared_secret = known_kems[i].ss;
    return kem;
  }
  return NULL;
}

void OQS_KEM_free(OQS_KEM *kem) { free(kem); }

/* Secret key: inner (sk - pk - 64 bytes, starting with a seed) || pk ||
 * H(pk) || z. The public key is expanded from the seed. */
OQS_STATUS OQS_KEM_keypair(const OQS_KEM *kem, uint8_t *pk, uint8_t *sk) {
  if (failing("kem_keypair")) return OQS_ERROR;
  const size_t inner = kem->length_secret_key - kem->length_public_key - 64;
  if (RAND_bytes(sk, (int)inner) != 1) return OQS_ERROR;
  expand(pk, kem->length_public_key, "pk", sk);
  memcpy(sk + inner, pk, kem->length_public_key);
  hash3(sk + inner + kem->length_public_key, "hpk", pk, kem->length_public_key, NULL, 0);
  if (RAND_bytes(sk + kem->length_secret_key - 32, 32) != 1) return OQS_ERROR;
  return OQS_SUCCESS;
}

/* Ciphertext: (m xor H("mask", pk)) || expand(H(pk, m)); secret H(m, H(ct)). */
static void kem_ciphertext(const OQS_KEM *kem, uint8_t *ct, const uint8_t *pk, const uint8_t m[32]) {
  uint8_t mask[32], bind[32];
  hash3(mask, "mask", pk, kem->length_public_key, NULL, 0);
  for (int i = 0; i < 32; ++i) ct[i] = m[i] ^ mask[i];
  hash3(bind, "bind", pk, kem->length_public_key, m, 32);
  expand(ct + 32, kem->length_ciphertext - 32, "ct", bind);
}

static void kem_secret(const OQS_KEM *kem, uint8_t *ss, const uint8_t m[32], const uint8_t *ct) {
  uint8_t hct[32];
  hash3(hct, "hct", ct, kem->length_ciphertext, NULL, 0);
  hash3(ss, "ss", m, 32, hct, 32);
}

OQS_STATUS OQS_KEM_encaps(const OQS_KEM *kem, uint8_t *ct, uint8_t *ss, const uint8_t *pk) {
  if (failing("kem_encaps")) return OQS_ERROR;
  uint8_t m[32];
  if (RAND_bytes(m, 32) != 1) return OQS_ERROR;
  kem_ciphertext(kem, ct, pk, m);
  kem_secret(kem, ss, m, ct);
  return OQS_SUCCESS;
}

OQS_STATUS OQS_KEM_decaps(const OQS_KEM *kem, uint8_t *ss, const uint8_t *ct, const uint8_t *sk) {
  if (failing("kem_decaps")) return OQS_ERROR;
  const size_t inner = kem->length_secret_key - kem->length_public_key - 64;
  const uint8_t *pk = sk + inner;
  const uint8_t *z = sk + kem->length_secret_key - 32;
  uint8_t mask[32], m[32];
  hash3(mask, "mask", pk, kem->length_public_key, NULL, 0);
  for (int i = 0; i < 32; ++i) m[i] = ct[i] ^ mask[i];
  uint8_t *expected = malloc(kem->length_ciphertext);
  if (expected == NULL) return OQS_ERROR;
  kem_ciphertext(kem, expected, pk, m);
  const bool ok = memcmp(expected, ct, kem->length_ciphertext) == 0;
  free(expected);
  if (ok) {
    kem_secret(kem, ss, m, ct);
  } else {
    hash3(ss, "reject", z, 32, ct, kem->length_ciphertext);
  }
  return OQS_SUCCESS;
}

/* --- signatures --------------------------------------------------------------- */

typedef struct {
  const char *name;
  size_t pk, sk, sig;
} sig_sizes;

static const sig_sizes known_sigs[] = {
    {"ML-DSA-65", 1952, 4032, 3309},
    {"Dilithium3", 1952, 4000, 3293},
};

int OQS_SIG_alg_count(void) { return (int)read_names("FAKE_OQS_SIGS", DEFAULT_SIGS, &sig_names); }

const char *OQS_SIG_alg_identifier(size_t i) {
  if (failing("sig_list")) return NULL;
  read_names("FAKE_OQS_SIGS", DEFAULT_SIGS, &sig_names);
  return i < sig_names.count ? sig_names.names[i] : NULL;
}

int OQS_SIG_alg_is_enabled(const char *name) {
  name_list list;
  read_names("FAKE_OQS_SIGS", DEFAULT_SIGS, &list);
  return listed(&list, name) ? 1 : 0;
}

OQS_SIG *OQS_SIG_new(const char *name) {
  if (failing("sig_new") || !OQS_SIG_alg_is_enabled(name)) return NULL;
  for (size_t i = 0; i < sizeof known_sigs / sizeof known_sigs[0]; ++i) {
    if (strcasecmp(known_sigs[i].name, name) != 0) continue;
    OQS_SIG *sig = calloc(1, sizeof *sig);
    if (sig == NULL) return NULL;
    sig->method_name = known_sigs[i].name;
    sig->alg_version = "fake";
    sig->claimed_nist_level = 3;
    sig->euf_cma = true;
    sig->length_public_key = known_sigs[i].pk - (failing("sig_sizes") ? 1 : 0);
    sig->length_secret_key = known_sigs[i].sk;
    sig->length_signature = known_sigs[i].sig;
    return sig;
  }
  return NULL;
}

void OQS_SIG_free(OQS_SIG *sig) { free(sig); }

/* Secret key: seed || pk || padding. */
OQS_STATUS OQS_SIG_keypair(const OQS_SIG *sig, uint8_t *pk, uint8_t *sk) {
  if (failing("sig_keypair")) return OQS_ERROR;
  if (RAND_bytes(sk, SEED) != 1) return OQS_ERROR;
  expand(pk, sig->length_public_key, "sigpk", sk);
  memcpy(sk + SEED, pk, sig->length_public_key);
  expand(sk + SEED + sig->length_public_key, sig->length_secret_key - SEED - sig->length_public_key, "sigpad", sk);
  return OQS_SUCCESS;
}

static void toy_signature(const OQS_SIG *sig, uint8_t *out, const uint8_t *message, size_t message_len,
                          const uint8_t *pk) {
  uint8_t digest[32];
  hash3(digest, "sig", pk, sig->length_public_key, message, message_len);
  expand(out, sig->length_signature, "sigbody", digest);
}

OQS_STATUS OQS_SIG_sign(const OQS_SIG *sig, uint8_t *signature, size_t *signature_len, const uint8_t *message,
                        size_t message_len, const uint8_t *sk) {
  if (failing("sig_sign")) return OQS_ERROR;
  toy_signature(sig, signature, message, message_len, sk + SEED);
  *signature_len = sig->length_signature;
  return OQS_SUCCESS;
}

OQS_STATUS OQS_SIG_verify(const OQS_SIG *sig, const uint8_t *message, size_t message_len, const uint8_t *signature,
                          size_t signature_len, const uint8_t *pk) {
  if (failing("sig_verify") || signature_len != sig->length_signature) return OQS_ERROR;
  uint8_t *expected = malloc(sig->length_signature);
  if (expected == NULL) return OQS_ERROR;
  toy_signature(sig, expected, message, message_len, pk);
  const bool ok = memcmp(expected, signature, signature_len) == 0;
  free(expected);
  return ok ? OQS_SUCCESS : OQS_ERROR;
}
