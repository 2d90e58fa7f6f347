// The symmetric token that encrypts link traffic and payloads addressed to an
// identity: IV (16) || AES-256-CBC ciphertext of the PKCS#7-padded plaintext
// || HMAC-SHA256 tag (32) over IV and ciphertext. The 64-byte token key is
// the HMAC key (bytes 0..32) then the AES key (bytes 32..64).
//
// Encrypt-then-MAC: decryption checks the tag over the whole token before it
// touches the ciphertext, so a forged token costs one HMAC and reveals no
// padding oracle. Every length is checked before anything is written.
//
// Pure functions; safe to call from any thread.
//
// The key and the input are borrowed for the call; the result is written into
// the caller's buffer, or into a new one the caller owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error_cases.hpp"
#include "common/result.hpp"
#include "telvane_core/types.hpp"

namespace telvane_core::identity {

inline constexpr std::size_t kTokenKeySize = 64;
inline constexpr std::size_t kTokenIvSize = 16;
inline constexpr std::size_t kTokenTagSize = 32;
inline constexpr std::size_t kTokenOverhead = kTokenIvSize + kTokenTagSize;
// IV, one block, tag.
inline constexpr std::size_t kTokenMinSize = 64;

// The token length of a p-byte plaintext: 48 + p rounded down to 16, plus 16.
constexpr std::size_t token_size(std::size_t plaintext_size) noexcept {
  return kTokenOverhead + (plaintext_size / 16) * 16 + 16;
}

enum class TokenErrorKind : std::uint8_t { InvalidArgument, BufferTooSmall, TooShort, TagMismatch, DecryptionFailed };

namespace token_error {
using InvalidArgument = FixedCase<TokenErrorKind::InvalidArgument, "invalid token key or IV length">;
using BufferTooSmall = FixedCase<TokenErrorKind::BufferTooSmall, "output buffer too small">;
using TooShort = FixedCase<TokenErrorKind::TooShort, "token too short">;
using TagMismatch = FixedCase<TokenErrorKind::TagMismatch, "token authentication failed">;
using DecryptionFailed = FixedCase<TokenErrorKind::DecryptionFailed, "token decryption failed">;
}  // namespace token_error

class TokenError
    : public common::ErrorCases<token_error::InvalidArgument, token_error::BufferTooSmall, token_error::TooShort,
                                token_error::TagMismatch, token_error::DecryptionFailed> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// HMAC-SHA256 of `message` under `key` compared with the 32-byte `tag` in
// constant time (all bytes, no early exit). A tag of another length is false.
bool hmac_verify(ByteView key, ByteView message, ByteView tag);

namespace aes_cbc {

// PKCS#7-pads the p-byte plaintext (1..16 bytes of padding) and encrypts it
// with AES-256-CBC into `out`, which must hold p rounded down to 16 plus 16
// bytes. Returns the ciphertext length.
common::Result<std::size_t, TokenError> encrypt(ByteView key, ByteView iv, ByteView plaintext,
                                                std::span<std::uint8_t> out);
// Decrypts a non-empty multiple of 16 bytes into `out` (at least as long as
// the ciphertext) and strips the padding. Returns the plaintext length; bad
// padding is DecryptionFailed.
common::Result<std::size_t, TokenError> decrypt(ByteView key, ByteView iv, ByteView ciphertext,
                                                std::span<std::uint8_t> out);

}  // namespace aes_cbc

namespace token {

// Writes IV || ciphertext || tag into `out`, which must hold token_size(p)
// bytes (the key must be 64 bytes, the IV 16). Returns the token length.
common::Result<std::size_t, TokenError> encrypt(ByteView key, ByteView iv, ByteView plaintext,
                                                std::span<std::uint8_t> out);
// The token in a buffer of its own.
common::Result<Bytes, TokenError> encrypt(ByteView key, ByteView iv, ByteView plaintext);

// Checks the tag, then decrypts into `out` (at least the token length minus
// 48 bytes). Returns the plaintext length. Short input is TooShort, a wrong
// tag TagMismatch (nothing decrypted), bad padding DecryptionFailed; no
// partial plaintext is left in `out` on failure.
common::Result<std::size_t, TokenError> decrypt(ByteView key, ByteView token, std::span<std::uint8_t> out);
// The plaintext in a buffer of its own.
common::Result<Bytes, TokenError> decrypt(ByteView key, ByteView token);

}  // namespace token

}  // namespace telvane_core::identity
