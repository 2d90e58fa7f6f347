#include "dispatch_steps.hpp"

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "wendril/runtime/reachability.hpp"

namespace wendril::runtime::dispatch {

namespace {

// Who sends a deferred envelope again. A text naming a message id is a
// durable one: its sender's queue retries it. A text naming none is this
// system's ephemeral text, whose caller is told (by the refusal, or over the
// mesh by the attestation that does not come) and which nobody sends again,
// or a queued text of another implementation, whose queue resends it. Any
// other envelope is sent again only from a queue, and only when its sender
// hears of the refusal or waits for an acknowledgement (an acknowledgement
// itself is sent once).
std::string_view deferral_text(const DurableText* text) {
  if (!text) return "envelope deferred; a sender that queued it may send it again";
  if (!text->by_nonce) return "durable text deferred; its sender retries it";
  return "text deferred; its caller is told, and it is sent again only if its sender queued it";
}

}  // namespace

}  // namespace wendril::runtime::dispatch

namespace wendril::runtime {

std::optional<std::uint64_t> RefusalLines::admit() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (now < next_line_) {
    ++unlogged_;
    return std::nullopt;
  }
  next_line_ = now + kInterval;
  return std::exchange(unlogged_, 0);
}

}  // namespace wendril::runtime

namespace wendril::runtime::dispatch {

VerdictGuard::~VerdictGuard() {
  if (pair_ && !given_ && window_) window_->forget(pair_->key, pair_->nonce);
}

void VerdictGuard::remembered(const std::string& key, const model::Nonce& nonce) const {
  pair_ = Pair{key, nonce};
  if (given_) keep();
}

void VerdictGuard::taken() const {
  if (given_) return;
  given_ = true;
  kept_ = PairVerdict::taken();
  if (verdict_) verdict_->set(DispatchVerdict::Kind::taken);
  keep();
  if (answer_ && answer_->attest_taken) answer_taken();
}

void VerdictGuard::refused(const DispatchRefusal& refusal) const {
  if (given_) return;
  given_ = true;
  if (!refusal.for_now())
    if (const auto row = refusal_row(refusal.reason())) kept_ = PairVerdict::refused(*row);
  if (verdict_)
    verdict_->set(refusal.for_now() ? DispatchVerdict::Kind::retry_later : DispatchVerdict::Kind::refused,
                  std::string(refusal.reason()), refusal.message());
  keep();
  if (answer_) answer_refused(refusal);
}

void VerdictGuard::acknowledged() const {
  if (kept_ != PairVerdict::taken()) return;
  kept_ = PairVerdict::acknowledged();
  keep();
}

void VerdictGuard::keep() const {
  if (!pair_ || !window_) return;
  if (kept_)
    window_->judge(pair_->key, pair_->nonce, *kept_);
  else
    window_->forget(pair_->key, pair_->nonce);
}

DispatchOutcome refuse(const DispatchContext& context, const VerdictGuard& guard, const std::string& transport_id,
                       DispatchRefusal refusal, const DurableText* text) {
  // Counted before its sender is answered: a sender that heard the refusal
  // finds it counted.
  report_refusal(context, transport_id, refusal, text);
  guard.refused(refusal);
  return DispatchOutcome{End::refused, std::move(refusal), false};
}

void record_refusal(const DispatchContext& context, const DispatchRefusal& refusal) {
  context.metrics.record_verify_failure(refusal.reason());
  common::log::record_in(kSpan, "verify_outcome", refusal.reason());
}

void report_refusal(const DispatchContext& context, std::string_view transport_id, const DispatchRefusal& refusal,
                    const DurableText* text) {
  record_refusal(context, refusal);
  // Anyone can make refusals at will: at most one a second is logged at its
  // level, the others at DEBUG.
  const auto unlogged = context.refusal_lines.admit();
  if (unlogged && *unlogged != 0)
    VLOG_WARN(kTarget,
              {{"event", "wendril.dispatch_inbound.refusals_unlogged"},
               {"transport_id", transport_id},
               {"unlogged", *unlogged}},
              "refusals went unlogged since the last such line (each counted in verify_failures_total; at most one "
              "a second is logged, the others at DEBUG)");
  using Level = common::log::Level;
  if (refusal.for_now()) {
    // Expected under load: the refusal is for now. A durable text that comes
    // before the application registered its handler (a peer that started
    // sooner) is the start-up's ordinary state, and its sender retries it:
    // that is no operator's fault, so it is told at INFO.
    const Level level = refusal.reason() == dispatch_refusal::NoConsumer::kind ? Level::Info : Level::Warn;
    VLOG(unlogged ? level : Level::Debug, kTarget,
         {{"event", "wendril.dispatch_inbound.deferred"},
          {"transport_id", transport_id},
          {"verify_error_class", refusal.reason()},
          {"error", refusal.message()}},
         "{}", deferral_text(text));
  } else {
    // A copy of an envelope this node holds already: its sender sent it
    // again (the first's answer may have been lost), or someone replays it;
    // either way it is answered as the first was and goes no further.
    const Level level =
        refusal.reason() == model::verify_error::ReplayDetected::kind ? Level::Info : Level::Error;
    VLOG(unlogged ? level : Level::Debug, kTarget,
         {{"event", "wendril.dispatch_inbound.verify_rejected"},
          {"transport_id", transport_id},
          {"verify_error_class", refusal.reason()},
          {"error", refusal.message()}},
         "verify rejected");
  }
}

DispatchOutcome refuse_copy(const DispatchContext& context, const VerdictGuard& guard, const std::string& transport_id,
                            PairVerdict first, bool answer) {
  namespace dr = dispatch_refusal;
  const DispatchRefusal replay = dr::Verify{model::verify_error::ReplayDetected{}};
  std::optional<DispatchRefusal> heard;
  switch (first.state()) {
    case PairVerdict::State::taken:
    case PairVerdict::State::acknowledged: break;
    case PairVerdict::State::refused: heard = dr::RefusedBefore{refusal_reason_at(first.refusal_row())}; break;
    case PairVerdict::State::judging: heard = dr::BeingJudged{}; break;
  }
  // Counted before its sender is answered, as every refusal is.
  if (answer) {
    record_refusal(context, replay);
    VLOG_DEBUG(kTarget, {{"transport_id", transport_id}}, "a copy of an answer this node holds already dropped");
  } else {
    report_refusal(context, transport_id, replay);
  }
  if (heard)
    guard.refused(*heard);
  else
    guard.taken();
  // The outcome names what the copy's sender hears, for a transport that
  // answers from it: replay_detected (taken before), or the first's refusal.
  return DispatchOutcome{End::refused, heard ? std::move(*heard) : replay, false};
}

std::optional<DispatchRefusal> refused_pair(const DispatchContext& context, ReplayWindow::Answer answer,
                                            const common::UtcTime& sent_at) {
  namespace dr = dispatch_refusal;
  switch (answer) {
    case ReplayWindow::Answer::fresh:
    case ReplayWindow::Answer::replay: return std::nullopt;
    case ReplayWindow::Answer::full: return dr::ReplayWindowFull{context.verifier.replay_entries()};
    case ReplayWindow::Answer::expired: break;
  }
  const common::UtcTime clock = context.verifier.window_clock().value_or(sent_at);
  return dr::SentAtOutOfWindow{sent_at.seconds - clock.seconds, context.verifier.max_skew_seconds()};
}

void count_replay(const DispatchContext& context) {
  context.metrics.record_verify_failure(model::verify_error::ReplayDetected::kind);
  common::log::record_in(kSpan, "verify_outcome", model::verify_error::ReplayDetected::kind);
}

bool body_names(const std::string& body, std::string_view member, std::string_view value) {
  auto loose = common::json::parse(body);
  if (!loose || !loose->is_object()) return false;
  const common::json::Value* named = loose->as_object().find(member);
  return named && named->is_string() && named->as_string() == value;
}

std::string transport_debug(std::string_view transport_id) {
  return fmt::format("TransportId({})", common::debug_quoted(transport_id));
}

std::string byte_list(std::span<const std::uint8_t> bytes) { return fmt::format("[{}]", fmt::join(bytes, ", ")); }

}  // namespace wendril::runtime::dispatch
