#include "mlkem_poly.hpp"

namespace crypto::mlkem {
const Backend* avx2_backend() noexcept { return nullptr; }
}  // namespace crypto::mlkem
