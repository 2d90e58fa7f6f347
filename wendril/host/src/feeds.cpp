#include "wendril/host/feeds.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "common/runtime.hpp"

namespace wendril::host {

// ---- inline texts ---------------------------------------------------------------

struct InlineTextFeed::State {
  std::weak_ptr<const runtime::Wendril> wendril;
  std::uint64_t id = 0;
  std::size_t bound = kDefaultFeedBound;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<runtime::InlineText> queue;
  std::uint64_t dropped = 0;
  bool ended = false;  // the pump has stopped: nothing more arrives
  bool closed = false;

  void push(runtime::InlineText text) {
    std::lock_guard lock(mutex);
    if (queue.size() >= bound) {
      queue.pop_front();
      ++dropped;
    }
    queue.push_back(std::move(text));
    cv.notify_one();
  }
  void end() {
    std::lock_guard lock(mutex);
    ended = true;
    cv.notify_all();
  }
};

namespace {

// Moves texts from the object's stream onto the feed's queue at once, so the
// stream never fills; ends with the stream (unsubscribed) or the runtime.
common::Task<void> pump(std::shared_ptr<runtime::InlineTextStream> stream,
                        std::shared_ptr<InlineTextFeed::State> state) {
  struct EndOnExit {
    InlineTextFeed::State& s;
    ~EndOnExit() { s.end(); }
  } end_on_exit{*state};
  while (auto text = co_await stream->next()) state->push(std::move(*text));
}

}  // namespace

std::shared_ptr<InlineTextFeed> InlineTextFeed::open(const std::shared_ptr<const runtime::Wendril>& wendril,
                                                     std::size_t bound) {
  if (bound == 0) return nullptr;
  auto state = std::make_shared<State>();
  state->wendril = wendril;
  state->bound = bound;
  auto [id, stream] = wendril->inline_text_subscribers().subscribe();
  state->id = id;
  if (!wendril->runtime()->spawn(pump(std::move(stream), state),
                                 common::SpawnOptions{.name = "inline-text feed", .at_shutdown = common::AtShutdown::cancel})) {
    wendril->inline_text_subscribers().unsubscribe(id);
    state->end();
  }
  return std::make_shared<InlineTextFeed>(std::move(state));
}

InlineTextFeed::~InlineTextFeed() { close(); }

std::uint64_t InlineTextFeed::id() const { return state_->id; }

std::optional<runtime::InlineText> InlineTextFeed::next() {
  std::unique_lock lock(state_->mutex);
  for (;;) {
    if (!state_->queue.empty()) {
      auto text = std::move(state_->queue.front());
      state_->queue.pop_front();
      return text;
    }
    if (state_->ended) return std::nullopt;
    // The object may go without unsubscribing anyone: look now and then.
    if (state_->wendril.expired()) return std::nullopt;
    state_->cv.wait_for(lock, std::chrono::milliseconds(200));
  }
}

std::uint64_t InlineTextFeed::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

void InlineTextFeed::close() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
  }
  if (auto w = state_->wendril.lock()) w->inline_text_subscribers().unsubscribe(state_->id);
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
