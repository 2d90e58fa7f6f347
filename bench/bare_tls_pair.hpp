// The floor of the HTTPS benchmarks: a bare HTTPS server and client on Beast
// and Asio alone, with none of this system's runtime, limits or dispatch.
//
// BareTlsServer accepts on 127.0.0.1, handshakes (TLS 1.2 or later, its
// certificate the identity it is given; with a client authority, it asks for
// a client certificate and refuses a client without one that chains to it),
// reads each request whole, hands its body over a channel of `hand_over`
// places to a consumer task, as a transport hands envelopes to its run loop,
// and answers 202, on `threads` threads of its own io_context. Given a body
// check (the limit's signature check, hybrid_limit.hpp), it runs it on each
// body before handing it over, and answers 400 to a body that fails it.
//
// BareTlsClient keeps `connections` connections to such a server, each on a
// thread of its own, blocking, and posts one body after the other on each
// (with its own certificate when it is given one). Given a body signer, it
// signs its body anew for every post, on the posting thread.
//
// Both live as long as the process needs them; neither is thread-safe but
// for what it says (the server's count of bodies taken).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_runtime.hpp"

namespace bench_support {

namespace bare_tls {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Bodies = asio::experimental::concurrent_channel<void(boost::system::error_code, std::vector<std::uint8_t>)>;
}  // namespace bare_tls

// What a floor may do to each body: sign it at the client (the body to send
// from the message), check it at the server.
using BodySigner = std::vector<std::uint8_t> (*)(std::span<const std::uint8_t> message);
using BodyCheck = bool (*)(std::span<const std::uint8_t> body);

namespace bare_tls {
// Accept, handshake, read each request whole, check its body when there is
// a check, hand it to the consumer, answer 202 (400 to a body the check
// refuses).
inline asio::awaitable<void> session(beast::ssl_stream<beast::tcp_stream> stream, Bodies& bodies, BodyCheck check) {
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (hec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::vector_body<std::uint8_t>> parser;
    parser.body_limit(8'388'608);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    if (ec) co_return;
    const bool keep_alive = parser.get().keep_alive();
    const bool good = check == nullptr || check(parser.get().body());
    if (good) {
      auto [sec] = co_await bodies.async_send(boost::system::error_code{}, std::move(parser.get().body()), kTuple);
      if (sec) co_return;
    }
    bhttp::response<bhttp::empty_body> res{good ? bhttp::status::accepted : bhttp::status::bad_request, 11};
    res.keep_alive(keep_alive);
    res.prepare_payload();
    auto [wec, wn] = co_await bhttp::async_write(stream, res, kTuple);
    if (wec || !res.keep_alive()) co_return;
  }
}
}  // namespace bare_tls

// A certificate and its key, as PEM text.
struct PemPair {
  std::string cert_pem;
  std::string key_pem;
};

class BareTlsServer {
 public:
  // `client_authority`: the PEM certificate a client's must chain to; none:
  // no client certificate is asked for.
  BareTlsServer(const PemPair& identity, const std::optional<std::string>& client_authority, int threads = 4,
                std::size_t hand_over = 64, BodyCheck check = nullptr)
      : bodies_(io_, hand_over), check_(check) {
    namespace asio = bare_tls::asio;
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    tls_.use_certificate_chain(asio::buffer(identity.cert_pem));
    tls_.use_private_key(asio::buffer(identity.key_pem), asio::ssl::context::pem);
    if (client_authority) {
      tls_.add_certificate_authority(asio::buffer(*client_authority));
      tls_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept(), asio::detached);
    asio::co_spawn(io_, consume(), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  BareTlsServer(const BareTlsServer&) = delete;
  BareTlsServer& operator=(const BareTlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint64_t taken() const { return taken_.load(std::memory_order_relaxed); }

 private:
  bare_tls::asio::awaitable<void> accept() {
    namespace asio = bare_tls::asio;
    namespace beast = bare_tls::beast;
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), bare_tls::kTuple);
      if (ec) co_return;
      socket.set_option(asio::ip::tcp::no_delay(true));
      auto ex = socket.get_executor();
      asio::co_spawn(
          ex,
          bare_tls::session(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), tls_), bodies_,
                            check_),
          asio::detached);
    }
  }
  bare_tls::asio::awaitable<void> consume() {
    for (;;) {
      auto [ec, body] = co_await bodies_.async_receive(bare_tls::kTuple);
      if (ec) co_return;
      taken_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  bare_tls::asio::io_context io_;
  bare_tls::asio::ssl::context tls_{bare_tls::asio::ssl::context::tls_server};
  bare_tls::asio::ip::tcp::acceptor acceptor_{io_};
  bare_tls::Bodies bodies_;
  const BodyCheck check_;
  std::atomic<std::uint64_t> taken_{0};
  std::vector<std::thread> threads_;  // run for the whole process
  std::uint16_t port_ = 0;
};

class BareTlsClient {
 public:
  // `server_authority`: the PEM certificate the server's must chain to;
  // `identity`, when given, the client's own certificate.
  BareTlsClient(std::uint16_t port, int connections, const std::string& server_authority,
                const std::optional<PemPair>& identity, std::vector<std::uint8_t> body, BodySigner sign = nullptr)
      : body_(std::move(body)), sign_(sign) {
    namespace asio = bare_tls::asio;
    namespace beast = bare_tls::beast;
    tls_.set_verify_mode(asio::ssl::verify_peer);
    tls_.add_certificate_authority(asio::buffer(server_authority));
    if (identity) {
      tls_.use_certificate_chain(asio::buffer(identity->cert_pem));
      tls_.use_private_key(asio::buffer(identity->key_pem), asio::ssl::context::pem);
    }
    host_ = fmt::format("127.0.0.1:{}", port);
    for (int i = 0; i < connections; ++i) {
      auto lane = std::make_unique<Lane>();
      lane->stream = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(io_, tls_);
      beast::get_lowest_layer(*lane->stream)
          .connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      beast::get_lowest_layer(*lane->stream).socket().set_option(asio::ip::tcp::no_delay(true));
      lane->stream->handshake(asio::ssl::stream_base::client);
      lane->thread = std::thread([this, l = lane.get()] {
        for (;;) {
          l->go.acquire();
          if (stopping_) return;
          post(*l->stream, l->posts);
          round_->count_down();
        }
      });
      lanes_.push_back(std::move(lane));
    }
  }
  ~BareTlsClient() {
    stopping_ = true;
    for (auto& lane : lanes_) {
      lane->go.release();
      lane->thread.join();
    }
  }
  BareTlsClient(const BareTlsClient&) = delete;
  BareTlsClient& operator=(const BareTlsClient&) = delete;

  std::size_t connections() const { return lanes_.size(); }

  // `total` posts spread over the connections (each one after the other on
  // its own), waiting for all; the set-up fails on the first refused post.
  void post_all(int total) {
    std::latch done(static_cast<std::ptrdiff_t>(lanes_.size()));
    round_ = &done;
    const int lanes = static_cast<int>(lanes_.size());
    for (int k = 0; k < lanes; ++k)
      lanes_[static_cast<std::size_t>(k)]->posts = total / lanes + (k < total % lanes ? 1 : 0);
    for (auto& lane : lanes_) lane->go.release();
    done.wait();
    if (failures_.load() != 0) fail("bare client", fmt::format("{} posts failed", failures_.load()));
  }

 private:
  struct Lane {
    std::unique_ptr<bare_tls::beast::ssl_stream<bare_tls::beast::tcp_stream>> stream;
    std::binary_semaphore go{0};
    int posts = 0;  // set before a round starts
    std::thread thread;
  };

  void post(bare_tls::beast::ssl_stream<bare_tls::beast::tcp_stream>& stream, int n) {
    namespace beast = bare_tls::beast;
    namespace bhttp = bare_tls::bhttp;
    beast::flat_buffer buffer;
    for (int i = 0; i < n; ++i) {
      bhttp::request<bhttp::vector_body<std::uint8_t>> req{bhttp::verb::post, "/wendril/inbound", 11};
      req.set(bhttp::field::host, host_);
      req.set(bhttp::field::content_type, "application/json");
      req.keep_alive(true);
      req.body() = sign_ != nullptr ? sign_(body_) : body_;
      req.prepare_payload();
      beast::error_code wec, rec;
      bhttp::write(stream, req, wec);
      bhttp::response<bhttp::string_body> res;
      if (!wec) bhttp::read(stream, buffer, res, rec);
      if (wec || rec || res.result_int() != 202) ++failures_;
    }
  }

  bare_tls::asio::io_context io_;  // owns the sockets; the blocking calls need no run()
  bare_tls::asio::ssl::context tls_{bare_tls::asio::ssl::context::tls_client};
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<std::uint8_t> body_;
  const BodySigner sign_;
  std::string host_;
  std::latch* round_ = nullptr;  // set before a round starts
  std::atomic<bool> stopping_{false};
  std::atomic<int> failures_{0};
};

}  // namespace bench_support
