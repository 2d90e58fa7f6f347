#include "deadline.hpp"

#include <sys/socket.h>

#include <boost/asio/error.hpp>

namespace wendril::http::beast_support {

std::shared_ptr<Deadline> Deadline::make(const boost::asio::any_io_executor& executor, int descriptor) {
  return std::make_shared<Deadline>(executor, descriptor);
}

void Deadline::expire_at(Clock::time_point limit) {
  std::lock_guard lock(mutex_);
  if (descriptor_ < 0) return;
  limit_ = limit;
  // A later limit leaves the timer as it is: it wakes at the earlier one and
  // sleeps on from there.
  if (limit < armed_) arm(limit);
}

bool Deadline::expired() const {
  std::lock_guard lock(mutex_);
  return expired_;
}

void Deadline::stop() {
  std::lock_guard lock(mutex_);
  descriptor_ = -1;
  armed_ = Clock::time_point::max();
  timer_.cancel();
}

void Deadline::arm(Clock::time_point at) {
  armed_ = at;
  // Replaces any wait in progress (which ends cancelled): one at a time.
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->fired(ec); });
}

void Deadline::fired(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  std::lock_guard lock(mutex_);
  if (descriptor_ < 0) return;
  const auto now = Clock::now();
  if (now >= limit_) {
    expired_ = true;
    armed_ = Clock::time_point::max();
    ::shutdown(descriptor_, SHUT_RDWR);
    return;
  }
  if (now < armed_) return;  // a wait replaced meanwhile: the one now armed wakes later
  if (limit_ == Clock::time_point::max())
    armed_ = limit_;  // none stands: the next limit arms the timer again
  else
    arm(limit_);
}

}  // namespace wendril::http::beast_support
