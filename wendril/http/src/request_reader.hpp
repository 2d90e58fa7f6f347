#pragma once
// How the server hands a request's bytes to Beast's parser: every byte the
// stream delivers goes into the parser once. Bytes the parser leaves
// unconsumed (a line not yet ended, the last chunk before its blank line)
// are handed to it again only together with newer ones, as the parser
// expects after need_more; given the same bytes twice it repeats its work,
// and on the last chunk it asserts. Beast's own reads (async_read_some and
// friends) put the buffered bytes into the parser before they read, so a
// caller that has just put them must not call them: this reader replaces
// them in the server.
//
// A chunked body's lines are bounded as the head is: each chunk's line, and
// the last chunk with its trailer and blank line, at most `head_limit` bytes
// (16 KiB in the server), their own CRLF included. Beast parses a chunk's
// line together with the CRLF that ends the chunk before it, so the parser
// is given those two bytes more for every line but the first.
//
// Beast's header limit bounds the request line and the header fields each
// by itself within one put, and only the bytes of that put, while it
// consumes a head line by line: fed reads that each end just into a new
// line, it would take a head of any length, and fed one whole (a later
// request on a kept-alive connection whose buffer an earlier one grew) a
// request line and then as many bytes of fields again. So the head is
// counted across puts (what the parser consumed), the parser is never given
// more of the head than the bound leaves, and a head whose end is not among
// those bytes is over the bound: 431 (or 414) comes at the limit, the
// request line counted, however the bytes arrive.
//
// With assertions on, Beast 1.81 asserts that the last chunk is put with at
// least five bytes, which a valid request breaks when its last chunk's
// "0\r\n" is followed by a read of its blank line's "\r" alone: a Debug
// build of the server would abort. So a chunked body's bytes are held back
// until five are in hand. That keeps no valid request waiting: the parser
// consumes the last chunk, its trailer and the blank line in one put, and
// those are at least five bytes ("0\r\n\r\n").
//
// Templates on the stream and the parser, so that the tests drive the very
// code the server runs with a stream of their own, in a unit built with
// Beast's assertions on. Not thread-safe: one request's task uses it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "common/task.hpp"

namespace wendril::http::beast_support {

// One request's parser fed from its connection's bytes. The buffer is the
// connection's: bytes of a next request that came with this one stay in it
// for the next request's reader.
template <class Stream, class Parser>
class RequestFeed {
 public:
  // What one read of the stream asks for at most.
  static constexpr std::size_t kReadStep = 64 * 1024;

  // The fewest bytes a chunked body's parser is given at once (see above).
  static constexpr std::size_t kLeastChunkedPut = 5;

  // `head_limit`: the most bytes of the request head, its request line
  // included; a head of exactly that many is taken. A chunked body's lines,
  // and its last chunk with the trailer and the blank line, are bounded by
  // it too, the CRLF that ends the chunk before one not counted: one that
  // does not end within that many bytes is header_limit.
  RequestFeed(Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser, std::size_t head_limit)
      : stream_(stream), buffer_(buffer), parser_(parser), head_limit_(head_limit) {}

  Parser& parser() { return parser_; }
  // The bytes of the head the parser has consumed (all of it once it is done).
  std::size_t head_bytes() const { return head_used_; }
  // The buffered bytes the parser is to be given next; 0 when only a read
  // can help it on: it asked for more than the buffer holds since, or the
  // buffer holds too few of a chunked body's bytes.
  std::size_t unseen() const {
    if (starved_) return 0;
    if (parser_.is_header_done() && parser_.chunked() && buffer_.size() < kLeastChunkedPut) return 0;
    return buffer_.size();
  }

  // Hands the unseen bytes to the parser and drops what it consumed. A
  // parser that needs more than the buffer holds is no failure: unseen()
  // is then 0 until a read brings more. A head that reaches the head limit
  // without its end is header_limit, counting the lines consumed before:
  // the parser is given no more of the head than the limit leaves.
  boost::beast::error_code put() {
    boost::beast::error_code ec;
    const bool heading = !parser_.is_header_done();
    auto given = buffer_.data();
    bool all_the_limit_leaves = false;
    if (heading) {
      if (head_used_ >= head_limit_) return boost::beast::http::error::header_limit;
      const std::size_t left = head_limit_ - head_used_;
      parser_.header_limit(static_cast<std::uint32_t>(left));
      all_the_limit_leaves = given.size() >= left;
      if (all_the_limit_leaves) given = boost::asio::buffer(given.data(), left);
    } else if (parser_.chunked()) {
      // The parser takes a chunk's line, and the last chunk with its
      // trailer and blank line, only once their end is in what it is
      // given, and looks for that end in all of it: given no more than the
      // bound at once (and the CRLF before a line after the first), a longer
      // one is over it however its bytes arrive.
      const std::size_t bound = head_limit_ + (past_first_chunk_line_ ? kChunkEnd : 0);
      all_the_limit_leaves = given.size() >= bound;
      if (all_the_limit_leaves) given = boost::asio::buffer(given.data(), bound);
    }
    const std::size_t used = parser_.put(given, ec);
    buffer_.consume(used);
    if (heading) head_used_ += used;
    // The first line of the body is consumed with the first of its bytes.
    if (!heading && used > 0) past_first_chunk_line_ = true;
    // Every byte the limit leaves was given, and the head did not end in them.
    if (all_the_limit_leaves && !parser_.is_header_done() && (!ec || ec == boost::beast::http::error::need_more))
      return boost::beast::http::error::header_limit;
    // The bound's bytes, from a chunk's line on, and its end not in them.
    if (all_the_limit_leaves && !heading && used == 0 && ec == boost::beast::http::error::need_more)
      return boost::beast::http::error::header_limit;
    if (ec == boost::beast::http::error::need_more || (!ec && used == 0 && !parser_.is_done())) {
      starved_ = true;
      ec = {};
    }
    return ec;
  }

  // One read of the stream into the buffer: the bytes it brought. The
  // stream's end is end_of_stream before any byte of the request, and
  // partial_message after.
  common::Task<std::pair<boost::beast::error_code, std::size_t>> read() {
    std::size_t room = boost::beast::read_size(buffer_, kReadStep);
    if (room == 0) co_return std::pair{boost::beast::error_code(boost::beast::http::error::buffer_overflow), 0};
    // The rest of a body of declared length fits one read: given the
    // buffer's present room only (512 bytes on a new connection, as the
    // buffer starts small for the idle ones), a 5 KiB envelope took ten
    // reads, each a turn of the TLS stream's machinery and of this task.
    if (parser_.is_header_done())
      if (const auto rest = parser_.content_length_remaining())
        room = std::max(room, static_cast<std::size_t>(std::min<std::uint64_t>(
                                  {*rest, kReadStep, buffer_.max_size() - buffer_.size()})));
    auto [ec, n] =
        co_await stream_.async_read_some(buffer_.prepare(room), boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer_.commit(n);
    if (n > 0) {
      starved_ = false;
      co_return std::pair{boost::beast::error_code{}, n};  // an error with them comes again on the next read
    }
    if (ec == boost::asio::error::eof)
      ec = parser_.got_some() || buffer_.size() != 0 ? boost::beast::http::error::partial_message
                                                     : boost::beast::http::error::end_of_stream;
    co_return std::pair{ec, std::size_t{0}};
  }

 private:
  Stream& stream_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  // The CRLF that ends a chunk's data, which the parser takes with the line after it.
  static constexpr std::size_t kChunkEnd = 2;
  const std::size_t head_limit_;
  std::size_t head_used_ = 0;  // bytes of the head the parser consumed
  bool past_first_chunk_line_ = false;  // some of the body consumed: every later line follows a CRLF
  bool starved_ = false;       // the parser asked for more than the buffer holds
};

// Reads the request head. hooks.began() hears once that its first byte is
// in hand (false: the connection is to stop, operation_aborted).
template <class Feed, class Hooks>
common::Task<boost::beast::error_code> read_head(Feed& feed, Hooks& hooks) {
  bool told = false;
  while (!feed.parser().is_header_done()) {
    if (feed.unseen() == 0) {
      auto [ec, n] = co_await feed.read();
      if (ec) co_return ec;
      continue;
    }
    if (!std::exchange(told, true) && !hooks.began()) co_return boost::asio::error::operation_aborted;
    if (auto ec = feed.put()) co_return ec;
  }
  co_return boost::beast::error_code{};
}

// framing_too_large: a chunk's line, or the last chunk with its trailer,
// over the head's bound.
enum class BodyEnd { done, too_large, no_room, failed, framing_too_large };

// Reads the rest of the request, its body. hooks.arrived(n) hears of every
// read's bytes (false: the connection is to stop); co_await hooks.room(n)
// makes room for up to n more body bytes before the parser is given them
// (false: there is none).
template <class Feed, class Hooks>
common::Task<BodyEnd> read_body(Feed& feed, Hooks& hooks) {
  while (!feed.parser().is_done()) {
    if (feed.unseen() == 0) {
      auto [ec, n] = co_await feed.read();
      if (ec || !hooks.arrived(n)) co_return BodyEnd::failed;
      continue;
    }
    if (!co_await hooks.room(feed.unseen())) co_return BodyEnd::no_room;
    const auto ec = feed.put();
    if (ec == boost::beast::http::error::body_limit) co_return BodyEnd::too_large;
    if (ec == boost::beast::http::error::header_limit) co_return BodyEnd::framing_too_large;
    if (ec) co_return BodyEnd::failed;
  }
  co_return BodyEnd::done;
}

}  // namespace wendril::http::beast_support
