/*
 * Gives the rest of the library its OpenSSL algorithm objects, start-up and allocations, with
 * every failure ending in one aborting function. Each accessor keeps its object in a
 * function-local static, so the first call fetches it, even when threads race, and later calls
 * return the same pointer. Callers therefore need no null checks and must not free what the
 * accessors return.
 */
#include "openssl_util.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace crypto::detail {

namespace {

template <typename T, T* (*Fetch)(OSSL_LIB_CTX*, const char*, const char*)>
T* fetch_once(const char* name) {
    T* fetched = Fetch(nullptr, name, nullptr);
    if (fetched == nullptr) fatal_openssl(name);
    return fetched;
}

}  // namespace

EVP_MD* sha256_md() {
    static EVP_MD* const md = fetch_once<EVP_MD, &EVP_MD_fetch>("SHA2-256");
    return md;
}

EVP_MD* sha512_md() {
    static EVP_MD* const md = fetch_once<EVP_MD, &EVP_MD_fetch>("SHA2-512");
    return md;
}

EVP_MAC* hmac_mac() {
    static EVP_MAC* const mac = fetch_once<EVP_MAC, &EVP_MAC_fetch>("HMAC");
    return mac;
}

EVP_CIPHER* aes256gcm_cipher() {
    static EVP_CIPHER* const cipher = fetch_once<EVP_CIPHER, &EVP_CIPHER_fetch>("AES-256-GCM");
    return cipher;
}

EVP_KDF* hkdf_kdf() {
    static EVP_KDF* const kdf = fetch_once<EVP_KDF, &EVP_KDF_fetch>("HKDF");
    return kdf;
}

bool initialise_openssl() {
    // Without an option the call returns at once and registers nothing; the
    // configuration is what the first fetch would load anyway.
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) fatal_openssl("initialisation");
    return true;
}

// Reports the oldest error in this thread's queue, or 0 when the queue is empty, so the number may
// belong to an earlier failure.
void fatal_openssl(const char* what) {
    std::fprintf(stderr, "vistrel crypto: fatal OpenSSL failure: %s (error %lu)\n", what, ERR_get_error());
    std::abort();
}

Bn new_bn() {
    Bn bn(BN_new());
    if (!bn) fatal_openssl("BIGNUM allocation");
    return bn;
}

BnCtx new_bn_ctx() {
    BnCtx ctx(BN_CTX_new());
    if (!ctx) fatal_openssl("BN_CTX allocation");
    return ctx;
}

}  // namespace crypto::detail
