// Scalar modular arithmetic used by the portable backend and by the parts of
// ML-KEM every backend shares.
#pragma once

#include "mlkem_poly.hpp"

namespace crypto::mlkem {

// a R^-1 mod q in (-q, q), for |a| < q 2^15.
inline std::int16_t montgomery_reduce(std::int32_t a) noexcept {
    const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * constants::kQInv);
    return static_cast<std::int16_t>((a - std::int32_t{t} * kQ) >> 16);
}

inline std::int16_t fqmul(std::int16_t a, std::int16_t b) noexcept { return montgomery_reduce(std::int32_t{a} * b); }

// a mod q in about [-q/2, q/2].
inline std::int16_t barrett_reduce(std::int16_t a) noexcept {
    constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
    const std::int32_t t = (v * a + (1 << 25)) >> 26;
    return static_cast<std::int16_t>(a - t * kQ);
}

inline void poly_reduce(Poly& p) noexcept {
    for (auto& c : p.coeffs) c = barrett_reduce(c);
}

unsigned sample_uniform_portable(std::int16_t* out, unsigned want, const std::uint8_t* buf, unsigned len) noexcept;

}  // namespace crypto::mlkem

namespace crypto::mlkem {

// Maps a barrett-reduced coefficient to [0, q) without branching.
inline std::uint16_t to_unsigned(std::int16_t a) noexcept {
    a = barrett_reduce(a);
    a = static_cast<std::int16_t>(a + ((a >> 15) & kQ));
    return static_cast<std::uint16_t>(a);
}

// round(2^d x / q) mod 2^d for x in [0, q); the division is a multiplication
// so it takes the same time for every (secret) x.
inline std::uint32_t compress(std::uint32_t x, int d) noexcept {
    constexpr std::uint64_t kMagic = ((std::uint64_t{1} << 35) + kQ - 1) / kQ;  // ceil(2^35 / q)
    const std::uint64_t n = (std::uint64_t{x} << d) + kQ / 2;
    return static_cast<std::uint32_t>((n * kMagic) >> 35) & ((1u << d) - 1);
}

// round(q y / 2^d).
inline std::int16_t decompress(std::uint32_t y, int d) noexcept {
    return static_cast<std::int16_t>((y * kQ + (1u << (d - 1))) >> d);
}

}  // namespace crypto::mlkem
