/*
 * Computes SHA-256 and SHA-512 through OpenSSL, either in one call or piecewise through Hasher. A
 * Hasher owns one digest context, set up on construction, fed by update and read by finish, which
 * also restarts it. A null context marks a hasher that was moved from, and update and the copy
 * constructor both accept that state. Failed OpenSSL calls go to detail::fatal_openssl, so callers
 * get no error value to check.
 */
#include "crypto/sha.hpp"

#include <utility>

#include <openssl/evp.h>

#include "openssl_util.hpp"

namespace crypto {

namespace {

// Any algorithm other than sha256 maps to SHA-512, so a third enum value would need its own case
// here.
template <HashAlgorithm Algorithm>
EVP_MD* md_for() {
    return Algorithm == HashAlgorithm::sha256 ? detail::sha256_md() : detail::sha512_md();
}

EVP_MD_CTX* digest_ctx_of(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

template <HashAlgorithm Algorithm>
void init(EVP_MD_CTX* ctx) {
    if (EVP_DigestInit_ex2(ctx, md_for<Algorithm>(), nullptr) != 1) detail::fatal_openssl("digest init");
}

EVP_MD_CTX* new_ctx() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) detail::fatal_openssl("digest context allocation");
    return ctx;
}

// N must be the digest size of md. The length OpenSSL reports is compared with it, so a mismatched
// pair is caught rather than returned.
template <std::size_t N>
std::array<std::uint8_t, N> one_shot(EVP_MD* md, const void* data, std::size_t size) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    if (EVP_Digest(data, size, out.data(), &len, md, nullptr) != 1 || len != N) detail::fatal_openssl("digest");
    return out;
}

}  // namespace

template <HashAlgorithm Algorithm>
Hasher<Algorithm>::Hasher() : ctx_(new_ctx()) {
    init<Algorithm>(digest_ctx_of(ctx_));
}

// Copies the running state, so both hashers can continue separately from a common prefix. A
// moved-from source gives a fresh hasher.
template <HashAlgorithm Algorithm>
Hasher<Algorithm>::Hasher(const Hasher& other) : ctx_(new_ctx()) {
    if (other.ctx_ == nullptr) {
        init<Algorithm>(digest_ctx_of(ctx_));
    } else if (EVP_MD_CTX_copy_ex(digest_ctx_of(ctx_), digest_ctx_of(other.ctx_)) != 1) {
        detail::fatal_openssl("digest copy");
    }
}

template <HashAlgorithm Algorithm>
Hasher<Algorithm>& Hasher<Algorithm>::operator=(const Hasher& other) {
    if (this != &other) {
        // The old context goes into the local copy and is freed with it.
        Hasher copy(other);
        std::swap(ctx_, copy.ctx_);
    }
    return *this;
}

template <HashAlgorithm Algorithm>
Hasher<Algorithm>::Hasher(Hasher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

template <HashAlgorithm Algorithm>
Hasher<Algorithm>& Hasher<Algorithm>::operator=(Hasher&& other) noexcept {
    // The source receives this object's old context and frees it later; swapping with itself
    // changes nothing.
    std::swap(ctx_, other.ctx_);
    return *this;
}

template <HashAlgorithm Algorithm>
Hasher<Algorithm>::~Hasher() {
    // Freeing a null context does nothing, so moved-from hashers need no check.
    EVP_MD_CTX_free(digest_ctx_of(ctx_));
}

template <HashAlgorithm Algorithm>
Hasher<Algorithm>& Hasher<Algorithm>::update(std::span<const std::uint8_t> data) {
    if (ctx_ == nullptr) {  // moved-from: behave like a fresh hasher
        ctx_ = new_ctx();
        init<Algorithm>(digest_ctx_of(ctx_));
    }
    // Empty input is skipped because an empty span may carry a null pointer.
    if (!data.empty() && EVP_DigestUpdate(digest_ctx_of(ctx_), data.data(), data.size()) != 1) {
        detail::fatal_openssl("digest update");
    }
    return *this;
}

template <HashAlgorithm Algorithm>
Hasher<Algorithm>& Hasher<Algorithm>::update(std::string_view text) {
    return update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

template <HashAlgorithm Algorithm>
typename Hasher<Algorithm>::Digest Hasher<Algorithm>::finish() {
    // The empty update adds no bytes but gives a moved-from hasher a context, so it yields the
    // digest of empty input.
    update(std::span<const std::uint8_t>{});
    Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(digest_ctx_of(ctx_), out.data(), &len) != 1 || len != kDigestSize) {
        detail::fatal_openssl("digest final");
    }
    // A finalised context takes no more data until it is initialised again.
    init<Algorithm>(digest_ctx_of(ctx_));
    return out;
}

template class Hasher<HashAlgorithm::sha256>;
template class Hasher<HashAlgorithm::sha512>;

Sha256::Digest sha256(std::span<const std::uint8_t> data) {
    return one_shot<Sha256::kDigestSize>(detail::sha256_md(), data.data(), data.size());
}

Sha256::Digest sha256(std::string_view text) {
    return one_shot<Sha256::kDigestSize>(detail::sha256_md(), text.data(), text.size());
}

Sha512::Digest sha512(std::span<const std::uint8_t> data) {
    return one_shot<Sha512::kDigestSize>(detail::sha512_md(), data.data(), data.size());
}

Sha512::Digest sha512(std::string_view text) {
    return one_shot<Sha512::kDigestSize>(detail::sha512_md(), text.data(), text.size());
}

}  // namespace crypto
