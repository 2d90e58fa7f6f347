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

// The reason of a verdict its transport let go unset (DispatchVerdict): the
// envelope was dropped before dispatch judged it; and of a copy that came
// while the envelope it repeats was still being judged.
inline constexpr std::string_view kNotJudgedReason = "not_judged";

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
// The sender's admission refused it: the cohort scope it claims is not the
// one this node records for the sender (strict enforcement).
struct CohortScopeViolation {
  static constexpr std::string_view kind = "cohort_scope_violation";
  std::string claimed;           // the claimed scope's debug form
  std::string message() const;  // "claimed cohort scope {} is not the one recorded for this sender"
};
// The sender's admission refused it: its trust is below this node's threshold.
struct TrustShortCircuit {
  static constexpr std::string_view kind = "trust_short_circuit";
  std::string message() const;  // "sender trust below this node's threshold"
};
// An accord carrier the multi-signature gate refused (answered also with a
// DeliveryRefusalAttestation).
struct AccordRefused {
  static constexpr std::string_view kind = "accord_refused";
  std::string reason;           // the gate's reason, in its debug form
  std::string message() const;  // "accord carrier refused at the multi-signature gate: {}"
};
// A byte-identical copy of an envelope that came while the envelope it
// repeats was still being judged: for now, so that its sender asks again
// once that verdict is known.
struct BeingJudged {
  static constexpr std::string_view kind = kNotJudgedReason;
  std::string message() const;  // "a copy of an envelope still being judged; retry later"
};
// A byte-identical copy of an envelope refused as it stood: refused again,
// for the reason the first was (a reason of the refusal table).
struct RefusedBefore {
  std::string_view reason;
  std::string_view kind() const noexcept { return reason; }
  std::string message() const;  // "a copy of an envelope refused before for this reason"
};
}  // namespace dispatch_refusal

class DispatchRefusal
    : public common::ErrorCases<dispatch_refusal::Verify, dispatch_refusal::SentAtOutOfWindow,
                                dispatch_refusal::ReplayWindowFull, dispatch_refusal::NoConsumer,
                                dispatch_refusal::ConsumerFull, dispatch_refusal::DeliveryBusy,
                                dispatch_refusal::CohortScopeViolation, dispatch_refusal::TrustShortCircuit,
                                dispatch_refusal::AccordRefused, dispatch_refusal::BeingJudged,
                                dispatch_refusal::RefusedBefore> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  // The metric and log label: the verification reason name or the case's kind.
  std::string_view reason() const noexcept { return kind(); }
  // Whether the envelope itself may pass later, unchanged: refused for now
  // (refusal_standing).
  bool for_now() const noexcept;
};

// What a refusal reason means, at both ends, by the reason alone (the one
// rule; the receiver answers by it, a sender reads the answer by it):
//
//   for_now  nothing of the envelope was taken and the same bytes may pass
//            later: a full replay window, a text nobody takes yet or whose
//            consumer is full, too many texts in progress, a directory (or
//            what a gate reads) that could not be read, no verdict in time
//            or a copy of an envelope still being judged ("not_judged").
//            Answered for now; its sender tries again with the row's
//            back-off.
//   final    no later attempt of the same text can pass, whatever anyone
//            mends: the text itself is at fault (body_too_large,
//            schema_invalid, unsupported_schema_version,
//            canonicalization_failed, content_integrity). Its sender ends the
//            row failed; an operator may still replay it.
//   neither  refused for good as it stands, but a condition an operator
//            mends may let a later attempt (signed afresh) pass: a key the
//            receiver does not hold yet, or holds without the post-quantum
//            half or not in force yet, a signature that fails under the key
//            it holds now, a clock out of step (sent_at_out_of_window), a
//            misrouted envelope, a sender it does not admit
//            (cohort_scope_violation, trust_short_circuit), an accord
//            carrier short of signatures (accord_refused). Its sender retries with the row's back-off
//            until the row's attempts or lifetime are spent, as for any
//            failure. replay_detected is neither too: its sender reads it
//            as delivered (the receiver had the envelope).
//
// None for a text that names no reason of dispatch's ("client_error", a
// reason with more after it). Every reason a DispatchRefusal can have is a
// row of this one table; what a transport answers is derived from it.
struct RefusalStanding {
  bool for_now = false;
  bool final = false;
  friend bool operator==(const RefusalStanding&, const RefusalStanding&) = default;
};
std::optional<RefusalStanding> refusal_standing(std::string_view reason);
// The reason's row in that table, and the reason at a row: how the replay
// window keeps, in a byte, why an envelope was refused.
std::optional<std::uint8_t> refusal_row(std::string_view reason);
std::string_view refusal_reason_at(std::uint8_t row);

// Where one envelope's dispatch ended.
struct DispatchOutcome {
  enum class End : std::uint8_t {
    refused,          // a verification check, a copy, or a step that could not read what it needs (for now)
    cohort_scope,     // the sender's claimed scope is not the recorded one (strict)
    low_trust,        // trust short-circuit
    content_gate,     // a ContentBody that failed its integrity check (`refusal` says why)
    accord_refused,   // an accord carrier refused at the multi-signature gate
    acknowledgement,  // it answers a send: `in_reply_to` matched (or not) against the queue, or a text's
                      // attestation or refusal naming it in its body, matched against the texts waiting
    no_handler,       // nobody took it
    handler_failed,   // the handler answered an error
    delivered,        // a subscriber or the handler took it (a durable text: handed over)
    in_progress,      // another attempt of a durable text its consumers still hold
    already_handled,  // another attempt of a durable text handled before: acknowledged again
  };
  End end = End::refused;
  // Why it was refused: set for `refused` and for every end of admission or
  // gate (cohort_scope, low_trust, content_gate, accord_refused), whose
  // sender is answered with it; for a copy, what its sender hears (the
  // first's refusal, or replay_detected where the first was taken).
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
