// AES-256-GCM (NIST SP 800-38D).
//
// Free functions over borrowed spans, read only for the call; the result is a
// new buffer the caller owns. No state of their own: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/crypto_error.hpp"

namespace crypto {

inline constexpr std::size_t kAes256GcmKeySize = 32;
inline constexpr std::size_t kAes256GcmNonceSize = 12;
inline constexpr std::size_t kAes256GcmTagSize = 16;

// Ciphertext (as long as the plaintext) followed by the 16-byte tag; no
// associated data. The caller never seals twice under one key with one nonce.
CryptoResult<std::vector<std::uint8_t>> aes256gcm_seal(std::span<const std::uint8_t, kAes256GcmKeySize> key,
                                                       std::span<const std::uint8_t, kAes256GcmNonceSize> nonce,
                                                       std::span<const std::uint8_t> plaintext);

// `data` is ciphertext followed by the tag. A short input and a wrong tag give the same error.
CryptoResult<std::vector<std::uint8_t>> aes256gcm_open(std::span<const std::uint8_t, kAes256GcmKeySize> key,
                                                       std::span<const std::uint8_t, kAes256GcmNonceSize> nonce,
                                                       std::span<const std::uint8_t> data);

// The general forms behind the two above: associated data and an IV of 1 to
// 128 bytes (GCM hashes IVs other than 12 bytes into the counter; OpenSSL
// takes no longer IV). Other IV lengths fail like a bad tag or a seal failure.
inline constexpr std::size_t kAes256GcmMaxIvSize = 128;
CryptoResult<std::vector<std::uint8_t>> aes256gcm_encrypt(std::span<const std::uint8_t, kAes256GcmKeySize> key,
                                                          std::span<const std::uint8_t> iv,
                                                          std::span<const std::uint8_t> associated_data,
                                                          std::span<const std::uint8_t> plaintext);
CryptoResult<std::vector<std::uint8_t>> aes256gcm_decrypt(std::span<const std::uint8_t, kAes256GcmKeySize> key,
                                                          std::span<const std::uint8_t> iv,
                                                          std::span<const std::uint8_t> associated_data,
                                                          std::span<const std::uint8_t> data);

}  // namespace crypto
