#pragma once
// What a host's binding reads of a running Wendril object at its own pace:
// the inline texts of one subscription, network events of one category and
// the verified feed, each bounded so that a slow reader costs no memory
// beyond its bound. When a reader falls behind, the oldest items go and are
// counted (dropped()); nothing ever waits for the reader. The exception is a
// durable text, which comes with a receipt: every text that answers nothing
// (its sender may be waiting for its acknowledgement: one sent with
// send_durable_inline_text, or by a peer that names no message id). It is
// never dropped, a full feed refuses it to its sender, who sends it again
// later, and it is acknowledged to its sender only once the reader settles
// it handled.
//
//   auto feed = InlineTextFeed::open(wendril, 1024);
//   while (auto text = feed->next()) {             // a plain thread, not a runtime one
//     ... use it ...
//     InlineTextFeed::settle(*text, ok);           // ok: handled; a durable one is then recorded
//   }
//   feed->close();                                 // next() answers what is queued, then none
//
//   auto events = EventFeed::network(*wendril, runtime::EventCategory::all);
//   events->next([](std::optional<EventFeed::Item> item) { ... });   // runs on a runtime thread
//
// Ownership: shared (std::shared_ptr); a feed never keeps the Wendril object
// alive, and ends when the object goes. Thread-safety: every member from any
// thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "common/export.hpp"
#include "wendril/runtime/events.hpp"
#include "wendril/runtime/handlers.hpp"
#include "wendril/runtime/wendril.hpp"

namespace wendril::host {

inline constexpr std::size_t kDefaultFeedBound = 1024;
// The longest InlineTextFeed::settle waits for a durable text's record.
inline constexpr std::chrono::milliseconds kFeedSettleWait{5000};

class VISTREL_EXPORT InlineTextFeed {
 public:
  // A new subscriber of the object's inline texts (refused with a bound of 0).
  static std::shared_ptr<InlineTextFeed> open(const std::shared_ptr<const runtime::Wendril>& wendril,
                                              std::size_t bound = kDefaultFeedBound);
  ~InlineTextFeed();

  std::uint64_t id() const;
  // The next text, waiting for it; none once the feed is closed (or the
  // object gone) and what was queued has been read. Not on a runtime thread.
  std::optional<runtime::InlineText> next();
  // Reports what the reader made of a text next() gave: handled, or not (the
  // sender of a durable one then retries it). For a durable text handled
  // that names a message id, returns once it is recorded as handled (at
  // most kFeedSettleWait), so that a crash of this process after the call
  // hands that text on no second time; one keyed by its nonce returns at
  // once. A text without a receipt needs no settling. A durable one let go
  // unsettled was not handled, as an unanswered receipt says
  // (runtime/deliveries.hpp): nothing is acknowledged, and its sender's next
  // attempt is handed on again. Not on a runtime thread.
  static void settle(runtime::InlineText& text, bool handled);
  // Ephemeral texts lost to a full feed.
  std::uint64_t dropped() const;
  // Texts next() has handed out.
  std::uint64_t taken() const;
  // Unsubscribes; idempotent. True when this call ended a subscription that
  // was still taking texts (not closed before, its object still there).
  bool close();

  struct State;
  explicit InlineTextFeed(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class VISTREL_EXPORT EventFeed {
 public:
  using Item = std::variant<runtime::NetworkEvent, runtime::VerifiedFeedItem>;
  // Sees what is published after the call.
  static std::shared_ptr<EventFeed> network(const runtime::Wendril& wendril, runtime::EventCategory category);
  static std::shared_ptr<EventFeed> verified(const runtime::Wendril& wendril);
  ~EventFeed();

  // Starts one receive; `done` runs on a runtime thread with the next item,
  // or none once the source has closed. False (nothing started) while a
  // receive is still pending or the runtime refuses the task.
  bool next(std::function<void(std::optional<Item>)> done);
  // Items the source overwrote before this reader took them.
  std::uint64_t dropped() const;

  struct State;
  explicit EventFeed(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wendril::host
