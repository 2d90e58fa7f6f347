#pragma once
// The interface every transport of the Wendril object implements (the mesh,
// HTTPS, the in-memory pair of the tests), its failure, and what a listener
// hands to the run loop.
//
//   auto sent = co_await transport->send("peer-key", bytes);
//   if (!sent) ... sent.error().kind() ...      // "unreachable", "timeout", ...
//   else if (sent->refusal) ... sent->refusal->code ...   // the peer declined
//
// Contract for implementations:
//   - send() and listen() are tasks on the shared runtime; both must end
//     promptly when the awaiting task cancels them;
//   - send() ends on its own, within a bound the transport states, once it
//     can say how the send ended; a transfer it gives up at that bound is
//     let go, so that nothing more of the envelope goes out after the send
//     reported, and it says that nothing was sent only when none of the
//     envelope left. The outbound dispatcher sets no limit of its own on a
//     send: one attempt of a durable row runs until its send reports, and
//     the next goes only then;
//   - listen() runs until the transport stops serving or `shutdown` changes
//     (or closes), pushing each received envelope into `inbound`, and is
//     called once per run.
// A transport is shared (std::shared_ptr) and used from many tasks at once;
// implementations are thread-safe.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/export.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "common/watch.hpp"
#include "wendril/model/wendril_error.hpp"
#include "wendril/runtime/dispatch_outcome.hpp"

namespace common {
class Runtime;
}

namespace wendril::runtime {

using model::TransportError;
namespace transport_error = model::transport_error;

// Who a transport proved the sender to be, and how: a client certificate
// admitted against the directory's key, a bearer token verified with the
// directory's key, or a link whose peer identity is rooted in the directory.
enum class PeerAuthentication : std::uint8_t { mutual_tls, bearer_token, rooted_link };

struct AuthenticatedPeer {
  std::string key_id;
  PeerAuthentication how = PeerAuthentication::mutual_tls;
  friend bool operator==(const AuthenticatedPeer&, const AuthenticatedPeer&) = default;
};

// What dispatch decided about one envelope, for a transport that can still
// answer its sender, as soon as it is known (for an envelope that goes on,
// once its sender is admitted and its kind's gate let it through): taken
// (it goes on; its acknowledgement, when it earns one, follows on its own; a
// replay of an envelope taken before is taken too), retry_later (refused for
// now: a full replay window, no consumer of its kind yet, a full consumer, a
// directory that cannot be read; the same message may pass later), or
// refused (the envelope as it stands: the refusal's reason names why, and
// what that means for a later attempt of its text, refusal_standing).
// Set once, by dispatch; the first setting stays, and one let go unset is
// retry_later "not_judged" (an envelope dropped on the way, at shutdown
// say). The transport keeps its Awaited, which outlives the envelope, and
// waits for it through VerdictWaits. Thread-safe; one task waits at a time.
class DispatchVerdict {
 public:
  enum class Kind : std::uint8_t { taken, retry_later, refused };
  // The code of a verdict let go unset.
  static constexpr std::string_view kNotJudged = kNotJudgedReason;
  struct State;
  class Awaited {
   public:
    explicit Awaited(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::optional<Kind> kind() const;
    // Why it is retry_later or refused: the refusal's reason name
    // ("pqc_pending_strict_reject", "replay_window_full", ...), and its text.
    std::string code() const;
    std::string reason() const;

   private:
    friend class VerdictWaits;
    std::shared_ptr<State> state_;
  };

  DispatchVerdict();
  ~DispatchVerdict();
  DispatchVerdict(const DispatchVerdict&) = delete;
  DispatchVerdict& operator=(const DispatchVerdict&) = delete;
  void set(Kind kind, std::string code = {}, std::string reason = {});
  std::optional<Kind> kind() const { return awaited().kind(); }
  Awaited awaited() const { return Awaited(state_); }

 private:
  std::shared_ptr<State> state_;
};

// Where a transport waits for the verdicts of the envelopes it handed over,
// each within a time limit, with one timer for all of them: armed for the
// earliest limit still waited for when there was none, it wakes only when
// that limit comes, ends the waits whose limit has passed and sleeps on to
// the earliest left. A timer of each wait's own, armed and then cancelled
// when the verdict came first (as nearly every verdict does), cost a
// wake-up of another worker for every envelope; under a steady flow of
// envelopes with one limit this one wakes about once per limit. Waits may
// overlap in any number, from any task. Thread-safe; shared by copies.
class VerdictWaits {
 public:
  VerdictWaits();
  // The verdict once given, waiting at most `limit`; none when it did not
  // come in time (its Awaited still tells a verdict given later). Awaited
  // in a task of a runtime, whose strand of its own the timer runs on.
  common::Task<std::optional<DispatchVerdict::Kind>> within(DispatchVerdict::Awaited verdict,
                                                            std::chrono::milliseconds limit) const;
  // Waits under way (none left once each has returned).
  std::size_t waiting() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The peer answered and declined the envelope. `final`: it named a reason
// for which no later attempt of the same text can pass (the text itself is
// at fault: malformed, too large, a content hash that fails; see
// refusal_standing in dispatch_outcome.hpp), so the sender stops trying;
// otherwise a later attempt may pass (a full window, no consumer yet, a rate
// limit, a key the peer does not hold yet, a clock out of step).
struct Refusal {
  std::string code;  // "replay_detected", "rate_limited", "pqc_pending_strict_reject", ...
  std::string detail;
  bool final = false;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The code a sender keeps of a refusal whose reason is none of the refusal
// table's (a peer may name any): what a peer says becomes no metric label
// or reachability error of its own.
inline constexpr std::string_view kUnknownRefusalReason = "unknown_reason";

// A refusal as its sender keeps it, from the reason and the text a peer
// named (its answer): the reason when the refusal table has it, final as the
// table says, else kUnknownRefusalReason with the peer's reason put before
// its text ("{reason}: {detail}"); the peer's words shown as every refusal
// shows an outside value (common::shown_echo: the first 256 bytes, cut back
// to a character, control characters escaped, "… (N bytes)" after a text
// that was cut). So what a peer answers reaches the sender's caller, its
// counters and its reachability record bounded and escaped.
VISTREL_EXPORT Refusal refusal_heard(std::string_view reason, std::string_view detail);

// How far a send has come, for a caller that may stop waiting for it before
// it reports (at the call's own bound): whether any of the envelope may have
// left for the peer, on any attempt. A transport that can tell marks it as
// it goes (Transport::send_unacknowledged): holding once it took the
// envelope; handing over just before a transfer of it begins, whose parts
// may leave while it lives; holding again when that transfer ended with
// none of them gone (refused, or failed before the peer asked for any);
// and sent, for good, once some went. A transport that cannot tell leaves
// it untold. Only a progress holding says that nothing was sent.
// Thread-safe: the sending task marks it, the caller reads it.
class SendProgress {
 public:
  void hold() noexcept { advance(Stage::untold, Stage::holding); }
  void hand_over() noexcept { advance(Stage::holding, Stage::handing_over); }
  // The transfer ended, none of the envelope gone (so far as its transport
  // saw, whatever an earlier attempt sent).
  void none_left() noexcept { advance(Stage::handing_over, Stage::holding); }
  void some_left() noexcept { stage_.store(Stage::sent); }
  // The transfer failed (its peer let it go, or proved something else):
  // the peer holds none of it whole, and no answer to it follows.
  void failed() noexcept { failed_.store(true); }
  // True when the transport said so: none of the envelope left.
  bool nothing_sent() const noexcept { return stage_.load() == Stage::holding; }
  // True when the transport said so: no answer to the envelope can come.
  bool unanswerable() const noexcept { return failed_.load(); }

 private:
  enum class Stage : std::uint8_t { untold, holding, handing_over, sent };
  void advance(Stage from, Stage to) noexcept { (void)stage_.compare_exchange_strong(from, to); }
  std::atomic<Stage> stage_{Stage::untold};
  std::atomic<bool> failed_{false};
};

// What a transport reports for an envelope it handed over.
struct SendAccepted {
  std::optional<Refusal> refusal;  // none: the peer accepted the envelope (or may hold it: below)
  // No proof came: the link closed once every part of the envelope had gone
  // out, so the peer may hold it whole and answer it over a way of its own.
  // The envelope was handed over all the same (a durable row awaits its
  // acknowledgement, one attempt at a time), but nothing says it arrived:
  // it counts as no success of the peer's reachability.
  bool proof_lost_with_link = false;
};

using SendResult = common::Result<SendAccepted, TransportError>;

// The answer given (its envelope's bytes) in a fresh envelope, to send it
// again: the same body and in_reply_to under a new nonce and sent_at, signed
// again; none when it cannot be made (its signer has gone, or failed).
// Callable from any thread, as long after the answer as its caller likes.
using AnswerAgain = std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t> answer)>;

// The way back to the sender of one received envelope, given by a
// transport whose own answer says only that the bytes arrived (the mesh:
// the link the envelope came on). What dispatch answers to that envelope
// goes this way while it is open: the text's delivery or refusal
// attestation, at the moment its verdict is given, and its acknowledgement.
// Thread-safe; shared by the tasks that answer.
class AnswerRoute {
 public:
  virtual ~AnswerRoute() = default;
  // Sends one answer's signed bytes back and waits for the transport's
  // report; none when the way back has closed (nothing was sent: the answer
  // may still go by the transport's own send to the sender's key).
  virtual common::Task<std::optional<SendResult>> send_back(std::vector<std::uint8_t> envelope_bytes) = 0;
  // The same for the envelope's acknowledgement, the one answer that settles
  // its sender's durable row. A way back may send it again later for a
  // sender that looks for it only some time after its own proof of arrival
  // (a sender of the mesh protocol polls for its proof, and a row waits for
  // its acknowledgement only once the transport reported it handed over):
  // what it sends then is `again()`, the acknowledgement in an envelope of
  // its own, since a sender's replay window refuses a byte-identical copy
  // before anything else, unheard. By default as send_back.
  virtual common::Task<std::optional<SendResult>> acknowledge_back(std::vector<std::uint8_t> envelope_bytes,
                                                                   AnswerAgain again) {
    (void)again;
    return send_back(std::move(envelope_bytes));
  }
};

// One envelope as received, not yet parsed, with the id of the transport
// that received it and when (set when the record is made, unless given).
// `authenticated_peer` is set only by a transport that proved the sender;
// it vouches for the connection, not for what the bytes claim. `verdict`,
// when the transport gives one, is where dispatch tells it what became of
// the envelope (a transport that cannot answer its sender leaves it unset);
// `answer_route`, when given, where dispatch's signed answers go.
struct InboundEnvelope {
  std::vector<std::uint8_t> envelope_bytes;
  std::string transport_id;
  common::UtcTime received_at = common::utc_now();
  std::optional<AuthenticatedPeer> authenticated_peer;
  std::shared_ptr<DispatchVerdict> verdict;
  std::shared_ptr<AnswerRoute> answer_route;
  // The sender said it waits on the transport's answer alone and wants no
  // acknowledgement of the envelope (Transport::send_unacknowledged). Set
  // only by a transport that answers its sender from the verdict (HTTPS by
  // its status, the mesh by the answers dispatch sends over
  // `answer_route`); dispatch spares the acknowledgement when the
  // `authenticated_peer` signed the envelope, or when it came with an
  // `answer_route` (both its answers would go back that way), and only for
  // a text that names no message id. Over a way back, such a text is
  // attested when its dispatch takes it, whoever said so: that answer tells
  // its sender no more than what happened.
  bool acknowledgement_unwanted = false;
};

struct InboundChannel;

// What a run loop may decide about an envelope as it is handed over, on the
// handing transport's own task (before the envelope waits in the channel):
// its early verdict, say. Must not wait.
using InboundPrejudge = std::function<void(InboundEnvelope& envelope)>;

// Who tells of a refusal a transport made itself, before dispatch saw the
// envelope: dispatch's refusal lines (as of its own refusals), or the
// transport, in its own words (a refused client certificate, whose line
// names the keys): the refusal is then counted alone.
enum class RefusalTold : std::uint8_t { by_dispatch, by_transport };

// A receiving end that takes each envelope on the sending transport's own
// task instead of through the channel: take() admits the envelope within the
// receiver's own bounds, waits while they are reached, and answers false once
// the receiver stopped taking (the envelope then went nowhere). The work the
// envelope starts (its dispatch) runs later, on a task of the receiver's own,
// which take() does not wait for. Thread-safe; many transports' tasks take at
// once.
class InboundIntake {
 public:
  virtual ~InboundIntake() = default;
  virtual common::Task<bool> take(InboundEnvelope envelope) = 0;
  // Counts an envelope the transport `transport_id` refused itself, before
  // it could hand it over, as dispatch counts the same refusal of its own.
  virtual void refused_unread(std::string_view transport_id, const DispatchRefusal& refusal, RefusalTold told) {
    (void)transport_id;
    (void)refusal;
    (void)told;
  }
  // A text to `peer_key_id` of body `body_sha256`, reported handed over,
  // can have no answer any more the way it went (the mesh: the link its
  // transfer was proved on closed, and the peer, heard again since, sent no
  // acknowledgement over a link of its own within the late answer's wait).
  // The durable row that waits for it goes again now, with its back-off,
  // as after an attempt that failed with `why`; an acknowledgement that
  // comes later still settles it. Never waits.
  virtual void closed_before_answer(std::string peer_key_id, std::array<std::uint8_t, 32> body_sha256,
                                    TransportError why) {
    (void)peer_key_id;
    (void)body_sha256;
    (void)why;
  }
};

// The sending end of the run loop's inbound channel (bounded): send() waits
// while the channel is full and answers false once the receiving end has
// closed. Copies share the channel; when the last copy goes, the receiver
// sees the end of the stream. A channel made with an intake hands every
// envelope to it and carries none itself: send() then answers what take()
// does. Thread-safe.
class InboundSender {
 public:
  struct Guard;
  InboundSender(std::shared_ptr<InboundChannel> channel, std::shared_ptr<Guard> guard)
      : channel_(std::move(channel)), guard_(std::move(guard)) {}
  common::Task<bool> send(InboundEnvelope envelope) const;
  // Tells the receiving end of an envelope the transport refused itself,
  // unread (a body over its limit, a client certificate naming a key the
  // directory does not hold), so that it is counted as dispatch counts that
  // refusal (only a receiver with an intake counts). Never waits.
  void refused_unread(std::string_view transport_id, const DispatchRefusal& refusal,
                      RefusalTold told = RefusalTold::by_dispatch) const;
  // Tells the receiving end that the way a text went closed before its
  // answer came (InboundIntake::closed_before_answer); only a receiver
  // with an intake hears it. Never waits.
  void closed_before_answer(std::string peer_key_id, std::array<std::uint8_t, 32> body_sha256,
                            TransportError why) const;

 private:
  std::shared_ptr<InboundChannel> channel_;
  std::shared_ptr<Guard> guard_;
};

// The receiving end: one task receives at a time.
class InboundReceiver {
 public:
  explicit InboundReceiver(std::shared_ptr<InboundChannel> channel) : channel_(std::move(channel)) {}
  // The next envelope; none once every sender has gone or close() was called.
  common::Task<std::optional<InboundEnvelope>> receive() const;
  // Stops receiving: blocked and later senders get false; queued envelopes are dropped.
  void close() const;

 private:
  std::shared_ptr<InboundChannel> channel_;
};

// A channel holding at most `capacity` envelopes, on the runtime's workers;
// `prejudge`, when given, sees each envelope as send() takes it, before
// `intake`, when given, takes it (its owner then stops it: closing the
// receiving end does not).
std::pair<InboundSender, InboundReceiver> make_inbound_channel(common::Runtime& runtime, std::size_t capacity,
                                                               InboundPrejudge prejudge = {},
                                                               std::shared_ptr<InboundIntake> intake = nullptr);

class Transport {
 public:
  virtual ~Transport() = default;
  // "telvane", "http", ...: the transport_id of logs, metrics and reachability.
  virtual std::string id() const = 0;
  virtual common::Task<SendResult> send(std::string destination_key_id, std::vector<std::uint8_t> envelope_bytes) = 0;
  // As send(), for a sender that waits on this send's answer alone and
  // wants no acknowledgement of the envelope. A transport that answers its
  // sender from the peer's verdict and can say so beside the envelope
  // (HTTPS: a request header; the mesh: the resource's metadata) tells the
  // peer, which may then spare the acknowledgement of a text that names no
  // message id; a peer that does not know the word acknowledges as ever,
  // and nothing the envelope's signature covers changes. `progress`, when
  // given (the caller's, outliving the send), is marked as the send goes by
  // a transport that can tell. By default, send(), the progress untold.
  virtual common::Task<SendResult> send_unacknowledged(std::string destination_key_id,
                                                       std::vector<std::uint8_t> envelope_bytes,
                                                       SendProgress* progress) {
    (void)progress;
    return send(std::move(destination_key_id), std::move(envelope_bytes));
  }
  virtual common::Task<common::Result<void, TransportError>> listen(InboundSender inbound,
                                                                    common::WatchReceiver shutdown) = 0;
  // False when a send to `destination_key_id` cannot leave for want of an
  // address the transport was given (the HTTP transports' URL of the peer);
  // true when it may (a transport that finds its routes as it goes, the
  // mesh, always says so). Never waits.
  virtual bool has_address_for(std::string_view destination_key_id) const {
    (void)destination_key_id;
    return true;
  }
  // The longest one send takes before it reports on its own (the HTTP
  // transports: their client's time limit per request, retry included);
  // none when the transport cannot say. A caller waiting for a send counts
  // nothing as stalled within it.
  virtual std::optional<std::chrono::milliseconds> send_time_limit() const { return std::nullopt; }
  // Whether a send's success says only that the envelope's bytes reached the
  // peer (the mesh: the peer proved the resource), not what the peer's
  // dispatch made of them (HTTPS answers from its verdict). Over such a
  // transport an ephemeral text is reported sent once the peer attests it
  // (Wendril::send_envelope).
  virtual bool proves_arrival_only() const { return false; }
  // The peer `peer_key_id` answered the envelope whose body hashes to
  // `body_sha256` (its attestation, refusal or acknowledgement came, and
  // verified): a send of it still waiting for the transport's own proof of
  // arrival (the mesh: the resource's proof, which may be lost while the
  // answer is not) waits no more and reports the envelope handed over.
  // Told for every answer, whatever transport it came by; by default nothing.
  virtual common::Task<void> answer_heard(std::string peer_key_id, std::array<std::uint8_t, 32> body_sha256) {
    (void)peer_key_id;
    (void)body_sha256;
    co_return;
  }
};

// A transport over the mesh, as far as the Wendril object knows it: besides
// sending and listening, the mesh identity it runs under. The mesh transport
// (wendril/telvane, above this library) implements it. Both are fixed when
// the transport is made.
class MeshTransport : public Transport {
 public:
  // The destination hash the transport announces: what a peer dials.
  virtual const std::array<std::uint8_t, 16>& destination_hash() const noexcept = 0;
  // The transport identity's public keys, 64 bytes: X25519, then Ed25519.
  virtual const std::array<std::uint8_t, 64>& transport_public_key() const noexcept = 0;
};

}  // namespace wendril::runtime
