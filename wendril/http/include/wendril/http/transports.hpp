#pragma once
// The plain HTTP and the HTTPS transports of the Wendril object, and their
// inbound endpoint.
//
// Sending is one POST of the envelope bytes to the URL configured for the
// destination key id; the answer maps to delivered (2xx), refused (the peer
// answered and declined) or a classed TransportError. A refusal that names
// one of dispatch's reasons in its body ("{reason}: {text}") carries that
// reason, and what it means (refusal_standing): in a 4xx final only for a
// text at fault (the dispatcher then ends the row failed), else retried
// with the back-off; for now in a 503 (retried with the back-off); any other
// 4xx is "client_error" (401 "unauthorized" over HTTPS, 429
// "rate_limited"), any other status an io failure, which the dispatcher
// retries with its back-off.
//
// Listening serves the single route POST "/wendril/inbound", whose handler
// checks a bearer token (when the endpoint has bearer settings) and puts
// the body, unparsed, on the Wendril object's inbound channel, then waits
// (at most kVerdictWait) for dispatch's verdict, given where dispatch ended
// the envelope: 202 taken, once its sender was admitted and its kind's gate
// let it through (a repeat of an envelope taken before included); for now
// 503 with "Retry-After: 1" (a full replay window, a text nobody takes yet,
// a directory that could not be read, no verdict within the wait:
// "not_judged"); otherwise 400 (schema_invalid, canonicalization_failed,
// unsupported_schema_version, content_integrity), 403 (unknown_key,
// signature_mismatch, pqc_pending_strict_reject, sent_at_out_of_window,
// cohort_scope_violation, trust_short_circuit, accord_refused), 413
// (body_too_large) or 421 (misrouted). Each refusal's body is its reason,
// ": " and its text. 401 with the reason for a refused token, 503 once the
// channel has closed. The server's own refusals are worded and counted as
// dispatch's: 413 body_too_large for a body over 8 MiB, and under mutual TLS
// 403 unknown_key to the one request of a client whose certificate names a
// key the directory does not hold. Both transports report the id "http".
//
// A bearer token is a compact JWT signed with EdDSA (Ed25519) by the
// sender's federation key: header `kid` names that key, `iss` must equal it,
// `exp` is required (60 s of clock skew allowed) and the lifetime `exp` -
// `iat` may not exceed 300 s; the key must be in force in the directory.
//
// A sender that waits on the answer alone (send_unacknowledged: this
// system's own ephemeral texts) says so in the request header
// "Wendril-Acknowledgement: none", which the endpoint hands to dispatch
// with the envelope. Dispatch heeds it only from the key the connection
// proved (the client certificate's, or the bearer token's) when that key
// signed the envelope, and only for a text that names no message id: that
// text is then handed on without record or acknowledgement. A text naming
// one (its sender's queue waits for the acknowledgement) is acknowledged
// whatever the header says, and so is every text of a sender that does not
// send it (a peer built without this header, whose texts wait for their
// acknowledgement) or that the connection did not prove. The header is no
// part of the signed envelope: a sender that can post can always decline
// its own acknowledgement, and the connection that proved it, under TLS,
// carries the header unaltered.
//
// When an operator replaces a peer's key row, forget_peer closes what the
// HTTPS transport holds of that peer under its old keys: the listener's
// connections mutual TLS admitted as that key (one whose request is being
// answered once its answer is written) and the kept-alive connections to
// the peer's URL, so that the peer's next connection either way is judged
// by the row as it stands.
//
// The transports are immutable after construction and shared; send() may
// run any number of times at once, listen() once at a time, forget_peer()
// from any thread at any time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/export.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "wendril/http/client.hpp"
#include "wendril/http/server.hpp"
#include "wendril/http/tls.hpp"
#include "wendril/runtime/transport.hpp"

namespace wendril::http {

inline constexpr std::size_t kMaxEnvelopeBytes = 8'388'608;
inline constexpr std::string_view kInboundPath = "/wendril/inbound";
// How long the inbound endpoint waits for dispatch's verdict.
inline constexpr std::chrono::milliseconds kVerdictWait{3000};
// The request header of a sender that wants no acknowledgement, and its value.
inline constexpr std::string_view kAcknowledgementHeader = "Wendril-Acknowledgement";
inline constexpr std::string_view kNoAcknowledgement = "none";

// State shared by every request of one listener.
struct InboundEndpointState {
  std::optional<BearerAuth> bearer;  // none: no token check
  runtime::InboundSender inbound;
  runtime::VerdictWaits verdicts;  // the handlers' waits for dispatch's verdicts, kVerdictWait each
};

// The route's handler: token check, then the body onto the inbound channel,
// with the sender the connection proved (the admitted client certificate's
// key, else the verified token's key id; none without either).
common::Task<HttpResponse> inbound_handler(const InboundEndpointState& state, HttpRequest& request);
// Why a bearer token is not accepted; the text is what the 401 answer says.
namespace bearer_rejection {
// "missing Authorization header", "Authorization header not ASCII",
// "Authorization header missing Bearer scheme", "jwt header decode: {}",
// "jwt header missing kid".
struct Malformed {
  static constexpr std::string_view kind = "malformed";
  std::string detail;
  std::string message() const { return detail; }
};
struct DirectoryFailed {
  static constexpr std::string_view kind = "directory_failed";
  std::string detail;
  std::string message() const;  // "directory lookup_public_key: {}"
};
struct UnknownKey {
  static constexpr std::string_view kind = "unknown_key";
  std::string key_id;
  std::string message() const;  // "federation_keys row missing for kid={}"
};
struct InvalidToken {
  static constexpr std::string_view kind = "invalid_token";
  std::string detail;
  std::string message() const;  // "jwt decode: {}"
};
struct IssuerMismatch {
  static constexpr std::string_view kind = "issuer_mismatch";
  std::string issuer;
  std::string key_id;
  std::string message() const;  // "jwt iss={} does not match kid={}"
};
}  // namespace bearer_rejection

class BearerRejection
    : public common::ErrorCases<bearer_rejection::Malformed, bearer_rejection::DirectoryFailed,
                                bearer_rejection::UnknownKey, bearer_rejection::InvalidToken,
                                bearer_rejection::IssuerMismatch> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// The token check alone: the verified token's key id, or why it was refused.
common::Task<common::Result<std::string, BearerRejection>> check_bearer(const BearerAuth& bearer,
                                                                        const HttpRequest& request);

// One canonical bootstrap peer as the host configures it.
struct BootstrapPeer {
  std::string key_id;
  std::optional<std::string> transport_hint;
};
// Destination key id -> URL for the peers whose hint is an https:// URL.
std::map<std::string, std::string> https_peer_urls(const std::vector<BootstrapPeer>& peers);

struct HttpTransportConfig {
  SocketAddress listen_addr;
  std::map<std::string, std::string> peer_urls;
  std::chrono::milliseconds timeout{30'000};
  ServerLimits limits;
};

// What both transports share: the id, sending, and the bound port.
class PostingTransport : public runtime::Transport {
 public:
  std::string id() const override { return "http"; }
  common::Task<runtime::SendResult> send(std::string destination_key_id,
                                         std::vector<std::uint8_t> envelope_bytes) override;
  // The same post, with the header that asks for no acknowledgement (the
  // progress untold: the post's own answer ends the caller's wait).
  common::Task<runtime::SendResult> send_unacknowledged(std::string destination_key_id,
                                                        std::vector<std::uint8_t> envelope_bytes,
                                                        runtime::SendProgress* progress) override;
  // The port the running listener bound; 0 when none runs.
  std::uint16_t bound_port() const { return status_->port.load(); }
  std::size_t open_connections() const { return status_->connections.load(); }
  // Why the listener could not start (its address taken, its TLS material
  // refused); none while it starts or runs.
  std::optional<std::string> listen_failure() const { return status_->failure(); }
  // Its client's time limit for one request.
  std::optional<std::chrono::milliseconds> send_time_limit() const override { return client_->timeout(); }
  // Whether its peer URLs name `destination_key_id`.
  bool has_address_for(std::string_view destination_key_id) const override {
    return peer_urls_.find(std::string(destination_key_id)) != peer_urls_.end();
  }
  const std::shared_ptr<ServeStatus>& serve_status() const { return status_; }

 protected:
  PostingTransport(bool https, std::map<std::string, std::string> peer_urls, std::shared_ptr<HttpClient> client)
      : https_(https), peer_urls_(std::move(peer_urls)), client_(std::move(client)) {}
  common::Task<runtime::SendResult> post(std::string destination_key_id, std::vector<std::uint8_t> envelope_bytes,
                                         bool acknowledgement_unwanted);
  const bool https_;  // names the scheme in errors; 401 is "unauthorized"
  const std::map<std::string, std::string> peer_urls_;
  const std::shared_ptr<HttpClient> client_;
  const std::shared_ptr<ServeStatus> status_ = std::make_shared<ServeStatus>();
};

class HttpTransport final : public PostingTransport {
 public:
  static common::Result<std::shared_ptr<HttpTransport>, TransportError> create(HttpTransportConfig config);
  common::Task<common::Result<void, TransportError>> listen(runtime::InboundSender inbound,
                                                            common::WatchReceiver shutdown) override;

  HttpTransport(HttpTransportConfig config, std::shared_ptr<HttpClient> client)
      : PostingTransport(false, config.peer_urls, std::move(client)), config_(std::move(config)) {}

 private:
  const HttpTransportConfig config_;
};

class HttpsTransport final : public PostingTransport {
 public:
  // The client's errors, unchanged. The server's files are read by listen().
  static common::Result<std::shared_ptr<HttpsTransport>, TransportError> create(
      HttpServerConfig server, HttpClientOptions client, std::map<std::string, std::string> peer_urls);
  // Without a certificate path: client-only, parks until `shutdown`.
  common::Task<common::Result<void, TransportError>> listen(runtime::InboundSender inbound,
                                                            common::WatchReceiver shutdown) override;
  // `key_id`'s directory row was replaced: its connections authenticated
  // under the old keys close (see above), logged in one INFO line with how
  // many. Does not wait.
  void forget_peer(const std::string& key_id);

  HttpsTransport(HttpServerConfig server, std::map<std::string, std::string> peer_urls,
                 std::shared_ptr<HttpClient> http_client)
      : PostingTransport(true, std::move(peer_urls), std::move(http_client)), server_(std::move(server)) {}

 private:
  const HttpServerConfig server_;
  const std::shared_ptr<ServeControl> control_ = std::make_shared<ServeControl>();
};

}  // namespace wendril::http
