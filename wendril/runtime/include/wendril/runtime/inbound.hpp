#pragma once
// Inbound dispatch: what happens to the bytes a transport received, from the
// size check to the handler. dispatch_inbound judges one envelope against the
// Wendril object (its context): size, strict parse, destination, the age of
// `sent_at`, replay, the signer known to the directory and in force (asked
// before anything is built from the body), the hybrid signature, the
// sender's cohort scope and trust, then the stages of its message type
// (content gate, accord-carrier gate, attestations and withdraws through the
// durable queue, acknowledgement matching), and finally the inline-text
// subscribers and the registered handler. An envelope delivered to a
// subscriber or a handler, and carrying no `in_reply_to`, is acknowledged to
// its signer once, directly, by a DeliveryAttestation whose `in_reply_to` is
// the SHA-256 of its body text, whether its sender queued it asking for one
// or not (nothing in the envelope tells). The acknowledgement is signed
// before dispatch returns and sent on a task of its own, so that dispatch
// does not wait for the post that carries it (see DispatchOutcome).
//
// Every InlineText that answers nothing is a durable text, since its sender
// may be waiting for its acknowledgement: it is acknowledged only once the
// application has it. It is handed to every consumer at once (each
// inline-text subscriber and the InlineText handler, the handler on a task of
// its own so that dispatch does not wait for it), and when all of them
// answered it handled it is recorded in the engine's ledger of handled
// messages and then acknowledged. Before anything of it is recorded, a text
// that nobody takes yet (no consumer, a full subscriber, too many in
// progress) is refused retryably. Its attempts are tied together in the
// ledger by (signing key, key): the message id its body names, or, for a
// body that names none, "nonce:" and the hex of the envelope's nonce, which a
// sender that cannot sign again repeats with the same bytes. One still in
// its consumers' hands is taken and nothing more done, one in the ledger is
// acknowledged again and not handed on, one whose body is not that
// message's is refused (schema_invalid), and a copy of one whose consumers
// did not handle it is handed on again. Both kinds share the ledger's one
// bound (handled_ledger_capacity rows, the oldest recorded going first) and
// cannot meet: a message id is a UUID's text, which never begins "nonce:". A
// nonce-keyed row is kept until its envelope's sent_at plus the skew (the
// same bytes are refused as too old after that), a message id's for the
// text's 24-hour lifetime plus the skew. So a text is handed on at least
// once across crashes of either side, and never twice while the receiver's
// database survives, except the text whose consumers returned just before a
// crash that came before its record.
//
//   auto outcome = co_await dispatch_inbound(wendril, "http", bytes, common::utc_now());
//   if (outcome.refusal) ... outcome.refusal->reason() ... outcome.refusal->retryable() ...
//
// A refused envelope changes nothing stored: no queue row, no detection
// record, no handler call; only the byte and failure counters move and a
// line is logged (ERROR for a refusal for good, WARN for one for now).
// Nothing is sent to the sender of a refused envelope except what the
// transport that delivered it answers from the verdict: for now, or for
// good with the reason.
//
// Replay rule: a (signing key, nonce) pair is remembered only once the
// envelope's signature has verified, so unsigned junk cannot push real pairs
// out and a forger who sees a nonce first cannot make the genuine envelope
// look like a replay. A replay is counted as replay_detected and goes no
// further, but is answered as taken (the envelope it repeats was); when the
// envelope it repeats was acknowledged and its signature holds again, the
// acknowledgement is sent again too: the sender resends only what it never
// heard acknowledged, and without a fresh answer its durable row could never
// end delivered. A pair stays remembered for as long as an envelope
// carrying it could still pass the `sent_at` check (its `sent_at` plus the
// allowed skew); a window full of such live pairs refuses new envelopes with
// a retryable refusal instead of forgetting one.
//
// Envelopes of one sender are dispatched at once (the run loop's bound is
// on all dispatches, not per sender): their lookups, signature work and
// handlers overlap. Only the step whose order a consumer sees keeps the
// order the envelopes arrived in: the hand-over of texts to the inline-text
// subscribers (ArrivalOrder).
//
// Thread-safety: every member from any thread; the replay window has its
// own lock, held for one check and never across a wait.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "common/wakeup.hpp"
#include "verification/hybrid_verify.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/wendril_error.hpp"

namespace wendril::runtime {

class Wendril;
class VerifyDirectory;
class DispatchVerdict;
class ArrivalTurn;

// ---- refusals -------------------------------------------------------------------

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

// ---- replay window --------------------------------------------------------------

// The pairs already accepted, each until its expiry, in flat storage: a pair
// is kept as a 128-bit keyed digest of (key, nonce) (two SipHash-2-4 sums
// under keys drawn when the window is made, so no peer can aim two of its
// pairs at one digest) with its expiry: 24 bytes in a slab, 4 in the
// expiry heap and 5 to 11 in the open-addressed index (at most three
// quarters full), so a full window holds at most 40 bytes a pair: 15.4 MB at
// the default capacity of 400,000 (memory_bytes() tells what is held). The
// storage grows with the pairs held, in steps that stop at what `capacity`
// (0 counts as 1) needs. Not locked itself: InboundVerifier holds it under a
// lock.
class ReplayWindow {
 public:
  enum class Answer : std::uint8_t { fresh, replay, full };
  explicit ReplayWindow(std::size_t capacity);

  // Forgets pairs whose expiry is before `now`, then answers whether the
  // pair is remembered.
  bool seen(std::string_view key, const model::Nonce& nonce, const common::UtcTime& now);
  // The same, telling also whether the envelope was acknowledged: none when
  // the pair is not remembered.
  std::optional<bool> acknowledged(std::string_view key, const model::Nonce& nonce, const common::UtcTime& now);
  // Notes that the remembered pair's envelope was acknowledged.
  void mark_acknowledged(std::string_view key, const model::Nonce& nonce);
  // Forgets expired pairs, then: replay when remembered (its expiry is not
  // refreshed), full when `capacity` live pairs are held, else remembers the
  // pair until `expires_at` and answers fresh.
  Answer record(std::string_view key, const model::Nonce& nonce, const common::UtcTime& now,
                const common::UtcTime& expires_at);
  // Forgets expired pairs, then answers whether one more would fit.
  bool has_room(const common::UtcTime& now);
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  // The bytes its storage holds now.
  std::size_t memory_bytes() const noexcept;

 private:
  struct Digest {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;  // the top bit is not part of the digest: it marks an acknowledged pair
  };
  struct Entry {
    std::uint64_t lo = 0;  // a free entry: the index of the next free one
    std::uint64_t hi = 0;
    std::int64_t expires_ms = 0;
  };
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  static constexpr std::uint64_t kAcknowledgedBit = std::uint64_t{1} << 63;
  Digest digest(std::string_view key, const model::Nonce& nonce) const;
  // The index slot holding the pair, or the empty slot where it would go.
  std::size_t slot_of(const Digest& d) const;
  void erase_slot(std::size_t slot);
  void grow_index();
  void expire(const common::UtcTime& now);

  std::size_t capacity_;
  std::size_t size_ = 0;
  std::uint64_t keys_[4] = {};  // the two SipHash keys
  std::vector<Entry> entries_;
  std::uint32_t free_ = kNone;        // first free entry
  std::vector<std::uint32_t> index_;  // entry numbers, kNone when empty; a power of two long
  std::vector<std::uint32_t> heap_;   // entry numbers, soonest expiry first
};

// What dispatch checks every envelope against; built once by the Wendril
// builder and shared.
class InboundVerifier {
 public:
  // `max_skew_seconds` is both the `sent_at` check either way and, added to
  // `sent_at`, how long an accepted pair is remembered.
  InboundVerifier(std::shared_ptr<VerifyDirectory> directory, verification::HybridPolicy policy,
                  std::string local_key_id, std::uint64_t max_envelope_bytes, std::uint64_t max_skew_seconds,
                  std::size_t replay_capacity);

  const std::string& local_key_id() const noexcept { return local_key_id_; }
  std::uint64_t max_envelope_bytes() const noexcept { return max_envelope_bytes_; }
  std::uint64_t max_skew_seconds() const noexcept { return max_skew_seconds_; }
  const verification::HybridPolicy& policy() const noexcept { return policy_; }
  const std::shared_ptr<VerifyDirectory>& directory() const noexcept { return directory_; }

  bool seen(std::string_view key, const model::Nonce& nonce, const common::UtcTime& now) const;
  std::optional<bool> acknowledged(std::string_view key, const model::Nonce& nonce, const common::UtcTime& now) const;
  void mark_acknowledged(std::string_view key, const model::Nonce& nonce) const;
  ReplayWindow::Answer record(std::string_view key, const model::Nonce& nonce, const common::UtcTime& now,
                              const common::UtcTime& sent_at) const;
  bool has_room(const common::UtcTime& now) const;
  std::size_t replay_entries() const;

 private:
  std::shared_ptr<VerifyDirectory> directory_;
  verification::HybridPolicy policy_;
  std::string local_key_id_;
  std::uint64_t max_envelope_bytes_;
  std::uint64_t max_skew_seconds_;
  mutable std::mutex mutex_;
  mutable ReplayWindow window_;
};

// ---- arrival order --------------------------------------------------------------

// The order in which one sender's envelopes arrived, kept for the one step
// whose order a consumer sees: each envelope hands its text to the
// inline-text subscribers only once every envelope of its sender that
// arrived before it got past that step or ended. Senders are told apart by
// the signer an envelope claims (read before any check): a forged claim can
// hold the claimed sender's texts back for one dispatch, never reorder them.
//
// Bounded by the turns alive: a sender is remembered while one of its turns
// is, so at most one entry (and one waiter) per envelope the run loop holds.
// Thread-safety: every member from any thread; the lock is held for one
// step and never across a wait.
class ArrivalOrder : public std::enable_shared_from_this<ArrivalOrder> {
 public:
  // The turn of `sender`'s next envelope, after every turn it was given before.
  std::shared_ptr<ArrivalTurn> take(const std::string& sender);
  // Senders with a turn alive.
  std::size_t senders() const;

 private:
  friend class ArrivalTurn;
  struct Sender {
    std::uint64_t next = 0;                // the ticket the next turn gets
    std::uint64_t served = 0;              // every ticket below it has passed
    std::set<std::uint64_t> passed_ahead;  // passed, above `served`
    std::map<std::uint64_t, std::shared_ptr<common::Wakeup>> waiting;
  };
  void pass(const std::string& sender, std::uint64_t ticket);
  common::Task<void> reached(std::string sender, std::uint64_t ticket);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Sender> senders_;
};

// One envelope's place in its sender's order; passed at the latest when dropped.
class ArrivalTurn {
 public:
  ArrivalTurn(std::shared_ptr<ArrivalOrder> order, std::string sender, std::uint64_t ticket);
  ~ArrivalTurn();
  ArrivalTurn(const ArrivalTurn&) = delete;
  ArrivalTurn& operator=(const ArrivalTurn&) = delete;
  // Ends once every earlier turn of the sender has passed.
  common::Task<void> reached() const;
  // Lets the sender's later envelopes by; once only, from one task at a time.
  void pass();

 private:
  std::shared_ptr<ArrivalOrder> order_;
  std::string sender_;
  std::uint64_t ticket_;
  bool passed_ = false;
};

// ---- dispatch -------------------------------------------------------------------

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

// The one entry for every received envelope. Never fails towards its caller.
// `verdict`, when given, is set as soon as the envelope's fate is known:
// taken once its signature held and its pair was remembered (or it is a
// copy of one taken before), retry_later or refused with the refusal's
// reason; one dispatch could not judge goes unset (retry_later, "not_judged"). `turn`, when given, is the envelope's
// place in its sender's order: its text reaches the subscribers after the
// texts that arrived before it, and the turn is passed as soon as nothing
// of the envelope can reach them any more.
common::Task<DispatchOutcome> dispatch_inbound(const Wendril& context, std::string transport_id,
                                               std::vector<std::uint8_t> bytes, common::UtcTime arrival_time,
                                               std::shared_ptr<DispatchVerdict> verdict = nullptr,
                                               std::shared_ptr<ArrivalTurn> turn = nullptr);

}  // namespace wendril::runtime
