// Helpers shared by the key-exchange and key-grant tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "crypto/kex_json.hpp"
#include "crypto/primitives.hpp"

namespace crypto::testing {

// What every refused grant unwrap says.
inline constexpr const char* kTagMismatch =
    "key_grant unwrap: AEAD tag mismatch (wrong recipient key, tampered ciphertext, or mismatched "
    "ephemeral_public_key)";

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t value) {
    std::array<std::uint8_t, N> out{};
    out.fill(value);
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> to_array(const std::vector<std::uint8_t>& bytes) {
    std::array<std::uint8_t, N> out{};
    EXPECT_EQ(bytes.size(), N);
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

inline std::string b64(std::span<const std::uint8_t> bytes) { return common::base64_encode(bytes); }
inline std::string b64(std::size_t size, std::uint8_t value) { return b64(std::vector<std::uint8_t>(size, value)); }

// What the strict decoder says about `text`.
inline std::string decoder_message(std::string_view text) {
    const auto decoded = common::base64_decode(text);
    return decoded ? std::string("<decodes>") : decoded.error().message();
}

// A reader's message without its position.
inline std::string without_position(const std::string& text) {
    const auto at = text.find(" at line ");
    return at == std::string::npos ? text : text.substr(0, at);
}

inline common::json::Value parsed(const std::string& json) {
    auto value = common::json::parse(json);
    EXPECT_TRUE(value) << json;
    return value ? std::move(*value) : common::json::Value();
}

// A string member of a JSON object text, or "<absent>".
inline std::string member(const std::string& json, const char* name) {
    const auto value = parsed(json);
    const auto* found = value.find(name);
    const auto* text = found ? found->if_string() : nullptr;
    return text ? *text : std::string("<absent>");
}

// Fresh keys of both kinds, also as base64 text.
struct KexRecipient {
    X25519KeyPair x25519 = x25519_generate();
    MlKem768KeyPair mlkem = mlkem768_generate();
    std::string x25519_pub = b64(x25519.public_key);
    std::string x25519_priv = b64(x25519.secret_key);
    std::string mlkem_pub = b64(mlkem.encapsulation_key);
    std::string mlkem_priv = b64(mlkem.decapsulation_key);
};

// The kinds of common::OperationError.
inline constexpr std::string_view kInvalidInput = common::OperationError::InvalidInput::kind;
inline constexpr std::string_view kFailed = common::OperationError::Failed::kind;

// One call at the engine's text boundary that must fail as told; the message
// is compared up to a reader position.
struct BoundaryFailureCase {
    const char* name;
    std::function<common::OperationResult<std::string>()> call;
    std::string_view kind;
    std::string message;
};

inline void expect_failures(const std::vector<BoundaryFailureCase>& cases) {
    for (const auto& c : cases) {
        auto result = c.call();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), c.kind) << c.name;
        EXPECT_EQ(without_position(result.error().message()), c.message) << c.name;
    }
}

}  // namespace crypto::testing
