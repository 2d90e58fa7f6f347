#pragma once
// The one stream type the server's and the client's HTTP code runs on; see
// ByteStream. Included by beast_support.hpp, and on its own by
// beast_support.cpp, which needs none of Beast's HTTP code.
#include <array>
#include <cstddef>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace wendril::http::beast_support {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A connection's byte stream, plain TCP or TLS over TCP, behind one type:
// Beast's HTTP reading and writing, and the server's and client's coroutines
// over them, are templates on the stream, and compiling each of them for two
// stream types cost about as much again as for one. The reads and writes
// themselves go through one non-template call each (beast_support.cpp),
// where the completion handler is type-erased.
//
// A view: it owns neither stream, which must outlive it; closing stays on
// the TCP layer (beast::get_lowest_layer finds it through next_layer()),
// and the time limits of requests are the connection's Deadline
// (deadline.hpp). Like the streams, not thread-safe: used by one task at a
// time (the server's session, the client's request holding the connection).
class ByteStream {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = beast::tcp_stream;
  using Handler = asio::any_completion_handler<void(beast::error_code, std::size_t)>;

  explicit ByteStream(beast::tcp_stream& plain) : tcp_(plain) {}
  explicit ByteStream(beast::ssl_stream<beast::tcp_stream>& tls) : tcp_(beast::get_lowest_layer(tls)), tls_(&tls) {}

  executor_type get_executor() noexcept { return tcp_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return tcp_; }
  // The TLS layer over next_layer(), or nullptr on plain TCP.
  beast::ssl_stream<beast::tcp_stream>* tls() const noexcept { return tls_; }

  // As a stream's read_some may, this reads into the first non-empty buffer
  // of the sequence only (as Asio's TLS stream does).
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      first = asio::mutable_buffer(*it);
      if (first.size() > 0) break;
    }
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer into) {
          auto executor = asio::get_associated_executor(handler, get_executor());
          read_some(into, std::move(executor), Handler(std::move(handler)));
        },
        token, first);
  }

  // Writes from at most the first kMaxParts buffers of the sequence; a
  // write_some may write less than it is given, and Beast's writes go on
  // until all is written.
  static constexpr std::size_t kMaxParts = 16;
  struct Parts {
    using value_type = asio::const_buffer;
    using const_iterator = const asio::const_buffer*;
    std::array<asio::const_buffer, kMaxParts> items;
    std::size_t count = 0;
    const_iterator begin() const { return items.data(); }
    const_iterator end() const { return items.data() + count; }
  };
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    Parts parts;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && parts.count < kMaxParts; ++it)
      parts.items[parts.count++] = asio::const_buffer(*it);
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Parts& from) {
          auto executor = asio::get_associated_executor(handler, get_executor());
          write_some(from, std::move(executor), Handler(std::move(handler)));
        },
        token, parts);
  }

 private:
  // The handler completes on `executor`, its own associated executor: the
  // erased handler's (any_completion_executor) cannot be required never to
  // block, which the streams' operations ask of it. A read or write that
  // completes at once continues its task on the thread that started it
  // (beast_support.cpp).
  void read_some(asio::mutable_buffer into, executor_type executor, Handler handler);
  void write_some(const Parts& from, executor_type executor, Handler handler);

  beast::tcp_stream& tcp_;
  beast::ssl_stream<beast::tcp_stream>* tls_ = nullptr;  // none: plain TCP
};

}  // namespace wendril::http::beast_support
