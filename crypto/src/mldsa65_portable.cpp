// ML-DSA-65 arithmetic for baseline x86-64 and other targets.
#include <algorithm>
#include <array>
#include <cstdint>

#include "crypto/keccak.hpp"
#include "mldsa65_internal.hpp"

namespace crypto::mldsa65::detail::portable {
#include "mldsa65_ops.inc"
}  // namespace crypto::mldsa65::detail::portable
