// ML-DSA-65 internals shared by the portable and the AVX2 builds of the
// arithmetic (mldsa65_ops.inc is compiled once per backend).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <cstring>

#include "crypto/mldsa65.hpp"

namespace crypto::mldsa65::detail {

inline constexpr std::int32_t kQ = 8380417;
inline constexpr int kN = 256;
inline constexpr int kK = 6;  // rows of A
inline constexpr int kL = 5;  // columns of A
inline constexpr std::int32_t kEta = 4;
inline constexpr int kTau = 49;
inline constexpr std::int32_t kBeta = kTau * kEta;
inline constexpr int kOmega = 55;
inline constexpr int kD = 13;
inline constexpr std::int32_t kGamma1 = 1 << 19;
inline constexpr std::int32_t kGamma2 = (kQ - 1) / 32;
inline constexpr std::size_t kCTildeSize = 48;  // lambda / 4

inline constexpr std::size_t kRhoSize = 32;
inline constexpr std::size_t kKeySeedSize = 32;  // K
inline constexpr std::size_t kTrSize = 64;
inline constexpr std::size_t kT1PolySize = 320;
inline constexpr std::size_t kT0PolySize = 416;
inline constexpr std::size_t kEtaPolySize = 128;
inline constexpr std::size_t kZPolySize = 640;
inline constexpr std::size_t kW1PolySize = 128;

struct alignas(32) Poly {
    std::array<std::int32_t, kN> c;
};
using VecL = std::array<Poly, kL>;
using VecK = std::array<Poly, kK>;
using Matrix = std::array<VecL, kK>;  // a[row][column], NTT domain

// Everything signing needs, derived once from the secret key.
struct SecretState {
    Matrix a_hat;
    VecL s1_hat;
    VecK s2_hat;
    VecK t0_hat;
    std::array<std::uint8_t, kRhoSize> rho;
    std::array<std::uint8_t, kKeySeedSize> key;
    std::array<std::uint8_t, kTrSize> tr;
    SecretKey encoded;
    PublicKey public_key;
};

// Everything verification needs, derived once from the public key.
struct PublicState {
    Matrix a_hat;
    VecK t1_hat;  // NTT(t1 * 2^d)
    std::array<std::uint8_t, kTrSize> tr;
    PublicKey encoded;
};

// One backend: the same source built for a given instruction set.
#define VISTREL_MLDSA65_BACKEND_API                                                                                    \
    void keygen(const std::uint8_t* xi, SecretState& out) noexcept;                                                    \
    bool load_secret_key(const std::uint8_t* sk, SecretState& out) noexcept;                                           \
    void load_public_key(const std::uint8_t* pk, PublicState& out) noexcept;                                           \
    void sign_mu(const SecretState& key, const std::uint8_t* mu, const std::uint8_t* rnd, std::uint8_t* sig) noexcept; \
    bool verify_mu(const PublicState& key, const std::uint8_t* mu, const std::uint8_t* sig) noexcept;                  \
    bool signature_well_formed(const std::uint8_t* sig) noexcept;                                                      \
    /* Field operations on r in [0, q), exposed for the exhaustive test. */                                            \
    void power2round(std::int32_t r, std::int32_t& r1, std::int32_t& r0) noexcept;                                     \
    void decompose(std::int32_t r, std::int32_t& r1, std::int32_t& r0) noexcept;                                       \
    std::int32_t use_hint(bool hint, std::int32_t r) noexcept;                                                         \
    void ntt(Poly& p) noexcept;                                                                                        \
    void invntt(Poly& p) noexcept;

namespace portable {
VISTREL_MLDSA65_BACKEND_API
}
namespace avx2 {
VISTREL_MLDSA65_BACKEND_API
}

// Overwrites an object holding secrets so the compiler cannot drop it.
// explicit_bzero runs at memset speed, which matters for the ~30 KiB of
// intermediate vectors each signature leaves behind.
template <typename T>
void wipe_object(T& value) noexcept {
    explicit_bzero(&value, sizeof(T));
}

// True when the AVX2 backend is selected (and the CPU supports it).
bool use_avx2() noexcept;

}  // namespace crypto::mldsa65::detail

namespace crypto::mldsa65::detail {

// Montgomery arithmetic with R = 2^32.
inline constexpr std::int32_t kQInv = 58728449;  // q^-1 mod 2^32
static_assert(static_cast<std::uint32_t>(kQ) * static_cast<std::uint32_t>(kQInv) == 1u);

constexpr std::int64_t pow_mod_q(std::int64_t base, std::uint64_t exp) {
    std::int64_t result = 1;
    base %= kQ;
    while (exp != 0) {
        if (exp & 1) result = result * base % kQ;
        base = base * base % kQ;
        exp >>= 1;
    }
    return result;
}

constexpr std::int32_t centered(std::int64_t v) {
    v %= kQ;
    if (v < 0) v += kQ;
    return static_cast<std::int32_t>(v > kQ / 2 ? v - kQ : v);
}

inline constexpr std::int64_t kMont = (std::int64_t{1} << 32) % kQ;

// zeta^brv8(i) * 2^32 mod q, zeta = 1753 the 512th root of unity.
constexpr std::array<std::int32_t, kN> make_zetas() {
    std::array<std::int32_t, kN> z{};
    for (int i = 0; i < kN; ++i) {
        unsigned rev = 0;
        for (int b = 0; b < 8; ++b)
            if (i & (1 << b)) rev |= 1u << (7 - b);
        z[i] = centered(pow_mod_q(1753, rev) * kMont);
    }
    return z;
}
inline constexpr std::array<std::int32_t, kN> kZetas = make_zetas();

// Scales an inverse transform of Montgomery products back to plain values:
// 2^64 / 256 mod q, applied with one Montgomery reduction.
inline constexpr std::int32_t kInvNttScale = centered(pow_mod_q(2, 56));

}  // namespace crypto::mldsa65::detail
