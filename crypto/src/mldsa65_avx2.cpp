// ML-DSA-65 arithmetic built for AVX2: hand-written NTT, inverse NTT and
// pointwise products; the rest of the shared code is auto-vectorised. Only
// this file is compiled for AVX2, so the library still runs on baseline x86-64.
#include <algorithm>
#include <array>
#include <cstdint>

#include "crypto/keccak.hpp"
#include "mldsa65_internal.hpp"

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2")
#include <immintrin.h>

namespace crypto::mldsa65::detail::avx2 {
#include "mldsa65_ops.inc"
}  // namespace crypto::mldsa65::detail::avx2

#pragma GCC pop_options
#endif
