#include "acknowledgement.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "dispatch_steps.hpp"
#include "wendril/model/delivery.hpp"
#include "wendril/model/signing.hpp"
#include "wendril/runtime/reachability.hpp"
#include "wendril/runtime/transport.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime::dispatch {

namespace {

// The acknowledgements on their way on tasks of their own (kMaxAcknowledgementSends at most).
std::atomic<std::size_t> acknowledgement_sends{0};

// An answer that could not go because the runtime stopped is no fault: the
// sender's own recovery answers for it (a durable text it sends again is
// answered again; an ephemeral text's caller heard that it may or may not
// have arrived).
constexpr std::string_view kStoppedFirst = "acknowledgement not sent: the runtime stopped";

// The answer `bytes` in an envelope of its own: its body, type, ends and
// in_reply_to as they were, under a new nonce and sent_at, signed again by
// the context's signer. None once the context has gone, or when the bytes
// do not read back or cannot be signed (logged).
std::optional<std::vector<std::uint8_t>> fresh_copy(const std::weak_ptr<const DispatchContext>& held,
                                                    std::span<const std::uint8_t> answer) {
  const std::string_view bytes(reinterpret_cast<const char*>(answer.data()), answer.size());
  const auto context = held.lock();
  if (!context) return std::nullopt;
  auto envelope = model::read_envelope(bytes);
  auto nonce = model::random_uuid_v4_bytes();
  if (!envelope || !nonce) {
    VLOG_WARN(kTarget, {{"error", envelope ? nonce.error().message() : envelope.error().message()}},
              "acknowledgement not sent again");
    return std::nullopt;
  }
  envelope->nonce = *nonce;
  envelope->sent_at = common::utc_now();
  envelope->signature_pqc.reset();
  if (auto signed_ok = model::sign_envelope(context->signer, *envelope); !signed_ok) {
    VLOG_WARN(kTarget, {{"error", signed_ok.error().message()}}, "acknowledgement not sent again");
    return std::nullopt;
  }
  const std::string written = model::write_envelope(*envelope);
  return std::vector<std::uint8_t>(written.begin(), written.end());
}

// The way back of an acknowledgement: its route's acknowledge_back, which
// makes a copy to send again in an envelope of its own.
class AcknowledgementRoute final : public AnswerRoute {
 public:
  AcknowledgementRoute(std::shared_ptr<AnswerRoute> route, std::weak_ptr<const DispatchContext> context)
      : route_(std::move(route)), context_(std::move(context)) {}
  common::Task<std::optional<SendResult>> send_back(std::vector<std::uint8_t> envelope_bytes) override {
    AnswerAgain again = [context = context_](std::span<const std::uint8_t> answer) {
      return fresh_copy(context, answer);
    };
    return route_->acknowledge_back(std::move(envelope_bytes), std::move(again));
  }

 private:
  std::shared_ptr<AnswerRoute> route_;
  std::weak_ptr<const DispatchContext> context_;
};

// True when the peer took the answer. One whose envelope's signature did
// not hold goes only the way back.
common::Task<bool> send_answer(const DispatchContext& context, const std::string& signer_key_id, SignedAnswer answer,
                               std::shared_ptr<AnswerRoute> back) {
  if (!answer.verified) {
    if (!back) co_return false;
    auto sent = co_await back->send_back(std::vector<std::uint8_t>(answer.bytes.begin(), answer.bytes.end()));
    if (sent && *sent) co_return true;
    VLOG_DEBUG(kTarget, {{"peer_key_id", signer_key_id}}, "refusal answer not sent: its way back is gone");
    co_return false;
  }
  if (back && answer.acknowledges) back = std::make_shared<AcknowledgementRoute>(std::move(back), context.self);
  auto sent = co_await send_signed_bytes(context.direct_send, signer_key_id, answer.type, std::move(answer.bytes),
                                         answer.hash, std::move(back));
  if (!sent) {
    // The sender's own recovery answers for it, as for one the runtime
    // stopped (kStoppedFirst).
    if (common::Runtime::cancelled_at_shutdown(co_await boost::asio::this_coro::cancellation_state)) {
      VLOG_INFO(kTarget, {{"peer_key_id", signer_key_id}}, kStoppedFirst);
    } else {
      VLOG_INFO(kTarget, {{"peer_key_id", signer_key_id}, {"error", sent.error().message()}},
                "acknowledgement send failed");
    }
    co_return false;
  }
  co_return true;
}

common::Task<void> send_answer_later(std::shared_ptr<const DispatchContext> context, std::string signer_key_id,
                                     SignedAnswer answer, std::shared_ptr<AnswerRoute> back,
                                     [[maybe_unused]] std::shared_ptr<BackgroundPlace> place) {
  // It runs through the shutdown's grace like any task that finishes; one
  // still waiting when the grace is over ends in the exception its
  // cancellation raised, or in a lane's refusal.
  std::exception_ptr failure;
  try {
    (void)co_await send_answer(*context, signer_key_id, std::move(answer), std::move(back));
    co_return;
  } catch (const common::RuntimeShutDown&) {
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (!common::Runtime::cancelled_at_shutdown(cancellation)) std::rethrow_exception(failure);
  }
  VLOG_INFO(kTarget, {{"peer_key_id", signer_key_id}}, kStoppedFirst);
}

// Starts the answer's send on a task of its own while a place is free: true
// when it is on its way; false when it must be sent by the caller (no place)
// or cannot be (`stopping` set: the runtime is stopping).
bool send_in_background(const DispatchContext& context, const std::string& signer_key_id, SignedAnswer& answer,
                        const std::shared_ptr<AnswerRoute>& back, bool& stopping) {
  auto place = BackgroundPlace::take(acknowledgement_sends, kMaxAcknowledgementSends);
  if (!place) return false;
  if (context.runtime.spawn(send_answer_later(context.hold(), signer_key_id, std::move(answer), back, std::move(place)),
                            common::SpawnOptions{"wendril.acknowledge"}))
    return true;
  // Refused only while the runtime stops: nothing goes out any more.
  VLOG_INFO(kTarget, {{"peer_key_id", signer_key_id}}, kStoppedFirst);
  stopping = true;
  return false;
}

// An answer envelope of `type` to `signer_key_id`, signed; none (logged)
// when it cannot be made. Only an acknowledgement (`acknowledged`, the body
// hash of the envelope handled) carries in_reply_to: any envelope that does
// settles its sender's row of that body as delivered, whatever its type.
std::optional<SignedAnswer> signed_answer(const DispatchContext& context, model::MessageType type,
                                          const std::string& signer_key_id,
                                          const std::optional<model::Digest32>& acknowledged,
                                          tl::expected<common::json::Value, model::AttestError> body) {
  const model::EnvelopeSigner& signer = context.signer;
  if (!body) {
    VLOG_WARN(kTarget, {{"error", body.error().message()}}, "acknowledgement not sent");
    return std::nullopt;
  }
  auto envelope = model::build_envelope(type, signer.key_id(), signer_key_id, *body, acknowledged);
  if (!envelope) {
    VLOG_WARN(kTarget, {{"error", envelope.error().message()}}, "acknowledgement not sent");
    return std::nullopt;
  }
  if (auto signed_ok = model::sign_envelope(signer, *envelope); !signed_ok) {
    VLOG_WARN(kTarget, {{"error", signed_ok.error().message()}}, "acknowledgement not sent");
    return std::nullopt;
  }
  return SignedAnswer{type, model::write_envelope(*envelope), model::body_sha256(*envelope), true,
                      acknowledged.has_value()};
}

template <class Record>
tl::expected<common::json::Value, model::AttestError> body_of(const tl::expected<Record, model::AttestError>& record) {
  return record.map([](const Record& r) { return model::to_value(r); });
}

// A DeliveryAttestation of the body `body_hash`: the acknowledgement of a
// handled envelope (`acknowledges`), or, without in_reply_to, the answer
// that dispatch took it, which its body alone names.
std::optional<SignedAnswer> signed_attestation(const DispatchContext& context, const std::string& signer_key_id,
                                               const model::Digest32& body_hash, const std::string& transport_id,
                                               const common::UtcTime& at, bool acknowledges) {
  return signed_answer(
      context, model::MessageType::DeliveryAttestation, signer_key_id,
      acknowledges ? std::optional<model::Digest32>(body_hash) : std::nullopt,
      body_of(model::attest_delivery(context.signer, body_hash, model::medium_of_transport(transport_id), at)));
}

// Whether the acknowledgement has somewhere to go: a transport without the
// peer's address (the HTTPS transport given no URL for it) cannot send it,
// and its sender's durable row would retry a text handled already, answered
// again each time and never settled. Counted for the peer each time, told
// once per peer (the metric family's bound holds the peers told).
bool addressed(const DispatchContext& context, const std::string& signer_key_id) {
  const auto& transports = context.direct_send.transports;
  if (transports.empty() || transports.front()->has_address_for(signer_key_id)) return true;
  if (context.metrics.record_unaddressed_acknowledgement(signer_key_id))
    VLOG_WARN(kTarget,
              {{"event", "wendril.acknowledgement.no_address"},
               {"peer_key_id", signer_key_id},
               {"transport_id", transports.front()->id()},
               {"setting", "canonical_bootstrap_peers"}},
              "acknowledgements to this peer cannot be sent: no URL for it; give it an entry with an https:// "
              "transport_hint in canonical_bootstrap_peers (logged once per peer; counted in "
              "unaddressed_acknowledgements_total)");
  return false;
}

}  // namespace

std::shared_ptr<BackgroundPlace> BackgroundPlace::take(std::atomic<std::size_t>& taken, std::size_t limit) {
  if (taken.fetch_add(1) < limit) return std::shared_ptr<BackgroundPlace>(new BackgroundPlace(taken));
  taken.fetch_sub(1);
  return nullptr;
}

common::Task<bool> acknowledge(const DispatchContext& context, const std::string& signer_key_id,
                               const model::Digest32& body_hash, const std::string& transport_id,
                               const common::UtcTime& at, std::shared_ptr<AnswerRoute> back) {
  // An answer going back the way its envelope came needs no address.
  if (!back && !addressed(context, signer_key_id)) co_return false;
  auto answer = signed_attestation(context, signer_key_id, body_hash, transport_id, at, true);
  if (!answer) co_return false;
  bool stopping = false;
  if (send_in_background(context, signer_key_id, *answer, back, stopping)) co_return true;
  if (stopping) co_return false;
  co_return co_await send_answer(context, signer_key_id, std::move(*answer), std::move(back));
}

// ---- answers to a verdict ----------------------------------------------------

void VerdictGuard::answer_taken() const {
  const VerdictAnswer& a = *answer_;
  auto made = signed_attestation(*context_, a.signer_key_id, a.body_hash, a.transport_id, a.at, false);
  if (made) made->verified = a.verified;
  answer(std::move(made));
}

void VerdictGuard::answer_refused(const DispatchRefusal& refusal) const {
  const VerdictAnswer& a = *answer_;
  model::RefusalReason reason;
  reason.kind = model::RefusalReason::Kind::dispatch_refused;
  reason.reason = std::string(refusal.reason());
  reason.detail = refusal.message();
  auto made = signed_answer(
      *context_, model::MessageType::DeliveryRefusalAttestation, a.signer_key_id, std::nullopt,
      body_of(model::attest_refusal(context_->signer, a.body_hash, model::medium_of_transport(a.transport_id),
                                    std::move(reason), a.at)));
  if (made) made->verified = a.verified;
  answer(std::move(made));
}

void VerdictGuard::answer(std::optional<SignedAnswer> signed_answer) const {
  if (!signed_answer) return;
  bool stopping = false;
  if (send_in_background(*context_, answer_->signer_key_id, *signed_answer, answer_->back, stopping) || stopping)
    return;
  held_ = std::move(signed_answer);
}

common::Task<void> VerdictGuard::send_held() const {
  if (!held_) co_return;
  SignedAnswer answer = std::move(*held_);
  held_.reset();
  (void)co_await send_answer(*context_, answer_->signer_key_id, std::move(answer), answer_->back);
}

}  // namespace wendril::runtime::dispatch

VISTREL_FRAME_DELETE_WARNING_ON
