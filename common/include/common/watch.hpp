#pragma once
// A latest-value signal between tasks: one sender, any number of receivers
// (a stop flag that every background task of a service watches).
//
//   auto [stop, watching] = common::make_watch();
//   runtime->spawn(loop(watching));        // loop: while (co_await rx.changed()) ...
//   stop.send(true);                       // every receiver wakes once
//
// A receiver notices changes, not values: send() wakes every receiver even
// when the value is the same, and each receiver sees each wake-up once (a
// burst of sends may be seen as one change). Dropping the sender closes the
// signal; a closed signal counts as a change that never ends (changed()
// answers false at once from then on).
//
// changed() and changed_within() suspend the awaiting task only; both may be
// cancelled (their wait ends with operation_aborted, like a timer's).
//
// Ownership: the sender and receivers share one state; it lives until the
// last of them goes. Thread-safety: any member may be called from any thread;
// one receiver object is used by one task at a time (copy it for another).
#include <chrono>
#include <memory>
#include <utility>

#include "common/export.hpp"
#include "common/task.hpp"

namespace common {

class Wakeup;

namespace detail {
struct WatchState;
}  // namespace detail

class WatchReceiver;

enum class WatchWake { changed, closed, timed_out };

class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender();

  // Stores `value` and wakes every receiver.
  void send(bool value);
  // A new receiver that has seen the current value.
  WatchReceiver subscribe() const;
  // Closes the signal now, as dropping the sender does.
  void close();

 private:
  std::shared_ptr<detail::WatchState> state_;
};

class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState> state);
  // A copy starts from what the original has seen, with a waker of its own.
  WatchReceiver(const WatchReceiver& other);
  WatchReceiver& operator=(const WatchReceiver& other);
  WatchReceiver(WatchReceiver&&) noexcept;
  WatchReceiver& operator=(WatchReceiver&&) noexcept;
  ~WatchReceiver();

  // The value last sent (the initial value before any send).
  bool value() const;
  // True once the sender is gone or closed.
  bool closed() const;
  // True when a change this receiver has not seen is waiting, or the signal is closed.
  bool has_changed() const;

  // Waits for the next change and marks it seen: true for a change, false
  // when the signal is (or becomes) closed.
  Task<bool> changed();
  // As changed(), but gives up after `limit`.
  Task<WatchWake> changed_within(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<detail::WatchState> state_;
  std::shared_ptr<Wakeup> waker_;
  unsigned long long seen_ = 0;
};

// A new signal holding `initial`.
std::pair<WatchSender, WatchReceiver> make_watch(bool initial = false);

}  // namespace common
