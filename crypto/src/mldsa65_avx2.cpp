// ML-DSA-65 arithmetic built for AVX2: hand-written NTT, inverse NTT and
// pointwise products; the rest of the shared code is auto-vectorised. Only
// this file is compiled for AVX2, so the library still runs on baseline x86-64.
#include <algorithm>
#include <array>
#include <cstdint>

#include "avx2_region.hpp"
#include "crypto/keccak.hpp"
#include "mldsa65_internal.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

VISTREL_AVX2_BEGIN

namespace crypto::mldsa65::detail::avx2 {
namespace {

// Twiddles for the three innermost layers, which run on 8x8-transposed
// blocks: lane r of a vector holds coefficient 64 b + 8 r + j.
struct InnerZetas {
    // Per block b: len 4 (1 vector), len 2 (2 vectors: j < 4, j >= 4),
    // len 1 (4 vectors: j / 2 = 0..3); each with zeta * q^-1 mod 2^32 beside it.
    std::array<std::array<std::int32_t, 8>, 7> forward[4], forward_qinv[4];
    std::array<std::array<std::int32_t, 8>, 7> inverse[4], inverse_qinv[4];
};

constexpr InnerZetas make_inner_zetas() {
    InnerZetas z{};
    for (int b = 0; b < 4; ++b)
        for (int r = 0; r < 8; ++r) {
            z.forward[b][0][r] = kZetas[32 + 8 * b + r];
            z.inverse[b][0][r] = -kZetas[63 - (8 * b + r)];
            for (int h = 0; h < 2; ++h) {
                z.forward[b][1 + h][r] = kZetas[64 + 16 * b + 2 * r + h];
                z.inverse[b][1 + h][r] = -kZetas[127 - (16 * b + 2 * r + h)];
            }
            for (int h = 0; h < 4; ++h) {
                z.forward[b][3 + h][r] = kZetas[128 + 32 * b + 4 * r + h];
                z.inverse[b][3 + h][r] = -kZetas[255 - (32 * b + 4 * r + h)];
            }
        }
    for (int b = 0; b < 4; ++b)
        for (int v = 0; v < 7; ++v)
            for (int r = 0; r < 8; ++r) {
                z.forward_qinv[b][v][r] = static_cast<std::int32_t>(static_cast<std::uint32_t>(z.forward[b][v][r]) *
                                                                    static_cast<std::uint32_t>(kQInv));
                z.inverse_qinv[b][v][r] = static_cast<std::int32_t>(static_cast<std::uint32_t>(z.inverse[b][v][r]) *
                                                                    static_cast<std::uint32_t>(kQInv));
            }
    return z;
}
alignas(32) constexpr InnerZetas kInner = make_inner_zetas();

[[gnu::always_inline]] inline __m256i load(const std::int32_t* p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}
[[gnu::always_inline]] inline void store(std::int32_t* p, __m256i v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
}

// Moves the odd 32-bit lanes to the even positions (for _mm256_mul_epi32).
[[gnu::always_inline]] inline __m256i odd_to_even(__m256i a) {
    return _mm256_castps_si256(_mm256_movehdup_ps(_mm256_castsi256_ps(a)));
}

// Montgomery reduction of two sets of 64-bit lanes (even and odd 32-bit
// positions of the inputs) back to eight 32-bit lanes.
[[gnu::always_inline]] inline __m256i montgomery_pair(__m256i p_even, __m256i p_odd) {
    const __m256i qinv = _mm256_set1_epi32(kQInv);
    const __m256i q = _mm256_set1_epi32(kQ);
    const __m256i t_even = _mm256_mul_epi32(_mm256_mul_epi32(p_even, qinv), q);
    const __m256i t_odd = _mm256_mul_epi32(_mm256_mul_epi32(p_odd, qinv), q);
    // The low halves cancel exactly, so 32-bit subtraction of the high halves suffices.
    const __m256i r_even = _mm256_sub_epi32(p_even, t_even);
    const __m256i r_odd = _mm256_sub_epi32(p_odd, t_odd);
    return _mm256_blend_epi32(odd_to_even(r_even), r_odd, 0xAA);
}

// a * zeta * 2^-32 with zeta_qinv = zeta * q^-1 mod 2^32 precomputed: the
// Montgomery factor comes from one low multiply instead of two.
[[gnu::always_inline]] inline __m256i mont_mul_twiddle(__m256i a, __m256i zeta, __m256i zeta_qinv) {
    const __m256i q = _mm256_set1_epi32(kQ);
    const __m256i t = _mm256_mullo_epi32(a, zeta_qinv);
    const __m256i p_even = _mm256_mul_epi32(a, zeta);
    const __m256i p_odd = _mm256_mul_epi32(odd_to_even(a), odd_to_even(zeta));
    const __m256i r_even = _mm256_sub_epi32(p_even, _mm256_mul_epi32(t, q));
    const __m256i r_odd = _mm256_sub_epi32(p_odd, _mm256_mul_epi32(odd_to_even(t), q));
    return _mm256_blend_epi32(odd_to_even(r_even), r_odd, 0xAA);
}

struct Twiddle {
    __m256i zeta, zeta_qinv;
};

[[gnu::always_inline]] inline Twiddle broadcast(std::int32_t zeta) {
    return {_mm256_set1_epi32(zeta), _mm256_set1_epi32(static_cast<std::int32_t>(static_cast<std::uint32_t>(zeta) *
                                                                                 static_cast<std::uint32_t>(kQInv)))};
}

[[gnu::always_inline]] inline Twiddle lanes(const std::array<std::int32_t, 8>& zeta,
                                            const std::array<std::int32_t, 8>& zeta_qinv) {
    return {_mm256_load_si256(reinterpret_cast<const __m256i*>(zeta.data())),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(zeta_qinv.data()))};
}

[[gnu::always_inline]] inline void butterfly(__m256i& lo, __m256i& hi, Twiddle zeta) {
    const __m256i t = mont_mul_twiddle(hi, zeta.zeta, zeta.zeta_qinv);
    hi = _mm256_sub_epi32(lo, t);
    lo = _mm256_add_epi32(lo, t);
}

[[gnu::always_inline]] inline void inverse_butterfly(__m256i& lo, __m256i& hi, Twiddle zeta) {
    const __m256i t = lo;
    lo = _mm256_add_epi32(t, hi);
    hi = mont_mul_twiddle(_mm256_sub_epi32(t, hi), zeta.zeta, zeta.zeta_qinv);
}

[[gnu::always_inline]] inline void transpose8(__m256i v[8]) {
    const __m256i a0 = _mm256_unpacklo_epi32(v[0], v[1]), a1 = _mm256_unpackhi_epi32(v[0], v[1]);
    const __m256i a2 = _mm256_unpacklo_epi32(v[2], v[3]), a3 = _mm256_unpackhi_epi32(v[2], v[3]);
    const __m256i a4 = _mm256_unpacklo_epi32(v[4], v[5]), a5 = _mm256_unpackhi_epi32(v[4], v[5]);
    const __m256i a6 = _mm256_unpacklo_epi32(v[6], v[7]), a7 = _mm256_unpackhi_epi32(v[6], v[7]);
    const __m256i b0 = _mm256_unpacklo_epi64(a0, a2), b1 = _mm256_unpackhi_epi64(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi64(a1, a3), b3 = _mm256_unpackhi_epi64(a1, a3);
    const __m256i b4 = _mm256_unpacklo_epi64(a4, a6), b5 = _mm256_unpackhi_epi64(a4, a6);
    const __m256i b6 = _mm256_unpacklo_epi64(a5, a7), b7 = _mm256_unpackhi_epi64(a5, a7);
    v[0] = _mm256_permute2x128_si256(b0, b4, 0x20);
    v[1] = _mm256_permute2x128_si256(b1, b5, 0x20);
    v[2] = _mm256_permute2x128_si256(b2, b6, 0x20);
    v[3] = _mm256_permute2x128_si256(b3, b7, 0x20);
    v[4] = _mm256_permute2x128_si256(b0, b4, 0x31);
    v[5] = _mm256_permute2x128_si256(b1, b5, 0x31);
    v[6] = _mm256_permute2x128_si256(b2, b6, 0x31);
    v[7] = _mm256_permute2x128_si256(b3, b7, 0x31);
}

// Same layers and twiddles as the scalar transform, in two passes over
// memory: layers len 128..32 on the eight vectors i, i+4, ..., i+28; then
// per 64-coefficient block, layers 16 and 8 across its eight vectors and
// layers 4..1 inside the transposed block.
void ntt_fast(Poly& p) {
    std::int32_t* a = p.c.data();
    for (int i = 0; i < 4; ++i) {
        __m256i v[8];
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m) v[m] = load(a + 8 * (i + 4 * m));
        const Twiddle z128 = broadcast(kZetas[1]);
#pragma GCC unroll 8
        for (int m = 0; m < 4; ++m) butterfly(v[m], v[m + 4], z128);
#pragma GCC unroll 8
        for (int h = 0; h < 2; ++h) {
            const Twiddle z64 = broadcast(kZetas[2 + h]);
            butterfly(v[4 * h], v[4 * h + 2], z64);
            butterfly(v[4 * h + 1], v[4 * h + 3], z64);
        }
#pragma GCC unroll 8
        for (int m = 0; m < 8; m += 2) butterfly(v[m], v[m + 1], broadcast(kZetas[4 + m / 2]));
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m) store(a + 8 * (i + 4 * m), v[m]);
    }
    for (int b = 0; b < 4; ++b) {
        __m256i v[8];
#pragma GCC unroll 8
        for (int r = 0; r < 8; ++r) v[r] = load(a + 64 * b + 8 * r);
#pragma GCC unroll 8
        for (int h = 0; h < 2; ++h) {
            const Twiddle z16 = broadcast(kZetas[8 + 2 * b + h]);
            butterfly(v[4 * h], v[4 * h + 2], z16);
            butterfly(v[4 * h + 1], v[4 * h + 3], z16);
        }
#pragma GCC unroll 8
        for (int h = 0; h < 4; ++h) butterfly(v[2 * h], v[2 * h + 1], broadcast(kZetas[16 + 4 * b + h]));
        transpose8(v);
        const auto& z = kInner.forward[b];
        const auto& zq = kInner.forward_qinv[b];
        const Twiddle z4 = lanes(z[0], zq[0]);
#pragma GCC unroll 8
        for (int j = 0; j < 4; ++j) butterfly(v[j], v[j + 4], z4);
        const Twiddle z2a = lanes(z[1], zq[1]), z2b = lanes(z[2], zq[2]);
        butterfly(v[0], v[2], z2a);
        butterfly(v[1], v[3], z2a);
        butterfly(v[4], v[6], z2b);
        butterfly(v[5], v[7], z2b);
#pragma GCC unroll 8
        for (int h = 0; h < 4; ++h) butterfly(v[2 * h], v[2 * h + 1], lanes(z[3 + h], zq[3 + h]));
        transpose8(v);
#pragma GCC unroll 8
        for (int r = 0; r < 8; ++r) store(a + 64 * b + 8 * r, v[r]);
    }
}

// -zeta_1 * scale * 2^-32 mod q: the last layer's twiddle and the final
// scaling in one Montgomery multiplication.
constexpr std::int32_t kScaledLastZeta =
    centered(static_cast<std::int64_t>(centered(-kZetas[1])) * kInvNttScale % kQ * pow_mod_q(kMont, kQ - 2));

// The forward passes mirrored; the final scaling is folded into the last pass.
// Inputs must lie in (-q, q), as for the scalar transform.
void invntt_fast(Poly& p) {
    std::int32_t* a = p.c.data();
    for (int b = 0; b < 4; ++b) {
        __m256i v[8];
#pragma GCC unroll 8
        for (int r = 0; r < 8; ++r) v[r] = load(a + 64 * b + 8 * r);
        transpose8(v);
        const auto& z = kInner.inverse[b];
        const auto& zq = kInner.inverse_qinv[b];
#pragma GCC unroll 8
        for (int h = 0; h < 4; ++h) inverse_butterfly(v[2 * h], v[2 * h + 1], lanes(z[3 + h], zq[3 + h]));
        const Twiddle z2a = lanes(z[1], zq[1]), z2b = lanes(z[2], zq[2]);
        inverse_butterfly(v[0], v[2], z2a);
        inverse_butterfly(v[1], v[3], z2a);
        inverse_butterfly(v[4], v[6], z2b);
        inverse_butterfly(v[5], v[7], z2b);
        const Twiddle z4 = lanes(z[0], zq[0]);
#pragma GCC unroll 8
        for (int j = 0; j < 4; ++j) inverse_butterfly(v[j], v[j + 4], z4);
        transpose8(v);
#pragma GCC unroll 8
        for (int h = 0; h < 4; ++h) inverse_butterfly(v[2 * h], v[2 * h + 1], broadcast(-kZetas[31 - (4 * b + h)]));
#pragma GCC unroll 8
        for (int h = 0; h < 2; ++h) {
            const Twiddle z16 = broadcast(-kZetas[15 - (2 * b + h)]);
            inverse_butterfly(v[4 * h], v[4 * h + 2], z16);
            inverse_butterfly(v[4 * h + 1], v[4 * h + 3], z16);
        }
#pragma GCC unroll 8
        for (int r = 0; r < 8; ++r) store(a + 64 * b + 8 * r, v[r]);
    }
    const Twiddle scale = broadcast(kInvNttScale);
    const Twiddle scaled_z128 = broadcast(kScaledLastZeta);
    for (int i = 0; i < 4; ++i) {
        __m256i v[8];
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m) v[m] = load(a + 8 * (i + 4 * m));
#pragma GCC unroll 8
        for (int m = 0; m < 8; m += 2) inverse_butterfly(v[m], v[m + 1], broadcast(-kZetas[7 - m / 2]));
#pragma GCC unroll 8
        for (int h = 0; h < 2; ++h) {
            const Twiddle z64 = broadcast(-kZetas[3 - h]);
            inverse_butterfly(v[4 * h], v[4 * h + 2], z64);
            inverse_butterfly(v[4 * h + 1], v[4 * h + 3], z64);
        }
        // The last layer, with the final scaling folded into the upper half's twiddle.
#pragma GCC unroll 8
        for (int m = 0; m < 4; ++m) {
            const __m256i t = v[m];
            v[m] = mont_mul_twiddle(_mm256_add_epi32(t, v[m + 4]), scale.zeta, scale.zeta_qinv);
            v[m + 4] = mont_mul_twiddle(_mm256_sub_epi32(t, v[m + 4]), scaled_z128.zeta, scaled_z128.zeta_qinv);
        }
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m) store(a + 8 * (i + 4 * m), v[m]);
    }
}

void pointwise_acc_fast(Poly& out, const Poly* a, const Poly* b, int n) {
    for (int j = 0; j < kN; j += 8) {
        __m256i p_even = _mm256_setzero_si256(), p_odd = _mm256_setzero_si256();
        for (int i = 0; i < n; ++i) {
            const __m256i x = load(a[i].c.data() + j), y = load(b[i].c.data() + j);
            p_even = _mm256_add_epi64(p_even, _mm256_mul_epi32(x, y));
            p_odd = _mm256_add_epi64(p_odd, _mm256_mul_epi32(odd_to_even(x), odd_to_even(y)));
        }
        store(out.c.data() + j, montgomery_pair(p_even, p_odd));
    }
}

// Eight 20-bit mask coefficients per 20 bytes, each 128-bit half taking ten
// bytes. Reads up to 6 bytes past the 640 it decodes.
void unpack_mask_fast(const std::uint8_t* in, Poly& y) {
    const __m256i gather = _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1,  //
                                            0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1);
    const __m256i shifts = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
    const __m256i mask = _mm256_set1_epi32((1 << 20) - 1);
    const __m256i gamma1 = _mm256_set1_epi32(kGamma1);
    for (int i = 0; i < kN / 8; ++i, in += 20) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 10));
        __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
        v = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(v, gather), shifts), mask);
        store(y.c.data() + 8 * i, _mm256_sub_epi32(gamma1, v));
    }
}

// w = A v in NTT form, eight coefficients of every row at a time so each
// column of v is loaded and split into even and odd lanes once. The odd lanes
// of A come from a load one element further on, except in the last block
// where that would read past the polynomial.
template <bool LastBlock>
[[gnu::always_inline]] inline void matrix_mul_block(VecK& w, const Matrix& a, const VecL& v, int j) {
    __m256i v_even[kL], v_odd[kL];
#pragma GCC unroll 8
    for (int i = 0; i < kL; ++i) {
        v_even[i] = load(v[i].c.data() + j);
        v_odd[i] = odd_to_even(v_even[i]);
    }
#pragma GCC unroll 8
    for (int r = 0; r < kK; ++r) {
        __m256i p_even = _mm256_setzero_si256(), p_odd = _mm256_setzero_si256();
#pragma GCC unroll 8
        for (int i = 0; i < kL; ++i) {
            const std::int32_t* row = a[r][i].c.data() + j;
            const __m256i x = load(row);
            const __m256i x_odd =
                LastBlock ? odd_to_even(x) : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 1));
            p_even = _mm256_add_epi64(p_even, _mm256_mul_epi32(x, v_even[i]));
            p_odd = _mm256_add_epi64(p_odd, _mm256_mul_epi32(x_odd, v_odd[i]));
        }
        store(w[r].c.data() + j, montgomery_pair(p_even, p_odd));
    }
}

void matrix_mul_fast(VecK& w, const Matrix& a, const VecL& v) {
    for (int j = 0; j < kN - 8; j += 8) matrix_mul_block<false>(w, a, v, j);
    matrix_mul_block<true>(w, a, v, kN - 8);
}

// w1Encode of one polynomial (values 0..15, two per byte), 32 coefficients
// per step: narrow to bytes, restore their order, then merge neighbours.
void pack_w1_fast(std::uint8_t* out, const Poly& w1) {
    const __m256i low_high = _mm256_set1_epi16(0x1001);  // byte multipliers 1 and 16
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int i = 0; i < kN; i += 32, out += 16) {
        const std::int32_t* c = w1.c.data() + i;
        const __m256i words_ab = _mm256_packus_epi32(load(c), load(c + 8));
        const __m256i words_cd = _mm256_packus_epi32(load(c + 16), load(c + 24));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words_ab, words_cd), order);
        const __m256i pairs = _mm256_maddubs_epi16(bytes, low_high);
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(pairs, pairs), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    }
}

// Indices of the set bits of each byte value, for packing accepted lanes.
constexpr std::array<std::array<std::uint8_t, 8>, 256> make_compress_table() {
    std::array<std::array<std::uint8_t, 8>, 256> t{};
    for (int m = 0; m < 256; ++m) {
        int n = 0;
        for (int b = 0; b < 8; ++b)
            if (m & (1 << b)) t[m][n++] = static_cast<std::uint8_t>(b);
    }
    return t;
}
alignas(32) constexpr auto kCompress = make_compress_table();

// RejNTTPoly's inner loop on eight 3-byte candidates at a time; stops while
// a full group of output slots or input bytes remains, leaving the rest to
// the scalar loop. Matrix expansion works on public data.
void rej_uniform_fast(std::int32_t* out, int need, const std::uint8_t* buf, std::size_t len, int& ctr,
                      std::size_t& pos) {
    const __m256i gather = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                            4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
    const __m256i mask = _mm256_set1_epi32(0x7FFFFF);
    const __m256i q = _mm256_set1_epi32(kQ);
    while (ctr + 8 <= need && pos + 24 <= len) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + pos));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + pos + 8));
        __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
        v = _mm256_and_si256(_mm256_shuffle_epi8(v, gather), mask);
        const int accepted = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v)));
        const __m256i order =
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompress[accepted].data())));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + ctr), _mm256_permutevar8x32_epi32(v, order));
        ctr += __builtin_popcount(static_cast<unsigned>(accepted));
        pos += 24;
    }
}

}  // namespace

#define MLDSA65_AVX2_KERNELS
#include "mldsa65_ops.inc"
}  // namespace crypto::mldsa65::detail::avx2

VISTREL_AVX2_END
#endif
