#pragma once
// The first steps of inbound dispatch as one judgement of an envelope's
// bytes, against the verifier's state alone: whether the envelope goes on,
// and what the later steps need of it. The steps, cheapest first:
//
//   1. size: no reading of a buffer above the verifier's limit;
//   2. the strict reading: depth, repeated members, trailing bytes;
//   3. destination: the verifier's local key id, byte for byte;
//   4. age: `sent_at` within the allowed skew of `arrival_time` either way,
//      so that the replay window need hold a pair no longer than that;
//   5. replay: the window looked up only (dispatch records the pair once it
//      accepts the envelope, so unsigned junk cannot push real pairs out);
//      a copy of an envelope the window holds a verdict for goes no further
//      and is answered with that verdict (taken, refused again for the same
//      reason, for now while the first is still being judged), except a
//      copy of an acknowledged envelope, whose acknowledgement goes again
//      once its signature holds, and a durable text, whose copies go on to
//      its ledger (or, for one handed on without record, to its pair's
//      verdict, acknowledged once its consumers handled it);
//   6. the signer known to the directory and in force, asked before
//      anything is built from the body (a stranger's body costs no more
//      than its own bytes), then the canonical bytes and the hybrid
//      signature, checked with the keys that lookup found: an envelope costs
//      the directory one lookup.
//
//   auto judged = co_await classify_envelope(bytes, arrival_time, verifier);
//   if (judged.refusal) ... judged.refusal->reason() ... judged.copy ...
//   else ... judged.envelope->message_type ... *judged.verified ...
//
// It changes nothing: no counter, no log line, no pair remembered; its only
// waits are the directory's. It reads no clock: `arrival_time` is its one
// instant. What it takes of the heap at its peak, beyond the bytes it is
// given, for an envelope whose signature does not hold (all a sender without
// the signer's key can send, its signer known or not), stays within 7 bytes
// per byte of them, however the envelope is shaped and whatever its
// characters in whichever member (a scope's id, a witness's kind or issuer,
// the body): the envelope read (its texts, a byte a byte; a read peaks
// within 3) and its canonical bytes (within 6, envelope.hpp), a durable
// text's own text made only once those are let go
// (tests/test_classification_memory.cpp). A genuine hybrid signature's
// ML-DSA-65 half is checked over a copy of those bytes.
// Thread-safety: any number at once (the verifier locks its window for each
// look-up).
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/task.hpp"
#include "common/time.hpp"
#include "verification/hybrid_verify.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/runtime/deliveries.hpp"
#include "wendril/runtime/dispatch_outcome.hpp"
#include "wendril/runtime/inbound_verifier.hpp"

namespace wendril::runtime {

// An InlineText that answers nothing. Every one is durable here, since its
// sender may be waiting for its acknowledgement (nothing in the envelope
// tells): its attempts are tied together by the message id its body names,
// or, naming none, by the nonce of its signed bytes, which a sender that
// sends them again repeats.
struct DurableText {
  DeliveryKey key;
  std::string text;
  bool by_nonce = false;
  // Until when its sender may still send those same bytes (their sent_at
  // plus the skew, after which the age check refuses them); none for a
  // message id, whose sender may send it again for its whole lifetime.
  std::optional<common::UtcTime> resendable_until;
};

// The ledger's key of a text that names no message id: "nonce:" and the
// nonce in hex, a form no message id (a UUID's text) takes.
inline constexpr std::string_view kNonceKeyPrefix = "nonce:";

// How the directory answered for the signer, when it was asked (step 6).
enum class SignerAnswer : std::uint8_t {
  not_asked,         // refused before, or a copy
  keys,              // in force, with the keys the signature was checked with
  directory_checks,  // in force; the directory hands out no keys and checked the signature itself
  refused,           // unknown, not in force, or its lookup failed
};

// What the classification found. The members are set as far as it got: the
// envelope from its reading on, the body's hash and the window's answer
// from the age check on, the durable text once the signature held (or with
// a refusal for now, whose log names who sends the text again).
struct Classification {
  std::optional<model::WendrilEnvelope> envelope;
  model::Digest32 body_hash{};
  std::optional<DurableText> durable;
  // The verdict the window holds for the envelope's pair, when it
  // remembers it: what the envelope this one repeats got.
  std::optional<PairVerdict> seen_before;
  SignerAnswer signer = SignerAnswer::not_asked;
  // The signature held: the directory's outcome. Set exactly when no refusal is.
  std::optional<verification::HybridVerifyOutcome> verified;
  std::optional<DispatchRefusal> refusal;
  // A copy that goes no further (step 5): refused as a replay, and answered
  // with `seen_before`, the verdict of the envelope it repeats.
  bool copy = false;
};

common::Task<Classification> classify_envelope(std::span<const std::uint8_t> bytes, common::UtcTime arrival_time,
                                               const InboundVerifier& verifier);

}  // namespace wendril::runtime
