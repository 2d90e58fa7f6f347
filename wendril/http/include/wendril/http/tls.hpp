#pragma once
// TLS material of the HTTPS transport and the settings of its two sides.
//
// Identity rests on the federation key directory, not on a certificate
// authority: under mutual TLS a client is admitted when its certificate
// names a federation key id (commonName, else emailAddress) and carries an
// Ed25519 key equal, byte for byte, to the directory's key for that id. A
// key the directory holds as not yet valid, expired or revoked answers as
// none, so such a client is refused, and told why. When a client-certificate authority
// file is configured, the certificate must also chain to it.
//
//   auto params = HttpsInitParams::parse(listen, cert, key, mtls, bearer, dev);
//   auto pair = mint_dev_self_signed_pair(key_id, "127.0.0.1", seed);  // in memory
//   auto admitted = co_await verify_federation_cert(CertHolder::client, *directory, der);
//
// Everything here is plain values and free functions; thread-safe as values.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "wendril/model/wendril_error.hpp"

namespace wendril::runtime {
class VerifyDirectory;
}

namespace wendril::http {

using model::TransportError;

// An IP address and a port ("127.0.0.1:8443", "[::1]:8443"); host names are
// not socket addresses.
struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;
  std::string to_string() const;  // the bracketed form for IPv6
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};
namespace address_error {
struct InvalidSyntax {
  static constexpr std::string_view kind = "invalid_socket_address";
  std::string message() const;  // "invalid socket address syntax"
};
}  // namespace address_error

class VISTREL_EXPORT AddressError : public common::ErrorCases<address_error::InvalidSyntax> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};
VISTREL_EXPORT common::Result<SocketAddress, AddressError> parse_socket_address(std::string_view text);

// How long a stranger may hold a connection, and how many may at once.
struct ServerLimits {
  std::size_t max_connections = 256;  // beyond: a connection that has shown least makes room (server.hpp)
  // The most connections one peer holds at once (server.hpp): a client
  // certificate's key once mutual TLS admitted it, else the client's
  // address. 0: a quarter of max_connections for a key, a half for an
  // address (which may carry several peers), at least 1.
  std::size_t key_connections = 0;
  std::size_t address_connections = 0;
  // The TLS handshake and the client's admission: far shorter than what an
  // admitted connection gets, so strangers that never finish one leave soon.
  std::chrono::milliseconds handshake_timeout{3'000};
  std::chrono::milliseconds head_timeout{10'000};  // also the idle time of a kept-alive connection
  // A body's own time limit: it must arrive within body_timeout, and keep a
  // pace of body_min_rate bytes a second after its first body_grace (its
  // time runs out at grace + bytes so far / rate); 0: no pace.
  std::chrono::milliseconds body_timeout{30'000};
  std::size_t body_min_rate = 16 * 1024;
  std::chrono::milliseconds body_grace{2'000};
  std::size_t body_limit = 8'388'608;  // enforced while reading: 413 before the body is held
  // The bytes of request bodies being read at once across all connections
  // (a body read and handed to its handler leaves it); a body that would go
  // beyond waits up to body_budget_wait, then gets 503. One peer's bodies,
  // being read or in their handlers, hold at most peer_body_bytes (0: a
  // quarter of the budget, at least body_limit), with the same wait.
  std::size_t body_budget = 64 * 1024 * 1024;
  std::size_t peer_body_bytes = 0;
  std::chrono::milliseconds body_budget_wait{1'000};
  // How long a connection must have shown nothing more (server.hpp) before
  // it yields its place: a burst of newcomers gets 503 rather than closing
  // connections whose requests are still on their way.
  std::chrono::milliseconds shed_after{500};
  // After the answer to a request it refuses, how long the server goes on
  // reading (without keeping) what its client still sends, so that a client
  // still writing its body reads the answer rather than a reset; at most
  // body_timeout. It ends sooner when the client closes.
  std::chrono::milliseconds refusal_drain{5'000};
};

// A certificate chain and its private key held in memory as PEM text (the
// development pair): the TLS contexts load both from these buffers, so the
// key is never written to a file. The key's text is wiped when the identity
// goes. Immutable once made; shared by the server and client settings that
// present it.
class PemIdentity {
 public:
  // `name`: what logs call the pair ("dev-self-signed-{key id}").
  PemIdentity(std::string cert_pem, std::string key_pem, std::string name);
  ~PemIdentity();
  PemIdentity(const PemIdentity&) = delete;
  PemIdentity& operator=(const PemIdentity&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }
  const std::string& name() const { return name_; }

 private:
  std::string cert_pem_;
  std::string key_pem_;
  std::string name_;
};

// Bearer-token settings of the inbound endpoint.
struct BearerAuth {
  std::optional<std::string> audience;  // none: `aud` is not compared
  std::shared_ptr<runtime::VerifyDirectory> directory;
  // The clock a token's times are judged by, in Unix seconds; none: the
  // system's (tests fix it, so that a token's standing does not depend on
  // how long the test took to send it).
  std::function<std::int64_t()> now_unix_seconds;
};

// The server side of the HTTPS transport.
struct HttpServerConfig {
  // The server's certificate chain and key: PEM files, or `tls_identity` in
  // memory (not both). Neither: client-only, no listener.
  std::optional<std::string> tls_cert_path;
  std::optional<std::string> tls_key_path;
  std::shared_ptr<const PemIdentity> tls_identity;
  // PEM bundle: with mtls_required, client certificates must chain to it as
  // well as match the directory. A file without certificates is an error.
  std::optional<std::string> client_ca_path;
  std::optional<BearerAuth> bearer;
  SocketAddress listen_addr;
  std::shared_ptr<runtime::VerifyDirectory> directory;  // resolves client certificates
  bool mtls_required = false;                           // also switches the bearer check off
  bool dev_self_signed = false;                         // only logged
  ServerLimits limits;

  bool serves() const { return tls_cert_path.has_value() || tls_identity != nullptr; }
  // The certificate as logs name it: its path, or the identity's name.
  std::string certificate_name() const;
};

// The client side. A zero timeout stands for 30 seconds.
struct HttpClientOptions {
  std::optional<std::string> ca_pool;  // further trust anchors beside the system's
  // The client's own identity: PEM files, or `client_identity` in memory
  // (not both).
  std::optional<std::string> client_cert;
  std::optional<std::string> client_key;
  std::chrono::milliseconds timeout{0};
  std::size_t max_idle_per_origin = 64;  // kept-alive connections per scheme, host and port
  // Connections open at once per scheme, host and port (in use, idle or
  // being opened; at least one): a request finding them all in use waits,
  // first come first served, for one to come free, within its time-out.
  std::size_t max_connections_per_origin = 64;
  // When set, an https server is judged as the server judges clients under
  // mutual TLS: its certificate must name the federation key id the request
  // expects (HttpClient::post's server_key_id) and carry that id's directory
  // key. Authorities and host names then play no part, so self-signed pairs
  // of federation keys serve. Requests without an expected id are judged as
  // without the directory.
  std::shared_ptr<runtime::VerifyDirectory> server_directory;
  std::shared_ptr<const PemIdentity> client_identity;
};
std::chrono::milliseconds effective_timeout(std::chrono::milliseconds timeout);

// The DER certificates of a PEM file, in file order. Config errors:
// "read cert chain {}: {}", "parse cert chain PEM: {}", "no certificates parsed from {}".
common::Result<std::vector<std::vector<std::uint8_t>>, TransportError> load_cert_chain(const std::string& path);

// The name and key of an acceptable client certificate, before the
// directory is asked.
struct ClientCertIdentity {
  std::string name;
  std::array<std::uint8_t, 32> ed25519_key{};
};

// Whose certificate a check judges: a client's (the server's admission under
// mutual TLS) or a server's (a client judging its peer's server by the
// directory). The check is the same; its texts name which ("client cert
// CN={} ...", "server cert CN={} ...").
enum class CertHolder : std::uint8_t { client, server };

// Why a federation certificate is not admitted.
namespace cert_error {
struct Unparsable {
  static constexpr std::string_view kind = "unparsable";
  std::string detail;
  std::string message() const;  // "federation cn parse: {}"
};
struct DirectoryFailed {
  static constexpr std::string_view kind = "directory_failed";
  std::string name;                      // the certificate's
  std::array<std::uint8_t, 32> shown{};  // the certificate's key
  model::VerifyError error;              // the directory's (verify_unavailable)
  std::string message() const;  // "directory error: {}"
};
struct UnknownKey {
  static constexpr std::string_view kind = "unknown_key";
  CertHolder holder = CertHolder::client;
  std::string name;
  std::array<std::uint8_t, 32> shown{};  // the certificate's key
  // Why a key the directory holds is not in force now ("key {} is not yet
  // valid (valid_from {})"), and that key; none: the directory does not
  // hold it.
  std::optional<std::string> why_not_in_force;
  std::optional<std::array<std::uint8_t, 32>> held;
  std::string message() const;  // "{holder} cert CN={} not in federation_keys directory", or "...: {why}"
};
struct KeyMismatch {
  static constexpr std::string_view kind = "key_mismatch";
  CertHolder holder = CertHolder::client;
  std::string name;
  std::array<std::uint8_t, 32> shown{};  // the certificate's key
  std::array<std::uint8_t, 32> held{};   // the directory's key for its name
  // "{holder} cert CN={} SPKI does not match federation_keys.pubkey_ed25519_base64"
  std::string message() const;
};
}  // namespace cert_error

class CertError : public common::ErrorCases<cert_error::Unparsable, cert_error::DirectoryFailed,
                                            cert_error::UnknownKey, cert_error::KeyMismatch> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  // The refusal as an envelope signed under the certificate's key would be
  // refused, which is how its client is answered and its log names it: a
  // key the directory does not hold, unknown_key; one it holds but not in
  // force, or another key held for the name, signature_mismatch saying
  // why; a directory that could not be read, its own error. None for a
  // certificate that names no federation key.
  std::optional<model::VerifyError> as_verify_error() const;
};

// Fails with Unparsable only.
common::Result<ClientCertIdentity, CertError> read_federation_cert(CertHolder holder,
                                                                   std::span<const std::uint8_t> der);
// The whole check: the name's directory key must equal the certificate's.
// One directory read (VerifyDirectory::held_key), which also tells a
// refusal which key is held and why it does not serve.
common::Task<common::Result<ClientCertIdentity, CertError>> verify_federation_cert(CertHolder holder,
                                                                                  runtime::VerifyDirectory& directory,
                                                                                  std::vector<std::uint8_t> der);

// The host's HTTPS arguments, checked.
struct HttpsInitParams {
  std::optional<std::string> tls_cert_path;
  std::optional<std::string> tls_key_path;
  std::optional<std::string> bearer_secret;
  SocketAddress listen_addr;
  bool mtls_required = false;
  bool dev_self_signed = false;

  struct Error {
    enum class Kind { listen_addr, dev_pair_conflict, path_pairing } kind;
    std::string parser_text;  // listen_addr only
    // "https_listen_addr parse: {}", "conflicting TLS config: ...", "... must both be set (got only one)"
    std::string message() const;
  };
  // None when no listen address is given (nothing else is then examined).
  static common::Result<std::optional<HttpsInitParams>, Error> parse(
      const std::optional<std::string>& https_listen_addr, const std::optional<std::string>& https_tls_cert_path,
      const std::optional<std::string>& https_tls_key_path, bool https_mtls_required,
      const std::optional<std::string>& https_bearer_secret, bool https_dev_self_signed);
};

// A self-signed Ed25519 certificate (commonName `name`, one subject
// alternative name: an IP entry when `san` is an IP address, else a DNS
// name) and its PKCS #8 key, in memory only: no file is written, so no copy
// of the key outlives the process that holds it. Named
// "dev-self-signed-{name}". The same inputs give the same pair. The caller
// supplies the key (the deployment's federation key, or a fresh random seed
// for a development run): no key is built into the library.
common::Result<std::shared_ptr<const PemIdentity>, TransportError> mint_dev_self_signed_pair(
    const std::string& name, const std::string& san, std::span<const std::uint8_t, 32> ed25519_private_key);

}  // namespace wendril::http
