/*
 * Runs a UDP interface as one spawned coroutine that moves packets between a socket and an
 * InterfacePort. start opens and binds the socket, builds the interface and spawns run; run then
 * keeps receive_side and send_side going together over one shared UdpTask. Received datagrams are
 * passed to the port, and packets taken from the port are sent to the single forward endpoint.
 * Whichever side ends first calls stop, which makes the other side end too, and only then is the
 * port finished.
 */
#include "telvane_std/interfaces/udp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "common/log.hpp"
#include "interfaces/channels.hpp"
#include "interfaces/sockets.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace telvane_std::interfaces::udp {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLog = "telvane_std::interfaces::udp";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct UdpTask {
  udp::socket socket;
  std::string name;
  udp::endpoint forward;
  bool stopping = false;

  // The first side to end stops the other.
  void stop(detail::InterfacePort& port) {
    // Both sides call this on their way out, so the second call must do nothing. The flag is set
    // before the close and the wake, so a side resumed by either one already sees it.
    if (stopping) return;
    stopping = true;
    boost::system::error_code ignored;
    socket.close(ignored);
    port.wake_outgoing();
  }
};

common::Task<void> receive_side(UdpTask& task, detail::InterfacePort& port, InterfaceCounters& counters) {
  std::vector<std::uint8_t> buffer(kUdpHwMtu);
  udp::endpoint sender;
  while (!task.stopping) {
    // Closing the socket in stop also completes this wait with an error, so the flag is tested
    // before ec and a wanted shutdown logs no warning.
    auto [ec, n] = co_await task.socket.async_receive_from(asio::buffer(buffer), sender, use_tuple);
    if (task.stopping) break;
    if (ec) {
      VLOG_WARN(kLog, "UDP {} recv error: {}", task.name, ec.message());
      break;
    }
    if (n == 0) continue;
    counters.rx_bytes.fetch_add(n, std::memory_order_relaxed);
    // The datagram is copied out because the buffer is reused by the next receive.
    if (!co_await port.deliver(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)))) {
      VLOG_DEBUG(kLog, "UDP {} incoming channel closed", task.name);
      break;
    }
  }
  task.stop(port);
}

common::Task<void> send_side(UdpTask& task, detail::InterfacePort& port, InterfaceCounters& counters) {
  while (!task.stopping) {
    auto packet = co_await port.next_outgoing();
    if (!packet) {
      if (!task.stopping) VLOG_DEBUG(kLog, "UDP {} outgoing channel closed", task.name);
      break;
    }
    if (task.stopping) break;
    auto [ec, n] = co_await task.socket.async_send_to(asio::buffer(packet->data), task.forward, use_tuple);
    if (ec) {
      VLOG_WARN(kLog, "UDP {} send error: {}", task.name, ec.message());
      // A failed send loses that packet only, while a receive error ends the whole interface.
      continue;
    }
    counters.tx_bytes.fetch_add(n, std::memory_order_relaxed);
  }
  task.stop(port);
}

common::Task<void> run(udp::socket socket, std::string name, udp::endpoint forward, detail::InterfacePort port,
                       std::shared_ptr<InterfaceCounters> counters) {
  UdpTask task{std::move(socket), std::move(name), forward};
  // The && waits for both sides, which hold references to task, port and counters; these live in
  // this coroutine's frame and so outlast them.
  co_await (receive_side(task, port, *counters) && send_side(task, port, *counters));
  co_await port.finish();
}

}  // namespace

tl::expected<InterfaceHandle, SocketError> start(common::Runtime& runtime, telvane_core::InterfaceId id,
                                                 std::string name, const udp::endpoint& listen,
                                                 const udp::endpoint& forward) {
  udp::socket socket(runtime.executor());
  boost::system::error_code ec;
  // ec is captured by reference, so the message is that of the step that has just failed.
  const auto fail = [&](const char* operation) {
    return tl::unexpected(SocketError(socket_error::Io{operation, ec.message()}));
  };
  if (detail::open_cloexec(socket, listen.protocol(), ec); ec) return fail("open");
  if (socket.bind(listen, ec); ec) return fail("bind");
  if (socket.non_blocking(true, ec); ec) return fail("set non-blocking");
  if (socket.set_option(asio::socket_base::broadcast(true), ec); ec) return fail("set broadcast");

  InterfaceHandle::Settings settings;
  // name is copied here and into the spawn options, since the run call below moves it away.
  settings.name = name;
  settings.id = id;
  settings.hw_mtu = kUdpHwMtu;
  auto made = detail::make_interface(runtime.executor(), std::move(settings), kUdpChannelCapacity, true);
  common::SpawnOptions options;
  options.name = name;
  options.at_shutdown = common::AtShutdown::cancel;
  runtime.spawn(run(std::move(socket), std::move(name), forward, std::move(made.port), made.counters),
                std::move(options));
  return std::move(made.handle);
}

}  // namespace telvane_std::interfaces::udp

VISTREL_FRAME_DELETE_WARNING_ON
