// The health tests behind the gated random draws, kept apart so tests can
// feed them chosen samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace crypto::detail {

inline constexpr std::size_t kRngBlockSize = 32;
inline constexpr std::size_t kStartupSampleSize = 1024;
inline constexpr std::size_t kProportionWindow = 512;
// For 8 bits of entropy per byte, a window of 512 bytes and a false-alarm
// rate below 2^-40 per window (SP 800-90B section 4.4.2).
inline constexpr std::size_t kProportionCutoff = 20;

// Repetition count over 32-byte blocks: any block equal to the one before fails.
bool repetition_test_passes(std::span<const std::uint8_t> sample) noexcept;
// Adaptive proportion over bytes: in each full window, the first byte's value
// must occur fewer than kProportionCutoff times.
bool proportion_test_passes(std::span<const std::uint8_t> sample) noexcept;
bool startup_test_passes(std::span<const std::uint8_t> sample) noexcept;

// Marks the source failed for the life of the process.
void mark_rng_failed() noexcept;

}  // namespace crypto::detail
