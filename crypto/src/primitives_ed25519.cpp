#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "crypto/primitives.hpp"
#include "openssl_util.hpp"
#include "sodium_util.hpp"

namespace crypto {

namespace {

using detail::Bn;
using detail::MdCtx;
using detail::Pkey;

constexpr const char* kNotAPoint = "signature error: Cannot decompress Edwards point";

// The encoding's y (bit 255 cleared) as little-endian bytes.
std::array<std::uint8_t, 32> y_bytes(std::span<const std::uint8_t> encoded) {
    std::array<std::uint8_t, 32> y{};
    std::copy(encoded.begin(), encoded.begin() + 32, y.begin());
    y[31] &= 0x7f;
    return y;
}

// p = 2^255 - 19 is ed ff .. ff 7f in little-endian.
bool y_below_p(const std::array<std::uint8_t, 32>& y) {
    if (y[31] != 0x7f) return true;
    for (int i = 30; i >= 1; --i) {
        if (y[static_cast<std::size_t>(i)] != 0xff) return true;
    }
    return y[0] < 0xed;
}

// y = 1 or y = p - 1 are the points with x = 0.
bool x_is_zero(const std::array<std::uint8_t, 32>& y) {
    bool one = y[0] == 1;
    bool minus_one = y[0] == 0xec && y[31] == 0x7f;
    for (std::size_t i = 1; i < 31; ++i) {
        one = one && y[i] == 0;
        minus_one = minus_one && y[i] == 0xff;
    }
    one = one && y[31] == 0;
    return one || minus_one;
}

// The checks of RFC 8032 section 5.1.3 that need no field arithmetic.
bool passes_cheap_decoding_checks(std::span<const std::uint8_t> encoded) {
    const auto y = y_bytes(encoded);
    if (!y_below_p(y)) return false;
    const bool sign = (encoded[31] >> 7) != 0;
    return !(sign && x_is_zero(y));
}

// Whether x^2 = (y^2 - 1) / (d y^2 + 1) has a solution mod p: by Euler's
// criterion on u * v. Only reached on the slow paths (failed verification or
// a malformed signature), so plain BIGNUM arithmetic is fast enough.
bool x_exists(std::span<const std::uint8_t> encoded) {
    const detail::BnCtx ctx = detail::new_bn_ctx();
    BIGNUM* p = nullptr;
    BIGNUM* d = nullptr;
    BN_dec2bn(&p, "57896044618658097711785492504343953926634992332820282019728792003956564819949");
    BN_dec2bn(&d, "37095705934669439343138083508754565189542113879843219016388785533085940283555");
    Bn p_owner(p), d_owner(d);
    const auto y_le = y_bytes(encoded);
    Bn y(BN_lebin2bn(y_le.data(), static_cast<int>(y_le.size()), nullptr));
    Bn y2(BN_new()), u(BN_new()), v(BN_new()), uv(BN_new()), exponent(BN_new()), legendre(BN_new());
    if (!p || !d || !y || !y2 || !u || !v || !uv || !exponent || !legendre) detail::fatal_openssl("BIGNUM allocation");
    bool ok = BN_mod_sqr(y2.get(), y.get(), p, ctx.get()) == 1 && BN_copy(u.get(), y2.get()) != nullptr &&
              BN_sub_word(u.get(), 1) == 1 && BN_nnmod(u.get(), u.get(), p, ctx.get()) == 1 &&
              BN_mod_mul(v.get(), d, y2.get(), p, ctx.get()) == 1 && BN_add_word(v.get(), 1) == 1 &&
              BN_nnmod(v.get(), v.get(), p, ctx.get()) == 1 &&
              BN_mod_mul(uv.get(), u.get(), v.get(), p, ctx.get()) == 1 && BN_copy(exponent.get(), p) != nullptr &&
              BN_sub_word(exponent.get(), 1) == 1 && BN_rshift1(exponent.get(), exponent.get()) == 1 &&
              BN_mod_exp(legendre.get(), uv.get(), exponent.get(), p, ctx.get()) == 1;
    if (!ok) detail::fatal_openssl("Ed25519 point decoding arithmetic");
    return BN_is_zero(legendre.get()) || BN_is_one(legendre.get());
}

// libsodium's verification is the same cofactorless equation with stricter
// inputs (it also refuses small-order A and R), so whatever it accepts is
// valid here too; it is twice as fast as OpenSSL's, and valid signatures are
// the common case. Anything it refuses is decided by the exact rule below.
bool sodium_accepts(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
    detail::ensure_sodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

bool openssl_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
    Pkey key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, public_key.data(), public_key.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx) detail::fatal_openssl("Ed25519 verification setup");
    if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1) {
        detail::fatal_openssl("Ed25519 verification init");
    }
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace

CryptoResult<bool> ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> signature) {
    if (public_key.size() != kEd25519PublicKeySize) {
        return crypto_failure(crypto_error::InvalidPublicKey{
            fmt::format("Ed25519 public key must be {} bytes, got {}", kEd25519PublicKeySize, public_key.size())});
    }
    const auto not_a_point = [] { return crypto_failure(crypto_error::InvalidPublicKey{kNotAPoint}); };
    if (!passes_cheap_decoding_checks(public_key)) return not_a_point();
    if (signature.size() != kEd25519SignatureSize) {
        if (!x_exists(public_key)) return not_a_point();
        return crypto_failure(crypto_error::InvalidSignature{
            fmt::format("Ed25519 signature must be {} bytes, got {}", kEd25519SignatureSize, signature.size())});
    }
    if (sodium_accepts(public_key, message, signature)) return true;
    // OpenSSL checks S < L, decodes A (refusing y with no x) and compares the
    // encoding of [S]B - [k]A with R byte for byte, without cofactor; it does
    // not refuse small-order points.
    if (openssl_verify(public_key, message, signature)) return true;
    if (!x_exists(public_key)) return not_a_point();
    return false;
}

struct Ed25519SigningKey::Impl {
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};  // seed || public key
    ~Impl() { sodium_memzero(secret.data(), secret.size()); }
};

Ed25519SigningKey::Ed25519SigningKey(std::unique_ptr<Impl> impl, const Ed25519PublicKey& public_key) noexcept
    : impl_(std::move(impl)), public_key_(public_key) {}
Ed25519SigningKey::Ed25519SigningKey(Ed25519SigningKey&&) noexcept = default;
Ed25519SigningKey& Ed25519SigningKey::operator=(Ed25519SigningKey&&) noexcept = default;
Ed25519SigningKey::~Ed25519SigningKey() = default;

CryptoResult<Ed25519SigningKey> Ed25519SigningKey::from_seed(std::span<const std::uint8_t> seed) {
    if (seed.size() != kEd25519SeedSize) {
        return crypto_failure(crypto_error::InvalidPrivateKey{
            fmt::format("Ed25519 seed must be {} bytes, got {}", kEd25519SeedSize, seed.size())});
    }
    detail::ensure_sodium();
    auto impl = std::make_unique<Impl>();
    Ed25519PublicKey public_key{};
    if (crypto_sign_seed_keypair(public_key.data(), impl->secret.data(), seed.data()) != 0) {
        std::fprintf(stderr, "vistrel crypto: Ed25519 key derivation failed\n");
        std::abort();
    }
    return Ed25519SigningKey(std::move(impl), public_key);
}

// Pure Ed25519 (RFC 8032): deterministic, the same bytes any conforming signer gives.
Ed25519Signature Ed25519SigningKey::sign(std::span<const std::uint8_t> message) const {
    Ed25519Signature signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), impl_->secret.data());
    return signature;
}

}  // namespace crypto
