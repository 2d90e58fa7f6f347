// The server's reading of a request (request_reader.hpp) over every split of
// what the client sends into separate reads: each received byte goes into
// Beast's parser once, and the request head is bounded however its bytes
// arrive. Two checks catch a byte handed over twice: a parser that fails the
// test when, having asked for more, it is given no more than it was; and
// Beast's own assertions, which this unit (compiled on its own, in an
// executable of its own: wendril/http's CMakeLists.txt) routes to a handler
// that fails the test whatever NDEBUG says, as a Debug build of the server
// would abort. None is waived: Beast 1.81 also asserts, wrongly, when the
// last chunk's "0\r\n" is put with only its blank line's "\r" after it, which
// the reader avoids by holding a chunked body's last bytes back.
#define BOOST_ENABLE_ASSERT_HANDLER 1

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "request_reader.hpp"
#include "request_shapes.hpp"

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  throw std::logic_error(fmt::format("assertion {} failed in {} ({}:{})", expr, function, file, line));
}
void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  throw std::logic_error(fmt::format("assertion {} ({}) failed in {} ({}:{})", expr, msg, function, file, line));
}

}  // namespace boost

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using wendril::http::beast_support::BodyEnd;
using wendril::http::beast_support::RequestFeed;

// A stream that hands out its parts one per read (a part longer than the
// reader asks for over several), then its end.
class PartsStream {
 public:
  using executor_type = asio::io_context::executor_type;
  PartsStream(asio::io_context& io, std::vector<std::string> parts) : io_(io), parts_(std::move(parts)) {}
  executor_type get_executor() { return io_.get_executor(); }

  template <class Token>
  auto async_read_some(asio::mutable_buffer into, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this, into](auto handler) {
          beast::error_code ec;
          std::size_t n = 0;
          if (next_ == parts_.size()) {
            ec = asio::error::eof;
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
          asio::post(io_, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
        },
        token);
  }
  std::size_t handed_out() const { return handed_out_; }

 private:
  asio::io_context& io_;
  std::vector<std::string> parts_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
  std::size_t handed_out_ = 0;
};

struct NoLimits {
  bool began() { return true; }
  bool arrived(std::size_t) { return true; }
  common::Task<bool> room(std::size_t) { co_return true; }
};

// The server's parser, failing the test when it is handed bytes twice:
// having asked for more, it must be given more than it left unconsumed.
class CheckedParser {
 public:
  template <class Buffers>
  std::size_t put(const Buffers& buffers, beast::error_code& ec) {
    const std::size_t size = asio::buffer_size(buffers);
    if (asked_for_more_ && size <= left_)
      throw std::logic_error(fmt::format("the parser was given {} bytes again, with nothing new", size));
    const std::size_t used = inner_.put(buffers, ec);
    asked_for_more_ = ec == bhttp::error::need_more;
    left_ = size - used;
    return used;
  }
  bool is_done() const { return inner_.is_done(); }
  bool is_header_done() const { return inner_.is_header_done(); }
  bool got_some() const { return inner_.got_some(); }
  bool chunked() const { return inner_.chunked(); }
  void header_limit(std::uint32_t bytes) { inner_.header_limit(bytes); }
  auto& get() { return inner_.get(); }

 private:
  bhttp::request_parser<bhttp::vector_body<std::uint8_t>> inner_;
  bool asked_for_more_ = false;
  std::size_t left_ = 0;
};

// The server's bound of a request head, and the most one read takes.
constexpr std::size_t kHeadLimit = 16 * 1024;
constexpr std::size_t kReadStep = RequestFeed<PartsStream, CheckedParser>::kReadStep;

// Each request read from `parts` as the server reads them, one parser
// after another on one buffer: its body, or why reading stopped.
std::vector<std::string> read_requests(std::vector<std::string> parts, std::size_t requests,
                                       std::size_t* bytes_read = nullptr) {
  asio::io_context io;
  PartsStream stream(io, std::move(parts));
  std::vector<std::string> out;
  auto run = [&]() -> common::Task<void> {
    beast::flat_buffer buffer(256 * 1024);  // the server's
    for (std::size_t i = 0; i < requests; ++i) {
      CheckedParser parser;
      RequestFeed feed(stream, buffer, parser, kHeadLimit);
      NoLimits hooks;
      if (auto ec = co_await read_head(feed, hooks)) {
        out.push_back("head: " + ec.message());
        co_return;
      }
      if (auto end = co_await read_body(feed, hooks); end != BodyEnd::done) {
        out.push_back(fmt::format("body ended {}", static_cast<int>(end)));
        co_return;
      }
      const auto& body = parser.get().body();
      out.emplace_back(body.begin(), body.end());
    }
  };
  asio::co_spawn(io, run(), [&](std::exception_ptr failed) {
    if (!failed) return;
    try {
      std::rethrow_exception(failed);
    } catch (const std::exception& e) {
      out.push_back(std::string("threw: ") + e.what());
    }
  });
  io.run();
  if (bytes_read) *bytes_read = stream.handed_out();
  return out;
}

struct Case {
  std::string name;
  std::string bytes;
  std::vector<std::string> bodies;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all{
      // The shortest chunked request: its last chunk and the blank line after it.
      {"an empty chunked body", "POST /in HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {""}},
      {"chunks, an extension and a trailer",
       "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\n"
       "Trailer-Field: t\r\n\r\n",
       {"hello world"}},
      {"a declared length", "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world", {"hello world"}},
      {"two requests on one connection",
       "POST /in HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n0\r\n\r\n"
       "POST /in HTTP/1.1\r\nContent-Length: 3\r\n\r\ntwo",
       {"one", "two"}},
  };
  return all;
}

TEST(RequestFeed, EverySplitIntoTwoReadsParsesEachByteOnce) {
  for (const auto& c : cases())
    for (std::size_t at = 1; at < c.bytes.size(); ++at) {
      const std::vector<std::string> parts{c.bytes.substr(0, at), c.bytes.substr(at)};
      EXPECT_EQ(read_requests(parts, c.bodies.size()), c.bodies) << c.name << ", split after byte " << at;
    }
}

TEST(RequestFeed, EverySplitOfTheShortestChunkedRequestIntoThreeReads) {
  const Case& c = cases().front();
  for (std::size_t first = 1; first < c.bytes.size(); ++first)
    for (std::size_t second = first + 1; second < c.bytes.size(); ++second) {
      const std::vector<std::string> parts{c.bytes.substr(0, first), c.bytes.substr(first, second - first),
                                           c.bytes.substr(second)};
      EXPECT_EQ(read_requests(parts, 1), c.bodies) << "split after bytes " << first << " and " << second;
    }
}

TEST(RequestFeed, EverySplitOfTheLastChunkAfterAChunkIntoThreeReads) {
  const std::string bytes = "POST /in HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n";
  const std::size_t body_start = bytes.find("2\r\n");
  for (std::size_t first = body_start; first < bytes.size(); ++first)
    for (std::size_t second = first + 1; second < bytes.size(); ++second) {
      const std::vector<std::string> parts{bytes.substr(0, first), bytes.substr(first, second - first),
                                           bytes.substr(second)};
      EXPECT_EQ(read_requests(parts, 1), std::vector<std::string>{"hi"})
          << "split after bytes " << first << " and " << second;
    }
}

TEST(RequestFeed, AByteAtATimeAndAllAtOnce) {
  for (const auto& c : cases()) {
    std::vector<std::string> bytes;
    for (char b : c.bytes) bytes.emplace_back(1, b);
    EXPECT_EQ(read_requests(bytes, c.bodies.size()), c.bodies) << c.name << ", a byte a read";
    EXPECT_EQ(read_requests({c.bytes}, c.bodies.size()), c.bodies) << c.name << ", in one read";
  }
}

TEST(RequestFeed, BeastsAssertionsAreOnInThisUnit) {
  // What makes the tests above fail on an assertion: a parser given bytes
  // after it is done asserts.
  bhttp::request_parser<bhttp::empty_body> parser;
  beast::error_code ec;
  const std::string_view request = "GET / HTTP/1.1\r\n\r\n";
  parser.put(asio::buffer(request), ec);
  ASSERT_TRUE(parser.is_done());
  EXPECT_THROW(parser.put(asio::buffer(request), ec), std::logic_error);
}

// ---- the head's bound ---------------------------------------------------------------

TEST(RequestFeed, TheHeadIsBoundedHoweverItsBytesArrive) {
  struct Shape {
    std::size_t bytes;
    std::size_t line;
    bool taken;
  };
  const std::vector<Shape> shapes{
      {kHeadLimit, 24, true},       {kHeadLimit + 1, 24, false}, {kHeadLimit, 200, true},
      {kHeadLimit + 1, 200, false}, {50 * 1024, 24, false},      {200 * 1024, 100, false},
      {1 << 20, 100, false},
  };
  for (const auto& shape : shapes)
    for (const auto& split : http_test::head_splits()) {
      // (Refused as the 50 KiB head is; only the test's own splitting costs more.)
      if (split.name == "a byte a read" && shape.bytes > 64 * 1024) continue;
      const std::string request = http_test::head_of(shape.bytes, shape.line) + "ok";
      ASSERT_EQ(request.size(), shape.bytes + 2);
      std::size_t read = 0;
      const auto got = read_requests(split.parts(request, shape.line), 1, &read);
      const std::string what = fmt::format("a head of {} bytes in lines of {}, {}", shape.bytes, shape.line, split.name);
      if (shape.taken) {
        EXPECT_EQ(got, std::vector<std::string>{"ok"}) << what;
      } else {
        EXPECT_EQ(got, std::vector<std::string>{"head: header limit exceeded"}) << what;
        // Refused once the head's bytes in hand reach the bound: what was
        // read is the bound and at most the read that crossed it.
        EXPECT_LE(read, kHeadLimit + kReadStep) << what;
      }
    }
}

TEST(RequestFeed, TheStreamsEndIsTold) {
  // Before any byte of a request, and within one.
  EXPECT_EQ(read_requests({}, 1), std::vector<std::string>{"head: end of stream"});
  EXPECT_EQ(read_requests({"POST /in HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel"}, 1),
            std::vector<std::string>{"body ended 3"});
  EXPECT_EQ(read_requests({"POST /in HTTP/1.1\r\nHost"}, 1), std::vector<std::string>{"head: partial message"});
}

}  // namespace
