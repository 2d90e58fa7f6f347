#pragma once
// Inbound dispatch: what happens to the bytes a transport received, from the
// size check to the handler. dispatch_inbound judges one envelope against the
// transport's dispatch context (dispatch_context.hpp) in three parts:
//
//   1. the classification (classification.hpp): size, strict reading,
//      destination, the age of `sent_at`, replay, the signer known to the
//      directory and in force, the hybrid signature;
//   2. the envelope's acceptance (its pair remembered, or, for a durable
//      text, its place with its consumers and its ledger's answer), then the
//      sender's admission (cohort scope by the engine's directory rule,
//      trust), then its message kind's entry: its gate and what its arrival
//      completes or emits (content integrity and the fetch it answers, the
//      accord-carrier gate, attestations and withdraws through the durable
//      queue, reach); an answer (`in_reply_to`, or a refusal or
//      attestation naming one of this node's texts in its body) then
//      settles what it answers (the wait of an ephemeral text's sender, the
//      durable row: acknowledged, or moved as its refusal says) and goes no
//      further; anything else goes to its consumers;
//   3. the acknowledgement of what a handler took.
//
// An envelope delivered to a handler, and carrying no `in_reply_to`, is
// acknowledged to its signer once, directly, by a DeliveryAttestation whose
// `in_reply_to` is the SHA-256 of its body text, whether its sender queued it
// asking for one or not (nothing in the envelope tells). The acknowledgement
// is signed before dispatch returns and sent on a task of its own, so that
// dispatch does not wait for the post that carries it (see DispatchOutcome).
// What dispatch signs carries its arrival time, but for a durable text's
// acknowledgement, which carries the time the text was recorded. Its own
// judgement of an envelope reads no clock but that arrival time (the
// directory judges a signer in force by its own); it reads the wall clock
// for what it records or tells: a durable text's ledger row, the probe
// observer's window, the queue row of an attestation it emits, the events
// it publishes and the reach a DeliveryAttestation records.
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
// bound (the handled_ledger_capacity texts sent last kept, the texts sent
// first going first, at most a thirty-second more rows held) and
// cannot meet: a message id is a UUID's text, which never begins "nonce:". A
// nonce-keyed row is kept until its envelope's sent_at plus the skew (the
// same bytes are refused as too old after that), a message id's for the
// text's 24-hour lifetime plus the skew. So a text is handed on at least
// once across crashes of either side, and never twice while the receiver's
// database survives, except the text whose consumers returned just before a
// crash that came before its record, and one whose row the ledger's bound
// evicted (sent first, past handled_ledger_capacity) while its
// sender still sent it again.
//
// What a text costs its sender: the answer waits for nothing stored. A text
// keyed by its nonce whose pair the replay window did not hold (no copy of
// those bytes reached this process) is answered as soon as its pair is
// remembered, and the ledger asked after, before the hand-over (for one
// that is recorded and acknowledged; one handed on alone, below, is not
// looked up): only a copy from before a restart (or from another process
// over the same database) can be there; such a copy is then acknowledged
// again and not handed on, one whose nonce names another body is counted
// schema_invalid and goes nowhere, and a ledger that cannot be read lets
// the text be handed on. Once
// its consumers answered, a text leaves the in-progress bound (deliveries.hpp)
// while it is recorded and acknowledged, and its consumers do not wait for a
// nonce-keyed text's record (it tells only a copy of the same bytes after a
// restart). With acknowledge_texts_without_message_id off, a text keyed by
// its nonce is handed on alone: no record, no acknowledgement. Over a
// transport that gives a way back (the mesh) a text is acknowledged the
// same way, once handled, and a text keyed by its nonce whose sender said
// it waits on the transport's answer (answer_awaited) is attested besides
// when its verdict is given, by an attestation that carries no in_reply_to
// (dispatch_inbound below); so is each copy of it, by its own verdict. One
// whose sender itself said it waits on its transport's answer alone
// (acknowledgement_declined_by: this system's own ephemeral text, from the
// key the connection or the link proved; or answer_awaited over a way back,
// where its attestation and its acknowledgement would both go back to who
// sent it, proven or not, so that it gets one answer) is handed on alone
// too; a text naming a message id is recorded and acknowledged whatever its
// sender said.
// A text handed on alone leaves no record: once its consumers handled it,
// its pair's verdict in the replay window is marked acknowledged, and a copy
// of it while the window holds the pair is taken and not handed on again
// (one whose consumers did not handle it is handed on again).
//
//   auto outcome = co_await dispatch_inbound(wendril.dispatch_context(), "http", bytes, common::utc_now());
//   if (outcome.refusal) ... outcome.refusal->reason() ... outcome.refusal->for_now() ...
//
// A refused envelope changes nothing stored: no queue row, no detection
// record, no handler call; only the byte and failure counters move and a
// line is logged (ERROR for a refusal of the envelope as it stands, WARN
// for one for now). An envelope its sender's admission or its kind's gate
// drops ends with its refusal too (cohort_scope_violation,
// trust_short_circuit, accord_refused, the ContentBody gate's reason),
// logged and counted by that step. A step that cannot read what it needs
// (the accord holders, the sender's metadata for a scope only it could
// admit, the trust scorer) judges nothing and signs nothing: the envelope is
// refused for now (verify_unavailable), counted and logged as such.
// Nothing is sent to the sender of a refused envelope except its answer
// from the verdict: for now, or for good with the reason; the transport
// that delivered it answers it (HTTPS by its status), or, over a way back
// (the mesh), dispatch answers a refused InlineText with its refusal
// (dispatch_inbound below).
//
// Replay rule: a (signing key, nonce) pair is remembered only once the
// envelope's signature has verified, so unsigned junk cannot push real pairs
// out and a forger who sees a nonce first cannot make the genuine envelope
// look like a replay. The pair keeps the verdict its envelope was then given
// (PairVerdict, a byte of the pair's place in the window): a copy of the
// envelope is counted as replay_detected, goes no further, and hears what
// the first heard: taken where it was taken (and, when it was acknowledged
// and the copy's signature holds again, the acknowledgement is sent again:
// the sender resends only what it never heard acknowledged, and without a
// fresh answer its durable row could never end delivered); refused again,
// for the same reason and so with the same status, where it was refused as
// it stood; for now (not_judged) while the first is still being judged, so
// that no copy is answered before its first's verdict is known. A refusal
// for now keeps no verdict: the pair is forgotten, and a copy is judged
// afresh, as the same bytes may pass later. A durable text's copies are
// answered by its ledger instead, or, handed on alone, by its pair's
// verdict (above), and one neither tells of goes on as the first did: a copy of a text refused as it stood (by its
// sender's admission) is refused there again, for the same reason. A pair
// stays remembered for as long as an envelope carrying it could still pass
// the `sent_at` check (its `sent_at` plus the allowed skew); a window full
// of such live pairs refuses new envelopes with a retryable refusal instead
// of forgetting one (its bound, replay_cache_capacity pairs of at most 40
// bytes, verdicts included, is inbound_verifier.hpp's), and a pair whose
// expiry the window's clock (the latest instant any dispatch judged by) has
// passed is refused as out of window (sent_at_out_of_window): the window may
// have forgotten it already, and could not tell its replay.
//
// Envelopes of one sender are dispatched at once (the run loop's bound is
// on all dispatches, not per sender): their lookups, signature work and
// handlers overlap. Only the step whose order a consumer sees keeps the
// order the envelopes arrived in: the hand-over of texts to the inline-text
// subscribers (ArrivalOrder).
//
// Thread-safety: every member from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/task.hpp"
#include "common/time.hpp"
#include "wendril/runtime/arrival_order.hpp"
#include "wendril/runtime/dispatch_context.hpp"
#include "wendril/runtime/dispatch_outcome.hpp"
#include "wendril/runtime/inbound_verifier.hpp"

namespace wendril::runtime {

class DispatchVerdict;
class AnswerRoute;

// The one entry for every received envelope. Never fails towards its caller.
// `verdict`, when given, is set as soon as the envelope's fate is known:
// taken once its signature held, its pair was remembered, its sender was
// admitted and its kind's gate let it through, retry_later or refused with
// the refusal's reason wherever dispatch ended it (verification,
// acceptance, admission, the gate); a copy gets its first's (see the replay
// rule); one dispatch could not judge goes unset (retry_later,
// "not_judged"). `turn`, when given, is the envelope's place in its sender's
// order: its text reaches the subscribers after the texts that arrived
// before it, and the turn is passed as soon as nothing of the envelope can
// reach them any more (for any other envelope, once it is classified).
// `answer_route`, when given (its transport's way back to the sender, the
// mesh's link), carries what dispatch answers to the envelope: an
// InlineText that answers nothing is answered when its verdict is given,
// where HTTPS answers its request: refused (a DeliveryRefusalAttestation
// naming dispatch's reason) whatever its key, attested (a
// DeliveryAttestation) when it is keyed by its nonce, taken and
// `answer_awaited`; neither carries in_reply_to, both name the text in
// their body. It is acknowledged that way once handled (a
// DeliveryAttestation whose in_reply_to is its body's hash), as the rule
// above says. A copy is answered over its own way back with what it hears
// (the replay rule), since the first's answer may have been lost on a way
// that has closed since. An answer to an envelope whose signature held goes
// by the transport's own send when the way back has closed; one whose
// signature did not hold goes only the way back.
// `acknowledgement_declined_by`: the key its transport proved the sender
// to be, when that sender said it waits on the transport's answer alone
// (InboundEnvelope::acknowledgement_unwanted); heeded when the envelope is
// that key's. `answer_awaited`: the sender said so, proven or not.
// `context` and its owner outlive the dispatch (the caller holds them).
common::Task<DispatchOutcome> dispatch_inbound(const DispatchContext& context, std::string transport_id,
                                               std::vector<std::uint8_t> bytes, common::UtcTime arrival_time,
                                               std::shared_ptr<DispatchVerdict> verdict = nullptr,
                                               std::shared_ptr<ArrivalTurn> turn = nullptr,
                                               std::shared_ptr<AnswerRoute> answer_route = nullptr,
                                               std::optional<std::string> acknowledgement_declined_by = std::nullopt,
                                               bool answer_awaited = false);

}  // namespace wendril::runtime
