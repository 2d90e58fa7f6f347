#pragma once
// The acknowledgement of a delivered envelope: a DeliveryAttestation, signed
// with the transport's envelope signer, whose in_reply_to is the delivered
// body's hash, sent directly to the envelope's signer once. The post waits
// for the peer's answer, which the dispatch that delivered the envelope has
// no use for: it goes on a task of its own, at most
// kMaxAcknowledgementSends at once (past them, acknowledge() sends it
// itself). The answers a verdict earns over a transport that gave a way back
// (VerdictGuard, dispatch_steps.hpp) are made and sent here too, sharing
// those places: the delivery attestation that dispatch took the text, or a
// DeliveryRefusalAttestation whose reason is dispatch_refused with
// dispatch's reason name and text. Neither carries in_reply_to, since any
// envelope that does settles its sender's queue row as delivered: each names
// the text in its body (announcement_canonical_hash_base64), where this
// system's sender finds it (answers.hpp).
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "common/task.hpp"
#include "common/time.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/runtime/dispatch_context.hpp"

namespace wendril::runtime::dispatch {

// A place among a bounded number of tasks in the background, given back when
// the task ends or is dropped unstarted (its frame holds the place).
class BackgroundPlace {
 public:
  // None when `limit` places are taken.
  static std::shared_ptr<BackgroundPlace> take(std::atomic<std::size_t>& taken, std::size_t limit);
  BackgroundPlace(const BackgroundPlace&) = delete;
  BackgroundPlace& operator=(const BackgroundPlace&) = delete;
  ~BackgroundPlace() { taken_.fetch_sub(1); }

 private:
  explicit BackgroundPlace(std::atomic<std::size_t>& taken) : taken_(taken) {}
  std::atomic<std::size_t>& taken_;
};

// Acknowledges the body `body_hash` that `signer_key_id` sent over
// `transport_id`, attested at `at`: over `back`, the way the envelope came,
// while it is open, else by the first transport. True once the
// acknowledgement is signed and on its way (see
// DispatchOutcome::acknowledged).
common::Task<bool> acknowledge(const DispatchContext& context, const std::string& signer_key_id,
                               const model::Digest32& body_hash, const std::string& transport_id,
                               const common::UtcTime& at, std::shared_ptr<AnswerRoute> back = nullptr);

}  // namespace wendril::runtime::dispatch
