// Small shared helpers over the OpenSSL API.
#pragma once

#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace crypto::detail {

// Algorithms are fetched once per process: implicit fetches on every call are
// slow in OpenSSL 3. The objects are immutable and shared by all threads.
EVP_MD* sha256_md();
EVP_MD* sha512_md();
EVP_MAC* hmac_mac();
EVP_CIPHER* aes256gcm_cipher();
EVP_KDF* hkdf_kdf();

// OpenSSL frees its state in an exit handler that it registers when it first
// initialises, and a thread that ends after that handler ran loses its
// thread-local state (its error queue) for good. Every unit that calls OpenSSL
// includes this header, so OpenSSL initialises while the program loads, and
// its handler runs after the destructors of whatever is made later: a runtime
// kept in a function-local static joins its threads, which used OpenSSL, first.
bool initialise_openssl();
inline const bool openssl_initialised_at_load = initialise_openssl();

// For failures that only an exhausted or broken OpenSSL can cause (allocation
// of a context, a fixed algorithm that is missing): there is no sound way on.
[[noreturn]] void fatal_openssl(const char* what);

template <auto Free>
struct OpenSslDeleter {
    template <typename T>
    void operator()(T* object) const noexcept {
        Free(object);
    }
};

using Pkey = std::unique_ptr<EVP_PKEY, OpenSslDeleter<&EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter<&EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, OpenSslDeleter<&EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, OpenSslDeleter<&EVP_CIPHER_CTX_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, OpenSslDeleter<&EVP_KDF_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, OpenSslDeleter<&BN_clear_free>>;  // wiped: may hold secrets
using BnCtx = std::unique_ptr<BN_CTX, OpenSslDeleter<&BN_CTX_free>>;
using EcPoint = std::unique_ptr<EC_POINT, OpenSslDeleter<&EC_POINT_clear_free>>;

// Allocations that abort through fatal_openssl instead of returning null.
Bn new_bn();
BnCtx new_bn_ctx();

}  // namespace crypto::detail
