#include "common/wakeup.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>

namespace common {

// The channel is made by the first wait, on the waiter's executor; a wake
// before it exists is kept in `pending`.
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
  if (state_->channel)
    (void)state_->channel->try_send(boost::system::error_code{});
  else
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
  co_await channel->async_receive(boost::asio::use_awaitable);
}

}  // namespace common
