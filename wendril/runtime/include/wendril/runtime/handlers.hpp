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
// Subscribers each get a bounded stream (kInlineTextStreamCapacity texts):
// delivery never waits; a subscriber that does not keep up loses the texts
// that do not fit, and its stream counts them.
//
// Thread-safety: every member from any thread; locks are held only for one
// map update or one delivery pass, never across a wait.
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
};

// One subscriber's stream.
class InlineTextStream {
 public:
  InlineTextStream();
  ~InlineTextStream();
  // The next text; none once the subscriber is unregistered and the stream drained.
  common::Task<std::optional<InlineText>> next();
  std::optional<InlineText> try_next();
  // Texts lost because the stream was full.
  std::uint64_t dropped() const;

 private:
  friend class InlineTextSubscribers;
  bool offer(InlineText text);
  void close();
  mutable std::mutex mutex_;
  std::deque<InlineText> queue_;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
  std::shared_ptr<common::Wakeup> wakeup_;
};

class VISTREL_EXPORT InlineTextSubscribers {
 public:
  // Ids start at 1 and are never reused.
  std::pair<std::uint64_t, std::shared_ptr<InlineTextStream>> subscribe();
  // True when a subscriber with that id was removed; its stream ends.
  bool unsubscribe(std::uint64_t id);
  std::size_t count() const;
  // Hands the text to every subscriber whose stream is still held; drops
  // subscribers nobody holds any more. How many streams took it.
  std::size_t deliver(const std::string& sender_key_id, const std::string& text);

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::weak_ptr<InlineTextStream>> streams_;
};

}  // namespace wendril::runtime
