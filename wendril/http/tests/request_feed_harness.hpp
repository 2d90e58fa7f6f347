// The server's request reader (request_reader.hpp) driven over a stream of
// given reads, as its tests and its fuzz target drive it: each request read
// after another from one buffer, by a parser that refuses to be handed the
// same bytes twice. Beast's assertions are as the including unit has them
// (the test routes them to a handler of its own; the fuzz build keeps
// them). Single-threaded: each call runs an io_context of its own.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "request_reader.hpp"

namespace http_test {

// A stream that hands out its parts one per read (a part longer than the
// reader asks for over several), then its end.
class PartsStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;
  PartsStream(boost::asio::io_context& io, std::vector<std::string> parts) : io_(io), parts_(std::move(parts)) {}
  executor_type get_executor() { return io_.get_executor(); }

  template <class Token>
  auto async_read_some(boost::asio::mutable_buffer into, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this, into](auto handler) {
          boost::beast::error_code ec;
          std::size_t n = 0;
          if (next_ == parts_.size()) {
            ec = boost::asio::error::eof;
          } else {
            auto& part = parts_[next_];
            n = std::min(into.size(), part.size() - offset_);
            std::memcpy(into.data(), part.data() + offset_, n);
            offset_ += n;
            if (offset_ == part.size()) {
              ++next_;
              offset_ = 0;
            }
          }
          handed_out_ += n;
          ++reads_;
          boost::asio::post(io_, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
        },
        token);
  }
  std::size_t handed_out() const { return handed_out_; }
  std::size_t reads() const { return reads_; }

 private:
  boost::asio::io_context& io_;
  std::vector<std::string> parts_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
  std::size_t handed_out_ = 0;
  std::size_t reads_ = 0;
};

struct NoLimits {
  bool began() { return true; }
  bool arrived(std::size_t) { return true; }
  common::Task<bool> room(std::size_t) { co_return true; }
};

// The server's parser, throwing std::logic_error when it is handed bytes
// twice: having asked for more, it must be given more than it left
// unconsumed.
class CheckedParser {
 public:
  template <class Buffers>
  std::size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
    const std::size_t size = boost::asio::buffer_size(buffers);
    if (asked_for_more_ && size <= left_)
      throw std::logic_error(fmt::format("the parser was given {} bytes again, with nothing new", size));
    const std::size_t used = inner_.put(buffers, ec);
    asked_for_more_ = ec == boost::beast::http::error::need_more;
    left_ = size - used;
    return used;
  }
  bool is_done() const { return inner_.is_done(); }
  bool is_header_done() const { return inner_.is_header_done(); }
  bool got_some() const { return inner_.got_some(); }
  bool chunked() const { return inner_.chunked(); }
  auto content_length_remaining() const { return inner_.content_length_remaining(); }
  void header_limit(std::uint32_t bytes) { inner_.header_limit(bytes); }
  auto& get() { return inner_.get(); }

 private:
  boost::beast::http::request_parser<boost::beast::http::vector_body<std::uint8_t>> inner_;
  bool asked_for_more_ = false;
  std::size_t left_ = 0;
};

using Feed = wendril::http::beast_support::RequestFeed<PartsStream, CheckedParser>;

// The server's bound of a request head, and the most one read takes.
inline constexpr std::size_t kHeadLimit = 16 * 1024;
inline constexpr std::size_t kReadStep = Feed::kReadStep;

// What reading from a stream of reads came to.
struct ReadOutcome {
  std::vector<std::string> requests;  // each request's body, then why reading stopped, if it did
  std::size_t most_head = 0;          // the longest head taken, in bytes
  std::size_t bytes_read = 0;         // what the reader took from the stream
  std::size_t reads = 0;              // the reads it took them in
};

// Up to `requests` requests read from `parts` as the server reads them.
inline ReadOutcome read_from(std::vector<std::string> parts, std::size_t requests) {
  namespace beast_support = wendril::http::beast_support;
  boost::asio::io_context io;
  PartsStream stream(io, std::move(parts));
  ReadOutcome out;
  auto run = [&]() -> common::Task<void> {
    boost::beast::flat_buffer buffer(256 * 1024);  // the server's
    for (std::size_t i = 0; i < requests; ++i) {
      CheckedParser parser;
      Feed feed(stream, buffer, parser, kHeadLimit);
      NoLimits hooks;
      if (auto ec = co_await beast_support::read_head(feed, hooks)) {
        out.requests.push_back("head: " + ec.message());
        co_return;
      }
      out.most_head = std::max(out.most_head, feed.head_bytes());
      if (auto end = co_await beast_support::read_body(feed, hooks); end != beast_support::BodyEnd::done) {
        out.requests.push_back(fmt::format("body ended {}", static_cast<int>(end)));
        co_return;
      }
      const auto& body = parser.get().body();
      out.requests.emplace_back(body.begin(), body.end());
    }
  };
  boost::asio::co_spawn(io, run(), [&](std::exception_ptr failed) {
    if (!failed) return;
    try {
      std::rethrow_exception(failed);
    } catch (const std::exception& e) {
      out.requests.push_back(std::string("threw: ") + e.what());
    }
  });
  io.run();
  out.bytes_read = stream.handed_out();
  out.reads = stream.reads();
  return out;
}

// The bodies of up to `requests` requests, or why reading stopped; the bytes
// taken from the stream in `bytes_read`.
inline std::vector<std::string> read_requests(std::vector<std::string> parts, std::size_t requests,
                                              std::size_t* bytes_read = nullptr) {
  auto out = read_from(std::move(parts), requests);
  if (bytes_read) *bytes_read = out.bytes_read;
  return std::move(out.requests);
}

}  // namespace http_test
