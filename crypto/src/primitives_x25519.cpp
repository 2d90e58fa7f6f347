
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "crypto/primitives.hpp"
#include "openssl_util.hpp"

namespace crypto {

namespace {

using detail::Pkey;

// u-coordinates (bit 255 masked, little-endian) whose point has order 1, 2, 4
// or 8 on the curve or its twist, in canonical and non-canonical (u + p) form.
// With a clamped scalar these, and only these, give the all-zero output.
constexpr std::array<std::array<std::uint8_t, 32>, 7> kLowOrderU{{
    {0},                                                                      // 0
    {1},                                                                      // 1
    {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
     0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},  // order 8
    {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1, 0x55, 0x9c, 0x83, 0xef, 0x5b,
     0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c, 0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},  // order 8
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // p - 1
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // p (= 0)
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // p + 1 (= 1)
}};

bool has_low_order_u(std::span<const std::uint8_t, kX25519KeySize> u) {
    std::array<std::uint8_t, 32> masked{};
    std::copy(u.begin(), u.end(), masked.begin());
    masked[31] &= 0x7f;
    for (const auto& low : kLowOrderU) {
        if (masked == low) return true;
    }
    return false;
}

}  // namespace

X25519Key x25519(std::span<const std::uint8_t, kX25519KeySize> secret_key,
                 std::span<const std::uint8_t, kX25519KeySize> peer_public_key) {
    Pkey own(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, secret_key.data(), secret_key.size()));
    Pkey peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer_public_key.data(),
                                             peer_public_key.size()));
    if (!own || !peer) detail::fatal_openssl("X25519 key import");
    detail::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) {
        detail::fatal_openssl("X25519 derive setup");
    }
    X25519Key shared{};
    std::size_t len = shared.size();
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) == 1 && len == shared.size()) return shared;
    // OpenSSL refuses an all-zero result, which the RFC function does give
    // for low-order peers; anything else is an internal failure.
    if (has_low_order_u(peer_public_key)) return X25519Key{};
    detail::fatal_openssl("X25519 derive");
}

X25519Key x25519_public_key(std::span<const std::uint8_t, kX25519KeySize> secret_key) {
    Pkey own(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, secret_key.data(), secret_key.size()));
    if (!own) detail::fatal_openssl("X25519 key import");
    X25519Key public_key{};
    std::size_t len = public_key.size();
    if (EVP_PKEY_get_raw_public_key(own.get(), public_key.data(), &len) != 1 || len != public_key.size()) {
        detail::fatal_openssl("X25519 public key export");
    }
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
