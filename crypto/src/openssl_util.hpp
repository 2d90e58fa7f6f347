// Small shared helpers over the OpenSSL API.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

namespace crypto::detail {

// Algorithms are fetched once per process: implicit fetches on every call are slow in OpenSSL 3.
EVP_MD* sha256_md();
EVP_MD* sha512_md();

// For failures that only an exhausted or broken OpenSSL can cause (allocation
// of a context, a fixed algorithm that is missing): there is no sound way on.
[[noreturn]] void fatal_openssl(const char* what);

}  // namespace crypto::detail
