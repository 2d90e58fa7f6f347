#pragma once
// The task bodies of the stream kinds (TCP, the local socket): the accept
// loop of a server, and one established connection, whose packets from the outgoing channel go out HDLC-framed, frames
// read from the stream go into the incoming channel. Reading and writing run side by side: a full incoming channel
// stops only the reading, so back-pressure reaches the peer through the stream. Private to the stream kinds.
// A connection whose task runs on the driver's strand skips both channels
// while the driver is attached (InterfaceHandle::attach_direct): the read
// side hands its packets to the driver, and the driver writes through the
// connection while the write side has nothing to write.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "interfaces/channels.hpp"
#include "interfaces/seeded_random.hpp"
#include "interfaces/sockets.hpp"
#include "telvane_std/interfaces/hdlc.hpp"
#include "telvane_std/interfaces/tcp.hpp"

namespace telvane_std::interfaces::detail {

// Test aid of the node builder: flips bytes of outgoing frames.
class Corrupter {
 public:
  explicit Corrupter(std::uint64_t one_in) : one_in_(one_in) {}
  std::size_t apply(std::span<std::uint8_t> frame) {
    std::size_t changed = 0;
    for (auto& byte : frame) {
      if (random_.next() % one_in_ != 0) continue;
      std::uint64_t flip = 0;
      while ((flip = random_.next() & 0xFF) == 0) {
      }
      byte ^= static_cast<std::uint8_t>(flip);
      ++changed;
    }
    return changed;
  }

 private:
  std::uint64_t one_in_;
  SeededRandom random_;
};

// What differs between the stream kinds: their log target and the word their
// log lines begin with ("TCP", "Local").
struct StreamLog {
  std::string_view target;
  std::string_view kind;
};

// One read takes what a busy peer has sent since the last, dozens of frames,
// so a burst costs few reads.
inline constexpr std::size_t kStreamReadBufferSize = 16384;
// A write gathers queued frames up to about this many bytes.
inline constexpr std::size_t kStreamWriteBatch = tcp::kTcpWriteGather;

// One connection's two sides share this; both run on the connection's strand.
// When that is the driver's strand, the driver also writes through it
// (DirectWriter) while the write side waits with nothing to write.
template <class Socket>
struct StreamConnection final : DirectWriter {
  StreamConnection(Socket s, std::string n, StreamLog l, std::optional<std::uint64_t> corrupt_one_in,
                   InterfacePort& p, InterfaceCounters& c)
      : socket(std::move(s)), name(std::move(n)), log(l), port(p), counters(c) {
    if (corrupt_one_in && *corrupt_one_in != 0) corrupter.emplace(*corrupt_one_in);
  }
  Socket socket;
  std::string name;
  StreamLog log;
  InterfacePort& port;
  InterfaceCounters& counters;
  std::optional<Corrupter> corrupter;
  bool stopping = false;
  // Frames the driver put into the next write past the outgoing channel,
  // at most about one write's worth (stage writes them out at that size).
  std::vector<std::uint8_t> staged;
  // The write side waits for a packet with nothing queued, staged or being
  // written: only then may a packet skip the channel without overtaking one.
  bool write_side_idle = false;

  // The first side to end stops the other: closing the socket ends its
  // socket waits, and a wait for an outgoing packet is woken.
  void stop() {
    if (stopping) return;
    stopping = true;
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_send, ignored);
    socket.close(ignored);
    port.wake_outgoing();
  }

  // Appends `packet` HDLC-framed to `out`, as the test aid may change it.
  void append_frame(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    hdlc::append_frame(packet, out);
    if (!corrupter) return;
    const std::span<std::uint8_t> one(out.data() + start, out.size() - start);
    if (const auto changed = corrupter->apply(one); changed > 0)
      VLOG_TRACE(log.target, "{} {} corrupted {} byte(s) in {} byte frame", log.kind, name, changed, one.size());
  }

  bool stage(std::span<const std::uint8_t> packet) override {
    if (stopping || !write_side_idle) return false;
    append_frame(packet, staged);
    if (staged.size() >= kStreamWriteBatch) flush();
    return true;
  }

  void flush() override {
    if (staged.empty() || !write_side_idle) return;
    boost::system::error_code ec;
    const std::size_t n = socket.write_some(boost::asio::buffer(staged), ec);
    if (!ec) {
      counters.tx_bytes.fetch_add(n, std::memory_order_relaxed);
      if (n == staged.size()) {
        staged.clear();
        return;
      }
      staged.erase(staged.begin(), staged.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // The rest (or the error, which ends the connection there) is the write
    // side's; until it has written it, packets queue behind it.
    write_side_idle = false;
    port.wake_outgoing();
  }
};

// Each read first asks the socket at once, which finds nothing when the
// previous read took all there was. Waiting for readiness instead does not
// save that system call: the reactor re-arms the descriptor (epoll_ctl) for
// every such wait, which costs what the empty read costs, and a busy peer's
// next bytes are often there already.
template <class Socket>
common::Task<void> stream_read_side(StreamConnection<Socket>& connection, std::size_t max_frame) {
  std::vector<std::uint8_t> buffer(kStreamReadBufferSize);
  hdlc::Deframer deframer(max_frame);
  const auto& log = connection.log;
  InterfacePort& port = connection.port;
  while (!connection.stopping) {
    auto [ec, n] = co_await connection.socket.async_read_some(boost::asio::buffer(buffer),
                                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    if (connection.stopping) break;
    if (ec == boost::asio::error::eof) {
      VLOG_DEBUG(log.target, "{} interface {} disconnected (EOF)", log.kind, connection.name);
      break;
    }
    if (ec) {
      VLOG_DEBUG(log.target, "{} interface {} read error: {}", log.kind, connection.name, ec.message());
      break;
    }
    connection.counters.rx_bytes.fetch_add(n, std::memory_order_relaxed);
    auto packets = deframer.feed(std::span<const std::uint8_t>(buffer.data(), n));
    // An attached driver takes the packets at once; a channel with room
    // takes the rest at once too; only a full one makes the read side wait.
    std::span<Bytes> rest(packets);
    if (!rest.empty()) rest = rest.subspan(port.deliver_direct(rest));
    bool delivered = true;
    for (auto& packet : rest) {
      if (!delivered) break;
      if (!port.try_deliver(packet)) delivered = co_await port.deliver(std::move(packet));
    }
    if (!delivered) break;
  }
  connection.stop();
}

template <class Socket>
common::Task<void> stream_write_side(StreamConnection<Socket>& connection) {
  std::vector<std::uint8_t> frame;  // the frames of one write
  frame.reserve(kStreamWriteBatch + 1000);
  const auto& log = connection.log;
  InterfacePort& port = connection.port;
  while (!connection.stopping) {
    frame.clear();
    // What the driver staged and the medium did not take goes first.
    if (!connection.staged.empty()) frame.swap(connection.staged);
    std::optional<OutgoingPacket> packet;
    if (frame.empty()) {
      packet = port.try_next_outgoing();
      if (!packet) {
        connection.write_side_idle = true;
        packet = co_await port.next_outgoing();
        connection.write_side_idle = false;
        // Woken to write what the driver staged.
        if (!packet && !connection.stopping && !connection.staged.empty() && !port.outgoing_closed()) continue;
      }
      if (!packet) {
        if (!connection.stopping)
          VLOG_DEBUG(log.target, "{} interface {} outgoing channel closed", log.kind, connection.name);
        break;
      }
      if (connection.stopping) {
        // Not written: the next connection sends it.
        port.hand_back(std::move(*packet));
        break;
      }
    }
    // Packets queued behind this one go out in the same write: one system
    // call and one wake-up for a burst instead of one per packet.
    for (std::optional<OutgoingPacket> next = std::move(packet);;) {
      if (next) connection.append_frame(next->data, frame);
      if (frame.size() >= kStreamWriteBatch) break;
      next = port.try_next_outgoing();
      if (!next) break;
    }
    auto [ec, n] = co_await boost::asio::async_write(connection.socket, boost::asio::buffer(frame),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec && n != frame.size()) ec = boost::asio::error::make_error_code(boost::asio::error::eof);
    if (ec) {
      if (!connection.stopping)
        VLOG_DEBUG(log.target, "{} interface {} write error: {}", log.kind, connection.name, ec.message());
      break;
    }
    connection.counters.tx_bytes.fetch_add(frame.size(), std::memory_order_relaxed);
  }
  connection.stop();
}

// Runs one established connection until it ends; packets still queued stay
// queued for the caller. A frame longer than `max_frame` is dropped.
template <class Socket>
common::Task<void> run_stream_connection(Socket socket, StreamLog log, std::size_t max_frame,
                                         std::optional<std::uint64_t> corrupt_one_in, std::string name,
                                         InterfacePort& port, InterfaceCounters& counters) {
  using namespace boost::asio::experimental::awaitable_operators;
  StreamConnection<Socket> connection(std::move(socket), std::move(name), log, corrupt_one_in, port, counters);
  // The driver writes through the connection only while it runs, and only
  // on a socket that answers at once instead of blocking.
  struct Offered {
    InterfacePort& port;
    ~Offered() { port.set_direct_writer(nullptr); }
  } offered{port};
  boost::system::error_code ec;
  connection.socket.non_blocking(true, ec);
  if (!ec) port.set_direct_writer(&connection);
  co_await (stream_read_side(connection, max_frame) && stream_write_side(connection));
}

// The accept loop of a stream server: until `new_connections` is closed,
// each accepted socket goes to `on_accept` (socket, runtime), which answers
// the connection's handle or nothing for a connection it refuses; the handle
// is delivered, waiting while the queue is full. Accepting rests while the
// process is out of descriptors.
template <class Acceptor, class OnAccept>
common::Task<void> run_accept_loop(std::weak_ptr<common::Runtime> weak_runtime, Acceptor acceptor, StreamLog log,
                                   std::shared_ptr<HandleQueue> new_connections, OnAccept on_accept) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Returned once the acceptor is closed (close_on_exit goes first): the
  // driver's shutdown waits for it, so the port is free when shutdown returns.
  const auto lease = new_connections->lease_listener();
  struct CloseOnExit {
    Acceptor& acceptor;
    ~CloseOnExit() {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    }
  } close_on_exit{acceptor};
  boost::asio::steady_timer rest(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto event = co_await (acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                           new_connections->wait_closed());
    if (event.index() == 1) {
      VLOG_DEBUG(log.target, "{} server shutting down (event loop exited)", log.kind);
      co_return;
    }
    auto [ec, socket] = std::get<0>(std::move(event));
    if (ec == boost::asio::error::operation_aborted) co_return;  // the runtime is shutting down
    if (ec) {
      VLOG_WARN(log.target, "{} accept error: {}", log.kind, ec.message());
      if (out_of_descriptors(ec)) {
        rest.expires_after(kAcceptRest);
        co_await rest.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      continue;
    }
    auto runtime = weak_runtime.lock();
    if (!runtime) co_return;
    std::optional<InterfaceHandle> handle = on_accept(std::move(socket), *runtime);
    runtime.reset();
    if (handle && !co_await new_connections->push(std::move(*handle))) co_return;
  }
}

}  // namespace telvane_std::interfaces::detail
