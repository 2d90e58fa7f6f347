// An InlineText: a durable text (one that answers nothing and reads as a
// text, DurableText) is handed to every consumer at once and acknowledged
// once all of them answered for it (inbound.hpp tells the whole rule). Its
// acceptance takes its place with its consumers before its ledger of
// handled messages is asked, so that an attempt recorded meanwhile is found
// there and never handed on twice; one that another attempt holds, or that
// the ledger holds, is answered without being handed on. A text keyed by its
// nonce whose pair the replay window did not know (no copy of these bytes
// reached this process) is answered first and the ledger asked after, before
// it is handed on: only a copy from before a restart can be there, and the
// sender's answer does not wait for the database. An InlineText whose body
// does not read as a text is refused (schema_invalid).
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "acknowledgement.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "message_kinds.hpp"
#include "time_bounds.hpp"
#include "wendril/model/content.hpp"
#include "wendril/runtime/arrival_order.hpp"
#include "wendril/runtime/config.hpp"
#include "wendril/runtime/inbound_verifier.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime::dispatch {

namespace {

namespace dr = dispatch_refusal;

// Whether a text is recorded and acknowledged once handled: a text naming
// a message id always (its sender's queue waits for the acknowledgement);
// one keyed by its nonce when this node acknowledges such texts, unless its
// sender itself said it waits on its transport's answer alone (this
// system's own ephemeral text): such a text is handed on alone, as every
// one is with acknowledge_texts_without_message_id off.
bool acknowledged_to_sender(const DispatchContext& context, const DurableText& durable,
                            bool acknowledgement_unwanted) {
  return !durable.by_nonce || (context.config.acknowledge_texts_without_message_id && !acknowledgement_unwanted);
}

// What settles a text once every consumer answered for it.
struct Settling {
  DeliveryKey key;
  model::Digest32 body_hash{};
  std::string transport_id;
  std::optional<common::UtcTime> resendable_until;
  std::shared_ptr<AnswerRoute> answer_route;
  bool acknowledged = true;  // recorded, then acknowledged; else neither
  model::Nonce nonce{};      // its pair's, with key.first
  common::UtcTime sent_at;   // its envelope's: where the ledger ranks it
};

// Records the handled text in the ledger, then acknowledges it; a text that
// could not be recorded is not acknowledged, so its sender's next attempt
// hands it on again. Runs on a settling place (deliveries.hpp), which it
// gives back at its end.
common::Task<void> settle_handled(std::shared_ptr<const DispatchContext> context, Settling text,
                                  std::shared_ptr<Handover> handover) {
  const DeliveryKey& key = text.key;
  const common::UtcTime now = common::utc_now();
  // Kept while its sender may still send it again: the durable lifetime, and
  // the skew by which its last attempt may still pass.
  const common::UtcTime expires_at = text.resendable_until.value_or(
      shifted(now, kDurableTextTtlSeconds + skew_limit(context->config.replay_window_seconds)));
  daskor::outbound::HandledMessage row{
      key.first, key.second, std::vector<std::uint8_t>(text.body_hash.begin(), text.body_hash.end()),
      now,       expires_at, text.sent_at};
  const auto most = static_cast<std::int64_t>(
      std::min<std::uint64_t>(context->config.handled_ledger_capacity, std::numeric_limits<std::int64_t>::max()));
  auto stored = co_await context->queue.record_handled(std::move(row), most);
  if (!stored) {
    // Every text handled while the database is away fails so: at most one
    // line a second, each counting those told at DEBUG since the one before.
    const auto unlogged = context->unrecorded_lines.admit();
    VLOG(unlogged ? common::log::Level::Error : common::log::Level::Debug, kTarget,
         {{"sender_key_id", key.first},
          {"message_id", key.second},
          {"error", stored.error().message()},
          {"unlogged", unlogged.value_or(0)}},
         "handled durable text not recorded; left unacknowledged, its sender's retry hands it on again");
    context->deliveries.end(key);
    handover->recorded(false);
    co_return;
  }
  handover->recorded(true);
  // A copy of these bytes is answered from its pair while the replay window
  // holds it, whatever the ledger (of any size) still holds.
  context->verifier.judge(key.first, text.nonce, PairVerdict::acknowledged());
  (void)co_await acknowledge(*context, key.first, text.body_hash, text.transport_id, now, text.answer_route);
  context->deliveries.end(key);
}

// What a hand-over does once every consumer answered. Holds the context
// only weakly: a text a subscriber keeps must not keep the transport alive.
// A text handled leaves the in-progress bound at once for a settling place
// (while one is free) and is recorded and acknowledged on a task of its own;
// one that is not acknowledged (acknowledged_to_sender) is done.
// A text handled but not acknowledged leaves no record: its pair's verdict
// in the replay window is what tells a copy of it that it was handled (as
// it tells it of a recorded one once the ledger no longer holds it).
Handover::Settled on_settled(const DispatchContext& context, const DurableText& durable, const Arrival& arrival) {
  return [weak = context.self,
          text = Settling{
              durable.key, arrival.body_hash, arrival.transport_id, durable.resendable_until, arrival.answer_route,
              acknowledged_to_sender(context, durable, arrival.acknowledgement_unwanted), arrival.envelope.nonce,
              arrival.envelope.sent_at}](bool handled, const std::shared_ptr<Handover>& handover) {
    auto alive = weak.lock();
    if (!alive) {
      handover->recorded(false);
      return;
    }
    if (handled && !text.acknowledged) alive->verifier.judge(text.key.first, text.nonce, PairVerdict::acknowledged());
    if (handled && text.acknowledged) {
      (void)alive->deliveries.settle(text.key);
      if (alive->runtime.spawn(settle_handled(alive, text, handover), common::SpawnOptions{"wendril.durable_settle"}))
        return;
    }
    alive->deliveries.end(text.key);
    handover->recorded(false);
  };
}

// The InlineText handler as one consumer of a durable text, on a task of its
// own: dispatch hands over and goes on.
common::Task<void> run_durable_handler(ErasedHandler handler, model::WendrilEnvelope env, InboundContext from,
                                       std::shared_ptr<const DispatchContext> context,
                                       std::shared_ptr<DeliveryReceipt> receipt) {
  HandlerResult handled = tl::unexpected(model::HandlerError(model::handler_error::Storage{"not run"}));
  try {
    handled = co_await context->call_handler(handler, std::move(env), std::move(from));
  } catch (...) {
    receipt->failed();
    throw;
  }
  if (handled) {
    receipt->handled();
    co_return;
  }
  VLOG_ERROR(kTarget, {{"message_type", "InlineText"}, {"error", handled.error().message()}}, "handler error");
  receipt->failed();
}

}  // namespace

// One durable text's place with its consumers, held from its acceptance
// until it is handed over; given back when the dispatch ends first.
class DurablePlace {
 public:
  static tl::expected<std::shared_ptr<DurablePlace>, DispatchRefusal> take(const DispatchContext& context,
                                                                           const DurableText& durable,
                                                                           const model::Digest32& body_hash) {
    auto handler = context.handlers.handler_for(model::MessageType::InlineText);
    auto slots = context.subscribers.reserve_durable();
    if (!slots) return tl::unexpected(DispatchRefusal(dr::ConsumerFull{}));
    if (slots->size() == 0 && !handler) return tl::unexpected(DispatchRefusal(dr::NoConsumer{}));
    if (!context.deliveries.begin(durable.key, body_hash))
      return tl::unexpected(DispatchRefusal(dr::DeliveryBusy{"too many durable texts in progress"}));
    return std::shared_ptr<DurablePlace>(
        new DurablePlace(context.hold(), durable, std::move(*slots), std::move(handler)));
  }
  DurablePlace(const DurablePlace&) = delete;
  DurablePlace& operator=(const DurablePlace&) = delete;
  ~DurablePlace() {
    if (!handed_) context_->deliveries.end(durable_.key);
  }

  // To every consumer at once; the acknowledgement follows their answers.
  void hand_over(const Arrival& arrival) {
    handed_ = true;
    const model::WendrilEnvelope& env = arrival.envelope;
    auto handover = std::make_shared<Handover>(slots_.size() + (handler_ ? 1 : 0),
                                               on_settled(*context_, durable_, arrival),
                                               !durable_.by_nonce);
    if (handler_) {
      auto receipt = handover->receipt();
      if (!context_->runtime.spawn(run_durable_handler(*handler_, env, arrival.handler_context(), context_, receipt),
                                   common::SpawnOptions{"wendril.durable_handler"}))
        receipt->failed();
    }
    slots_.deliver(env.signing_key_id, durable_.text, *handover);
  }

  // The ledger is asked only once the sender has its answer (deliver_text).
  void ask_ledger_later() { ledger_unasked_ = true; }
  bool ledger_unasked() const { return ledger_unasked_; }

 private:
  DurablePlace(std::shared_ptr<const DispatchContext> context, const DurableText& durable, DurableSlots slots,
               std::optional<ErasedHandler> handler)
      : context_(std::move(context)), durable_(durable), slots_(std::move(slots)), handler_(std::move(handler)) {}
  std::shared_ptr<const DispatchContext> context_;
  DurableText durable_;
  DurableSlots slots_;
  std::optional<ErasedHandler> handler_;
  bool handed_ = false;
  bool ledger_unasked_ = false;
};

namespace {

// A message id (or a nonce) its sender used for another body: no attempt of
// this one is acknowledged or handed on as if it were that message.
DispatchRefusal reused_key(const DurableText& durable) {
  const std::string what = durable.by_nonce ? "nonce " + durable.key.second.substr(kNonceKeyPrefix.size())
                                            : "message_id " + durable.key.second;
  return dr::Verify{model::verify_error::SchemaInvalid{fmt::format("{} already names another body", what)}};
}

// What the ledger of handled messages says of an attempt of a durable text,
// decided here alone (its callers differ only in when they ask, and so in
// what an unreadable ledger leads to): not held; that very text handled,
// which is acknowledged again and not handed on; its key used for another
// body, which is refused as schema_invalid; or unreadable, with why.
struct LedgerAnswer {
  enum class Kind : std::uint8_t { not_held, handled, reused_key, unreadable };
  Kind kind = Kind::not_held;
  std::string error;  // unreadable: the ledger's failure
};

common::Task<LedgerAnswer> ask_ledger(const DispatchContext& context, const Arrival& arrival) {
  using K = LedgerAnswer::Kind;
  const DurableText& durable = *arrival.durable;
  auto found = co_await context.queue.find_handled(durable.key.first, durable.key.second);
  if (!found) co_return LedgerAnswer{K::unreadable, found.error().message()};
  if (!*found) co_return LedgerAnswer{K::not_held, {}};
  const std::vector<std::uint8_t>& handled = (*found)->body_sha256;
  const bool same = std::equal(arrival.body_hash.begin(), arrival.body_hash.end(), handled.begin(), handled.end());
  co_return LedgerAnswer{same ? K::handled : K::reused_key, {}};
}

// The ledger asked before the sender is answered: none when it does not
// hold the message; one that cannot be read refuses the attempt for now.
common::Task<Ending> answer_if_handled(const DispatchContext& context, const Arrival& arrival,
                                       const VerdictGuard& guard) {
  using K = LedgerAnswer::Kind;
  const DurableText& durable = *arrival.durable;
  const LedgerAnswer ledger = co_await ask_ledger(context, arrival);
  // A copy of a text handled in this process, which the ledger no longer
  // holds (its oldest rows gone for newer ones) or never held (handled
  // without a record): its pair's verdict tells.
  const bool handled_here =
      arrival.seen_before && arrival.seen_before->state() == PairVerdict::State::acknowledged;
  switch (ledger.kind) {
    case K::not_held:
      if (!handled_here) co_return std::nullopt;
      break;
    case K::unreadable:
      co_return refuse(context, guard, arrival.transport_id,
                       dr::DeliveryBusy{fmt::format("handled messages unreadable: {}", ledger.error)}, &durable);
    case K::reused_key: co_return refuse(context, guard, arrival.transport_id, reused_key(durable), &durable);
    case K::handled: break;
  }
  guard.taken();
  // Its pair, remembered from here on, tells its copies that it was handled.
  guard.acknowledged();
  DispatchOutcome again = ended(End::already_handled);
  // One whose sender declined its acknowledgement is not acknowledged.
  if (acknowledged_to_sender(context, durable, arrival.acknowledgement_unwanted))
    again.acknowledged = co_await acknowledge(context, durable.key.first, arrival.body_hash, arrival.transport_id,
                                              arrival.arrival_time, arrival.answer_route);
  co_return again;
}

common::Task<Ending> accept_text(const DispatchContext& context, Arrival& arrival, const VerdictGuard& guard) {
  if (!arrival.durable) {
    // Not a text at all, unless it answers an earlier send (whose body
    // nothing reads): refused before its pair is kept, so that a copy is
    // refused alike.
    if (!arrival.envelope.in_reply_to)
      if (auto text = model::read_inline_text(arrival.envelope.body); !text)
        co_return refuse(context, guard, arrival.transport_id,
                         dr::Verify{model::verify_error::SchemaInvalid{
                             fmt::format("InlineText body parse: {}", text.error().message())}});
    co_return co_await accept_once(context, arrival, guard);
  }
  const DurableText& durable = *arrival.durable;
  const model::WendrilEnvelope& env = arrival.envelope;
  Ending answered;
  std::optional<DispatchRefusal> not_yet;
  if (auto held = context.deliveries.body_of(durable.key)) {
    // Another attempt of a message its consumers hold: taken, and nothing
    // more done (its acknowledgement follows their answers).
    if (*held != arrival.body_hash) {
      answered = refuse(context, guard, arrival.transport_id, reused_key(durable), &durable);
    } else {
      guard.taken();
      answered = ended(End::in_progress);
    }
  } else {
    auto place = DurablePlace::take(context, durable, arrival.body_hash);
    if (place)
      arrival.place = std::move(*place);
    else
      not_yet = std::move(place.error());
    // The copy's pair was looked up before its signature was checked; the
    // first may have been handled since, and left its consumers: its pair
    // says so now (marked before the first let go of its place).
    if (arrival.seen_before)
      if (auto now = context.verifier.verdict(env.signing_key_id, env.nonce, arrival.arrival_time))
        arrival.seen_before = now;
    if (!durable.by_nonce || arrival.seen_before)
      answered = co_await answer_if_handled(context, arrival, guard);
    else if (arrival.place && acknowledged_to_sender(context, durable, arrival.acknowledgement_unwanted))
      arrival.place->ask_ledger_later();
  }
  // A copy of these very bytes (the ledger knows a nonce-keyed text by them
  // alone) is a replay when it is answered without being handed on (held,
  // or handled before); one handed on again (its consumers did not handle
  // it) is a delivery, not a replay.
  const bool copy = arrival.seen_before || (answered && answered->end == End::already_handled && durable.by_nonce);
  if (copy && answered && !answered->refusal) count_replay(context);
  auto remember = [&] {
    const auto pair = context.verifier.record(env.signing_key_id, env.nonce, arrival.arrival_time, env.sent_at);
    if (pair == ReplayWindow::Answer::fresh) guard.remembered(env.signing_key_id, env.nonce);
    return pair;
  };
  if (answered) {
    if (!arrival.seen_before) (void)remember();
    co_return answered;
  }
  if (not_yet) co_return refuse(context, guard, arrival.transport_id, std::move(*not_yet), &durable);
  // Now remember the pair; one remembered already (a copy of an attempt that
  // was not handled, or a twin verified meanwhile) goes on with this place.
  if (arrival.seen_before) co_return std::nullopt;
  if (auto refusal = refused_pair(context, remember(), env.sent_at))
    co_return refuse(context, guard, arrival.transport_id, std::move(*refusal), &durable);
  co_return std::nullopt;
}

// The ledger asked after a text keyed by its nonce was answered: none when
// it holds nothing, or cannot be read (the text is handed on: a second
// hand-over of a copy from before a restart is the lesser harm than a text
// lost).
common::Task<std::optional<Delivered>> handled_before(const DispatchContext& context, const Arrival& arrival) {
  using K = LedgerAnswer::Kind;
  const DurableText& durable = *arrival.durable;
  const LedgerAnswer ledger = co_await ask_ledger(context, arrival);
  switch (ledger.kind) {
    case K::not_held: co_return std::nullopt;
    case K::unreadable:
      VLOG_WARN(kTarget,
                {{"sender_key_id", durable.key.first}, {"message_id", durable.key.second}, {"error", ledger.error}},
                "handled messages unreadable; the text is handed on");
      co_return std::nullopt;
    case K::reused_key: {
      DispatchOutcome refused = refuse(context, VerdictGuard(nullptr), arrival.transport_id, reused_key(durable));
      co_return Delivered{End::refused, false, std::move(refused.refusal)};
    }
    case K::handled: break;
  }
  count_replay(context);
  co_return Delivered{End::already_handled, true};
}

common::Task<Delivered> deliver_text(const DispatchContext& context, Arrival& arrival, ArrivalTurn* turn) {
  if (!arrival.place) co_return co_await deliver_to_handler(context, arrival, turn);
  if (arrival.place->ledger_unasked()) {
    if (auto known = co_await handled_before(context, arrival)) {
      if (turn) turn->pass();
      co_return std::move(*known);
    }
  }
  if (turn) co_await turn->reached();
  arrival.place->hand_over(arrival);
  if (turn) turn->pass();
  co_return Delivered{End::delivered};
}

}  // namespace

const KindEntry kInlineTextKind{accept_text, nullptr, deliver_text};

}  // namespace wendril::runtime::dispatch

VISTREL_FRAME_DELETE_WARNING_ON
