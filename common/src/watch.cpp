/*
 * Shares one bool between a sender and its receivers, which can await a change. Each send raises a
 * version number, and a receiver finds news by comparing it with the version it last saw. Before
 * sleeping, a receiver registers its own waker in the shared state; sending and closing wake the
 * registered ones, and a woken receiver looks again.
 */
#include "common/watch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <vector>

#include "common/wakeup.hpp"

namespace common {

namespace detail {

struct WatchState {
  mutable std::mutex mutex;
  bool value = false;
  unsigned long long version = 0;
  bool closed = false;
  std::vector<std::weak_ptr<Wakeup>> wakers;

  // Wakes every live receiver and forgets the gone ones; called under mutex.
  void wake_all() {
    std::erase_if(wakers, [](const std::weak_ptr<Wakeup>& w) {
      auto waker = w.lock();
      if (!waker) return true;
      waker->wake();
      return false;
    });
  }
};

}  // namespace detail

WatchSender& WatchSender::operator=(WatchSender&& other) noexcept {
  if (this != &other) {
    // Receivers of the state being replaced must learn that it closed, or they would wait for a
    // sender that is gone.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

WatchSender::~WatchSender() { close(); }

void WatchSender::send(bool value) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->value = value;
  // The version rises even when the value is unchanged, so sending an equal value still counts as
  // a change.
  ++state_->version;
  state_->wake_all();
}

WatchReceiver WatchSender::subscribe() const { return WatchReceiver(state_); }

void WatchSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->wake_all();
  }
  // Released only after the lock's scope ends, since this may be the last owner and the mutex dies
  // with the state.
  state_.reset();
}

WatchReceiver::WatchReceiver(std::shared_ptr<detail::WatchState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  // Earlier sends do not count as changes for a new receiver, though value() shows their result.
  seen_ = state_->version;
}

// The waker is not copied, as a Wakeup serves one waiter at a time; the copy registers its own
// when it first has to wait.
WatchReceiver::WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {}

WatchReceiver& WatchReceiver::operator=(const WatchReceiver& other) {
  if (this != &other) {
    state_ = other.state_;
    // The old waker is registered with the previous state. Dropping it makes the next look
    // register a new one with the state just taken over.
    waker_.reset();
    seen_ = other.seen_;
  }
  return *this;
}

WatchReceiver::WatchReceiver(WatchReceiver&&) noexcept = default;
WatchReceiver& WatchReceiver::operator=(WatchReceiver&&) noexcept = default;
WatchReceiver::~WatchReceiver() = default;

bool WatchReceiver::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool WatchReceiver::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

bool WatchReceiver::has_changed() const {
  // Leaves `seen_` alone, so the answer stays true until a wait consumes the change.
  std::lock_guard lock(state_->mutex);
  return state_->closed || state_->version != seen_;
}

namespace {

// What the receiver's next look finds, under the state's mutex; registers
// the receiver's waker on first use.
std::optional<WatchWake> look(detail::WatchState& state, unsigned long long& seen, std::shared_ptr<Wakeup>& waker) {
  std::lock_guard lock(state.mutex);
  // Tested before `closed`, so a value sent just before closing is still reported first. Several
  // sends merge: with seen 3 and version 5, one change is reported.
  if (state.version != seen) {
    seen = state.version;
    return WatchWake::changed;
  }
  if (state.closed) return WatchWake::closed;
  if (!waker) {
    waker = std::make_shared<Wakeup>();
    state.wakers.push_back(waker);
  }
  return std::nullopt;
}

}  // namespace

Task<bool> WatchReceiver::changed() {
  for (;;) {
    if (auto wake = look(*state_, seen_, waker_)) co_return *wake == WatchWake::changed;
    // A send between the look and this wait is not lost, because the Wakeup keeps it pending. A
    // leftover wake merely causes another look.
    co_await waker_->wait();
  }
}

Task<WatchWake> WatchReceiver::changed_within(std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Made once outside the loop, so wakes that bring no news do not extend the limit.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  for (;;) {
    if (auto wake = look(*state_, seen_, waker_)) co_return *wake;
    auto woke = co_await (waker_->wait() || timer.async_wait(boost::asio::use_awaitable));
    if (woke.index() == 1) {
      // The limit passed; a change that raced it still counts.
      if (auto wake = look(*state_, seen_, waker_)) co_return *wake;
      co_return WatchWake::timed_out;
    }
  }
}

std::pair<WatchSender, WatchReceiver> make_watch(bool initial) {
  auto state = std::make_shared<detail::WatchState>();
  // Set before the state is shared, so no lock is needed; the version stays 0 and the initial
  // value is not a change.
  state->value = initial;
  WatchReceiver receiver(state);
  return {WatchSender(std::move(state)), std::move(receiver)};
}

}  // namespace common
