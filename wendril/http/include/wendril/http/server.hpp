#pragma once
// A small HTTP/1.1 server on the runtime's executor, plain or over TLS,
// bounded against strangers and fair among peers. A peer is a client
// certificate's key once mutual TLS admitted it, else the client's address
// (before the handshake, and throughout without client certificates).
//
// Connections: at most `max_connections` at once, a key at most
// `key_connections` of them (a quarter by default), an address at most
// `address_connections` (a half: an address may carry several peers). A
// newcomer whose peer holds its share takes the place of that peer's own
// connection that has shown least (under TLS one of its address whose
// ClientHello has not come, at any age; else, once it has stood so for
// `shed_after`, one in its TLS handshake, without a byte of a first
// request, idle between requests, with a head on its way, or with a body
// that has made no progress), else it is turned away; the listener full, it
// takes the place of such a connection of the peer holding most, among the
// peers holding more than an equal split of max_connections (divided among
// the peers holding places, the newcomer's counted) and no fewer than its
// own peer, else it is turned away (503 with Retry-After on plain HTTP, a
// close under TLS): a peer holding no more than its equal split never makes
// room for another's newcomer. Under TLS, up to 32 newcomers the full
// listener has no room for begin their handshake beyond the cap instead;
// once it has told whose they are, one whose peer (its key, or its address
// without client certificates) would with it hold no more than its equal
// split (a key counting its connections already waiting beyond the cap too)
// takes the place of a connection of the peer holding most that stands
// idle between requests (at any age) or has shown least, waiting within
// `handshake_timeout` for one, and any other is closed, no request served.
// A client whose key holds its share, none of its connections able to make
// room (or, beyond the full cap, whose key with it and its connections
// waiting there would hold more than its equal split), is closed before
// the directory judges its certificate. A client whose certificate
// the directory refuses is told so on both sides: a WARN here names the key
// held for the certificate's name and the key shown (at most one a second
// per name, LinesByPeer), and its one request gets the answer the routes'
// owner words for the refusal. A connection that can no longer be admitted
// (mutual TLS refused its certificate: only its refusal is left) makes room
// for any newcomer at any age, before anyone else does. A certificate being judged, a body that keeps its pace
// and a request being served are never shed: a body is cut by its own pace
// (`body_min_rate` after `body_grace`, within `body_timeout`), a head by
// `head_timeout`, a handshake with the client's admission by
// `handshake_timeout`. At most 32 such 503 answers are written at once;
// meanwhile the listener accepts no one, so a newcomer waits in the kernel's
// queue rather than being closed unanswered. Thread-safety: serve_http's
// connections share their bookkeeping under one lock; a connection's
// standing is one word its session and the shedder change only by
// compare-and-swap, so they agree on it.
//
// Bodies: a body limit enforced while reading (413 before the body is
// held), and one budget for the bytes of all the bodies being read at once;
// a declared length counts in full from its first byte, a chunked body as
// it arrives (never past the body limit). A body read and handed to its
// handler leaves the budget; it holds its peer's share (`peer_body_bytes`,
// of the bodies one peer has being read or in its handlers) until the
// handler returns, so that bodies waiting in their handlers for room
// downstream hold back their own peer's next bodies and nobody else's. A
// body that finds no room waits briefly (meanwhile closing a body that has
// made no progress), then gets 503. A request head the server cannot take
// is answered as RFC 9110 and 9112 say: 414 for a request line over 8 KiB
// (whatever the rest of the head), 431 for a head over 16 KiB, its request
// line counted, however its bytes arrive (kept-alive requests included), 400
// for a malformed head (a bad or a second Content-Length among them). A
// chunked body's trailer (its last chunk, the trailer fields and the blank
// line) and each chunk's line are bounded so too: over 16 KiB, 431. Each
// connection runs on a strand of its own.
//
// Descriptors: the listener's, at most max_connections + 33 of its
// connections (on plain HTTP 32 being answered 503 and the newcomer waiting
// for one of those to end; under TLS 32 handshakes beyond the cap), for a
// moment each connection shed (closed on its own strand, a scheduler turn
// later), and until its answer is written each connection whose request was
// being answered when its key's connections were closed (ServeControl).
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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// What a running server shows of itself (tests, operators and a host
// waiting for its listener read it). Thread-safe.
struct ServeStatus {
  std::atomic<std::uint16_t> port{0};       // the bound port; 0 when not listening
  std::atomic<std::size_t> connections{0};  // open connections
  std::atomic<std::uint64_t> accepted{0};   // connections accepted, ever (those turned away too)
  std::atomic<std::size_t> body_bytes{0};   // taken from the body budget by bodies being read (none handed on)
  std::atomic<std::uint64_t> shed{0};       // connections closed to make room for newer ones
  std::atomic<std::uint64_t> refused{0};    // newcomers turned away (no place at the cap or in their peer's share)

  // Why the listener could not start (its address is taken, its TLS
  // material is refused); none while it starts or runs.
  void set_failure(std::string text);
  void clear_failure();  // a listener of the same status is starting again
  std::optional<std::string> failure() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;  // under mutex_
};

// What the owner of a running server may ask of it besides stopping it:
// the connections mutual TLS admitted under a key, closed once the key's
// directory row no longer holds the keys they were judged by. Shared
// between the owner and the one serve_http using it at a time;
// thread-safe; nothing in it waits. A call while no server uses it finds
// nothing to close.
class ServeControl {
 public:
  struct Closed {
    std::size_t now = 0;           // closed at once (each on its own strand)
    std::size_t after_answer = 0;  // its request being answered: closed once the answer is written
  };
  // Every connection of the running server that mutual TLS admitted as
  // `key_id`'s gives its place back and closes; a client of that key
  // connecting afterwards is judged by the directory as it stands. Costs
  // the server's requests nothing: the server looks nowhere per request.
  Closed close_key_connections(const std::string& key_id);

  // serve_http's own: the server that answers close_key_connections while
  // it runs, and its end.
  using KeyCloser = std::function<Closed(const std::string& key_id)>;
  void attach(KeyCloser closer);
  void detach();

 private:
  std::mutex mutex_;
  KeyCloser closer_;  // under mutex_
};

// How the routes' owner words two answers the server gives itself, before
// any route runs; each empty by default. Called on the connection's task;
// must not wait or throw.
struct ServerAnswers {
  // The body of the 413 to a request whose body passes the limit, given the
  // length it declared (none: chunked, cut as it passed); empty: the
  // server's own text.
  std::function<std::string(std::optional<std::uint64_t> declared, std::uint64_t limit)> body_too_large;
  // Under mutual TLS, a client whose certificate the directory refuses (it
  // holds no key in force for its name, or another key, or it could not be
  // read): the answer its one request gets, unread (the connection then
  // closes); none, or empty: such a client is closed after its handshake.
  std::function<std::optional<HttpResponse>(const CertError& refusal)> refused_client_certificate;
};

struct ServeOptions {
  ServerLimits limits;
  std::shared_ptr<ServerTls> tls;  // none: plain HTTP
  std::vector<HttpRoute> routes;
  std::shared_ptr<ServeStatus> status;  // optional
  ServerAnswers answers;
  std::shared_ptr<ServeControl> control;  // optional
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
common::Result<std::shared_ptr<ServerTls>, TransportError> build_server_tls_config(const HttpServerConfig& config);

}  // namespace wendril::http
