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
// the SHA-256 of its body text.
//
//   auto outcome = co_await dispatch_inbound(wendril, "http", bytes, common::utc_now());
//   if (outcome.refusal) ... outcome.refusal->reason() ... outcome.refusal->retryable() ...
//
// A refused envelope changes nothing stored: no queue row, no detection
// record, no handler call; only the byte and failure counters move and an
// ERROR line is logged. Nothing is ever sent to the sender of a refused
// envelope.
//
// Replay rule: a (signing key, nonce) pair is remembered only once the
// envelope's signature has verified, so unsigned junk cannot push real pairs
// out and a forger who sees a nonce first cannot make the genuine envelope
// look like a replay. A replay is refused; when the envelope it repeats was
// acknowledged and its signature holds again, the acknowledgement is sent
// again too: the sender resends only what it never heard acknowledged, and
// without a fresh answer its durable row could never end delivered. A pair stays remembered for as long as an envelope
// carrying it could still pass the `sent_at` check (its `sent_at` plus the
// allowed skew); a window full of such live pairs refuses new envelopes with
// a retryable refusal instead of forgetting one.
//
// Thread-safety: every member from any thread; the replay window has its
// own lock, held for one check and never across a wait.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "verification/hybrid_verify.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/wendril_error.hpp"

namespace wendril::runtime {

class Wendril;
class VerifyDirectory;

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
}  // namespace dispatch_refusal

class DispatchRefusal : public common::ErrorCases<dispatch_refusal::Verify, dispatch_refusal::SentAtOutOfWindow,
                                                  dispatch_refusal::ReplayWindowFull> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  // The metric and log label: the verification reason name or the case's kind.
  std::string_view reason() const noexcept { return kind(); }
  // True only when the same envelope may pass later unchanged.
  bool retryable() const noexcept { return is<dispatch_refusal::ReplayWindowFull>(); }
};

// ---- replay window --------------------------------------------------------------

// The pairs already accepted, each until its expiry. Bounded by `capacity`
// (0 counts as 1). Not locked itself: InboundVerifier holds it under a lock.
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
  std::size_t size() const noexcept { return index_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  struct Pair {
    std::string key;
    model::Nonce nonce{};
    mutable bool acknowledged = false;  // not part of the pair's identity
    friend bool operator==(const Pair& a, const Pair& b) { return a.nonce == b.nonce && a.key == b.key; }
  };
  struct PairHash {
    std::size_t operator()(const Pair& p) const noexcept;
  };
  struct Expiry {
    std::int64_t at_ms = 0;
    const Pair* pair = nullptr;  // node of index_, stable until erased
  };
  void expire(const common::UtcTime& now);

  std::size_t capacity_;
  std::unordered_set<Pair, PairHash> index_;
  std::vector<Expiry> heap_;  // min-heap on at_ms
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
    delivered,        // a subscriber or the handler took it
  };
  End end = End::refused;
  std::optional<DispatchRefusal> refusal;
  bool acknowledged = false;  // an acknowledgement was sent back (delivered only)
};

// The one entry for every received envelope. Never fails towards its caller.
common::Task<DispatchOutcome> dispatch_inbound(const Wendril& context, std::string transport_id,
                                               std::vector<std::uint8_t> bytes, common::UtcTime arrival_time);

}  // namespace wendril::runtime
