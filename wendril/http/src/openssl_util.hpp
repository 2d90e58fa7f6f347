#pragma once
// Small OpenSSL helpers shared by this folder's sources: owning handles,
// the reason text of the last error, PEM sections of a text.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace wendril::http::detail {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The reason of the oldest queued OpenSSL error (the queue is then empty),
// or `fallback` when none is queued.
std::string last_ssl_error(std::string_view fallback = "unknown error");

struct PemSection {
  std::string name;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::vector<unsigned char> der;
};
// Every PEM section of `text`, in order. Fails with the parser's reason for a
// malformed section; text between sections is ignored.
common::Result<std::vector<PemSection>, std::string> pem_sections(std::string_view text);

// The whole file, or the operating system's error text.
common::Result<std::string, std::string> read_file(const std::string& path);

}  // namespace wendril::http::detail
