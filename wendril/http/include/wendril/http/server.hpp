#pragma once
// A small HTTP/1.1 server on the runtime's executor, plain or over TLS,
// bounded against strangers: at most `max_connections` at once (the rest are
// closed as soon as they are accepted), a time limit on the TLS handshake,
// on each request head (and the idle wait between kept-alive requests) and
// on each body, and a body limit enforced while reading (413 before the body
// is held). Each connection runs on a strand of its own.
//
//   ServeOptions options{limits, tls, {{"POST", "/inbound", handler}}};
//   auto served = co_await serve_http(address, std::move(options), stop);
//
// A handler runs once per request, concurrently across connections; it
// must not throw. serve_http owns the listener and every connection: it ends
// when `stop` changes or closes, or when the awaiting task is cancelled,
// closing them all.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/export.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "common/watch.hpp"
#include "wendril/http/tls.hpp"

namespace wendril::http {

class ServerTls;

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::vector<std::uint8_t> body;
  std::optional<ClientCertIdentity> client;  // the admitted client under mutual TLS
  // The first header of that name, compared without regard to case.
  const std::string* header(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type and the length
};

using HttpHandler = std::function<common::Task<HttpResponse>(HttpRequest&)>;

// Requests for another path get 404, another method on a known path 405.
// A route of path "*" and method "*" takes every request and does its own
// routing (the node's read API, whose paths carry parameters).
struct HttpRoute {
  std::string method;  // "POST", or "*" for any
  std::string path;    // compared with the target up to its query; "*" for any
  HttpHandler handler;
};

// What a running server shows of itself (tests and operators read it).
struct ServeStatus {
  std::atomic<std::uint16_t> port{0};       // the bound port; 0 when not listening
  std::atomic<std::size_t> connections{0};  // open connections
};

struct ServeOptions {
  ServerLimits limits;
  std::shared_ptr<ServerTls> tls;  // none: plain HTTP
  std::vector<HttpRoute> routes;
  std::shared_ptr<ServeStatus> status;  // optional
};

struct ServeError {
  enum class Stage { bind, serve } stage;
  std::string text;  // "bind 127.0.0.1:80: Address already in use", ...
};

common::Task<common::Result<void, ServeError>> serve_http(SocketAddress address, ServeOptions options,
                                                          common::WatchReceiver stop);

// The server's TLS configuration, built once per listen. Errors are Config:
// the chain's and key's texts, "mtls_required=true requires ...", and a failed
// certificate installation. Immutable and shared by every connection.
VISTREL_EXPORT common::Result<std::shared_ptr<ServerTls>, TransportError> build_server_tls_config(
    const HttpServerConfig& config);

}  // namespace wendril::http
