#include "wendril/runtime/classification.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "common/encoding.hpp"
#include "daskor/rules/verify_refusal.hpp"
#include "wendril/model/content.hpp"
#include "wendril/model/signing.hpp"
#include "wendril/runtime/inbound_verifier.hpp"
#include "wendril/runtime/verify_directory.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime {

namespace {

model::VerifyError classify_verify_failure(const verification::HybridVerifyError& error,
                                           const std::string& signing_key_id) {
  namespace ve = model::verify_error;
  using E = verification::HybridVerifyError;
  if (error.is<E::PendingRejected>() || error.is<E::SoftFreshnessExpired>()) return ve::PqcPendingStrictReject{};
  if (const auto* crypto = error.get_if<E::Crypto>()) {
    if (crypto->detail == daskor::rules::kUnknownKeyText) return ve::UnknownKey{signing_key_id};
    if (crypto->detail.starts_with("federation directory lookup: ")) return ve::VerifyUnavailable{error.message()};
  }
  return ve::SignatureMismatch{error.message()};
}

std::string nonce_message_key(const model::Nonce& nonce) {
  return std::string(kNonceKeyPrefix) + common::hex_encode(std::span<const std::uint8_t>(nonce));
}

// A text's attempts are one message: each is tied to the others by its
// signer and message id (or, naming none, its nonce).
std::optional<DurableText> durable_text_of(const model::WendrilEnvelope& env, const InboundVerifier& verifier) {
  if (env.message_type != model::MessageType::InlineText || env.in_reply_to) return std::nullopt;
  auto body = model::read_inline_text(env.body);
  if (!body) return std::nullopt;
  if (body->message_id)
    return DurableText{{env.signing_key_id, common::to_string(*body->message_id)}, std::move(body->text)};
  return DurableText{{env.signing_key_id, nonce_message_key(env.nonce)}, std::move(body->text), true,
                     verifier.passes_until(env.sent_at)};
}

SignerAnswer answer_of(const common::Result<std::optional<SignerKeys>, verification::HybridVerifyError>& signer) {
  if (!signer) return SignerAnswer::refused;
  return *signer ? SignerAnswer::keys : SignerAnswer::directory_checks;
}

}  // namespace

common::Task<Classification> classify_envelope(std::span<const std::uint8_t> bytes, common::UtcTime arrival_time,
                                               const InboundVerifier& verifier) {
  namespace ve = model::verify_error;
  namespace dr = dispatch_refusal;
  Classification out;
  auto refused = [&out, &verifier](DispatchRefusal refusal) {
    // Who sends a text deferred again is logged: its ledger key tells.
    if (refusal.for_now() && out.envelope) out.durable = durable_text_of(*out.envelope, verifier);
    out.refusal = std::move(refusal);
    return std::move(out);
  };
  // 1. Size: no reading of an oversized buffer.
  if (bytes.size() > verifier.max_envelope_bytes())
    co_return refused(dr::Verify{ve::BodyTooLarge{bytes.size(), verifier.max_envelope_bytes()}});
  // 2. The strict reader: depth, repeated members, trailing bytes.
  auto parsed = model::read_envelope(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed)
    co_return refused(dr::Verify{ve::SchemaInvalid{fmt::format("envelope parse: {}", parsed.error().message())}});
  const model::WendrilEnvelope& env = out.envelope.emplace(std::move(*parsed));
  // 3. Destination, byte for byte.
  if (env.destination_key_id != verifier.local_key_id()) co_return refused(dr::Verify{ve::Misrouted{}});
  // 4. Age: an envelope older (or further ahead) than the skew could be a
  // replay whose pair the window no longer needs to hold.
  if (!verifier.within_skew(env.sent_at, arrival_time))
    co_return refused(
        dr::SentAtOutOfWindow{env.sent_at.seconds - arrival_time.seconds, verifier.max_skew_seconds()});
  out.body_hash = model::body_sha256(env);
  // 5. Replay, looked up only: the pair is remembered once the envelope is
  // accepted. A text that answers nothing is remembered only once its body
  // read as a text: its copies go on to the ledger.
  out.seen_before = verifier.verdict(env.signing_key_id, env.nonce, arrival_time);
  const bool text = env.message_type == model::MessageType::InlineText && !env.in_reply_to;
  if (out.seen_before && out.seen_before->state() != PairVerdict::State::acknowledged && !text) {
    out.copy = true;
    co_return refused(dr::Verify{ve::ReplayDetected{}});
  }
  // 6. The signer, known and in force, before anything is built from the
  // body; then the canonical bytes and the hybrid signature, checked with
  // the keys that lookup found.
  auto signer = co_await verifier.directory()->find_signer(env.signing_key_id);
  out.signer = answer_of(signer);
  if (!signer) co_return refused(dr::Verify{classify_verify_failure(signer.error(), env.signing_key_id)});
  verification::HybridVerifyResult verified;
  {
    // Freed before anything more is built of the envelope.
    auto canonical = model::canonical_bytes(env);
    if (!canonical) co_return refused(dr::Verify{ve::CanonicalizationFailed{canonical.error().to_string()}});
    const std::span<const std::uint8_t> signed_bytes(reinterpret_cast<const std::uint8_t*>(canonical->data()),
                                                     canonical->size());
    if (*signer)
      verified = verify_hybrid_with(**signer, signed_bytes, env.signature, env.signature_pqc, verifier.policy(),
                                    std::nullopt);
    else
      verified = co_await verifier.directory()->verify_hybrid_via_directory(
          std::vector<std::uint8_t>(signed_bytes.begin(), signed_bytes.end()), env.signing_key_id, env.signature,
          env.signature_pqc, verifier.policy(), std::nullopt);
  }
  if (!verified) co_return refused(dr::Verify{classify_verify_failure(verified.error(), env.signing_key_id)});
  out.verified = std::move(*verified);
  out.durable = durable_text_of(env, verifier);
  co_return out;
}

}  // namespace wendril::runtime

VISTREL_FRAME_DELETE_WARNING_ON
