// SHA-256 and SHA-512 (FIPS 180-4), one-shot and incremental.
//
// The one-shot functions borrow their input for the call and are safe from any
// thread. A Hasher owns its context and copies with it; one instance is used by
// one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include "common/export.hpp"

namespace crypto {

enum class HashAlgorithm { sha256, sha512 };

template <HashAlgorithm Algorithm>
class Hasher {
public:
    static constexpr std::size_t kDigestSize = Algorithm == HashAlgorithm::sha256 ? 32 : 64;
    using Digest = std::array<std::uint8_t, kDigestSize>;

    Hasher();
    Hasher(const Hasher& other);
    Hasher& operator=(const Hasher& other);
    Hasher(Hasher&& other) noexcept;
    Hasher& operator=(Hasher&& other) noexcept;
    ~Hasher();

    Hasher& update(std::span<const std::uint8_t> data);
    Hasher& update(std::string_view text);
    // Returns the digest of everything absorbed and starts over empty.
    Digest finish();

private:
    void* ctx_;  // EVP_MD_CTX
};

using Sha256 = Hasher<HashAlgorithm::sha256>;
using Sha512 = Hasher<HashAlgorithm::sha512>;

extern template class Hasher<HashAlgorithm::sha256>;
extern template class Hasher<HashAlgorithm::sha512>;

VISTREL_EXPORT Sha256::Digest sha256(std::span<const std::uint8_t> data);
Sha256::Digest sha256(std::string_view text);
Sha512::Digest sha512(std::span<const std::uint8_t> data);
Sha512::Digest sha512(std::string_view text);

}  // namespace crypto
