#include "wendril/runtime/transport.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>

#include "common/display_text.hpp"
#include "common/runtime.hpp"
#include "common/wakeup.hpp"

namespace wendril::runtime {

Refusal refusal_heard(std::string_view reason, std::string_view detail) {
  if (const auto standing = refusal_standing(reason))
    return Refusal{std::string(reason), common::shown_echo(detail), standing->final};
  return Refusal{std::string(kUnknownRefusalReason),
                 common::shown_echo(reason) + ": " + common::shown_echo(detail), false};
}

struct DispatchVerdict::State {
  mutable std::mutex mutex;
  std::optional<Kind> kind;
  std::string code;
  std::string reason;
  common::Wakeup given;

  void set(Kind k, std::string c, std::string why) {
    {
      std::lock_guard lock(mutex);
      if (kind) return;
      kind = k;
      code = std::move(c);
      reason = std::move(why);
    }
    given.wake();
  }
};

DispatchVerdict::DispatchVerdict() : state_(std::make_shared<State>()) {}
// Dropped before anything was decided of it: nothing of it was kept, so it
// may come again.
DispatchVerdict::~DispatchVerdict() {
  state_->set(Kind::retry_later, std::string(kNotJudged), "the envelope was dropped before it was judged");
}

void DispatchVerdict::set(Kind kind, std::string code, std::string reason) {
  state_->set(kind, std::move(code), std::move(reason));
}

std::optional<DispatchVerdict::Kind> DispatchVerdict::Awaited::kind() const {
  std::lock_guard lock(state_->mutex);
  return state_->kind;
}

std::string DispatchVerdict::Awaited::code() const {
  std::lock_guard lock(state_->mutex);
  return state_->code;
}

std::string DispatchVerdict::Awaited::reason() const {
  std::lock_guard lock(state_->mutex);
  return state_->reason;
}

common::Task<std::optional<DispatchVerdict::Kind>> DispatchVerdict::Awaited::within(
    std::chrono::milliseconds limit) const {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  for (;;) {
    if (auto given = kind()) co_return given;
    auto woke = co_await (state_->given.wait() || timer.async_wait(boost::asio::use_awaitable));
    if (woke.index() == 1) co_return kind();
  }
}

struct InboundChannel {
  InboundChannel(const boost::asio::any_io_executor& executor, std::size_t capacity, InboundPrejudge p,
                 std::shared_ptr<InboundIntake> i)
      : channel(executor, capacity), prejudge(std::move(p)), intake(std::move(i)) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, InboundEnvelope)> channel;
  const InboundPrejudge prejudge;
  const std::shared_ptr<InboundIntake> intake;
};

// Shared by every copy of the sender; the last copy closes the channel.
struct InboundSender::Guard {
  explicit Guard(std::shared_ptr<InboundChannel> c) : channel(std::move(c)) {}
  ~Guard() { channel->channel.close(); }
  std::shared_ptr<InboundChannel> channel;
};

common::Task<bool> InboundSender::send(InboundEnvelope envelope) const {
  if (channel_->prejudge) channel_->prejudge(envelope);
  if (channel_->intake) co_return co_await channel_->intake->take(std::move(envelope));
  // With room in the channel the envelope goes in at once: async_send
  // would post its own completion, and every envelope would pay a trip
  // through the scheduler (often to another thread) before its sender goes on.
  if (channel_->channel.try_send(boost::system::error_code{}, std::move(envelope))) co_return true;
  boost::system::error_code ec;
  co_await channel_->channel.async_send(boost::system::error_code{}, std::move(envelope),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return !ec;
}

void InboundSender::refused_unread(std::string_view transport_id, const DispatchRefusal& refusal) const {
  if (channel_->intake) channel_->intake->refused_unread(transport_id, refusal);
}

common::Task<std::optional<InboundEnvelope>> InboundReceiver::receive() const {
  boost::system::error_code ec;
  auto envelope = co_await channel_->channel.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return std::optional<InboundEnvelope>(std::move(envelope));
}

void InboundReceiver::close() const { channel_->channel.close(); }

std::pair<InboundSender, InboundReceiver> make_inbound_channel(common::Runtime& runtime, std::size_t capacity,
                                                               InboundPrejudge prejudge,
                                                               std::shared_ptr<InboundIntake> intake) {
  auto channel =
      std::make_shared<InboundChannel>(runtime.executor(), capacity, std::move(prejudge), std::move(intake));
  auto guard = std::make_shared<InboundSender::Guard>(channel);
  return {InboundSender(channel, std::move(guard)), InboundReceiver(channel)};
}

}  // namespace wendril::runtime
