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
#include <boost/asio/ip/udp.hpp>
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

// The same between two nodes' UDP interfaces on loopback, where each
// datagram is one packet: each node's interface forwards to a port of the
// relay (c_side_port() for the node on `c_port`, e_side_port() for the one
// on `e_port`), and the relay passes each datagram on to the other node
// from the port facing it, unless the rule says drop. Nothing connects: a
// node stopped and started again on its port is reached again by the next
// datagram, as over a real UDP path.
//
// Ownership: owns its two sockets and their threads; the destructor wakes
// and joins them. Thread-safety: the rule runs on the relay's threads;
// dropped() from any thread.
class LossyUdpRelay {
 public:
  // `towards_target`: the packet goes from the node on `c_port` towards the one on `e_port`.
  using Rule = LossyRelay::Rule;

  LossyUdpRelay(std::uint16_t c_port, std::uint16_t e_port, Rule rule)
      : c_(bound_socket()), e_(bound_socket()), rule_(std::move(rule)) {
    if (!c_ || !e_) return;
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    pumps_.emplace_back([this, to = Endpoint(loopback, e_port)] { pump(*c_, *e_, to, true); });
    pumps_.emplace_back([this, to = Endpoint(loopback, c_port)] { pump(*e_, *c_, to, false); });
  }
  LossyUdpRelay(const LossyUdpRelay&) = delete;
  LossyUdpRelay& operator=(const LossyUdpRelay&) = delete;
  ~LossyUdpRelay() {
    stopping_ = true;
    // A datagram of nothing wakes each pump blocked in its receive; it sees
    // stopping_ and ends.
    for (auto* socket : {c_.get(), e_.get()}) {
      boost::system::error_code ignored;
      if (socket) socket->send_to(boost::asio::const_buffer(), socket->local_endpoint(ignored), 0, ignored);
    }
    for (auto& t : pumps_) t.join();
  }

  std::uint16_t c_side_port() const { return c_ ? c_->local_endpoint().port() : 0; }
  std::uint16_t e_side_port() const { return e_ ? e_->local_endpoint().port() : 0; }
  std::size_t dropped() const { return dropped_.load(); }

 private:
  using Socket = boost::asio::ip::udp::socket;
  using Endpoint = boost::asio::ip::udp::endpoint;

  // Drawn again while a test beside it binds the port first.
  std::unique_ptr<Socket> bound_socket() {
    for (int draw = 0; draw < 20; ++draw) {
      auto socket = std::make_unique<Socket>(io_);
      boost::system::error_code ec;
      socket->open(boost::asio::ip::udp::v4(), ec);
      if (!ec) socket->bind({boost::asio::ip::make_address("127.0.0.1"), test_ports::free_udp_port()}, ec);
      if (!ec) return socket;
    }
    ADD_FAILURE() << "no free UDP port for the relay";
    return nullptr;
  }

  void pump(Socket& from, Socket& out, const Endpoint& to, bool towards_target) {
    std::vector<std::uint8_t> datagram(65536);
    while (!stopping_) {
      Endpoint sender;
      boost::system::error_code ec;
      const std::size_t n = from.receive_from(boost::asio::buffer(datagram), sender, 0, ec);
      if (stopping_) return;
      // A node not listening yet (stopped, or starting again) refuses the
      // one before: an error of that datagram, not of this socket.
      if (ec || n == 0) continue;
      const std::span raw(datagram.data(), n);
      auto packet = telvane_core::packet::Packet::unpack(raw);
      if (packet && rule_(*packet, towards_target)) {
        ++dropped_;
        continue;
      }
      out.send_to(boost::asio::buffer(raw.data(), raw.size()), to, 0, ec);
    }
  }

  boost::asio::io_context io_;
  const std::unique_ptr<Socket> c_;  // faces the node on c_port: it forwards here, and what E sends leaves from here
  const std::unique_ptr<Socket> e_;  // the same facing the node on e_port
  const Rule rule_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> dropped_{0};
  std::vector<std::thread> pumps_;
};

}  // namespace wendril_test
