/*
 * Derives keys with HKDF over SHA-256, in one step or as separate extract and expand steps. All
 * three entry points go through one helper that builds the parameter list and picks the mode.
 * Requests that are too long come back as errors before that helper runs, because it aborts the
 * process on any OpenSSL failure.
 */
#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include "crypto/primitives.hpp"
#include "openssl_util.hpp"

namespace crypto {

namespace {

constexpr const char* kTooLong = "hkdf_sha256: invalid number of blocks, too large output";

// One EVP_KDF call. `key` is the IKM (extract modes) or the PRK (expand only);
// an empty salt is left unset, which HMAC treats as HashLen zero bytes.
void run_hkdf(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
              std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    detail::KdfCtx ctx(EVP_KDF_CTX_new(detail::hkdf_kdf()));
    if (!ctx) detail::fatal_openssl("HKDF context allocation");
    // Stands in for the data pointer of an empty key, which may be null; the length passed stays
    // zero.
    static const std::uint8_t empty = 0;
    // A mutable array because the OSSL_PARAM constructor takes a non-const char*; the size 0 given
    // with it means the length is found with strlen.
    char digest[] = "SHA2-256";
    // Room for mode, digest, key, salt, info and the end marker; another parameter needs a larger
    // array.
    OSSL_PARAM params[6];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.empty() ? &empty : key.data()), key.size());
    if (!salt.empty()) {
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
    }
    if (!info.empty()) {
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
    }
    params[n] = OSSL_PARAM_construct_end();
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) detail::fatal_openssl("HKDF derive");
}

}  // namespace

CryptoResult<std::vector<std::uint8_t>> hkdf_sha256(std::span<const std::uint8_t> ikm,
                                                    std::span<const std::uint8_t> salt,
                                                    std::span<const std::uint8_t> info, std::size_t length) {
    if (length > kHkdfSha256MaxOutput) return crypto_failure(crypto_error::KdfError{kTooLong});
    std::vector<std::uint8_t> out(length);
    // A zero length gives an empty vector without calling OpenSSL, where a refused derive would
    // abort.
    if (length != 0) run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, ikm, salt, info, out);
    return out;
}

std::array<std::uint8_t, 32> hkdf_sha256_extract(std::span<const std::uint8_t> salt,
                                                 std::span<const std::uint8_t> ikm) {
    std::array<std::uint8_t, 32> prk{};
    // run_hkdf takes the key before the salt, the reverse of this function's own parameters.
    run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, prk);
    return prk;
}

CryptoResult<std::vector<std::uint8_t>> hkdf_sha256_expand(std::span<const std::uint8_t> prk,
                                                           std::span<const std::uint8_t> info, std::size_t length) {
    if (length > kHkdfSha256MaxOutput) return crypto_failure(crypto_error::KdfError{kTooLong});
    std::vector<std::uint8_t> out(length);
    if (length != 0) run_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out);
    return out;
}

}  // namespace crypto
