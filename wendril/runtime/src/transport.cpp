#include "wendril/runtime/transport.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>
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
  bool waited_out = false;  // its wait's limit passed (VerdictWaits)
  common::Wakeup given;     // the verdict came, or the wait's limit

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
  void wait_out() {
    {
      std::lock_guard lock(mutex);
      waited_out = true;
    }
    given.wake();
  }
  bool waited_out_now() const {
    std::lock_guard lock(mutex);
    return waited_out;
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

struct VerdictWaits::Impl : std::enable_shared_from_this<Impl> {
  using Clock = std::chrono::steady_clock;
  // One wait, in the frame of the task that waits.
  struct Wait {
    std::shared_ptr<DispatchVerdict::State> state;
    bool queued = true;  // under mutex: among `waits`, and `place` is its entry
    std::multimap<Clock::time_point, Wait*>::iterator place;
  };

  mutable std::mutex mutex;
  std::multimap<Clock::time_point, Wait*> waits;   // under mutex, by their limits
  std::optional<boost::asio::steady_timer> timer;  // under mutex; made by the first wait
  std::optional<Clock::time_point> armed_for;      // under mutex: when the timer fires; none: it sleeps

  // Under mutex. Re-arming an armed timer (for a limit earlier than its
  // own) ends its wait first, whose handler then does nothing.
  void arm(Clock::time_point at) {
    armed_for = at;
    timer->expires_at(at);
    timer->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->fired();
    });
  }

  // The waits whose limits have passed end; the timer sleeps on to the
  // earliest left.
  void fired() {
    std::lock_guard lock(mutex);
    armed_for.reset();
    const auto now = Clock::now();
    while (!waits.empty() && waits.begin()->first <= now) {
      Wait* ended = waits.begin()->second;
      ended->queued = false;
      ended->state->wait_out();
      waits.erase(waits.begin());
    }
    if (!waits.empty()) arm(waits.begin()->first);
  }

  // A wait that returns (or is abandoned) leaves; the timer stays armed for
  // the limit it was armed for and finds it gone when it wakes.
  void leave(Wait& wait) {
    std::lock_guard lock(mutex);
    if (wait.queued) waits.erase(wait.place);
  }
};

VerdictWaits::VerdictWaits() : impl_(std::make_shared<Impl>()) {}

std::size_t VerdictWaits::waiting() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->waits.size();
}

common::Task<std::optional<DispatchVerdict::Kind>> VerdictWaits::within(DispatchVerdict::Awaited verdict,
                                                                        std::chrono::milliseconds limit) const {
  if (auto given = verdict.kind()) co_return given;
  const std::shared_ptr<Impl> held = impl_;  // should this object go first
  Impl& impl = *held;
  const auto strand = co_await boost::asio::this_coro::executor;
  Impl::Wait wait{verdict.state_};
  {
    const auto at = Impl::Clock::now() + limit;
    std::lock_guard lock(impl.mutex);
    if (!impl.timer) {
      // On a strand of the runtime's own, not on this task's, which may end first.
      const auto runtime = common::Runtime::current();
      impl.timer.emplace(runtime ? runtime->task_strand() : strand);
    }
    wait.place = impl.waits.emplace(at, &wait);
    if (!impl.armed_for || at < *impl.armed_for) impl.arm(at);
  }
  struct Leaving {
    Impl& impl;
    Impl::Wait& wait;
    ~Leaving() { impl.leave(wait); }
  } leaving{impl, wait};
  for (;;) {
    if (auto given = verdict.kind()) co_return given;
    if (wait.state->waited_out_now()) co_return std::nullopt;
    co_await wait.state->given.wait();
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

void InboundSender::refused_unread(std::string_view transport_id, const DispatchRefusal& refusal,
                                   RefusalTold told) const {
  if (channel_->intake) channel_->intake->refused_unread(transport_id, refusal, told);
}

void InboundSender::closed_before_answer(std::string peer_key_id, std::array<std::uint8_t, 32> body_sha256,
                                         TransportError why) const {
  if (channel_->intake) channel_->intake->closed_before_answer(std::move(peer_key_id), body_sha256, std::move(why));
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
