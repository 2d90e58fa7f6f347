/*
 * Hands envelopes to a listener in the same process instead of a network, with settings to delay,
 * hold, fail or refuse sends. A send waits out its delay, then any hold, then takes the next
 * scripted outcome if one is queued; otherwise it goes to the channel that the peer's listen
 * stored. The peer must therefore be listening by then, except for a sink, which accepts without
 * one. Each endpoint's mutex guards its own state and is released before every wait.
 */
#include "wendril/runtime/memory_transport.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime {

MemoryTransport::MemoryTransport(std::string id, bool accept_unconnected)
    : id_(std::move(id)), accept_unconnected_(accept_unconnected) {}

std::pair<std::shared_ptr<MemoryTransport>, std::shared_ptr<MemoryTransport>> MemoryTransport::pair(std::string id) {
  auto a = std::make_shared<MemoryTransport>(id, false);
  auto b = std::make_shared<MemoryTransport>(std::move(id), false);
  // The links are weak, so the two ends do not keep each other alive; once one is destroyed, the
  // other's unscripted sends end as Unreachable.
  a->peer_ = b;
  b->peer_ = a;
  return {std::move(a), std::move(b)};
}

std::shared_ptr<MemoryTransport> MemoryTransport::sink(std::string id) {
  return std::make_shared<MemoryTransport>(std::move(id), true);
}

common::Task<SendResult> MemoryTransport::send(std::string destination_key_id,
                                               std::vector<std::uint8_t> envelope_bytes) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    // Counted before the delay and the hold, so started() includes sends that are still waiting,
    // were cancelled, or later fail.
    ++started_;
    delay = delay_;
  }
  if (delay.count() > 0) {
    // Cancellable, as a network round trip is: a cancelled send never lands.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!held_) break;
    }
    // A test's hold: looked at again every few milliseconds, cancellable.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(2));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  std::optional<InboundSender> target;
  std::shared_ptr<MemoryTransport> peer;
  bool recording = false;
  {
    std::lock_guard lock(mutex_);
    // An outcome goes to whichever send gets here first, not the one started first, and leaves
    // accepted_ unchanged even when it is a SendAccepted carrying a refusal.
    if (!script_.empty()) {
      Scripted next = std::move(script_.front());
      script_.erase(script_.begin());
      if (next.error) co_return tl::unexpected(std::move(*next.error));
      co_return SendAccepted{std::move(next.refusal)};
    }
    peer = peer_.lock();
    recording = recording_;
  }
  // One lock at a time: two endpoints sending to each other never wait on each other.
  if (peer) {
    std::lock_guard peer_lock(peer->mutex_);
    // Copied, so that the hand-over below can wait without holding the peer's lock.
    target = peer->inbound_;
  }
  if (!target && !accept_unconnected_)
    co_return tl::unexpected(
        TransportError(transport_error::Unreachable{"no in-memory listener for " + destination_key_id}));
  if (target) {
    // Unrecorded bytes are handed over, not copied: a test of large
    // envelopes holds each once.
    InboundEnvelope envelope{recording ? envelope_bytes : std::move(envelope_bytes), id_};
    if (!co_await target->send(std::move(envelope)))
      co_return tl::unexpected(TransportError(transport_error::Unreachable{"in-memory listener stopped"}));
  }
  std::lock_guard lock(mutex_);
  ++accepted_;
  // Uses the value read before the hand-over: if it was false then, the bytes may have been moved
  // away and cannot serve as a key.
  if (recording) {
    ++counts_[std::move(envelope_bytes)];
  }
  co_return SendAccepted{};
}

common::Task<common::Result<void, TransportError>> MemoryTransport::listen(InboundSender inbound,
                                                                           common::WatchReceiver shutdown) {
  {
    std::lock_guard lock(mutex_);
    // Refused while an earlier listen still serves; that one's end resets the channel, after which
    // listen works again.
    if (inbound_) co_return tl::unexpected(TransportError(transport_error::Config{"listen called twice"}));
    inbound_ = std::move(inbound);
  }
  // Serves until the stop signal changes or closes.
  (void)co_await shutdown.changed();
  std::lock_guard lock(mutex_);
  inbound_.reset();
  co_return common::Result<void, TransportError>{};
}

void MemoryTransport::hold_sends(bool held) {
  std::lock_guard lock(mutex_);
  held_ = held;
}

void MemoryTransport::set_send_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

// Outcomes queue in call order: fail_next(e, 2) then refuse_next(r, 1) gives two errors, one
// refusal, then ordinary sends. A count of zero or less adds nothing.
void MemoryTransport::fail_next(TransportError error, int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) script_.push_back(Scripted{error, std::nullopt});
}

void MemoryTransport::refuse_next(Refusal refusal, int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) script_.push_back(Scripted{std::nullopt, refusal});
}

void MemoryTransport::set_recording(bool on) {
  std::lock_guard lock(mutex_);
  recording_ = on;
}

std::uint64_t MemoryTransport::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

// The key is the whole envelope, so one signed again with a fresh nonce is counted apart.
std::uint64_t MemoryTransport::accepted_count(const std::vector<std::uint8_t>& envelope_bytes) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(envelope_bytes);
  return it == counts_.end() ? 0 : it->second;
}

// Counts of 1, 3 and 2 give 3; above 1, identical bytes were accepted more than once.
std::uint64_t MemoryTransport::largest_accepted_count() const {
  std::lock_guard lock(mutex_);
  std::uint64_t most = 0;
  for (const auto& c : counts_) most = std::max(most, c.second);
  return most;
}

std::uint64_t MemoryTransport::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool MemoryTransport::listening() const {
  std::lock_guard lock(mutex_);
  return inbound_.has_value();
}

}  // namespace wendril::runtime

VISTREL_FRAME_DELETE_WARNING_ON
