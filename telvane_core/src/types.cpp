/*
 * Hands buffer wiping and operating-system randomness on to the crypto primitives, which work on
 * the caller's span.
 */
#include "telvane_core/types.hpp"

#include "crypto/primitives.hpp"

namespace telvane_core {

namespace detail {
void wipe_bytes(std::span<std::uint8_t> bytes) noexcept { crypto::secure_wipe(bytes); }
}  // namespace detail

void OsRandomSource::fill(std::span<std::uint8_t> out) { crypto::os_rng_fill_ungated(out); }

}  // namespace telvane_core
