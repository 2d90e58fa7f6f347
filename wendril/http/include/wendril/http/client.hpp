#pragma once
// An HTTP/1.1 client for http:// and https:// URLs on the runtime's
// executor, with one total time limit per request (waiting for a
// connection, connect, handshake, write and response) and a bounded pool of
// kept-alive connections per origin (HttpClientOptions): each request holds
// one connection for its exchange, opening one while fewer than the bound
// are open, else waiting for one to come free. A kept-alive connection that
// the server closed meanwhile is replaced once, transparently; one the
// server closes while it is idle is closed within half a second (the pool
// looks at its idle connections every 500 ms while it has any), so that no
// descriptor stays open after its connection has ended; drop_connections
// closes an origin's on its owner's word. Host names
// are resolved by Boost.Asio's resolver; IP literals are not resolved at all.
// The exchange runs in the awaiting task (post must be awaited in a task of
// a runtime): cancelling that task ends it and closes its connection.
//
//   auto client = HttpClient::create(options);
//   auto answer = co_await (*client)->post(url, "application/json", bytes, {});
//   if (!answer) ... answer.error().kind == ClientError::Kind::timeout ...
//
// Shared (std::shared_ptr); any number of requests at once from any thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/export.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "wendril/http/tls.hpp"

namespace wendril::http {

struct ClientResponse {
  unsigned status = 0;
  std::string body;
  std::optional<std::string> retry_after;  // the Retry-After header, when the answer has one
};

struct ClientError {
  enum class Kind { timeout, connect, other } kind;
  std::string text;
  // A time-out before any of the request was written (the wait for a
  // connection, the connect, the handshake), on every connection the post
  // went on.
  bool nothing_sent = false;
  // The whole request was written, on this connection or on the kept-alive
  // one the post went on first, and no answer was read: the server may have
  // handled it.
  bool request_sent = false;
};

class HttpClient {
 public:
  // Config errors: "read ca_pool {}: {}", "parse ca_pool PEM: {}", "client_cert
  // and client_key must be set together (got only one)", "read client_cert
  // {}: {}", "read client_key {}: {}", "parse client identity PEM: {}".
  static common::Result<std::shared_ptr<HttpClient>, TransportError> create(const HttpClientOptions& options);
  ~HttpClient();

  std::chrono::milliseconds timeout() const;
  // The kept-alive connections to `url` (admitted for `server_key_id`, when
  // the client judges servers by the directory) close, and those in use
  // are not kept once their request is done: the next request connects, and
  // its server is judged, anew. How many idle connections closed. Does not
  // wait.
  std::size_t drop_connections(const std::string& url, const std::string& server_key_id);
  common::Task<common::Result<ClientResponse, ClientError>> post(
      std::string url, std::string content_type, std::vector<std::uint8_t> body,
      std::vector<std::pair<std::string, std::string>> headers,
      std::optional<std::string> server_key_id = std::nullopt);

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace wendril::http
