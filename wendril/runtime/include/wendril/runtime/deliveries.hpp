#pragma once
// The durable texts a node has handed to its consumers and not yet seen
// handled. A durable text (an InlineText that answers nothing) is
// acknowledged to its sender only once every consumer it went to (each
// inline-text subscriber, the InlineText handler) has answered for it; until
// then the sender's retries of it (fresh signatures over the same body) are
// taken without being handed on again.
//
//   auto handover = std::make_shared<Handover>(2, [](bool handled, const std::shared_ptr<Handover>& h) {
//     ... record it, then h->recorded(true), then acknowledge ...
//   });
//   stream_text.receipt = handover->receipt();     // one per consumer
//   ... the consumer: receipt->handled() or receipt->failed()
//
// A receipt answers once: handled(), failed(), or, when its last holder lets
// go without answering, failed: only a consumer that says it handled the
// text has (one that throws after taking it from a stream has not, nor a
// stream or feed that drops a text it still holds). The hand-over settles
// with the last answer: handled when every consumer handled it, else not
// (nothing is acknowledged and the sender's retry is handed on again).
//
// DeliveriesInProgress holds the key (and the body's SHA-256) of every
// hand-over not yet settled, at most `capacity` of them
// (kMaxDurableInProgress by default): beyond that a new durable text is
// refused, retryably.
//
// Thread-safety: every member from any thread. handled() with a wait blocks
// its thread and must not run on one of the runtime's threads.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <utility>

#include "common/uuid.hpp"

namespace wendril::runtime {

// A durable message: its sender's signing key and the key its attempts
// share in the ledger of handled messages (its message id's text, or for a
// text that names none the "nonce:" key of its envelope, see inbound.hpp).
using DeliveryKey = std::pair<std::string, std::string>;

inline constexpr std::size_t kMaxDurableInProgress = 4096;
// How long the sender of a durable text may retry it: its queue row's lifetime.
inline constexpr std::int64_t kDurableTextTtlSeconds = 86400;

class Handover;

// One consumer's answer for one durable text.
class DeliveryReceipt {
 public:
  explicit DeliveryReceipt(std::shared_ptr<Handover> handover) : handover_(std::move(handover)) {}
  ~DeliveryReceipt();
  DeliveryReceipt(const DeliveryReceipt&) = delete;
  DeliveryReceipt& operator=(const DeliveryReceipt&) = delete;

  // The consumer has the text. When this answer settles the hand-over, waits
  // up to `for_record` until the text is recorded as handled, so that a
  // consumer that goes on to its next text only then loses at most this one
  // record in a crash. A second answer changes nothing.
  void handled(std::chrono::milliseconds for_record = std::chrono::milliseconds(0));
  // The consumer did not handle it (it failed, or dropped it unread).
  void failed();

 private:
  bool answer(bool handled);
  std::shared_ptr<Handover> handover_;
  std::once_flag answered_;
};

class Handover : public std::enable_shared_from_this<Handover> {
 public:
  // Runs once, on the thread of the last answer: whether every consumer
  // handled the text, and this hand-over (for recorded()).
  using Settled = std::function<void(bool handled, const std::shared_ptr<Handover>& handover)>;

  Handover(std::size_t consumers, Settled settled);

  // A consumer's receipt; make exactly `consumers` of them.
  std::shared_ptr<DeliveryReceipt> receipt();
  // The settled side reports whether the text was recorded as handled.
  void recorded(bool ok);
  // Waits up to `limit` for recorded(); what it said (false also on time-out).
  bool wait_recorded(std::chrono::milliseconds limit);

 private:
  friend class DeliveryReceipt;
  // True when this answer was the last one.
  bool answer(bool handled);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t remaining_;
  bool all_handled_ = true;
  std::optional<bool> recorded_;
  Settled settled_;
};

class DeliveriesInProgress {
 public:
  using BodyHash = std::array<std::uint8_t, 32>;
  explicit DeliveriesInProgress(std::size_t capacity = kMaxDurableInProgress) : capacity_(capacity) {}
  // The body of the message in progress under that key, or none.
  std::optional<BodyHash> body_of(const DeliveryKey& key) const;
  // False when the key is held already or `capacity` keys are.
  bool begin(const DeliveryKey& key, const BodyHash& body_sha256);
  void end(const DeliveryKey& key);
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<DeliveryKey, BodyHash> keys_;
};

}  // namespace wendril::runtime
