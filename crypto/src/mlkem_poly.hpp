// Polynomial arithmetic of ML-KEM over Z_q[X]/(X^256 + 1), shared by the
// portable and the AVX2 backends. Coefficients are int16 in Montgomery-
// friendly signed form; each backend keeps the bounds noted per operation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace crypto::mlkem {

inline constexpr int kN = 256;
inline constexpr int kQ = 3329;
inline constexpr int kK = 3;

struct alignas(32) Poly {
    std::int16_t coeffs[kN];
};

using PolyVec = std::array<Poly, kK>;

namespace constants {

constexpr std::int64_t mod_pow(std::int64_t base, std::int64_t exp) {
    std::int64_t result = 1;
    base %= kQ;
    while (exp > 0) {
        if (exp & 1) result = result * base % kQ;
        base = base * base % kQ;
        exp >>= 1;
    }
    return result;
}

constexpr int bit_reverse7(int x) {
    int r = 0;
    for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
    return r;
}

// Signed representative in (-q/2, q/2].
constexpr std::int16_t centered(std::int64_t x) {
    x %= kQ;
    if (x < 0) x += kQ;
    if (x > kQ / 2) x -= kQ;
    return static_cast<std::int16_t>(x);
}

inline constexpr std::int64_t kR = 1 << 16;  // Montgomery radix
inline constexpr std::int16_t kQInv = [] {   // q^-1 mod 2^16, signed
    std::uint32_t inv = 1;
    for (int i = 0; i < 16; ++i) inv *= 2 - kQ * inv;  // Newton step doubles the correct bits
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(inv));
}();
static_assert(static_cast<std::int16_t>(kQ * kQInv) == 1);

// zeta^BitRev7(i) * R mod q: the NTT twiddles in Montgomery form.
inline constexpr std::array<std::int16_t, 128> kZetas = [] {
    std::array<std::int16_t, 128> z{};
    for (int i = 0; i < 128; ++i) z[i] = centered(mod_pow(17, bit_reverse7(i)) * kR);
    return z;
}();

// zeta^(2 BitRev7(i) + 1) * R mod q: the base-case multiplication factors.
inline constexpr std::array<std::int16_t, 128> kGammas = [] {
    std::array<std::int16_t, 128> g{};
    for (int i = 0; i < 128; ++i) g[i] = centered(mod_pow(17, 2 * bit_reverse7(i) + 1) * kR);
    return g;
}();

// Scales the inverse NTT by 1/128 and removes the R^-1 that base-case
// multiplication leaves: R^2 / 128 mod q.
inline constexpr std::int16_t kInvNttScale = centered(kR % kQ * (kR % kQ) % kQ * mod_pow(128, kQ - 2));
// R^2 mod q: multiplying by it in Montgomery form turns x R^-1 into x.
inline constexpr std::int16_t kRSquared = centered(kR % kQ * (kR % kQ));

}  // namespace constants

// Operations a backend provides. Bounds: inputs and outputs below q in
// absolute value unless stated.
struct Backend {
    // Forward NTT, output barrett-reduced.
    void (*ntt)(Poly&) noexcept;
    // Inverse NTT of a base-case product (carries R^-1), output in normal form.
    void (*invntt)(Poly&) noexcept;
    // r = sum_j a[j] * b[j] in the NTT domain, with an extra factor R^-1.
    void (*dot)(Poly& r, const Poly* const a[kK], const Poly* b) noexcept;
    // Rejection-samples up to `want` coefficients below q from 12-bit pairs
    // of `buf`; returns how many it wrote.
    unsigned (*sample_uniform)(std::int16_t* out, unsigned want, const std::uint8_t* buf, unsigned len) noexcept;
    // SamplePolyCBD with eta = 2 from 128 PRF bytes.
    void (*cbd2)(Poly&, const std::uint8_t* buf) noexcept;
    // Each coefficient mod q into [0, q).
    void (*to_canonical)(std::uint16_t* out, const Poly&) noexcept;
    // Compress_d of each coefficient mod q, d in {1, 4, 10}.
    void (*compress)(std::uint16_t* out, const Poly&, int d) noexcept;
    // ByteDecode_12 of 384 bytes, reduced mod q; false when a value was >= q.
    bool (*decode12)(Poly&, const std::uint8_t* in) noexcept;
};

const Backend& portable_backend() noexcept;
const Backend* avx2_backend() noexcept;  // nullptr when not built for this target

}  // namespace crypto::mlkem
