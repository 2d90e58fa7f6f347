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
// durable text from its acceptance until it is settled, so that another
// attempt of it meanwhile is answered without being handed on twice. A text
// whose consumers have not all answered is in progress: at most `capacity`
// (kMaxDurableInProgress by default) are, and beyond that a new durable
// text is refused, retryably. Once its consumers answered, a text is
// settling while it is recorded and acknowledged: it gives its in-progress
// place up for one of at most `settling_capacity` (kMaxDurableSettling)
// settling places, so that the records and acknowledgements under way never
// hold back texts that consumers keep up with; only when every settling
// place is taken does a text keep its in-progress place until it is done.
//
// Thread-safety: every member from any thread. handled() with a wait blocks
// its thread and must not run on one of the runtime's threads.
#include <array>
#include <atomic>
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
// Texts past their consumers whose record and acknowledgement are under way.
inline constexpr std::size_t kMaxDurableSettling = 8192;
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
  // Set by the first answer. Not a std::once_flag: glibc's call_once ends
  // every first call with a futex wake-up, a system call a text on the
  // consumer's thread that no second answer waits for.
  std::atomic<bool> answered_{false};
};

class Handover : public std::enable_shared_from_this<Handover> {
 public:
  // Runs once, on the thread of the last answer: whether every consumer
  // handled the text, and this hand-over (for recorded()).
  using Settled = std::function<void(bool handled, const std::shared_ptr<Handover>& handover)>;

  // `record_awaited` false: a consumer's handled() never waits for the
  // record (a text keyed by its nonce, whose record only tells a copy of
  // the same bytes after a restart).
  Handover(std::size_t consumers, Settled settled, bool record_awaited = true);

  // A consumer's receipt; make exactly `consumers` of them.
  std::shared_ptr<DeliveryReceipt> receipt();
  // The settled side reports whether the text was recorded as handled.
  void recorded(bool ok);
  // Waits up to `limit` for recorded(); what it said (false also on time-out,
  // and at once when the record is not awaited and not yet made).
  bool wait_recorded(std::chrono::milliseconds limit);

 private:
  friend class DeliveryReceipt;
  // True when this answer was the last one.
  bool answer(bool handled);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t remaining_;
  bool all_handled_ = true;
  const bool record_awaited_;
  std::optional<bool> recorded_;
  Settled settled_;
};

class DeliveriesInProgress {
 public:
  using BodyHash = std::array<std::uint8_t, 32>;
  explicit DeliveriesInProgress(std::size_t capacity = kMaxDurableInProgress,
                                std::size_t settling_capacity = kMaxDurableSettling)
      : capacity_(capacity), settling_capacity_(settling_capacity) {}
  // The body of the message held under that key (in progress or settling), or none.
  std::optional<BodyHash> body_of(const DeliveryKey& key) const;
  // In progress from now; false when the key is held already or `capacity`
  // texts are in progress.
  bool begin(const DeliveryKey& key, const BodyHash& body_sha256);
  // Its consumers answered: the key moves to a settling place, and true;
  // false when every settling place is taken (it stays in progress) or the
  // key is not in progress.
  bool settle(const DeliveryKey& key);
  void end(const DeliveryKey& key);
  // Keys held, in progress and settling.
  std::size_t size() const;
  // Keys in progress: what the bound of `capacity` counts.
  std::size_t in_progress() const;

 private:
  struct Held {
    BodyHash body;
    bool settling = false;
  };
  const std::size_t capacity_;
  const std::size_t settling_capacity_;
  mutable std::mutex mutex_;
  std::map<DeliveryKey, Held> keys_;
  std::size_t settling_ = 0;
};

}  // namespace wendril::runtime
