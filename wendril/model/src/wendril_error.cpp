/*
 * Builds the readable messages of the verification, transport, handler and top-level errors. Each
 * case formats its own text, and the outer error types pass the call on through
 * common::case_message. Top-level cases that wrap another error put a prefix before its message,
 * so a replay reads "verify error: replay detected within window".
 */
#include "wendril/model/wendril_error.hpp"

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/overloaded.hpp"
#include "verification/hybrid_verify.hpp"

namespace wendril::model {

namespace verify_error {
std::string BodyTooLarge::message() const { return fmt::format("body too large: {} > {}", size, limit); }
std::string SchemaInvalid::message() const { return "schema invalid: " + detail; }
std::string UnsupportedSchemaVersion::message() const { return "unsupported schema version: " + version; }
std::string Misrouted::message() const { return "misrouted: destination_key_id mismatch"; }
std::string ReplayDetected::message() const { return "replay detected within window"; }
std::string UnknownKey::message() const { return "unknown signing key: " + key_id; }
std::string SignatureMismatch::message() const { return "signature verification failed: " + detail; }
std::string PqcPendingStrictReject::message() const { return "hybrid-pending under strict policy"; }
std::string CanonicalizationFailed::message() const { return "canonicalization failed: " + detail; }
std::string VerifyUnavailable::message() const { return "verify substrate unavailable: " + detail; }
// Shows both hashes, the claimed one first, so that a log line is enough to compare them.
std::string ContentIntegrity::message() const {
  return fmt::format("content integrity check failed: claimed_sha256={} but sha256(bytes)={}", claimed_sha256_hex,
                     computed_sha256_hex);
}
}  // namespace verify_error

std::string VerifyError::message() const { return common::case_message(*this); }

namespace transport_error {
std::string Unreachable::message() const { return "destination unreachable: " + detail; }
std::string Timeout::message() const {
  // Splits the duration into whole seconds and a rest. The cast cuts towards zero, so 1.5 s gives
  // 1 and 500000000.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(after);
  // The subtraction keeps the unit of `after`, which therefore has to count nanoseconds. It must
  // not be negative either, since both parts are cast to unsigned types.
  const auto nanos = (after - secs).count();
  std::string text = "transport timeout after " + verification::duration_text({static_cast<std::uint64_t>(secs.count()),
                                                                              static_cast<std::uint32_t>(nanos)});
  // Adds what is known about sending. `untold` adds nothing, and the text then ends with the
  // duration. There is no default, so a compiler can warn when a new value lacks a case.
  switch (sent) {
    case Sent::untold: break;
    case Sent::nothing: text += fmt::format(": {}", kNothingSent); break;
    case Sent::unanswered: text += fmt::format(": {}", kSentUnanswered); break;
  }
  return text;
}
std::string Config::message() const { return "transport configuration error: " + detail; }
std::string Io::message() const { return "transport-level i/o error: " + detail; }
std::string BodyTooLarge::message() const { return fmt::format("envelope too large: {} bytes > {}", size, limit); }
// The elements of the hash are joined with commas inside the brackets. `reason` and `until` may be
// absent, and debug_quoted_optional writes both the present and the absent form.
std::string PeerBlackholed::message() const {
  return fmt::format("peer blackholed: identity_hash=[{}] reason={} until={}", fmt::join(identity_hash, ", "),
                     common::debug_quoted_optional(reason), common::debug_quoted_optional(until));
}
}  // namespace transport_error

std::string TransportError::message() const { return common::case_message(*this); }

namespace handler_error {
std::string SchemaInvalid::message() const { return "schema invalid: " + detail; }
std::string ApplicationRejected::message() const { return "application rejected: " + detail; }
// Has the same prefix as Storage in wendril_error. Wrapped in a Handler case it reads "handler
// error: daskor error: ...", which tells the two apart.
std::string Storage::message() const { return "daskor error: " + detail; }
std::string Panicked::message() const { return "handler panicked: " + detail; }
}  // namespace handler_error

std::string HandlerError::message() const { return common::case_message(*this); }

// Names the scope for the refusal messages below. Cohort is the one case that prints a value, with
// its id passed through debug_quoted. There is no catch-all lambda, so a new kind of scope does
// not compile until it gets a text here.
std::string cohort_scope_debug(const daskor::trace::CohortScope& scope) {
  namespace cs = daskor::trace::cohort_scope;
  return std::visit(
      common::Overloaded{
          [](const cs::Public&) { return std::string("Public"); },
          [](const cs::SelfOnly&) { return std::string("SelfOnly"); },
          [](const cs::Family&) { return std::string("Family"); },
          [](const cs::Cohort& c) { return "Cohort { cohort_id: " + common::debug_quoted(c.cohort_id) + " }"; },
      },
      scope);
}

namespace wendril_error {
std::string Verify::message() const { return "verify error: " + error.message(); }
std::string Transport::message() const { return "transport error: " + error.message(); }
// `refused` separates a receiver that answered with a refusal from one that could not be reached;
// `detail` follows in both cases.
std::string DestinationUnreachable::message() const {
  return (refused ? "refused by the receiver: " : "destination unreachable: ") + detail;
}
// sign_envelope reports signing failures through this case too, so a failed Ed25519 step reads
// "daskor error: classical sign: ...".
std::string Storage::message() const { return "daskor error: " + detail; }
std::string Config::message() const { return "config error: " + detail; }
std::string Handler::message() const { return "handler error: " + error.message(); }
std::string NoHandler::message() const {
  return fmt::format("no handler registered for message type: {}", wire_name(message_type));
}
// Names both delivery classes, first the one declared for the message type and then the one the
// call used.
std::string DeliveryClassMismatch::message() const {
  return fmt::format("delivery class mismatch: {} declared {} but called as {}", wire_name(message_type), declared,
                     called_as);
}
// Gives the priority by its variant name and says that the directory held no steward rows, which
// points the reader to the missing data.
std::string NoStewards::message() const {
  return fmt::format(
      "no stewards registered for FederationPriority::{} (federation_keys directory has zero "
      "identity_type=\"steward\" rows)",
      variant_name(priority));
}
// The rule in brackets is fixed text; only the scope varies. BroadcastRefusal below follows the
// same pattern for mandatory broadcasts.
std::string FanOutRefusal::message() const {
  return fmt::format(
      "cohort_scope {} refused on federation-class fan-out (locality variants MUST NOT cross federation "
      "hops)",
      cohort_scope_debug(scope));
}
std::string BroadcastRefusal::message() const {
  return fmt::format(
      "cohort_scope {} refused on mandatory broadcast (locality variants MUST NOT broadcast "
      "federation-wide)",
      cohort_scope_debug(scope));
}
// Unlike the two refusals above, this one depends on the recipient, so the message names its key
// id next to the scope.
std::string RecipientRefusal::message() const {
  return fmt::format("cohort_scope {} refused: recipient {} is not authorized for this scope",
                     cohort_scope_debug(scope), recipient_key_id);
}
// The directory may hold no scope for the sender. That case prints None, while a recorded scope is
// wrapped: a sender claiming Public against a recorded Family gives "claimed Public but directory
// records Some(Family)".
std::string SenderViolation::message() const {
  const std::string recorded_text = recorded ? "Some(" + cohort_scope_debug(*recorded) + ")" : std::string("None");
  return fmt::format("cohort_scope violation: sender {} claimed {} but directory records {}",
                     sender_key_id, cohort_scope_debug(claimed), recorded_text);
}
// Score and threshold go through the same decimal helper, so the two numbers appear in one format
// and can be compared directly.
std::string TrustShortCircuit::message() const {
  return fmt::format("trust short-circuit: sender {} scored {} below threshold {}", sender_key_id,
                     common::display_decimal(score), common::display_decimal(threshold));
}
}  // namespace wendril_error

std::string WendrilError::message() const { return common::case_message(*this); }

}  // namespace wendril::model
