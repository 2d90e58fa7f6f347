// The crypto tests' official vector files (JSON, under VISTREL_VECTORS_DIR)
// and the hex and labels read from them.
#pragma once

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_primitives_support.hpp"

namespace crypto::testing {

// Throws when the file can't be opened or parsed, so a missing file fails the test instead of
// leaving its loops nothing to check.
inline nlohmann::json load_vectors(const std::string& relative_path) {
    const std::string path = std::string(VISTREL_VECTORS_DIR) + "/" + relative_path;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open vector file " + path);
    return nlohmann::json::parse(in);
}

// Throws when the value is not a JSON string. The explicit string_view selects the text overload,
// not this one.
inline std::vector<std::uint8_t> hex(const nlohmann::json& value) {
    return hex(std::string_view(value.get_ref<const std::string&>()));
}

inline std::string label(const nlohmann::json& test) {
    // dump() takes a numeric or a string id: 12 gives "tcId 12", a missing one "tcId ?".
    std::string out = "tcId " + (test.contains("tcId") ? test["tcId"].dump() : std::string("?"));
    if (test.contains("comment")) out += " (" + test["comment"].get<std::string>() + ")";
    return out;
}

}  // namespace crypto::testing
