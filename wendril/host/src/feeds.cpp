#include "wendril/host/feeds.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "common/runtime.hpp"
#include "wendril/runtime/deliveries.hpp"

namespace wendril::host {

// ---- inline texts ---------------------------------------------------------------

struct InlineTextFeed::State {
  std::weak_ptr<const runtime::Wendril> wendril;
  std::uint64_t id = 0;
  // The subscriber's own bounded stream: the oldest ephemeral text goes when
  // it is full; a durable one finds no room and is refused to its sender.
  std::shared_ptr<runtime::InlineTextStream> stream;
  std::atomic<std::uint64_t> taken{0};
  std::mutex mutex;
  bool closed = false;
};

std::shared_ptr<InlineTextFeed> InlineTextFeed::open(const std::shared_ptr<const runtime::Wendril>& wendril,
                                                     std::size_t bound) {
  if (bound == 0) return nullptr;
  auto state = std::make_shared<State>();
  state->wendril = wendril;
  auto [id, stream] = wendril->inline_text_subscribers().subscribe(bound, runtime::Overflow::drop_oldest);
  state->id = id;
  state->stream = std::move(stream);
  return std::make_shared<InlineTextFeed>(std::move(state));
}

InlineTextFeed::~InlineTextFeed() { close(); }

std::uint64_t InlineTextFeed::id() const { return state_->id; }

std::optional<runtime::InlineText> InlineTextFeed::next() {
  for (;;) {
    // The object may go without unsubscribing anyone: look now and then.
    auto text = state_->stream->next_within(std::chrono::milliseconds(200));
    if (!text && (state_->stream->ended() || state_->wendril.expired())) text = state_->stream->try_next();
    if (text) state_->taken.fetch_add(1, std::memory_order_relaxed);
    if (text || state_->stream->ended() || state_->wendril.expired()) return text;
  }
}

void InlineTextFeed::settle(runtime::InlineText& text, bool handled) {
  if (!text.receipt) return;
  if (handled)
    text.receipt->handled(kFeedSettleWait);
  else
    text.receipt->failed();
}

std::uint64_t InlineTextFeed::dropped() const { return state_->stream->dropped(); }

std::uint64_t InlineTextFeed::taken() const { return state_->taken.load(std::memory_order_relaxed); }

bool InlineTextFeed::close() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    state_->closed = true;
  }
  auto w = state_->wendril.lock();
  return w && w->inline_text_subscribers().unsubscribe(state_->id);
}

// ---- events ---------------------------------------------------------------------

struct EventFeed::State {
  std::shared_ptr<common::Runtime> runtime;
  std::optional<runtime::EventBus::Receiver> events;
  std::optional<runtime::VerifiedFeed::Receiver> feed;
  std::atomic<bool> pending{false};
  std::atomic<std::uint64_t> dropped{0};
};

namespace {

template <class Receiver>
common::Task<std::optional<EventFeed::Item>> receive_one(Receiver& rx, EventFeed::State& s) {
  for (;;) {
    auto got = co_await rx.receive();
    using Kind = typename decltype(got)::Kind;
    if (got.kind == Kind::value) co_return EventFeed::Item(std::move(*got.value));
    if (got.kind == Kind::closed) co_return std::nullopt;
    if (got.kind == Kind::lagged) s.dropped += got.lagged;
  }
}

common::Task<void> receive_next(std::shared_ptr<EventFeed::State> s,
                                std::function<void(std::optional<EventFeed::Item>)> done) {
  std::optional<EventFeed::Item> item;
  if (s->events)
    item = co_await receive_one(*s->events, *s);
  else
    item = co_await receive_one(*s->feed, *s);
  s->pending = false;
  done(std::move(item));
}

}  // namespace

std::shared_ptr<EventFeed> EventFeed::network(const runtime::Wendril& wendril, runtime::EventCategory category) {
  auto state = std::make_shared<State>();
  state->runtime = wendril.runtime();
  state->events.emplace(wendril.event_bus()->subscribe(category));
  return std::make_shared<EventFeed>(std::move(state));
}

std::shared_ptr<EventFeed> EventFeed::verified(const runtime::Wendril& wendril) {
  auto state = std::make_shared<State>();
  state->runtime = wendril.runtime();
  state->feed.emplace(wendril.subscribe_feed());
  return std::make_shared<EventFeed>(std::move(state));
}

EventFeed::~EventFeed() = default;

bool EventFeed::next(std::function<void(std::optional<Item>)> done) {
  if (state_->pending.exchange(true)) return false;
  if (!state_->runtime->spawn(receive_next(state_, std::move(done)),
                              common::SpawnOptions{.name = "event feed step", .at_shutdown = common::AtShutdown::cancel})) {
    state_->pending = false;
    return false;
  }
  return true;
}

std::uint64_t EventFeed::dropped() const { return state_->dropped.load(); }

}  // namespace wendril::host
