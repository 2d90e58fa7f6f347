#pragma once
// The OpenSSL contexts behind the server's and the client's TLS: private to
// this folder (Asio's SSL headers stay out of the public ones).
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/task.hpp"
#include "wendril/http/tls.hpp"

namespace wendril::http {

// Immutable after build_server_tls_config; shared by every connection.
class ServerTls {
 public:
  ServerTls() : context(boost::asio::ssl::context::tls_server) {}
  boost::asio::ssl::context context;
  bool mtls = false;
  std::shared_ptr<runtime::VerifyDirectory> directory;

  // Run once the handshake is done, before any request is read: under mutual
  // TLS the client's certificate must match the directory; otherwise there
  // is nothing to check (none). The directory look-up is awaited on the
  // connection's strand, so no runtime thread blocks on it. A missing or
  // unencodable certificate is Unparsable.
  common::Task<common::Result<std::optional<ClientCertIdentity>, CertError>> admit(SSL* ssl) const;
  // Under mutual TLS, once the handshake is done: the key the client's
  // certificate names, before the directory judges it; none without mutual
  // TLS or when the certificate names none (admit refuses it).
  std::optional<std::string> claimed_key(SSL* ssl) const;
};

// Hears, on the connection's strand, that the client's ClientHello has
// come: the first message of a handshake, which a client sends at once.
class HandshakeProgress {
 public:
  virtual void client_hello() = 0;

 protected:
  ~HandshakeProgress() = default;
};

// While it lives, `progress` hears of the server connection `ssl`'s
// ClientHello (every server context build_server_tls_config makes reports
// it). Made and ended on the connection's strand, around its handshake.
class HandshakeWatch {
 public:
  HandshakeWatch(SSL* ssl, HandshakeProgress& progress);
  ~HandshakeWatch();
  HandshakeWatch(const HandshakeWatch&) = delete;
  HandshakeWatch& operator=(const HandshakeWatch&) = delete;

 private:
  SSL* ssl_;
};

// The client's context: system trust anchors, the extra pool, the identity.
common::Result<std::shared_ptr<boost::asio::ssl::context>, TransportError> build_client_tls(
    const HttpClientOptions& options);

}  // namespace wendril::http
