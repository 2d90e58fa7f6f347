#pragma once
// A bounded fan-out channel: every receiver sees every value sent after it
// subscribed, in order. It never blocks the sender and keeps at most
// `capacity` values (rounded up to a power of two): a receiver that falls
// further behind loses the oldest ones, and its next read reports how many
// it lost before going on with the oldest value still held. Values sent
// while nobody subscribes are dropped.
//
//   auto channel = common::Broadcast<Event>::create(1024);
//   auto rx = channel->subscribe();
//   channel->send(event);
//   auto got = co_await rx.receive();   // got.kind: value, lagged or closed
//
// close() (or the sending owner dropping the channel) ends every receiver's
// stream once it has read what is held.
//
// Ownership: the channel is shared (create returns a shared_ptr); receivers
// keep it alive. Thread-safety: send, subscribe and close from any thread;
// one receiver is used by one task at a time.
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/task.hpp"
#include "common/wakeup.hpp"

namespace common {

template <class T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
 public:
  struct Received {
    enum class Kind { value, lagged, empty, closed };
    Kind kind = Kind::empty;
    std::optional<T> value;    // for value
    std::uint64_t lagged = 0;  // for lagged: how many were lost
  };

  class Receiver {
   public:
    // Without waiting: a value, the count lost, empty, or closed.
    Received try_receive() { return channel_->take(next_); }
    // Waits for the next value (or lag report, or the end of the stream).
    Task<Received> receive() {
      for (;;) {
        Received got = try_receive();
        if (got.kind != Received::Kind::empty) co_return got;
        co_await waker_->wait();
      }
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Broadcast> channel, std::uint64_t next, std::shared_ptr<Wakeup> waker)
        : channel_(std::move(channel)), next_(next), waker_(std::move(waker)) {}
    std::shared_ptr<Broadcast> channel_;
    std::uint64_t next_;
    std::shared_ptr<Wakeup> waker_;
  };

  // Throws std::invalid_argument for a capacity of 0 (callers check first).
  static std::shared_ptr<Broadcast> create(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
    return std::shared_ptr<Broadcast>(new Broadcast(std::bit_ceil(capacity)));
  }

  std::size_t capacity() const noexcept { return ring_.size(); }

  void send(T value) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    std::erase_if(wakers_, [](const std::weak_ptr<Wakeup>& w) { return w.expired(); });
    if (wakers_.empty()) return;  // nobody listens: nothing is kept
    ring_[sent_ % ring_.size()] = std::move(value);
    ++sent_;
    for (const auto& w : wakers_)
      if (auto waker = w.lock()) waker->wake();
  }

  Receiver subscribe() {
    auto waker = std::make_shared<Wakeup>();
    std::lock_guard lock(mutex_);
    wakers_.push_back(waker);
    return Receiver(this->shared_from_this(), sent_, std::move(waker));
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& w : wakers_)
      if (auto waker = w.lock()) waker->wake();
  }

 private:
  explicit Broadcast(std::size_t capacity) : ring_(capacity) {}

  Received take(std::uint64_t& next) {
    std::lock_guard lock(mutex_);
    Received got;
    const std::uint64_t oldest = sent_ > ring_.size() ? sent_ - ring_.size() : 0;
    if (next < oldest) {
      got.kind = Received::Kind::lagged;
      got.lagged = oldest - next;
      next = oldest;
    } else if (next < sent_) {
      got.kind = Received::Kind::value;
      got.value = *ring_[next % ring_.size()];
      ++next;
    } else if (closed_) {
      got.kind = Received::Kind::closed;
    }
    return got;
  }

  std::mutex mutex_;
  std::vector<std::optional<T>> ring_;
  std::uint64_t sent_ = 0;
  bool closed_ = false;
  std::vector<std::weak_ptr<Wakeup>> wakers_;
};

}  // namespace common
