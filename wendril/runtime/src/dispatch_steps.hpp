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
  std::optional<bool> seen_before;  // as the classification found the replay window
  std::string transport_id;
  common::UtcTime arrival_time;         // the dispatch's one instant
  std::span<const std::uint8_t> bytes;  // as received, held by the dispatch
  std::shared_ptr<DurablePlace> place;  // a durable text's, once accepted
  bool acknowledgement_unwanted = false;  // its signer said, on a connection that proved it, it wants none

  // What a handler is told of it.
  InboundContext handler_context() const {
    return InboundContext{envelope.signing_key_id, verification, transport_id, body_hash, arrival_time};
  }
};

// The transport's view of one dispatch: the first verdict given stays; a
// dispatch that ends without one (it failed) lets the verdict go unset, and
// its sender may try again.
class VerdictGuard {
 public:
  explicit VerdictGuard(std::shared_ptr<DispatchVerdict> v) : verdict_(std::move(v)) {}
  VerdictGuard(const VerdictGuard&) = delete;
  VerdictGuard& operator=(const VerdictGuard&) = delete;
  void taken() const {
    if (verdict_) verdict_->set(DispatchVerdict::Kind::taken);
  }
  void refused(const DispatchRefusal& refusal) const {
    if (verdict_)
      verdict_->set(refusal.for_now() ? DispatchVerdict::Kind::retry_later : DispatchVerdict::Kind::refused,
                    std::string(refusal.reason()), refusal.message());
  }

 private:
  std::shared_ptr<DispatchVerdict> verdict_;
};

// Counts, records in the span and logs the refusal, and gives it as the
// transport's verdict (unless one was given before). `text`, for an
// InlineText that answers nothing, tells the log who sends it again.
DispatchOutcome refuse(const DispatchContext& context, const VerdictGuard& guard, const std::string& transport_id,
                       DispatchRefusal refusal, const DurableText* text = nullptr);
// What refuse() counts, records and logs, for a refusal however it came
// (one its transport made before dispatch saw the envelope among them).
void report_refusal(const DispatchContext& context, std::string_view transport_id, const DispatchRefusal& refusal,
                    const DurableText* text = nullptr);
// A copy of an envelope taken before: taken, and refused as a replay.
DispatchOutcome refuse_copy(const DispatchContext& context, const VerdictGuard& guard,
                            const std::string& transport_id);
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
