// AES-256-GCM in pieces.
#include "orvel/security/crypto/gcm_stream.hpp"

#include <openssl/evp.h>

#include <climits>

#include "orvel/security/crypto/symmetric.hpp"

namespace orvel::security::crypto {

namespace {

struct GcmCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using GcmCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, GcmCtxFree>;

// Pieces fed to one EVP update call (its length is an int).
constexpr std::size_t GCM_STREAM_PIECE = std::size_t{1} << 28;

// Set-up shared by both directions. Error selects the exception type, so the sealer throws
// EncryptionError and the opener DecryptionError from the same steps. The key is checked before
// the nonce, so its error wins when both are wrong.
template <typename Error>
GcmCtxPtr start_gcm(bool encrypting, ByteView key, ByteView nonce, ByteView associated_data) {
  validate_key(key);
  if (nonce.size() != AES_NONCE_SIZE) throw Error("Nonce must be 12 bytes");
  GcmCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw Error("EVP_CIPHER_CTX_new failed");
  // No IV length is set on the context, so EVP reads its GCM default of 12 bytes from the nonce;
  // the size check above keeps that read inside the view.
  const EVP_CIPHER* cipher = EVP_aes_256_gcm();
  int ok = encrypting ? EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data())
                      : EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data());
  if (ok != 1) throw Error(encrypting ? "Encryption failed: cipher set-up" : "Decryption failed: cipher set-up");
  const std::uint8_t* p = associated_data.data();
  std::size_t left = associated_data.size();
  // A null output pointer tells EVP that the input is associated data. The pieces keep the length
  // within an int: 600 MiB goes in as 256, 256 and 88 MiB. Empty associated data makes no call.
  while (left > 0) {
    const int n = static_cast<int>(left < GCM_STREAM_PIECE ? left : GCM_STREAM_PIECE);
    int written = 0;
    ok = encrypting ? EVP_EncryptUpdate(ctx.get(), nullptr, &written, p, n)
                    : EVP_DecryptUpdate(ctx.get(), nullptr, &written, p, n);
    if (ok != 1) throw Error(encrypting ? "Encryption failed: associated data" : "Decryption failed: associated data");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return ctx;
}

template <typename Error>
void gcm_update(EVP_CIPHER_CTX* ctx, bool encrypting, std::string_view in, std::string& out) {
  // Earlier contents of out are kept and the new bytes start at base. The resize may move the
  // buffer, so the input must not be a view into out. If a piece fails, out stays at its enlarged
  // size.
  const std::size_t base = out.size();
  out.resize(base + in.size());
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + base);
  const auto* src = reinterpret_cast<const std::uint8_t*>(in.data());
  std::size_t left = in.size();
  while (left > 0) {
    const int n = static_cast<int>(left < GCM_STREAM_PIECE ? left : GCM_STREAM_PIECE);
    int written = 0;
    const int ok = encrypting ? EVP_EncryptUpdate(ctx, dst, &written, src, n)
                              : EVP_DecryptUpdate(ctx, dst, &written, src, n);
    // GCM turns n input bytes into exactly n output bytes, which is why both pointers can advance
    // by the same amount.
    if (ok != 1 || written != n) throw Error(encrypting ? "Encryption failed: update" : "Decryption failed: update");
    dst += n;
    src += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

struct GcmStreamSealer::State {
  GcmCtxPtr ctx;
};

GcmStreamSealer::GcmStreamSealer(ByteView key, ByteView nonce, ByteView associated_data)
    : state_(std::make_unique<State>()) {
  state_->ctx = start_gcm<EncryptionError>(true, key, nonce, associated_data);
}
GcmStreamSealer::~GcmStreamSealer() = default;

void GcmStreamSealer::update(std::string_view plaintext, std::string& out) {
  // A null context is the mark of a finished stream; finish() sets it.
  if (!state_->ctx) throw EncryptionError("Encryption failed: the stream is finished");
  gcm_update<EncryptionError>(state_->ctx.get(), true, plaintext, out);
}

std::string GcmStreamSealer::finish() {
  if (!state_->ctx) throw EncryptionError("Encryption failed: the stream is finished");
  std::uint8_t rest[32];
  int written = 0;
  // GCM holds back no partial block, so the final call has nothing to write and any output counts
  // as a failure. It must come before the tag is read, because it completes the tag.
  if (EVP_EncryptFinal_ex(state_->ctx.get(), rest, &written) != 1 || written != 0)
    throw EncryptionError("Encryption failed: final block");
  std::string tag(AES_TAG_SIZE, '\0');
  if (EVP_CIPHER_CTX_ctrl(state_->ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(AES_TAG_SIZE), tag.data()) != 1)
    throw EncryptionError("Encryption failed: tag");
  state_->ctx.reset();
  return tag;
}

struct GcmStreamOpener::State {
  GcmCtxPtr ctx;
};

GcmStreamOpener::GcmStreamOpener(ByteView key, ByteView nonce, ByteView associated_data)
    : state_(std::make_unique<State>()) {
  state_->ctx = start_gcm<DecryptionError>(false, key, nonce, associated_data);
}
GcmStreamOpener::~GcmStreamOpener() = default;

void GcmStreamOpener::update(std::string_view ciphertext, std::string& out) {
  if (!state_->ctx) throw DecryptionError("Decryption failed: the stream is finished");
  gcm_update<DecryptionError>(state_->ctx.get(), false, ciphertext, out);
}

void GcmStreamOpener::finish(std::string_view tag) {
  if (!state_->ctx) throw DecryptionError("Decryption failed: the stream is finished");
  // A tag of the wrong length gives the same error as a wrong tag. It is rejected before the
  // context is touched, so the stream is still open afterwards.
  if (tag.size() != AES_TAG_SIZE) throw AuthenticationError("Decryption failed: authentication error");
  // The control call takes a non-const pointer, hence the copy. The tag has to be set before the
  // final call, which does the comparison.
  std::string copy(tag);
  if (EVP_CIPHER_CTX_ctrl(state_->ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(AES_TAG_SIZE), copy.data()) != 1)
    throw DecryptionError("Decryption failed: tag");
  std::uint8_t rest[32];
  int written = 0;
  const int ok = EVP_DecryptFinal_ex(state_->ctx.get(), rest, &written);
  // Released before the result is examined, so a tag that fails also ends the stream and a second
  // finish() cannot try another one.
  state_->ctx.reset();
  if (ok != 1) throw AuthenticationError("Decryption failed: authentication error");
}

}  // namespace orvel::security::crypto
