#pragma once
// Where inbound dispatch (inbound.hpp) ended for one envelope, and why it
// refused one: the refusal's case names the reason it is counted, logged
// and answered under, and tells whether the same message may pass later.
//
// Plain values; safe to copy and share.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error_cases.hpp"
#include "wendril/model/wendril_error.hpp"

namespace wendril::runtime {

namespace dispatch_refusal {
// One of the verification reasons (body_too_large, schema_invalid, ...).
struct Verify {
  model::VerifyError error;
  std::string_view kind() const noexcept { return error.reason(); }
  std::string message() const;  // the VerifyError's text
};
// `sent_at` lies further from the receiver's clock than the allowed skew.
struct SentAtOutOfWindow {
  static constexpr std::string_view kind = "sent_at_out_of_window";
  std::int64_t skew_seconds = 0;  // sent_at minus the receiver's clock, whole seconds
  std::uint64_t limit_seconds = 0;
  std::string message() const;  // "sent_at {}s from the receiver's clock, beyond {}s"
};
// Every remembered pair could still be replayed: retry later.
struct ReplayWindowFull {
  static constexpr std::string_view kind = "replay_window_full";
  std::uint64_t capacity = 0;
  std::string message() const;  // "replay window full: {} live entries; retry later"
};
// A durable text and nobody to take it yet: no InlineText handler and no
// inline-text subscriber.
struct NoConsumer {
  static constexpr std::string_view kind = "no_consumer";
  std::string message() const;  // "no handler or subscriber takes InlineText yet; retry later"
};
// A durable text and a subscriber whose stream has no room for it.
struct ConsumerFull {
  static constexpr std::string_view kind = "consumer_full";
  std::string message() const;  // "an inline-text subscriber is full; retry later"
};
// A durable text that cannot be handed on now: too many are in progress, or
// the ledger of handled messages could not be read.
struct DeliveryBusy {
  static constexpr std::string_view kind = "delivery_busy";
  std::string detail;
  std::string message() const;  // "{}; retry later"
};
}  // namespace dispatch_refusal

class DispatchRefusal
    : public common::ErrorCases<dispatch_refusal::Verify, dispatch_refusal::SentAtOutOfWindow,
                                dispatch_refusal::ReplayWindowFull, dispatch_refusal::NoConsumer,
                                dispatch_refusal::ConsumerFull, dispatch_refusal::DeliveryBusy> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  // The metric and log label: the verification reason name or the case's kind.
  std::string_view reason() const noexcept { return kind(); }
  // True only when the same message may pass later: the envelope unchanged
  // (a full replay window: its pair was not taken; a directory that could not
  // be read), or, for a durable text, a later attempt of it (nothing of it
  // was recorded or handed on). Otherwise it is refused for good: no attempt
  // of the envelope can pass.
  bool retryable() const noexcept {
    if (const auto* verify = get_if<dispatch_refusal::Verify>())
      return verify->error.is<model::verify_error::VerifyUnavailable>();
    return !is<dispatch_refusal::SentAtOutOfWindow>();
  }
};

// Whether a refusal reason names a refusal for good (see
// DispatchRefusal::retryable): true for body_too_large, schema_invalid,
// unsupported_schema_version, misrouted, replay_detected, unknown_key,
// signature_mismatch, pqc_pending_strict_reject, canonicalization_failed,
// content_integrity and sent_at_out_of_window; false for verify_unavailable,
// replay_window_full, no_consumer, consumer_full, delivery_busy and an
// unjudged envelope's "not_judged"; none for any other text. A sender reads
// a receiver's answer by it.
std::optional<bool> refused_for_good(std::string_view reason);

// Where one envelope's dispatch ended.
struct DispatchOutcome {
  enum class End : std::uint8_t {
    refused,          // a verification check; `refusal` says which
    cohort_scope,     // the sender's claimed scope is not the recorded one (strict)
    low_trust,        // trust short-circuit
    content_gate,     // a ContentBody that failed its integrity check
    accord_refused,   // an accord carrier refused at the multi-signature gate
    acknowledgement,  // it carried `in_reply_to`: matched (or not) against the queue
    no_handler,       // nobody took it
    handler_failed,   // the handler answered an error
    delivered,        // a subscriber or the handler took it (a durable text: handed over)
    in_progress,      // another attempt of a durable text its consumers still hold
    already_handled,  // another attempt of a durable text handled before: acknowledged again
  };
  End end = End::refused;
  std::optional<DispatchRefusal> refusal;
  // An acknowledgement was signed and handed to its send before dispatch
  // returned. The send runs on a task of its own and its failure is only
  // logged, except past the bound on such sends, where dispatch sent it
  // itself and this is false when that send failed. A durable text handed
  // over is acknowledged later, once its consumers answered.
  bool acknowledged = false;
};

// Acknowledgements sent on tasks of their own at once, at most; past it a
// dispatch sends its acknowledgement itself and waits for the peer's answer,
// so a peer that never answers cannot pile up tasks.
inline constexpr std::size_t kMaxAcknowledgementSends = 256;

}  // namespace wendril::runtime
