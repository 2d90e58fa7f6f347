#pragma once
// A TCP relay on loopback between a mesh node's client interface and another
// node's server that drops the packets a rule names: every frame is
// deframed, its packet read, and passed on unchanged unless the rule says
// drop (a packet that does not read passes). The tests put it between two
// deployments to lose what a lossy medium loses, a link's identification
// say, and nothing else; or to cut the connection at a packet.
//
// Ownership: owns its listener, its connections and their threads; the
// destructor shuts them all down and joins the threads. Thread-safety: the
// rule runs on the relay's threads; dropped() from any thread.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "free_ports.hpp"
#include "telvane_core/packet/packet.hpp"
#include "telvane_std/interfaces/hdlc.hpp"

namespace wendril_test {

class LossyRelay {
 public:
  // Drop this packet? `towards_target`: it goes from the dialling client
  // towards the target server.
  using Rule = std::function<bool(const telvane_core::packet::Packet& packet, bool towards_target)>;

  // `cut`: for a packet it names, the packet is dropped and the connection
  // it came on is closed both ways, as a medium that fails at that moment.
  LossyRelay(std::uint16_t target_port, Rule rule, Rule cut = {})
      : target_port_(target_port), rule_(std::move(rule)), cut_(std::move(cut)) {
    // Drawn again while a test beside it binds the port first.
    for (int draw = 0; draw < 20 && !acceptor_; ++draw) {
      const std::uint16_t port = test_ports::free_tcp_port();
      boost::system::error_code ec;
      auto acceptor = std::make_unique<Acceptor>(io_);
      acceptor->open(boost::asio::ip::tcp::v4(), ec);
      if (!ec) acceptor->bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) acceptor->listen(16, ec);
      if (ec) continue;
      port_ = port;
      acceptor_ = std::move(acceptor);
    }
    accepting_ = std::thread([this] { accept_loop(); });
  }
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;
  ~LossyRelay() {
    stopping_ = true;
    // A shutdown, not a close, wakes a thread blocked on the socket.
    if (acceptor_) ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
    accepting_.join();  // no connection is added after it
    for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::size_t dropped() const { return dropped_.load(); }
  std::size_t cuts() const { return cuts_.load(); }

 private:
  using Acceptor = boost::asio::ip::tcp::acceptor;
  using Socket = boost::asio::ip::tcp::socket;

  void accept_loop() {
    if (!acceptor_) return;
    while (!stopping_) {
      auto client = std::make_shared<Socket>(io_);
      boost::system::error_code ec;
      acceptor_->accept(*client, ec);
      if (ec) return;
      auto server = std::make_shared<Socket>(io_);
      server->connect({boost::asio::ip::make_address("127.0.0.1"), target_port_}, ec);
      if (ec) continue;
      if (stopping_) return;
      sockets_.push_back(client);
      sockets_.push_back(server);
      threads_.emplace_back([this, client, server] { pump(*client, *server, true); });
      threads_.emplace_back([this, client, server] { pump(*server, *client, false); });
    }
  }

  void pump(Socket& from, Socket& to, bool towards_target) {
    telvane_std::interfaces::hdlc::Deframer deframer(1 << 20);
    std::vector<std::uint8_t> chunk(65536), framed;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = from.read_some(boost::asio::buffer(chunk), ec);
      if (ec) break;
      framed.clear();
      for (auto& raw : deframer.feed(std::span(chunk.data(), n))) {
        auto packet = telvane_core::packet::Packet::unpack(raw);
        if (packet && cut_ && cut_(*packet, towards_target)) {
          ++cuts_;
          boost::system::error_code ignored;
          from.shutdown(Socket::shutdown_both, ignored);
          to.shutdown(Socket::shutdown_both, ignored);
          return;
        }
        if (packet && rule_(*packet, towards_target)) {
          ++dropped_;
          continue;
        }
        telvane_std::interfaces::hdlc::append_frame(raw, framed);
      }
      if (!framed.empty()) boost::asio::write(to, boost::asio::buffer(framed), ec);
      if (ec) break;
    }
    boost::system::error_code ignored;
    to.shutdown(Socket::shutdown_send, ignored);
  }

  boost::asio::io_context io_;
  const std::uint16_t target_port_;
  const Rule rule_;
  const Rule cut_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Acceptor> acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> dropped_{0};
  std::atomic<std::size_t> cuts_{0};
  std::vector<std::shared_ptr<Socket>> sockets_;  // written by the accepting thread only
  std::vector<std::thread> threads_;              // the pumps, likewise
  std::thread accepting_;
};

}  // namespace wendril_test
