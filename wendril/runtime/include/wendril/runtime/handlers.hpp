#pragma once
// Where a verified envelope's body goes: the handler registered for its
// message type (at most one per type; the last registration wins), or, for
// InlineText, every inline-text subscriber.
//
// A handler is called with the envelope, what dispatch learnt of it (the
// InboundContext) and the Wendril object, and answers the response bytes or
// a HandlerError; wendril/runtime/typed_handler.hpp
// adapts a handler of typed requests and responses.
//
// Subscribers each get a bounded stream (kInlineTextStreamCapacity texts
// unless they ask for another bound): delivery never waits. A subscriber that
// does not keep up loses the ephemeral texts that do not fit (the newest, or
// with Overflow::drop_oldest the oldest ephemeral one it holds), and its
// stream counts them. A durable text (deliveries.hpp) is never dropped: it
// is handed over only when every stream has room for it (reserve_durable),
// else refused to its sender, who retries; it comes with a receipt the
// consumer answers (a receipt let go unanswered counts as not handled, and
// the sender sends the text again).
//
// What the transport itself does with a message kind at dispatch (its gate,
// what its arrival completes or emits, the durable hand-over of a text) is
// not registered here: it is the kind's entry in the table of message kinds
// beside this registry (wendril/runtime/src/message_kinds.hpp).
//
// Ownership: the registry owns the handlers registered with it and hands out
// copies; a subscriber's stream is shared (std::shared_ptr) by the subscriber
// and the subscribers' list until it unsubscribes, and a stream dropped with
// durable texts still in it leaves them unhandled.
// Thread-safety: every member from any thread; locks are held only for one
// map update or one delivery pass, never across a wait.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/export.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "verification/hybrid_verify.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/wendril_error.hpp"
#include "wendril/runtime/deliveries.hpp"

namespace common {
class Wakeup;
}

namespace wendril::runtime {

class Wendril;

// What dispatch knows of a verified envelope when it hands it to a handler.
struct InboundContext {
  std::string sender_key_id;  // the envelope's signing_key_id
  verification::HybridVerifyOutcome verification;
  std::string transport_id;  // the transport that received it
  model::Digest32 body_hash{};
  common::UtcTime arrival{};  // as the inbound loop passed it to dispatch
};

using HandlerResult = common::Result<std::vector<std::uint8_t>, model::HandlerError>;
using ErasedHandler = std::function<common::Task<HandlerResult>(model::WendrilEnvelope, InboundContext, Wendril)>;

class HandlerRegistry {
 public:
  void register_handler(model::MessageType type, ErasedHandler handler);
  // A copy of the handler for `type`, or none.
  std::optional<ErasedHandler> handler_for(model::MessageType type) const;

 private:
  mutable std::mutex mutex_;
  std::map<model::MessageType, ErasedHandler> handlers_;
};

inline constexpr std::size_t kInlineTextStreamCapacity = 1024;

struct InlineText {
  std::string sender_key_id;
  std::string text;
  // A durable text's receipt (deliveries.hpp); none for an ephemeral one.
  std::shared_ptr<DeliveryReceipt> receipt;
};

// What a full stream does with one more ephemeral text.
enum class Overflow : std::uint8_t { drop_newest, drop_oldest };

// One subscriber's stream.
class InlineTextStream {
 public:
  explicit InlineTextStream(std::size_t capacity = kInlineTextStreamCapacity,
                            Overflow overflow = Overflow::drop_newest);
  // The durable texts it still holds were not handled.
  ~InlineTextStream();
  InlineTextStream(const InlineTextStream&) = delete;
  InlineTextStream& operator=(const InlineTextStream&) = delete;

  // The next text; none once the subscriber is unregistered and the stream drained.
  common::Task<std::optional<InlineText>> next();
  std::optional<InlineText> try_next();
  // The same for a plain thread (never one of the runtime's): waits at most
  // `limit`; none when nothing came in time or the stream has ended.
  std::optional<InlineText> next_within(std::chrono::milliseconds limit);
  // Unregistered and drained: nothing more will come.
  bool ended() const;
  // Ephemeral texts lost because the stream was full.
  std::uint64_t dropped() const;
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  friend class InlineTextSubscribers;
  friend class DurableSlots;
  bool offer(InlineText text);
  bool has_room() const;
  // Room for one durable text, held until commit() or release().
  bool reserve();
  void release();
  void commit(InlineText text);
  void close();
  void woken();

  const std::size_t capacity_;
  const Overflow overflow_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<InlineText> queue_;
  std::size_t reserved_ = 0;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
  std::shared_ptr<common::Wakeup> wakeup_;
};

// Room for one durable text in every stream that was held when it was taken
// (possibly none); gives back what it did not use. Move-only.
class DurableSlots {
 public:
  DurableSlots() = default;
  explicit DurableSlots(std::vector<std::shared_ptr<InlineTextStream>> streams) : streams_(std::move(streams)) {}
  DurableSlots(DurableSlots&&) noexcept = default;
  DurableSlots& operator=(DurableSlots&&) noexcept;
  ~DurableSlots();
  std::size_t size() const noexcept { return streams_.size(); }
  // The text into every reserved stream, each with a receipt of `handover`.
  void deliver(const std::string& sender_key_id, const std::string& text, Handover& handover);

 private:
  void release_all();
  std::vector<std::shared_ptr<InlineTextStream>> streams_;
};

class InlineTextSubscribers {
 public:
  // Ids start at 1 and are never reused; a capacity of 0 counts as 1.
  std::pair<std::uint64_t, std::shared_ptr<InlineTextStream>> subscribe(
      std::size_t capacity = kInlineTextStreamCapacity, Overflow overflow = Overflow::drop_newest);
  // True when a subscriber with that id was removed; its stream ends.
  bool unsubscribe(std::uint64_t id);
  VISTREL_EXPORT std::size_t count() const;
  // Hands the (ephemeral) text to every subscriber whose stream is still
  // held; drops subscribers nobody holds any more. How many streams took it.
  std::size_t deliver(const std::string& sender_key_id, const std::string& text);
  // Room for one durable text in every stream still held, or none when one
  // of them is full (then nothing is held).
  std::optional<DurableSlots> reserve_durable();
  // Whether a durable text would find a consumer with room now (it may not,
  // a moment later): every stream still held has room, and there is one, or
  // `other_consumer` (the InlineText handler) takes it.
  bool room_for_durable(bool other_consumer) const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::weak_ptr<InlineTextStream>> streams_;
};

}  // namespace wendril::runtime
