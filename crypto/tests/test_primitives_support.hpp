// Helpers shared by the crypto tests: vector files and hex.
#pragma once

#include <cstdint>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "crypto/simd_backend.hpp"

namespace crypto::testing {

inline nlohmann::json load_vectors(const std::string& relative_path) {
    const std::string path = std::string(VISTREL_VECTORS_DIR) + "/" + relative_path;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open vector file " + path);
    return nlohmann::json::parse(in);
}

// Hex of either case; a malformed vector is a broken test, so it throws.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    auto decoded = common::hex_decode(text);
    if (!decoded) throw std::runtime_error("bad hex in vector: " + decoded.error());
    return std::move(*decoded);
}

inline std::vector<std::uint8_t> hex(const nlohmann::json& value) {
    return hex(std::string_view(value.get_ref<const std::string&>()));
}

inline std::vector<std::uint8_t> hex(const char* text) { return hex(std::string_view(text)); }
inline std::vector<std::uint8_t> hex(const std::string& text) { return hex(std::string_view(text)); }

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

inline std::string to_hex(std::span<const std::uint8_t> data) { return common::hex_encode(data); }

inline std::string label(const nlohmann::json& test) {
    std::string out = "tcId " + (test.contains("tcId") ? test["tcId"].dump() : std::string("?"));
    if (test.contains("comment")) out += " (" + test["comment"].get<std::string>() + ")";
    return out;
}

}  // namespace crypto::testing

namespace crypto {

// Parameterised suites over the backends print, and so are named by, "portable" and "avx2".
inline void PrintTo(SimdBackend backend, std::ostream* os) { *os << to_string(backend); }

}  // namespace crypto
