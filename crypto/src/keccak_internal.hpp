// Backend entry points shared between the Keccak sources.
#pragma once

#include "crypto/keccak.hpp"

namespace crypto::keccak::detail {

// Defined in keccak_avx2.cpp, compiled for AVX2; call only when the CPU has it.
void permute_x4_avx2(StateX4& states) noexcept;

}  // namespace crypto::keccak::detail
