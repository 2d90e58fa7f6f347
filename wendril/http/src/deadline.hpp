#pragma once
// A connection's time limit, kept without a timer operation per read or
// write: the steps of a request move the limit with a store, and one timer
// per connection wakes only when the earliest limit it was armed for comes,
// then sleeps on to the limit that stands then. A stream with a limit on
// each operation (Beast's tcp_stream) arms and cancels a timer for every
// read and write instead: two trips through the reactor's lock, and a
// cancelled wait's handler for the scheduler to run, often waking another
// thread. When a limit passes, the connection is shut down (both ways, on
// the descriptor): the operation in progress, or the next one, fails, and
// expired() tells the connection's user why.
//
// Thread-safety: any member from any thread (a client's connection passes
// from one request's task to another's); the descriptor is touched under
// the lock only, and stop() leaves it alone for good, so call stop() before
// the socket closes.
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace wendril::http::beast_support {

class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  using Clock = std::chrono::steady_clock;

  // The timer's handler runs on `executor`; `descriptor` is the socket's.
  static std::shared_ptr<Deadline> make(const boost::asio::any_io_executor& executor, int descriptor);

  void expire_at(Clock::time_point limit);
  void expire_after(std::chrono::milliseconds limit) { expire_at(Clock::now() + limit); }
  void expire_never() { expire_at(Clock::time_point::max()); }
  // A limit passed and the connection was shut down.
  bool expired() const;
  // The connection is done: no limit shuts it down from now on.
  void stop();

  // Use make(); public for make_shared.
  Deadline(const boost::asio::any_io_executor& executor, int descriptor) : timer_(executor), descriptor_(descriptor) {}

 private:
  void arm(Clock::time_point at);  // under mutex_
  void fired(const boost::system::error_code& ec);

  mutable std::mutex mutex_;
  boost::asio::steady_timer timer_;                // under mutex_
  Clock::time_point limit_ = Clock::time_point::max();  // under mutex_
  Clock::time_point armed_ = Clock::time_point::max();  // when the timer fires; max: not waiting
  int descriptor_;                                 // under mutex_; -1 once stopped
  bool expired_ = false;                           // under mutex_
};

// Stops `deadline` when it goes (before the socket it watches closes).
struct DeadlineStop {
  std::shared_ptr<Deadline> deadline;
  ~DeadlineStop() {
    if (deadline) deadline->stop();
  }
};

}  // namespace wendril::http::beast_support
