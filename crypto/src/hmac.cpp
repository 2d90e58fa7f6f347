/*
 * Computes HMAC-SHA-256, either in one call or piecewise through an object that owns an OpenSSL
 * MAC context. The object is keyed in its constructor, takes data through update() and yields the
 * tag from finish(), which also readies it for another message under the same key. OpenSSL
 * failures go to fatal_openssl.
 */
#include "crypto/hmac.hpp"

#include <utility>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "openssl_util.hpp"

namespace crypto {

namespace {

EVP_MAC_CTX* mac_ctx_of(void* ctx) { return static_cast<EVP_MAC_CTX*>(ctx); }

// OpenSSL refuses a null key pointer even for an empty key.
const std::uint8_t* key_pointer(std::span<const std::uint8_t> key) {
    // Static, so the pointer stays valid after the return. The length passed along is still 0, so
    // the byte never enters the MAC.
    static const std::uint8_t empty = 0;
    return key.empty() ? &empty : key.data();
}

}  // namespace

HmacSha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    HmacSha256Tag tag{};
    unsigned int len = 0;
    if (HMAC(detail::sha256_md(), key_pointer(key), static_cast<int>(key.size()), data.data(), data.size(), tag.data(),
             &len) == nullptr ||
        len != tag.size()) {
        detail::fatal_openssl("HMAC-SHA256");
    }
    return tag;
}

bool hmac_sha256_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                        std::span<const std::uint8_t> tag) {
    // An empty tag has to be refused here, because comparing zero bytes below would count as a
    // match.
    if (tag.empty() || tag.size() > kHmacSha256Size) return false;
    const HmacSha256Tag expected = hmac_sha256(key, data);
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing doesn't
    // reveal how much of a tag was right.
    return CRYPTO_memcmp(expected.data(), tag.data(), tag.size()) == 0;
}

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) : ctx_(EVP_MAC_CTX_new(detail::hmac_mac())) {
    if (ctx_ == nullptr) detail::fatal_openssl("HMAC context allocation");
    // A writable array, since the OSSL_PARAM constructor takes a non-const char pointer; the size
    // 0 passed with it means a null-terminated string.
    char digest_name[] = "SHA2-256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(mac_ctx_of(ctx_), key_pointer(key), key.size(), params) != 1) detail::fatal_openssl("HMAC init");
}

HmacSha256::HmacSha256(HmacSha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

HmacSha256& HmacSha256::operator=(HmacSha256&& other) noexcept {
    // Swapping leaves the old context with other, whose destructor frees it, and makes
    // self-assignment harmless.
    std::swap(ctx_, other.ctx_);
    return *this;
}

// A moved-from object holds null here, which the free function accepts.
HmacSha256::~HmacSha256() { EVP_MAC_CTX_free(mac_ctx_of(ctx_)); }

HmacSha256& HmacSha256::update(std::span<const std::uint8_t> data) {
    if (!data.empty() && EVP_MAC_update(mac_ctx_of(ctx_), data.data(), data.size()) != 1) {
        detail::fatal_openssl("HMAC update");
    }
    return *this;
}

HmacSha256Tag HmacSha256::finish() {
    HmacSha256Tag tag{};
    std::size_t len = 0;
    if (EVP_MAC_final(mac_ctx_of(ctx_), tag.data(), &len, tag.size()) != 1 || len != tag.size()) {
        detail::fatal_openssl("HMAC final");
    }
    // Re-initialising with a null key keeps the key already set.
    if (EVP_MAC_init(mac_ctx_of(ctx_), nullptr, 0, nullptr) != 1) detail::fatal_openssl("HMAC reinit");
    return tag;
}

}  // namespace crypto
