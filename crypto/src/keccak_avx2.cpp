// 4-way Keccak-f[1600] with one AVX2 register per lane. Only this file is
// built for AVX2, so the library still runs on baseline x86-64.
#include "avx2_region.hpp"
#include "keccak_internal.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

VISTREL_AVX2_BEGIN

namespace crypto::keccak::detail {
namespace {

#include "keccak_rounds.inc"

// Vector counterpart of ScalarOps: every operation acts on the same lane of four states at once.
struct Avx2Ops {
    [[gnu::always_inline]] static inline __m256i rol(__m256i v, int n) {
        // Rotating by whole bytes takes one shuffle instead of two shifts and an OR. For n == 8,
        // result byte 0 comes from byte 7 and byte 1 from byte 0, in each 64-bit word.
        if (n == 8)
            return _mm256_shuffle_epi8(v, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0,
                                                           1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
        if (n == 56)
            return _mm256_shuffle_epi8(v, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2,
                                                           3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
        return _mm256_or_si256(_mm256_slli_epi64(v, n), _mm256_srli_epi64(v, 64 - n));
    }
    [[gnu::always_inline]] static inline __m256i andn(__m256i a, __m256i b) { return _mm256_andnot_si256(a, b); }
    [[gnu::always_inline]] static inline __m256i constant(std::uint64_t c) {
        return _mm256_set1_epi64x(static_cast<long long>(c));
    }
};

}  // namespace

void permute_x4_avx2(StateX4& states) noexcept {
    // The interleaved layout places lane i of all four states in 32 adjacent bytes, so each
    // register loads directly with no shuffling.
    __m256i lanes[25];
    for (int i = 0; i < 25; ++i) lanes[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(states.data() + 4 * i));
    keccak_f1600_rounds<Avx2Ops>(lanes);
    for (int i = 0; i < 25; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(states.data() + 4 * i), lanes[i]);
}

void extract_x4_avx2(const StateX4& states, std::uint8_t* const out[4]) noexcept {
    const auto* s = reinterpret_cast<const __m256i*>(states.data());
    // Four lanes at a time: a 4x4 transpose of 64-bit words, then one 32-byte store per state.
    for (int lane = 0; lane + 4 <= 21; lane += 4) {
        // Register r0 holds one lane of states 0 to 3, r1 the next lane, and so on. Unpacking
        // pairs r0 with r1: t0 gets states 0 and 2, t1 gets states 1 and 3.
        const __m256i r0 = _mm256_loadu_si256(s + lane), r1 = _mm256_loadu_si256(s + lane + 1);
        const __m256i r2 = _mm256_loadu_si256(s + lane + 2), r3 = _mm256_loadu_si256(s + lane + 3);
        const __m256i t0 = _mm256_unpacklo_epi64(r0, r1), t1 = _mm256_unpackhi_epi64(r0, r1);
        const __m256i t2 = _mm256_unpacklo_epi64(r2, r3), t3 = _mm256_unpackhi_epi64(r2, r3);
        // 0x20 joins the low halves of both inputs, giving states 0 and 1; 0x31 joins the high
        // halves, giving states 2 and 3.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[0] + 8 * lane), _mm256_permute2x128_si256(t0, t2, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[1] + 8 * lane), _mm256_permute2x128_si256(t1, t3, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[2] + 8 * lane), _mm256_permute2x128_si256(t0, t2, 0x31));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[3] + 8 * lane), _mm256_permute2x128_si256(t1, t3, 0x31));
    }
    // The loop covers lanes 0 to 19. Lane 20 is copied alone at byte 160, since a 32-byte store
    // there would run past the 168-byte output.
    for (int j = 0; j < 4; ++j) __builtin_memcpy(out[j] + 8 * 20, &states[4 * 20 + j], 8);
}

}  // namespace crypto::keccak::detail
VISTREL_AVX2_END

#else
namespace crypto::keccak::detail {
void permute_x4_avx2(StateX4&) noexcept { __builtin_trap(); }
void extract_x4_avx2(const StateX4&, std::uint8_t* const[4]) noexcept { __builtin_trap(); }
}  // namespace crypto::keccak::detail
#endif
