/*
 * Encrypts and authenticates byte strings with AES-256-GCM, in one call per message. Both
 * directions run the same sequence: start() prepares a context with key, IV and associated data,
 * run() streams the text through it, and the final call settles the tag. The sealed form is the
 * ciphertext followed directly by the tag, and decryption splits its input at that point. Each
 * call builds its own context, so no state passes between calls. The seal and open functions are
 * the same operations with a fixed nonce size and no associated data.
 */
#include "crypto/aead.hpp"

#include <algorithm>
#include <climits>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "openssl_util.hpp"

namespace crypto {

namespace {

// One fixed text per direction: whichever step fails, the caller gets the same error, so a short
// input and a wrong tag can't be told apart.
constexpr const char* kSealFailed = "AES-256-GCM seal failed";
constexpr const char* kOpenFailed = "AES-256-GCM open failed (tag mismatch or malformed ciphertext)";

// GCM's limit on one message: 2^39 - 256 bits of plaintext.
constexpr std::uint64_t kMaxGcmPlaintext = (std::uint64_t{1} << 36) - 32;

CryptoError seal_error() { return crypto_error::AesGcm{crypto_error::AesGcmOperation::encrypt, kSealFailed}; }
CryptoError open_error() { return crypto_error::AesGcm{crypto_error::AesGcmOperation::decrypt, kOpenFailed}; }

// Sets up key and IV; the IV length must be set before the IV itself.
detail::CipherCtx start(bool encrypt, std::span<const std::uint8_t, kAes256GcmKeySize> key,
                        std::span<const std::uint8_t> iv, std::span<const std::uint8_t> associated_data) {
    // Both sizes are narrowed to int further down, so they are bounded first. A null context tells
    // the caller to report its own seal or open error.
    if (iv.empty() || iv.size() > kAes256GcmMaxIvSize || associated_data.size() > INT_MAX) return nullptr;
    detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
    // Running out of memory is not the caller's mistake, so it goes to fatal_openssl and not into
    // the result.
    if (!ctx) detail::fatal_openssl("cipher context allocation");
    const int enc = encrypt ? 1 : 0;
    // This first init selects only cipher and direction. Key and IV wait for the second init,
    // because the IV would otherwise be read with the cipher's default length.
    if (EVP_CipherInit_ex2(ctx.get(), detail::aes256gcm_cipher(), nullptr, nullptr, enc, nullptr) != 1) return nullptr;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1) {
        return nullptr;
    }
    if (EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv.data(), enc, nullptr) != 1) return nullptr;
    int len = 0;
    // A null output pointer makes EVP treat the input as associated data, which is authenticated
    // but not encrypted. GCM requires all of it before the first byte of text.
    if (!associated_data.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, associated_data.data(),
                                                     static_cast<int>(associated_data.size())) != 1) {
        return nullptr;
    }
    return ctx;
}

// EVP takes int lengths: feed large inputs in pieces.
bool run(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> in, std::uint8_t* out) {
    // 2^30 is below INT_MAX, so the cast of n holds. An input of 2.5 GiB goes through as 1 GiB, 1
    // GiB and 0.5 GiB.
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    while (!in.empty()) {
        const std::size_t n = std::min(in.size(), kChunk);
        int len = 0;
        // GCM works as a stream cipher: every update yields as many bytes as it took. That is why
        // out can advance by n and must have room for all of the input.
        if (EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(n)) != 1 ||
            static_cast<std::size_t>(len) != n) {
            return false;
        }
        in = in.subspan(n);
        out += n;
    }
    return true;
}

}  // namespace

CryptoResult<std::vector<std::uint8_t>> aes256gcm_encrypt(std::span<const std::uint8_t, kAes256GcmKeySize> key,
                                                          std::span<const std::uint8_t> iv,
                                                          std::span<const std::uint8_t> associated_data,
                                                          std::span<const std::uint8_t> plaintext) {
    // Checked before any context or buffer is allocated; beyond this size GCM's 32-bit block
    // counter would run out.
    if (plaintext.size() > kMaxGcmPlaintext) return crypto_failure(seal_error());
    detail::CipherCtx ctx = start(true, key, iv, associated_data);
    if (!ctx) return crypto_failure(seal_error());
    // Sized for text and tag together: with a 16-byte tag, 5 bytes of plaintext give 21 bytes, the
    // tag starting at offset 5.
    std::vector<std::uint8_t> out(plaintext.size() + kAes256GcmTagSize);
    int len = 0;
    // The order matters: the tag exists only once the final call has succeeded. The final call
    // adds no bytes in GCM, so out.data() serves merely as a valid pointer.
    if (!run(ctx.get(), plaintext, out.data()) || EVP_EncryptFinal_ex(ctx.get(), out.data(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAes256GcmTagSize),
                            out.data() + plaintext.size()) != 1) {
        return crypto_failure(seal_error());
    }
    return out;
}

CryptoResult<std::vector<std::uint8_t>> aes256gcm_decrypt(std::span<const std::uint8_t, kAes256GcmKeySize> key,
                                                          std::span<const std::uint8_t> iv,
                                                          std::span<const std::uint8_t> associated_data,
                                                          std::span<const std::uint8_t> data) {
    // Without this check the subtraction below would wrap around to a huge size. An input of
    // exactly the tag size is allowed and stands for an empty message.
    if (data.size() < kAes256GcmTagSize) return crypto_failure(open_error());
    const std::size_t ciphertext_size = data.size() - kAes256GcmTagSize;
    detail::CipherCtx ctx = start(false, key, iv, associated_data);
    if (!ctx) return crypto_failure(open_error());
    std::vector<std::uint8_t> out(ciphertext_size);
    // The tag is copied: OpenSSL's control call takes a non-const pointer.
    std::uint8_t tag[kAes256GcmTagSize];
    std::copy(data.end() - kAes256GcmTagSize, data.end(), tag);
    int len = 0;
    // run() writes plaintext before anything has been verified. The expected tag must be set
    // before the final call, since that call does the comparison and fails on a mismatch.
    if (!run(ctx.get(), data.first(ciphertext_size), out.data()) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAes256GcmTagSize), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + ciphertext_size, &len) != 1) {
        OPENSSL_cleanse(out.data(), out.size());  // never hand back unauthenticated plaintext
        return crypto_failure(open_error());
    }
    return out;
}

CryptoResult<std::vector<std::uint8_t>> aes256gcm_seal(std::span<const std::uint8_t, kAes256GcmKeySize> key,
                                                       std::span<const std::uint8_t, kAes256GcmNonceSize> nonce,
                                                       std::span<const std::uint8_t> plaintext) {
    // The caller must never use a nonce twice with the same key; GCM loses both secrecy and
    // authenticity if that happens.
    return aes256gcm_encrypt(key, nonce, {}, plaintext);
}

CryptoResult<std::vector<std::uint8_t>> aes256gcm_open(std::span<const std::uint8_t, kAes256GcmKeySize> key,
                                                       std::span<const std::uint8_t, kAes256GcmNonceSize> nonce,
                                                       std::span<const std::uint8_t> data) {
    // Data encrypted with non-empty associated data fails here with a tag mismatch, because the
    // empty one is part of what gets authenticated.
    return aes256gcm_decrypt(key, nonce, {}, data);
}

}  // namespace crypto
