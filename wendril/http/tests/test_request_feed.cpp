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

#include <boost/beast/http.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "request_feed_harness.hpp"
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
using http_test::kHeadLimit;
using http_test::kReadStep;
using http_test::read_requests;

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

// A body of declared length that has come whole is taken in one read after
// its head's, whatever its size up to a read's step; a chunked body, whose
// length is not known, as the buffer's room allows.
TEST(RequestFeed, ABodyOfDeclaredLengthThatCameWholeIsTakenInOneReadAfterItsHead) {
  for (const std::size_t size : {std::size_t{100}, std::size_t{5'000}, std::size_t{16'000}, kReadStep - 1024}) {
    const std::string body(size, 'b');
    const std::string request =
        fmt::format("POST /wendril/inbound HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", size) + body;
    const auto out = http_test::read_from({request}, 1);
    ASSERT_EQ(out.requests, std::vector<std::string>{body}) << size;
    EXPECT_LE(out.reads, 2u) << "a body of " << size << " bytes took " << out.reads << " reads";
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
  // The bound counts the request line with the fields: a long request line
  // leaves the fields that much less. After a request on the same
  // connection whose head held a long line (the buffer grew to hold it
  // whole), a head arrives whole in one read, where Beast alone would bound
  // its request line and its fields each by the limit.
  struct Shape {
    std::size_t bytes;
    std::size_t line;
    std::size_t target = 3;  // the request target's length ("/in")
    bool taken = false;
  };
  const std::vector<Shape> shapes{
      {kHeadLimit, 24, 3, true},      {kHeadLimit + 1, 24},        {kHeadLimit, 200, 3, true},
      {kHeadLimit + 1, 200},          {20'000, 200},               {23'000, 200},
      {24 * 1024 + 600, 200},         {kHeadLimit, 200, 8000, true}, {kHeadLimit + 1, 200, 8000},
      {kHeadLimit + 8000, 200, 8000}, {50 * 1024, 24},             {200 * 1024, 100},
      {1 << 20, 100},
  };
  struct Before {
    std::string name;
    std::string request;  // one read ahead of the head's
    std::vector<std::string> bodies;
  };
  const std::vector<Before> befores{
      {"on a fresh connection", "", {}},
      {"after a head of one long line on the same connection", http_test::head_of(kHeadLimit, kHeadLimit - 64) + "ok",
       {"ok"}},
  };
  for (const auto& before : befores)
    for (const auto& shape : shapes)
      for (const auto& split : http_test::head_splits()) {
        // (Refused as the 50 KiB head is; only the test's own splitting costs more.)
        if (split.name == "a byte a read" && shape.bytes > 64 * 1024) continue;
        const std::string target = "/" + std::string(shape.target - 1, 't');
        const std::string request = http_test::head_of(shape.bytes, shape.line, target) + "ok";
        ASSERT_EQ(request.size(), shape.bytes + 2);
        std::vector<std::string> parts = split.parts(request, shape.line);
        if (!before.request.empty()) parts.insert(parts.begin(), before.request);
        const auto got = http_test::read_from(parts, before.bodies.size() + 1);
        const std::string what = fmt::format("a head of {} bytes in lines of {}, its target of {}, {}, {}", shape.bytes,
                                             shape.line, shape.target, split.name, before.name);
        std::vector<std::string> expected = before.bodies;
        expected.push_back(shape.taken ? "ok" : "head: header limit exceeded");
        EXPECT_EQ(got.requests, expected) << what;
        if (shape.taken) {
          EXPECT_EQ(got.most_head, shape.bytes) << what;  // counted whole
        } else {
          // Refused once the head's bytes in hand reach the bound: what was
          // read is the bound and at most the read that crossed it.
          EXPECT_LE(got.bytes_read, before.request.size() + kHeadLimit + kReadStep) << what;
        }
      }
}

// Each line of a chunked body, and its last chunk with the trailer and the
// blank line, is taken at exactly the bound and refused one byte past it,
// wherever it stands in the body (a line after a chunk follows the CRLF that
// ends that chunk, which is not counted) and however its bytes arrive.
TEST(RequestFeed, EveryLineOfAChunkedBodyIsBoundExactly) {
  const std::string head = "POST /in HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A chunk line of `n` bytes, its CRLF included, carrying "hello".
  auto chunk_line = [](std::size_t n) { return "5;x=" + std::string(n - 6, 'e') + "\r\n"; };
  // The last chunk with a trailer and the blank line, `n` bytes in all.
  auto last_chunk = [](std::size_t n) { return "0\r\nT: " + std::string(n - 10, 't') + "\r\n\r\n"; };
  struct Shape {
    std::string name;
    std::function<std::string(std::size_t)> body;
    std::string taken;
  };
  const std::vector<Shape> shapes{
      {"the first chunk's line", [&](std::size_t n) { return chunk_line(n) + "hello\r\n0\r\n\r\n"; }, "hello"},
      {"a chunk's line after a chunk",
       [&](std::size_t n) { return "2\r\nhi\r\n" + chunk_line(n) + "hello\r\n0\r\n\r\n"; }, "hihello"},
      {"the line after two chunks",
       [&](std::size_t n) { return "2\r\nhi\r\n1\r\n!\r\n" + chunk_line(n) + "hello\r\n0\r\n\r\n"; }, "hi!hello"},
      {"the last chunk and trailer after a chunk", [&](std::size_t n) { return "2\r\nhi\r\n" + last_chunk(n); }, "hi"},
      {"the last chunk and trailer alone", [&](std::size_t n) { return last_chunk(n); }, ""},
  };
  for (const auto& shape : shapes)
    for (const std::size_t n : {kHeadLimit - 1, kHeadLimit, kHeadLimit + 1})
      for (const std::size_t read : {std::size_t{1 << 20}, std::size_t{1000}, std::size_t{7}}) {
        const std::string request = head + shape.body(n);
        const std::string expected = n <= kHeadLimit ? shape.taken : "body ended 4";  // framing_too_large
        EXPECT_EQ(read_requests(http_test::in_pieces(request, read), 1), std::vector<std::string>{expected})
            << shape.name << " of " << n << " bytes, " << read << " bytes a read";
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
