#include "wendril/http/transports.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/log.hpp"
#include "wendril/runtime/inbound.hpp"
#include "wendril/runtime/verify_directory.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::http {

namespace te = model::transport_error;

namespace {

constexpr std::string_view kHttpLog = "wendril::transport::http";

std::string status_text(unsigned code) {
  namespace bhttp = boost::beast::http;
  if (bhttp::int_to_status(code) == bhttp::status::unknown) return fmt::format("{} <unknown status code>", code);
  return fmt::format("{} {}", code, std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(code))));
}

// The refusal reason an inbound endpoint of this system names in its
// answer's body ("{reason}: {text}"), with what it means, when it is one of
// dispatch's.
struct NamedReason {
  std::string_view reason;
  runtime::RefusalStanding standing;
};
std::optional<NamedReason> refusal_reason_of(std::string_view body) {
  const std::string_view reason = body.substr(0, body.find(": "));
  const auto standing = runtime::refusal_standing(reason);
  if (!standing) return std::nullopt;
  return NamedReason{reason, *standing};
}

}  // namespace

common::Task<runtime::SendResult> PostingTransport::send(std::string destination_key_id,
                                                         std::vector<std::uint8_t> envelope_bytes) {
  return post(std::move(destination_key_id), std::move(envelope_bytes), false);
}

common::Task<runtime::SendResult> PostingTransport::send_unacknowledged(std::string destination_key_id,
                                                                        std::vector<std::uint8_t> envelope_bytes,
                                                                        runtime::SendProgress*) {
  return post(std::move(destination_key_id), std::move(envelope_bytes), true);
}

common::Task<runtime::SendResult> PostingTransport::post(std::string destination_key_id,
                                                         std::vector<std::uint8_t> envelope_bytes,
                                                         bool acknowledgement_unwanted) {
  const auto& peer_urls = peer_urls_;
  HttpClient& client = *client_;
  auto url = peer_urls.find(destination_key_id);
  if (url == peer_urls.end())
    co_return tl::unexpected(TransportError(te::Unreachable{
        fmt::format("no {} URL configured for destination_key_id={}", https_ ? "HTTPS" : "HTTP", destination_key_id)}));
  if (envelope_bytes.size() > kMaxEnvelopeBytes)
    co_return tl::unexpected(TransportError(te::BodyTooLarge{envelope_bytes.size(), kMaxEnvelopeBytes}));
  std::vector<std::pair<std::string, std::string>> headers;
  if (acknowledgement_unwanted) headers.emplace_back(kAcknowledgementHeader, kNoAcknowledgement);
  auto answer = co_await client.post(url->second, "application/json", std::move(envelope_bytes), std::move(headers),
                                     destination_key_id);
  if (!answer) {
    const ClientError& failed = answer.error();
    // Once the request was written (on a kept-alive connection that then
    // closed unanswered, say, before a fresh one failed too), the receiver
    // may have handled it: no failure after that reads as one that sent
    // nothing.
    if (failed.kind == ClientError::Kind::timeout || failed.request_sent) {
      const auto sent = failed.request_sent ? te::Timeout::Sent::unanswered
                        : failed.nothing_sent ? te::Timeout::Sent::nothing
                                              : te::Timeout::Sent::untold;
      if (failed.kind == ClientError::Kind::timeout)
        co_return tl::unexpected(
            TransportError(te::Timeout{std::chrono::duration_cast<std::chrono::nanoseconds>(client.timeout()), sent}));
      co_return tl::unexpected(TransportError(te::Io{fmt::format("{}: {}", failed.text, te::kSentUnanswered)}));
    }
    if (failed.kind == ClientError::Kind::connect) co_return tl::unexpected(TransportError(te::Unreachable{failed.text}));
    co_return tl::unexpected(TransportError(te::Io{failed.text}));
  }
  const unsigned status = answer->status;
  if (status >= 200 && status <= 299) co_return runtime::SendAccepted{};
  if (status == 401 && https_)
    co_return runtime::SendAccepted{
        runtime::Refusal{"unauthorized", fmt::format("HTTP 401: {}", common::shown_echo(answer->body))}};
  if (status == 429)
    co_return runtime::SendAccepted{runtime::Refusal{"rate_limited", fmt::format("HTTP {}", status_text(status))}};
  // A receiver's dispatch names why it refused: as the envelope stands in a
  // 4xx answer (final only for a text at fault), for now in a 503 (its
  // retry counted under that reason, not as i/o).
  const auto named = refusal_reason_of(answer->body);
  // What the peer wrote, as a refusal shows an outside value.
  const std::string detail = fmt::format("HTTP {}: {}", status_text(status), common::shown_echo(answer->body));
  // A refusal under the reason the body names says it once, as its code.
  auto named_refusal = [&](bool final) {
    const std::string_view body = answer->body;
    const std::string_view text = body.substr(std::min(body.size(), named->reason.size() + 2));
    std::string said = fmt::format("HTTP {}", status_text(status));
    if (!text.empty()) said += fmt::format(": {}", common::shown_echo(text));
    return runtime::Refusal{std::string(named->reason), std::move(said), final};
  };
  if (status >= 400 && status <= 499) {
    if (named && !named->standing.for_now) co_return runtime::SendAccepted{named_refusal(named->standing.final)};
    co_return runtime::SendAccepted{runtime::Refusal{"client_error", detail}};
  }
  if (status == 503 && named && named->standing.for_now) co_return runtime::SendAccepted{named_refusal(false)};
  co_return tl::unexpected(TransportError(te::Io{fmt::format("HTTP {}", status_text(status))}));
}

namespace {

// A refusal's answer body: its reason, ": " and its text.
std::string refusal_body(std::string_view reason, std::string_view text) { return fmt::format("{}: {}", reason, text); }

// What the server answers itself is answered as dispatch would the same
// envelope, and counted so: a body past the limit (body_too_large; a chunked
// one counts as one byte past it), and under mutual TLS the request of a
// client whose certificate the directory refuses: a key it does not hold
// (unknown_key, as without mutual TLS), holds but not in force or holds
// another key for the name (signature_mismatch, as an envelope signed under
// such a certificate's key would be answered), or could not read
// (verify_unavailable, for now). A certificate that names no federation key
// is answered 401 with why, as a refused bearer token is. The server logs
// a refused certificate in its own words (the keys held and shown).
ServerAnswers dispatch_worded(std::shared_ptr<const InboundEndpointState> state) {
  ServerAnswers answers;
  answers.body_too_large = [state](std::optional<std::uint64_t> declared, std::uint64_t limit) {
    const runtime::DispatchRefusal refused =
        runtime::dispatch_refusal::Verify{model::verify_error::BodyTooLarge{declared.value_or(limit + 1), limit}};
    state->inbound.refused_unread("http", refused);
    return refusal_body(refused.reason(), refused.message());
  };
  answers.refused_client_certificate = [state](const CertError& refusal) -> std::optional<HttpResponse> {
    auto verify = refusal.as_verify_error();
    if (!verify) return HttpResponse{401, refusal.message()};
    const runtime::DispatchRefusal refused = runtime::dispatch_refusal::Verify{std::move(*verify)};
    state->inbound.refused_unread("http", refused, runtime::RefusalTold::by_transport);
    return HttpResponse{refused.for_now() ? 503u : 403u, refusal_body(refused.reason(), refused.message())};
  };
  return answers;
}

ServeOptions inbound_routes(const ServerLimits& limits, std::shared_ptr<ServerTls> tls,
                            std::shared_ptr<const InboundEndpointState> state, std::shared_ptr<ServeStatus> status) {
  ServeOptions options;
  options.limits = limits;
  options.limits.body_limit = std::min(limits.body_limit, kMaxEnvelopeBytes);
  options.tls = std::move(tls);
  options.status = std::move(status);
  options.answers = dispatch_worded(state);
  HttpHandler handler = [state](HttpRequest& request) { return inbound_handler(*state, request); };
  options.routes.push_back(HttpRoute{"POST", std::string(kInboundPath), std::move(handler)});
  return options;
}

HttpResponse empty(unsigned status) {
  HttpResponse r;
  r.status = status;
  return r;
}

// The status of an envelope refused as it stands, by what its reason means
// (the refusal table, refusal_standing): 413 too large, 421 addressed to
// another key, 403 any other refusal an operator can mend (a signer that is
// unknown, not in force under this node's policy, whose signature or
// sent_at fails, or that this node does not admit), 400 a text at fault.
unsigned refused_status(std::string_view reason) {
  namespace ve = model::verify_error;
  if (reason == ve::BodyTooLarge::kind) return 413;
  if (reason == ve::Misrouted::kind) return 421;
  const auto standing = runtime::refusal_standing(reason);
  return standing && !standing->final && !standing->for_now ? 403 : 400;
}

// The answer once dispatch's verdict is known: 202 taken, 503 with
// "Retry-After: 1" for now, refused_status otherwise; a refusal's body is its
// reason, ": " and its text.
HttpResponse verdict_answer(runtime::DispatchVerdict::Kind kind, std::string_view reason, std::string_view text) {
  using Kind = runtime::DispatchVerdict::Kind;
  if (kind == Kind::taken) return empty(202);
  HttpResponse r;
  r.status = kind == Kind::retry_later ? 503 : refused_status(reason);
  r.body = refusal_body(reason, text);
  if (kind == Kind::retry_later) r.headers.emplace_back("Retry-After", "1");
  return r;
}

}  // namespace

common::Task<HttpResponse> inbound_handler(const InboundEndpointState& state, HttpRequest& request) {
  std::optional<runtime::AuthenticatedPeer> peer;
  if (request.client) peer = runtime::AuthenticatedPeer{request.client->name, runtime::PeerAuthentication::mutual_tls};
  if (state.bearer) {
    auto checked = co_await check_bearer(*state.bearer, request);
    if (!checked) {
      HttpResponse r;
      r.status = 401;
      r.body = checked.error().message();
      VLOG_WARN(kHttpLog, {{"reason", r.body}}, "HTTPS bearer-token rejected");
      co_return r;
    }
    if (!peer) peer = runtime::AuthenticatedPeer{std::move(*checked), runtime::PeerAuthentication::bearer_token};
  }
  runtime::InboundEnvelope envelope{std::move(request.body), "http"};
  envelope.authenticated_peer = std::move(peer);
  if (const auto* said = request.header(kAcknowledgementHeader))
    envelope.acknowledgement_unwanted = *said == kNoAcknowledgement;
  envelope.verdict = std::make_shared<runtime::DispatchVerdict>();
  const runtime::DispatchVerdict::Awaited verdict = envelope.verdict->awaited();
  if (!co_await state.inbound.send(std::move(envelope))) {
    VLOG_ERROR(kHttpLog, {{"error", std::string("inbound channel closed")}}, "inbound channel send failed");
    co_return empty(503);
  }
  // Answered once dispatch has judged the envelope (its signature checked),
  // so the sender never hears taken of an envelope that is then refused; a
  // dispatch slower than the wait is answered for now, and a retry of an
  // envelope taken meanwhile is a repeat that is answered as taken.
  if (auto kind = co_await state.verdicts.within(verdict, kVerdictWait))
    co_return verdict_answer(*kind, verdict.code(), verdict.reason());
  co_return verdict_answer(runtime::DispatchVerdict::Kind::retry_later, runtime::DispatchVerdict::kNotJudged,
                           fmt::format("no verdict within {} ms; retry later", kVerdictWait.count()));
}

std::map<std::string, std::string> https_peer_urls(const std::vector<BootstrapPeer>& peers) {
  std::map<std::string, std::string> out;
  for (const auto& peer : peers) {
    if (!peer.transport_hint) continue;
    std::string_view hint = *peer.transport_hint;
    if (hint.size() > 8 && hint.substr(0, 8) == "https://") out.emplace(peer.key_id, *peer.transport_hint);
  }
  return out;
}

// ---- HttpTransport ----------------------------------------------------------

common::Result<std::shared_ptr<HttpTransport>, TransportError> HttpTransport::create(HttpTransportConfig config) {
  HttpClientOptions options;
  options.timeout = config.timeout;
  auto client = HttpClient::create(options);
  if (!client)
    return tl::unexpected(TransportError(te::Config{fmt::format("build HTTP client: {}", client.error().message())}));
  return std::make_shared<HttpTransport>(std::move(config), std::move(*client));
}

common::Task<common::Result<void, TransportError>> HttpTransport::listen(runtime::InboundSender inbound,
                                                                         common::WatchReceiver shutdown) {
  auto state = std::make_shared<const InboundEndpointState>(InboundEndpointState{std::nullopt, std::move(inbound), {}});
  auto options = inbound_routes(config_.limits, nullptr, state, status_);
  VLOG_INFO(kHttpLog, {{"addr", config_.listen_addr.to_string()}}, "HTTP transport listening");
  auto served = co_await serve_http(config_.listen_addr, std::move(options), std::move(shutdown));
  if (!served) {
    if (served.error().stage == ServeError::Stage::bind)
      co_return tl::unexpected(TransportError(te::Config{served.error().text}));
    co_return tl::unexpected(TransportError(te::Io{fmt::format("serve HTTP: {}", served.error().text)}));
  }
  co_return common::Result<void, TransportError>{};
}

// ---- HttpsTransport ---------------------------------------------------------

common::Result<std::shared_ptr<HttpsTransport>, TransportError> HttpsTransport::create(
    HttpServerConfig server, HttpClientOptions client, std::map<std::string, std::string> peer_urls) {
  client.timeout = effective_timeout(client.timeout);
  auto http_client = HttpClient::create(client);
  if (!http_client) return tl::unexpected(std::move(http_client.error()));
  return std::make_shared<HttpsTransport>(std::move(server), std::move(peer_urls), std::move(*http_client));
}

common::Task<common::Result<void, TransportError>> HttpsTransport::listen(runtime::InboundSender inbound,
                                                                          common::WatchReceiver shutdown) {
  if (!server_.serves()) {
    VLOG_INFO(kHttpLog, "HTTPS transport in client-only mode; listener parking");
    // Parks until the run stops: sends keep working meanwhile.
    (void)co_await shutdown.changed();
    co_return common::Result<void, TransportError>{};
  }
  if (server_.dev_self_signed)
    VLOG_WARN(kHttpLog, {{"cert", server_.certificate_name()}},
              "DEV_ONLY: HTTPS transport configured with self-signed certificate — MUST NOT be used in production");
  auto tls = build_server_tls_config(server_);
  if (!tls) {
    status_->set_failure(tls.error().message());
    co_return tl::unexpected(std::move(tls.error()));
  }
  std::optional<BearerAuth> bearer = server_.mtls_required ? std::nullopt : server_.bearer;
  auto state =
      std::make_shared<const InboundEndpointState>(InboundEndpointState{std::move(bearer), std::move(inbound), {}});
  auto options = inbound_routes(server_.limits, std::move(*tls), state, status_);
  options.control = control_;
  VLOG_INFO(kHttpLog, {{"addr", server_.listen_addr.to_string()}, {"mtls", server_.mtls_required ? "true" : "false"}},
            "HTTPS transport listening");
  auto served = co_await serve_http(server_.listen_addr, std::move(options), std::move(shutdown));
  if (!served) co_return tl::unexpected(TransportError(te::Io{fmt::format("serve HTTPS: {}", served.error().text)}));
  co_return common::Result<void, TransportError>{};
}

void HttpsTransport::forget_peer(const std::string& key_id) {
  const ServeControl::Closed served = control_->close_key_connections(key_id);
  std::size_t pooled = 0;
  if (auto url = peer_urls_.find(key_id); url != peer_urls_.end())
    pooled = client_->drop_connections(url->second, key_id);
  VLOG_INFO(kHttpLog,
            {{"key_id", key_id},
             {"server_connections_closed", std::to_string(served.now)},
             {"server_connections_closing_after_answer", std::to_string(served.after_answer)},
             {"idle_client_connections_closed", std::to_string(pooled)}},
            "HTTPS connections authenticated under a replaced federation key row closed");
}

}  // namespace wendril::http

VISTREL_FRAME_DELETE_WARNING_ON
