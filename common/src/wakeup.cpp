#include "common/wakeup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <mutex>
#include <optional>

namespace common {

// The channel is made by a wait, on the waiter's executor, and kept for the
// next; a wake while there is none is kept in `pending`.
//
// A receive that is cancelled leaves Boost's channel (1.81) unable to take a
// value while nobody waits: its try_send then refuses although the buffer
// is empty, and the wake would be lost. So a cancelled wait drops its
// channel (the next wait makes a fresh one), and a wake the channel refuses
// with nothing in its buffer is kept in `pending`. Both happen under the
// mutex, and only one task waits at a time, so no wait can be between its
// look at `pending` and its receive while the channel is in that state.
struct Wakeup::State {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::mutex mutex;
  bool pending = false;
  std::optional<Channel> channel;
};

Wakeup::Wakeup() : state_(std::make_unique<State>()) {}
Wakeup::~Wakeup() = default;

void Wakeup::wake() {
  std::lock_guard lock(state_->mutex);
  if (state_->channel) {
    if (state_->channel->try_send(boost::system::error_code{})) return;
    if (state_->channel->ready()) return;  // one wake is in the buffer already
  }
  state_->pending = true;
}

Task<void> Wakeup::wait() {
  State::Channel* channel = nullptr;
  {
    auto executor = co_await boost::asio::this_coro::executor;
    std::lock_guard lock(state_->mutex);
    if (state_->pending) {
      state_->pending = false;
      co_return;
    }
    if (!state_->channel) state_->channel.emplace(executor, 1);
    channel = &*state_->channel;
  }
  auto [error] = co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (!error) co_return;
  {
    std::lock_guard lock(state_->mutex);
    state_->channel.reset();
  }
  throw boost::system::system_error(error);
}

}  // namespace common
