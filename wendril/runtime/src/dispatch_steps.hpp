#pragma once
// What the steps of inbound dispatch share (inbound.cpp, the message kinds'
// entries, the acceptance, admission and acknowledgement steps): the
// envelope once its signature held, the verdict a transport answers from,
// the ends and refusals, and the forms of the log fields.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "wendril/runtime/classification.hpp"
#include "wendril/runtime/dispatch_context.hpp"
#include "wendril/runtime/dispatch_outcome.hpp"
#include "wendril/runtime/inbound_verifier.hpp"
#include "wendril/runtime/transport.hpp"

namespace wendril::runtime::dispatch {

inline constexpr std::string_view kTarget = "wendril::wendril";
// The span every dispatch runs in; its stages record what they learn into it.
inline constexpr std::string_view kSpan = "wendril.dispatch_inbound";

using End = DispatchOutcome::End;

inline DispatchOutcome ended(End end) { return DispatchOutcome{end, std::nullopt, false}; }

class DurablePlace;  // kinds/inline_text.cpp

// An envelope whose signature held, with what every later step reads of it.
// Owned by its dispatch; the steps read it, and only a durable text's
// acceptance adds its place.
struct Arrival {
  model::WendrilEnvelope envelope;
  model::Digest32 body_hash{};
  verification::HybridVerifyOutcome verification;
  std::optional<DurableText> durable;
  std::optional<PairVerdict> seen_before;  // as the classification found the replay window
  std::string transport_id;
  common::UtcTime arrival_time;               // the dispatch's one instant
  std::span<const std::uint8_t> bytes;        // as received, held by the dispatch
  std::shared_ptr<DurablePlace> place;        // a durable text's, once accepted
  std::shared_ptr<AnswerRoute> answer_route;  // its transport's way back, when it gave one
  bool acknowledgement_unwanted = false;     // its signer said, on a connection that proved it, it wants none

  // What a handler is told of it.
  InboundContext handler_context() const {
    return InboundContext{envelope.signing_key_id, verification, transport_id, body_hash, arrival_time};
  }
};

// How the verdict on a text is answered to its sender when its transport
// gave a way back (the mesh, whose own answer says only that the bytes
// arrived): when its verdict is given, where HTTPS answers it, any text
// refused is answered with its refusal, and a text keyed by its nonce whose
// sender said beside it that it waits on that answer (this system's
// ephemeral text) is attested as taken. Neither answer carries in_reply_to
// (acknowledgement.hpp): the acknowledgement a text earns once handled is
// another answer, which does. A copy is answered so too, over its own way
// back, with what it hears (its first's verdict, or its ledger's answer):
// the first's answer may have been lost, which is why the copy came.
// Answers to a text whose signature did not hold go only the way back,
// never to the key it claims.
struct VerdictAnswer {
  std::shared_ptr<AnswerRoute> back;
  std::string signer_key_id;
  model::Digest32 body_hash{};
  std::string transport_id;
  common::UtcTime at;
  bool attest_taken = false;
  bool verified = false;
};

// Whether a text is attested by its taken verdict (VerdictAnswer): one keyed
// by its nonce that came over a way back from a sender that waits on that
// answer (`answer_awaited`). That says only that dispatch took it: whether
// it is acknowledged once handled is acknowledged_to_sender's to say.
inline bool attested_when_taken(const std::optional<DurableText>& text, const std::shared_ptr<AnswerRoute>& back,
                                bool answer_awaited) {
  return text && text->by_nonce && back && answer_awaited;
}

// A signed answer, ready to go: its envelope's bytes and body hash.
struct SignedAnswer {
  model::MessageType type = model::MessageType::DeliveryAttestation;
  std::string bytes;
  model::Digest32 hash{};
  bool verified = false;      // may go by the transport's own send
  bool acknowledges = false;  // carries in_reply_to: the acknowledgement of a handled text
};

// The verdict of one dispatch, given once, and the one place it is given:
// to its transport (DispatchVerdict); once the envelope's pair is
// remembered, to the replay window, so that a copy of the envelope hears
// the same (PairVerdict); and, with answer_with(), to the text's sender
// over its transport's way back (VerdictAnswer), in the background while a
// place is free (kMaxAcknowledgementSends, shared with the
// acknowledgements), else by the dispatch itself at its end (send_held), so
// that a flood of texts holds no more answer tasks than that. The first
// verdict given stays; a refusal for now leaves no verdict in the window
// (the pair is forgotten, and the same bytes may pass later), nor does a
// dispatch that ends without one (it failed), whose sender may try again.
// One per dispatch, on its task: its marks are not locked.
class VerdictGuard {
 public:
  explicit VerdictGuard(std::shared_ptr<DispatchVerdict> v, const InboundVerifier* window = nullptr)
      : verdict_(std::move(v)), window_(window) {}
  VerdictGuard(const VerdictGuard&) = delete;
  VerdictGuard& operator=(const VerdictGuard&) = delete;
  ~VerdictGuard();
  // The envelope's pair was just remembered, as being judged: the verdict
  // given (before or after) is kept with it.
  void remembered(const std::string& key, const model::Nonce& nonce) const;
  void taken() const;
  void refused(const DispatchRefusal& refusal) const;
  // The envelope taken was acknowledged: a copy is acknowledged again.
  void acknowledged() const;
  // Answers the verdict to come (acknowledgement.cpp).
  void answer_with(const DispatchContext& context, VerdictAnswer answer) const {
    context_ = &context;
    answer_ = std::move(answer);
  }
  common::Task<void> send_held() const;

 private:
  void keep() const;
  void answer_taken() const;
  void answer_refused(const DispatchRefusal& refusal) const;
  void answer(std::optional<SignedAnswer> signed_answer) const;

  std::shared_ptr<DispatchVerdict> verdict_;
  const InboundVerifier* window_;
  struct Pair {
    std::string key;
    model::Nonce nonce{};
  };
  mutable std::optional<Pair> pair_;
  mutable bool given_ = false;
  mutable std::optional<PairVerdict> kept_;  // none once given: for now
  mutable const DispatchContext* context_ = nullptr;
  mutable std::optional<VerdictAnswer> answer_;
  mutable std::optional<SignedAnswer> held_;
};

// Counts, records in the span and logs the refusal, and gives it as the
// transport's verdict (unless one was given before). `text`, for an
// InlineText that answers nothing, tells the log who sends it again.
DispatchOutcome refuse(const DispatchContext& context, const VerdictGuard& guard, const std::string& transport_id,
                       DispatchRefusal refusal, const DurableText* text = nullptr);
// What report_refusal counts and records in the dispatch span, unlogged.
void record_refusal(const DispatchContext& context, const DispatchRefusal& refusal);
// What refuse() counts, records and logs, for a refusal however it came
// (one its transport made before dispatch saw the envelope among them): at
// most one a second is logged at its level (RefusalLines), the others at
// DEBUG.
void report_refusal(const DispatchContext& context, std::string_view transport_id, const DispatchRefusal& refusal,
                    const DurableText* text = nullptr);
// A byte-identical copy of an envelope whose pair the window remembers:
// counted and logged as a replay, and answered with `first`, the verdict of
// the envelope it repeats: taken (its outcome's refusal replay_detected,
// which a sender reads as delivered), refused again for the same reason, or
// for now while that one is still being judged (the outcome's refusal then
// what its sender hears). A copy of an `answer` (an envelope answering a
// text of this node's: its receiver's way back may send the
// acknowledgement again, for a sender that looks for it late) is counted
// and logged at DEBUG only: this node has it already.
DispatchOutcome refuse_copy(const DispatchContext& context, const VerdictGuard& guard, const std::string& transport_id,
                            PairVerdict first, bool answer = false);
// Why the replay window did not take an envelope's pair (`answer`, its pair
// sent at `sent_at`): full, or too old for the window to tell it from a
// replay; none when it took it or holds it already.
std::optional<DispatchRefusal> refused_pair(const DispatchContext& context, ReplayWindow::Answer answer,
                                            const common::UtcTime& sent_at);
// A byte-identical copy of an envelope (its signer and nonce seen before)
// counts as a replay, however it is answered.
void count_replay(const DispatchContext& context);

// Whether `body`, read loosely as a JSON object, names `value` as its string
// member `member` (what a gate looks at before, or instead of, the body's
// strict reading).
bool body_names(const std::string& body, std::string_view member, std::string_view value);

// Log field forms: a transport id as the debug form of its wrapper
// (TransportId("http")), a hash as the list of its byte values.
std::string transport_debug(std::string_view transport_id);
std::string byte_list(std::span<const std::uint8_t> bytes);

}  // namespace wendril::runtime::dispatch
