// Helpers shared by the crypto tests: hex and bytes. The JSON vector files
// are read through test_vectors_support.hpp, kept apart because its JSON
// library is most of what a small test unit would otherwise parse.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.hpp"
#include "crypto/simd_backend.hpp"

namespace crypto::testing {

// Hex of either case; a malformed vector is a broken test, so it throws.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    auto decoded = common::hex_decode(text);
    if (!decoded) throw std::runtime_error("bad hex in vector: " + decoded.error().message());
    return std::move(*decoded);
}

inline std::vector<std::uint8_t> hex(const char* text) { return hex(std::string_view(text)); }
inline std::vector<std::uint8_t> hex(const std::string& text) { return hex(std::string_view(text)); }

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

inline std::string to_hex(std::span<const std::uint8_t> data) { return common::hex_encode(data); }

}  // namespace crypto::testing

namespace crypto {

// Parameterised suites over the backends print, and so are named by, "portable" and "avx2".
inline void PrintTo(SimdBackend backend, std::ostream* os) { *os << to_string(backend); }

}  // namespace crypto
