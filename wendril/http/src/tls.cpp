/*
 * Turns PEM and DER input into certificate chains and identities, matches a federation certificate
 * against the directory, and checks the settings an HTTPS listener starts with. PEM text is first
 * cut into sections, and the certificate sections become a DER chain in file order. A federation
 * certificate is reduced to a name and a 32-byte Ed25519 key, which must equal the key the
 * directory holds under that name; a refusal keeps its cause as a typed case that can become a
 * message or a verify error. A self-signed pair can also be minted from a given key. OpenSSL
 * queues its errors per thread, so the queue is cleared before work whose failure text is wanted.
 */
#include "wendril/http/tls.hpp"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/display_text.hpp"
#include "common/owner_file.hpp"
#include "common/utf8.hpp"
#include "crypto/sha.hpp"
#include "openssl_util.hpp"
#include "wendril/runtime/verify_directory.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::http {

namespace detail {

std::string last_ssl_error(std::string_view fallback) {
  // Takes the oldest queued error, the first thing that went wrong, and drops the rest below so
  // that a later failure is not explained by this one.
  unsigned long code = ERR_get_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  // The call cuts its text to the buffer and ends it with a NUL, so a long reason is shortened and
  // cannot overrun.
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Sections come back in text order whatever their label, and callers choose by name. Text with no
// PEM block at all gives an empty list, not an error; one malformed block fails the whole text,
// including the sections read before it.
common::Result<std::vector<PemSection>, std::string> pem_sections(std::string_view text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return tl::unexpected(last_ssl_error("out of memory"));
  std::vector<PemSection> out;
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      // Peeking leaves the error queued, so that last_ssl_error can still report it when this is a
      // real failure.
      unsigned long err = ERR_peek_last_error();
      // Running out of BEGIN lines is how PEM_read_bio signals the end of input. A text with two
      // certificates takes three calls, and the third ends the loop here.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return tl::unexpected(last_ssl_error("malformed PEM"));
    }
    PemSection section;
    section.name = name;
    // The bytes are copied out because the three buffers belong to OpenSSL's allocator and have to
    // be released with OPENSSL_free on each round.
    section.der.assign(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    out.push_back(std::move(section));
  }
  return out;
}

common::Result<std::string, std::string> read_file(const std::string& path) {
  auto content = common::read_regular_file(path, kMaxPemFileBytes);
  if (!content) return tl::unexpected(content.error().message());
  return std::move(*content);
}

}  // namespace detail

namespace {

TransportError config_error(std::string text) { return model::transport_error::Config{std::move(text)}; }

// The value of a name attribute when it reads as text.
std::optional<std::string> text_value(X509_NAME_ENTRY* entry) {
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
  int type = ASN1_STRING_type(value);
  // Other string types, such as BMPString, do not hold ASCII or UTF-8 bytes, so their content is
  // treated as unreadable instead of being converted.
  if (type != V_ASN1_UTF8STRING && type != V_ASN1_PRINTABLESTRING && type != V_ASN1_IA5STRING) return std::nullopt;
  // The length comes from the ASN.1 value, so a NUL inside a name stays part of it and does not
  // cut the name short.
  std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                   static_cast<std::size_t>(ASN1_STRING_length(value)));
  if (!common::utf8::is_valid(text)) return std::nullopt;
  return text;
}

// An attribute that matches but does not read as text is passed over, not final: a BMPString CN
// followed by a UTF8String CN yields the second.
std::optional<std::string> first_text_attribute(X509_NAME* subject, int nid) {
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != nid) continue;
    if (auto text = text_value(entry)) return text;
  }
  return std::nullopt;
}

std::string_view holder_word(CertHolder holder) { return holder == CertHolder::server ? "server" : "client"; }

// Reads what the certificate states and decides nothing about it: dates, issuer and signature are
// not looked at here. The name and key returned are claims until verify_federation_cert compares
// them with the directory.
common::Result<ClientCertIdentity, std::string> parse_federation_cert(CertHolder holder,
                                                                      std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  ERR_clear_error();
  detail::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return tl::unexpected(fmt::format("x509 parse: {}", detail::last_ssl_error("invalid DER")));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  auto name = first_text_attribute(subject, NID_commonName);
  // The e-mail attribute counts only when no CN reads as text; if both are readable, the CN is the
  // name looked up.
  if (!name) name = first_text_attribute(subject, NID_pkcs9_emailAddress);
  if (!name) return tl::unexpected(std::string("no CN RDN in subject"));
  X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert.get());
  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* key = nullptr;
  int key_len = 0;
  // The get0 call lends pointers into the certificate, so cert has to stay alive until the key
  // bytes are copied out below.
  if (!spki || X509_PUBKEY_get0_param(&algorithm, &key, &key_len, nullptr, spki) != 1)
    return tl::unexpected(fmt::format("x509 parse: {}", detail::last_ssl_error("no subject public key")));
  char oid[128];
  // The final 1 asks for the dotted form even when OpenSSL knows a name for the algorithm, which
  // the comparison below relies on.
  OBJ_obj2txt(oid, sizeof oid, algorithm, 1);
  if (std::string_view(oid) != "1.3.101.112")
    return tl::unexpected(
        fmt::format("{} cert SPKI algorithm {} is not Ed25519 (1.3.101.112)", holder_word(holder), oid));
  // The copy below takes exactly 32 bytes, so this check is what keeps it within the key.
  if (key_len != 32)
    return tl::unexpected(fmt::format("{} cert Ed25519 SPKI key length {} != 32", holder_word(holder), key_len));
  ClientCertIdentity out;
  out.name = std::move(*name);
  std::memcpy(out.ed25519_key.data(), key, 32);
  return out;
}

}  // namespace

std::string SocketAddress::to_string() const {
  // Only an IPv6 address contains a colon. Brackets keep its last group apart from the port: ::1
  // with port 8443 becomes [::1]:8443, which parse_socket_address reads back.
  return ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

std::string address_error::InvalidSyntax::message() const { return "invalid socket address syntax"; }
std::string AddressError::message() const { return common::case_message(*this); }

// Accepts a literal IPv4 address with a port, or a bracketed IPv6 address with a port. Host names
// are refused, because make_address parses literals and resolves nothing.
common::Result<SocketAddress, AddressError> parse_socket_address(std::string_view text) {
  const tl::unexpected<AddressError> bad(address_error::InvalidSyntax{});
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size test has to come before the index, since the text may end at the bracket. In
    // [::1]:8443 the bracket closes at 4, so the host is the 3 characters from 1 and the port
    // starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return bad;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return bad;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An unbracketed IPv6 address is ambiguous: ::1:80 would split into ::1 and 80, yet the whole
    // is also a valid address. A second colon therefore refuses it.
    if (host.find(':') != std::string_view::npos) return bad;
  }
  // Digits only and at most five of them, so the std::stoul below cannot throw. Signs and spaces,
  // which it would accept, are refused here; 99999 gets through and fails the range check.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return bad;
  unsigned long number = std::stoul(std::string(port));
  if (number > 65535) return bad;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec || (address.is_v6() && address.to_v6().scope_id() != 0)) return bad;
  // The address is stored as Asio prints it, so different spellings of one address compare equal:
  // 0:0:0:0:0:0:0:1 is kept as ::1.
  return SocketAddress{address.to_string(), static_cast<std::uint16_t>(number)};
}

// Zero stands for the default of 30 seconds; other values pass through unchanged.
std::chrono::milliseconds effective_timeout(std::chrono::milliseconds timeout) {
  return timeout.count() == 0 ? std::chrono::milliseconds(30'000) : timeout;
}

common::Result<std::vector<std::vector<std::uint8_t>>, TransportError> load_cert_chain(const std::string& path) {
  auto text = detail::read_file(path);
  if (!text) return tl::unexpected(config_error(fmt::format("read cert chain {}: {}", path, text.error())));
  return detail::cert_chain_of(*text, path);
}

namespace detail {

// Keeps the order of the text, which matters because build_server_tls_config takes the first
// certificate as the leaf. Success means at least one entry, so callers may use front() without a
// check. The DER is not parsed here.
common::Result<std::vector<std::vector<std::uint8_t>>, TransportError> cert_chain_of(std::string_view pem,
                                                                                     std::string_view where) {
  auto sections = pem_sections(pem);
  if (!sections) return tl::unexpected(config_error(fmt::format("parse cert chain PEM: {}", sections.error())));
  std::vector<std::vector<std::uint8_t>> out;
  // Sections with other labels are skipped, so a file holding both key and certificates still
  // yields its chain.
  for (auto& s : *sections)
    if (s.name == "CERTIFICATE") out.emplace_back(s.der.begin(), s.der.end());
  if (out.empty()) return tl::unexpected(config_error(fmt::format("no certificates parsed from {}", where)));
  return out;
}

}  // namespace detail

PemIdentity::PemIdentity(std::string cert_pem, std::string key_pem, std::string name)
    : cert_pem_(std::move(cert_pem)), key_pem_(std::move(key_pem)), name_(std::move(name)) {}

// Wipes the key text before the string gives its memory back.
PemIdentity::~PemIdentity() { OPENSSL_cleanse(key_pem_.data(), key_pem_.size()); }

// A path wins over an identity in memory, and the result is empty when neither is set.
std::string HttpServerConfig::certificate_name() const {
  if (tls_cert_path) return *tls_cert_path;
  return tls_identity ? tls_identity->name() + " (in memory)" : std::string();
}

std::string cert_error::Unparsable::message() const { return fmt::format("federation cn parse: {}", detail); }
std::string cert_error::DirectoryFailed::message() const {
  return fmt::format("directory error: {}", error.message());
}
// The certificate's name is the client's own text: shown as every refusal
// shows an outside value, a bounded prefix with its controls escaped.
std::string cert_error::UnknownKey::message() const {
  // A key that the directory holds but does not accept now gets its own wording, with the reason,
  // so it is not mistaken for a name the directory lacks.
  if (why_not_in_force)
    return fmt::format("{} cert CN={} not in force in federation_keys directory: {}", holder_word(holder),
                       common::shown_echo(name), *why_not_in_force);
  return fmt::format("{} cert CN={} not in federation_keys directory", holder_word(holder), common::shown_echo(name));
}
std::string cert_error::KeyMismatch::message() const {
  return fmt::format("{} cert CN={} SPKI does not match federation_keys.pubkey_ed25519_base64", holder_word(holder),
                     common::shown_echo(name));
}
std::string CertError::message() const { return common::case_message(*this); }

// Maps a refusal to the verify error an envelope would get. A certificate that could not be parsed
// has no counterpart there and gives nullopt, so callers have to handle the empty case.
std::optional<model::VerifyError> CertError::as_verify_error() const {
  namespace ve = model::verify_error;
  auto signature_mismatch = [](const std::string& why) { return model::VerifyError(ve::SignatureMismatch{"crypto: " + why}); };
  if (const auto* unknown = get_if<cert_error::UnknownKey>()) {
    // The certificate's name, as every refusal shows an outside value: a
    // bounded prefix, its controls escaped. A key held but not in force is
    // refused as an envelope it signed is: its signature cannot verify, for
    // the reason its standing gives.
    if (unknown->why_not_in_force) return signature_mismatch(*unknown->why_not_in_force);
    return model::VerifyError(ve::UnknownKey{common::shown_echo(unknown->name)});
  }
  if (is<cert_error::KeyMismatch>()) return signature_mismatch(message());
  if (const auto* failed = get_if<cert_error::DirectoryFailed>()) return failed->error;
  return std::nullopt;
}

common::Result<ClientCertIdentity, CertError> read_federation_cert(CertHolder holder,
                                                                   std::span<const std::uint8_t> der) {
  auto parsed = parse_federation_cert(holder, der);
  if (!parsed) return tl::unexpected(CertError(cert_error::Unparsable{std::move(parsed.error())}));
  return std::move(*parsed);
}

// The DER is taken by value because the coroutine suspends during the look-up, while the directory
// is held by reference and must outlive the task.
common::Task<common::Result<ClientCertIdentity, CertError>> verify_federation_cert(CertHolder holder,
                                                                                  runtime::VerifyDirectory& directory,
                                                                                  std::vector<std::uint8_t> der) {
  using Refused = tl::unexpected<CertError>;
  auto identity = read_federation_cert(holder, der);
  if (!identity) co_return Refused(std::move(identity.error()));
  auto held = co_await directory.held_key(identity->name);
  // The checks run from the directory outward: a failed look-up, then no such key, then a key not
  // in force, and the comparison last. A revoked key that also differs is thus reported as not in
  // force, not as a mismatch.
  if (!held)
    co_return Refused(cert_error::DirectoryFailed{identity->name, identity->ed25519_key, std::move(held.error())});
  if (!*held) co_return Refused(cert_error::UnknownKey{holder, identity->name, identity->ed25519_key});
  if ((*held)->not_in_force)
    co_return Refused(cert_error::UnknownKey{holder, identity->name, identity->ed25519_key,
                                             std::move((*held)->not_in_force), (*held)->ed25519_public_key});
  if ((*held)->ed25519_public_key != identity->ed25519_key)
    co_return Refused(
        cert_error::KeyMismatch{holder, identity->name, identity->ed25519_key, (*held)->ed25519_public_key});
  co_return std::move(*identity);
}

std::string HttpsInitParams::Error::message() const {
  switch (kind) {
    case Kind::listen_addr: return fmt::format("https_listen_addr parse: {}", parser_text);
    case Kind::dev_pair_conflict: return "conflicting TLS config: dev_self_signed and cert paths cannot both be set";
    case Kind::path_pairing: break;
  }
  return "https_tls_cert_path and https_tls_key_path must both be set (got only one)";
}

// Without a listen address HTTPS is off: the result is an empty optional and the other settings
// are not examined. Otherwise the address is checked first, then the conflicts between settings.
common::Result<std::optional<HttpsInitParams>, HttpsInitParams::Error> HttpsInitParams::parse(
    const std::optional<std::string>& https_listen_addr, const std::optional<std::string>& https_tls_cert_path,
    const std::optional<std::string>& https_tls_key_path, bool https_mtls_required,
    const std::optional<std::string>& https_bearer_secret, bool https_dev_self_signed) {
  if (!https_listen_addr) return std::optional<HttpsInitParams>{};
  auto address = parse_socket_address(*https_listen_addr);
  if (!address) return tl::unexpected(Error{Error::Kind::listen_addr, address.error().message()});
  // Tested before the pairing rule, so dev mode with just one path reports the conflict and not
  // the missing half.
  if (https_dev_self_signed && (https_tls_cert_path || https_tls_key_path))
    return tl::unexpected(Error{Error::Kind::dev_pair_conflict, {}});
  // Both or neither: having no paths at all passes this check, with or without dev mode.
  if (https_tls_cert_path.has_value() != https_tls_key_path.has_value())
    return tl::unexpected(Error{Error::Kind::path_pairing, {}});
  HttpsInitParams out;
  out.tls_cert_path = https_tls_cert_path;
  out.tls_key_path = https_tls_key_path;
  out.bearer_secret = https_bearer_secret;
  out.listen_addr = *address;
  out.mtls_required = https_mtls_required;
  out.dev_self_signed = https_dev_self_signed;
  return std::optional<HttpsInitParams>(std::move(out));
}

namespace {

// The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  return std::string(p, static_cast<std::size_t>(n));
}

}  // namespace

// Builds a certificate for the given Ed25519 key, valid for one name, and returns it with the key
// as PEM in memory. Fixed dates, a derived serial and Ed25519's deterministic signature make the
// output repeatable.
common::Result<std::shared_ptr<const PemIdentity>, TransportError> mint_dev_self_signed_pair(
    const std::string& name, const std::string& san, std::span<const std::uint8_t, 32> ed25519_private_key) {
  // RFC 8410 PKCS #8 (version 1) around the 32-byte key.
  static constexpr unsigned char kPrefix[16] = {0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  std::vector<unsigned char> pkcs8(kPrefix, kPrefix + 16);
  pkcs8.insert(pkcs8.end(), ed25519_private_key.begin(), ed25519_private_key.end());
  const unsigned char* p = pkcs8.data();
  ERR_clear_error();
  detail::Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8.size())));
  // The encoding contains the raw private key, so it is wiped as soon as it is parsed, whether or
  // not parsing succeeded.
  OPENSSL_cleanse(pkcs8.data(), pkcs8.size());
  if (!key) return tl::unexpected(config_error(fmt::format("key pair from PKCS #8: {}", detail::last_ssl_error())));

  detail::X509Ptr cert(X509_new());
  if (!cert) return tl::unexpected(config_error(fmt::format("certificate parameters: {}", detail::last_ssl_error())));
  // Versions count from zero, so 2 means X.509 v3, the version that allows the extension added
  // below.
  X509_set_version(cert.get(), 2);
  // A serial drawn from the public key: the same inputs give the same certificate.
  unsigned char public_key[32];
  std::size_t public_len = sizeof public_key;
  EVP_PKEY_get_raw_public_key(key.get(), public_key, &public_len);
  auto digest = crypto::sha256(std::string_view(reinterpret_cast<const char*>(public_key), public_len));
  // Clearing the top bit keeps the 16-byte serial from needing an extra leading zero in DER: a
  // first byte of 0xC3 becomes 0x43.
  digest[0] &= 0x7F;
  BIGNUM* serial_bn = BN_bin2bn(digest.data(), 16, nullptr);
  BN_to_ASN1_INTEGER(serial_bn, X509_get_serialNumber(cert.get()));
  BN_free(serial_bn);
  ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z");
  ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()), -1,
                                 0) != 1)
    return tl::unexpected(config_error(fmt::format("certificate parameters: {}", detail::last_ssl_error())));
  // Issuer equal to subject is what marks the certificate as self-signed, so the subject has to be
  // complete before it is copied.
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key.get());

  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(san, ec);
  std::string san_text;
  if (!ec) {
    san_text = "IP:" + ip.to_string();
  } else {
    // The extension text is a comma-separated list, so a comma in the name would start another
    // entry. Spaces, control characters and non-ASCII bytes are refused too; localhost becomes
    // DNS:localhost.
    bool plain = !san.empty() && std::all_of(san.begin(), san.end(), [](char c) {
      return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F && c != ',';
    });
    if (!plain)
      return tl::unexpected(config_error(fmt::format("certificate parameters: DNS name {:?} is not plain ASCII", san)));
    san_text = "DNS:" + san;
  }
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san_text.c_str());
  if (!ext) return tl::unexpected(config_error(fmt::format("certificate parameters: {}", detail::last_ssl_error())));
  // X509_add_ext stores a copy, so the extension is still ours to free.
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  // Ed25519 hashes internally and takes no separate digest, hence the null. Signing comes last
  // because it covers the fields set above.
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0)
    return tl::unexpected(config_error(fmt::format("self-sign certificate: {}", detail::last_ssl_error())));

  detail::Bio cert_bio(BIO_new(BIO_s_mem()));
  detail::Bio key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return tl::unexpected(config_error(fmt::format("self-sign certificate: {}", detail::last_ssl_error())));

  std::string key_text = bio_text(key_bio.get());
  auto pair =
      std::make_shared<const PemIdentity>(bio_text(cert_bio.get()), key_text, fmt::format("dev-self-signed-{}", name));
  // The identity was given its own copy of the key text, so this local one can be wiped.
  OPENSSL_cleanse(key_text.data(), key_text.size());
  return pair;
}

}  // namespace wendril::http

VISTREL_FRAME_DELETE_WARNING_ON
