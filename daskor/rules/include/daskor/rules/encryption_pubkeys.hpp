// The size check of the encryption public keys an identity occurrence
// publishes (X25519, 32 bytes; ML-KEM-768, 1184 bytes), as padded base64.
//
//   auto ok = validate_encryption_pubkey("x25519_base64", text, kX25519PublicKeySize);
//
// Pure; safe from any thread.
//
// The checks read their texts for the call only and return an error value.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/result.hpp"
#include "daskor/errors.hpp"

namespace daskor::rules {

inline constexpr std::size_t kX25519PublicKeySize = 32;
inline constexpr std::size_t kMlKem768PublicKeySize = 1184;

// InvalidArgument "encryption_pubkeys.{member} not valid base64: {why}" or
// "encryption_pubkeys.{member} must be {required} raw bytes, got {n}".
common::Result<void, FederationError> validate_encryption_pubkey(std::string_view member, std::string_view base64,
                                                                 std::size_t required_length);

// Both keys of an occurrence, X25519 first (the second is not looked at when
// the first fails).
common::Result<void, FederationError> validate_encryption_pubkeys(std::string_view x25519_base64,
                                                                  std::string_view ml_kem_768_base64);

}  // namespace daskor::rules
