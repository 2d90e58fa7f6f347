/*
 * Builds, signs and queues the envelopes with which inbound dispatch answers a sender. The two
 * emitters make a signed record of the delivery or refusal and pass it to emit_queued, which wraps
 * it in an envelope signed in its turn and enqueues it. Errors travel as values up to the
 * emitters, which log them and return nothing, so a lost answer never fails the dispatch awaiting
 * it. Success means the row was queued, not that the answer was sent.
 */
#include "emissions.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "dispatch_steps.hpp"
#include "queue_row.hpp"
#include "wendril/model/signing.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime::dispatch {

namespace {

constexpr std::int32_t kEmitMaxAttempts = 20;
constexpr std::int64_t kEmitTtlSeconds = 86400;

// A signed record, or why it could not be made.
template <class Record>
tl::expected<common::json::Value, model::AttestError> record_body(
    const tl::expected<Record, model::AttestError>& record) {
  // Only a made record is converted; an error passes through map untouched, for emit_queued to
  // report.
  return record.map([](const Record& r) { return model::to_value(r); });
}

}  // namespace

// The context, destination and `what` are held by reference or view across the suspension at the
// enqueue, so they must outlive the task. The emitters ensure this by awaiting it at once.
common::Task<common::Result<void, model::WendrilError>> emit_queued(
    const DispatchContext& context, model::MessageType type, tl::expected<common::json::Value, model::AttestError> body,
    const std::string& destination, std::string_view what) {
  using model::WendrilError;
  using R = common::Result<void, WendrilError>;
  // A record that could not be made ends here, before anything is built or queued, so the emitters
  // need no check of their own.
  if (!body) co_return R(tl::unexpected(WendrilError(model::wendril_error::Config{body.error().message()})));
  const model::EnvelopeSigner& signer = context.signer;
  auto envelope = model::build_envelope(type, signer.key_id(), destination, *body, std::nullopt);
  if (!envelope)
    co_return R(
        tl::unexpected(WendrilError(model::wendril_error::Config{fmt::format("body raw: {}", envelope.error())})));
  // Signing changes the envelope in place and must come before write_envelope below, or the queued
  // bytes would lack the signature.
  if (auto signed_ok = model::sign_envelope(signer, *envelope); !signed_ok)
    co_return R(tl::unexpected(std::move(signed_ok.error())));
  daskor::outbound::OutboundEnqueue row = runtime::detail::queue_row(
      signer.key_id(), destination, type, model::write_envelope(*envelope), model::body_sha256(*envelope));
  // Set after queue_row so that these values replace whatever it filled in.
  row.requires_ack = false;
  row.max_attempts = kEmitMaxAttempts;
  row.ttl_seconds = kEmitTtlSeconds;
  auto queued = co_await context.queue.enqueue_outbound(std::move(row));
  // A storage failure is the one error whose text carries `what`, telling an attestation's row
  // from a refusal's.
  if (!queued)
    co_return R(tl::unexpected(WendrilError(
        model::wendril_error::Storage{fmt::format("enqueue_outbound ({}): {}", what, queued.error().message())})));
  co_return R{};
}

// The answer goes to env.signing_key_id, the key that signed the envelope, and `at` is the
// caller's instant rather than a clock read here.
common::Task<void> emit_attestation(const DispatchContext& context, const model::WendrilEnvelope& env,
                                    const std::string& transport_id, const common::UtcTime& at) {
  auto done = co_await emit_queued(
      context, model::MessageType::DeliveryAttestation,
      record_body(model::attest_delivery(context.signer, env.body, model::medium_of_transport(transport_id), at)),
      env.signing_key_id, "attestation");
  if (!done)
    VLOG_WARN(kTarget, {{"message_type", model::wire_name(env.message_type)}, {"error", done.error().message()}},
              "DeliveryAttestation emission failed");
}

common::Task<void> emit_refusal(const DispatchContext& context, const model::WendrilEnvelope& env,
                                const std::string& transport_id, const model::RefusalReason& reason,
                                const common::UtcTime& at) {
  // Same path as the attestation, except that the reason is part of the signed record itself, so
  // the sender gets it under this node's signature.
  auto done = co_await emit_queued(
      context, model::MessageType::DeliveryRefusalAttestation,
      record_body(
          model::attest_refusal(context.signer, env.body, model::medium_of_transport(transport_id), reason, at)),
      env.signing_key_id, "refusal");
  if (!done)
    VLOG_WARN(kTarget, {{"error", done.error().message()}}, "DeliveryRefusalAttestation emission failed");
}

}  // namespace wendril::runtime::dispatch

VISTREL_FRAME_DELETE_WARNING_ON
