// HMAC-SHA256 (RFC 2104 / FIPS 198-1), one-shot and incremental.
//
// The one-shot functions borrow key and data for the call and are safe from any
// thread. An HmacSha256 copies the key into its own context and owns it (move
// only); it is not thread-safe: one instance is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace crypto {

inline constexpr std::size_t kHmacSha256Size = 32;
using HmacSha256Tag = std::array<std::uint8_t, kHmacSha256Size>;

HmacSha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Compares in constant time. A `tag` shorter than 32 bytes is checked against
// the leading bytes of the MAC (truncated tags); an empty or over-long tag never verifies.
bool hmac_sha256_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                        std::span<const std::uint8_t> tag);

class HmacSha256 {
public:
    explicit HmacSha256(std::span<const std::uint8_t> key);
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;
    HmacSha256(HmacSha256&& other) noexcept;
    HmacSha256& operator=(HmacSha256&& other) noexcept;
    ~HmacSha256();

    HmacSha256& update(std::span<const std::uint8_t> data);
    // Returns the tag and starts over with the same key.
    HmacSha256Tag finish();

private:
    void* ctx_;  // EVP_MAC_CTX
};

}  // namespace crypto
