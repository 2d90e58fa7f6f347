/*
 * Seals and opens tokens made of an IV, AES-256-CBC ciphertext and an HMAC-SHA256 tag, using
 * OpenSSL. The token functions split one key into a MAC half and a cipher half and authenticate
 * after encrypting; opening runs the other way and reaches the cipher only once the tag matches.
 * The aes_cbc functions handle the padding and give whole blocks to a common helper. OpenSSL
 * contexts are kept per thread and reused, so each call sets its key anew. Bad input comes back as
 * a TokenError, while a failing OpenSSL call ends the process.
 */
#include "telvane_core/identity/token.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "crypto/hmac.hpp"
#include "crypto/primitives.hpp"

namespace telvane_core::identity {

namespace {

constexpr std::size_t kAesKeySize = 32;
constexpr std::size_t kAesBlockSize = 16;

// Aborts instead of returning an error, so no caller can go on with a half-processed buffer or a
// tag that was never computed.
[[noreturn]] void token_fatal(const char* what) {
  std::fprintf(stderr, "telvane_core: token %s failed\n", what);
  std::abort();
}

// OpenSSL picks the processor's AES instructions when it has them; fetching
// the cipher once and keeping one context per thread leaves only the
// key schedule and the blocks to each call.
const EVP_CIPHER* aes_256_cbc() {
  // A function-local static is initialised once even if several threads arrive together. The
  // cipher is not freed, so the pointer stays valid until the process ends.
  static EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    if (fetched == nullptr) token_fatal("AES-256-CBC fetch");
    return fetched;
  }();
  return cipher;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

EVP_CIPHER_CTX* aes_cbc_ctx() {
  // A cipher context must not be used by two threads at once, hence one per thread. It is freed
  // when its thread exits, so the raw pointer must not leave that thread.
  thread_local const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) token_fatal("AES-256-CBC context");
  return ctx.get();
}

// Runs CBC over whole blocks in place; the padding is ours, not OpenSSL's.
void aes_cbc_blocks(ByteView key, ByteView iv, std::span<std::uint8_t> blocks, bool encrypt) {
  EVP_CIPHER_CTX* ctx = aes_cbc_ctx();
  if (EVP_CipherInit_ex2(ctx, aes_256_cbc(), key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1) {
    token_fatal("AES-256-CBC init");
  }
  // Padding must be off before the update. Otherwise encryption would write one more block past
  // the span in the final step, and decryption would hold back the last block and fail the size
  // check.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int written = 0;
  if (EVP_CipherUpdate(ctx, blocks.data(), &written, blocks.data(), static_cast<int>(blocks.size())) != 1 ||
      static_cast<std::size_t>(written) != blocks.size()) {
    token_fatal("AES-256-CBC update");
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx, blocks.data() + written, &tail) != 1 || tail != 0) token_fatal("AES-256-CBC final");
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};

// The token's HMAC-SHA256 on a context made once per thread and re-keyed per
// call: making a context (or OpenSSL's one-shot HMAC(), which also fetches
// the algorithm) costs about three times the MAC of a small packet.
crypto::HmacSha256Tag token_hmac(ByteView key, ByteView data) {
  thread_local const std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* made = mac == nullptr ? nullptr : EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest[] = "SHA2-256";
    // The digest stays set on the context, so later calls supply only a key.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (made == nullptr || EVP_MAC_CTX_set_params(made, params) != 1) token_fatal("HMAC-SHA256 setup");
    return std::unique_ptr<EVP_MAC_CTX, MacCtxFree>(made);
  }();
  // OpenSSL refuses a null key pointer even for an empty key.
  static const std::uint8_t empty_key = 0;
  crypto::HmacSha256Tag tag{};
  std::size_t length = 0;
  if (EVP_MAC_init(ctx.get(), key.empty() ? &empty_key : key.data(), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), tag.data(), &length, tag.size()) != 1 || length != tag.size()) {
    token_fatal("HMAC-SHA256");
  }
  return tag;
}

common::unexpected<TokenError> token_failure(TokenError error) { return common::unexpected<TokenError>(error); }

}  // namespace

std::string TokenError::message() const { return common::case_message(*this); }

bool hmac_verify(ByteView key, ByteView message, ByteView tag) {
  // The comparison below reads a full tag's length, so a tag of another size has to be turned away
  // first.
  if (tag.size() != crypto::kHmacSha256Size) return false;
  const crypto::HmacSha256Tag expected = token_hmac(key, message);
  // The time taken does not depend on where the first differing byte is, so it does not show how
  // much of a forged tag was right.
  return CRYPTO_memcmp(expected.data(), tag.data(), expected.size()) == 0;
}

namespace aes_cbc {

common::Result<std::size_t, TokenError> encrypt(ByteView key, ByteView iv, ByteView plaintext,
                                                std::span<std::uint8_t> out) {
  if (key.size() != kAesKeySize || iv.size() != kAesBlockSize) return token_failure(token_error::InvalidArgument{});
  // Rounds up to the next block boundary and adds a full block when already on one, so there is
  // always padding to remove. 20 bytes become 32 with twelve bytes of value 12; 16 bytes become 32
  // with sixteen of value 16.
  const std::size_t padded = (plaintext.size() / kAesBlockSize) * kAesBlockSize + kAesBlockSize;
  if (out.size() < padded) return token_failure(token_error::BufferTooSmall{});
  const auto pad = static_cast<std::uint8_t>(padded - plaintext.size());
  std::copy(plaintext.begin(), plaintext.end(), out.begin());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(plaintext.size()),
            out.begin() + static_cast<std::ptrdiff_t>(padded), pad);
  aes_cbc_blocks(key, iv, out.first(padded), true);
  return padded;
}

common::Result<std::size_t, TokenError> decrypt(ByteView key, ByteView iv, ByteView ciphertext,
                                                std::span<std::uint8_t> out) {
  if (key.size() != kAesKeySize || iv.size() != kAesBlockSize) return token_failure(token_error::InvalidArgument{});
  // CBC output is whole blocks and padding makes it at least one, so nothing else can decrypt. The
  // last byte read below also relies on the buffer not being empty.
  if (ciphertext.empty() || ciphertext.size() % kAesBlockSize != 0) {
    return token_failure(token_error::DecryptionFailed{});
  }
  // The output must hold the whole ciphertext, not just the plaintext, because decryption happens
  // in place and the padding is still there until it is checked.
  if (out.size() < ciphertext.size()) return token_failure(token_error::BufferTooSmall{});
  const auto blocks = out.first(ciphertext.size());
  std::copy(ciphertext.begin(), ciphertext.end(), blocks.begin());
  aes_cbc_blocks(key, iv, blocks, false);
  const std::uint8_t pad = blocks.back();
  // The last byte gives the padding length and must be 1 to 16, which also keeps the range checked
  // next inside the buffer. A 32-byte result ending in twelve bytes of value 12 yields 20 bytes of
  // plaintext.
  bool valid = pad >= 1 && pad <= kAesBlockSize && pad <= blocks.size();
  if (valid) {
    valid = std::all_of(blocks.end() - pad, blocks.end(), [pad](std::uint8_t b) { return b == pad; });
  }
  if (!valid) {
    // The caller's buffer already holds decrypted bytes here; they are erased so that a failed
    // call leaves none behind.
    crypto::secure_wipe(blocks);
    return token_failure(token_error::DecryptionFailed{});
  }
  return blocks.size() - pad;
}

}  // namespace aes_cbc

namespace token {

// Writes IV, ciphertext and tag in that order and returns the total: 20 bytes of plaintext give 16
// + 32 + 32 = 80. The caller supplies the IV, which for CBC must be unpredictable and not reused
// under the same key.
common::Result<std::size_t, TokenError> encrypt(ByteView key, ByteView iv, ByteView plaintext,
                                                std::span<std::uint8_t> out) {
  if (key.size() != kTokenKeySize || iv.size() != kTokenIvSize) return token_failure(token_error::InvalidArgument{});
  if (out.size() < token_size(plaintext.size())) return token_failure(token_error::BufferTooSmall{});
  std::copy(iv.begin(), iv.end(), out.begin());
  auto ciphertext_size = aes_cbc::encrypt(key.subspan(32), iv, plaintext, out.subspan(kTokenIvSize));
  if (!ciphertext_size) return token_failure(ciphertext_size.error());
  const std::size_t signed_size = kTokenIvSize + *ciphertext_size;
  // The tag covers the IV as well as the ciphertext, so it can only be computed once both are in
  // place. A changed IV would otherwise alter the first plaintext block unnoticed.
  const auto tag = token_hmac(key.first(32), out.first(signed_size));
  std::copy(tag.begin(), tag.end(), out.begin() + static_cast<std::ptrdiff_t>(signed_size));
  return signed_size + tag.size();
}

common::Result<Bytes, TokenError> encrypt(ByteView key, ByteView iv, ByteView plaintext) {
  Bytes out(token_size(plaintext.size()));
  auto written = encrypt(key, iv, plaintext, out);
  if (!written) return token_failure(written.error());
  out.resize(*written);
  return out;
}

common::Result<std::size_t, TokenError> decrypt(ByteView key, ByteView token, std::span<std::uint8_t> out) {
  if (key.size() != kTokenKeySize) return token_failure(token_error::InvalidArgument{});
  if (token.size() < kTokenMinSize) return token_failure(token_error::TooShort{});
  const std::size_t signed_size = token.size() - kTokenTagSize;
  // Checking the tag first means a forged token never reaches the padding check, and the output is
  // left untouched on a mismatch.
  if (!hmac_verify(key.first(32), token.first(signed_size), token.subspan(signed_size))) {
    return token_failure(token_error::TagMismatch{});
  }
  return aes_cbc::decrypt(key.subspan(32), token.first(kTokenIvSize),
                          token.subspan(kTokenIvSize, signed_size - kTokenIvSize), out);
}

common::Result<Bytes, TokenError> decrypt(ByteView key, ByteView token) {
  // The guard keeps the unsigned subtraction from wrapping into a huge allocation for a short
  // token.
  Bytes out(token.size() >= kTokenOverhead ? token.size() - kTokenOverhead : 0);
  auto length = decrypt(key, token, out);
  if (!length) return token_failure(length.error());
  out.resize(*length);
  return out;
}

}  // namespace token

}  // namespace telvane_core::identity
