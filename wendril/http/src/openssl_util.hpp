#pragma once
// Small OpenSSL helpers shared by this folder's sources: owning handles,
// the reason text of the last error, PEM sections of a text.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "wendril/http/tls.hpp"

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

// How long a PEM file (a certificate chain, a key, an authority bundle) may be.
inline constexpr std::size_t kMaxPemFileBytes = 4 * 1024 * 1024;

// The whole file, or why not (common::read_regular_file): a FIFO, a device
// and a file over kMaxPemFileBytes are refused, never read.
common::Result<std::string, std::string> read_file(const std::string& path);

// The DER certificates of PEM text, in order. Config errors: "parse cert
// chain PEM: {}", "no certificates parsed from {}" (`where`: the file's path,
// or what the text is).
common::Result<std::vector<std::vector<std::uint8_t>>, TransportError> cert_chain_of(std::string_view pem,
                                                                                     std::string_view where);

}  // namespace wendril::http::detail
