#include <openssl/crypto.h>

#include "crypto/primitives.hpp"
#include "sodium_util.hpp"

namespace crypto {

// libsodium's X25519 is about twice as fast as OpenSSL 3.0's, whose raw key
// import also derives the public key. Both give the RFC 7748 function; where
// libsodium reports an all-zero result (low-order peer) it has still written
// it, and the RFC function's all-zero output is what callers expect.
X25519Key x25519(std::span<const std::uint8_t, kX25519KeySize> secret_key,
                 std::span<const std::uint8_t, kX25519KeySize> peer_public_key) {
    detail::ensure_sodium();
    X25519Key shared{};
    // -1 only flags the all-zero result, which stands in `shared` as the RFC gives it.
    if (crypto_scalarmult_curve25519(shared.data(), secret_key.data(), peer_public_key.data()) != 0) {
        shared.fill(0);
    }
    return shared;
}

X25519Key x25519_public_key(std::span<const std::uint8_t, kX25519KeySize> secret_key) {
    detail::ensure_sodium();
    X25519Key public_key{};
    crypto_scalarmult_curve25519_base(public_key.data(), secret_key.data());
    return public_key;
}

X25519KeyPair x25519_generate() {
    X25519KeyPair pair{};
    os_rng_fill_ungated(pair.secret_key);
    pair.public_key = x25519_public_key(pair.secret_key);
    return pair;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secure_wipe(std::span<std::uint8_t> bytes) noexcept {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace crypto
