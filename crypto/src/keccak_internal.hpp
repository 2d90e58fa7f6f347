// Backend entry points shared between the Keccak sources.
#pragma once

#include "crypto/keccak.hpp"

namespace crypto::keccak::detail {

// Defined in keccak_avx2.cpp, compiled for AVX2; call only when the CPU has it.
void permute_x4_avx2(StateX4& states) noexcept;
// Copies the first 168 bytes (21 lanes) of each state to out[j].
void extract_x4_avx2(const StateX4& states, std::uint8_t* const out[4]) noexcept;

}  // namespace crypto::keccak::detail
