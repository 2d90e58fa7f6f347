#include "byte_stream.hpp"

namespace wendril::http::beast_support {

// The two streams' read and write operations compile here once, for the
// type-erased handler, instead of once per Beast operation that reads or
// writes.
void ByteStream::read_some(asio::mutable_buffer into, executor_type executor, Handler handler) {
  auto bound = asio::bind_executor(std::move(executor), std::move(handler));
  if (tls_)
    tls_->async_read_some(into, std::move(bound));
  else
    tcp_.async_read_some(into, std::move(bound));
}

void ByteStream::write_some(const Parts& from, executor_type executor, Handler handler) {
  auto bound = asio::bind_executor(std::move(executor), std::move(handler));
  if (tls_)
    tls_->async_write_some(from, std::move(bound));
  else
    tcp_.async_write_some(from, std::move(bound));
}

}  // namespace wendril::http::beast_support
