#include "byte_stream.hpp"

namespace wendril::http::beast_support {

namespace {

// The handler of one read or write, which the task that started it waits
// for: its completion continues that task. Said so to Asio, a read or write
// that completes at once (its bytes were there, or went out, as most do)
// runs its handler on the thread that started it, once that thread is done
// with the step, instead of being posted to the workers at large, which
// woke another worker for every such read and write (several a request)
// only for the task to go on there. The handler's executor, cancellation
// slot and allocator are its own.
class Continued {
 public:
  using executor_type = ByteStream::executor_type;
  using allocator_type = ByteStream::Handler::allocator_type;
  using cancellation_slot_type = ByteStream::Handler::cancellation_slot_type;

  Continued(executor_type executor, ByteStream::Handler handler)
      : executor_(std::move(executor)), handler_(std::move(handler)) {}

  executor_type get_executor() const noexcept { return executor_; }
  allocator_type get_allocator() const noexcept { return handler_.get_allocator(); }
  cancellation_slot_type get_cancellation_slot() const noexcept { return handler_.get_cancellation_slot(); }

  void operator()(beast::error_code ec, std::size_t n) { std::move(handler_)(ec, n); }

  friend bool asio_handler_is_continuation(Continued*) { return true; }

 private:
  executor_type executor_;
  ByteStream::Handler handler_;
};

}  // namespace

// The two streams' read and write operations compile here once, for the
// type-erased handler, instead of once per Beast operation that reads or
// writes.
void ByteStream::read_some(asio::mutable_buffer into, executor_type executor, Handler handler) {
  Continued continued(std::move(executor), std::move(handler));
  if (tls_)
    tls_->async_read_some(into, std::move(continued));
  else
    tcp_.async_read_some(into, std::move(continued));
}

void ByteStream::write_some(const Parts& from, executor_type executor, Handler handler) {
  Continued continued(std::move(executor), std::move(handler));
  if (tls_)
    tls_->async_write_some(from, std::move(continued));
  else
    tcp_.async_write_some(from, std::move(continued));
}

}  // namespace wendril::http::beast_support
