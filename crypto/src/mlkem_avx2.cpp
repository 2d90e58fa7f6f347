// AVX2 ML-KEM polynomial arithmetic: 16 coefficients per register, signed
// Montgomery multiplication with mullo/mulhi. Only this file is built for
// AVX2; the dispatcher calls it only on CPUs that have it.
#include "avx2_region.hpp"
#include "mlkem_portable.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

VISTREL_AVX2_BEGIN

namespace crypto::mlkem {
namespace {

using V = __m256i;
using constants::kGammas;
using constants::kQInv;
using constants::kZetas;

constexpr std::int16_t times_qinv(std::int16_t z) { return static_cast<std::int16_t>(z * kQInv); }

// Twiddles for the three innermost layers, laid out as the shuffled
// registers hold their blocks (see ntt below), with z * q^-1 beside each.
struct alignas(32) InnerZetas {
    std::int16_t len8[8][16], len8_qinv[8][16];
    std::int16_t len4[8][16], len4_qinv[8][16];
    std::int16_t len2[8][16], len2_qinv[8][16];
};

// forward: block b of the layer with `base` blocks uses zetas[base + b];
// inverse: zetas[2 base - 1 - b].
constexpr InnerZetas make_inner(bool inverse) {
    InnerZetas t{};
    auto zeta = [&](int base, int block) { return kZetas[inverse ? 2 * base - 1 - block : base + block]; };
    for (int g = 0; g < 8; ++g)
        for (int i = 0; i < 16; ++i) {
            t.len8[g][i] = zeta(16, 2 * g + i / 8);
            t.len4[g][i] = zeta(32, 4 * g + i / 4);
            t.len2[g][i] = zeta(64, 8 * g + i / 2);
            t.len8_qinv[g][i] = times_qinv(t.len8[g][i]);
            t.len4_qinv[g][i] = times_qinv(t.len4[g][i]);
            t.len2_qinv[g][i] = times_qinv(t.len2[g][i]);
        }
    return t;
}

alignas(32) constexpr InnerZetas kForwardInner = make_inner(false);
alignas(32) constexpr InnerZetas kInverseInner = make_inner(true);

// gamma for pair i at odd position 2i + 1 (even positions unused).
struct alignas(32) GammaTable {
    std::int16_t g[kN];
};
constexpr GammaTable make_gammas() {
    GammaTable t{};
    for (int i = 0; i < kN / 2; ++i) t.g[2 * i + 1] = kGammas[i];
    return t;
}
alignas(32) constexpr GammaTable kGammaTable = make_gammas();

inline V load(const std::int16_t* p) { return _mm256_load_si256(reinterpret_cast<const V*>(p)); }
inline void store(std::int16_t* p, V v) { _mm256_store_si256(reinterpret_cast<V*>(p), v); }
inline V q_vec() { return _mm256_set1_epi16(kQ); }

// a * b * R^-1 mod q, in (-q, q); bq = b * q^-1 mod 2^16.
inline V fqmul(V a, V b, V bq) {
    const V hi = _mm256_mulhi_epi16(a, b);
    const V m = _mm256_mullo_epi16(a, bq);
    return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(m, q_vec()));
}

inline V barrett(V a) {
    const V v = _mm256_set1_epi16(static_cast<std::int16_t>(((1 << 26) + kQ / 2) / kQ));
    V t = _mm256_mulhi_epi16(a, v);
    t = _mm256_mulhrs_epi16(t, _mm256_set1_epi16(1 << 5));  // rounding shift right by 10
    return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, q_vec()));
}

// Cooley-Tukey: (a, b) -> (a + z b, a - z b).
inline void ct(V& a, V& b, V z, V zq) {
    const V t = fqmul(b, z, zq);
    b = _mm256_sub_epi16(a, t);
    a = _mm256_add_epi16(a, t);
}

// Gentleman-Sande: (a, b) -> (a + b, z (b - a)).
inline void gs(V& a, V& b, V z, V zq) {
    const V t = a;
    a = barrett(_mm256_add_epi16(a, b));
    b = fqmul(_mm256_sub_epi16(b, t), z, zq);
}

inline V bcast(std::int16_t z) { return _mm256_set1_epi16(z); }

// Register layouts for the innermost layers of two adjacent registers A, B:
//  len 8: X = [A0-7 | B0-7],  Y = [A8-15 | B8-15]
//  len 4: P = [A0-3 A8-11 | B0-3 B8-11],  Q = [A4-7 A12-15 | B4-7 B12-15]
//  len 2: R = pairs 0-1 of every 4-block, S = pairs 2-3.
// Each change is its own inverse in structure, so one helper goes both ways.
inline void swap128(V& a, V& b) {
    const V x = _mm256_permute2x128_si256(a, b, 0x20);
    b = _mm256_permute2x128_si256(a, b, 0x31);
    a = x;
}
inline void swap64(V& a, V& b) {
    const V x = _mm256_unpacklo_epi64(a, b);
    b = _mm256_unpackhi_epi64(a, b);
    a = x;
}
inline void swap32(V& a, V& b) {
    const V x = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xAA);
    b = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xAA);
    a = x;
}

inline V table(const std::int16_t (&row)[16]) { return _mm256_load_si256(reinterpret_cast<const V*>(row)); }

void ntt(Poly& p) noexcept {
    V v[16];
    for (int i = 0; i < 16; ++i) v[i] = load(p.coeffs + 16 * i);
    // Layers whose partners are whole registers apart: len 128, 64, 32, 16.
    for (int len = 8, base = 1; len >= 1; len >>= 1, base <<= 1) {
        for (int block = 0; block < base; ++block) {
            const std::int16_t z = kZetas[base + block];
            const V zv = bcast(z), zq = bcast(times_qinv(z));
            for (int i = 2 * len * block; i < 2 * len * block + len; ++i) ct(v[i], v[i + len], zv, zq);
        }
    }
    const InnerZetas& t = kForwardInner;
    for (int g = 0; g < 8; ++g) {
        V a = v[2 * g], b = v[2 * g + 1];
        swap128(a, b);
        ct(a, b, table(t.len8[g]), table(t.len8_qinv[g]));
        swap64(a, b);
        ct(a, b, table(t.len4[g]), table(t.len4_qinv[g]));
        swap32(a, b);
        ct(a, b, table(t.len2[g]), table(t.len2_qinv[g]));
        swap32(a, b);
        swap64(a, b);
        swap128(a, b);
        store(p.coeffs + 32 * g, barrett(a));
        store(p.coeffs + 32 * g + 16, barrett(b));
    }
}

void invntt(Poly& p) noexcept {
    V v[16];
    const InnerZetas& t = kInverseInner;
    for (int g = 0; g < 8; ++g) {
        V a = load(p.coeffs + 32 * g), b = load(p.coeffs + 32 * g + 16);
        swap128(a, b);
        swap64(a, b);
        swap32(a, b);
        gs(a, b, table(t.len2[g]), table(t.len2_qinv[g]));
        swap32(a, b);
        gs(a, b, table(t.len4[g]), table(t.len4_qinv[g]));
        swap64(a, b);
        gs(a, b, table(t.len8[g]), table(t.len8_qinv[g]));
        swap128(a, b);
        v[2 * g] = a;
        v[2 * g + 1] = b;
    }
    for (int len = 1, base = 8; len <= 8; len <<= 1, base >>= 1) {
        for (int block = 0; block < base; ++block) {
            const std::int16_t z = kZetas[2 * base - 1 - block];
            const V zv = bcast(z), zq = bcast(times_qinv(z));
            for (int i = 2 * len * block; i < 2 * len * block + len; ++i) gs(v[i], v[i + len], zv, zq);
        }
    }
    const V f = bcast(constants::kInvNttScale), fq = bcast(times_qinv(constants::kInvNttScale));
    for (int i = 0; i < 16; ++i) store(p.coeffs + 16 * i, fqmul(v[i], f, fq));
}

// Low 16 bits of each 32-bit lane hold (x R^-1 mod q) for the 32-bit sum x.
inline V montgomery_reduce32(V x) {
    const V m = _mm256_mullo_epi16(x, bcast(kQInv));
    return _mm256_sub_epi16(_mm256_srli_epi32(x, 16), _mm256_mulhi_epi16(m, q_vec()));
}

void dot(Poly& r, const Poly* const a[kK], const Poly* b) noexcept {
    const V qinv = bcast(kQInv);
    for (int i = 0; i < 16; ++i) {
        const V gamma = load(kGammaTable.g + 16 * i);
        V even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
        for (int j = 0; j < kK; ++j) {
            const V x = load(a[j]->coeffs + 16 * i), y = load(b[j].coeffs + 16 * i);
            // Odd lanes: a1 b1 R^-1.
            const V prod = fqmul(x, y, _mm256_mullo_epi16(y, qinv));
            // a0 b0 + (a1 b1 R^-1)(gamma R) and a0 b1 + a1 b0, as 32-bit pair sums.
            even = _mm256_add_epi32(
                even, _mm256_madd_epi16(_mm256_blend_epi16(x, prod, 0xAA), _mm256_blend_epi16(y, gamma, 0xAA)));
            const V y_swapped = _mm256_or_si256(_mm256_slli_epi32(y, 16), _mm256_srli_epi32(y, 16));
            odd = _mm256_add_epi32(odd, _mm256_madd_epi16(x, y_swapped));
        }
        const V lo = montgomery_reduce32(even), hi = montgomery_reduce32(odd);
        store(r.coeffs + 16 * i, _mm256_blend_epi16(lo, _mm256_slli_epi32(hi, 16), 0xAA));
    }
}

// Coefficient (n & 3) - (n >> 2) for each nibble n of the bit-pair sums.
void cbd2(Poly& p, const std::uint8_t* buf) noexcept {
    const __m128i m55 = _mm_set1_epi8(0x55), m0f = _mm_set1_epi8(0x0F), m03 = _mm_set1_epi8(0x03);
    for (int i = 0; i < 8; ++i) {
        // Two 8-byte loads: the PRF output was just written 8 bytes at a time.
        const __m128i t = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(buf + 16 * i)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(buf + 16 * i + 8)));
        const __m128i d = _mm_add_epi8(_mm_and_si128(t, m55), _mm_and_si128(_mm_srli_epi16(t, 1), m55));
        const __m128i lo = _mm_and_si128(d, m0f);
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(d, 4), m0f);
        const __m128i flo = _mm_sub_epi8(_mm_and_si128(lo, m03), _mm_and_si128(_mm_srli_epi16(lo, 2), m03));
        const __m128i fhi = _mm_sub_epi8(_mm_and_si128(hi, m03), _mm_and_si128(_mm_srli_epi16(hi, 2), m03));
        store(p.coeffs + 32 * i, _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(flo, fhi)));
        store(p.coeffs + 32 * i + 16, _mm256_cvtepi8_epi16(_mm_unpackhi_epi8(flo, fhi)));
    }
}

inline V canonical(V a) {
    a = barrett(a);
    return _mm256_add_epi16(a, _mm256_and_si256(_mm256_srai_epi16(a, 15), q_vec()));
}

void to_canonical(std::uint16_t* out, const Poly& p) noexcept {
    for (int i = 0; i < 16; ++i)
        _mm256_storeu_si256(reinterpret_cast<V*>(out + 16 * i), canonical(load(p.coeffs + 16 * i)));
}

// floor(((x << d) + q/2) / q) per 32-bit lane via a 64-bit multiply by
// ceil(2^35 / q): exact for these inputs, and constant time.
inline V divide_rounded(V x32, int d) {
    constexpr std::int64_t kMagic = ((std::int64_t{1} << 35) + kQ - 1) / kQ;
    const V magic = _mm256_set1_epi64x(kMagic);
    const V y = _mm256_add_epi32(_mm256_sll_epi32(x32, _mm_cvtsi32_si128(d)), _mm256_set1_epi32(kQ / 2));
    const V even = _mm256_srli_epi64(_mm256_mul_epu32(y, magic), 35);
    const V odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(y, 32), magic), 35);
    return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
}

void compress_poly(std::uint16_t* out, const Poly& p, int d) noexcept {
    const V mask = _mm256_set1_epi16(static_cast<std::int16_t>((1 << d) - 1));
    for (int i = 0; i < 16; ++i) {
        const V x = canonical(load(p.coeffs + 16 * i));
        const V lo = divide_rounded(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(x)), d);
        const V hi = divide_rounded(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(x, 1)), d);
        const V packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<V*>(out + 16 * i), _mm256_and_si256(packed, mask));
    }
}

// For each 8-bit acceptance mask: a byte shuffle moving the accepted 16-bit
// candidates to the front, and how many there are.
struct CompactTable {
    alignas(16) std::uint8_t shuffle[256][16];
    std::uint8_t count[256];
};
constexpr CompactTable make_compact_table() {
    CompactTable t{};
    for (int mask = 0; mask < 256; ++mask) {
        int n = 0;
        for (int j = 0; j < 8; ++j)
            if (mask & (1 << j)) {
                t.shuffle[mask][2 * n] = static_cast<std::uint8_t>(2 * j);
                t.shuffle[mask][2 * n + 1] = static_cast<std::uint8_t>(2 * j + 1);
                ++n;
            }
        for (int k = 2 * n; k < 16; ++k) t.shuffle[mask][k] = 0x80;
        t.count[mask] = static_cast<std::uint8_t>(n);
    }
    return t;
}
constexpr CompactTable kCompact = make_compact_table();

// A function, not a global: a global would run AVX2 code at load time.
inline V spread12() {
    return _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                            4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
}

// Sixteen 12-bit little-endian values from 24 bytes, in order. Three 8-byte
// loads: buffers here were often just written 8 bytes at a time, and a wider
// load would miss store forwarding.
inline V unpack12(const std::uint8_t* in) {
    const __m128i q0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
    const __m128i q1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 8));
    const __m128i q2 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 16));
    // lane 0: bytes 0-15, lane 1: bytes 8-23
    V v = _mm256_set_m128i(_mm_unpacklo_epi64(q1, q2), _mm_unpacklo_epi64(q0, q1));
    v = _mm256_shuffle_epi8(v, spread12());
    return _mm256_blend_epi16(_mm256_and_si256(v, _mm256_set1_epi16(0x0FFF)), _mm256_srli_epi16(v, 4), 0xAA);
}

bool decode12(Poly& p, const std::uint8_t* in) noexcept {
    const V q_minus_1 = _mm256_set1_epi16(kQ - 1);
    V over = _mm256_setzero_si256();
    for (int i = 0; i < 16; ++i) {
        const V v = unpack12(in + 24 * i);
        const V big = _mm256_cmpgt_epi16(v, q_minus_1);
        over = _mm256_or_si256(over, big);
        store(p.coeffs + 16 * i, _mm256_sub_epi16(v, _mm256_and_si256(big, q_vec())));
    }
    return _mm256_testz_si256(over, over) != 0;
}

// 24 input bytes -> 16 candidates of 12 bits per step (8 per 128-bit lane),
// compare with q, compact the accepted ones with a table shuffle.
unsigned sample_uniform(std::int16_t* out, unsigned want, const std::uint8_t* buf, unsigned len) noexcept {
    const V q = q_vec();
    unsigned count = 0, pos = 0;
    while (pos + 24 <= len && count + 16 <= want) {
        const V v = unpack12(buf + pos);
        const V accept = _mm256_cmpgt_epi16(q, v);
        const auto bits = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_packs_epi16(accept, accept)));
        const unsigned lo = bits & 0xFF, hi = (bits >> 16) & 0xFF;
        const __m128i lo_words = _mm_shuffle_epi8(
            _mm256_castsi256_si128(v), _mm_load_si128(reinterpret_cast<const __m128i*>(kCompact.shuffle[lo])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count), lo_words);
        count += kCompact.count[lo];
        const __m128i hi_words = _mm_shuffle_epi8(
            _mm256_extracti128_si256(v, 1), _mm_load_si128(reinterpret_cast<const __m128i*>(kCompact.shuffle[hi])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count), hi_words);
        count += kCompact.count[hi];
        pos += 24;
    }
    return count + sample_uniform_portable(out + count, want - count, buf + pos, len - pos);
}

}  // namespace

const Backend* avx2_backend() noexcept {
    static const Backend backend{&ntt, &invntt, &dot, &sample_uniform, &cbd2, &to_canonical, &compress_poly, &decode12};
    return &backend;
}

}  // namespace crypto::mlkem
VISTREL_AVX2_END

#else
namespace crypto::mlkem {
const Backend* avx2_backend() noexcept { return nullptr; }
}  // namespace crypto::mlkem
#endif
