#include <sodium.h>

#include "crypto/primitives.hpp"
#include "sodium_util.hpp"

namespace crypto {

// libsodium's detached verification is exactly the strict rule: S below L,
// neither R nor A of small order, A canonical, and the cofactorless equation
// compared byte for byte with R (an R that is no point never matches).
bool ed25519_verify_strict(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> signature) {
    if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
    detail::ensure_sodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace crypto
