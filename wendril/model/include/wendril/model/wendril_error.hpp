// The transport's errors, each a closed set of cases with fixed texts
// (common/error_cases.hpp):
//
//  - VerifyError: why inbound dispatch refused an envelope; the case's kind is
//    the reason label that metrics count ("body_too_large", "schema_invalid" ...).
//  - TransportError: why a transport could not send or listen; the kind is the
//    class name the outbound queue records ("unreachable", "timeout" ...).
//  - HandlerError: why a message handler failed.
//  - WendrilError: the one error of the Wendril object's operations, fourteen
//    cases in a fixed order (the order is the case number wherever cases are
//    encoded, see WendrilErrorCode).
//
//   WendrilError e = wendril_error::Config{"directory not set"};
//   fmt::format("{}", e);   // "config error: directory not set"
//
// Values; thread-safe as values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_cases.hpp"
#include "daskor/trace/scope.hpp"
#include "wendril/model/announcement.hpp"
#include "wendril/model/message_type.hpp"

namespace wendril::model {

// ---- VerifyError --------------------------------------------------------------

namespace verify_error {
struct BodyTooLarge {
  static constexpr std::string_view kind = "body_too_large";
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
  std::string message() const;  // "body too large: {size} > {limit}"
};
struct SchemaInvalid {
  static constexpr std::string_view kind = "schema_invalid";
  std::string detail;
  std::string message() const;  // "schema invalid: {}"
};
struct UnsupportedSchemaVersion {
  static constexpr std::string_view kind = "unsupported_schema_version";
  std::string version;
  std::string message() const;  // "unsupported schema version: {}"
};
struct Misrouted {
  static constexpr std::string_view kind = "misrouted";
  std::string message() const;  // "misrouted: destination_key_id mismatch"
};
struct ReplayDetected {
  static constexpr std::string_view kind = "replay_detected";
  std::string message() const;  // "replay detected within window"
};
struct UnknownKey {
  static constexpr std::string_view kind = "unknown_key";
  std::string key_id;
  std::string message() const;  // "unknown signing key: {}"
};
struct SignatureMismatch {
  static constexpr std::string_view kind = "signature_mismatch";
  std::string detail;
  std::string message() const;  // "signature verification failed: {}"
};
struct PqcPendingStrictReject {
  static constexpr std::string_view kind = "pqc_pending_strict_reject";
  std::string message() const;  // "hybrid-pending under strict policy"
};
struct CanonicalizationFailed {
  static constexpr std::string_view kind = "canonicalization_failed";
  std::string detail;
  std::string message() const;  // "canonicalization failed: {}"
};
struct VerifyUnavailable {
  static constexpr std::string_view kind = "verify_unavailable";
  std::string detail;
  std::string message() const;  // "verify substrate unavailable: {}"
};
struct ContentIntegrity {
  static constexpr std::string_view kind = "content_integrity";
  std::string claimed_sha256_hex;
  std::string computed_sha256_hex;
  // "content integrity check failed: claimed_sha256={} but sha256(bytes)={}"
  std::string message() const;
};
}  // namespace verify_error

class VerifyError
    : public common::ErrorCases<verify_error::BodyTooLarge, verify_error::SchemaInvalid,
                                verify_error::UnsupportedSchemaVersion, verify_error::Misrouted,
                                verify_error::ReplayDetected, verify_error::UnknownKey, verify_error::SignatureMismatch,
                                verify_error::PqcPendingStrictReject, verify_error::CanonicalizationFailed,
                                verify_error::VerifyUnavailable, verify_error::ContentIntegrity> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  // The reason label, as metrics name it.
  std::string_view reason() const noexcept { return kind(); }
};

// ---- TransportError -----------------------------------------------------------

namespace transport_error {
// What a failed send's text says of what reached the peer, after its cause:
// when none of the envelope left, and when it left (whole or in part) and no
// answer came, so that the peer may have handled it.
inline constexpr std::string_view kNothingSent = "nothing was sent";
inline constexpr std::string_view kSentUnanswered = "it was sent and no answer came: it may or may not have arrived";
struct Unreachable {
  static constexpr std::string_view kind = "unreachable";
  std::string detail;
  std::string message() const;  // "destination unreachable: {}"
};
struct Timeout {
  static constexpr std::string_view kind = "timeout";
  // What had left for the peer when the time ran out, as far as the
  // transport knows: it cannot tell; nothing of the envelope (its link or
  // connection never came up, its turn never came, no part of it was asked
  // for); or the envelope, whole or in part, with no answer after it (the
  // peer may have handled it).
  enum class Sent : std::uint8_t { untold, nothing, unanswered };
  std::chrono::nanoseconds after{};
  Sent sent = Sent::untold;
  bool nothing_sent() const noexcept { return sent == Sent::nothing; }
  // "transport timeout after 30s", "...: nothing was sent", "...: it was
  // sent and no answer came: it may or may not have arrived".
  std::string message() const;
};
struct Config {
  static constexpr std::string_view kind = "config";
  std::string detail;
  std::string message() const;  // "transport configuration error: {}"
};
struct Io {
  static constexpr std::string_view kind = "io";
  std::string detail;
  // The transport's own stop ended the send (its owner closed it): no fault
  // of the medium or of the peer, and the one who closed it knows.
  bool stopped_by_owner = false;
  std::string message() const;  // "transport-level i/o error: {}"
};
struct BodyTooLarge {
  static constexpr std::string_view kind = "body_too_large";
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
  std::string message() const;  // "envelope too large: {} bytes > {}"
};
struct PeerBlackholed {
  static constexpr std::string_view kind = "peer_blackholed";
  std::vector<std::uint8_t> identity_hash;
  std::optional<std::string> reason;
  std::optional<std::string> until;
  // "peer blackholed: identity_hash=[1, 2] reason=Some(\"spam\") until=None"
  std::string message() const;
};
}  // namespace transport_error

class TransportError
    : public common::ErrorCases<transport_error::Unreachable, transport_error::Timeout, transport_error::Config,
                                transport_error::Io, transport_error::BodyTooLarge, transport_error::PeerBlackholed> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  // The class name the queue records as the row's last error class.
  std::string_view error_class() const noexcept { return kind(); }
};

// ---- HandlerError -------------------------------------------------------------

namespace handler_error {
struct SchemaInvalid {
  static constexpr std::string_view kind = "schema_invalid";
  std::string detail;
  std::string message() const;  // "schema invalid: {}"
};
struct ApplicationRejected {
  static constexpr std::string_view kind = "application_rejected";
  std::string detail;
  std::string message() const;  // "application rejected: {}"
};
struct Storage {
  static constexpr std::string_view kind = "storage";
  std::string detail;
  std::string message() const;  // "daskor error: {}"
};
struct Panicked {
  static constexpr std::string_view kind = "panicked";
  std::string detail;
  std::string message() const;  // "handler panicked: {}"
};
}  // namespace handler_error

class HandlerError : public common::ErrorCases<handler_error::SchemaInvalid, handler_error::ApplicationRejected,
                                               handler_error::Storage, handler_error::Panicked> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// ---- WendrilError -------------------------------------------------------------

// The case numbers.
enum class WendrilErrorCode : std::uint8_t {
  verify,
  transport,
  destination_unreachable,
  storage,
  config,
  handler,
  no_handler,
  delivery_class_mismatch,
  no_stewards,
  fan_out_refusal,
  broadcast_refusal,
  recipient_refusal,
  sender_violation,
  trust_short_circuit,
};

namespace wendril_error {
using daskor::trace::CohortScope;
struct Verify {
  static constexpr WendrilErrorCode kind = WendrilErrorCode::verify;
  VerifyError error;
  std::string message() const;  // "verify error: {}"
};
struct Transport {
  static constexpr WendrilErrorCode kind = WendrilErrorCode::transport;
  TransportError error;
  std::string message() const;  // "transport error: {}"
};
// Not delivered to the destination: none answered, or (`refused`) it
// answered with a refusal, `detail` then its reason and text.
struct DestinationUnreachable {
  static constexpr WendrilErrorCode kind = WendrilErrorCode::destination_unreachable;
  std::string detail;
  bool refused = false;
  std::string message() const;  // "destination unreachable: {}", or "refused by the receiver: {}"
};
// The storage engine's error, already rendered.
struct Storage {
  static constexpr WendrilErrorCode kind = WendrilErrorCode::storage;
  std::string detail;
  std::string message() const;  // "daskor error: {}"
};
// Local misuse and assembly failures.
struct Config {
  static constexpr WendrilErrorCode kind = WendrilErrorCode::config;
  std::string detail;
  std::string message() const;  // "config error: {}"
};
struct Handler {
  static constexpr WendrilErrorCode kind = WendrilErrorCode::handler;
  HandlerError error;
  std::string message() const;  // "handler error: {}"
};
struct NoHandler {
  static constexpr WendrilErrorCode kind = WendrilErrorCode::no_handler;
  MessageType message_type = MessageType::AccordEventsBatch;
  std::string message() const;  // "no handler registered for message type: {}"
};
struct DeliveryClassMismatch {
  static constexpr WendrilErrorCode kind = WendrilErrorCode::delivery_class_mismatch;
  MessageType message_type = MessageType::AccordEventsBatch;
  std::string declared;
  std::string called_as;
  std::string message() const;  // "delivery class mismatch: {} declared {} but called as {}"
};
struct NoStewards {
  static constexpr WendrilErrorCode kind = WendrilErrorCode::no_stewards;
  FederationPriority priority = FederationPriority::informational;
  std::string message() const;
};
struct FanOutRefusal {
  static constexpr WendrilErrorCode kind = WendrilErrorCode::fan_out_refusal;
  CohortScope scope;
  std::string message() const;
};
struct BroadcastRefusal {
  static constexpr WendrilErrorCode kind = WendrilErrorCode::broadcast_refusal;
  CohortScope scope;
  std::string message() const;
};
struct RecipientRefusal {
  static constexpr WendrilErrorCode kind = WendrilErrorCode::recipient_refusal;
  CohortScope scope;
  std::string recipient_key_id;
  std::string message() const;
};
struct SenderViolation {
  static constexpr WendrilErrorCode kind = WendrilErrorCode::sender_violation;
  CohortScope claimed;
  std::optional<CohortScope> recorded;
  std::string sender_key_id;
  std::string message() const;
};
struct TrustShortCircuit {
  static constexpr WendrilErrorCode kind = WendrilErrorCode::trust_short_circuit;
  std::string sender_key_id;
  double score = 0;
  double threshold = 0;
  std::string message() const;
};
}  // namespace wendril_error

class WendrilError
    : public common::ErrorCases<wendril_error::Verify, wendril_error::Transport, wendril_error::DestinationUnreachable,
                                wendril_error::Storage, wendril_error::Config, wendril_error::Handler,
                                wendril_error::NoHandler, wendril_error::DeliveryClassMismatch,
                                wendril_error::NoStewards, wendril_error::FanOutRefusal,
                                wendril_error::BroadcastRefusal, wendril_error::RecipientRefusal,
                                wendril_error::SenderViolation, wendril_error::TrustShortCircuit> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// "Public", "SelfOnly", "Family", "Cohort { cohort_id: \"c-1\" }".
std::string cohort_scope_debug(const daskor::trace::CohortScope& scope);

}  // namespace wendril::model
