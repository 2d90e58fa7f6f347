// The choice between the portable and the AVX2 code of the primitives that
// have both (the 4-way Keccak, ML-KEM-768's polynomial arithmetic).
//
// A plain enumeration; which backend is in force is held by each primitive
// (keccak.hpp, mldsa65.hpp, mlkem768.hpp). Safe from any thread.
#pragma once

#include <string_view>

namespace crypto {

// `automatic` picks AVX2 when the CPU has it.
enum class SimdBackend { automatic, portable, avx2 };

constexpr std::string_view to_string(SimdBackend backend) noexcept {
    switch (backend) {
        case SimdBackend::automatic: return "automatic";
        case SimdBackend::portable: return "portable";
        case SimdBackend::avx2: return "avx2";
    }
    return "unknown";
}

}  // namespace crypto
